// Stream splicing and offset fix-up. A cell record that changes size moves every byte behind
// it; BIFF8 keeps absolute offsets (BOUNDSHEET BOF positions, INDEX DBCELL and DEFCOLWIDTH
// positions) and relative ones (DBCELL first-ROW distance and row offsets) that point across
// the change, and SheetTable keeps offsets of its own. Here they are all corrected, in a fixed
// order and against the layout before the move, and then the tail moves once.
#include "kalvex/splice.h"

#include "kalvex/stream_memory.h"
#include "kalvex/write_guards.h"

#include <algorithm>
#include <cstring>

namespace kalvex {

void AddToStoredBytes(int32_t offset, int32_t width, int32_t delta) {
    const uint32_t value = width == 2 ? uint32_t{StreamU16At(offset)} : static_cast<uint32_t>(StreamI32At(offset));
    const uint32_t bits = value + static_cast<uint32_t>(delta);
    for (int32_t i = 0; i < width; ++i) {
        const int64_t at = int64_t{offset} + i;
        if (at >= 0 && at < WorkbookStream.length) WorkbookStream.bytes[static_cast<size_t>(at)] = static_cast<uint8_t>(bits >> (8 * i));
    }
}

namespace {

bool Inside(int64_t value, int64_t begin, int64_t end) { return value >= begin && value < end; }

// A 4-byte field wholly inside the stream read in place; StreamI32At for one that is not.
int32_t FieldI32At(int32_t offset) {
    if (offset >= 0 && offset <= WorkbookStream.length - OffsetFieldSize) {
        const uint8_t* at = WorkbookStream.bytes.data() + offset;
        return static_cast<int32_t>(at[0] | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) | (uint32_t{at[3]} << 24));
    }
    return StreamI32At(offset);
}

// A correction at the end of `out`, its fields stored one by one where it stands (a correction
// built elsewhere and copied in whole would be read back before its fields are all written).
void AddCorrection(std::vector<FieldCorrection>& out, FieldKind kind, int32_t offset, int32_t width, int32_t delta,
                   int32_t record, bool inSheet) {
    FieldCorrection& f = out.emplace_back();
    f.kind = kind;
    f.offset = offset;
    f.width = width;
    f.delta = delta;
    f.record = record;
    f.inSheet = inSheet;
}

// Every 4-byte offset field of [first, end) whose value lies in [begin, limit): the fields that
// point at records which move. A field that would run past end is not one.
void OffsetFieldsInto(std::vector<FieldCorrection>& out, FieldKind kind, int32_t first, int32_t end, int64_t begin,
                      int64_t limit, int32_t delta) {
    bool run = false;  // the last field looked at is the last of out's last run
    for (int64_t field = first; field + OffsetFieldSize <= end; field += OffsetFieldSize) {
        const auto at = static_cast<int32_t>(field);
        if (!Inside(FieldI32At(at), begin, limit)) {
            run = false;
        } else if (run) {
            ++out.back().count;
        } else {
            AddCorrection(out, kind, at, OffsetFieldSize, delta, 0, false);
            run = true;
        }
    }
}

int64_t LastSheetEnd() {
    const SheetRow& last = SheetTable[static_cast<size_t>(std::min<int32_t>(SheetCount, LastSheetRow()))];
    return int64_t{last.bofOffset} + last.length;
}


// The tail from `offset` on moves by count bytes (count > 0: a gap that keeps the first bytes
// of the old tail; count < 0: -count bytes from offset on are removed). Nothing is told.
void MoveTail(int32_t offset, int32_t count) {
    auto& stream = WorkbookStream;
    if (count == 0 || offset < 0 || offset > stream.length) return;
    const auto at = static_cast<size_t>(offset);
    const auto tail = static_cast<size_t>(stream.length - offset);
    if (count > 0) {
        stream.bytes.resize(static_cast<size_t>(stream.length) + static_cast<size_t>(count));
        std::memset(stream.bytes.data() + stream.length, 0, static_cast<size_t>(count));  // new bytes start as zeros
        std::memmove(stream.bytes.data() + at + static_cast<size_t>(count), stream.bytes.data() + at, tail);
        stream.length += count;
    } else {
        const auto removed = std::min(static_cast<size_t>(-int64_t{count}), tail);
        std::memmove(stream.bytes.data() + at, stream.bytes.data() + at + removed, tail - removed);
        stream.length -= static_cast<int32_t>(removed);
        stream.bytes.resize(static_cast<size_t>(stream.length));
    }
}

// SheetTable after a change of delta bytes at offset in `sheet` for column `col`: the used
// columns, the sheet's length, the later sheets' offsets and streamSize.
void CorrectTables(int32_t sheet, int32_t col, int32_t offset, int32_t delta) {
    if (sheet < 1 || sheet > LastSheetRow() || delta == 0) return;
    SheetRow& own = SheetTable[sheet];
    const int64_t lastEndBefore = LastSheetEnd();
    if (own.dimensionsOffset != 0) {
        own.firstCol = std::min(own.firstCol, col);
        if (col >= own.colLimit) own.colLimit = col + 1;
    }
    for (int32_t i = sheet + 1; i <= SheetCount && i <= LastSheetRow(); ++i) {
        SheetTable[i].bofOffset += delta;
        if (SheetTable[i].dimensionsOffset != 0) SheetTable[i].dimensionsOffset += delta;
    }
    own.length += delta;
    // A DIMENSIONS record behind the change moves with the bytes (a damaged sheet may have a
    // second one after its cells, and the record walk of ParseMode 1 keeps the last one).
    if (own.dimensionsOffset != 0 && own.dimensionsOffset >= offset) own.dimensionsOffset += delta;
    // A stream padded past its last EOF keeps its size until the sheets grow past it; a
    // stream that ended with the last sheet's EOF still does, also when it shrinks (ParseMode 0
    // finds the last sheet's end through the stream's size, and bytes from behind the stream
    // must not become part of it).
    const int64_t end = LastSheetEnd();
    if (end > streamSize || lastEndBefore == streamSize) streamSize = static_cast<int32_t>(end);
}

void ApplyCorrection(const FieldCorrection& c, int32_t sign) {
    const int64_t end = int64_t{c.offset} + int64_t{c.count} * c.width;
    if (c.width == OffsetFieldSize && c.count > 1 && c.offset >= 0 && end <= WorkbookStream.length) {
        // A run of 4-byte fields wholly inside the stream (INDEX entries), in place.
        const auto delta = static_cast<uint32_t>(sign * c.delta);
        for (uint8_t* at = WorkbookStream.bytes.data() + c.offset; at < WorkbookStream.bytes.data() + end; at += OffsetFieldSize) {
            const uint32_t bits =
                (at[0] | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) | (uint32_t{at[3]} << 24)) + delta;
            at[0] = static_cast<uint8_t>(bits);
            at[1] = static_cast<uint8_t>(bits >> 8);
            at[2] = static_cast<uint8_t>(bits >> 16);
            at[3] = static_cast<uint8_t>(bits >> 24);
        }
        return;
    }
    for (int32_t k = 0; k < c.count; ++k) AddToStoredValue(c.offset + k * c.width, c.width, sign * c.delta);
}

