// Write batch: xlsPutCells. Writes to different rows do not see each other: each one's lookup,
// record, checks and field corrections are the same whether the others were made before it or
// not, its corrections add to theirs, and the column ranges end at the widest. So the writes of
// a batch are planned and checked on the stream as it is, their field corrections summed (the
// INDEX entries and the later sheets' offsets once for all of them), and the stream is rebuilt
// once with every change in place; then each written cell must be found. The k-th write a row
// receives goes into the k-th such round, so that the writes of one row keep their order.
//
// Whenever a round could differ from writing the cells one by one (a write that is refused, a
// block whose row offsets are not to be trusted, overlapping blocks, changes that overlap, a
// cell not found afterwards), the whole batch is taken back and written one by one instead.
#include <algorithm>
#include <cstring>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kalvex/cell_locator.h"
#include "kalvex/cell_writer.h"
#include "kalvex/splice.h"
#include "kalvex/stream_memory.h"
#include "kalvex/workbook.h"
#include "kalvex/write_guards.h"
#include "kalvex/write_plan.h"

namespace kalvex {

namespace {

using StreamBuffer = decltype(ByteStream::bytes);

// Room kept behind a rebuilt stream for later growing writes, as the compound reader keeps it.
size_t WithRoom(int64_t size) { return static_cast<size_t>(size + size / 16 + 64 * 1024); }

// A write of the round, as the steps after its plan need it (the plans themselves are large:
// one plan is made and checked at a time, and what is kept of it goes into small arrays). The
// passes after planning read the round's writes from memory several times, so they are kept
// small (72 bytes).
struct Placed {
    size_t bytes;                  // the new bytes, in the round's arena from here; behind them
                                   // the `oldSize` bytes they replace, as the stream held them
    int32_t at, oldSize;
    int32_t bytesSize;             // how many new bytes
    int32_t sheet, row, col;
    int32_t indexEntryPos, indexRecordEnd, dbCell, dbCellData;
    int32_t firstCell;             // where the lookup's scan of the row began (ScanStart), or 0
    uint32_t fields;               // its own field corrections, in the round's list from here
    uint32_t behind;               // the row's records noted behind a new record, from here
    uint32_t fieldCount, behindCount;
    bool valueInPlace : 1, indexed : 1, trusted : 1;
    bool newRecords : 1;           // a new record or a split: records come in among the row's
    bool followsWalk : 1;          // the block's walk can follow the change (WalkFollows)
    bool replacesCell : 1;         // the lookup ended on the cell's own record, which it replaces
    // Left unset where it is built: plan sets every field.
    struct Unset {};
    Placed() = default;
    explicit Placed(Unset) {}
    int32_t delta() const { return bytesSize - oldSize; }
    size_t fieldsEnd() const { return size_t{fields} + fieldCount; }
    size_t behindEnd() const { return size_t{behind} + behindCount; }
};
static_assert(sizeof(Placed) <= 72);

// A field correction of a write, as the round adds it: `delta` to the value of `width` bytes at
// `offset`.
struct RoundField {
    int32_t offset, width, delta;
};

// Pieces of bytes one after the other, kept from round to round (for pieces of a record's size a
// vector's insertion costs more than their copy).
class ByteArena {
public:
    void clear() { used_ = 0; }
    size_t size() const { return used_; }
    const uint8_t* data() const { return bytes_.data(); }
    void append(const uint8_t* from, size_t count) {
        if (count == 0) return;
        if (bytes_.size() - used_ < count) bytes_.resize(std::max(bytes_.size() * 2, used_ + count));
        std::memcpy(bytes_.data() + used_, from, count);
        used_ += count;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t used_ = 0;
};

// The stored value of `width` bytes at `offset` plus delta, as a plan's correction adds it.
void AddToField(int32_t offset, int32_t width, int32_t delta) {
    if (delta != 0) AddToStoredValue(offset, width, delta);
}

// Byte ranges of the stream, [begin, end), as a round's field corrections change them. Once
// all are added (seal), they stand in the order of their starts, each with the greatest end
// among it and those in front of it, so that whether a range of the stream meets any of them
// is found from how many begin in front of its end. That count is looked for from the count
// found last (the questions mostly come in stream order, and so do the ranges), else by a
// search.
class TouchedRanges {
public:
    // A range of stream bytes: 0 <= begin, end <= the stream's length.
    [[gnu::always_inline]] void add(int32_t begin, int32_t end) {
        if (begin >= end) return;
        inOrder_ = inOrder_ && (ranges_.empty() || ranges_.back().begin <= begin);
        reach_ = std::max(reach_, end);
        ranges_.push_back({begin, end, reach_});
    }
    void seal() {
        hint_ = 0;
        if (inOrder_) return;
        std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
        int32_t reach = INT32_MIN;
        for (Range& r : ranges_) r.reach = reach = std::max(reach, r.end);
        inOrder_ = true;
    }
    void clear() {
        ranges_.clear();
        hint_ = 0;
        inOrder_ = true;
        reach_ = INT32_MIN;
    }
    // Whether a byte of [begin, end) is one of the ranges' (sealed).
    bool any(int64_t begin, int64_t end) const {
        // None, or all in front of `begin` (the INDEX, DIMENSIONS and BOUNDSHEET fields in
        // front of a sheet's cells): asked without a search.
        if (ranges_.empty() || (ranges_.back().begin < end && ranges_.back().reach <= begin)) return false;
        return search(begin, end);
    }

private:
    bool search(int64_t begin, int64_t end) const {
        // How many ranges begin in front of `end` (the last of them reaches furthest): up to a
        // row block's fields on, one by one, from the count for the range asked before; else
        // a search.
        size_t k = hint_;
        const size_t count = ranges_.size();
        const auto startsBefore = [end](const Range& r) { return r.begin < end; };
        auto from = ranges_.begin(), to = ranges_.end();
        if (k <= count && (k == 0 || startsBefore(ranges_[k - 1]))) {
            for (int steps = 0; steps < 64 && k < count && startsBefore(ranges_[k]); ++steps) ++k;
            if (k == count || !startsBefore(ranges_[k])) {
                hint_ = k;
                return k > 0 && ranges_[k - 1].reach > begin;
            }
            // Further on: in steps that double, then a search over the last step.
            size_t step = 8;
            while (k + step <= count && startsBefore(ranges_[k + step - 1])) {
                k += step;
                step *= 2;
            }
            from = ranges_.begin() + static_cast<std::ptrdiff_t>(k);
            to = ranges_.begin() + static_cast<std::ptrdiff_t>(std::min(k + step - 1, count));
        }
        k = static_cast<size_t>(std::partition_point(from, to, startsBefore) - ranges_.begin());
        hint_ = k;
        return k > 0 && ranges_[k - 1].reach > begin;
    }

