// Cell value decoding: turns the cell record that the cell locator found into the text that
// xlsGetCell returns, fetching shared strings from the SST record and its CONTINUE blocks.
#pragma once

#include <cstdint>
#include <string>

#include "kalvex/workbook.h"

namespace kalvex {

// Decodes the record whose header was read last (RecordCode, RecordLength, RecordEnd) and
// whose data is in RecordBuffer, the cell record at `recordPos` for column `col`, as the cell
// locator left it. The text goes into `text`, a "#" marker or a message into LastError; the
// result names a message that is no marker (LookupFault::None otherwise).
LookupFault DecodeCellRecord(int32_t recordPos, int32_t col, std::string& text);

// Whether value decoding reads a record of this code and data length straight from the stream
// (LABELSST, RK, NUMBER, MULRK and BLANK records long enough for their fixed fields).
inline bool DecodesInPlace(uint16_t code, uint16_t length) {
    switch (code) {
        case RecordCodes::LABELSST: case RecordCodes::RK: case RecordCodes::RK_BIFF3:
            return length >= Fields::CellValue + 4;
        case RecordCodes::NUMBER:
            return length >= Fields::CellValue + 8;
        case RecordCodes::MULRK: case RecordCodes::BLANK:
            return length >= Fields::CellXf + 2;
        default:
            return false;
    }
}

// DecodeCellRecord of such a record lying whole in the stream at `recordPos`, its data not
// loaded: the same text, LastError and result.
LookupFault DecodeCellInPlace(int32_t recordPos, int32_t col, std::string& text);

// Where the 8-bit characters of shared string `index` lie in the stream, when the string is
// 8-bit and ends inside its SST block as value decoding reads it; null otherwise (the string
// is read by SharedStringText). From a table kept in the stream memory.
struct SstSpan;
const SstSpan* SharedStringSpan(uint32_t index);

// The text of an RK value: an integer, hundredths or the top 30 bits of a double.
std::string RkValueToText(uint32_t rkValue);
// The same text written at `out`, which has room for RealTextMax characters; its length.
int RkValueToChars(uint32_t rkValue, char* out);

// The text of the shared string `index`, or the empty text with LastError "Index>no. strings"
// or "SST read error" (and `fault` naming it, when given).
std::string SharedStringText(uint32_t index, LookupFault* fault = nullptr);

}  // namespace kalvex
