#!/usr/bin/python3
"""Prints every cell of a workbook as python3-xlrd reads it, for the conformance tests.

One line per sheet:  S <tab> sheet name as 8-bit hex
One line per cell:   C <tab> row <tab> col <tab> kind <tab> value
kind is number (value: repr of the float), text (value: hex of the 8-bit text), bool (0/1),
error, or empty/blank (no value). 16-bit characters become 8-bit text as Kalvex makes them:
a letter of the Cyrillic block U+0400..U+04FF becomes its Windows-1251 byte ("?" when the code
page lacks it), any other character keeps its low byte. With --utf8 every text and sheet name
is the hex of its UTF-8 form instead, as Kalvex gives texts with its UTF-8 setting on. With
--no-empty the empty cells are left out.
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
                try:
                    out += chr(unit).encode('cp1251')
                except UnicodeEncodeError:
                    out += b'?'
            else:
                out.append(unit & 0xFF)
    return out.hex()


def main(path, utf8=False, empties=True):
    text_of = (lambda text: text.encode('utf-8').hex()) if utf8 else eight_bit
    try:
        book = xlrd.open_workbook(path, formatting_info=False, on_demand=False, ragged_rows=not empties)
    except Exception as error:  # a file xlrd cannot read is no reference
        print('xlrd: %s' % error, file=sys.stderr)
        return 2
    kinds = {xlrd.XL_CELL_EMPTY: 'empty', xlrd.XL_CELL_BLANK: 'blank', xlrd.XL_CELL_NUMBER: 'number',
             xlrd.XL_CELL_DATE: 'number', xlrd.XL_CELL_TEXT: 'text', xlrd.XL_CELL_BOOLEAN: 'bool',
             xlrd.XL_CELL_ERROR: 'error'}
    out = []
    for sheet in book.sheets():
        out.append('S\t%s' % text_of(sheet.name))
        for row in range(sheet.nrows):
            for col in range(sheet.ncols if empties else sheet.row_len(row)):
                cell = sheet.cell(row, col)
                kind = kinds[cell.ctype]
                if kind == 'empty' and not empties:
                    continue
                if kind == 'number':
                    value = repr(float(cell.value))
                elif kind == 'text':
                    value = text_of(cell.value)
                elif kind == 'bool':
                    value = str(int(cell.value))
                else:
                    value = ''
                out.append('C\t%d\t%d\t%s\t%s' % (row, col, kind, value))
    sys.stdout.write('\n'.join(out) + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1], '--utf8' in sys.argv[2:], '--no-empty' not in sys.argv[2:]))
