// Cell locator: finds the record of one cell of a worksheet inside WorkbookStream and tells
// the cell writer how the lookup ended, so that it knows whether the cell has a record and
// where a new one must go.
//
// With an INDEX record: BOF -> INDEX -> the DBCELL of the row's 32-row block -> the block's
// ROW records -> the row's first cell record -> the row's cell records up to the column.
// Without one (sheets written by programs that leave INDEX and DBCELL out): the row's ROW
// record and first cell record come from a per-sheet table of rows built by one walk over
// the sheet's records, kept until the stream next changes (kalvex/stream_memory.h).
//
// Every lookup leaves CellLocation (workbook.h) and RecordStart as follows, whatever its
// outcome; fields of steps the lookup did not reach keep their values:
//   IndexRecordEnd   end of the last record the INDEX search examined (after INDEX: the
//                    offset of the record following it); 0 for a sheet without INDEX.
//   IndexEntryPos    the block's 4-byte DBCELL pointer inside INDEX; 0 without INDEX.
//   DbCellPos        the block's DBCELL record; 0 without INDEX.
//   DbCellDataPos    DbCellPos + 4; 0 without INDEX.
//   RowRecordPos     the ROW record at which the ROW walk stopped: the row's own, or after
//                    "Row not defined" the first ROW record of a greater row, or after
//                    "Row record not found" the first record after the block's ROW records.
//                    Without INDEX: the row's ROW record, 0 when the row has none.
//   NextRowEntryPos  the DBCELL's 2-byte offset entry of the row after the stopping one, 0
//                    when that lies at or past the DBCELL's end; 0 without INDEX.
//   RecordStart      the record the cell scan examined last; before the scan, the row's
//                    first cell offset.
//   CellRecordPos    the cell record handed to value decoding.
//   CellXf           its XF index (MULRK: of its first value).
//   MulRkValuePos    MULRK covering the column: the 4-byte RK value of that column.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kalvex/workbook.h"

namespace kalvex {

// Finds the record of a cell as xlsGetCell does, leaving CellLocation, LastLookup, LastError
// (the message of a refusal or of a cell without a record) and RecordStart as described
// above. True when the lookup ended on a record for value decoding: ExistingRecord or
// MulRkValue with that record's header read and its data loaded (RecordCode, RecordLength,
// RecordEnd, RecordBuffer), or EndRecord for a record that ends the cells.
bool LocateCell(int32_t sheet, int32_t row, int32_t col);

// LocateCell for value decoding: a lookup that ends on a record DecodesInPlace reads there,
// lying whole in the stream, leaves its data in the stream instead of loading it into
// RecordBuffer, and sets CellDataInPlace (cleared by every lookup); everything else as
// LocateCell.
bool LocateCellInPlace(int32_t sheet, int32_t row, int32_t col);
inline bool CellDataInPlace = false;

// The row's first cell offset from a block's records, when its DBCELL entries are not to be
// trusted; exposed for tests. Returns the verdict for the DBCELL at dbCellPos whose block
// starts at firstRowPos and fills firstCellPos (may be null) for the ROW record at index
// rowIndex in the block.
bool DbCellOffsetsConsistent(int32_t dbCellPos, int32_t firstRowPos, int32_t rowIndex,
                             int32_t* firstCellPos);

// For the cell writer: each ROW record of the block whose DBCELL is at dbCellPos and whose
// first ROW record is at firstRowPos, in block order, with the cell record a lookup of that
// row starts its scan from (the stored row offsets where the block's records confirm them,
// else what the walk over the block found; 0 where the lookup finds none).
struct BlockRowStart {
    uint16_t row;
    int32_t firstCell;
};
std::vector<BlockRowStart> BlockRowStarts(int32_t dbCellPos, int32_t firstRowPos);
void BlockRowStarts(int32_t dbCellPos, int32_t firstRowPos, std::vector<BlockRowStart>& starts);
// The same by a walk over the block's ROW records, whatever walk lookups keep (BlockRowStarts
// takes the rows from a kept walk that landed on the DBCELL); exposed for tests.
void BlockRowStartsByWalk(int32_t dbCellPos, int32_t firstRowPos, std::vector<BlockRowStart>& starts);

// For the cell writer, of a sheet without INDEX: whether the walk over its records ended at
// the end of its cell area or at its own EOF record. A walk that ran to the sheet's end
// inside an embedded substream (a damaged BOF) does not see a record put at the area's end.
bool CellAreaClosed(int32_t sheet);

// For the cell writer with GrowSheets on: a lookup in a sheet without INDEX of a row that has no
// records ends as for a row without cells (where a new record goes) instead of "Row not
// defined". Set only while a write is planned.
inline bool LookupForGrowth = false;

// The table of rows of a sheet without INDEX, walked when not kept (empty for other sheets).
struct SheetRows;
const SheetRows& RowTableOf(int32_t sheet);

// A 2-byte field of the cell record at `record` (offset `field` in its data, Fields::CellRow
// or Fields::CellColumn) as the cell scan reads it: bytes past the data of a record too short
// for the field read as 0.
uint16_t ScannedCellField(int32_t record, int32_t field);

// For the cell writer: the records a scan of `row` in an indexed sheet takes as the row's
// cells, from firstCell on (records stepped over, such as STRING, are left out) up to the
// first record of another row or the end of the block whose DBCELL is at dbCellPos; they are
// put into `records`. Returns where the scan stopped: the record of another row, or the end
// of the record after which the block ends.
int32_t ScanRowRecords(int32_t firstCell, int32_t dbCellPos, uint16_t row, std::vector<int32_t>& records);

// xlsGetCell without the description of the cell in CellContent: the lookup and value decoding.
std::string LocateAndDecodeCell(int32_t sheet, int32_t row, int32_t col);

// For tests: whether the row table kept for a sheet without INDEX equals a new walk's, and
// whether every walk over a block that lookups keep (some followed through a write) equals a
// new walk over that block.
bool RowTableMatchesAWalk(int32_t sheet);
bool BlockChecksMatchAWalk();

}  // namespace kalvex
