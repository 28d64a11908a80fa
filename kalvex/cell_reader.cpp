// Cell reader: the cell locator's lookup followed by the cell decoder's text (xlsGetCell adds
// the description of the cell, kalvex/cell_types.cpp).
#include <string>

#include "kalvex/cell_decoder.h"
#include "kalvex/cell_locator.h"
#include "kalvex/workbook.h"

namespace kalvex {

std::string LocateAndDecodeCell(int32_t sheet, int32_t row, int32_t col) {
    std::string text;  // the one object returned, so that it is built in the caller's place
    if (!LocateCellInPlace(sheet, row, col)) return text;
    const LookupFault fault = CellDataInPlace ? DecodeCellInPlace(CellLocation.CellRecordPos, col, text)
                                              : DecodeCellRecord(CellLocation.CellRecordPos, col, text);
    if (fault != LookupFault::None) LastLookup.fault = fault;
    return text;
}

}  // namespace kalvex