void ApplyCorrections(const std::vector<FieldCorrection>& corrections) {
    for (const FieldCorrection& c : corrections) ApplyCorrection(c, 1);
}

// SheetTable as it was before the plan applied last.
std::vector<SheetRow> UndoTables;

void ApplyChange(const ByteChange& change) {
    // The gap (or what is left of the old bytes) receives the new bytes.
    if (change.delta() > 0) MoveTail(change.at, change.delta());
    else if (change.delta() < 0) MoveTail(change.at + change.newSize(), change.delta());
    std::memcpy(WorkbookStream.bytes.data() + change.at, change.bytes.data(), change.bytes.size());
}

// Up to this many changes of a plan move the stream's tail each; more are applied in one pass.
constexpr size_t ChangesMovedOneByOne = 4;

// The changes lie in the stream in order, none overlapping another.
bool InStreamOrder(const std::vector<ByteChange>& changes) {
    int64_t done = 0;
    for (const ByteChange& change : changes) {
        if (change.at < done || change.oldSize < 0 || int64_t{change.at} + change.oldSize > WorkbookStream.length) return false;
        done = int64_t{change.at} + change.oldSize;
    }
    return true;
}

// The plan's changes (in stream order, none overlapping another) in one copy of the stream.
void ApplyChangesInOnePass(WritePlan& plan) {
    auto& stream = WorkbookStream;
    int64_t length = stream.length;
    for (const ByteChange& change : plan.changes) length += change.delta();
    decltype(ByteStream::bytes) rebuilt;
    rebuilt.reserve(static_cast<size_t>(length + length / 16 + 64 * 1024));  // room for later growth
    rebuilt.resize(static_cast<size_t>(length));
    const uint8_t* from = stream.bytes.data();
    uint8_t* out = rebuilt.data();
    int32_t done = 0;
    for (size_t k = 0; k < plan.changes.size(); ++k) {
        const ByteChange& change = plan.changes[k];
        plan.replaced[k].assign(from + change.at, from + change.at + change.oldSize);
        std::memcpy(out, from + done, static_cast<size_t>(change.at - done));
        out += change.at - done;
        std::memcpy(out, change.bytes.data(), change.bytes.size());
        out += change.bytes.size();
        done = change.at + change.oldSize;
    }
    std::memcpy(out, from + done, static_cast<size_t>(stream.length - done));
    stream.bytes.swap(rebuilt);
    stream.length = static_cast<int32_t>(length);
}

}  // namespace

