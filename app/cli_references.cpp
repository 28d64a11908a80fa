// Cell references of the command-line tool: parsing "SHEET!A1" into a sheet, a 0-based row
// and column, and writing row and column back in A1 form.
#include "app/cli_references.h"

#include <algorithm>

namespace kalvex::cli {

namespace {

constexpr char Quote = '\'';
constexpr char SheetSeparator = '!';
constexpr char AbsoluteMark = '$';
// Numbers are read only up to this value, so that a long run of digits cannot overflow.
constexpr int64_t NumberCap = 1000000000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The index of the quote that closes a quoted sheet name opening at text[0], or npos when the
// name is not closed. A doubled quote inside the name stands for one quote.
size_t ClosingQuote(std::string_view text) {
    for (size_t i = 1; i < text.size(); ++i) {
        if (text[i] != Quote) continue;
        if (i + 1 < text.size() && text[i + 1] == Quote) {
            ++i;
            continue;
        }
        return i;
    }
    return std::string_view::npos;
}

// "A1", "$B$7", "iv65536": the part of a reference after any sheet.
bool ParseCellPart(std::string_view text, CellReference& cell, std::string& problem) {
    size_t pos = 0;
    if (pos < text.size() && text[pos] == AbsoluteMark) ++pos;
    int64_t col = 0;
    size_t letters = 0;
    for (; pos < text.size() && IsLetter(text[pos]); ++pos, ++letters)
        if (letters < 3) col = col * 26 + (text[pos] & 0x1F);  // 'A' and 'a' both give 1
    if (pos < text.size() && text[pos] == AbsoluteMark) ++pos;
    int64_t row = 0;
    size_t digits = 0;
    for (; pos < text.size() && IsDigit(text[pos]); ++pos, ++digits)
        row = std::min(row * 10 + (text[pos] - '0'), NumberCap);
    if (letters == 0 || digits == 0 || pos != text.size()) {
        problem = "not a cell reference (a column A to IV and a row 1 to 65536, such as B2)";
        return false;
    }
    if (letters > 2 || col > SheetColumns) {
        problem = "column out of range (columns run from A to IV)";
        return false;
    }
    if (row < 1 || row > SheetRows) {
        problem = "row out of range (rows run from 1 to 65536)";
        return false;
    }
    cell.row = static_cast<int32_t>(row - 1);
    cell.col = static_cast<int32_t>(col - 1);
    return true;
}

}  // namespace

bool ParseSheetReference(std::string_view text, SheetReference& sheet, std::string& problem) {
    sheet = SheetReference{};
    sheet.given = true;
    if (!text.empty() && text[0] == Quote) {
        const size_t close = ClosingQuote(text);
        if (close == std::string_view::npos) {
            problem = "quoted sheet name without its closing quote";
            return false;
        }
        if (close + 1 != text.size()) {
            problem = "unexpected text after the quoted sheet name";
            return false;
        }
        for (size_t i = 1; i < close; ++i) {
            sheet.name += text[i];
            if (text[i] == Quote) ++i;  // the second quote of a doubled one
        }
    } else if (!text.empty() && std::all_of(text.begin(), text.end(), IsDigit)) {
        sheet.byNumber = true;
        for (char c : text) sheet.number = std::min(sheet.number * 10 + (c - '0'), NumberCap);
        if (sheet.number == 0) {
            problem = "sheets are numbered from 1";
            return false;
        }
        return true;
    } else {
        sheet.name = std::string(text);
    }
    if (sheet.name.empty()) {
        problem = "empty sheet name";
        return false;
    }
    return true;
}

bool ParseCellReference(std::string_view text, CellReference& cell, std::string& problem) {
    cell = CellReference{};
    size_t separator = std::string_view::npos;
    if (!text.empty() && text[0] == Quote) {
        const size_t close = ClosingQuote(text);
        if (close == std::string_view::npos) {
            problem = "quoted sheet name without its closing quote";
            return false;
        }
        if (close + 1 >= text.size() || text[close + 1] != SheetSeparator) {
            problem = "a quoted sheet name must be followed by '!' and a cell, such as 'My sheet'!B2";
            return false;
        }
        separator = close + 1;
    } else {
        separator = text.rfind(SheetSeparator);
    }
    if (separator != std::string_view::npos &&
        !ParseSheetReference(text.substr(0, separator), cell.sheet, problem))
        return false;
    const std::string_view cellPart =
        separator == std::string_view::npos ? text : text.substr(separator + 1);
    return ParseCellPart(cellPart, cell, problem);
}

size_t AssignmentSplit(std::string_view text) {
    size_t from = 0;
    if (!text.empty() && text[0] == Quote) {
        const size_t close = ClosingQuote(text);
        if (close != std::string_view::npos) from = close + 1;
    }
    return text.find('=', from);
}

std::string ColumnName(int64_t col) {
    std::string name;
    for (int64_t rest = col + 1; rest > 0; rest = (rest - 1) / 26)
        name.insert(name.begin(), static_cast<char>('A' + (rest - 1) % 26));
    return name;
}

std::string CellName(int64_t row, int64_t col) { return ColumnName(col) + std::to_string(row + 1); }

}  // namespace kalvex::cli
