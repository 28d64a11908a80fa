#!/usr/bin/python3
"""Writes lo_three_sheets.xls and lo_row_blocks.xls: the Gnumeric-made workbooks of this
folder saved again by LibreOffice (soffice --headless --convert-to xls), which writes sheets
without INDEX and DBCELL records. Run after make_workbooks.py:
/usr/bin/python3 tests/data/make_libreoffice_workbooks.py
"""
import os
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

with tempfile.TemporaryDirectory() as tmp:
    for name in ('three_sheets.xls', 'row_blocks.xls'):
        shutil.copy(os.path.join(HERE, name), tmp)
        subprocess.run(['soffice', '--headless', '--convert-to', 'xls:MS Excel 97', '--outdir',
                        os.path.join(tmp, 'out'), os.path.join(tmp, name)], check=True,
                       env=dict(os.environ, HOME=tmp), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        shutil.copy(os.path.join(tmp, 'out', name), os.path.join(HERE, 'lo_' + name))
