// What python3-xlrd, an independent reader, says a workbook holds: every cell of every
// worksheet, through tests/tools/xlrd_cells.py. Tests compare Kalvex's reading with it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kalvex::test {

struct ReferenceCell {
    std::string kind;   // number, text, bool, error, empty, blank
    double number = 0;  // kind number
    std::string text;   // kind text: the text (8-bit or UTF-8); bool: "0" or "1"
};

struct ReferenceSheet {
    std::string name;  // 8-bit or UTF-8, as Kalvex gives sheet names
    std::map<std::pair<int, int>, ReferenceCell> cells;  // (row, col)
};

// Every worksheet of the file, or nothing when xlrd cannot read it. Texts and sheet names are
// 8-bit as Kalvex gives them by default, or UTF-8 (utf8) as it gives them with Utf8Texts on.
// Without `empties` the cells xlrd reads as empty are left out (a sheet grown to row 65535 and
// column 255 has 16 million of them).
std::optional<std::vector<ReferenceSheet>> XlrdCells(const std::string& path, bool utf8 = false, bool empties = true);

// Whether Kalvex's text of a cell (and the LastError it left) says what xlrd's cell says.
// Numbers agree within the 16 significant digits that the number text shows; a boolean or
// error cell gives the empty text with "#BOOLERR", or a FORMULA's cached "0"/"1"/"ERROR".
bool SameCell(const ReferenceCell& expected, const std::string& text, const std::string& lastError);

}  // namespace kalvex::test