    struct Range {
        int32_t begin, end, reach;
    };
    std::vector<Range> ranges_;
    bool inOrder_ = true;        // as added so far
    int32_t reach_ = INT32_MIN;  // the greatest end added so far
    mutable size_t hint_ = 0;    // how many ranges began in front of the range asked last
};

class Round {
public:
    // Plans and checks the writes `round` of the batch; false when the round cannot be made at
    // once (nothing has changed then). Each write planned gets its result and its size change
    // in `deltas` at once, while it is at hand: a round that is not made has the batch written
    // one by one, which gives every write its result again.
    //
    // The writes of the round: those `list` names, or with `list` null every write whose row no
    // write of the round in front of it has, the others going into `later` in their order.
    bool plan(std::vector<CellWrite>& writes, const std::vector<size_t>* list, std::vector<size_t>* later,
              std::vector<int32_t>& deltas) {
        classified_ = false;
        placed_.clear();
        arena_.clear();
        fields_.clear();
        behind_.clear();
        writtenRows_.clear();
        for (std::vector<bool>& bits : writtenBits_) bits.clear();
        // The plans list no field of a later sheet; the one such field CheckPlan could find
        // outside its record is a BOUNDSHEET position, the same for every write in front of it.
        const int32_t shortBoundsheet = LastSheetWithShortBoundsheet();
        const int32_t lastSheetRow = LastSheetRow();
        if (writtenBits_.size() < SheetTable.size()) writtenBits_.resize(SheetTable.size());
        // Whether the writes so far are in stream order (InOrder), and whether two of them,
        // one after the other, overlap; shifts_ as far as they are.
        bool inOrder = true, overlap = false;
        shifts_.assign(1, 0);
        const size_t count = list != nullptr ? list->size() : writes.size();
        for (size_t n = 0; n < count; ++n) {
            const size_t index = list != nullptr ? (*list)[n] : n;
            WritePlan& plan = scratch_;
            CellWrite& w = writes[index];
            if (later != nullptr && Written(w.sheet, w.row)) {
                later->push_back(index);
                continue;
            }
            plan.clear();
            // A typed write that replaces its cell's own record by one record, with no column
            // range to widen, is checked without a general plan (PlainReplacement); every other
            // write is planned and checked in full.
            bool plain = false;
            if (w.kind == CellWriteKind::Typed) {
                if (!TypedLookUp(plan, w)) return false;
                plain = PlainReplacement(plan, shortBoundsheet);
                if (!plain && !PlanFromLookup(plan, false)) return false;
            } else if (!PlanCellWrite(plan, w, false)) {
                return false;
            }
            if (!plain) {
                if (!CheckPlan(plan) || !BlockFieldsHold(plan)) return false;
                if (plan.delta() != 0 && plan.sheet < shortBoundsheet) return false;
                // A replaced record too short for its row field was listed in a sheet's table of
                // rows by bytes behind it: the writes one by one make the table again.
                if (!plan.lookup.indexed && !plan.valueInPlace && plan.changes.front().oldSize != 0 &&
                    ReplacedDataLength(plan) < 2)
                    return false;
                if (plan.delta() != 0 && plan.lookup.indexed && !InsideItsOwnBlock(plan)) return false;
            }
            // The change: `oldSize` bytes at `at` become `size` bytes from `bytes`.
            const int32_t at = plain ? plain_.at : plan.changes.front().at;
            const int32_t oldSize = plain ? plain_.oldSize : plan.changes.front().oldSize;
            const uint8_t* const bytes = plain ? RecordBuffer.data() : plan.changes.front().bytes.data();
            const int32_t size = plain ? plan.recordSize : plan.changes.front().newSize();
            const int32_t delta = size - oldSize;
            const int32_t firstCell = plan.scanStart;
            // Built where it stands, field by field (a copy of a whole one would read it back
            // before its fields are all written).
            Placed& placed = placed_.emplace_back(Placed::Unset{});
            placed.at = at;
            placed.oldSize = oldSize;
            placed.sheet = plan.sheet;
            placed.row = plan.row;
            placed.col = plan.col;
            placed.indexEntryPos = plan.location.IndexEntryPos;
            placed.indexRecordEnd = plan.location.IndexRecordEnd;
            placed.dbCell = plan.location.DbCellPos;
            placed.dbCellData = plan.location.DbCellDataPos;
            placed.firstCell = firstCell;
            placed.bytesSize = size;
            placed.bytes = arena_.size();
            placed.fields = static_cast<uint32_t>(fields_.size());
            placed.behind = static_cast<uint32_t>(behind_.size());
            placed.fieldCount = placed.behindCount = 0;
            placed.valueInPlace = plan.valueInPlace;
            placed.indexed = plan.lookup.indexed;
            placed.trusted = plan.lookup.dbCellTrusted;
            placed.newRecords = plan.newRecords;
            placed.followsWalk = WalkCanFollow(plan, at, oldSize, bytes, size, firstCell);
            placed.replacesCell = plan.lookup.outcome == LookupOutcome::ExistingRecord;
            arena_.append(bytes, static_cast<size_t>(size));
            // The replaced bytes are kept now, while the lookup has them in the cache: a round
            // rebuilt in place overwrites them, and taking it back puts them back.
            arena_.append(WorkbookStream.bytes.data() + at, static_cast<size_t>(oldSize));
            w.result = plan.recordSize;
            w.message.clear();
            deltas[index] = delta;
            for (const FieldCorrection& f : plan.corrections) {
                if (f.kind != FieldKind::RowColumns && f.kind != FieldKind::BlockOffset) continue;
                for (int32_t k = 0; k < f.count; ++k) {
                    RoundField& field = fields_.emplace_back();
                    field.offset = f.offset + k * f.width;
                    field.width = f.width;
                    field.delta = f.delta;
                }
                placed.fieldCount += static_cast<uint32_t>(f.count);
            }
            // The block's DBCELL fields, last, as a single write lists them.
            if (delta != 0 && plan.location.DbCellDataPos != 0 && plan.sheet >= 1 && plan.sheet <= lastSheetRow) {
                fields_.push_back({plan.location.DbCellDataPos, OffsetFieldSize, delta});
                ++placed.fieldCount;
                if (plan.location.NextRowEntryPos > 0) {
                    fields_.push_back({plan.location.NextRowEntryPos, RowOffsetSize, delta});
                    ++placed.fieldCount;
                }
            }
            if (plan.newRecords) {
                NoteRecordsBehind(plan, noted_);
                behind_.insert(behind_.end(), noted_.begin(), noted_.end());
                placed.behindCount = static_cast<uint32_t>(noted_.size());
            }
            if (inOrder && placed_.size() >= 2) {
                const Placed& before = placed_[placed_.size() - 2];
                inOrder = !InOrder(placed, before);
                overlap = overlap || int64_t{before.at} + before.oldSize > placed.at;
            }
            shifts_.push_back(shifts_.back() + placed.delta());
            if (plan.sheet >= 1 && plan.sheet <= lastSheetRow && plan.row >= 0 && plan.row < 65536) {
                std::vector<bool>& bits = writtenBits_[static_cast<size_t>(plan.sheet)];
                if (bits.empty()) bits.assign(65536, false);
                bits[static_cast<size_t>(plan.row)] = true;
            } else {
                writtenRows_.insert(RowKey(plan.sheet, plan.row));
            }
        }
        // Writes given in stream order (one column down the rows) are in order already: their
        // overlaps and shifts were found as they came.
        if (!inOrder) {
            std::sort(placed_.begin(), placed_.end(), InOrder);
            overlap = false;
            shifts_.assign(1, 0);
            for (size_t i = 0; i < placed_.size(); ++i) {
                overlap = overlap || (i > 0 && int64_t{placed_[i - 1].at} + placed_[i - 1].oldSize > placed_[i].at);
                shifts_.push_back(shifts_.back() + placed_[i].delta());
            }
        }
        // (Past what the list positions of the round's writes hold, the writes go one by one.)
        if (overlap || fields_.size() > UINT32_MAX || behind_.size() > UINT32_MAX) return false;
        return NoteUntrustedBlocks();
    }

    // Applies the planned round: the field corrections, SheetTable, then the stream rebuilt
    // once: inside its own buffer when that holds the new length (plan kept the bytes the
    // changes replace, for undoRebuild), else into `spare`, which receives the old bytes.
    void apply(StreamBuffer& spare) {
        CorrectFields();
        CorrectTables();
        const int64_t length = WorkbookStream.length + shifts_.back();
        oldLength_ = WorkbookStream.length;
        rebuiltInPlace_ = WorkbookStream.bytes.capacity() >= static_cast<size_t>(length);
        if (rebuiltInPlace_) {
            if (length > oldLength_) WorkbookStream.bytes.resize(static_cast<size_t>(length));
            MoveSegments(false);
            WorkbookStream.bytes.resize(static_cast<size_t>(length));
            TakeFollowedBlockWalks();
        } else {
            // The spare buffer's old bytes are all overwritten: a larger one need not copy them.
            if (spare.capacity() < WithRoom(length)) spare.clear();
            spare.reserve(WithRoom(length));
            spare.resize(static_cast<size_t>(length));
            const uint8_t* from = WorkbookStream.bytes.data();
            uint8_t* out = spare.data();
            int32_t done = 0;
            for (const Placed& c : placed_) {
                std::memcpy(out, from + done, static_cast<size_t>(c.at - done));
                out += c.at - done;
                std::memcpy(out, arena_.data() + c.bytes, c.bytesSize);
                out += c.bytesSize;
                done = c.at + c.oldSize;
            }
            std::memcpy(out, from + done, static_cast<size_t>(WorkbookStream.length - done));
            TakeFollowedBlockWalks();
            std::swap(WorkbookStream.bytes, spare);
        }
        WorkbookStream.length = static_cast<int32_t>(length);
        WorkbookStream.position = 0;
        // The row tables of sheets without INDEX move with the bytes instead of being walked
        // again, as each write one by one would have moved them.
        FitStreamMemory();
        std::vector<SheetRows>& kept = keptRows_;
        kept.resize(Memory.sheets.size());
        for (size_t s = 1; s < kept.size(); ++s) {
            kept[s].built = false;
            if (Memory.sheets[s].built && !Memory.sheets[s].hasIndex) std::swap(kept[s], Memory.sheets[s]);
        }
        // So do the record-chain marks of every sheet.
        keptChains_.resize(Memory.chains.size());
        for (size_t s = 0; s < keptChains_.size(); ++s) std::swap(keptChains_[s].marks, Memory.chains[s].marks);
        StreamChanged();
        for (size_t s = 1; s < kept.size(); ++s) {
            if (!kept[s].built) continue;
            FollowRowTable(kept[s], static_cast<int32_t>(s));
            std::swap(kept[s], Memory.sheets[s]);
        }
        for (size_t s = 0; s < keptChains_.size(); ++s) {
            FollowChain(keptChains_[s].marks);
            std::swap(keptChains_[s].marks, Memory.chains[s].marks);
        }
        PutBackBlockWalks();
    }

    // After apply: every written cell is found where the round put it, through trusted row
    // offsets, and the records noted behind new records are found again. A lookup confirms the
    // first write of each row block and the round's last one; the block's other writes are
    // confirmed from the block's ROW walk (FoundThroughBlock).
    bool confirmed() {
        group_.valid = false;
        groupWalks_.clear();
        groupStarts_.clear();
        rowsAscend_.assign(SheetTable.size(), RowOrder::Unknown);
        for (size_t i = 0; i < placed_.size(); ++i) {
            const Placed& c = placed_[i];
            const int64_t from = c.at + shifts_[i];
            if (i + 1 < placed_.size() && (FoundThroughBlock(i) || FoundThroughRowTable(i))) continue;
            LocateCell(c.sheet, c.row, c.col);
            const bool found = c.valueInPlace
                                   ? LastLookup.outcome == LookupOutcome::MulRkValue && CellLocation.MulRkValuePos == from
                                   : LastLookup.outcome == LookupOutcome::ExistingRecord && CellLocation.CellRecordPos >= from &&
                                         CellLocation.CellRecordPos < from + c.oldSize + c.delta();
            if (!found || (LastLookup.indexed && LastLookup.dbCellTrusted != c.trusted)) return false;
            for (size_t k = c.behind; k < c.behindEnd(); ++k)
                if (!RecordFoundAt(c.sheet, c.row, behind_[k].second, Moved(behind_[k].first))) return false;
            if (c.indexed && LastLookup.indexed) NoteGroup(c);
        }
        if (!UntrustedBlocksStayed()) return false;
        ForgetTouched();
        LastError.clear();
        return true;
    }

    // Whether apply rebuilt the stream inside its own buffer (else the stream from before the
    // round is in the spare buffer).
    bool rebuiltInPlace() const { return rebuiltInPlace_; }

