// Cell value decoding: turns the cell record that the cell locator found into the text that
// xlsGetCell returns, fetching shared strings from the SST record and its CONTINUE blocks.
#pragma once

#include <cstdint>
#include <string>

namespace kalvex {

enum class DecodeStep {
    Done,          // the lookup ends with `text` (and LastError) as decoded
    ContinueScan,  // the record does not settle the column (MULBLANK, a MULRK ending before it)
};

// Decodes the record whose header was read last (RecordCode, RecordLength, RecordEnd) and
// whose data is in RecordBuffer; CellRecordPos is its offset. Sets LastLookup's outcome,
// recordSize and the FORMULA facts when the record settles the cell.
DecodeStep DecodeCellRecord(int32_t col, std::string& text);

// Loads the current record's data as LoadRecordData does, and makes the fixed cell fields that
// a record too short for them lacks read as 0, so that a damaged cell never shows the bytes of
// a record read before it.
void LoadCellRecordData();

// The text of an RK value: an integer, hundredths or the top 30 bits of a double.
std::string RkValueToText(uint32_t rkValue);
// The same text written at `out`, which has room for RealTextMax characters; its length.
int RkValueToChars(uint32_t rkValue, char* out);

// The text of the shared string `index`, or the empty text with LastError "Index>no. strings"
// or "SST read error".
std::string SharedStringText(uint32_t index);

}  // namespace kalvex
