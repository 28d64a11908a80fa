// Write guards: the checks on a write plan before it is applied, and its confirmation after.
// In a damaged sheet the INDEX, DBCELL or ROW offsets may lead a lookup to records that a
// change would disturb: a record inside the bytes another one claims, row blocks that
// overlap, a record claiming bytes past its sheet. Such a write is refused with "Cell not
// found" and changes nothing; every refusal names its own reason.
#include "kalvex/write_guards.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kalvex/cell_locator.h"
#include "kalvex/splice.h"
#include "kalvex/stream_memory.h"

namespace kalvex {

namespace {

// A guard whose check failed refuses the plan for `why`: true, with plan.reason set. (With
// KALVEX_GUARD_SWITCHES one guard can be switched off, to show that some test needs it.)
bool Refuses(WritePlan& plan, WriteRefusal why) {
#ifdef KALVEX_GUARD_SWITCHES
    if (why == SwitchedOffGuard) return false;
#endif
    plan.refuse(why, "Cell not found");
    return true;
}

// The same for a check made without a plan: whether the guard refuses at all.
bool GuardOn([[maybe_unused]] WriteRefusal why) {
#ifdef KALVEX_GUARD_SWITCHES
    if (why == SwitchedOffGuard) return false;
#endif
    return true;
}

// --- The record chain ---------------------------------------------------------------------
//
// The records of a sheet follow each other from its BOF record by their lengths; readers that
// walk them (and the record loop of xlsOpen) see the cells only through that chain. A write
// goes ahead only when the bytes it replaces begin and end on the chain, and the fields it
// corrects lie inside the data of chain records, or the saved copy would show other records.
//
// Walking a large sheet from its BOF for every write would cost more than the write, so the
// walk leaves marks (ChainMarks in the stream memory): every MarkSpacing-th record start it
// passes. A check walks from the last mark in front of the offset.

ChainMarks& ChainOf(int32_t sheet) {
    FitStreamMemory();
    ChainMarks& chain = Memory.chains[static_cast<size_t>(sheet)];
    if (chain.marks.empty() || chain.marks[0] != SheetTable[sheet].bofOffset) chain.marks.assign(1, SheetTable[sheet].bofOffset);
    return chain;
}

// Steps from a record start on the chain to the first record start at or past `target`,
// leaving marks behind the last one. Returns where it stopped.
int64_t WalkChainTo(ChainMarks& chain, int64_t at, int64_t target, int64_t sheetEnd) {
    // Each header stepped over lies inside the sheet, so inside the stream: its length is read
    // in place.
    const int64_t end = std::min<int64_t>(sheetEnd, WorkbookStream.length);
    const uint8_t* bytes = WorkbookStream.bytes.data();
    int32_t steps = 0;
    while (at < target && at >= 0 && at + RecordHeaderSize <= end) {
        at += RecordHeaderSize + (bytes[at + 2] | (bytes[at + 3] << 8));
        if (++steps == MarkSpacing) {
            steps = 0;
            if (at < sheetEnd && at > chain.marks.back()) chain.marks.push_back(static_cast<int32_t>(at));
        }
    }
    return at;
}

// The last mark at or in front of `from` (marks[0], the BOF, is). Writes come mostly in
// stream order, so the search starts next to the mark found last and goes on in steps that
// double (the next row block's marks lie a few dozen further), then halves the last step.
size_t MarkBefore(const ChainMarks& chain, int32_t from) {
    static size_t last = 0;
    const std::vector<int32_t>& marks = chain.marks;
    if (last >= marks.size() || marks[last] > from) {
        last = static_cast<size_t>(std::upper_bound(marks.begin(), marks.end(), from) - marks.begin()) - 1;
        return last;
    }
    // marks[last] <= from: the answer lies in [last, marks.size()).
    size_t low = last, step = 1;
    while (low + step < marks.size() && marks[low + step] <= from) {
        low += step;
        step *= 2;
    }
    const size_t high = std::min(low + step, marks.size());  // marks[high] > from, or the end
    last = static_cast<size_t>(std::upper_bound(marks.begin() + static_cast<std::ptrdiff_t>(low),
                                                marks.begin() + static_cast<std::ptrdiff_t>(high), from) -
                               marks.begin()) - 1;
    return last;
}

// Whether the bytes [field, field + width) lie inside the data of a single record of the
// sheet's chain, so that rewriting them changes no record header of the chain.
bool InsideAChainRecord(int32_t sheet, int32_t field, int32_t width) {
    ChainRecordSeen& last = Memory.chainRecord;
    if (last.valid && last.sheet == sheet && field >= last.data && field < last.end)
        return int64_t{field} + width <= last.end;
    ChainMarks& chain = ChainOf(sheet);
    const int64_t sheetEnd = SheetEnd(sheet);
    if (field < chain.marks.front()) return false;  // in front of the BOF
    RecordStep r(chain.marks[MarkBefore(chain, field)]);
    int32_t steps = 0;
    while (r.end() <= field && r.end() + RecordHeaderSize <= sheetEnd) {
        r.next();
        if (++steps == MarkSpacing) {  // marks behind the last one, as WalkChainTo leaves them
            steps = 0;
            if (r.pos > chain.marks.back()) chain.marks.push_back(r.at());
        }
    }
    if (field < r.data() || field >= r.end()) return false;
    last.valid = true;
    last.sheet = sheet;
    last.data = r.data();
    last.end = r.end();
    return int64_t{field} + width <= r.end();
}

}  // namespace

// A damaged record may claim bytes past its sheet's EOF record (a DIMENSIONS record whose
// column fields are the EOF's header, found by ParseMode 0's jump from that DIMENSIONS record):
// a field of the sheet lies in front of the EOF as well as inside the data of one chain record.
namespace {
// FieldInFrontOfTheEof with the sheet's end already at hand.
bool FieldInFrontOf(int64_t sheetEnd, int32_t sheet, const FieldCorrection& f) {
    return int64_t{f.offset} + int64_t{f.count} * f.width <= sheetEnd - RecordHeaderSize &&
           InsideAChainRecord(sheet, f.offset, f.width);
}
}  // namespace

int32_t LastSheetWithShortBoundsheet() {
    for (int32_t sheet = std::min<int32_t>(SheetCount, LastSheetRow()); sheet >= 2; --sheet) {
        const int32_t record = SheetTable[sheet].boundsheetOffset;
        const int64_t field = int64_t{record} + RecordHeaderSize + Fields::BoundsheetBof;
        if (record != 0 && field + OffsetFieldSize > RecordStep(record).end()) return sheet;
    }
    return 0;
}

bool FieldInFrontOfTheEof(int32_t sheet, const FieldCorrection& f) {
    return FieldInFrontOf(SheetEnd(sheet), sheet, f);
}

namespace {

// --- Row blocks -------------------------------------------------------------------------

// A size change corrects the INDEX entries from the changed block on and the changed block's
// DBCELL. In a damaged sheet whose row blocks overlap, another block would lose its DBCELL
// position or its ROW records: an earlier block whose DBCELL stands behind the change, a
// later block whose ROW records begin at or before the change while its DBCELL stands behind
// it, or a block whose ROW records begin inside the changed block's DBCELL record (whose
// entries the change adjusts).
bool BlocksStayApartByWalk(int32_t sheet, const CellLocationState& location, int32_t at, int32_t index) {
    const int64_t sheetEnd = int64_t{SheetTable[sheet].bofOffset} + SheetTable[sheet].length;
    const RecordStep ownDbCell(location.DbCellPos);
    const RecordStep indexRecord(index);
    for (int64_t entry = indexRecord.data() + Fields::IndexDbCellPointers; entry + OffsetFieldSize <= indexRecord.end();
         entry += OffsetFieldSize) {
        if (entry == location.IndexEntryPos) continue;
        const int32_t dbCell = StreamI32At(static_cast<int32_t>(entry));
        if (dbCell <= 0 || dbCell >= sheetEnd || StreamU16At(dbCell) != RecordCodes::DBCELL) continue;
        const int64_t firstRow = int64_t{dbCell} - RecordStep(dbCell).i32(Fields::DbCellFirstRowDistance);
        if (entry < location.IndexEntryPos && dbCell > at) return false;
        if (entry > location.IndexEntryPos && firstRow <= at && at < dbCell) return false;
        if (firstRow > ownDbCell.pos && firstRow < ownDbCell.end()) return false;
    }
    return true;
}

// The sheet's row blocks as its INDEX names them, found once until the stream changes.
const IndexBlocks& BlocksOf(int32_t sheet, int32_t index) {
    FitStreamMemory();
    IndexBlocks& known = Memory.indexBlocks[static_cast<size_t>(sheet)];
    if (known.known && known.index == index) return known;
    known.known = true;
    known.index = index;
    known.apart = true;
    known.allNamed = true;
    known.blocks.clear();
    const int64_t sheetEnd = int64_t{SheetTable[sheet].bofOffset} + SheetTable[sheet].length;
    const RecordStep indexRecord(index);
    for (int64_t entry = indexRecord.data() + Fields::IndexDbCellPointers; entry + OffsetFieldSize <= indexRecord.end();
         entry += OffsetFieldSize) {
        const int32_t dbCell = StreamI32At(static_cast<int32_t>(entry));
        if (dbCell <= 0 || dbCell >= sheetEnd || StreamU16At(dbCell) != RecordCodes::DBCELL) {
            known.allNamed = false;
            continue;
        }
        const RecordStep record(dbCell);
        const IndexBlock block{static_cast<int32_t>(entry), dbCell,
                               Clamp32(int64_t{dbCell} - record.i32(Fields::DbCellFirstRowDistance)), Clamp32(record.end())};
        if (block.firstRow >= block.dbCell || (!known.blocks.empty() && known.blocks.back().dbCellEnd > block.firstRow))
            known.apart = false;
        known.blocks.push_back(block);
    }
    return known;
}

// The row block that a change was last found inside, of blocks that follow each other apart,
// while the stream stays as it was: the writes of one block ask about the same block.
struct OwnBlockSeen {
    bool valid = false;
    uint64_t version = 0;
    int32_t sheet = 0, entryPos = 0, dbCell = 0, firstRow = 0;
};
OwnBlockSeen LastOwnBlock;

}  // namespace

bool ChangeInsideOwnBlock(int32_t sheet, const CellLocationState& location, int32_t at) {
    if (location.IndexEntryPos == 0 || location.DbCellPos == 0) return false;
    OwnBlockSeen& seen = LastOwnBlock;
    if (seen.valid && seen.version == StreamVersion && seen.sheet == sheet && seen.entryPos == location.IndexEntryPos &&
        seen.dbCell == location.DbCellPos)
        return seen.firstRow <= at && at <= seen.dbCell;
    const int32_t index = FindIndexRecord(sheet);
    if (index == 0) return false;
    const IndexBlocks& blocks = BlocksOf(sheet, index);
    if (!blocks.apart) return false;
    const auto own = std::lower_bound(blocks.blocks.begin(), blocks.blocks.end(), location.IndexEntryPos,
                                      [](const IndexBlock& b, int32_t entry) { return b.entryPos < entry; });
    if (own == blocks.blocks.end() || own->entryPos != location.IndexEntryPos || own->dbCell != location.DbCellPos) return false;
    seen = {true, StreamVersion, sheet, own->entryPos, own->dbCell, own->firstRow};
    return own->firstRow <= at && at <= own->dbCell;
}

namespace {

// A size change corrects the INDEX entries from the changed block on and the changed block's
// DBCELL. In a damaged sheet whose row blocks overlap, another block would lose its DBCELL
// position or its ROW records: an earlier block whose DBCELL stands behind the change, a
// later block whose ROW records begin at or before the change while its DBCELL stands behind
// it, or a block whose ROW records begin inside the changed block's DBCELL record (whose
// entries the change adjusts). Blocks that follow each other apart, with the change inside
// its own block, have none of these.
bool BlocksStayApart(int32_t sheet, const CellLocationState& location, int32_t at) {
    if (location.IndexEntryPos == 0 || location.DbCellPos == 0) return true;  // no INDEX
    if (ChangeInsideOwnBlock(sheet, location, at)) return true;
    const int32_t index = FindIndexRecord(sheet);
    if (index == 0) return true;
    return BlocksStayApartByWalk(sheet, location, at, index);
}

// --- Confirmation -----------------------------------------------------------------------

// Lookups made by the guards leave the state of the write's own lookup as it was.
struct SavedLookup {
    CellLocationState location = CellLocation;
    LookupResult lookup = LastLookup;
    std::string error = LastError;
    ~SavedLookup() {
        CellLocation = location;
        LastLookup = lookup;
        LastError = error;
    }
};

// Whether a lookup of the cell now ends on the record the write put at [from, to), or, for a
// MULRK value patched in place, on that value.
bool WrittenCellIsFound(const WritePlan& plan, int32_t from, int32_t to) {
    const SavedLookup saved;
    LocateCell(plan.sheet, plan.row, plan.col);
    if (plan.valueInPlace)
        return LastLookup.outcome == LookupOutcome::MulRkValue && CellLocation.MulRkValuePos == from;
    return LastLookup.outcome == LookupOutcome::ExistingRecord && CellLocation.CellRecordPos >= from &&
           CellLocation.CellRecordPos < to;
}

// A write in an indexed sheet must leave the cells of every other row of its block where the
// scans of those rows find them. In a damaged block whose stored row offsets the block's
// records do not confirm, the rows' first cells come from a walk over the block, and a new
// record can change what that walk or a row's scan finds (a cell written earlier would no
// longer be found). Before the write each other row's first cell is noted, and for a row
// whose scan runs past the change, the records the scan finds; after the write they must be
// the same records, moved with the bytes.
class BlockRowsWatch {
public:
    void note(int32_t row, const CellLocationState& location, int32_t at) {
        at_ = at;
        dbCell_ = firstRow_ = 0;
        rows_.clear();
        records_.clear();
        if (location.IndexEntryPos == 0 || location.DbCellPos == 0 || location.DbCellDataPos == 0) return;
        dbCell_ = location.DbCellPos;
        firstRow_ = Clamp32(int64_t{dbCell_} - StreamI32At(location.DbCellDataPos));
        BlockRowStarts(dbCell_, firstRow_, before_);
        for (const BlockRowStart& start : before_) {
            if (start.row == row) continue;
            RowCells cells{start.row, start.firstCell, OwnStart(start, dbCell_), false, 0, 0};
            if (start.firstCell > 0 && start.firstCell <= at && ScanRowRecords(start.firstCell, dbCell_, start.row, scanned_) > at) {
                cells.passesChange = true;
                cells.first = records_.size();
                records_.insert(records_.end(), scanned_.begin(), scanned_.end());
                cells.count = scanned_.size();
            }
            rows_.push_back(cells);
        }
    }