    // After a round that apply rebuilt in place and that was not confirmed: the stream as it
    // was before the round, from the stream as the round left it. The unchanged stretches move
    // back, the field corrections are taken back, and then the bytes the changes replaced, kept
    // as the stream held them before any correction, go back in their places.
    void undoRebuild() {
        if (oldLength_ > WorkbookStream.length) WorkbookStream.bytes.resize(static_cast<size_t>(oldLength_));
        MoveSegments(true);
        WorkbookStream.bytes.resize(static_cast<size_t>(oldLength_));
        WorkbookStream.length = oldLength_;
        takeBackCorrections();
        uint8_t* const bytes = WorkbookStream.bytes.data();
        for (const Placed& c : placed_)
            if (c.oldSize > 0)
                std::memcpy(bytes + c.at, arena_.data() + c.bytes + c.bytesSize, static_cast<size_t>(c.oldSize));
    }

    // After a round that was applied and not confirmed, with the stream from before it back in
    // WorkbookStream: the field corrections, which apply made in that stream before rebuilding
    // it, are taken back, last first.
    void takeBackCorrections() {
        for (auto c = corrected_.rbegin(); c != corrected_.rend(); ++c) AddToField(c->offset, c->width, -c->delta);
        corrected_.clear();
        // The writes' fields summed were corrected before any of those, in an order that does
        // not matter.
        if (fieldsSummed_)
            for (const FieldSum& field : distinct_) AddToField(field.offset, field.width, -static_cast<int32_t>(field.delta));
        fieldsSummed_ = false;
    }

private:
    // Moves the stream's unchanged stretches, the bytes between the round's changes, inside the
    // stream's buffer: to where the round puts them (back: from there to where they were). A
    // stretch moving towards the stream's start can go once every stretch in front of it has
    // gone; a run of stretches moving towards its end goes last first, and none reaches the
    // bytes of the stretch behind the run, whose place begins no later than its bytes.
    //
    // Forward, each change's new bytes go into their place between two stretches' places as
    // soon as no stretch still to move has bytes there, while those places are in the cache:
    // the place of change j ends where stretch j + 1's bytes begin, moved by that stretch's
    // shift. So it goes right after stretch j when stretch j + 1 moves towards the start (or
    // not at all), after stretch j + 1 inside a run towards the end, and at a run's ends after
    // the whole run.
    void MoveSegments(bool back) {
        uint8_t* const bytes = WorkbookStream.bytes.data();
        const size_t count = placed_.size();
        const auto shift = [&](size_t k) { return back ? -shifts_[k] : shifts_[k]; };
        const auto move = [&](size_t k) {
            const int64_t from = k == 0 ? 0 : int64_t{placed_[k - 1].at} + placed_[k - 1].oldSize;
            const int64_t to = k == count ? oldLength_ : placed_[k].at;
            const int64_t now = back ? from + shifts_[k] : from;  // where the stretch stands
            if (to > from && shift(k) != 0)
                std::memmove(bytes + now + shift(k), bytes + now, static_cast<size_t>(to - from));
        };
        const auto place = [&](size_t j) {
            const Placed& c = placed_[j];
            if (!back && c.bytesSize > 0)
                std::memcpy(bytes + c.at + shifts_[j], arena_.data() + c.bytes, static_cast<size_t>(c.bytesSize));
        };
        for (size_t k = 0; k <= count;) {
            if (shift(k) <= 0) {
                move(k);
                if (k < count && shift(k + 1) <= 0) place(k);
                ++k;
                continue;
            }
            size_t end = k;
            while (end <= count && shift(end) > 0) ++end;
            for (size_t m = end; m-- > k;) {
                move(m);
                if (m > k) place(m - 1);
            }
            if (k > 0) place(k - 1);
            if (end <= count) place(end - 1);
            k = end;
        }
    }

    // The order of the round's changes: a new record at the same place as another comes first,
    // and the lower row first, as the writes one by one leave them.
    static bool InOrder(const Placed& a, const Placed& b) {
        if (a.at != b.at) return a.at < b.at;
        if ((a.oldSize != 0) != (b.oldSize != 0)) return a.oldSize == 0;
        return a.row < b.row;
    }

    // A typed write's checks and lookup, as PlanWrite makes them; a typed text that repeats the
    // one before it (a column filled with one value) is classified once.
    bool TypedLookUp(WritePlan& plan, const CellWrite& w) {
        // (Without Utf8Texts TypedTextMayBeWritten checks the sheet and the row only, as
        // LookUpForPlan checks them first.)
        if (Utf8Texts && !TypedTextMayBeWritten(plan, w.sheet, w.row, w.col, w.value)) return false;
        if (!classified_ || classifiedText_ != w.value) {
            classifiedValue_ = ClassifyValue(w.value);
            classifiedText_ = w.value;
            classified_ = true;
        }
        return LookUpForPlan(plan, w.sheet, w.row, w.col, classifiedValue_);
    }

    // After TypedLookUp: when the lookup ended on the cell's own record (no FORMULA with its
    // STRING), a size change widens no column range (neither
    // the sheet's used columns nor the row's), and PlainReplacementHolds: the new record built
    // into RecordBuffer, plan.recordSize and plain_ set. The write then gets the change and
    // the field corrections that PlanFromLookup and the guards would give it (none but the
    // block's two DBCELL fields, which the round lists itself); false leaves the write to them.
    bool PlainReplacement(WritePlan& plan, int32_t shortBoundsheet) {
        const LookupResult& lookup = plan.lookup;
        const CellLocationState& location = plan.location;
        if (lookup.outcome != LookupOutcome::ExistingRecord || lookup.formulaSharedOrArray || lookup.formulaStringSize != 0 ||
            plan.scanStart <= 0)
            return false;
        // (A replaced record too short for its row field: see plan.)
        if (!lookup.indexed && lookup.recordSize - RecordHeaderSize < 2) return false;
        const int32_t sheet = plan.sheet, col = plan.col;
        const int32_t size = BuildCellRecord(static_cast<uint16_t>(plan.row), static_cast<uint16_t>(col), CellXfOfPlan(plan),
                                             plan.value);
        const int32_t at = location.CellRecordPos, oldSize = lookup.recordSize;
        const int32_t delta = size - oldSize;
        if (delta != 0) {
            if (sheet < shortBoundsheet) return false;
            const SheetRow& own = SheetTable[sheet];
            if (own.dimensionsOffset != 0 && (col < own.firstCol || col >= own.colLimit)) return false;
            if (const int32_t row = location.RowRecordPos;
                row != 0 && (col < StreamU16At(row + RecordHeaderSize + Fields::RowFirstCol) ||
                             col >= StreamU16At(row + RecordHeaderSize + Fields::RowColLimit)))
                return false;
        }
        if (!PlainReplacementHolds(sheet, lookup, location, plan.scanStart, at, oldSize, delta)) return false;
        plain_ = {at, oldSize};
        plan.recordSize = size;
        return true;
    }
    struct PlainChange {
        int32_t at = 0, oldSize = 0;
    } plain_;
    bool classified_ = false;  // for this round's plans (settings stay as they are meanwhile)
    std::string classifiedText_;
    CellValue classifiedValue_;

    // The row block of the write a lookup confirmed last: the DBCELL that lookup reached, its
    // verdict, and (once asked) the block's ROW records with the cell each row's scan starts at.
    struct Group {
        bool valid = false, walked = false;
        int32_t sheet = 0, indexEntryPos = 0, dbCell = 0, dbCellData = 0;  // as planned
        int32_t dbCellNow = 0;   // where the confirming lookup found the DBCELL
        bool trusted = false;    // its verdict on the block's row offsets
        // Bytes of the stream before the round, [untouchedFrom, untouchedTo), where no field
        // was corrected: the block's records, when its kept walk followed the round.
        int64_t untouchedFrom = 0, untouchedTo = 0;
        // Once walked: the row of each ROW record, in order, with the cell its scan starts at,
        // and where each ROW record lies (left empty when every first cell lies behind the
        // block's ROW records).
        std::span<const uint16_t> rows;
        std::span<const int32_t> firstCells, rowRecords;
        size_t rowFound = SIZE_MAX;  // the entry of rows found last, SIZE_MAX for none
        std::vector<uint16_t> walkedRows;  // what the spans show when the block was walked here
        std::vector<int32_t> walkedFirstCells, walkedRowRecords;
        std::vector<BlockRowStart> starts;
    };

    // Whether a lookup of write i's cell would end on its new record, without making it. It
    // would when the write replaces records (no new ones among the row's, no MULRK value) of a
    // row in the block of the write a lookup confirmed last: the lookup takes the same INDEX
    // entry (the INDEX lies in front of every change, so it has not moved), hence the same
    // DBCELL, verdict and ROW walk. When that walk gives the row the cell its scan began at
    // before, moved with the bytes, and nothing between that cell and the write changed (no
    // other write's bytes, no corrected field), the scan passes the same records as before and
    // reaches the new record, which lies in front of the DBCELL.
    bool FoundThroughBlock(size_t i) {
        const Placed& c = placed_[i];
        if (!group_.valid || !c.indexed || c.valueInPlace || c.newRecords || c.oldSize == 0 || c.firstCell <= 0 ||
            c.firstCell > c.at || int64_t{c.at} + c.oldSize > c.dbCell || c.behind != c.behindEnd())
            return false;
        if (c.sheet != group_.sheet || c.indexEntryPos != group_.indexEntryPos || c.dbCell != group_.dbCell ||
            c.dbCellData != group_.dbCellData || c.trusted != group_.trusted || c.indexRecordEnd > placed_.front().at)
            return false;
        // Nothing else changed from the row's first cell up to the write.
        if (i > 0) {
            const Placed& before = placed_[i - 1];
            const int64_t end = int64_t{before.at} + before.oldSize;
            if (end > c.firstCell || (end == c.firstCell && before.oldSize == 0)) return false;
        }
        if (!(c.firstCell >= group_.untouchedFrom && c.at <= group_.untouchedTo) && Touched(c.firstCell, c.at)) return false;
        if (!group_.walked) WalkGroup();
        // The lookup's ROW walk stops at the first ROW record of this row or a greater one (the
        // rows ascend: WalkGroup). The writes come down the rows: it is looked for at the one
        // after the row found last first.
        const std::span<const uint16_t> rows = group_.rows;
        size_t k = group_.rowFound + 1;
        if (!(k < rows.size() && rows[k] == c.row && (k == 0 || rows[k - 1] < c.row)))
            k = static_cast<size_t>(std::lower_bound(rows.begin(), rows.end(), c.row,
                                                     [](uint16_t rowOfRecord, int32_t wanted) { return rowOfRecord < wanted; }) -
                                    rows.begin());
        if (k == rows.size() || rows[k] != c.row) return false;
        group_.rowFound = k;
        const int64_t firstCell = group_.firstCells[k];
        const bool behindRowRecord = group_.rowRecords.empty() || firstCell >= group_.rowRecords[k];
        return firstCell == int64_t{c.firstCell} + shifts_[i] && behindRowRecord && firstCell <= group_.dbCellNow;
    }

