#!/usr/bin/python3
"""Compares Kalvex's typed reading of a workbook with python3-xlrd's, for the typed-cell tests.

Usage: xlrd_typed_compare.py cells WORKBOOK DUMPS.json
    DUMPS.json is a JSON array of `kalvex dump --json` documents (texts in UTF-8), one per
    sheet. Every cell of every sheet xlrd reads must be the same value: xlrd's EMPTY and BLANK
    are null, NUMBER a number (exactly), DATE {"date", "serial"} with the date from
    xldate_as_tuple and the book's datemode, TEXT a string, BOOLEAN true/false, ERROR
    {"error": text}. Serials xlrd calls ambiguous (before 61 in the 1900 system) are checked
    against the spreadsheet count: 60 is 1900-02-29, 1..59 are 1900-01-01..1900-02-28.
    Prints "cells N differ M outside K", then up to 20 differences.
Usage: xlrd_typed_compare.py formats WORKBOOK
    Prints "format KEY date|number" for every format xlrd knows of the workbook.
Usage: xlrd_typed_compare.py dates DATEMODE
    Reads serials from standard input, one a line, and prints xldate_as_tuple's answer for each
    ("y m d h mi s", or "error").
Exits with status 2 when xlrd cannot open the file.
"""
import json
import math
import sys

import xlrd
from xlrd import xldate
from xlrd.biffh import error_text_from_code
from xlrd.formatting import FDT


def expected_dates(value, datemode):
    """The date texts Kalvex may give for a serial xlrd calls a date, or None for no date."""
    try:
        y, m, d, hh, mi, ss = xldate.xldate_as_tuple(value, datemode)
    except xldate.XLDateAmbiguous:
        seconds = int(round((value - int(value)) * 86400.0))
        days = int(value) + (1 if seconds == 86400 else 0)
        seconds %= 86400
        hh, mi, ss = seconds // 3600, seconds // 60 % 60, seconds % 60
        if days == 60:
            y, m, d = 1900, 2, 29
        else:
            y, m, d = (1900, 1, days) if days <= 31 else (1900, 2, days - 31)
    except xldate.XLDateError:
        return None
    time = '%02d:%02d:%02d' % (hh, mi, ss)
    if y == 0:  # a time of day; in the 1904 system day 0 is also 1904-01-01
        return [time] if datemode == 0 else [time, '1904-01-01T' + time]
    return ['%04d-%02d-%02dT%s' % (y, m, d, time)]


def same_value(cell, got, datemode):
    kind = cell.ctype
    if kind in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK):
        return got is None
    if kind == xlrd.XL_CELL_NUMBER:
        return isinstance(got, (int, float)) and not isinstance(got, bool) and float(got) == cell.value and \
            math.copysign(1, float(got)) == math.copysign(1, cell.value)
    if kind == xlrd.XL_CELL_DATE:
        dates = expected_dates(cell.value, datemode)
        if dates is None:
            return isinstance(got, (int, float)) and float(got) == cell.value
        return isinstance(got, dict) and got.get('serial') == cell.value and got.get('date') in dates
    if kind == xlrd.XL_CELL_TEXT:
        return got == cell.value
    if kind == xlrd.XL_CELL_BOOLEAN:
        return got is (cell.value == 1)
    if kind == xlrd.XL_CELL_ERROR:
        return got == {'error': error_text_from_code.get(cell.value)}
    return False


def column_of(name):
    n = 0
    for c in name:
        n = n * 26 + ord(c) - ord('A') + 1
    return n - 1


def range_of(text):
    """'B3:D6' -> (first row, first col) 0-based."""
    first = text.split(':')[0]
    letters = ''.join(c for c in first if c.isalpha())
    return int(first[len(letters):]) - 1, column_of(letters)


def compare_cells(path, dumps_path):
    with open(dumps_path, encoding='utf-8') as f:
        dumps = json.load(f)
    by_name = {d['sheet']: d for d in dumps}
    book = xlrd.open_workbook(path)
    cells = differ = outside = 0
    notes = []
    for sheet in book.sheets():
        dump = by_name.get(sheet.name)
        if dump is None:
            continue
        rows = dump['rows']
        first_row, first_col = range_of(dump['range']) if dump['range'] else (0, 0)
        seen = set()
        for r in range(sheet.nrows):
            for c in range(sheet.ncols):
                cell = sheet.cell(r, c)
                i, j = r - first_row, c - first_col
                if not (0 <= i < len(rows) and 0 <= j < len(rows[i])):
                    if cell.ctype not in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK):
                        outside += 1
                    continue
                seen.add((i, j))
                cells += 1
                got = rows[i][j]
                if not same_value(cell, got, book.datemode):
                    differ += 1
                    if len(notes) < 20:
                        notes.append('%s (%d,%d) xlrd %s %r kalvex %r' % (sheet.name, r, c,
                                     xlrd.sheet.ctype_text.get(cell.ctype), cell.value, got))
        # What Kalvex shows beyond xlrd's rows and columns must be empty.
        for i, row in enumerate(rows):
            for j, got in enumerate(row):
                if (i, j) not in seen and got is not None:
                    differ += 1
                    if len(notes) < 20:
                        notes.append('%s (%d,%d) xlrd nothing kalvex %r' % (sheet.name, i + first_row,
                                     j + first_col, got))
    print('cells %d differ %d outside %d' % (cells, differ, outside))
    for note in notes:
        print(note)


def list_formats(path):
    book = xlrd.open_workbook(path, formatting_info=False)
    for key, fmt in sorted(book.format_map.items()):
        print('format %d %s' % (key, 'date' if fmt.type == FDT else 'number'))


def convert_dates(datemode):
    for line in sys.stdin:
        value = float(line)
        try:
            print('%d %d %d %d %d %d' % xldate.xldate_as_tuple(value, datemode))
        except xldate.XLDateError:
            print('error')


def main(args):
    try:
        if args[0] == 'cells':
            compare_cells(args[1], args[2])
        elif args[0] == 'formats':
            list_formats(args[1])
        else:
            convert_dates(int(args[1]))
    except xlrd.XLRDError as error:
        print('xlrd: %s' % error, file=sys.stderr)
        return 2
    except Exception as error:  # a file xlrd cannot read is no reference
        print('xlrd: %s' % error, file=sys.stderr)
        return 2
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
