#!/usr/bin/python3
"""Writes, into the folder given (the tests run it at test time; the files are not committed):
  forty_sheets.xls    40 sheets, each with numbers and texts of its own (gnumeric's ssconvert)
  many_strings.xls    one sheet of 150,000 distinct texts in columns A to C (50,000 rows),
                      a number every 50 rows in column D (ssconvert): an SST of some 300
                      CONTINUE records
  lo_forty_sheets.xls, lo_many_strings.xls
                      the same saved again by LibreOffice (soffice --headless --convert-to xls)
                      when soffice is installed
Usage: /usr/bin/python3 tests/data/make_large_workbooks.py OUT_FOLDER [--no-soffice]
           [--only forty_sheets|many_strings]
"""
import os
import shutil
import subprocess
import sys
import tempfile

from make_workbooks import gnumeric_xml  # the same gnumeric XML as the committed workbooks

STRINGS = 150000


def forty_sheets():
    sheets = []
    for s in range(40):
        cells = {(r, c): (s + 1) * 1000 + r * 10 + c for r in range(12) for c in range(3)}
        cells.update({(r, 3): 'sheet %d row %d' % (s + 1, r) for r in range(12)})
        sheets.append(('Sheet %02d' % (s + 1), cells))
    return sheets


def many_strings():
    cells = {}
    rows = STRINGS // 3
    for i in range(STRINGS):
        cells[(i % rows, i // rows)] = 'text %06d %s' % (i, 'abcdefghij'[i % 10] * (i % 7 + 1))
    for r in range(0, rows, 50):
        cells[(r, 3)] = r * 0.5
    return [('Strings', cells)]


def convert(source, target):
    subprocess.run(['ssconvert', source, target], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    out = sys.argv[1]
    with_soffice = '--no-soffice' not in sys.argv and shutil.which('soffice') is not None
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        only = sys.argv[sys.argv.index('--only') + 1] if '--only' in sys.argv else None
        for name, make in (('forty_sheets', forty_sheets), ('many_strings', many_strings)):
            if only and name != only:
                continue
            sheets = make()
            source = os.path.join(tmp, name + '.gnumeric')
            with open(source, 'w', encoding='utf-8') as f:
                f.write(gnumeric_xml(sheets))
            convert(source, os.path.join(out, name + '.xls'))
            if with_soffice:
                subprocess.run(['soffice', '--headless', '--convert-to', 'xls:MS Excel 97',
                                '--outdir', os.path.join(tmp, 'lo'), os.path.join(out, name + '.xls')],
                               check=True, env=dict(os.environ, HOME=tmp),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                shutil.copy(os.path.join(tmp, 'lo', name + '.xls'), os.path.join(out, 'lo_' + name + '.xls'))


if __name__ == '__main__':
    main()