    // Whether a lookup of write i's cell in a sheet without INDEX would end on its new record,
    // without making it. It would when the write replaces the record its lookup ended on by one
    // record (no new ones among the row's, no MULRK value) in a row that the sheet's table of
    // rows holds once, in a table whose rows ascend (so that however the lookup finds the row's
    // entry, it is that one), and the table, followed through the round, gives the row the first
    // cell that the plan's lookup began its scan at, moved with the bytes: when nothing between
    // that cell and the write changed (no other write's bytes, no corrected field), the scan
    // passes the same records as before and reaches the new record, which holds the same row and
    // column.
    bool FoundThroughRowTable(size_t i) {
        const Placed& c = placed_[i];
        if (c.indexed || !c.replacesCell || c.valueInPlace || c.newRecords || c.oldSize == 0 || c.firstCell <= 0 ||
            c.firstCell > c.at || c.behind != c.behindEnd())
            return false;
        if (c.sheet < 1 || c.sheet > SheetCount || static_cast<size_t>(c.sheet) >= Memory.sheets.size()) return false;
        const SheetRow& own = SheetTable[c.sheet];
        if (c.row < own.firstRow || c.row >= own.rowLimit) return false;
        const SheetRows& table = Memory.sheets[static_cast<size_t>(c.sheet)];
        if (!table.built || table.hasIndex) return false;
        // (A row path is the lookup's way into a row of a sheet with INDEX.)
        const RowPath& path = Memory.rowPath;
        if (path.valid && path.sheet == c.sheet && path.row == c.row) return false;
        if (!RowsAscend(c.sheet, table)) return false;
        // Nothing else changed from the row's first cell up to the write.
        if (i > 0) {
            const Placed& before = placed_[i - 1];
            const int64_t end = int64_t{before.at} + before.oldSize;
            if (end > c.firstCell || (end == c.firstCell && before.oldSize == 0)) return false;
        }
        if (Touched(c.firstCell, c.at)) return false;
        // The writes come down the rows: the entry is looked for next to the one found last.
        const std::vector<RowEntry>& rows = table.rows;
        size_t& k = rowCursor_;
        if (!(k < rows.size() && rows[k].row == c.row) && !(k + 1 < rows.size() && rows[++k].row == c.row))
            k = static_cast<size_t>(std::lower_bound(rows.begin(), rows.end(), c.row,
                                                     [](const RowEntry& e, int32_t r) { return e.row < r; }) -
                                    rows.begin());
        if (k >= rows.size() || rows[k].row != c.row || rows[k].firstCellPos == 0) return false;
        return rows[k].firstCellPos == int64_t{c.firstCell} + shifts_[i];
    }
    // Whether the rows of the sheet's table ascend, each once (found once a confirmation).
    enum class RowOrder : uint8_t { Unknown, Ascending, Other };
    bool RowsAscend(int32_t sheet, const SheetRows& table) {
        RowOrder& order = rowsAscend_[static_cast<size_t>(sheet)];
        if (order == RowOrder::Unknown) {
            const bool ascending = std::adjacent_find(table.rows.begin(), table.rows.end(), [](const RowEntry& a, const RowEntry& b) {
                                       return a.row >= b.row;
                                   }) == table.rows.end();
            order = ascending ? RowOrder::Ascending : RowOrder::Other;
        }
        return order == RowOrder::Ascending;
    }

    // The block of write c, which a lookup has just confirmed.
    void NoteGroup(const Placed& c) {
        group_.valid = true;
        group_.walked = false;
        group_.sheet = c.sheet;
        group_.indexEntryPos = c.indexEntryPos;
        group_.dbCell = c.dbCell;
        group_.dbCellData = c.dbCellData;
        group_.dbCellNow = CellLocation.DbCellPos;
        group_.trusted = LastLookup.dbCellTrusted;
        // The blocks whose walks followed, in stream order, as the groups come.
        const auto& spans = followedSpans_;
        size_t& k = followedCursor_;
        if (!(k < spans.size() && spans[k].dbCell == c.dbCell) && !(k + 1 < spans.size() && spans[++k].dbCell == c.dbCell))
            k = static_cast<size_t>(std::lower_bound(spans.begin(), spans.end(), c.dbCell,
                                                     [](const FollowedSpan& f, int32_t dbCell) { return f.dbCell < dbCell; }) -
                                    spans.begin());
        const bool followed = k < spans.size() && spans[k].dbCell == c.dbCell;
        group_.untouchedFrom = followed ? spans[k].firstRow : 0;
        group_.untouchedTo = followed ? spans[k].dbCell : 0;
    }

    // The ROW records of the group's block from its first, as a lookup's ROW walk and
    // BlockRowStarts take them, with each row's first cell.
    void WalkGroup() {
        group_.walked = true;
        group_.rowFound = SIZE_MAX;
        group_.rows = {};
        group_.firstCells = {};
        group_.rowRecords = {};
        const int32_t dbCell = group_.dbCellNow;
        const int32_t firstRow = Clamp32(int64_t{dbCell} - StreamI32At(dbCell + RecordHeaderSize));
        // A walk kept for the DBCELL that landed on it from this first ROW record gives the rows
        // and first cells BlockRowStarts would give (its verdict on the stored offsets says
        // whether they sum to each first cell, so that those give the same cells), and each
        // first cell lies behind the ROW records the walk stepped over before the cells.
        const auto kept = Memory.blocks.find(dbCell);
        if (kept != Memory.blocks.end() && !kept->second.firstCells.empty() && kept->second.firstRow == firstRow &&
            kept->second.rows.size() == kept->second.firstCells.size()) {
            group_.rows = kept->second.rows;
            group_.firstCells = kept->second.firstCells;
        } else {
            BlockRowStarts(dbCell, firstRow, group_.starts);
            groupWalks_.push_back({dbCell, firstRow, groupStarts_.size(), group_.starts.size()});
            groupStarts_.insert(groupStarts_.end(), group_.starts.begin(), group_.starts.end());
            if (firstRow < 0 || firstRow >= dbCell) return;
            group_.walkedRows.clear();
            group_.walkedFirstCells.clear();
            group_.walkedRowRecords.clear();
            RecordStep r(firstRow);
            for (size_t i = 0; i < group_.starts.size(); ++i, r.next()) {
                group_.walkedRows.push_back(group_.starts[i].row);
                group_.walkedFirstCells.push_back(group_.starts[i].firstCell);
                group_.walkedRowRecords.push_back(r.at());
            }
            group_.rows = group_.walkedRows;
            group_.firstCells = group_.walkedFirstCells;
            group_.rowRecords = group_.walkedRowRecords;
        }
        // The rows are looked for by binary search; rows out of order are looked for by the
        // lookup's own walk.
        if (!std::is_sorted(group_.rows.begin(), group_.rows.end())) {
            group_.rows = {};
            group_.firstCells = {};
            group_.rowRecords = {};
        }
    }

    // The bytes the round's field corrections changed, in the stream before the round: the
    // writes' own fields (summed in CorrectFields, or CorrectBy), which mostly come in stream
    // order, and the INDEX, DIMENSIONS and BOUNDSHEET fields (Correct), which are few. Bytes
    // outside the stream do not count: a correction leaves them as they are.
    [[gnu::always_inline]] void Touch(TouchedRanges& ranges, int32_t offset, int32_t width) const {
        const int64_t begin = std::max<int64_t>(offset, 0);
        const int64_t end = std::min<int64_t>(int64_t{offset} + width, touchedLimit_);
        if (begin < end) ranges.add(static_cast<int32_t>(begin), static_cast<int32_t>(end));
    }
    bool Touched(int32_t from, int32_t to) const {
        const int64_t begin = std::max<int64_t>(from, 0);
        const int64_t end = std::min<int64_t>(to, touchedLimit_);
        return begin < end && (touchedFields_.any(begin, end) || touchedOthers_.any(begin, end));
    }
    void ForgetTouched() {
        touchedFields_.clear();
        touchedOthers_.clear();
    }
    // A correction of the round: the stored value changes, and its bytes count as touched.
    void Correct(int32_t offset, int32_t width, int32_t delta) {
        if (delta == 0) return;
        Touch(touchedOthers_, offset, width);
        AddToField(offset, width, delta);
        corrected_.push_back({offset, width, delta});
    }

