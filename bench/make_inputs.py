#!/usr/bin/python3
"""Writes one benchmark workbook: a sheet of ROWS x 12 cells of mixed numbers and strings,
described as a .gnumeric XML file and converted to .xls by gnumeric's ssconvert, so that the
file has the INDEX, DBCELL and ROW records of a real spreadsheet program's output.

    /usr/bin/python3 bench/make_inputs.py OUTPUT.xls ROWS [DISTINCT_STRINGS]

Columns, repeating in groups of four: a small integer (an RK record), a number with two
decimals (an RK record holding value x 100), a number no RK form holds (a NUMBER record) and a
string drawn from DISTINCT_STRINGS distinct ones (a LABELSST record). A second small sheet
follows, so that the first sheet's offsets are not the stream's end. The values are the same
on every run: the generator is seeded.
"""
import os
import random
import subprocess
import sys
import tempfile

FLOAT, STRING = 40, 60
COLUMNS = 12
WORDS = ['north', 'south', 'east', 'west', 'river', 'stone', 'field', 'bridge', 'market',
         'harbour', 'mill', 'tower', 'garden', 'forest', 'valley', 'castle']


def cell_value(rng, row, col, strings):
    kind = col % 4
    if kind == 0:
        return rng.randint(-5000, 5000), FLOAT
    if kind == 1:
        return round(rng.uniform(0, 10000), 2), FLOAT
    if kind == 2:
        return repr(rng.random() * 1e6 + 1.0 / 3.0), FLOAT
    return strings[rng.randrange(len(strings))], STRING


def write_gnumeric(path, rows, distinct):
    rng = random.Random(20261222)
    strings = ['%s %s %05d' % (WORDS[i % len(WORDS)], WORDS[(i // len(WORDS)) % len(WORDS)], i)
               for i in range(distinct)]
    with open(path, 'w', encoding='utf-8') as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<gnm:Workbook xmlns:gnm="http://www.gnumeric.org/v10.dtd">\n'
                '<gnm:SheetNameIndex><gnm:SheetName>Data</gnm:SheetName>'
                '<gnm:SheetName>Notes</gnm:SheetName></gnm:SheetNameIndex>\n<gnm:Sheets>\n'
                '<gnm:Sheet><gnm:Name>Data</gnm:Name><gnm:Cells>\n')
        for row in range(rows):
            for col in range(COLUMNS):
                value, kind = cell_value(rng, row, col, strings)
                f.write('<gnm:Cell Row="%d" Col="%d" ValueType="%d">%s</gnm:Cell>\n'
                        % (row, col, kind, value))
        f.write('</gnm:Cells></gnm:Sheet>\n'
                '<gnm:Sheet><gnm:Name>Notes</gnm:Name><gnm:Cells>\n'
                '<gnm:Cell Row="0" Col="0" ValueType="60">generated for the benchmark</gnm:Cell>\n'
                '<gnm:Cell Row="1" Col="0" ValueType="40">%d</gnm:Cell>\n'
                '</gnm:Cells></gnm:Sheet>\n</gnm:Sheets>\n</gnm:Workbook>\n' % rows)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    output, rows = sys.argv[1], int(sys.argv[2])
    distinct = int(sys.argv[3]) if len(sys.argv) == 4 else 3000
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, 'bench.gnumeric')
        write_gnumeric(source, rows, distinct)
        partial = output + '.part'
        subprocess.run(['ssconvert', '--export-type=Gnumeric_Excel:excel_biff8', source, partial],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.replace(partial, output)


if __name__ == '__main__':
    main()
