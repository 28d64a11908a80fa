#!/usr/bin/python3
"""Writes unicode_xlwt.xls (python3-xlwt), unicode_gnumeric.xls (the same saved by gnumeric's
ssconvert, with INDEX and DBCELL records) and unicode_lo.xls (saved by LibreOffice): texts and
sheet names in accented Latin, every Cyrillic letter U+0400..U+045F, Greek, CJK with characters
outside the Basic Multilingual Plane, Vietnamese, the euro sign and mixed scripts.
Run: /usr/bin/python3 tests/data/make_unicode_workbooks.py
"""
import os
import shutil
import subprocess
import tempfile

import xlwt

HERE = os.path.dirname(os.path.abspath(__file__))

CYRILLIC = ''.join(chr(c) for c in range(0x400, 0x460))
TEXTS = ['Müller', 'café crème', 'Ñandú', CYRILLIC[:48], CYRILLIC[48:], 'Ελληνικά γράμματα',
         '漢字かなカナ', '𠀀𠀁 and 😀', 'Tiếng Việt', '€ 100', 'Mixed Ёлка café Ω 中', 'њ ј ґ',
         'plain', 'ÿ þ ß']
SHEETS = ['Résumé', 'Кириллица', 'Ελληνικά', '漢字', 'Mixed €']

book = xlwt.Workbook(encoding='utf-8')
for name in SHEETS:
    sheet = book.add_sheet(name)
    for row, text in enumerate(TEXTS):
        sheet.write(row, 0, text)
        sheet.write(row, 1, row)
        sheet.write(row, 2, name + ' ' + text[:3])
xlwt_path = os.path.join(HERE, 'unicode_xlwt.xls')
book.save(xlwt_path)

subprocess.run(['ssconvert', xlwt_path, os.path.join(HERE, 'unicode_gnumeric.xls')], check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
with tempfile.TemporaryDirectory() as tmp:
    subprocess.run(['soffice', '--headless', '--convert-to', 'xls:MS Excel 97', '--outdir', tmp, xlwt_path],
                   check=True, env=dict(os.environ, HOME=tmp), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    shutil.copy(os.path.join(tmp, 'unicode_xlwt.xls'), os.path.join(HERE, 'unicode_lo.xls'))