    // The writes' own field corrections, where the writes of one row block correct the same
    // DBCELL first-ROW distance one after the other, each with the next row's offset between
    // them. Two corrections wait: one of the same field joins it (the one waiting longer only
    // when the other lies on other bytes, whose addition does not change what this one adds),
    // and the sum is added once; a new field makes the one used least lately (when it lies
    // apart from the other, or is the older) be added first. The bytes count as touched all
    // the same.
    struct Summed {
        int32_t offset, width;
        uint32_t delta;
        uint64_t used;
    };
    // A field with the sum of the round's corrections of it (FieldSums).
    struct FieldSum {
        int32_t offset, width;
        uint32_t delta;
    };
    void CorrectSummed(const RoundField& f) {
        if (f.delta == 0) return;
        ++summedStep_;
        const auto same = [&f](const Summed& s) { return s.offset == f.offset && s.width == f.width; };
        const auto apart = [](const Summed& a, const Summed& b) {
            return int64_t{a.offset} + a.width <= b.offset || int64_t{b.offset} + b.width <= a.offset;
        };
        Summed* joined = nullptr;
        if (summedCount_ > 0 && same(summed_[summedCount_ - 1])) {
            joined = &summed_[summedCount_ - 1];
        } else if (summedCount_ == 2 && same(summed_[0]) && apart(summed_[0], summed_[1])) {
            joined = &summed_[0];
        }
        if (joined != nullptr) {
            joined->delta += static_cast<uint32_t>(f.delta);
            joined->used = summedStep_;
            return;
        }
        if (summedCount_ == 2) {
            // The newer one goes first only over other bytes.
            const size_t first = summed_[1].used < summed_[0].used && apart(summed_[0], summed_[1]) ? 1 : 0;
            CorrectBy(summed_[first]);
            if (first == 0) summed_[0] = summed_[1];
            summedCount_ = 1;
        }
        summed_[summedCount_++] = {f.offset, f.width, static_cast<uint32_t>(f.delta), summedStep_};
    }
    // The writes' own field corrections summed by field, into `distinct`, while every two of
    // those fields are the same field or lie on other bytes (`apart`): then the order of the
    // additions does not change what any byte receives, and each field takes its sum once.
    // The usual round lists them so: each write the DBCELL's first-ROW distance of its block
    // and the next row's offset, the blocks in stream order. A field that repeats must be one
    // of the two used last; any other must begin behind every field before it. Once `apart`
    // is false, `distinct` is not to be used: CorrectSummed adds the fields in the order of
    // the writes.
    struct FieldSums {
        explicit FieldSums(std::vector<FieldSum>& out) : distinct(out) { distinct.clear(); }
        void add(const RoundField& f) {
            if (f.delta == 0) return;
            if (same(recent, f)) {
                distinct[recent].delta += static_cast<uint32_t>(f.delta);
            } else if (same(older, f)) {
                distinct[older].delta += static_cast<uint32_t>(f.delta);
                std::swap(recent, older);
            } else if (f.offset >= end) {
                older = recent;
                recent = distinct.size();
                distinct.push_back({f.offset, f.width, static_cast<uint32_t>(f.delta)});
                end = int64_t{f.offset} + f.width;
            } else {
                apart = false;
            }
        }
        bool same(size_t k, const RoundField& f) const {
            return k != SIZE_MAX && distinct[k].offset == f.offset && distinct[k].width == f.width;
        }
        std::vector<FieldSum>& distinct;
        bool apart = true;
        int64_t end = INT64_MIN;
        size_t recent = SIZE_MAX, older = SIZE_MAX;
    };
    void CorrectSummedRest() {
        for (size_t i = 0; i < summedCount_; ++i) CorrectBy(summed_[i]);
        summedCount_ = 0;
    }
    void CorrectBy(const Summed& s) {
        Touch(touchedFields_, s.offset, s.width);
        const auto delta = static_cast<int32_t>(s.delta);
        if (delta == 0) return;
        AddToField(s.offset, s.width, delta);
        corrected_.push_back({s.offset, s.width, delta});
    }

    // The fast check of overlapping blocks held (the change lies in its own block of blocks
    // that follow each other apart): the INDEX entries from the block on are the ones behind
    // the change, so that each write's share of them is a sum over the blocks in order.
    static bool InsideItsOwnBlock(const WritePlan& plan) {
        return ChangeInsideOwnBlock(plan.sheet, plan.location, plan.changes.front().at);
    }

    // A block whose stored row offsets its records do not confirm gives each row the first
    // cell a walk over the block finds. Each row the round does not write must keep that first
    // cell, moved with the bytes, and no such row's scan may run over a change.
    //
    // The starts come from the walk over the block that lookups keep. When that walk, begun at
    // the block's first ROW record, follows the round (TakeFollowedBlockWalks), the starts after
    // the round are its rows and its first cells moved with the bytes: what the check compares
    // them with. Only the blocks whose walk was made again are compared.
    struct WalkedBlock {
        int32_t sheet, dbCell, firstRow;
        size_t from, count;   // its starts, in walkedStarts_
        bool fromKeptWalk;    // the starts are a kept walk's that began at firstRow
        bool followed;        // that walk followed the round
    };
    bool NoteUntrustedBlocks() {
        walked_.clear();
        walkedBlocks_.clear();
        walkedStarts_.clear();
        for (const Placed& c : placed_) {
            if (!c.indexed || c.trusted || c.dbCellData == 0) continue;
            const int32_t dbCell = c.dbCell;
            // (The writes of a block come one after the other.)
            if ((!walked_.empty() && walked_.back().dbCell == dbCell) || !walkedBlocks_.try_emplace(dbCell, walked_.size()).second)
                continue;
            WalkedBlock block{c.sheet, dbCell, Clamp32(int64_t{dbCell} - StreamI32At(c.dbCellData)), walkedStarts_.size(), 0,
                              false, false};
            BlockRowStarts(block.dbCell, block.firstRow, starts_);
            const BlockCheck* const walk = BlockWalkOf(dbCell);
            block.fromKeptWalk = walk != nullptr && walk->firstRow == block.firstRow && !walk->firstCells.empty() &&
                                 walk->rows.size() == walk->firstCells.size();
            for (const BlockRowStart& start : starts_) {
                if (Written(c.sheet, start.row) || start.firstCell <= 0) continue;
                const int32_t scanEnd = ScanRowRecords(start.firstCell, dbCell, start.row, scanned_);
                const auto change = std::lower_bound(placed_.begin(), placed_.end(), start.firstCell,
                                                     [](const Placed& p, int32_t at) { return p.at < at; });
                if (change != placed_.end() && change->at < scanEnd) return false;
            }
            block.count = starts_.size();
            walkedStarts_.insert(walkedStarts_.end(), starts_.begin(), starts_.end());
            walked_.push_back(block);
        }
        return true;
    }
    bool UntrustedBlocksStayed() {
        // The blocks come in stream order: positions are looked for from where the last was.
        size_t hint = 0;
        int32_t last = -1;
        const auto moved = [&](int32_t pos) {
            const auto before = [pos](const Placed& c) { return c.at < pos || (c.at == pos && c.oldSize == 0); };
            if (pos < last) hint = static_cast<size_t>(std::partition_point(placed_.begin(), placed_.end(), before) - placed_.begin());
            while (hint < placed_.size() && before(placed_[hint])) ++hint;
            last = pos;
            return Clamp32(int64_t{pos} + shifts_[hint]);
        };
        size_t walk = 0;
        for (const WalkedBlock& block : walked_) {
            if (block.followed) continue;
            const int32_t firstRow = moved(block.firstRow);
            const int32_t dbCell = moved(block.dbCell);
            // The confirmation walked most blocks already, on the stream as it is now.
            while (walk < groupWalks_.size() && groupWalks_[walk].dbCell < dbCell) ++walk;
            const BlockRowStart* after = nullptr;
            size_t count = 0;
            if (walk < groupWalks_.size() && groupWalks_[walk].dbCell == dbCell && groupWalks_[walk].firstRow == firstRow) {
                after = groupStarts_.data() + groupWalks_[walk].from;
                count = groupWalks_[walk].count;
            } else {
                BlockRowStarts(dbCell, firstRow, after_);
                after = after_.data();
                count = after_.size();
            }
            last = block.firstRow;  // the starts lie between the block's first ROW and its DBCELL
            hint = static_cast<size_t>(std::partition_point(placed_.begin(), placed_.end(), [firstRow = block.firstRow](const Placed& c) {
                       return c.at < firstRow;
                   }) - placed_.begin());
            if (count != block.count) return false;
            const int32_t sheet = block.sheet;
            const BlockRowStart* const before = walkedStarts_.data() + block.from;
            for (size_t i = 0; i < count; ++i) {
                if (after[i].row != before[i].row) return false;
                if (!Written(sheet, after[i].row) && after[i].firstCell != moved(before[i].firstCell)) return false;
            }
        }
        return true;
    }
    static uint64_t RowKey(int32_t sheet, int32_t row) {
        return (uint64_t{static_cast<uint32_t>(sheet)} << 32) | static_cast<uint32_t>(row);
    }
    bool Written(int32_t sheet, int32_t row) const {
        if (sheet >= 1 && static_cast<size_t>(sheet) < writtenBits_.size() && row >= 0 && row < 65536 &&
            !writtenBits_[static_cast<size_t>(sheet)].empty())
            return writtenBits_[static_cast<size_t>(sheet)][static_cast<size_t>(row)];
        return writtenRows_.count(RowKey(sheet, row)) != 0;
    }

    // A row table through the whole round: every offset behind a change (and, on an insertion,
    // at it) moves with the changes in front; a row that gets a new record in front of its first
    // cell (or has none) starts with it.
    void FollowRowTable(SheetRows& table, int32_t sheet) const {
        // The table's offsets mostly ascend: each one is looked for from where the last one was.
        struct Cursor {
            const Round& round;
            size_t hint = 0;
            int32_t last = -1;
            int32_t operator()(int32_t pos) {
                if (pos == 0) return 0;
                const auto before = [pos](const ChangeSpan& c) { return c.at < pos || (c.at == pos && c.oldSize == 0); };
                const auto& changes = round.spans_;
                if (pos < last)
                    hint = static_cast<size_t>(std::partition_point(changes.begin(), changes.end(), before) - changes.begin());
                while (hint < changes.size() && before(changes[hint])) ++hint;
                last = pos;
                return Clamp32(int64_t{pos} + round.shifts_[hint]);
            }
        };
        Cursor rowRecords{*this}, firstCells{*this};
        for (RowEntry& e : table.rows) {
            e.rowRecordPos = rowRecords(e.rowRecordPos);
            e.firstCellPos = firstCells(e.firstCellPos);
        }
        const auto moved = [this](int32_t pos) { return pos == 0 ? 0 : Moved(pos); };
        table.cellAreaEnd = moved(table.cellAreaEnd);
        for (size_t i = 0; i < placed_.size(); ++i) {
            if (spans_[i].oldSize != 0) continue;
            const Placed& c = placed_[i];
            if (c.sheet != sheet || c.valueInPlace) continue;
            const auto here = std::lower_bound(table.rows.begin(), table.rows.end(), c.row,
                                               [](const RowEntry& e, int32_t r) { return e.row < r; });
            if (here == table.rows.end() || here->row != c.row) continue;
            const int32_t at = Clamp32(c.at + shifts_[i]);  // where the new record stands now
            if (here->firstCellPos == 0 || here->firstCellPos > at) here->firstCellPos = at;
        }
    }

