#!/usr/bin/python3
"""Writes the typed-cell workbooks of this folder: numbers in date, time and other formats,
booleans, error values and formulas with each kind of cached result, as three writers store
them, and the same dates in a workbook of the 1904 date system.
  typed_xlwt.xls, typed_xlwt_1904.xls   python3-xlwt (no INDEX or DBCELL records)
  typed_gnumeric.xls                    gnumeric's ssconvert, from a .gnumeric XML file
  typed_libreoffice.xls                 typed_gnumeric.xls saved again by LibreOffice
Run from anywhere: /usr/bin/python3 tests/data/make_typed_workbooks.py
"""
import datetime
import os
import shutil
import subprocess
import tempfile
from xml.sax.saxutils import escape, quoteattr

import xlwt

HERE = os.path.dirname(os.path.abspath(__file__))

# (value, number format) pairs: dates, times, date-times, durations and formats that are no date.
FORMATTED = [
    (45306, 'yyyy-mm-dd'), (45306.5729166667, 'yyyy-mm-dd hh:mm'), (0.5729166667, 'hh:mm:ss'),
    (36526, 'd-mmm-yy'), (1, 'yyyy-mm-dd'), (59, 'yyyy-mm-dd'), (60, 'yyyy-mm-dd'), (61, 'yyyy-mm-dd'),
    (1.75, '[h]:mm'), (0.0034722222, 'mm:ss'), (2958465.99998, 'yyyy-mm-dd hh:mm:ss'),
    (0.25, '0.00%'), (-1234.5, '#,##0.00;[Red]-#,##0.00'), (42, '"Total: "0'), (7, 'General'),
    (45306, 'dddd, mmmm d, yyyy'), (0.999999, 'h:mm AM/PM'), (45306.25, 'm/d/yy h:mm'),
    (3.5, '0.0 "days"'), (12, '# ?/?'),
]


def write_xlwt(file_name, dates_1904):
    book = xlwt.Workbook(encoding='utf-8')
    book.dates_1904 = dates_1904
    sheet = book.add_sheet('Typed')
    for r, (value, fmt) in enumerate(FORMATTED):
        sheet.write(r, 0, fmt)
        sheet.write(r, 1, value, xlwt.easyxf(num_format_str=fmt))
    sheet.write(0, 3, True)
    sheet.write(1, 3, False)
    for r, error in enumerate([0x00, 0x07, 0x0F, 0x17, 0x1D, 0x24, 0x2A]):  # #NULL! .. #N/A
        sheet.row(2 + r).set_cell_error(3, error)
    sheet.write(10, 3, datetime.date(2024, 1, 15), xlwt.easyxf(num_format_str='yyyy-mm-dd'))
    sheet.write(11, 3, 'plain text')
    sheet.write(12, 3, 0.1 + 0.2)
    sheet.write(13, 3, 1e20)
    sheet.write(14, 3, -0.125)
    book.save(os.path.join(HERE, file_name))


ERRORS = ('#NULL!', '#DIV/0!', '#VALUE!', '#REF!', '#NAME?', '#NUM!', '#N/A')


def gnumeric_cell(row, col, value, fmt=None):
    attrs = 'Row="%d" Col="%d"' % (row, col)
    if fmt is not None:
        attrs += ' ValueFormat=%s' % quoteattr(fmt)
    if isinstance(value, bool):
        return '<gnm:Cell %s ValueType="20">%s</gnm:Cell>' % (attrs, 'TRUE' if value else 'FALSE')
    if isinstance(value, str) and value.startswith('='):
        return '<gnm:Cell %s>%s</gnm:Cell>' % (attrs, escape(value))
    if value in ERRORS:
        return '<gnm:Cell %s ValueType="50">%s</gnm:Cell>' % (attrs, escape(value))
    if isinstance(value, str):
        return '<gnm:Cell %s ValueType="60">%s</gnm:Cell>' % (attrs, escape(value))
    return '<gnm:Cell %s ValueType="40">%r</gnm:Cell>' % (attrs, value)


def write_gnumeric(file_name):
    cells = []
    for r, (value, fmt) in enumerate(FORMATTED):
        cells.append(gnumeric_cell(r, 0, fmt))
        cells.append(gnumeric_cell(r, 1, value, fmt))
    extra = [True, False, '#DIV/0!', '#N/A', '#VALUE!', '=1/0', '=1<2', '=""', '=DATE(2024,1,15)',
             '="abc"&"def"', '=NA()', '=2/3', '=SQRT(-1)']
    for r, value in enumerate(extra):
        cells.append(gnumeric_cell(r, 3, value, 'yyyy-mm-dd' if value == '=DATE(2024,1,15)' else None))
    xml = ['<?xml version="1.0" encoding="UTF-8"?>',
           '<gnm:Workbook xmlns:gnm="http://www.gnumeric.org/v10.dtd">',
           '<gnm:SheetNameIndex><gnm:SheetName>Typed</gnm:SheetName></gnm:SheetNameIndex>',
           '<gnm:Sheets><gnm:Sheet><gnm:Name>Typed</gnm:Name><gnm:Cells>'] + cells + \
          ['</gnm:Cells></gnm:Sheet></gnm:Sheets></gnm:Workbook>']
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, 'typed.gnumeric')
        with open(source, 'w', encoding='utf-8') as f:
            f.write('\n'.join(xml))
        subprocess.run(['ssconvert', source, os.path.join(HERE, file_name)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def write_libreoffice(source_name, file_name):
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(os.path.join(HERE, source_name), os.path.join(tmp, 'in.xls'))
        subprocess.run(['soffice', '--headless', '--convert-to', 'xls:MS Excel 97', '--outdir',
                        os.path.join(tmp, 'out'), os.path.join(tmp, 'in.xls')], check=True,
                       env=dict(os.environ, HOME=tmp), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.copy(os.path.join(tmp, 'out', 'in.xls'), os.path.join(HERE, file_name))


write_xlwt('typed_xlwt.xls', False)
write_xlwt('typed_xlwt_1904.xls', True)
write_gnumeric('typed_gnumeric.xls')
write_libreoffice('typed_gnumeric.xls', 'typed_libreoffice.xls')
