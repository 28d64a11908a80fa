// Stream splicing and offset fix-up: the only ways the Workbook stream changes size after it
// is loaded, and the corrections that keep every stored offset true when it does.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kalvex/workbook.h"
#include "kalvex/write_plan.h"

namespace kalvex {

// count > 0 opens a gap of count bytes at offset (the gap keeps the first bytes of the old
// tail until the caller overwrites them); count < 0 removes -count bytes from offset on.
// The stream position is kept. Increments StreamVersion whenever bytes move.
void SpliceStream(int32_t offset, int32_t count);

// Adds delta to the little-endian value of width 2 (unsigned, modulo 65536) or 4 (signed)
// stored at offset; the stream position is left at offset.
void AdjustStoredValue(int32_t offset, int32_t width, int32_t delta);
// The same without touching the stream's position or telling the stream memory (the caller
// does): a plan's field corrections go through it. Bytes outside the stream read as 0 and
// are not written. (A field of 2 or 4 bytes inside the stream, the usual one, is added to
// here; any other goes to AddToStoredBytes.)
void AddToStoredBytes(int32_t offset, int32_t width, int32_t delta);
inline void AddToStoredValue(int32_t offset, int32_t width, int32_t delta) {
    if ((width != RowOffsetSize && width != OffsetFieldSize) || offset < 0 || offset > WorkbookStream.length - width)
        return AddToStoredBytes(offset, width, delta);
    uint8_t* at = WorkbookStream.bytes.data() + offset;
    uint32_t bits = at[0] | (uint32_t{at[1]} << 8);
    if (width == OffsetFieldSize) bits |= (uint32_t{at[2]} << 16) | (uint32_t{at[3]} << 24);
    bits += static_cast<uint32_t>(delta);
    at[0] = static_cast<uint8_t>(bits);
    at[1] = static_cast<uint8_t>(bits >> 8);
    if (width == OffsetFieldSize) {
        at[2] = static_cast<uint8_t>(bits >> 16);
        at[3] = static_cast<uint8_t>(bits >> 24);
    }
}

// The sheet's INDEX record, found as the cell lookup finds it: the first INDEX record from
// the end of the sheet's BOF record to the end of its substream. 0 when it has none.
int32_t FindIndexRecord(int32_t sheet);

// Moves every stored offset that points into the sheets after `sheet` by delta: their
// BOUNDSHEET positions, the offsets in their INDEX records and their SheetTable offsets.
// Called before the bytes move.
void ShiftLaterSheets(int32_t sheet, int32_t delta);

// The record at `offset` of `sheet` (or the insertion point there) becomes newSize bytes
// long, delta = newSize - old size, delta != 0. Applies FieldCorrectionsFor (the column ranges
// for `col`, the INDEX entries from the changed block on, the later sheets, the block's DBCELL)
// and corrects SheetTable and streamSize, then moves the bytes; afterwards newSize bytes at
// offset are free for the new record. Offsets of `location` that are 0 name nothing.
void ResizeRecord(int32_t sheet, int32_t col, const CellLocationState& location, int32_t offset,
                  int32_t newSize, int32_t delta);

// Whether every field that ResizeRecord would rewrite for `col` lies inside the data of its own
// record (DIMENSIONS and ROW column ranges, the DBCELL's first-ROW distance, the later
// sheets' BOUNDSHEET positions). In a damaged file a record too short for its fields would
// have the header of the record behind it rewritten instead; such a write must be refused.
bool ResizeFieldsFit(int32_t sheet, int32_t col, const CellLocationState& location);

// The plan's changes and field corrections (kalvex/write_plan.h) are applied and taken back
// here too: ApplyPlan and UndoPlan.

}  // namespace kalvex