    // The walks over row blocks that lookups keep (Memory.blocks) follow the round where it
    // leaves a block's walk as it was but for the positions: no corrected field lies among the
    // block's records, and each change in the block replaces a cell record (with the STRING of
    // a FORMULA) by one record of the same row: a record of the walk (the lookup's scan stepped
    // to it from the row's first cell as the walk gave it) whose row the walk read from its own
    // data, as it read the row of the record in front of it. Each row's first cell is the same
    // record then, moved with the bytes, and the walk still lands on the DBCELL; the verdict on
    // the stored row offsets is made again from the DBCELL as corrected. Other walks are
    // forgotten and made again when a lookup needs them.
    void TakeFollowedBlockWalks() {
        followed_.clear();
        // The walks in stream order: the changes that reach into each block are looked for from
        // where those of the block before began, and the positions move with one pass over the
        // changes. (Taking a walk out leaves the others where they are.)
        walkOrder_.clear();
        for (auto it = Memory.blocks.begin(); it != Memory.blocks.end(); ++it) walkOrder_.push_back(it);
        std::sort(walkOrder_.begin(), walkOrder_.end(), [](const auto& a, const auto& b) { return a->first < b->first; });
        ChangesFrom from;
        for (const auto here : walkOrder_)
            if (WalkFollows(here->first, here->second, from)) followed_.push_back(Memory.blocks.extract(here));
        size_t i = 0;
        const std::vector<ChangeSpan>& changes = spans_;
        const auto moved = [&](int32_t pos) {
            const auto before = [pos](const ChangeSpan& c) { return c.at < pos || (c.at == pos && c.oldSize == 0); };
            while (i > 0 && !before(changes[i - 1])) --i;
            while (i < changes.size() && before(changes[i])) ++i;
            return Clamp32(int64_t{pos} + shifts_[i]);
        };
        followedSpans_.clear();
        followedCursor_ = 0;
        // The untrusted blocks noted come in stream order too, mostly: they are looked for from
        // the one found last.
        const bool walkedInOrder = std::is_sorted(walked_.begin(), walked_.end(),
                                                  [](const WalkedBlock& a, const WalkedBlock& b) { return a.dbCell < b.dbCell; });
        size_t w = 0;
        for (auto& node : followed_) {
            BlockCheck& check = node.mapped();
            followedSpans_.push_back({check.firstRow, node.key()});
            WalkedBlock* block = nullptr;
            if (walkedInOrder) {
                while (w < walked_.size() && walked_[w].dbCell < node.key()) ++w;
                if (w < walked_.size() && walked_[w].dbCell == node.key()) block = &walked_[w];
            } else if (const auto walked = walkedBlocks_.find(node.key()); walked != walkedBlocks_.end()) {
                block = &walked_[walked->second];
            }
            if (block != nullptr) block->followed = block->fromKeptWalk && check.firstRow == block->firstRow;
            check.firstRow = moved(check.firstRow);
            for (int32_t& cell : check.firstCells) cell = moved(cell);
            node.key() = moved(node.key());
        }
    }
    // The first change that ends behind a position, looked for from the one found for the last
    // position when that was not behind this one (the changes' ends ascend).
    struct ChangesFrom {
        size_t index = 0;
        int64_t after = INT64_MIN;
    };
    size_t FirstChangeEndingBehind(int32_t pos, ChangesFrom& from) const {
        const auto endsInFront = [pos](const Placed& p) { return int64_t{p.at} + p.oldSize <= pos; };
        if (pos < from.after) {
            from.index = static_cast<size_t>(std::partition_point(placed_.begin(), placed_.end(), endsInFront) - placed_.begin());
        } else {
            while (from.index < placed_.size() && endsInFront(placed_[from.index])) ++from.index;
        }
        from.after = pos;
        return from.index;
    }
    bool WalkFollows(int32_t dbCell, const BlockCheck& check, ChangesFrom& from) const {
        if (check.firstCells.empty() || check.rows.size() != check.firstCells.size()) return false;
        const int32_t firstRow = check.firstRow;
        if (firstRow < 0 || firstRow >= dbCell || Touched(firstRow, dbCell)) return false;
        // The changes that reach into [firstRow, dbCell]: from the first one ending behind firstRow.
        auto c = placed_.begin() + static_cast<std::ptrdiff_t>(FirstChangeEndingBehind(firstRow, from));
        for (; c != placed_.end() && c->at <= dbCell; ++c)
            if (!c->followsWalk || c->dbCell != dbCell || c->at <= firstRow || int64_t{c->at} + c->oldSize > dbCell)
                return false;
        return true;
    }
    // What WalkFollows needs of one write, found while its lookup's records are fresh.
    // (The plan's change: `oldSize` bytes at `at` become `size` bytes from `bytes`.)
    static bool WalkCanFollow(const WritePlan& plan, int32_t at, int32_t oldSize, const uint8_t* bytes, int32_t size,
                              int32_t firstCell) {
        struct {
            int32_t at, oldSize;
        } c{at, oldSize};
        if (!plan.lookup.indexed || c.oldSize == 0 || plan.valueInPlace || plan.newRecords || firstCell <= 0 ||
            firstCell > c.at)
            return false;
        if (StreamU16At(c.at) == RecordCodes::ROW || StreamU16At(c.at + 2) < Fields::CellRow + 2) return false;
        const BlockCheck* const walk = BlockWalkOf(plan.location.DbCellPos);
        if (walk == nullptr) return false;
        const BlockCheck& check = *walk;
        const std::vector<int32_t>& cells = check.firstCells;
        const size_t first = FirstCellIndex(check, firstCell);
        if (first == cells.size()) return false;
        if (firstCell < c.at) return ScanSteppedOntoChange(plan.lookup, firstCell, c.at) || StepsOntoChange(firstCell, c.at);
        // The replaced record is the row's first cell itself: the walk listed it by the row its
        // own data holds, which the new record repeats. The record in front of it reads the
        // same row field as before when that field lies in its own data, or when it reaches no
        // further than the record code at the change (a field of two bytes from the data's
        // start) and the new record keeps that code; else the record in front is found by
        // stepping from the first cell of the walk's row before (or the block's first ROW
        // record) and must be long enough.
        if (ScannedCellField(c.at, Fields::CellRow) != plan.row) return false;
        static_assert(Fields::CellRow == 0 && Fields::RowNumber == 0);
        if (size >= 2 && StreamU16At(c.at) == (bytes[0] | (bytes[1] << 8))) return true;
        const int32_t from = first == 0 ? check.firstRow : cells[first - 1];
        return from < c.at && StepsOntoChange(from, c.at);
    }
    // StepsOntoChange(from, at) as the lookup's scan of the row, which began at `from` (or at a
    // record it had reached before) and stepped over records by their lengths, already walked
    // it: its last step was from lookup.recordInFront onto `at`, within as many steps as
    // StepsOntoChange takes at most (each record has at least a header's bytes).
    static bool ScanSteppedOntoChange(const LookupResult& lookup, int64_t from, int64_t at) {
        const int64_t inFront = lookup.recordInFront;
        if (inFront < from || inFront == 0 || at - from > int64_t{MaxStepsToAChange} * RecordHeaderSize) return false;
        const int32_t length = StreamU16At(static_cast<int32_t>(inFront) + 2);
        return inFront + RecordHeaderSize + length == at && length >= Fields::CellRow + 2;
    }
    // Whether records stepped over by their lengths from `from` reach `at`, the last one in
    // front of it long enough to hold a row field of its own.
    static bool StepsOntoChange(int64_t from, int64_t at) {
        const int64_t end = WorkbookStream.length;
        const uint8_t* bytes = WorkbookStream.bytes.data();
        int64_t pos = from;
        int32_t length = 0;
        for (int32_t steps = 0; pos < at && steps < MaxStepsToAChange; ++steps) {
            if (pos < 0 || pos + RecordHeaderSize > end) return false;
            length = bytes[pos + 2] | (bytes[pos + 3] << 8);
            pos += RecordHeaderSize + length;
        }
        return pos == at && length >= Fields::CellRow + 2;
    }
    void PutBackBlockWalks() {
        for (auto& node : followed_) {
            NoteStoredOffsets(node.mapped(), node.key());
            Memory.blocks.insert(std::move(node));
        }
        followed_.clear();
    }
    static constexpr int32_t MaxStepsToAChange = 4096;

    // Record starts on a sheet's chain through the round. Every change replaces bytes that
    // begin and end on the chain (CheckPlan) by whole records, so a start in front of a change
    // or behind it is one still, moved with the bytes; one inside replaced bytes is gone. The
    // marks ascend, and so do the changes.
    void FollowChain(std::vector<int32_t>& marks) const {
        size_t i = 0, kept = 0;
        const std::vector<ChangeSpan>& changes = spans_;
        for (const int32_t mark : marks) {
            while (i < changes.size() && (changes[i].at < mark || (changes[i].at == mark && changes[i].oldSize == 0))) ++i;
            if (i > 0 && changes[i - 1].at < mark && int64_t{changes[i - 1].at} + changes[i - 1].oldSize > mark) continue;
            marks[kept++] = Clamp32(int64_t{mark} + shifts_[i]);
        }
        marks.resize(kept);
    }