void SpliceStream(int32_t offset, int32_t count) {
    if (count == 0 || offset < 0 || offset > WorkbookStream.length) return;
    const int32_t position = WorkbookStream.position;
    MoveTail(offset, count);
    WorkbookStream.position = position;
    StreamChanged();
}

void AdjustStoredValue(int32_t offset, int32_t width, int32_t delta) {
    SetStreamPosition(offset);
    if (width == 2) {
        const auto value = static_cast<uint16_t>(readU16() + static_cast<uint32_t>(delta));
        StreamWriteU16At(offset, value);
    } else {
        const auto value = static_cast<uint32_t>(readI32()) + static_cast<uint32_t>(delta);
        StreamWriteI32At(offset, static_cast<int32_t>(value));
    }
    SetStreamPosition(offset);
}

int32_t FindIndexRecord(int32_t sheet) {
    if (sheet < 1 || sheet > LastSheetRow()) return 0;
    const SheetRow& row = SheetTable[sheet];
    const int64_t end = std::min<int64_t>(int64_t{row.bofOffset} + row.length, WorkbookStream.length);
    // The lookups' INDEX search went the same way, over the same stream, and stopped there.
    const int32_t known = static_cast<size_t>(sheet) < Memory.sheets.size() ? Memory.sheets[static_cast<size_t>(sheet)].indexPos : 0;
    if (known != 0 && int64_t{known} + RecordHeaderSize <= end)
        return known;
    // The lookups' INDEX search ran to the sheet's end and found none.
    if (static_cast<size_t>(sheet) < Memory.sheets.size() && Memory.sheets[static_cast<size_t>(sheet)].built &&
        !Memory.sheets[static_cast<size_t>(sheet)].hasIndex)
        return 0;
    // From the record after the BOF, stepping by every record's own length.
    RecordStep r(row.bofOffset);
    for (r.next(); r.headerBefore(end); r.next())
        if (r.code == RecordCodes::INDEX) return r.at();
    return 0;
}

std::vector<FieldCorrection> FieldCorrectionsFor(int32_t sheet, int32_t col, const CellLocationState& location,
                                                 int32_t offset, int32_t delta, bool movedOffsets) {
    std::vector<FieldCorrection> out;
    FieldCorrectionsInto(out, sheet, col, location, offset, delta, movedOffsets);
    return out;
}

