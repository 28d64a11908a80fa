// Write plan: one cell write as a value, made before the stream changes. xlsPutCell plans the
// write (the lookup, the new record, the bytes it replaces and every field it corrects), has
// the plan checked (kalvex/write_guards.h), applies it, confirms it and, when the
// confirmation fails, takes it back. Every offset fix-up a size change needs is one entry of
// the plan's list of field corrections, and goes through ApplyPlan and UndoPlan only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kalvex/cell_writer.h"
#include "kalvex/workbook.h"

namespace kalvex {

// A stored value that a change moves: `delta` is added to the little-endian value of `width`
// bytes at `offset` (2: unsigned, modulo 65536; 4: signed). The column ranges that grow for a
// new column are corrections too, by the difference to their new value.
enum class FieldKind : uint8_t {
    SheetColumns,  // a DIMENSIONS column range: the sheet's used columns
    RowColumns,    // a ROW record's column range
    BlockOffset,   // the block's DBCELL first-ROW distance or the next row's offset
    IndexEntry,    // an INDEX entry of the written sheet: a DBCELL position behind the change
    LaterSheet,    // a later sheet's BOUNDSHEET position or INDEX entry: the sheet moves whole
};

struct FieldCorrection {
    FieldKind kind = FieldKind::BlockOffset;
    int32_t offset = 0;
    int32_t width = 0;
    int32_t delta = 0;
    // The record whose data must hold the field, so that a record too short for it does not
    // have the header behind it rewritten; 0 where the field lies inside its record by how it
    // was found (INDEX entries, DBCELL row offsets).
    int32_t record = 0;
    // A field of the written sheet itself, which must lie inside the data of one record of the
    // sheet's record chain.
    bool inSheet = false;
    // How many fields of `width` bytes, one after the other from `offset`, take `delta` (a run
    // of INDEX entries).
    int32_t count = 1;
};

// `oldSize` bytes at `at` become `bytes`. A plan holds its changes in stream order, none
// overlapping another; a cell write makes one. (Writes that grow a sheet add ROW, DBCELL and
// INDEX bytes as further changes of the same plan.)
struct ByteChange {
    int32_t at = 0;
    int32_t oldSize = 0;
    std::vector<uint8_t> bytes;
    int32_t newSize() const { return static_cast<int32_t>(bytes.size()); }
    int32_t delta() const { return newSize() - oldSize; }
};

struct WritePlan {
    // The write asked for.
    int32_t sheet = 0, row = 0, col = 0;
    CellValue value;
    // What the write's lookup found.
    LookupResult lookup;
    CellLocationState location;
    // The record the lookup's scan of the row began at, when it began at the row's first cell
    // as the row's block (or the table of rows of a sheet without INDEX) gives it; else 0.
    int32_t scanStart = 0;
    // The changes, in stream order, and the stored values they move, in the order they are
    // applied; offsets count in the stream as it was before the plan.
    std::vector<ByteChange> changes;
    std::vector<FieldCorrection> corrections;
    int32_t recordSize = 0;       // size of the new cell record, header included: the result
    bool valueInPlace = false;    // an RK value rewritten inside its MULRK: no record moves
    bool newRecords = false;      // a new record or a split: records come in among the row's
    bool insertsRecord = false;   // a new record at the lookup's insertion point
    int32_t delta() const {       // how many bytes the stream grows by (may be negative)
        int32_t sum = 0;
        for (const ByteChange& change : changes) sum += change.delta();
        return sum;
    }
    // What the plan's guard or the writer refused, and its public message.
    WriteRefusal reason = WriteRefusal::None;
    const char* message = nullptr;
    // Empties the plan for the next write, keeping its buffers.
    void clear() {
        sheet = row = col = 0;
        // (The text keeps its buffer.)
        std::string text = std::move(value.text);
        text.clear();
        value = CellValue{};
        value.text = std::move(text);
        lookup = LookupResult{};
        location = CellLocationState{};
        scanStart = 0;
        if (!changes.empty()) spareBytes = std::move(changes.front().bytes);
        changes.clear();
        corrections.clear();
        recordSize = 0;
        valueInPlace = newRecords = insertsRecord = false;
        reason = WriteRefusal::None;
        message = nullptr;
    }
    // A new change at the end of `changes`, its bytes empty (in a buffer kept from earlier plans).
    ByteChange& addChange() {
        ByteChange& change = changes.emplace_back();
        change.bytes = std::move(spareBytes);
        change.bytes.clear();
        return change;
    }
    bool refuse(WriteRefusal why, const char* text) {
        reason = why;
        message = text;
        return false;
    }
    // Filled by ApplyPlan for UndoPlan: each change's replaced bytes (as the corrections left
    // them). (ApplyPlan keeps SheetTable as it was for UndoPlan too.)
    std::vector<std::vector<uint8_t>> replaced;
    std::vector<uint8_t> spareBytes;
};

// The field corrections of a change of `delta` bytes at `offset` (delta != 0) in `sheet`, for a
// cell of column `col` found through `location`, in the order they are applied: the sheet's
// and the row's column ranges, the INDEX entries from the changed block on, the later sheets'
// BOUNDSHEET positions and INDEX entries, the block's DBCELL first-ROW distance and the next
// row's offset. Offsets of `location` that are 0 name nothing and give no correction. With
// `movedOffsets` false, the INDEX entries, everything of the later sheets and the block's two
// DBCELL fields are left out (a batch of writes corrects the first two once for all its writes
// and checks the later sheets' BOUNDSHEET positions once, LastSheetWithShortBoundsheet; it
// lists the DBCELL fields of each write itself and checks them once per block,
// BlockFieldsHold).
std::vector<FieldCorrection> FieldCorrectionsFor(int32_t sheet, int32_t col, const CellLocationState& location,
                                                 int32_t offset, int32_t delta, bool movedOffsets = true);
// The same into `out` (emptied first), keeping its buffer.
void FieldCorrectionsInto(std::vector<FieldCorrection>& out, int32_t sheet, int32_t col, const CellLocationState& location,
                          int32_t offset, int32_t delta, bool movedOffsets = true);

// Plans the write of `text` into the cell (xlsPutCell's first step): false with plan.reason
// and plan.message when it is refused before any guard. Changes nothing in the stream.
bool PlanWrite(WritePlan& plan, int32_t sheet, int32_t row, int32_t col, const std::string& text,
               bool movedOffsets = true);
// PlanWrite's checks before the text is classified (sheet, row, valid UTF-8): false with the
// plan refused as PlanWrite refuses it. PlanWrite is these checks and PlanValueWrite with
// ClassifyValue(text).
bool TypedTextMayBeWritten(WritePlan& plan, int32_t sheet, int32_t row, int32_t col, const std::string& text);
// The plan of one write of a batch, as the routine of its kind plans it.
bool PlanCellWrite(WritePlan& plan, const CellWrite& write, bool movedOffsets = true);

// The same with the value already decided (a typed write).
bool PlanValueWrite(WritePlan& plan, int32_t sheet, int32_t row, int32_t col, const CellValue& value,
                    bool movedOffsets = true);
// PlanValueWrite in two steps: the checks before the lookup and the lookup (plan.lookup,
// plan.location and plan.scanStart set; false when either refuses), then the plan from what
// the lookup found.
bool LookUpForPlan(WritePlan& plan, int32_t sheet, int32_t row, int32_t col, const CellValue& value);
bool PlanFromLookup(WritePlan& plan, bool movedOffsets = true);
// The XF index a planned write gives its new record: the replaced cell's, else the default.
inline uint16_t CellXfOfPlan(const WritePlan& plan) {
    return plan.location.CellXf != 0 ? static_cast<uint16_t>(plan.location.CellXf) : DefaultCellXf;
}

// The data length of the record a plan's first change replaces: the cell record the lookup
// found (a MULRK split or patched included), or the MULBLANK it splits.
inline int32_t ReplacedDataLength(const WritePlan& plan) {
    const bool ownRecord =
        plan.lookup.outcome == LookupOutcome::ExistingRecord || plan.lookup.outcome == LookupOutcome::MulRkValue;
    return (ownRecord ? plan.lookup.recordSize : plan.lookup.mulBlankSize) - RecordHeaderSize;
}

// Applies the plan: every field correction, SheetTable and streamSize, then each change,
// the stream's tail moving once per change; tells the stream memory what changed. The bytes
// the changes replace are kept in the plan's undo state until UndoPlan or the next plan.
void ApplyPlan(WritePlan& plan);
// The same without telling the stream memory (a growth tells it what moved itself).
void ApplyPlanBytes(WritePlan& plan);

// Takes an applied plan back: the stream, SheetTable and streamSize are as they were before
// ApplyPlan, and what lookups remembered is forgotten.
void UndoPlan(WritePlan& plan);

// GrowSheets: plans the records a write to (row, col) of the sheet needs first (a ROW record,
// the block's DBCELL, the DIMENSIONS and INDEX row ranges; kalvex/grow_sheets.cpp) into `grow`
// (cleared). False when the sheet cannot grow there: the write keeps its refusal.
bool PlanGrowth(WritePlan& grow, int32_t sheet, int32_t row, int32_t col);

// GrowSheets and a batch of writes (xlsPutCells, before its rounds): in each sheet that the
// batch writes two or more rows of, every row it writes that lacks its ROW record gets one, all
// in one plan (the blocks of a sheet with INDEX laid out again once from the first block that
// changes), so that filling many new rows costs one pass over the stream, not one a row. A
// sheet that cannot grow so is left to its writes, each growing its own row.
void GrowSheetsForBatch(const std::vector<CellWrite>& writes);

// Applies a plan of PlanGrowth (taken back with UndoPlan and SheetTable as it was before) and
// sets the sheet's used range in SheetTable.
void ApplyGrowth(WritePlan& grow);

}  // namespace kalvex
