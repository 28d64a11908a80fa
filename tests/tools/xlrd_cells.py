#!/usr/bin/python3
"""Prints every cell of a workbook as python3-xlrd reads it, for the conformance tests.

One line per sheet:  S <tab> sheet name as 8-bit hex
One line per cell:   C <tab> row <tab> col <tab> kind <tab> value
kind is number (value: repr of the float), text (value: hex of the 8-bit text), bool (0/1),
error, or empty/blank (no value). 16-bit characters become 8-bit text as Kalvex makes them:
the Cyrillic block U+0400..U+04FF maps to Windows-1251, any other character keeps its low byte.
Exits with status 2 when xlrd cannot open the file.
"""
import sys

import xlrd


def eight_bit(text):
    out = bytearray()
    for ch in text:
        code = ord(ch)
        if code > 0xFFFF:  # a pair of 16-bit units in the file
            code -= 0x10000
            units = [0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF)]
        else:
            units = [code]
        for unit in units:
            if unit >> 8 == 0x04:
                out.append(0xA8 if unit == 0x401 else 0xB8 if unit == 0x451 else ((unit & 0xFF) + 0xB0) & 0xFF)
            else:
                out.append(unit & 0xFF)
    return out.hex()


def main(path):
    try:
        book = xlrd.open_workbook(path, formatting_info=False, on_demand=False)
    except Exception as error:  # a file xlrd cannot read is no reference
        print('xlrd: %s' % error, file=sys.stderr)
        return 2
    kinds = {xlrd.XL_CELL_EMPTY: 'empty', xlrd.XL_CELL_BLANK: 'blank', xlrd.XL_CELL_NUMBER: 'number',
             xlrd.XL_CELL_DATE: 'number', xlrd.XL_CELL_TEXT: 'text', xlrd.XL_CELL_BOOLEAN: 'bool',
             xlrd.XL_CELL_ERROR: 'error'}
    out = []
    for sheet in book.sheets():
        out.append('S\t%s' % eight_bit(sheet.name))
        for row in range(sheet.nrows):
            for col in range(sheet.ncols):
                cell = sheet.cell(row, col)
                kind = kinds[cell.ctype]
                if kind == 'number':
                    value = repr(float(cell.value))
                elif kind == 'text':
                    value = eight_bit(cell.value)
                elif kind == 'bool':
                    value = str(int(cell.value))
                else:
                    value = ''
                out.append('C\t%d\t%d\t%s\t%s' % (row, col, kind, value))
    sys.stdout.write('\n'.join(out) + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