    // After `oldSize` bytes at the change became `oldSize + delta` bytes.
    bool rowsStayed(int32_t oldSize, int32_t delta) {
        if (dbCell_ == 0 || rows_.empty()) return true;
        const auto moved = [&](int32_t pos) { return pos > at_ || (pos == at_ && oldSize == 0) ? pos + delta : pos; };
        const int32_t dbCell = moved(dbCell_);
        BlockRowStarts(dbCell, moved(firstRow_), after_);
        const std::vector<BlockRowStart>& after = after_;
        // Rows in ascending order, each once (as sound blocks have them): each row is looked
        // for next to the last one found.
        const bool ascending = std::adjacent_find(after.begin(), after.end(), [](const BlockRowStart& a, const BlockRowStart& b) {
                                   return a.row >= b.row;
                               }) == after.end();
        size_t next = 0;
        for (const RowCells& before : rows_) {
            auto start = ascending && next < after.size() && after[next].row == before.row
                             ? after.begin() + static_cast<std::ptrdiff_t>(next)
                             : std::find_if(after.begin(), after.end(), [&](const BlockRowStart& s) { return s.row == before.row; });
            next = static_cast<size_t>(start - after.begin()) + 1;
            if (start == after.end()) return false;
            if (before.passesChange) {
                ScanRowRecords(start->firstCell, dbCell, before.row, scanned_);
                if (scanned_.size() != before.count) return false;
                for (size_t i = 0; i < before.count; ++i)
                    if (scanned_[i] != moved(records_[before.first + i])) return false;
            } else if (before.ownStart) {
                if (start->firstCell != moved(before.firstCell)) return false;
            } else if (OwnStart(*start, dbCell)) {
                return false;  // a row without cells of its own would have gained some
            }
        }
        return true;
    }

private:
    struct RowCells {
        uint16_t row;
        int32_t firstCell;
        bool ownStart;      // the first cell record belongs to the row
        bool passesChange;  // the row's scan runs past the change: its records are kept
        size_t first, count;
    };
    // The row's first cell record is its own (a row without cells at the block's end starts at
    // the DBCELL, whose first bytes are no row number).
    static bool OwnStart(const BlockRowStart& start, int32_t dbCell) {
        return start.firstCell > 0 && start.firstCell != dbCell && ScannedCellField(start.firstCell, Fields::CellRow) == start.row;
    }
    int32_t at_ = 0;
    int32_t dbCell_ = 0, firstRow_ = 0;
    std::vector<RowCells> rows_;
    std::vector<BlockRowStart> before_, after_;  // kept from write to write
    std::vector<int32_t> records_;
    std::vector<int32_t> scanned_;
};

// A new record, or the records of a split MULRK or MULBLANK, go in among the written row's
// other records. In a damaged row whose records are out of column order, they can end a later
// scan of the row before a record that the scan reached so far. The row's records behind the
// change that a lookup of their first column finds are noted before the write (at most
// MaxChecked of them), and must be found, moved with the bytes, after it.
class WrittenRowWatch {
public:
    void note(const WritePlan& plan) {
        sheet_ = plan.sheet;
        row_ = plan.row;
        NoteRecordsBehind(plan, checked_);
    }