    // Where a record that stood at `pos` (not inside replaced bytes) stands after the round.
    int32_t Moved(int32_t pos) const {
        const auto before = std::partition_point(placed_.begin(), placed_.end(), [pos](const Placed& c) {
            return c.at < pos || (c.at == pos && c.oldSize == 0);
        });
        return Clamp32(int64_t{pos} + shifts_[static_cast<size_t>(before - placed_.begin())]);
    }

    // The size-changing writes with INDEX entries, as CorrectIndex needs them: those of one
    // entry that come one after the other together (placed_[first..last], all the writes there
    // that change the size and name an entry), where the first and last change and what they
    // change the size by.
    struct IndexedWrites {
        int32_t sheet, indexEntryPos, indexRecordEnd, firstAt, lastAt;
        int64_t delta;
        size_t first, last;
    };

    void CorrectFields() {
        ForgetTouched();
        corrected_.clear();
        fieldsSummed_ = false;
        touchedLimit_ = WorkbookStream.length;
        // The INDEX entries that name positions inside their own sheet, taken before the
        // sheet's own writes move them (a sheet that grows by more than the bytes behind an
        // entry's DBCELL moves it past the sheet's old end).
        std::vector<std::pair<int32_t, int32_t>>& inSheet = entriesInSheet_;  // (sheet, entry field)
        inSheet.clear();
        for (int32_t s = 2; s <= SheetCount && s <= LastSheetRow(); ++s) {
            const int32_t index = FindIndexRecord(s);
            if (index == 0) continue;
            const SheetRow& later = SheetTable[s];
            const RecordStep record(index);
            for (int64_t f = record.data() + Fields::IndexDefColWidth; f + OffsetFieldSize <= record.end(); f += OffsetFieldSize) {
                const int32_t value = StreamI32At(static_cast<int32_t>(f));
                if (value >= later.bofOffset && value < int64_t{later.bofOffset} + later.length)
                    inSheet.push_back({s, static_cast<int32_t>(f)});
            }
        }
        // One pass over the writes: their own fields, and what each sheet's size-changing
        // writes add up to (SheetTable stays as it was until CorrectTables).
        sums_.assign(SheetTable.size(), SheetSums{});
        for (size_t s = 0; s < sums_.size(); ++s) sums_[s].dimensions = SheetTable[s].dimensionsOffset;
        indexed_.clear();
        FieldSums fieldSums(distinct_);
        spans_.resize(placed_.size());
        for (size_t k = 0; k < placed_.size(); ++k) {
            const Placed& c = placed_[k];
            spans_[k] = {c.at, c.oldSize};
            if (c.delta() == 0) continue;
            for (size_t i = c.fields; i < c.fieldsEnd() && fieldSums.apart; ++i) fieldSums.add(fields_[i]);
            SheetSums& sum = sums_[static_cast<size_t>(c.sheet)];
            sum.grown += c.delta();
            sum.first = std::min(sum.first, c.col);
            sum.last = std::max(sum.last, c.col);
            if (sum.dimensions != 0 && sum.dimensions >= c.at) sum.dimensionsMoved += c.delta();
            if (c.indexEntryPos == 0) continue;
            // The writes of one block, one after the other, take one entry.
            if (!indexed_.empty() && indexed_.back().sheet == c.sheet && indexed_.back().indexEntryPos == c.indexEntryPos) {
                IndexedWrites& block = indexed_.back();
                block.delta += c.delta();
                block.lastAt = c.at;
                block.last = k;
            } else {
                indexed_.push_back({c.sheet, c.indexEntryPos, c.indexRecordEnd, c.at, c.at, c.delta(), k, k});
            }
        }
        fieldsSummed_ = fieldSums.apart;
        if (fieldsSummed_) {
            // Each field once, with its sum; taken back from distinct_ (takeBackCorrections).
            for (const FieldSum& field : distinct_) {
                Touch(touchedFields_, field.offset, field.width);
                AddToField(field.offset, field.width, static_cast<int32_t>(field.delta));
            }
        } else {
            for (const Placed& c : placed_) {
                if (c.delta() == 0) continue;
                for (size_t i = c.fields; i < c.fieldsEnd(); ++i) CorrectSummed(fields_[i]);
            }
            CorrectSummedRest();
        }
        // The writes with INDEX entries by sheet and entry (in stream order they are already).
        const auto bySheetAndEntry = [](const IndexedWrites& a, const IndexedWrites& b) {
            return a.sheet != b.sheet ? a.sheet < b.sheet : a.indexEntryPos < b.indexEntryPos;
        };
        if (!std::is_sorted(indexed_.begin(), indexed_.end(), bySheetAndEntry))
            std::sort(indexed_.begin(), indexed_.end(), bySheetAndEntry);
        size_t ofSheet = 0;
        for (int32_t s = 1; s <= SheetCount && s <= LastSheetRow(); ++s) {
            CorrectUsedColumns(s);
            const size_t from = ofSheet;
            while (ofSheet < indexed_.size() && indexed_[ofSheet].sheet == s) ++ofSheet;
            CorrectIndex(s, from, ofSheet);
        }
        // The later sheets move whole, by what the sheets in front of them grew.
        int64_t moved = 0;
        size_t entry = 0;
        for (int32_t s = 1; s <= SheetCount && s <= LastSheetRow(); ++s) {
            if (moved != 0) {
                const SheetRow& later = SheetTable[s];
                Correct(later.boundsheetOffset + RecordHeaderSize + Fields::BoundsheetBof, OffsetFieldSize,
                        static_cast<int32_t>(moved));
            }
            for (; entry < inSheet.size() && inSheet[entry].first == s; ++entry)
                Correct(inSheet[entry].second, OffsetFieldSize, static_cast<int32_t>(moved));
            moved += sums_[static_cast<size_t>(s)].grown;
        }
        touchedFields_.seal();
        touchedOthers_.seal();
    }

    // The DIMENSIONS column range of the sheet: the narrowest first and widest last column of
    // the size-changing writes, where they lie outside it.
    void CorrectUsedColumns(int32_t sheet) {
        const SheetRow& own = SheetTable[sheet];
        if (own.dimensionsOffset == 0) return;
        const int32_t first = sums_[static_cast<size_t>(sheet)].first, last = sums_[static_cast<size_t>(sheet)].last;
        const int32_t fields = own.dimensionsOffset + RecordHeaderSize;
        if (last >= 0 && first < own.firstCol)
            Correct(fields + Fields::DimensionsFirstCol, RowOffsetSize, first - StreamU16At(fields + Fields::DimensionsFirstCol));
        if (last >= 0 && last >= own.colLimit)
            Correct(fields + Fields::DimensionsColLimit, RowOffsetSize, last + 1 - StreamU16At(fields + Fields::DimensionsColLimit));
    }

    // The sheet's INDEX entries: each from a size-changing write's block on takes its delta;
    // an entry naming no block of the sheet takes the deltas of the writes it lies behind. The
    // sheet's size-changing writes with INDEX entries are indexed_[from, to), by entry.
    void CorrectIndex(int32_t sheet, size_t from, size_t to) {
        if (from == to) return;
        const std::span<const IndexedWrites> writes(indexed_.data() + from, to - from);
        const IndexBlocks& blocks = Memory.indexBlocks[static_cast<size_t>(sheet)];
        const int64_t sheetEnd = int64_t{SheetTable[sheet].bofOffset} + SheetTable[sheet].length;
        const int32_t first = writes.front().indexEntryPos;
        const int32_t end = writes.front().indexRecordEnd;
        size_t next = 0, named = 0;
        int64_t sum = 0;
        int32_t firstAt = INT32_MAX;
        for (const IndexedWrites& w : writes) firstAt = std::min(firstAt, w.firstAt);
        for (int64_t f = first; f + OffsetFieldSize <= end; f += OffsetFieldSize) {
            while (next < writes.size() && writes[next].indexEntryPos <= f) sum += writes[next++].delta;
            while (named < blocks.blocks.size() && blocks.blocks[named].entryPos < f) ++named;
            const auto at = static_cast<int32_t>(f);
            if (named < blocks.blocks.size() && blocks.blocks[named].entryPos == at) {
                Correct(at, OffsetFieldSize, static_cast<int32_t>(sum));
                continue;
            }
            const int32_t value = StreamI32At(at);
            if (value < firstAt || value >= sheetEnd) continue;  // (a writer's 0: no position)
            int64_t behind = 0;
            for (size_t w = 0; w < next; ++w) behind += DeltaInFront(writes[w], value);
            Correct(at, OffsetFieldSize, static_cast<int32_t>(behind));
        }
    }
    // What the writes of `writes` at or in front of `pos` change the size by.
    int64_t DeltaInFront(const IndexedWrites& writes, int32_t pos) const {
        if (pos >= writes.lastAt) return writes.delta;
        if (pos < writes.firstAt) return 0;
        int64_t delta = 0;
        for (size_t k = writes.first; k <= writes.last && placed_[k].at <= pos; ++k)
            if (placed_[k].delta() != 0 && placed_[k].indexEntryPos != 0) delta += placed_[k].delta();
        return delta;
    }

    void CorrectTables() {
        int64_t moved = 0;
        for (int32_t s = 1; s <= SheetCount && s <= LastSheetRow(); ++s) {
            SheetRow& own = SheetTable[s];
            const int32_t dimensions = own.dimensionsOffset;
            const SheetSums& sum = sums_[static_cast<size_t>(s)];
            const int64_t grown = sum.grown, dimensionsMoved = sum.dimensionsMoved;
            const int32_t first = sum.first, last = sum.last;
            own.bofOffset = Clamp32(own.bofOffset + moved);
            if (own.dimensionsOffset != 0) own.dimensionsOffset = Clamp32(own.dimensionsOffset + moved + dimensionsMoved);
            if (last >= 0 && dimensions != 0) {
                own.firstCol = std::min(own.firstCol, first);
                if (last >= own.colLimit) own.colLimit = last + 1;
            }
            own.length = Clamp32(own.length + grown);
            moved += grown;
        }
        // Kept at least at the last sheet's end while the batch runs; xlsPutCells gives it the
        // value the writes one by one would leave.
        const SheetRow& lastSheet = SheetTable[static_cast<size_t>(std::min<int32_t>(SheetCount, LastSheetRow()))];
        streamSize = std::max<int32_t>(streamSize, Clamp32(int64_t{lastSheet.bofOffset} + lastSheet.length));
    }

