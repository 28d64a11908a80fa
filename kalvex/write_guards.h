// Write guards: the checks that keep a damaged sheet from getting worse. A sound workbook
// passes every one of them; each refusal has its own reason (WriteRefusal in cell_writer.h)
// and the public message "Cell not found".
//
// CheckPlan runs on a plan before anything changes: the bytes it replaces begin and end on
// the sheet's record chain in front of its EOF; for a size change, no other row block loses
// its DBCELL position or ROW records and every corrected field lies inside its own record and
// inside the data of one record of the chain; a new record does not go in front of a record of
// an earlier row, nor into a sheet without INDEX whose record walk does not end its cells.
// WatchPlan notes, before the plan is applied, what must still be found afterwards, and
// ConfirmPlan checks it once the plan is applied: a lookup finds the written cell, the other
// rows of the block find their records, the written row's later records are found.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kalvex/stream_memory.h"
#include "kalvex/write_plan.h"

namespace kalvex {

// True when the plan may be applied; otherwise plan.reason and plan.message say why.
bool CheckPlan(WritePlan& plan);

// Notes what ConfirmPlan checks; called right before ApplyPlan.
void WatchPlan(const WritePlan& plan);

// After ApplyPlan: true when the write left every watched record findable; otherwise
// plan.reason says which was lost (the caller takes the plan back).
bool ConfirmPlan(WritePlan& plan);

// For a batch of writes applied at once: whether a lookup of the plan's cell ends on the record
// now at [from, to) (or, for a MULRK value patched in place, on the value at from), and, for a
// plan that puts new records among the row's others, the row's records behind the change that
// a lookup of their first column finds (record, column), to be found again after the batch.
bool WrittenCellFoundAt(const WritePlan& plan, int32_t from, int32_t to);
void NoteRecordsBehind(const WritePlan& plan, std::vector<std::pair<int32_t, int32_t>>& records);
bool RecordFoundAt(int32_t sheet, int32_t row, int32_t col, int32_t record);

// Whether a save still measures the last sheet as it is measured now, once the stream has
// changed from streamSizeBefore bytes to streamSize. ParseMode 0 ends the last sheet at the
// stream's end (a jump from its DIMENSIONS record to an EOF in the last four bytes) only while
// the stream is longer than MiniStreamCutoff; the save pads a shorter stream with zeros to that
// size, and a reopened last sheet then ends at the first EOF record behind its DIMENSIONS record
// (and starts again at a BOF record met on the way). Across that size, the walk from the
// DIMENSIONS record must reach the sheet's own EOF with no other EOF or BOF record on the way:
// in a damaged last sheet a write that shrinks the stream would leave every record behind such
// an EOF out of the saved copy's sheet, and one that grows it would have the copy's sheet
// jump over such a BOF.
bool SavedCopyKeepsTheLastSheet(int64_t streamSizeBefore);

// Whether a corrected field of the sheet lies in front of its EOF record and inside the data
// of one record of its chain.
bool FieldInFrontOfTheEof(int32_t sheet, const FieldCorrection& f);

// The last sheet whose BOUNDSHEET record is too short for the sheet's stream position, the
// field a size change in any sheet in front of it corrects (CheckPlan refuses that change with
// FieldOutsideRecord when its plan lists the later sheets' positions); 0 for none. A batch,
// whose plans leave the later sheets out, asks this once instead.
int32_t LastSheetWithShortBoundsheet();

// For a batch, whose plans leave out the block's DBCELL first-ROW distance and the next row's
// offset (FieldCorrectionsInto with movedOffsets false): whether those two fields of a size
// change pass the checks CheckPlan makes of every corrected field (inside its own record, and
// inside the data of one record of the sheet's chain in front of its EOF). The first field is
// the same for every write of a block: its answer is kept while the stream stays as it was.
// False with plan.reason set otherwise.
bool BlockFieldsHold(WritePlan& plan);

// Whether a write that replaces the cell's own record (found through `lookup` and `location`,
// its scan begun at scanStart) by one record, `oldSize` bytes at `at` becoming `oldSize +
// delta`, with no column range to widen, passes CheckPlan, BlockFieldsHold and the batch's
// own-block condition (ChangeInsideOwnBlock, when delta is not 0). true only when every one of
// them passes; false also where one of them would have to look further (the plan is checked
// as a whole then).
bool PlainReplacementHolds(int32_t sheet, const LookupResult& lookup, const CellLocationState& location, int32_t scanStart,
                           int32_t at, int32_t oldSize, int32_t delta);

// Whether the change at `at`, found through `location`, lies inside its own row block of the
// sheet's blocks, which follow each other apart as its INDEX names them (so that no other block
// loses its DBCELL position or ROW records to a size change there).
bool ChangeInsideOwnBlock(int32_t sheet, const CellLocationState& location, int32_t at);

// The walk over the row block whose DBCELL is at `dbCell`, as lookups keep it (Memory.blocks),
// or nullptr.
const BlockCheck* BlockWalkOf(int32_t dbCell);
// The first entry of the walk's first cells that is `cell`; firstCells.size() for none.
size_t FirstCellIndex(const BlockCheck& block, int32_t cell);

// Whether the record of the sheet's chain in front of `at` has fewer than two data bytes: walks
// over the records then read its row field from the bytes at `at`.
bool ShortRecordInFront(int32_t sheet, int32_t at);

// The sheet's end as far as the stream and streamSize reach.
int64_t SheetEnd(int32_t sheet);

// Whether the bytes from `from` up to `to` begin and end on the sheet's record chain.
bool OnRecordChain(int32_t sheet, int32_t from, int32_t to);

#ifdef KALVEX_GUARD_SWITCHES
// Test builds only (compiled with KALVEX_GUARD_SWITCHES): the guard that gives this reason
// is switched off, to show which tests need it.
inline WriteRefusal SwitchedOffGuard = WriteRefusal::None;
#endif

}  // namespace kalvex
