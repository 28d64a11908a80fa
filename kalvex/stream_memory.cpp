// Stream memory: forgetting what lookups remembered when the stream changes, and following a
// cell write where that is cheaper than a new walk.
#include "kalvex/stream_memory.h"

#include <algorithm>

namespace kalvex {

namespace {

void ForgetLookups() {
    if (!Memory.blocks.empty()) Memory.blocks.clear();
    for (IndexBlocks& index : Memory.indexBlocks) index.known = false;
    Memory.rowPath.valid = false;
    Memory.rowRecords.valid = false;
    Memory.rowRecords.asked = 0;
    Memory.chainRecord.valid = false;
    Memory.scan.valid = false;
}

void ForgetSheet(SheetRows& sheet) {
    sheet.built = false;
    sheet.hasIndex = true;
    sheet.indexPos = 0;
    sheet.rows.clear();
    sheet.cellAreaEnd = 0;
    sheet.closed = false;
    sheet.orderKnown = false;
}

void ForgetStrings() {
    Memory.spans.built = false;
    if (!Memory.strings.any) return;
    for (auto& block : Memory.strings.starts) block.clear();
    Memory.strings.any = false;
}

// A remembered position moved by delta, summed in 64 bits: a damaged sheet's remembered end
// may stand at the largest 32-bit offset.
int32_t Shifted(int32_t pos, int32_t delta) { return Clamp32(int64_t{pos} + delta); }

// Finds the order of the table's offsets (SheetRows::ascending, noRowRecords) for the stream
// as it is now.
void NoteOrder(SheetRows& table) {
    int32_t record = 0, cell = 0;
    table.ascending = true;
    for (const RowEntry& e : table.rows) {
        if (e.rowRecordPos != 0) {
            if (e.rowRecordPos < record) table.ascending = false;
            record = e.rowRecordPos;
        }
        if (e.firstCellPos != 0) {
            if (e.firstCellPos < cell) table.ascending = false;
            cell = e.firstCellPos;
        }
    }
    table.noRowRecords = record == 0;
    table.orderKnown = true;
    table.orderAt = StreamVersion;
}

// Whether the walk that made a table of rows would still list the written row's records as it
// did. The walk reads each record's row at its data: a replaced record too short for that field
// read it from the bytes behind it, and the record in front of the change, when that short
// (StreamEdit::shortInFront, or found on the row's own records), from the change's first bytes;
// and a replaced record in front of the row's first cell as the
// table has it (a lookup's scan from a later row's first cell found it) was listed by the walk
// under another row. The table is made again then.
bool RowListingStays(const RowEntry& written, const StreamEdit& edit) {
    if (edit.shortInFront) return false;
    if (!edit.inserted && (edit.replacedLength < 2 || written.firstCellPos == 0 || written.firstCellPos > edit.at))
        return false;
    if (written.firstCellPos == 0 || written.firstCellPos >= edit.at) return true;
    // The row's records in front of the change are the same bytes as before it.
    RecordStep r(written.firstCellPos), previous = r;
    for (int32_t steps = 0; r.pos < edit.at && steps < 4096; ++steps) {
        previous = r;
        r.next();
    }
    return r.pos == edit.at && previous.length >= 2;
}

// The row table of the written sheet, when it was built by the walk of a sheet without INDEX:
// records from the change on moved by delta; on an insertion, also the one that stood at the
// offset. The written row's first cell is the new record when it goes in front. `before`: the
// stream version before the edit.
bool FollowRowTable(SheetRows& table, const StreamEdit& edit, uint64_t before) {
    if (!table.built || table.hasIndex) return false;
    const auto here = std::lower_bound(table.rows.begin(), table.rows.end(), edit.row,
                                       [](const RowEntry& e, int32_t r) { return e.row < r; });
    if (here == table.rows.end() || here->row != edit.row) return false;
    const bool known = table.orderKnown && table.orderAt == before;
    table.orderKnown = false;
    const int32_t delta = edit.newSize - edit.oldSize;
    if (delta == 0 && !edit.inserted) {
        if (known) table.orderKnown = true, table.orderAt = StreamVersion;
        return true;
    }
    if (!RowListingStays(*here, edit)) return false;
    const int32_t offset = edit.at;
    // Every offset behind the change (and, on an insertion, at it) moves; 0 (none) does not,
    // as the change lies behind the sheet's BOF.
    const int32_t from = edit.inserted ? offset : offset + 1;
    RowEntry* const rows = table.rows.data();
    const size_t count = table.rows.size();
    // In an ascending table the entries that move come last: from the written row's entry
    // back, an entry in front of `from` in each column ends them.
    size_t start = 0;
    if (known && table.ascending) {
        size_t i = static_cast<size_t>(here - table.rows.begin());
        bool recordsEnd = table.noRowRecords, cellsEnd = false;
        while (i > 0 && !(recordsEnd && cellsEnd)) {
            --i;
            recordsEnd = recordsEnd || (rows[i].rowRecordPos != 0 && rows[i].rowRecordPos < from);
            cellsEnd = cellsEnd || (rows[i].firstCellPos != 0 && rows[i].firstCellPos < from);
        }
        start = i;
    }
    // When the bytes shrink, an offset inside the replaced bytes (a damaged table) could move
    // in front of one that stays. In an ascending table the first offset of each column that
    // moves is its least.
    bool inside = false;
    if (known && table.ascending && delta < 0) {
        const int64_t end = int64_t{offset} + edit.oldSize;
        bool recordSeen = table.noRowRecords, cellSeen = false;
        for (size_t i = start; i < count && !(recordSeen && cellSeen); ++i) {
            const int32_t record = rows[i].rowRecordPos, cell = rows[i].firstCellPos;
            if (!recordSeen && record != 0 && record >= from) recordSeen = true, inside = inside || record < end;
            if (!cellSeen && cell != 0 && cell >= from) cellSeen = true, inside = inside || cell < end;
        }
    }
    // Branch-free over the entries that can move.
    for (size_t i = start; i < count; ++i) {
        const int32_t record = rows[i].rowRecordPos, cell = rows[i].firstCellPos;
        rows[i].rowRecordPos = record + (record >= from ? delta : 0);
        rows[i].firstCellPos = cell + (cell >= from ? delta : 0);
    }
    const auto moved = [&](int32_t pos) { return pos >= from ? Shifted(pos, delta) : pos; };
    bool firstCellSet = false;
    if (edit.inserted && here->row == edit.row && (here->firstCellPos == 0 || here->firstCellPos >= offset + delta)) {
        here->firstCellPos = offset;
        firstCellSet = true;
    }
    table.cellAreaEnd = moved(table.cellAreaEnd);
    // The offsets that moved keep their order among themselves and stay behind those that did
    // not (they stood behind `offset` and, moved forward or from behind the replaced bytes,
    // still do), and no offset becomes 0 or stops being 0. A table whose order was not known,
    // a new first cell or an offset inside the replaced bytes has its order found again; a
    // table known not to ascend stays so.
    if (known && !table.ascending) {
        table.orderKnown = true;
        table.orderAt = StreamVersion;
    } else if (known && !inside && !firstCellSet) {
        table.orderKnown = true;
        table.orderAt = StreamVersion;
    } else {
        NoteOrder(table);
    }
    return true;
}

// Chain marks behind the replaced bytes move with them; those inside them are dropped. The
// marks are in ascending order.
void FollowChain(ChainMarks& chain, const StreamEdit& edit) {
    const int32_t delta = edit.newSize - edit.oldSize;
    if (delta == 0 || chain.marks.empty()) return;
    const int32_t at = edit.at, oldEnd = edit.at + edit.oldSize;
    auto& marks = chain.marks;
    const auto inside = std::upper_bound(marks.begin(), marks.end(), at);
    const auto behind = std::lower_bound(inside, marks.end(), std::max(oldEnd, at + 1));
    const auto kept = marks.erase(inside, behind);
    for (auto mark = kept; mark != marks.end(); ++mark) *mark = Shifted(*mark, delta);
}

// Where a record start `pos` of the stream before the edit lies after it.
int32_t Moved(int32_t pos, const StreamEdit& edit) {
    const int32_t delta = edit.newSize - edit.oldSize;
    return pos > edit.at || (edit.inserted && pos == edit.at) ? Shifted(pos, delta) : pos;
}

// The written sheet's row blocks (and every later sheet's, which moves whole), when each of
// their INDEX entries names one of them: positions behind the change move with it; blocks that
// followed each other apart still do.
void FollowIndexBlocks(IndexBlocks& blocks, int32_t sheet, const StreamEdit& edit) {
    if (!blocks.known || !blocks.allNamed || sheet < edit.sheet) return;
    const int32_t delta = edit.newSize - edit.oldSize;
    for (IndexBlock& b : blocks.blocks) {
        if (sheet > edit.sheet) {
            b.entryPos = Shifted(b.entryPos, delta);
            b.dbCell = Shifted(b.dbCell, delta);
            b.firstRow = Shifted(b.firstRow, delta);
            b.dbCellEnd = Shifted(b.dbCellEnd, delta);
        } else {
            b.dbCell = Moved(b.dbCell, edit);
            b.firstRow = Moved(b.firstRow, edit);
            b.dbCellEnd = Moved(b.dbCellEnd, edit);
        }
    }
    if (sheet > edit.sheet) blocks.index = Shifted(blocks.index, delta);
}

// The walk over the written block after the edit, from the walk before it, without walking:
// each row's first cell is the first record of the block with a row at or past the row's. The
// records replaced and the new ones are all of the written row, so only the new ones can
// become a row's first cell, and only for a new record, at the change. The walk reads each
// record's row at its data, so a record too short for that field in front of the change, or
// replaced by it, could read the changed bytes: the walk is not followed then, nor when the
// change does not lie on the walk's own chain of records.
bool FollowBlockCheck(BlockCheck& check, const StreamEdit& edit, int32_t newDbCell) {
    if (check.firstCells.empty() || check.rows.size() != check.firstCells.size()) return false;
    if (!edit.inserted && edit.replacedLength < 2) return false;
    const int32_t at = edit.at;
    const int32_t delta = edit.newSize - edit.oldSize;
    // From the last first cell in front of the change (on the walk's chain), up to the change.
    int32_t from = check.firstRow;
    for (const int32_t cell : check.firstCells)
        if (cell < at && cell > from) from = cell;
    RecordStep r(from);
    RecordStep previous = r;
    bool stepped = false;
    for (int32_t steps = 0; r.pos < at && steps < 4096; ++steps) {
        previous = r;
        stepped = true;
        r.next();
    }
    if (!stepped || r.pos != at) return false;
    if (previous.code != RecordCodes::ROW && previous.length < 2) return false;
    for (size_t i = 0; i < check.firstCells.size(); ++i) {
        int32_t& cell = check.firstCells[i];
        if (cell < at || (cell == at && !edit.inserted)) continue;
        cell = edit.inserted && edit.row >= check.rows[i] ? at : Shifted(cell, delta);
    }
    // The stored row offsets as the write left them, against the walk.
    NoteStoredOffsets(check, newDbCell);
    return true;
}

}  // namespace

void FitStreamMemoryTo(size_t rows) {
    if (Memory.sheets.size() != rows) Memory.sheets.resize(rows);
    if (Memory.chains.size() != rows) Memory.chains.resize(rows);
    if (Memory.indexBlocks.size() != rows) Memory.indexBlocks.resize(rows);
}

void StreamChanged() {
    ++StreamVersion;
    ForgetLookups();
    for (SheetRows& sheet : Memory.sheets) ForgetSheet(sheet);
    for (ChainMarks& chain : Memory.chains) chain.marks.clear();
    ForgetStrings();
}

void StreamEdited(const StreamEdit& edit) {
    ++StreamVersion;
    // The walk over the written block, taken out before the lookups' memory is forgotten.
    BlockCheck written;
    bool follow = false;
    if (edit.dbCell != 0) {
        const auto found = Memory.blocks.find(edit.dbCell);
        if (found != Memory.blocks.end() && found->second.firstRow < edit.at) {
            written = std::move(found->second);
            follow = true;
        }
    }
    FitStreamMemory();
    const auto rows = static_cast<int32_t>(Memory.sheets.size());
    static std::vector<IndexBlocks> indexBlocks;
    indexBlocks.resize(static_cast<size_t>(rows));
    for (int32_t s = 0; s < rows; ++s) std::swap(indexBlocks[static_cast<size_t>(s)], Memory.indexBlocks[static_cast<size_t>(s)]);
    ForgetLookups();
    for (int32_t s = 0; s < rows; ++s) {
        IndexBlocks& blocks = indexBlocks[static_cast<size_t>(s)];
        FollowIndexBlocks(blocks, s, edit);
        if (blocks.known && (blocks.allNamed || s < edit.sheet)) std::swap(blocks, Memory.indexBlocks[static_cast<size_t>(s)]);
    }
    if (follow) {
        const int32_t dbCell = Moved(edit.dbCell, edit);
        if (FollowBlockCheck(written, edit, dbCell)) Memory.blocks.emplace(dbCell, std::move(written));
    }
    for (int32_t s = 0; s < rows; ++s) {
        SheetRows& sheet = Memory.sheets[static_cast<size_t>(s)];
        if (!(s == edit.sheet && FollowRowTable(sheet, edit, StreamVersion - 1))) ForgetSheet(sheet);
        FollowChain(Memory.chains[static_cast<size_t>(s)], edit);
    }
    if (SheetTable.size() < 2 || edit.at < SheetTable[1].bofOffset) ForgetStrings();
}

void NoteStoredOffsets(BlockCheck& check, int32_t dbCell) {
    const int32_t dbCellLength = StreamU16At(dbCell + 2);
    const int64_t base = int64_t{check.firstRow} + RowRecordSize;
    int64_t sum = 0;
    check.consistent = true;
    // The entries a lookup reads: inside the record's data and the first RecordBufferSize
    // bytes of it; the rows past them take 0. Read in place when they lie in the stream.
    const int64_t entriesEnd = std::min<int64_t>(dbCellLength, RecordBufferSize);
    const int64_t firstEntry = int64_t{dbCell} + RecordHeaderSize + Fields::DbCellRowOffsets;
    const bool inPlace = dbCell >= 0 && firstEntry + std::max<int64_t>(entriesEnd - Fields::DbCellRowOffsets, 0) <= WorkbookStream.length;
    const uint8_t* bytes = WorkbookStream.bytes.data();
    for (size_t i = 0; i < check.firstCells.size(); ++i) {
        const int64_t entry = Fields::DbCellRowOffsets + 2 * static_cast<int64_t>(i);
        if (entry + 2 <= entriesEnd) {
            const int64_t at = firstEntry + 2 * static_cast<int64_t>(i);
            sum += inPlace ? (bytes[at] | (bytes[at + 1] << 8)) : StreamU16At(Clamp32(at));
        }
        if (base + sum != check.firstCells[i]) check.consistent = false;
    }
}

void StreamGrown(const std::vector<StreamEdit>& edits) {
    ++StreamVersion;
    FitStreamMemory();
    ForgetLookups();
    // From the last edit to the first: each one's offset still counts as in the stream before.
    for (auto edit = edits.rbegin(); edit != edits.rend(); ++edit)
        for (ChainMarks& chain : Memory.chains) FollowChain(chain, *edit);
    for (const StreamEdit& edit : edits)
        if (SheetTable.size() < 2 || edit.at < SheetTable[1].bofOffset) ForgetStrings();
}

}  // namespace kalvex