    WritePlan scratch_;
    Group group_;
    bool rebuiltInPlace_ = false;
    int32_t oldLength_ = 0;           // the stream's length before the rebuild
    TouchedRanges touchedFields_, touchedOthers_;
    int64_t touchedLimit_ = 0;
    struct Corrected {
        int32_t offset, width, delta;
    };
    std::vector<Corrected> corrected_;  // the round's corrections, in the order made
    Summed summed_[2] = {};             // corrections waiting to be made (CorrectSummed)
    std::vector<FieldSum> distinct_;    // the writes' fields summed (FieldSums)
    bool fieldsSummed_ = false;         // the round corrected them so, not through corrected_
    size_t summedCount_ = 0;
    uint64_t summedStep_ = 0;
    std::vector<Placed> placed_;
    std::vector<decltype(Memory.blocks)::node_type> followed_;
    std::vector<decltype(Memory.blocks)::iterator> walkOrder_;
    ByteArena arena_;
    std::vector<RoundField> fields_;
    std::vector<std::pair<int32_t, int32_t>> behind_, noted_;
    std::vector<WalkedBlock> walked_;
    std::vector<int32_t> scanned_;
    std::vector<int64_t> shifts_;  // shifts_[i]: how far the changes before placed_[i] move bytes
    // Where each change of placed_ lies (filled by CorrectFields), for the passes of apply that
    // move positions with the bytes: a sixth of placed_'s size to read.
    struct ChangeSpan {
        int32_t at, oldSize;
    };
    std::vector<ChangeSpan> spans_;
    std::unordered_set<uint64_t> writtenRows_;
    std::unordered_map<int32_t, size_t> walkedBlocks_;  // DBCELL -> its entry of walked_
    std::vector<BlockRowStart> walkedStarts_, starts_;
    std::vector<IndexedWrites> indexed_;
    // By sheet, the round's size-changing writes: how much they grow it, how much of that lies
    // in front of its DIMENSIONS record, their first and last column.
    struct SheetSums {
        int64_t grown = 0, dimensionsMoved = 0;
        int32_t first = INT32_MAX, last = -1;
        int32_t dimensions = 0;  // the sheet's DIMENSIONS record before the round
    };
    std::vector<SheetSums> sums_;
    std::vector<std::vector<bool>> writtenBits_;  // by sheet: the rows the round writes
    std::vector<std::pair<int32_t, int32_t>> entriesInSheet_;
    std::vector<SheetRows> keptRows_;
    std::vector<ChainMarks> keptChains_;
    std::vector<BlockRowStart> after_;
    // The block walks of the confirmation (WalkGroup), in the order made: (DBCELL, first ROW
    // record, where its starts begin in groupStarts_, how many).
    struct GroupWalk {
        int32_t dbCell, firstRow;
        size_t from, count;
    };
    std::vector<GroupWalk> groupWalks_;
    // The blocks whose kept walks followed the round, in stream order: the first ROW record
    // and the DBCELL, in the stream before it.
    struct FollowedSpan {
        int32_t firstRow, dbCell;
    };
    std::vector<FollowedSpan> followedSpans_;
    size_t followedCursor_ = 0;  // the span NoteGroup found last
    std::vector<RowOrder> rowsAscend_;  // by sheet, through a confirmation
    size_t rowCursor_ = 0;              // the table entry FoundThroughRowTable found last
    std::vector<BlockRowStart> groupStarts_;
};

int32_t WriteOneByOne(std::vector<CellWrite>& writes) {
    BatchRebuilds = -1;
    int32_t refused = 0;
    for (CellWrite& w : writes) {
        switch (w.kind) {
            case CellWriteKind::Typed: w.result = xlsPutCell(w.sheet, w.row, w.col, w.value); break;
            case CellWriteKind::Number: w.result = xlsPutNumber(w.sheet, w.row, w.col, w.number); break;
            case CellWriteKind::Boolean: w.result = xlsPutBoolean(w.sheet, w.row, w.col, w.boolean); break;
            case CellWriteKind::Text: w.result = xlsPutText(w.sheet, w.row, w.col, w.value); break;
        }
        w.message = LastError;
        if (w.result < 0) ++refused;
    }
    return refused;
}

}  // namespace

int32_t xlsPutCells(std::vector<CellWrite>& writes) {
    LastError.clear();
    LastWriteRefusal = WriteRefusal::None;
    if (writes.size() < 2) return WriteOneByOne(writes);
    if (GrowSheets) GrowSheetsForBatch(writes);

    // The k-th write of a row goes into round k. The first round is every write whose row no
    // write in front of it has: its plan finds them (it knows the rows it planned) and leaves
    // the others in `later`, whose k-th write of a row then goes into round k + 1.
    static std::vector<size_t> later;
    later.clear();
    // The lists of the rounds after the first, and the size changes below, keep their storage
    // from batch to batch (a batch's new lists of this size would be fresh pages each time).
    static std::vector<std::vector<size_t>> roundLists;
    size_t roundCount = 0;
    const auto countLaterRounds = [&]() {
        // Counted per sheet and row (cells outside the sheets' rows, which the writes refuse,
        // in a map); each row's count is marked with the batch that counted it, so that no pass
        // clears them.
        struct RowCount {
            uint32_t batch, count;
        };
        static std::vector<std::vector<RowCount>> counts;
        static uint32_t batch = 0;
        if (++batch == 0) {
            for (std::vector<RowCount>& count : counts) count.clear();
            batch = 1;
        }
        if (counts.size() < SheetTable.size()) counts.resize(SheetTable.size());
        std::unordered_map<uint64_t, size_t> others;
        const int32_t lastSheetRow = LastSheetRow();
        for (const size_t i : later) {
            const CellWrite& w = writes[i];
            size_t round = 0;
            if (w.sheet >= 1 && w.sheet <= lastSheetRow && w.row >= 0 && w.row < 65536) {
                std::vector<RowCount>& count = counts[static_cast<size_t>(w.sheet)];
                if (count.empty()) count.assign(65536, RowCount{0, 0});
                RowCount& row = count[static_cast<size_t>(w.row)];
                if (row.batch != batch) row = {batch, 0};
                round = row.count++;
            } else {
                round = others[(uint64_t{static_cast<uint32_t>(w.sheet)} << 32) | static_cast<uint32_t>(w.row)]++;
            }
            if (round == roundCount) {
                if (roundCount == roundLists.size()) roundLists.emplace_back();
                roundLists[roundCount++].clear();
            }
            roundLists[round].push_back(i);
        }
    };

    // What the writes one by one start from, to go back to when a later round cannot be made
    // at once (taken once the first round's plan shows there are later ones: a plan changes
    // nothing); with one round, the stream replaced by the rebuild serves.
    static StreamBuffer spare;
    static StreamBuffer start;
    static std::vector<SheetRow> tables;
    tables.assign(SheetTable.begin(), SheetTable.end());
    const int32_t startLength = WorkbookStream.length;
    const SheetRow& lastSheet = SheetTable[static_cast<size_t>(std::min<int32_t>(SheetCount, LastSheetRow()))];
    int64_t lastEnd = int64_t{lastSheet.bofOffset} + lastSheet.length;
    int32_t size = streamSize;
    const int32_t startSize = size;

    static Round round;
    BatchRebuilds = 0;
    static std::vector<int32_t> deltas;
    deltas.assign(writes.size(), 0);
    bool applied = false;
    const auto takeBack = [&]() {
        if (!applied) return;
        if (!later.empty()) {
            std::swap(WorkbookStream.bytes, start);
            WorkbookStream.length = startLength;
        } else if (round.rebuiltInPlace()) {
            round.undoRebuild();
        } else {
            // The stream the rebuild replaced holds the round's field corrections.
            std::swap(WorkbookStream.bytes, spare);
            WorkbookStream.length = startLength;
            round.takeBackCorrections();
        }
        std::copy(tables.begin(), tables.end(), SheetTable.begin());
        StreamChanged();
    };
    for (size_t r = 0; r == 0 || r <= roundCount; ++r) {
        bool made = r == 0 ? round.plan(writes, nullptr, &later, deltas) : round.plan(writes, &roundLists[r - 1], nullptr, deltas);
        if (made && r == 0 && !later.empty()) {
            start.assign(WorkbookStream.bytes.begin(), WorkbookStream.bytes.begin() + WorkbookStream.length);
            countLaterRounds();
        }
        if (made) {
            round.apply(spare);
            ++BatchRebuilds;
            applied = true;
            made = round.confirmed();
        }
        if (!made) {
            takeBack();
            return WriteOneByOne(writes);
        }
    }
    // streamSize as the writes one by one leave it: it follows the last sheet's end once that
    // passed it or when the stream ended there.
    for (const int32_t delta : deltas) {
        if (delta == 0) continue;
        const int64_t before = lastEnd;
        lastEnd += delta;
        if (lastEnd > size || before == size) size = Clamp32(lastEnd);
    }
    streamSize = size;
    // A write whose size change takes the stream across MiniStreamCutoff in a damaged last sheet
    // is refused one by one (its save would measure that sheet otherwise); the writes one by one
    // find which.
    if (!SavedCopyKeepsTheLastSheet(startSize)) {
        takeBack();
        return WriteOneByOne(writes);
    }
    LastError.clear();
    return 0;
}

}  // namespace kalvex
