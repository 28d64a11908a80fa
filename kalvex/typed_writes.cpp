// Typed writes: xlsPutNumber, xlsPutBoolean and xlsPutText decide the cell record from the
// value itself instead of from a typed text, and write it the way xlsPutCell does. A number
// becomes the smallest record that gives back exactly the same double: an RK integer, an RK
// value holding the double's top 30 bits, an RK integer of hundredths, else a NUMBER record.
#include <bit>
#include <cmath>

#include "kalvex/cell_writer.h"
#include "kalvex/workbook.h"
#include "numtext/utf8.h"

namespace kalvex {

namespace {

constexpr uint32_t RkIntegerFlag = 2;
constexpr uint32_t RkHundredthsFlags = 3;
constexpr uint64_t RkDroppedBits = (uint64_t{1} << 34) - 1;  // a double an RK value holds has them clear
constexpr double RkIntegerLimit = 536870912.0;               // 2^29: RK integers are 30-bit

bool RkInteger(double value, uint32_t& rk) {
    if (!(value >= -RkIntegerLimit && value < RkIntegerLimit) || value != std::floor(value)) return false;
    if (value == 0 && std::signbit(value)) return false;  // -0 is no integer an RK value keeps
    rk = (static_cast<uint32_t>(static_cast<int32_t>(value)) << 2) | RkIntegerFlag;
    return true;
}

}  // namespace

CellValue NumberValue(double value) {
    CellValue cell;
    cell.number = value;
    uint32_t rk = 0;
    const auto bits = std::bit_cast<uint64_t>(value);
    if (RkInteger(value, rk)) {
        cell.kind = ValueKind::RkInteger;
        cell.rkValue = rk;
    } else if ((bits & RkDroppedBits) == 0) {
        cell.kind = ValueKind::RkDouble;
        cell.rkValue = static_cast<uint32_t>(bits >> 32);
    } else if (RkInteger(std::round(value * 100), rk) && (static_cast<int32_t>(rk) >> 2) / 100.0 == value) {
        cell.kind = ValueKind::RkHundredths;
        cell.rkValue = rk | RkHundredthsFlags;
    } else {
        cell.kind = ValueKind::Number;
    }
    return cell;
}

int32_t xlsPutNumber(int32_t sheet, int32_t row, int32_t col, double value) {
    if (!std::isfinite(value)) {
        LastError.clear();
        return fail("Not a finite number");
    }
    return PutCellValue(sheet, row, col, NumberValue(value));
}

int32_t xlsPutBoolean(int32_t sheet, int32_t row, int32_t col, bool value) {
    CellValue cell;
    cell.kind = ValueKind::Boolean;
    cell.rkValue = value ? 1 : 0;
    return PutCellValue(sheet, row, col, cell);
}

int32_t xlsPutText(int32_t sheet, int32_t row, int32_t col, const std::string& text) {
    LastError.clear();
    if (sheet < 1 || sheet > SheetCount) return fail("Sheet index too big");
    // With GrowSheets on a row past the used rows is the write's to add.
    if (row > SheetTable[sheet].rowLimit && !GrowSheets) return fail("Row not found");
    if (Utf8Texts && !IsValidUtf8(text)) return fail("Invalid UTF-8 text");
    return PutCellValue(sheet, row, col, TextValue(text));
}

}  // namespace kalvex
