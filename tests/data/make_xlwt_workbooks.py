#!/usr/bin/python3
"""Writes the test workbooks of this folder that python3-xlwt makes: sheets without INDEX and
DBCELL records, as xlwt (and so pandas) writes them. Run: /usr/bin/python3 tests/data/make_xlwt_workbooks.py
"""
import os

import xlwt

HERE = os.path.dirname(os.path.abspath(__file__))

book = xlwt.Workbook(encoding='utf-8')
numbers = book.add_sheet('Numbers')
for r in range(70):
    for c in range(6):
        if (r + c) % 5 == 0:
            continue  # gaps inside rows
        numbers.write(r, c, (r - 20) * 1.5 + c if c % 2 else r * 100 + c)
numbers.write(75, 2, 123456789.25)
numbers.write(80, 0, -0.001)

text = book.add_sheet('Text')
for r in range(40):
    text.write(r, 0, 'Name %d' % r)
    text.write(r, 1, 'Город' if r % 3 == 0 else 'café %d' % r)
text.write(45, 3, 'after a gap')

mixed = book.add_sheet('Mixed')
style = xlwt.easyxf('font: bold on')
mixed.write(0, 0, 'Item', style)
mixed.write(0, 1, True)
mixed.write(0, 2, False)
mixed.write(1, 0, xlwt.Formula('1+2'))
mixed.write(1, 1, xlwt.Formula('"a"&"b"'))
mixed.write(2, 0, '')          # a BLANK record
mixed.write(2, 3, 7)
for c in range(1, 6):          # formatted blanks, a MULBLANK record
    mixed.write(3, c, None, style)
mixed.write(4, 4, 0.1)
book.add_sheet('Empty')
book.save(os.path.join(HERE, 'xlwt_book.xls'))