void FieldCorrectionsInto(std::vector<FieldCorrection>& out, int32_t sheet, int32_t col, const CellLocationState& location,
                          int32_t offset, int32_t delta, bool movedOffsets) {
    out.clear();
    if (sheet < 1 || sheet > LastSheetRow() || delta == 0) return;
    const SheetRow& own = SheetTable[sheet];
    const auto widen = [&](FieldKind kind, int32_t record, int32_t field, int32_t value) {
        const int32_t at = record + RecordHeaderSize + field;
        AddCorrection(out, kind, at, RowOffsetSize, value - StreamU16At(at), record, true);
    };

    // The sheet's used columns in its DIMENSIONS record, and the row's in its ROW record.
    if (const int32_t dims = own.dimensionsOffset; dims != 0) {
        if (col < own.firstCol) widen(FieldKind::SheetColumns, dims, Fields::DimensionsFirstCol, col);
        if (col >= own.colLimit) widen(FieldKind::SheetColumns, dims, Fields::DimensionsColLimit, col + 1);
    }
    if (const int32_t row = location.RowRecordPos; row != 0) {
        if (col < StreamU16At(row + RecordHeaderSize + Fields::RowFirstCol))
            widen(FieldKind::RowColumns, row, Fields::RowFirstCol, col);
        if (col >= StreamU16At(row + RecordHeaderSize + Fields::RowColLimit))
            widen(FieldKind::RowColumns, row, Fields::RowColLimit, col + 1);
    }

    // INDEX: the DBCELL positions of the changed block and of every block after it. The
    // DEFCOLWIDTH position and earlier blocks' DBCELLs lie in front of the change.
    if (location.IndexEntryPos != 0 && movedOffsets)
        OffsetFieldsInto(out, FieldKind::IndexEntry, location.IndexEntryPos, location.IndexRecordEnd, offset,
                         int64_t{own.bofOffset} + own.length, delta);

    // The later sheets move as a whole: their BOUNDSHEET positions, and the DEFCOLWIDTH and
    // DBCELL positions of their INDEX records, which point into them. A field whose value lies
    // elsewhere (a writer's 0) is no offset.
    const int32_t lastSheet = movedOffsets ? std::min<int32_t>(SheetCount, LastSheetRow()) : 0;
    for (int32_t i = sheet + 1; i <= lastSheet; ++i) {
        const SheetRow& later = SheetTable[i];
        AddCorrection(out, FieldKind::LaterSheet, later.boundsheetOffset + RecordHeaderSize + Fields::BoundsheetBof,
                      OffsetFieldSize, delta, later.boundsheetOffset, false);
        if (const int32_t index = FindIndexRecord(i); index != 0) {
            const int32_t indexEnd = index + RecordHeaderSize + StreamU16At(index + 2);
            OffsetFieldsInto(out, FieldKind::LaterSheet, index + RecordHeaderSize + Fields::IndexDefColWidth, indexEnd,
                             later.bofOffset, int64_t{later.bofOffset} + later.length, delta);
        }
    }

    // The block's DBCELL moves away from its first ROW record; the row after the changed one
    // now begins delta bytes further from the changed row's first cell. (A batch lists and
    // checks these two per block itself.)
    if (location.DbCellDataPos != 0 && movedOffsets) {
        AddCorrection(out, FieldKind::BlockOffset, location.DbCellDataPos, OffsetFieldSize, delta, location.DbCellPos, true);
        if (location.NextRowEntryPos > 0)
            AddCorrection(out, FieldKind::BlockOffset, location.NextRowEntryPos, RowOffsetSize, delta, 0, true);
    }
}

void ShiftLaterSheets(int32_t sheet, int32_t delta) {
    for (int32_t i = std::max(sheet, 0) + 1; i <= SheetCount && i <= LastSheetRow(); ++i) {
        SheetRow& row = SheetTable[i];
        AdjustStoredValue(row.boundsheetOffset + RecordHeaderSize + Fields::BoundsheetBof, OffsetFieldSize, delta);
        if (const int32_t index = FindIndexRecord(i); index != 0) {
            std::vector<FieldCorrection> fields;
            OffsetFieldsInto(fields, FieldKind::LaterSheet, index + RecordHeaderSize + Fields::IndexDefColWidth,
                             index + RecordHeaderSize + StreamU16At(index + 2), row.bofOffset,
                             int64_t{row.bofOffset} + row.length, delta);
            for (const FieldCorrection& f : fields)
                for (int32_t k = 0; k < f.count; ++k) AdjustStoredValue(f.offset + k * f.width, f.width, f.delta);
        }
        row.bofOffset += delta;
        if (row.dimensionsOffset != 0) row.dimensionsOffset += delta;
    }
}

