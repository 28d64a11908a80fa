// Cell reader: the cell locator's lookup followed by the cell decoder's text (xlsGetCell adds
// the description of the cell, kalvex/cell_types.cpp).
#include <string>

#include "kalvex/cell_decoder.h"
#include "kalvex/cell_locator.h"
#include "kalvex/workbook.h"

namespace kalvex {

std::string LocateAndDecodeCell(int32_t sheet, int32_t row, int32_t col) {
    if (!LocateCellInPlace(sheet, row, col)) return {};
    std::string text;
    const LookupFault fault = CellDataInPlace ? DecodeCellInPlace(CellLocation.CellRecordPos, col, text)
                                              : DecodeCellRecord(CellLocation.CellRecordPos, col, text);
    if (fault != LookupFault::None) LastLookup.fault = fault;
    return text;
}

}  // namespace kalvex
