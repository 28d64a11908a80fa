#!/usr/bin/python3
# Builds demo_book.xls, the workbook of the demo transcript tests: written by xlwt, then
# rewritten by ssconvert so that every sheet carries INDEX, DBCELL and ROW records.
#   sheet 1 "Grid": rows 1..30, columns A..H; column A the row number, the other cells the
#           column letter and row number ("C7"), except B1 (11 characters), C1 (12 characters)
#           and D1 (the number 2.5)
#   sheet 2 "A sheet with a long name": A1 "x"
#   sheet 3 "Empty": no cells; its DIMENSIONS record is set to the empty range (all zero),
#           where ssconvert writes one row and one column
import os, struct, subprocess, tempfile
import olefile
import xlwt

DIMENSIONS = 0x0200

here = os.path.dirname(os.path.abspath(__file__))
book = xlwt.Workbook()
grid = book.add_sheet("Grid")
first_row = {1: "Exactly 11c", 2: "Twelve chars", 3: 2.5}
for r in range(30):
    grid.write(r, 0, r + 1)
    for c in range(1, 8):
        grid.write(r, c, first_row[c] if r == 0 and c in first_row else "%s%d" % (chr(65 + c), r + 1))
book.add_sheet("A sheet with a long name").write(0, 0, "x")
book.add_sheet("Empty")
with tempfile.TemporaryDirectory() as tmp:
    raw = os.path.join(tmp, "raw.xls")
    book.save(raw)
    subprocess.run(["ssconvert", "-T", "Gnumeric_Excel:excel_biff8", raw,
                    os.path.join(here, "demo_book.xls")], check=True)

ole = olefile.OleFileIO(os.path.join(here, "demo_book.xls"), write_mode=True)
stream = bytearray(ole.openstream("Workbook").read())
pos, found = 0, []
while pos + 4 <= len(stream):
    code, length = struct.unpack_from("<HH", stream, pos)
    if code == DIMENSIONS:
        found.append(pos)
    pos += 4 + length
# Rows first and limit (4 bytes each), columns first and limit (2 bytes each), reserved.
stream[found[2] + 4:found[2] + 18] = bytes(14)
ole.write_stream("Workbook", bytes(stream))
ole.close()