void ResizeRecord(int32_t sheet, int32_t col, const CellLocationState& location, int32_t offset,
                  int32_t newSize, int32_t delta) {
    if (sheet < 1 || sheet > LastSheetRow() || delta == 0) return;
    ApplyCorrections(FieldCorrectionsFor(sheet, col, location, offset, delta));
    CorrectTables(sheet, col, offset, delta);
    if (delta > 0) SpliceStream(offset, delta);
    else SpliceStream(offset + newSize, delta);
}

bool ResizeFieldsFit(int32_t sheet, int32_t col, const CellLocationState& location) {
    if (sheet < 1 || sheet > LastSheetRow()) return false;
    // The fields do not depend on the size of the change, only on its sign being non-zero.
    for (const FieldCorrection& f : FieldCorrectionsFor(sheet, col, location, 0, 1))
        if (f.record != 0 && int64_t{f.offset} + f.width > int64_t{f.record} + RecordHeaderSize + StreamU16At(f.record + 2))
            return false;
    return true;
}

namespace {
void TellStreamMemory(const WritePlan& plan);
}  // namespace

void ApplyPlan(WritePlan& plan) {
    ApplyPlanBytes(plan);
    TellStreamMemory(plan);
}

void ApplyPlanBytes(WritePlan& plan) {
    UndoTables.assign(SheetTable.begin(), SheetTable.end());
    ApplyCorrections(plan.corrections);
    int32_t moved = 0;
    for (const ByteChange& change : plan.changes) {
        CorrectTables(plan.sheet, plan.col, change.at + moved, change.delta());
        moved += change.delta();
    }
    plan.replaced.resize(plan.changes.size());
    if (plan.changes.size() > ChangesMovedOneByOne && InStreamOrder(plan.changes)) {
        // Many changes (the ROW records of a growing batch): the stream is copied once, each
        // change's bytes in place, instead of its tail moving once per change.
        ApplyChangesInOnePass(plan);
    } else {
        // From the last change to the first, so that each one's offset still counts as before.
        for (size_t k = plan.changes.size(); k-- > 0;) {
            const ByteChange& change = plan.changes[k];
            const auto from = WorkbookStream.bytes.begin() + change.at;
            plan.replaced[k].assign(from, from + change.oldSize);
            ApplyChange(change);
        }
    }
}

namespace {

// What lookups remember after a cell write's plan: the edit of its first change.
void TellStreamMemory(const WritePlan& plan) {
    StreamEdit edit;
    edit.sheet = plan.sheet;
    edit.row = plan.row;
    if (!plan.changes.empty()) {
        const ByteChange& change = plan.changes.front();
        edit.at = plan.valueInPlace ? plan.location.CellRecordPos : change.at;
        edit.oldSize = plan.valueInPlace ? 0 : change.oldSize;
        edit.newSize = plan.valueInPlace ? 0 : change.newSize();
        edit.inserted = !plan.valueInPlace && change.oldSize == 0;
        edit.dbCell = plan.location.DbCellPos != 0 && plan.lookup.indexed ? plan.location.DbCellPos : 0;
        edit.shortInFront = !plan.valueInPlace && !plan.lookup.indexed && ShortRecordInFront(plan.sheet, edit.at);
        if (change.oldSize > 0 && !plan.valueInPlace)
            edit.replacedLength = ReplacedDataLength(plan);
    }
    StreamEdited(edit);
}

}  // namespace

void UndoPlan(WritePlan& plan) {
    // From the first change to the last: each one's later bytes are back where they were.
    for (size_t k = 0; k < plan.changes.size(); ++k) {
        const ByteChange& change = plan.changes[k];
        if (change.delta() > 0) MoveTail(change.at, -change.delta());
        else if (change.delta() < 0) MoveTail(change.at + change.newSize(), -change.delta());
        std::copy(plan.replaced[k].begin(), plan.replaced[k].end(), WorkbookStream.bytes.begin() + change.at);
    }
    for (auto c = plan.corrections.rbegin(); c != plan.corrections.rend(); ++c) ApplyCorrection(*c, -1);
    std::copy(UndoTables.begin(), UndoTables.end(), SheetTable.begin());
    StreamChanged();
}

}  // namespace kalvex
