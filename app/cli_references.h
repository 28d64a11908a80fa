// Cell references of the command-line tool: "B2" on the first sheet, "Totals!B2" by sheet
// name, "'My sheet'!B2" for a name with spaces (a quote inside it doubled: 'It''s'!A1),
// "3!B2" by sheet number. Columns run from A to IV and rows from 1 to 65536, the limits of a
// BIFF8 worksheet; either may carry a '$' as in absolute references. Parsing only checks the
// form; whether the sheet exists is decided against the open workbook.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kalvex::cli {

constexpr int32_t SheetRows = 65536;   // rows of a BIFF8 worksheet, numbered 1..65536
constexpr int32_t SheetColumns = 256;  // columns A..IV

struct SheetReference {
    bool given = false;     // false: the workbook's first sheet
    bool byNumber = false;  // an unquoted run of digits names a sheet by its number
    int64_t number = 0;     // 1.. (capped, so that an overlong number cannot overflow)
    std::string name;       // the sheet's name as typed, quotes removed
};

struct CellReference {
    SheetReference sheet;
    int32_t row = 0;  // 0-based, as the library counts
    int32_t col = 0;  // 0-based
};

// "Totals", "'My sheet'", "2": a sheet on its own, as dump takes it. False with the reason in
// problem when the text is not of that form.
bool ParseSheetReference(std::string_view text, SheetReference& sheet, std::string& problem);

// "B2", "Totals!B2", "'My sheet'!B2", "2!B2". False with the reason in problem.
bool ParseCellReference(std::string_view text, CellReference& cell, std::string& problem);

// Where the cell reference of a "CELL=VALUE" argument ends: the first '=' outside a quoted
// sheet name, or npos when there is none.
size_t AssignmentSplit(std::string_view text);

// 0 -> "A", 25 -> "Z", 26 -> "AA", 255 -> "IV"; any column from 0 on.
std::string ColumnName(int64_t col);
// 0-based row and column -> "B2".
std::string CellName(int64_t row, int64_t col);

}  // namespace kalvex::cli
