#!/usr/bin/python3
"""Writes the test workbooks of this folder: each is described here as sheets of cells, saved
as a .gnumeric XML file in a temporary folder and converted to .xls with gnumeric's ssconvert.
Run from anywhere: /usr/bin/python3 tests/data/make_workbooks.py
"""
import os
import subprocess
import tempfile
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
FLOAT, STRING = 40, 60


def gnumeric_xml(sheets):
    """sheets: list of (name, {(row, col): value}); str values are strings, others numbers."""
    out = ['<?xml version="1.0" encoding="UTF-8"?>',
           '<gnm:Workbook xmlns:gnm="http://www.gnumeric.org/v10.dtd">', '<gnm:SheetNameIndex>']
    out += ['<gnm:SheetName>%s</gnm:SheetName>' % escape(name) for name, _ in sheets]
    out += ['</gnm:SheetNameIndex>', '<gnm:Sheets>']
    for name, cells in sheets:
        out += ['<gnm:Sheet>', '<gnm:Name>%s</gnm:Name>' % escape(name), '<gnm:Cells>']
        for (row, col), value in sorted(cells.items()):
            kind = STRING if isinstance(value, str) else FLOAT
            out.append('<gnm:Cell Row="%d" Col="%d" ValueType="%d">%s</gnm:Cell>'
                       % (row, col, kind, escape(str(value))))
        out += ['</gnm:Cells>', '</gnm:Sheet>']
    out += ['</gnm:Sheets>', '</gnm:Workbook>']
    return '\n'.join(out)


def write(file_name, sheets):
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, file_name.replace('.xls', '.gnumeric'))
        with open(source, 'w', encoding='utf-8') as f:
            f.write(gnumeric_xml(sheets))
        subprocess.run(['ssconvert', source, os.path.join(HERE, file_name)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# A workbook whose stream is below 4096 bytes, so it lives in the mini stream.
def main():
    write('small_mini.xls', [('Only', {(0, 0): 'Hello', (0, 1): 42, (1, 0): 'World', (1, 1): -1.5})])

    # Three sheets of numbers and text, with empty cells.
    numbers = {(r, c): (r + 1) * (c + 1) * (1 if c % 2 == 0 else 0.25) - (r == 5) * 1000
               for r in range(30) for c in range(5)}
    numbers[(30, 0)] = 123456789.0
    numbers[(31, 0)] = 1e-7
    text = {(r, 0): 'Name %d' % r for r in range(25)}
    text.update({(r, 1): 'Town ' + 'ABCDEFGHIJKLMNOPQRSTUVWXYZ'[r % 26] * (r % 7 + 1) for r in range(25)})
    mixed = {(0, 0): 'Item', (0, 1): 'Count', (0, 2): 'Price', (0, 4): 'Note'}
    for r in range(1, 20):
        mixed[(r, 0)] = 'Item %02d' % r
        mixed[(r, 1)] = r * 3
        mixed[(r, 2)] = r * 1.25
        if r % 4 == 0:
            mixed[(r, 4)] = 'every fourth'
    write('three_sheets.xls', [('Numbers', numbers), ('Text', text), ('Mixed', mixed)])

    # Rows spread over several 32-row blocks, with gaps between them.
    blocks = {}
    for r in list(range(0, 40)) + list(range(45, 51)) + list(range(64, 71)) + [100] + list(range(130, 141)):
        blocks[(r, 0)] = r
        blocks[(r, 1)] = 'row %d' % r
        if r % 3 == 0:
            blocks[(r, 3)] = r / 8
    write('row_blocks.xls', [('Blocks', blocks), ('Tail', {(0, 0): 'end', (2, 2): 7})])

    # A shared-string table of more than 8224 bytes, so that it continues in CONTINUE records;
    # ASCII and Cyrillic strings.
    words = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel']
    cyrillic = ['Привет', 'мир', 'Москва', 'строка', 'таблица', 'ячейка', 'лист', 'книга']
    strings = {}
    for r in range(350):
        strings[(r, 0)] = '%s %s %04d' % (words[r % 8], words[(r // 8) % 8], r)
        strings[(r, 1)] = '%s %s %d' % (cyrillic[r % 8], cyrillic[(r // 8) % 8], r)
        strings[(r, 2)] = r * 0.5
    write('long_sst.xls', [('Strings', strings), ('Second', {(0, 0): 'Ещё один лист', (1, 0): 1})])

    # Rows far apart, so that gnumeric writes blocks without rows between them (a DBCELL alone),
    # an empty sheet (one DBCELL alone) and a sheet whose first rows are empty.
    write(ROW_GAPS, row_gaps())


ROW_GAPS = 'row_gaps.xls'


def row_gaps():
    gaps = {(0, 0): 1, (5, 1): 'five', (100, 0): 2, (101, 2): 'hundred and one', (200, 2): 3.5}
    return [('Gaps', gaps), ('Empty', {}), ('Late', {(40, 0): 7, (41, 1): 'late'})]


if __name__ == '__main__':
    main()