    bool cellsStayed(int32_t delta) const {
        const SavedLookup saved;
        for (const auto& [record, col] : checked_)
            if (!Finds(sheet_, row_, col, record + delta)) return false;
        return true;
    }

    static bool Finds(int32_t sheet, int32_t row, int32_t col, int32_t record) {
        LocateCell(sheet, row, col);
        return (LastLookup.outcome == LookupOutcome::ExistingRecord || LastLookup.outcome == LookupOutcome::MulRkValue) &&
               CellLocation.CellRecordPos == record;
    }

private:
    int32_t sheet_ = 0, row_ = 0;
    std::vector<std::pair<int32_t, int32_t>> checked_;
};

// One write runs at a time: what the watches noted is kept from write to write.
BlockRowsWatch BlockRows;
WrittenRowWatch WrittenRow;
bool WatchingWrittenRow = false;
int32_t StreamSizeBeforeWrite = 0;

// A damaged MULRK may claim more bytes than its sheet holds: its value must lie inside both
// the record and the sheet, or the write would report a change that no reader sees. The
// record itself must begin on the sheet's record chain; the value then lies inside the data
// it claims, and the chain stays as it was.
bool CheckValueInPlace(WritePlan& plan) {
    const ByteChange& change = plan.changes.front();
    const int32_t record = plan.location.CellRecordPos;
    if (change.at < record + RecordHeaderSize + Fields::CellXf ||  // the first entry: XF, RK value
        int64_t{change.at} + change.oldSize > int64_t{record} + plan.lookup.recordSize ||
        int64_t{change.at} + change.oldSize > SheetEnd(plan.sheet) - RecordHeaderSize || !OnRecordChain(plan.sheet, record, record))
        return !Refuses(plan, WriteRefusal::ValueOutsideMulRk);
    return true;
}

}  // namespace

int64_t SheetEnd(int32_t sheet) {
    return std::min<int64_t>(
        {int64_t{SheetTable[sheet].bofOffset} + SheetTable[sheet].length, WorkbookStream.length, streamSize});
}

bool OnRecordChain(int32_t sheet, int32_t from, int32_t to) {
    if (from < SheetTable[sheet].bofOffset) return false;
    ChainMarks& chain = ChainOf(sheet);
    const int64_t sheetEnd = SheetEnd(sheet);
    int64_t at = WalkChainTo(chain, chain.marks[MarkBefore(chain, from)], from, sheetEnd);  // marks[0] = BOF <= from
    if (at != from) return false;
    at = WalkChainTo(chain, at, to, sheetEnd);
    return at == to && to <= sheetEnd;
}

bool ShortRecordInFront(int32_t sheet, int32_t at) {
    if (sheet < 1 || sheet > LastSheetRow()) return false;
    const int32_t bof = SheetTable[sheet].bofOffset;
    for (const int32_t length : {0, 1}) {
        const int64_t record = int64_t{at} - RecordHeaderSize - length;
        if (record > bof && StreamU16At(Clamp32(record + 2)) == length &&
            OnRecordChain(sheet, Clamp32(record), Clamp32(record)))
            return true;
    }
    return false;
}

namespace {

// The row block whose first ROW record was last found on the record chain, with its DBCELL's
// end (the record behind it on the chain), while the stream stays as it was.
struct ChainBlockSeen {
    uint64_t version = 0;
    int32_t sheet = 0, firstRow = 0, dbCellEnd = 0;
};
ChainBlockSeen LastChainBlock;

// Whether the records the plan replaces lie on the sheet's record chain by how the lookup found
// them, without a walk: the lookup's scan stepped by the records' lengths from a record of a
// walk over the chain to the cell's record (and the STRING record of a FORMULA behind it). In a
// sheet without INDEX the table of rows comes from a walk from the BOF; in an indexed sheet the
// block walk went from the first ROW record exactly to the DBCELL, and that ROW record lies on
// the chain (found by a walk once a block; the block right behind the last one found starts
// where that block's DBCELL ends).
// Whether `oldSize` bytes at `at` are the record (and STRING) the lookup ended on, its scan
// begun in front of it.
bool ReplacesFoundRecord(const LookupResult& lookup, const CellLocationState& location, int32_t scanStart, int32_t at,
                         int32_t oldSize) {
    return lookup.outcome == LookupOutcome::ExistingRecord && scanStart > 0 && scanStart <= at &&
           at == location.CellRecordPos && oldSize == lookup.recordSize + lookup.formulaStringSize;
}
bool ReplacedFoundOnChain(int32_t sheet, const LookupResult& lookup, const CellLocationState& location, int32_t scanStart,
                          int32_t at, int32_t oldSize) {
    if (!ReplacesFoundRecord(lookup, location, scanStart, at, oldSize)) return false;
    if (!lookup.indexed) return true;
    const BlockCheck* const walk = BlockWalkOf(location.DbCellPos);
    if (walk == nullptr) return false;
    const BlockCheck& block = *walk;
    if (FirstCellIndex(block, scanStart) == block.firstCells.size()) return false;
    ChainBlockSeen& seen = LastChainBlock;
    if (seen.version == StreamVersion && seen.sheet == sheet && seen.firstRow == block.firstRow) return true;
    const bool behindLast = seen.version == StreamVersion && seen.sheet == sheet && seen.dbCellEnd == block.firstRow;
    if (!behindLast && !OnRecordChain(sheet, block.firstRow, block.firstRow)) return false;
    const int32_t dbCell = location.DbCellPos;
    seen = {StreamVersion, sheet, block.firstRow, Clamp32(int64_t{dbCell} + RecordHeaderSize + StreamU16At(dbCell + 2))};
    return true;
}
bool ReplacedFoundOnChain(const WritePlan& plan, const ByteChange& change) {
    return ReplacedFoundOnChain(plan.sheet, plan.lookup, plan.location, plan.scanStart, change.at, change.oldSize);
}

}  // namespace

const BlockCheck* BlockWalkOf(int32_t dbCell) {
    // The writes of one block ask for the same walk: the one found last serves while the
    // stream and the walks kept stay as they were.
    static struct {
        uint64_t version = 0;
        size_t kept = 0;
        int32_t dbCell = 0;
        const BlockCheck* walk = nullptr;
    } last;
    if (last.walk != nullptr && last.version == StreamVersion && last.kept == Memory.blocks.size() && last.dbCell == dbCell)
        return last.walk;
    const auto found = Memory.blocks.find(dbCell);
    last = {StreamVersion, Memory.blocks.size(), dbCell, found == Memory.blocks.end() ? nullptr : &found->second};
    return last.walk;
}

size_t FirstCellIndex(const BlockCheck& block, int32_t cell) {
    // The writes of a column come down the block's rows: the search goes on from the entry
    // found last. An entry found there is the first one holding `cell` when every entry in
    // front of where the search went on is smaller.
    static struct {
        uint64_t version = 0;
        const BlockCheck* block = nullptr;
        size_t at = 0;
        int32_t largestBefore = 0;  // of the entries in front of `at`
    } cursor;
    const std::vector<int32_t>& cells = block.firstCells;
    const bool goesOn = cursor.block == &block && cursor.version == StreamVersion && cursor.at <= cells.size() &&
                        (cursor.at == 0 || cursor.largestBefore < cell);
    if (!goesOn) cursor = {StreamVersion, &block, 0, 0};
    size_t& at = cursor.at;
    for (; at < cells.size() && cells[at] != cell; ++at)
        cursor.largestBefore = at == 0 ? cells[at] : std::max(cursor.largestBefore, cells[at]);
    return at;
}

// Whether the DBCELL's 2-byte offset of the next row holds its value after a change of `delta`
// bytes, unless the block's row offsets were found wrong already (nothing reads them then).
bool NextRowOffsetHolds(const LookupResult& lookup, const CellLocationState& location, int32_t delta) {
    if (!lookup.dbCellTrusted || location.NextRowEntryPos <= 0) return true;
    const int32_t next = StreamU16At(location.NextRowEntryPos) + delta;
    return next >= 0 && next <= 0xFFFF;
}

bool CheckPlan(WritePlan& plan) {
    if (plan.valueInPlace) return CheckValueInPlace(plan);
    const int32_t sheet = plan.sheet;
    if (plan.insertsRecord) {
        // The cell record the scan met belongs to a later row in a sound sheet. One of an
        // earlier row (damaged row offsets) would end up behind the new record, where the
        // lookups of its own row no longer reach it.
        // The block's own DBCELL, met by the scan of a row without cells at the block's end,
        // is no record of a row.
        if (plan.lookup.outcome == LookupOutcome::OtherRow &&
            !(plan.lookup.indexed && plan.lookup.insertPos == plan.location.DbCellPos) &&
            ScannedCellField(plan.lookup.insertPos, Fields::CellRow) < plan.row && Refuses(plan, WriteRefusal::BehindEarlierRow))
            return false;
        // In a sheet without INDEX the rows come from a walk over the sheet's records; when
        // that walk runs to the sheet's end inside an embedded substream (a damaged BOF), the
        // walk of the saved copy would not see the new record.
        if (!plan.lookup.indexed && !CellAreaClosed(sheet) && Refuses(plan, WriteRefusal::CellAreaOpen)) return false;
    }
    const int64_t sheetEnd = SheetEnd(sheet);
    for (const ByteChange& change : plan.changes) {
        // What is replaced lies inside the sheet, in front of its EOF record: a damaged record
        // that claims bytes past the sheet's EOF must not make a write overwrite that EOF or
        // the records of the next sheet, or put a record between the two sheets.
        if ((int64_t{change.at} + change.oldSize > sheetEnd - RecordHeaderSize ||
             (!ReplacedFoundOnChain(plan, change) && !OnRecordChain(sheet, change.at, change.at + change.oldSize))) &&
            Refuses(plan, WriteRefusal::ReplacedOffChain))
            return false;
    }
    if (plan.delta() != 0) {
        if (!BlocksStayApart(sheet, plan.location, plan.changes.front().at) && Refuses(plan, WriteRefusal::BlocksOverlap))
            return false;
        // Every field a size change corrects must lie inside its own record and inside the
        // data of one record of the sheet's chain: a DBCELL or ROW record that lies inside the
        // data another record claims may have record headers of the chain among its bytes.
        for (const FieldCorrection& f : plan.corrections)
            if (f.record != 0 && int64_t{f.offset} + f.width > RecordStep(f.record).end() &&
                Refuses(plan, WriteRefusal::FieldOutsideRecord))
                return false;
        for (const FieldCorrection& f : plan.corrections)
            if (f.inSheet && !FieldInFrontOf(sheetEnd, sheet, f) && Refuses(plan, WriteRefusal::FieldOnRecordHeader))
                return false;
        if (!NextRowOffsetHolds(plan.lookup, plan.location, plan.delta()))
            return plan.refuse(WriteRefusal::RowTooLong, "Row too long");
    }
    return true;
}

namespace {

// BlockFieldsHold for a change of `delta` bytes (not 0) of the sheet's cell found through
// `location`, with the sheet's end at hand. A failing check refuses `plan`; without a plan it
// only answers false.
// FieldInFrontOf for a field of the block's DBCELL. The walk lookups keep for the block steps
// by the records' lengths from its first ROW record exactly onto the DBCELL; once that ROW
// record was found on the record chain (ReplacedFoundOnChain, for the stream as it is), the
// DBCELL is a record of the chain itself, and a field inside its data lies inside a chain
// record when it ends inside the DBCELL. Otherwise the chain is walked.
// Whether the DBCELL at dbCell is a record of the sheet's chain by the walk lookups keep; the
// chain record then as InsideAChainRecord remembers one.
bool DbCellOnChain(int32_t sheet, int32_t dbCell, ChainRecordSeen& record) {
    const ChainBlockSeen& chain = LastChainBlock;
    if (chain.version != StreamVersion || chain.sheet != sheet) return false;
    const BlockCheck* const walk = BlockWalkOf(dbCell);
    if (walk == nullptr || walk->firstRow != chain.firstRow || walk->firstCells.empty() ||
        walk->rows.size() != walk->firstCells.size())
        return false;
    record = {true, sheet, int64_t{dbCell} + RecordHeaderSize, int64_t{dbCell} + RecordHeaderSize + StreamU16At(dbCell + 2)};
    return true;
}

bool DbCellFieldInFrontOf(int64_t sheetEnd, int32_t sheet, const CellLocationState& location, const FieldCorrection& f) {
    ChainRecordSeen record;
    if (f.count == 1 && DbCellOnChain(sheet, location.DbCellPos, record) && f.offset >= record.data && f.offset < record.end)
        return int64_t{f.offset} + f.width <= sheetEnd - RecordHeaderSize && int64_t{f.offset} + f.width <= record.end;
    return FieldInFrontOf(sheetEnd, sheet, f);
}

bool BlockFieldsHoldFor(WritePlan* plan, int32_t sheet, const CellLocationState& location, int32_t delta,
                        int64_t sheetEnd) {
    const auto refuses = [plan](WriteRefusal why) { return plan == nullptr ? GuardOn(why) : Refuses(*plan, why); };
    if (location.DbCellDataPos == 0 || sheet < 1 || sheet > LastSheetRow()) return true;
    // The fields as FieldCorrectionsInto lists them for a single write.
    FieldCorrection distance;
    distance.kind = FieldKind::BlockOffset;
    distance.offset = location.DbCellDataPos;
    distance.width = OffsetFieldSize;
    distance.delta = delta;
    distance.record = location.DbCellPos;
    distance.inSheet = true;
    static struct {
        bool valid = false;
        uint64_t version = 0;
        int32_t sheet = 0, dbCell = 0, field = 0;
        int64_t sheetEnd = 0;
    } seen;
    if (!(seen.valid && seen.version == StreamVersion && seen.sheet == sheet && seen.dbCell == location.DbCellPos &&
          seen.field == location.DbCellDataPos && seen.sheetEnd == sheetEnd)) {
        if (int64_t{distance.offset} + distance.width > RecordStep(distance.record).end() &&
            refuses(WriteRefusal::FieldOutsideRecord))
            return false;
        if (!DbCellFieldInFrontOf(sheetEnd, sheet, location, distance) && refuses(WriteRefusal::FieldOnRecordHeader))
            return false;
        seen = {true, StreamVersion, sheet, location.DbCellPos, location.DbCellDataPos, sheetEnd};
    }
    if (location.NextRowEntryPos > 0) {
        FieldCorrection next = distance;
        next.offset = location.NextRowEntryPos;
        next.width = RowOffsetSize;
        next.record = 0;
        if (!DbCellFieldInFrontOf(sheetEnd, sheet, location, next) && refuses(WriteRefusal::FieldOnRecordHeader)) return false;
    }
    return true;
}

}  // namespace

bool BlockFieldsHold(WritePlan& plan) {
    const int32_t delta = plan.changes.empty() ? 0 : plan.changes.front().delta();
    if (delta == 0 || plan.delta() == 0) return true;
    const int32_t sheet = plan.sheet;
    if (plan.location.DbCellDataPos == 0 || sheet < 1 || sheet > LastSheetRow()) return true;
    return BlockFieldsHoldFor(&plan, sheet, plan.location, delta, SheetEnd(sheet));
}

namespace {

// The block of the write that PlainReplacementHolds passed last with a size change, while the
// stream and the walks kept stay as they were: what its checks found that holds for every cell
// of the block. The sheet's end; the block's walk (BlockWalkOf), whose first ROW record lies
// on the record chain; the block that ChangeInsideOwnBlock found for the INDEX entry; the
// DBCELL's first-ROW distance field, which BlockFieldsHold passed; and the chain record that
// held the next row's offset field.
struct PlainBlockSeen {
    bool valid = false;
    uint64_t version = 0;
    size_t kept = 0;
    int32_t sheet = 0, entryPos = 0, dbCell = 0, dbCellData = 0;
    bool indexed = false;
    int64_t sheetEnd = 0;
    const BlockCheck* walk = nullptr;
    int32_t ownFirstRow = 0, ownDbCell = 0;
    ChainRecordSeen nextField;
};
PlainBlockSeen LastPlainBlock;

bool PlainReplacementHoldsInFull(int32_t sheet, const LookupResult& lookup, const CellLocationState& location,
                                 int32_t scanStart, int32_t at, int32_t oldSize, int32_t delta) {
    // CheckPlan's steps for one change that replaces the cell's own record.
    const int64_t sheetEnd = SheetEnd(sheet);
    if (int64_t{at} + oldSize > sheetEnd - RecordHeaderSize && GuardOn(WriteRefusal::ReplacedOffChain)) return false;
    if (!ReplacedFoundOnChain(sheet, lookup, location, scanStart, at, oldSize)) return false;
    if (delta == 0) return true;
    // (ChangeInsideOwnBlock is BlocksStayApart's first answer where the cell has an INDEX entry
    // and a DBCELL, and the batch's own condition for a cell found through INDEX.)
    if ((lookup.indexed || (location.IndexEntryPos != 0 && location.DbCellPos != 0)) &&
        !ChangeInsideOwnBlock(sheet, location, at))
        return false;
    if (!NextRowOffsetHolds(lookup, location, delta)) return false;
    return BlockFieldsHoldFor(nullptr, sheet, location, delta, sheetEnd);
}

}  // namespace

bool PlainReplacementHolds(int32_t sheet, const LookupResult& lookup, const CellLocationState& location, int32_t scanStart,
                           int32_t at, int32_t oldSize, int32_t delta) {
    if (sheet < 1 || sheet > LastSheetRow()) return false;
    PlainBlockSeen& seen = LastPlainBlock;
    const bool sameBlock = seen.valid && seen.version == StreamVersion && seen.kept == Memory.blocks.size() &&
                           seen.sheet == sheet && seen.entryPos == location.IndexEntryPos && seen.dbCell == location.DbCellPos &&
                           seen.dbCellData == location.DbCellDataPos && seen.indexed == lookup.indexed;
    if (!sameBlock) {
        if (!PlainReplacementHoldsInFull(sheet, lookup, location, scanStart, at, oldSize, delta)) return false;
        // A size change ran every check: what they found for the block serves its other cells.
        if (delta != 0) {
            seen = {true, StreamVersion, Memory.blocks.size(), sheet, location.IndexEntryPos, location.DbCellPos,
                    location.DbCellDataPos, lookup.indexed, SheetEnd(sheet), nullptr, 0, 0, {}};
            if (lookup.indexed) seen.walk = BlockWalkOf(location.DbCellPos);
            if (LastOwnBlock.valid && LastOwnBlock.version == StreamVersion && LastOwnBlock.sheet == sheet &&
                LastOwnBlock.entryPos == location.IndexEntryPos && LastOwnBlock.dbCell == location.DbCellPos) {
                seen.ownFirstRow = LastOwnBlock.firstRow;
                seen.ownDbCell = LastOwnBlock.dbCell;
            }
            ChainRecordSeen dbCellRecord;
            const ChainRecordSeen& chain = Memory.chainRecord;
            if (location.DbCellPos != 0 && DbCellOnChain(sheet, location.DbCellPos, dbCellRecord))
                seen.nextField = dbCellRecord;
            else if (location.NextRowEntryPos > 0 && chain.valid && chain.sheet == sheet &&
                     location.NextRowEntryPos >= chain.data && location.NextRowEntryPos < chain.end)
                seen.nextField = chain;
            seen.valid = !lookup.indexed || seen.walk != nullptr;
        }
        return true;
    }
    // The checks of PlainReplacementHoldsInFull that depend on the cell, with the block's
    // answers as found.
    const int64_t sheetEnd = seen.sheetEnd;
    if (int64_t{at} + oldSize > sheetEnd - RecordHeaderSize && GuardOn(WriteRefusal::ReplacedOffChain)) return false;
    if (!ReplacesFoundRecord(lookup, location, scanStart, at, oldSize)) return false;
    if (lookup.indexed && FirstCellIndex(*seen.walk, scanStart) == seen.walk->firstCells.size()) return false;
    if (delta == 0) return true;
    if ((lookup.indexed || (location.IndexEntryPos != 0 && location.DbCellPos != 0)) &&
        !(seen.ownDbCell != 0 && seen.ownFirstRow <= at && at <= seen.ownDbCell))
        return false;
    if (!NextRowOffsetHolds(lookup, location, delta)) return false;
    if (location.DbCellDataPos == 0 || location.NextRowEntryPos <= 0) return true;
    // The next row's offset field, as BlockFieldsHold checks it.
    const int32_t field = location.NextRowEntryPos;
    const ChainRecordSeen& chain = seen.nextField;
    const bool inside = chain.valid && field >= chain.data && field < chain.end
                            ? int64_t{field} + RowOffsetSize <= chain.end
                            : InsideAChainRecord(sheet, field, RowOffsetSize);
    return !(!(int64_t{field} + RowOffsetSize <= sheetEnd - RecordHeaderSize && inside) &&
             GuardOn(WriteRefusal::FieldOnRecordHeader));
}

void WatchPlan(const WritePlan& plan) {
    WatchingWrittenRow = false;
    StreamSizeBeforeWrite = streamSize;
    if (plan.valueInPlace) return;
    const ByteChange& change = plan.changes.front();
    if (plan.delta() != 0) BlockRows.note(plan.row, plan.location, change.at);
    // Only a new record or a split changes which records stand around the row's others.
    if (plan.newRecords) {
        WrittenRow.note(plan);
        WatchingWrittenRow = true;
    }
}

bool ConfirmPlan(WritePlan& plan) {
    const ByteChange& change = plan.changes.front();
    if (!WrittenCellIsFound(plan, change.at, change.at + change.newSize()) && Refuses(plan, WriteRefusal::WrittenCellLost))
        return false;
    if (plan.valueInPlace) return true;
    if (plan.delta() != 0 && !BlockRows.rowsStayed(change.oldSize, plan.delta()) && Refuses(plan, WriteRefusal::OtherRowMoved))
        return false;
    if (WatchingWrittenRow && !WrittenRow.cellsStayed(plan.delta()) && Refuses(plan, WriteRefusal::LaterRecordsLost))
        return false;
    if (plan.delta() != 0 && !SavedCopyKeepsTheLastSheet(StreamSizeBeforeWrite) && Refuses(plan, WriteRefusal::LastSheetCutBySave))
        return false;
    return true;
}

bool SavedCopyKeepsTheLastSheet(int64_t streamSizeBefore) {
    if (ParseMode != 0 || (streamSizeBefore > MiniStreamCutoff) == (streamSize > MiniStreamCutoff)) return true;
    // Only the last sheet the BOUNDSHEET records announce ends through the stream's size, and
    // only a sheet with a DIMENSIONS record jumps from it.
    const int32_t last = BoundsheetCount;
    if (last < 1 || last > SheetCount || last > LastSheetRow() || SheetTable[last].dimensionsOffset == 0) return true;
    const SheetRow& sheet = SheetTable[last];
    const int64_t end = std::min<int64_t>(int64_t{sheet.bofOffset} + sheet.length, WorkbookStream.length);
    RecordStep record(sheet.dimensionsOffset);
    for (record.next(); record.headerBefore(end); record.next())
        if (record.code == RecordCodes::EOF_ || record.code == RecordCodes::BOF)
            return record.code == RecordCodes::EOF_ && record.pos + RecordHeaderSize == end;
    return false;
}

bool WrittenCellFoundAt(const WritePlan& plan, int32_t from, int32_t to) { return WrittenCellIsFound(plan, from, to); }

// The row's records behind the change that a lookup of their first column finds (at most
// MaxChecked of them).
void NoteRecordsBehind(const WritePlan& plan, std::vector<std::pair<int32_t, int32_t>>& records) {
    constexpr size_t MaxChecked = 64;
    static std::vector<int32_t> behind;
    records.clear();
    const SavedLookup saved;
    const ByteChange& change = plan.changes.front();
    const int32_t scanEnd = plan.lookup.indexed ? plan.location.DbCellPos
                                                : static_cast<int32_t>(SheetEnd(plan.sheet) - RecordHeaderSize);
    ScanRowRecords(change.at + change.oldSize, scanEnd, static_cast<uint16_t>(plan.row), behind);
    if (behind.size() > MaxChecked) behind.resize(MaxChecked);
    for (const int32_t record : behind) {
        const int32_t col = ScannedCellField(record, Fields::CellColumn);
        if (WrittenRowWatch::Finds(plan.sheet, plan.row, col, record)) records.push_back({record, col});
    }
}

bool RecordFoundAt(int32_t sheet, int32_t row, int32_t col, int32_t record) {
    const SavedLookup saved;
    return WrittenRowWatch::Finds(sheet, row, col, record);
}

bool IndexBlocksMatchAWalk(int32_t sheet) {
    if (sheet < 1 || sheet > LastSheetRow()) return true;
    IndexBlocks& kept = Memory.indexBlocks[sheet];
    if (!kept.known) return true;
    IndexBlocks saved = kept;
    kept.known = false;
    const IndexBlocks& fresh = BlocksOf(sheet, FindIndexRecord(sheet));
    const bool same = fresh.index == saved.index && fresh.apart == saved.apart && fresh.allNamed == saved.allNamed &&
                      fresh.blocks.size() == saved.blocks.size() &&
                      std::equal(fresh.blocks.begin(), fresh.blocks.end(), saved.blocks.begin(), [](const IndexBlock& a, const IndexBlock& b) {
                          return a.entryPos == b.entryPos && a.dbCell == b.dbCell && a.firstRow == b.firstRow && a.dbCellEnd == b.dbCellEnd;
                      });
    kept = std::move(saved);
    return same;
}

bool RecordChainMarksMatchAWalk(int32_t sheet) {
    if (sheet < 1 || sheet > SheetCount) return false;
    if (static_cast<size_t>(sheet) >= Memory.chains.size()) return true;  // nothing kept
    const ChainMarks& chain = Memory.chains[static_cast<size_t>(sheet)];
    const int64_t sheetEnd = SheetEnd(sheet);
    RecordStep r(SheetTable[sheet].bofOffset);
    for (const int32_t mark : chain.marks) {
        while (r.pos < mark && r.pos + RecordHeaderSize <= sheetEnd) r.next();
        if (r.pos != mark) return false;
    }
    return true;
}

}  // namespace kalvex
