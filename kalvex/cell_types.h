// Typed cells inside the library: CellContent filled from a cell record, and the number
// formats and date system read from the workbook globals that it needs.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "kalvex/workbook.h"

namespace kalvex {

// CellContent for column `col` of the cell record at `record` (for a MULRK or MULBLANK the
// column's entry), reading the fields as the cell scan and value decoding read them: bytes
// past the data of a record too short for a fixed field read as 0.
void DescribeCellRecord(int32_t record, int32_t col);

// CellContent after a lookup, from how it ended (LastLookup) and where (CellLocation).
void DescribeLookedUpCell(int32_t col);

// The number format of XF index `xf` (0 for an index the workbook has no XF record for), and
// what it shows when dateType is not null.
int32_t XfFormat(int32_t xf, DateType* dateType);

// What a number format code shows, by its characters (16-bit code units).
DateType FormatCodeDateType(std::u16string_view code);

// The number of an RK value: an integer or the top 30 bits of a double, divided by 100 when
// its bit 0 says so.
// (Inline: the one-pass reader calls it for every RK value.)
inline double RkValueNumber(uint32_t rkValue) {
    const double value = (rkValue & 2) ? static_cast<double>(static_cast<int32_t>(rkValue) >> 2)
                                       : std::bit_cast<double>(uint64_t{rkValue & ~uint32_t{3}} << 32);
    return (rkValue & 1) ? value / 100 : value;
}

}  // namespace kalvex
