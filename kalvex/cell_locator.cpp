// Cell locator: finds the record of one cell without any table of cells in memory.
// From the sheet's BOF it reads the INDEX record, jumps to the DBCELL of the row's 32-row block,
// walks the block's ROW records to the row and scans the row's cell records to the column.
// Leaves CellLocation and LastLookup describing where it stopped; the cell decoder turns the
// record found into text, the cell writer inserts or replaces there.
//
// Two kinds of real files need more than the stored offsets:
// - Some writers store DBCELL row offsets that do not match their blocks. The first lookup
//   that uses a DBCELL checks its offsets once against the block's own records; where they
//   disagree, the rows' first cell records come from that walk instead.
// - Many writers leave INDEX and DBCELL out. For such a sheet one walk over its records finds
//   every row's ROW record and first cell record, and the lookup scans from there.
// Both are kept in the stream memory (kalvex/stream_memory.h) until the stream next changes.
#include "kalvex/cell_locator.h"

#include "kalvex/cell_decoder.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "kalvex/cell_decoder.h"
#include "kalvex/stream_memory.h"
#include "kalvex/workbook.h"

namespace kalvex {

namespace {

namespace Codes = RecordCodes;

// Set while LocateCellInPlace looks up: the cell record settled on is left in the stream when
// value decoding reads it there.
bool LeaveInPlace = false;

constexpr int32_t DbCellNextEntryFromHeader = RecordHeaderSize + Fields::DbCellRowOffsets + RowOffsetSize;
constexpr int32_t MulBlankFixedBytes = 6;    // row, first column, last column

// Records that belong to the cell record before them; the cell scan steps over them.
bool IsScanSkipped(uint16_t code) {
    return code == Codes::STRING || code == Codes::ARRAY || code == Codes::SHRFMLA ||
           code == Codes::SHRFMLA_BIFF4 || code == Codes::CONTINUE;
}

// Cell records a scan for a greater column steps over without anything to remember.
bool PassedWithoutEffect(uint16_t code) {
    return code == Codes::LABELSST || code == Codes::RK || code == Codes::RK_BIFF3 || code == Codes::NUMBER ||
           code == Codes::BLANK || code == Codes::BOOLERR || code == Codes::LABEL;
}

// Records that hold a cell, for sheets without INDEX, where the end of the cell records is
// the first record that is none of these, no ROW and none of the records stepped over.
bool IsCellRecord(uint16_t code) {
    switch (code) {
        case Codes::LABELSST: case Codes::RK: case Codes::RK_BIFF3: case Codes::NUMBER: case Codes::MULRK:
        case Codes::BLANK: case Codes::LABEL: case Codes::BOOLERR: case Codes::FORMULA:
        case Codes::FORMULA_BIFF2: case Codes::FORMULA_BIFF4: case Codes::MULBLANK: case Codes::RSTRING:
            return true;
        default:
            return false;
    }
}

bool BelongsToCellArea(uint16_t code) {
    return code == Codes::ROW || IsCellRecord(code) || IsScanSkipped(code) || code == Codes::TABLE;
}

bool IsFormula(uint16_t code) {
    return code == Codes::FORMULA || code == Codes::FORMULA_BIFF2 || code == Codes::FORMULA_BIFF4;
}

// Records a scan may take as the cell although they end the cells: the cell has no record.
bool IsEndRecord(uint16_t code) {
    return code == Codes::WINDOW2 || code == Codes::SELECTION || code == Codes::DBCELL;
}

// The stored DBCELL row offset i, 0 for an entry the record does not have. Read from
// RecordBuffer, where the lookup loaded the DBCELL's data.
int32_t DbCellEntry(int32_t dbCellLength, int32_t i) {
    const int64_t offset = Fields::DbCellRowOffsets + 2 * int64_t{i};
    if (offset + 2 > dbCellLength || offset + 2 > RecordBufferSize) return 0;
    return RecordWord(static_cast<int32_t>(offset));
}

// The same entry read from the stream, as a lookup that loaded the DBCELL would read it.
int32_t DbCellEntryInStream(int32_t dbCellPos, int32_t dbCellLength, int64_t i) {
    const int64_t entry = Fields::DbCellRowOffsets + 2 * i;
    if (entry + 2 > dbCellLength || entry + 2 > RecordBufferSize) return 0;
    return StreamU16At(Clamp32(int64_t{dbCellPos} + RecordHeaderSize + entry));
}

// Walks the block from its first ROW record to the DBCELL once and compares each ROW
// record's offset sum with the first cell record the walk finds for that row (for a row
// without cells: the first cell record of a later row, or the DBCELL). A block whose records
// do not end exactly at the DBCELL is left to the stored offsets.
BlockCheck CheckBlock(int32_t dbCellPos, int32_t firstRowPos) {
    BlockCheck check;
    const int32_t dbCellLength = StreamU16At(dbCellPos + 2);
    std::vector<uint16_t> rowNumbers;
    struct Cell { uint16_t row; int32_t pos; };
    std::vector<Cell> cells;
    bool landed = false;
    if (firstRowPos >= 0 && firstRowPos < dbCellPos && dbCellPos <= WorkbookStream.length) {
        // A block holds up to 32 rows: room for them at once.
        rowNumbers.reserve(RowsPerBlock);
        cells.reserve(RowsPerBlock);
        // The steps of a RecordStep walk, with the headers read in place: every header in
        // front of the DBCELL lies inside the stream. A record's first data field is read in
        // place too when it lies inside the stream (a record at the DBCELL's end may lack it).
        const uint8_t* bytes = WorkbookStream.bytes.data();
        const int64_t streamLength = WorkbookStream.length;
        const auto u16 = [bytes](int64_t at) { return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8)); };
        const auto firstField = [&](int64_t at) {
            const int64_t field = at + RecordHeaderSize;
            return field + 2 <= streamLength ? u16(field) : StreamU16At(Clamp32(field));
        };
        int64_t pos = firstRowPos;
        for (; pos + RecordHeaderSize <= dbCellPos && u16(pos) == Codes::ROW; pos += RecordHeaderSize + u16(pos + 2))
            rowNumbers.push_back(firstField(pos));
        // A row's first cell record is the first one of its row or a greater one, which is
        // always a cell of a greater row than every cell before it: only those are listed.
        int32_t greatestListed = -1;
        for (; pos + RecordHeaderSize <= dbCellPos; pos += RecordHeaderSize + u16(pos + 2)) {
            if (IsScanSkipped(u16(pos))) continue;
            const uint16_t cellRow = firstField(pos);
            if (cellRow > greatestListed) {
                cells.push_back({cellRow, Clamp32(pos)});
                greatestListed = cellRow;
            }
        }
        landed = pos == dbCellPos;
    }
    if (landed) {
        check.firstRow = firstRowPos;
        check.firstCells.reserve(rowNumbers.size());
        const int64_t base = int64_t{firstRowPos} + RowRecordSize;
        int64_t sum = 0;
        size_t next = 0;
        for (size_t i = 0; i < rowNumbers.size(); ++i) {
            if (i > 0 && rowNumbers[i] < rowNumbers[i - 1]) next = 0;
            while (next < cells.size() && cells[next].row < rowNumbers[i]) ++next;
            const int32_t found = next < cells.size() ? cells[next].pos : dbCellPos;
            check.firstCells.push_back(found);
            sum += DbCellEntryInStream(dbCellPos, dbCellLength, static_cast<int64_t>(i));
            if (base + sum != found) check.consistent = false;
        }
        check.rows = std::move(rowNumbers);
    }
    if (!landed) check.consistent = true;
    return check;
}

const BlockCheck& CheckedBlock(int32_t dbCellPos, int32_t firstRowPos) {
    auto found = Memory.blocks.find(dbCellPos);
    if (found == Memory.blocks.end())
        found = Memory.blocks.emplace(dbCellPos, CheckBlock(dbCellPos, firstRowPos)).first;
    return found->second;
}

// One walk over a sheet without INDEX: its cell area runs from the first ROW or cell record
// to the first record that belongs to neither (WINDOW2, an embedded chart's BOF, the EOF). The
// walk takes the sheet's records one by one (the INDEX search hands them over as it steps), so
// that a sheet without INDEX is walked once.
class RowTableWalk {
public:
    RowTableWalk(const SheetRow& sheet, SheetRows& out)
        : out_(out), end_(std::min<int64_t>(int64_t{sheet.bofOffset} + sheet.length, WorkbookStream.length)) {
        out.rows.clear();
        out.closed = false;
        out.hasRowRecords = false;
        out.cellAreaEnd = Clamp32(std::max<int64_t>(int64_t{sheet.bofOffset} + sheet.length - RecordHeaderSize, sheet.bofOffset));
    }
    // A walk given up without finish() (the INDEX search found INDEX behind the cell area)
    // leaves the slots empty too: the next walk, of any sheet, starts from empty slots.
    ~RowTableWalk() {
        for (int32_t row = lowest_; row <= highest_; ++row) Slots()[static_cast<size_t>(row)] = Slot{};
    }
    RowTableWalk(const RowTableWalk&) = delete;
    RowTableWalk& operator=(const RowTableWalk&) = delete;

    // The next record of the sheet's walk, from the one after its BOF on; false once the walk
    // has ended (the record is not taken then).
    bool take(const RecordStep& r) {
        if (done_ || !r.headerBefore(end_)) return !(done_ = true);
        const uint16_t code = r.code;
        if (code == Codes::BOF) ++depth_;
        const bool holdsRow = code == Codes::ROW || IsCellRecord(code);
        // BelongsToCellArea, with the first two of its questions answered already.
        if (depth_ == 0 && inArea_ && !(holdsRow || IsScanSkipped(code) || code == Codes::TABLE)) return close(r);
        if (code == Codes::EOF_) {
            if (depth_ == 0) return close(r);
            --depth_;
        } else if (depth_ == 0 && holdsRow) {
            const uint16_t row = r.u16(Fields::CellRow);
            Slot& slot = Slots()[row];
            int32_t& first = code == Codes::ROW ? slot.rowRecordPos : slot.firstCellPos;
            if (first == 0) first = r.at();
            lowest_ = std::min<int32_t>(lowest_, row);
            highest_ = std::max<int32_t>(highest_, row);
            inArea_ = true;
        }
        return true;
    }

    // Puts the rows met into the table, in row order, and leaves the slots empty again.
    void finish() {
        for (int32_t row = lowest_; row <= highest_; ++row) {
            Slot& slot = Slots()[static_cast<size_t>(row)];
            if (slot.rowRecordPos != 0) out_.hasRowRecords = true;
            if (slot.rowRecordPos != 0 || slot.firstCellPos != 0)
                out_.rows.push_back({static_cast<uint16_t>(row), slot.rowRecordPos, slot.firstCellPos});
            slot = Slot{};
        }
        lowest_ = 65536;
        highest_ = -1;
    }

private:
    // Row numbers are 16-bit: one slot per possible row holds its first ROW record and first
    // cell record as the walk meets them, whatever order the rows come in.
    struct Slot {
        int32_t rowRecordPos = 0, firstCellPos = 0;
    };
    static std::vector<Slot>& Slots() {
        static std::vector<Slot> slots(65536);
        return slots;
    }
    bool close(const RecordStep& r) {
        out_.cellAreaEnd = r.at();
        out_.closed = true;
        done_ = true;
        return false;
    }
    SheetRows& out_;
    int64_t end_;
    int32_t depth_ = 0;  // substreams embedded in the sheet (charts) are stepped over whole
    bool inArea_ = false, done_ = false;
    int32_t lowest_ = 65536, highest_ = -1;
};

void BuildSheetRows(const SheetRow& sheet, SheetRows& out) {
    RowTableWalk walk(sheet, out);
    RecordStep r(sheet.bofOffset);
    for (r.next(); walk.take(r); r.next()) {
    }
    walk.finish();
}

SheetRows& BuiltSheetRows(int32_t sheet) {
    FitStreamMemory();
    SheetRows& rows = Memory.sheets[static_cast<size_t>(sheet)];
    if (!rows.built) {
        BuildSheetRows(SheetTable[sheet], rows);
        rows.built = true;
    }
    return rows;
}

// The ROW records from firstRowPos on, as a lookup's ROW walk steps over them, listed once
// for the block (not valid when there are more than MaxListedRows of them).
const BlockRowRecords& ListedRowRecords(int32_t firstRowPos) {
    BlockRowRecords& listed = Memory.rowRecords;
    if (listed.valid && listed.firstRow == firstRowPos) return listed;
    // Listed at the second lookup in a row of the same block: a lookup of a lone cell walks only
    // up to its row.
    if (listed.asked != firstRowPos) {
        listed.asked = firstRowPos;
        listed.valid = false;
        return listed;
    }
    listed.rows.clear();
    listed.firstRow = firstRowPos;
    RecordStep r(firstRowPos);
    for (; r.code == Codes::ROW && listed.rows.size() <= MaxListedRows; r.next())
        listed.rows.push_back({r.at(), r.u16(Fields::RowNumber)});
    listed.end = r.at();
    listed.valid = listed.rows.size() <= MaxListedRows;
    return listed;
}

bool Refuse(LookupFault fault, const char* message) {
    LastError = message;
    LastLookup.outcome = LookupOutcome::Refused;
    LastLookup.fault = fault;
    return false;
}

// The scan ends without a record of the cell: a new record goes at insertPos.
bool NoRecord(LookupOutcome outcome, int32_t insertPos) {
    LastLookup.outcome = outcome;
    LastLookup.insertPos = insertPos;
    return false;
}

// The scan settled on the current record (loaded): what it is for the cell and, for a
// FORMULA, what replacing it would leave behind.
bool Settle(int32_t col, int32_t firstCol) {
    const uint16_t code = RecordCode;
    if (code == Codes::MULRK) {
        LastLookup.outcome = LookupOutcome::MulRkValue;
        CellLocation.MulRkValuePos = RecordStart + RecordHeaderSize + MulRkValueField(RecordLength, firstCol, col);
        return true;
    }
    if (IsEndRecord(code)) {
        LastLookup.outcome = LookupOutcome::EndRecord;
        LastLookup.insertPos = RecordStart;
        return true;
    }
    LastLookup.outcome = LookupOutcome::ExistingRecord;
    if (IsFormula(code)) {
        const uint16_t next = StreamU16At(RecordEnd);
        LastLookup.formulaSharedOrArray = next == Codes::ARRAY || next == Codes::SHRFMLA ||
                                          next == Codes::SHRFMLA_BIFF4 || next == Codes::TABLE;
        if (next == Codes::STRING) LastLookup.formulaStringSize = StreamU16At(RecordEnd + 2) + RecordHeaderSize;
    }
    return true;
}

// A cell record of the row as the scan's in-place step reads it: one of the records value
// decoding reads in place, lying whole in the stream (ReadUsualRecord), with the RK value
// field of the column for a MULRK (-1 when the column is not one of its own).
struct UsualRecord {
    int32_t at = 0;
    uint16_t code = 0, length = 0;
    int32_t end = 0, column = 0, xf = 0, mulRkValue = -1;
};

[[gnu::always_inline]] inline bool ReadUsualRecord(int32_t at, int32_t row, int32_t col, bool indexed, int32_t dbCellPos, UsualRecord& r) {
    const int64_t length = WorkbookStream.length;
    if (at < 0 || int64_t{at} + RecordHeaderSize > length || (indexed && at == dbCellPos)) return false;
    const uint8_t* record = WorkbookStream.bytes.data() + at;
    const auto u16 = [](const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); };
    r.code = u16(record);
    r.length = u16(record + 2);
    const int64_t end = int64_t{at} + RecordHeaderSize + r.length;
    if (end > length || !DecodesInPlace(r.code, r.length)) return false;
    const uint8_t* data = record + RecordHeaderSize;
    if (u16(data + Fields::CellRow) != row) return false;
    r.at = at;
    r.end = static_cast<int32_t>(end);
    r.column = u16(data + Fields::CellColumn);
    r.xf = u16(data + Fields::CellXf);
    r.mulRkValue = r.code == Codes::MULRK && r.column <= col ? MulRkValueField(r.length, r.column, col) : -1;
    return true;
}

// Whether the scan settles on the record for the column: the column's own, or a MULRK holding it.
inline bool SettlesFor(const UsualRecord& r, int32_t col) {
    return r.code == Codes::MULRK ? r.mulRkValue >= 0 : r.column == col;
}

// Whether the scan ends after the record: it reaches the block's DBCELL, or the stream's end.
bool EndsScan(const UsualRecord& r, bool indexed, int32_t dbCellPos) {
    return indexed ? int64_t{r.end} > int64_t{dbCellPos} - RecordHeaderSize
                   : int64_t{r.end} + RecordHeaderSize > WorkbookStream.length;
}

// What ScanRow's step leaves on entering the record and finding it of the row.
[[gnu::always_inline]] inline void EnterUsual(const UsualRecord& r, ScanMemo& memo) {
    RecordStart = r.at;
    SetStreamPosition(r.at + RecordHeaderSize);
    RecordCode = r.code;
    RecordLength = r.length;
    RecordEnd = r.end;
    memo.resumeAt = r.at;
    memo.lastOwnEnd = r.end;
    CellLocation.CellXf = r.xf;
    CellLocation.CellRecordPos = r.at;
    LastLookup.recordSize = r.length + RecordHeaderSize;
}

// The scan's first step when it settles at once, in place: the record where the scan starts
// or resumes is the column's own LABELSST, RK, NUMBER or BLANK record, or a MULRK holding the
// column, of the row and lying whole in the stream, as it is for each cell of a row read
// column by column; or such a record follows a MULRK of the row that ends before the column
// (a MULRK of two columns and the record after it). Leaves what those steps of ScanRow leave;
// false, leaving nothing, for any other records (the scan then takes its steps as usual).
bool SettleInPlaceAt(int32_t at, int32_t row, int32_t col, bool indexed, int32_t dbCellPos, ScanMemo& memo) {
    UsualRecord first, settled;
    if (!ReadUsualRecord(at, row, col, indexed, dbCellPos, first)) return false;
    const bool passesMulRk = !SettlesFor(first, col);
    if (passesMulRk) {
        if (first.code != Codes::MULRK || first.column >= col || EndsScan(first, indexed, dbCellPos)) return false;
        if (!ReadUsualRecord(first.end, row, col, indexed, dbCellPos, settled) || !SettlesFor(settled, col)) return false;
        // The MULRK passed: its data loaded, as the scan loads every record it hands over and
        // does not settle on, and remembered for the greater columns.
        EnterUsual(first, memo);
        LoadCellRecordData();
        LastLookup.recordInFront = first.at;
        memo.passedMulRk = true;
        memo.mulRkXf = first.xf;
        memo.mulRkPos = first.at;
        memo.mulRkSize = first.length + RecordHeaderSize;
    } else {
        settled = first;
    }
    EnterUsual(settled, memo);
    CellDataInPlace = true;
    if (settled.code == Codes::MULRK) {
        LastLookup.outcome = LookupOutcome::MulRkValue;
        CellLocation.MulRkValuePos = settled.at + RecordHeaderSize + settled.mulRkValue;
    } else {
        // A greater column resumes after the record, unless the record ends the scan.
        if (!EndsScan(settled, indexed, dbCellPos)) memo.resumeAt = settled.end;
        LastLookup.outcome = LookupOutcome::ExistingRecord;
    }
    return true;
}

// The row's cell records from `firstCell` up to the column. `indexed` chooses how the scan
// ends: at the block's DBCELL, or at the first record after the sheet's cell area. A record
// the scan passes for one column is passed for every greater column too, so a lookup of a
// greater column of the same row resumes where the last scan stopped, with the effects of the
// passed records applied as a scan from the row's first cell would have them: the last MULRK
// looked at (CellXf, CellRecordPos) and the MULBLANK records that may cover the column.
bool ScanRowSteps(int32_t row, int32_t col, bool indexed, int32_t dbCellPos, ScanMemo& memo);
bool ScanRow(int32_t sheet, int32_t row, int32_t col, int32_t firstCell, bool indexed, int32_t dbCellPos) {
    ScanMemo& memo = Memory.scan;
    if (memo.valid && memo.sheet == sheet && memo.row == row && memo.col < col) {
        if (memo.passedMulRk) {
            CellLocation.CellXf = memo.mulRkXf;
            CellLocation.CellRecordPos = memo.mulRkPos;
            LastLookup.recordSize = memo.mulRkSize;
        }
        for (const PassedMulBlank& m : memo.mulBlanks) {
            if (m.firstCol <= col && col < m.firstCol + m.count) {
                LastLookup.mulBlankPos = m.pos;
                LastLookup.mulBlankSize = m.size;
            }
        }
    } else {
        memo.valid = true;
        memo.sheet = sheet;
        memo.row = row;
        memo.resumeAt = firstCell;
        memo.passedMulRk = false;
        memo.mulRkXf = memo.mulRkPos = memo.mulRkSize = 0;
        memo.mulBlanks.clear();
        memo.lastOwnEnd = 0;
    }
    memo.col = col;
    if (LeaveInPlace && SettleInPlaceAt(memo.resumeAt, row, col, indexed, dbCellPos, memo)) return true;
    return ScanRowSteps(row, col, indexed, dbCellPos, memo);
}

// ScanRow's steps from memo.resumeAt on, record by record: a function of its own, so that
// a lookup that SettleInPlaceAt settles does not pay for setting up this loop.
[[gnu::noinline]] bool ScanRowSteps(int32_t row, int32_t col, bool indexed, int32_t dbCellPos, ScanMemo& memo) {
    RecordStep r(memo.resumeAt);
    int32_t& lastOwnEnd = memo.lastOwnEnd;
    int32_t inFront = 0, examined = 0;  // the record examined before this one, and this one
    for (;; r.next()) {
        EnterRecord(r);
        inFront = examined;
        examined = RecordStart;
        memo.resumeAt = RecordStart;
        // A row without cells that ends its block starts its scan at the block's DBCELL: the
        // row has no records (the DBCELL's fields are no cell's row and column).
        if (indexed && RecordStart == dbCellPos) return NoRecord(LookupOutcome::BlockEnd, dbCellPos);
        const uint16_t code = RecordCode;
        bool handled = false;
        // The usual cell records belong to the cell area and are none of the records stepped
        // over: only the others need the checks.
        if (!PassedWithoutEffect(code)) {
            if (!indexed && !BelongsToCellArea(code)) return NoRecord(LookupOutcome::CellAreaEnd, RecordStart);
            if (IsScanSkipped(code) || (!indexed && code == Codes::TABLE)) {
                if (lastOwnEnd == RecordStart) lastOwnEnd = RecordEnd;  // a FORMULA's STRING, ...
                handled = true;
            } else if (!indexed && code == Codes::ROW) {
                handled = true;
            }
        }
        if (!handled) {
            // Row, column and XF come from the stream; the data is loaded for decoding only.
            // A record too short for them reads them from RecordBuffer after loading it.
            const int32_t data = RecordStart + RecordHeaderSize;
            const bool whole = RecordLength >= Fields::CellXf + 2;
            if (!whole) LoadCellRecordData();
            const uint16_t rowField = whole ? StreamU16At(data + Fields::CellRow) : RecordWord(Fields::CellRow);
            if (rowField != row) {
                LastError = "Col not found/defined";
                LastLookup.fault = LookupFault::OtherRow;
                // Without INDEX, ROW records may stand between rows: a new cell goes right
                // after the row's own records when it has any.
                return NoRecord(LookupOutcome::OtherRow, (!indexed && lastOwnEnd != 0) ? lastOwnEnd : RecordStart);
            }
            lastOwnEnd = RecordEnd;
            const int32_t column = whole ? StreamU16At(data + Fields::CellColumn) : RecordWord(Fields::CellColumn);
            if (code == Codes::MULBLANK) {
                const int32_t count = std::max(0, (RecordLength - MulBlankFixedBytes) / 2);
                if (column <= col && col < column + count) {
                    LastLookup.mulBlankPos = RecordStart;
                    LastLookup.mulBlankSize = RecordLength + RecordHeaderSize;
                }
                if (memo.mulBlanks.empty() || memo.mulBlanks.back().pos != RecordStart)
                    memo.mulBlanks.push_back({RecordStart, RecordLength + RecordHeaderSize, column, count});
            }
            if (column > col) return NoRecord(LookupOutcome::GreaterColumn, RecordStart);
            if (column == col || code == Codes::MULRK) {
                CellLocation.CellXf = whole ? StreamU16At(data + Fields::CellXf) : RecordWord(Fields::CellXf);
                CellLocation.CellRecordPos = RecordStart;
                LastLookup.recordSize = RecordLength + RecordHeaderSize;
                // A MULBLANK holds no value, a MULRK ending before the column not this one: the
                // scan goes on past them.
                const bool settles = code == Codes::MULRK ? MulRkValueField(RecordLength, column, col) >= 0
                                                          : code != Codes::MULBLANK;
                if (whole) {
                    // Value decoding reads the usual records in place for LocateCellInPlace.
                    if (settles && LeaveInPlace && RecordEnd <= WorkbookStream.length && DecodesInPlace(code, RecordLength))
                        CellDataInPlace = true;
                    else
                        LoadCellRecordData();
                }
                if (settles) {
                    // A lookup of a greater column passes this record without effect: it
                    // resumes after it, unless the record ends the scan.
                    const bool endsScan = indexed ? int64_t{RecordEnd} > int64_t{dbCellPos} - RecordHeaderSize
                                                  : int64_t{RecordEnd} + RecordHeaderSize > WorkbookStream.length;
                    if (PassedWithoutEffect(code) && !endsScan) memo.resumeAt = RecordEnd;
                    LastLookup.recordInFront = inFront;
                    return Settle(col, column);
                }
                if (code == Codes::MULRK && column < col) {
                    memo.passedMulRk = true;
                    memo.mulRkXf = CellLocation.CellXf;
                    memo.mulRkPos = RecordStart;
                    memo.mulRkSize = LastLookup.recordSize;
                }
            }
        }
        if (indexed) {
            if (int64_t{RecordEnd} > int64_t{dbCellPos} - RecordHeaderSize) {
                // A new record goes in front of the DBCELL only when the block's last record
                // ends there; one that claims bytes past it (a damaged block) would hide it.
                SetStreamPosition(RecordEnd);
                return NoRecord(LookupOutcome::BlockEnd, RecordEnd == dbCellPos ? dbCellPos : 0);
            }
        } else if (int64_t{RecordEnd} + RecordHeaderSize > WorkbookStream.length) {
            SetStreamPosition(RecordEnd);
            return NoRecord(LookupOutcome::CellAreaEnd, RecordEnd <= WorkbookStream.length ? RecordEnd : 0);
        }
    }
}

// Where the scan of a row without cells of its own starts: the first cell record of a later row
// (the lowest offset among them), or the cell area's end.
// For each entry of a sheet's row table, the lowest first cell of the rows from it on (the
// cell area's end where none has cells), made once for the table as it stands: lookups of the
// rows without cells that a growth adds ask for it row after row. The table changes only with
// the stream, so the stream's version and the table's size tell whether it is still the same.
struct LaterCells {
    uint64_t version = 0;
    size_t size = SIZE_MAX;
    int32_t cellAreaEnd = 0;
    std::vector<int32_t> lowest;  // lowest[i]: over rows i, i + 1, ...; lowest[size]: the end
};

const std::vector<int32_t>& LowestLaterCells(int32_t sheet, const SheetRows& rows) {
    static std::vector<LaterCells> bySheet;
    if (bySheet.size() <= static_cast<size_t>(sheet)) bySheet.resize(static_cast<size_t>(sheet) + 1);
    LaterCells& later = bySheet[static_cast<size_t>(sheet)];
    if (later.version != StreamVersion || later.size != rows.rows.size() || later.cellAreaEnd != rows.cellAreaEnd) {
        later.version = StreamVersion;
        later.size = rows.rows.size();
        later.cellAreaEnd = rows.cellAreaEnd;
        later.lowest.resize(rows.rows.size() + 1);
        later.lowest[rows.rows.size()] = rows.cellAreaEnd;
        for (size_t i = rows.rows.size(); i-- > 0;) {
            const int32_t cell = rows.rows[i].firstCellPos;
            later.lowest[i] = cell != 0 ? std::min(later.lowest[i + 1], cell) : later.lowest[i + 1];
        }
    }
    return later.lowest;
}

int32_t NextCellPos(int32_t sheet, const SheetRows& rows, std::vector<RowEntry>::const_iterator row) {
    return LowestLaterCells(sheet, rows)[static_cast<size_t>(row - rows.rows.begin()) + 1];
}

// What a lookup of a sheet without INDEX leaves of the steps it has no INDEX and DBCELL for.
void LeaveNoIndexSteps() {
    CellLocation.IndexRecordEnd = 0;
    CellLocation.IndexEntryPos = 0;
    CellLocation.DbCellPos = 0;
    CellLocation.DbCellDataPos = 0;
    CellLocation.NextRowEntryPos = 0;
    LastLookup.indexed = false;
}

// A sheet without INDEX: the row comes from the sheet's row table.
// `rows` is the sheet's memory, fitted to SheetTable.
bool LocateWithoutIndex(int32_t sheet, int32_t row, int32_t col, SheetRows& rows) {
    if (!rows.built) {
        BuildSheetRows(SheetTable[sheet], rows);
        rows.built = true;
    }
    LeaveNoIndexSteps();
    // The row looked up last, or the one after it, before a search of the whole table (the
    // table has one entry per row).
    const auto begin = rows.rows.begin();
    const size_t hint = rows.lastFound;
    auto found = rows.rows.end();
    if (hint < rows.rows.size() && rows.rows[hint].row == row) found = begin + static_cast<std::ptrdiff_t>(hint);
    else if (hint + 1 < rows.rows.size() && rows.rows[hint + 1].row == row) found = begin + static_cast<std::ptrdiff_t>(hint + 1);
    else found = std::lower_bound(begin, rows.rows.end(), row, [](const RowEntry& e, int32_t r) { return e.row < r; });
    rows.lastFound = static_cast<size_t>(found - begin);
    const bool exact = found != rows.rows.end() && found->row == row;
    CellLocation.RowRecordPos = exact ? found->rowRecordPos : 0;
    LastLookup.rowHasRowRecord = CellLocation.RowRecordPos != 0;
    if (!exact || (found->rowRecordPos == 0 && found->firstCellPos == 0)) {
        if (!LookupForGrowth) return Refuse(LookupFault::RowNotDefined, "Row not defined");
        // A write that may grow the sheet: the row's cells go where its records would be, in
        // front of the first cell of a later row, or at the cell area's end.
        const int32_t later = LowestLaterCells(sheet, rows)[static_cast<size_t>(found - rows.rows.begin())];
        RecordStart = later;
        return ScanRow(sheet, row, col, later, false, 0);
    }
    const int32_t firstCell = found->firstCellPos != 0 ? found->firstCellPos : NextCellPos(sheet, rows, found);
    RecordStart = firstCell;
    RowPath& path = Memory.rowPath;
    path = RowPath{true, sheet, row, CellLocation, firstCell};
    path.indexed = false;
    path.tableEntry = rows.lastFound;
    return ScanRow(sheet, row, col, firstCell, false, 0);
}

}  // namespace

bool DbCellOffsetsConsistent(int32_t dbCellPos, int32_t firstRowPos, int32_t rowIndex,
                             int32_t* firstCellPos) {
    const BlockCheck& check = CheckedBlock(dbCellPos, firstRowPos);
    if (firstCellPos != nullptr && rowIndex >= 0 &&
        static_cast<size_t>(rowIndex) < check.firstCells.size())
        *firstCellPos = check.firstCells[static_cast<size_t>(rowIndex)];
    return check.consistent;
}

std::vector<BlockRowStart> BlockRowStarts(int32_t dbCellPos, int32_t firstRowPos) {
    std::vector<BlockRowStart> starts;
    BlockRowStarts(dbCellPos, firstRowPos, starts);
    return starts;
}

void BlockRowStarts(int32_t dbCellPos, int32_t firstRowPos, std::vector<BlockRowStart>& starts) {
    starts.clear();
    if (firstRowPos < 0 || firstRowPos >= dbCellPos) return;
    const BlockCheck& check = CheckedBlock(dbCellPos, firstRowPos);
    // A walk that landed on the DBCELL from this first ROW record listed the row of each ROW
    // record in front of the first cell: the records the ROW walk takes (the same headers in
    // front of the DBCELL, the same first data field). Its rows serve without the walk.
    if (!check.firstCells.empty() && check.firstRow == firstRowPos && check.rows.size() == check.firstCells.size()) {
        const int32_t dbCellLength = StreamU16At(dbCellPos + 2);
        const int64_t base = int64_t{firstRowPos} + RowRecordSize;
        int64_t sum = 0;
        starts.resize(check.rows.size());
        for (size_t i = 0; i < starts.size(); ++i) {
            sum += DbCellEntryInStream(dbCellPos, dbCellLength, static_cast<int64_t>(i));
            starts[i] = {check.rows[i], check.consistent ? Clamp32(base + sum) : check.firstCells[i]};
        }
        return;
    }
    BlockRowStartsByWalk(dbCellPos, firstRowPos, starts);
}

void BlockRowStartsByWalk(int32_t dbCellPos, int32_t firstRowPos, std::vector<BlockRowStart>& starts) {
    starts.clear();
    if (firstRowPos < 0 || firstRowPos >= dbCellPos) return;
    const BlockCheck& check = CheckedBlock(dbCellPos, firstRowPos);
    const int32_t dbCellLength = StreamU16At(dbCellPos + 2);
    const int64_t base = int64_t{firstRowPos} + RowRecordSize;
    int64_t sum = 0;
    // The same ROW walk and offset sums as a lookup's, from the stream instead of RecordBuffer.
    RecordStep r(firstRowPos);
    for (size_t i = 0; r.headerBefore(dbCellPos) && r.code == Codes::ROW; ++i, r.next()) {
        sum += DbCellEntryInStream(dbCellPos, dbCellLength, static_cast<int64_t>(i));
        const int32_t walked = i < check.firstCells.size() ? check.firstCells[i] : 0;
        starts.push_back({r.u16(Fields::RowNumber), check.consistent ? Clamp32(base + sum) : walked});
    }
}

uint16_t ScannedCellField(int32_t record, int32_t field) {
    const uint16_t length = StreamU16At(record + 2);
    const int64_t at = int64_t{record} + RecordHeaderSize + field;
    return static_cast<uint16_t>((length >= field + 1 ? StreamU8At(Clamp32(at)) : 0) |
                                 (length >= field + 2 ? StreamU8At(Clamp32(at + 1)) << 8 : 0));
}

int32_t ScanRowRecords(int32_t firstCell, int32_t dbCellPos, uint16_t row, std::vector<int32_t>& records) {
    records.clear();
    // The same steps as ScanRow in an indexed sheet; every step passes at least a header.
    RecordStep r(firstCell);
    for (; r.headerBefore(WorkbookStream.length); r.next()) {
        if (r.pos == dbCellPos) return r.at();  // a row without cells at the block's end
        if (!IsScanSkipped(r.code)) {
            if (ScannedCellField(r.at(), Fields::CellRow) != row) return r.at();
            records.push_back(r.at());
        }
        if (r.end() > int64_t{dbCellPos} - RecordHeaderSize) return Clamp32(r.end());
    }
    return Clamp32(r.pos);
}

const SheetRows& RowTableOf(int32_t sheet) {
    static const SheetRows none;
    if (sheet < 1 || sheet > LastSheetRow()) return none;
    return BuiltSheetRows(sheet);
}

bool CellAreaClosed(int32_t sheet) {
    if (sheet < 1 || sheet > LastSheetRow()) return false;
    return BuiltSheetRows(sheet).closed;
}

bool RowTableMatchesAWalk(int32_t sheet) {
    if (sheet < 0 || sheet > LastSheetRow() || static_cast<size_t>(sheet) >= Memory.sheets.size()) return true;
    const SheetRows& kept = Memory.sheets[static_cast<size_t>(sheet)];
    if (!kept.built || kept.hasIndex) return true;
    SheetRows fresh;
    BuildSheetRows(SheetTable[sheet], fresh);
    if (fresh.cellAreaEnd != kept.cellAreaEnd || fresh.rows.size() != kept.rows.size()) return false;
    for (size_t i = 0; i < fresh.rows.size(); ++i) {
        const RowEntry& a = fresh.rows[i];
        const RowEntry& b = kept.rows[i];
        if (a.row != b.row || a.rowRecordPos != b.rowRecordPos || a.firstCellPos != b.firstCellPos) return false;
    }
    return true;
}

bool BlockChecksMatchAWalk() {
    for (const auto& [dbCell, kept] : Memory.blocks) {
        if (kept.firstCells.empty()) continue;  // not landed: nothing but the verdict is kept
        const BlockCheck fresh = CheckBlock(dbCell, kept.firstRow);
        if (fresh.consistent != kept.consistent || fresh.firstCells != kept.firstCells || fresh.rows != kept.rows) return false;
    }
    return true;
}

bool LocateCellInPlace(int32_t sheet, int32_t row, int32_t col) {
    LeaveInPlace = true;
    const bool found = LocateCell(sheet, row, col);
    LeaveInPlace = false;
    return found;
}

namespace {

bool LocateFromSheet(int32_t sheet, int32_t row, int32_t col);

// LocateWithoutIndex of the row its last lookup found in the table of rows (at the table entry
// the path keeps): what the lookup leaves before the row's scan, as it left it then.
bool LocateRowOfTable(int32_t sheet, int32_t row, int32_t col, const RowPath& path) {
    if (static_cast<size_t>(sheet) >= Memory.sheets.size()) return LocateFromSheet(sheet, row, col);
    LeaveNoIndexSteps();
    Memory.sheets[static_cast<size_t>(sheet)].lastFound = path.tableEntry;
    CellLocation.RowRecordPos = path.location.RowRecordPos;
    LastLookup.rowHasRowRecord = CellLocation.RowRecordPos != 0;
    RecordStart = path.firstCell;
    return ScanRow(sheet, row, col, path.firstCell, false, 0);
}

}  // namespace

bool LocateCell(int32_t sheet, int32_t row, int32_t col) {
    CellDataInPlace = false;
    LastError.clear();
    LastLookup = LookupResult{};
    if (sheet > SheetCount || sheet < 0) return Refuse(LookupFault::SheetIndexTooBig, "Sheet index too big");
    const SheetRow& sheetRow = SheetTable[sheet];
    if (row < sheetRow.firstRow || row >= sheetRow.rowLimit) return Refuse(LookupFault::RowOutOfBounds, "Row out of bounds");
    if (col < 0 || col > MaxColumn) return Refuse(LookupFault::ColOutOfBounds, "Col out of bounds");

    const RowPath& path = Memory.rowPath;
    if (path.valid && path.sheet == sheet && path.row == row && !path.indexed) return LocateRowOfTable(sheet, row, col, path);
    if (path.valid && path.sheet == sheet && path.row == row) {
        CellLocation.IndexRecordEnd = path.location.IndexRecordEnd;
        CellLocation.IndexEntryPos = path.location.IndexEntryPos;
        CellLocation.DbCellPos = path.location.DbCellPos;
        CellLocation.DbCellDataPos = path.location.DbCellDataPos;
        CellLocation.RowRecordPos = path.location.RowRecordPos;
        CellLocation.NextRowEntryPos = path.location.NextRowEntryPos;
        LastLookup.indexed = true;
        LastLookup.dbCellTrusted = path.dbCellTrusted;
        LastLookup.rowHasRowRecord = true;
        RecordStart = path.firstCell;
        return ScanRow(sheet, row, col, path.firstCell, true, path.location.DbCellPos);
    }
    return LocateFromSheet(sheet, row, col);
}

namespace {

// LocateCell for a row other than the one reached last, from the sheet's INDEX or its table of
// rows; a function of its own, so that a lookup of the row reached last stays a short call.
[[gnu::noinline]] bool LocateFromSheet(int32_t sheet, int32_t row, int32_t col) {
    const SheetRow& sheetRow = SheetTable[sheet];
    const RowPath& path = Memory.rowPath;
    FitStreamMemory();
    // INDEX search, from just past the BOF record (by its own length: a damaged BOF longer
    // than 16 data bytes must not be searched inside) to the end of the substream.
    // The records it passes build the table of rows at the same time, for the sheet without
    // INDEX it may turn out to be.
    const int64_t substreamEnd = int64_t{sheetRow.bofOffset} + sheetRow.length;
    SheetRows& rows = Memory.sheets[static_cast<size_t>(sheet)];
    if (!rows.hasIndex) return LocateWithoutIndex(sheet, row, col, rows);
    RecordStep index(rows.indexPos != 0 ? rows.indexPos : sheetRow.bofOffset);
    if (rows.indexPos == 0) index.next();
    // The walk starts only when the sheet has no table yet: a table made before (the writer
    // may ask for one first) is kept, not emptied by a walk that does not run.
    bool walking = !rows.built && rows.indexPos == 0;
    std::optional<RowTableWalk> walk;
    if (walking) walk.emplace(sheetRow, rows);
    for (;;) {
        CellLocation.IndexRecordEnd = Clamp32(index.end());
        if (index.code == Codes::INDEX) break;
        walking = walking && walk->take(index);
        index.next();
        if (index.pos >= substreamEnd) {
            while (walking && walk->take(index)) index.next();  // the walk may reach further
            if (walk) {
                walk->finish();
                rows.built = true;
            }
            rows.hasIndex = false;
            return LocateWithoutIndex(sheet, row, col, rows);
        }
    }
    if (walk) {
        walk->finish();  // empties the slots; the sheet has INDEX, so no table is kept
        rows.rows.clear();
    }
    rows.indexPos = index.at();
    LastLookup.indexed = true;
    if (index.i32(0) != 0) return Refuse(LookupFault::BadIndexRecord, "Bad Index record format");
    const int32_t indexFirstRow = index.i32(Fields::IndexFirstRow);
    if (indexFirstRow != sheetRow.firstRow) return Refuse(LookupFault::IndexDimensionsDisagree, "Index and Dimensions disagree");
    if (index.i32(Fields::IndexRowLimit) != sheetRow.rowLimit)
        return Refuse(LookupFault::IndexDimensionsDisagree, "Index and Dimensions disagree");

    // The row's 32-row block and its DBCELL.
    const int64_t block = (int64_t{row} - indexFirstRow) / RowsPerBlock;
    // The block's 4-byte pointer must lie inside the record's data, not in the bytes behind it.
    if (index.length < Fields::IndexDbCellPointers + 4 * (block + 1))
        return Refuse(LookupFault::IndexRecordTooShort, "Index record too short");
    CellLocation.IndexEntryPos = Clamp32(index.data() + Fields::IndexDbCellPointers + 4 * block);
    const int32_t pointer = StreamI32At(CellLocation.IndexEntryPos);
    if (pointer < 0) return Refuse(LookupFault::NegativeIndexPointer, "Neg index pointer");
    if (pointer > substreamEnd) return Refuse(LookupFault::BadIndexPointer, "Bad index pointer");
    CellLocation.DbCellPos = pointer;
    const RecordStep dbCell(pointer);
    EnterRecord(dbCell);
    if (dbCell.code != Codes::DBCELL) return Refuse(LookupFault::DbCellNotFound, "DBCell not found");
    CellLocation.DbCellDataPos = pointer + RecordHeaderSize;
    const int32_t dbCellEnd = RecordEnd;
    const int32_t dbCellLength = RecordLength;
    LoadRecordData();

    // ROW walk. DBCELL entry 0 counts from where a second ROW record would begin (first ROW
    // + 20); each later entry from the previous row's first cell record.
    const int32_t firstRowPos = Clamp32(int64_t{pointer} - StreamI32At(CellLocation.DbCellDataPos));
    const int64_t base = int64_t{firstRowPos} + RowRecordSize;
    int64_t sum = 0;
    int32_t i = 0;
    // A greater row of the block whose row the last lookup reached: the walk to it passed every
    // ROW record up to that row's own (none of a row as great), so it goes on from the next one.
    const bool walkedBefore = path.valid && path.indexed && path.sheet == sheet && path.row < row && path.location.DbCellPos == pointer;
    if (walkedBefore) {
        i = path.rowIndex + 1;
        sum = path.offsetSum;
    }
    uint16_t rowNumber = 0;
    const BlockRowRecords& listed = ListedRowRecords(firstRowPos);
    if (listed.valid) {
        for (;; ++i) {
            if (static_cast<size_t>(i) == listed.rows.size()) {
                CellLocation.RowRecordPos = listed.end;
                return Refuse(LookupFault::RowRecordNotFound, "Row record not found");
            }
            CellLocation.RowRecordPos = listed.rows[static_cast<size_t>(i)].pos;
            sum += DbCellEntry(dbCellLength, i);
            rowNumber = listed.rows[static_cast<size_t>(i)].row;
            if (rowNumber >= row) break;
        }
    } else {
        RecordStep r(firstRowPos);
        if (walkedBefore) {
            r.moveTo(path.location.RowRecordPos);
            r.next();
        }
        for (;; r.next(), ++i) {
            CellLocation.RowRecordPos = r.at();
            if (r.code != Codes::ROW) return Refuse(LookupFault::RowRecordNotFound, "Row record not found");
            sum += DbCellEntry(dbCellLength, i);
            rowNumber = r.u16(Fields::RowNumber);
            if (rowNumber >= row) break;
        }
    }
    const int64_t nextEntry = int64_t{pointer} + DbCellNextEntryFromHeader + 2 * int64_t{i};
    CellLocation.NextRowEntryPos = nextEntry >= dbCellEnd ? 0 : Clamp32(nextEntry);
    if (rowNumber > row) return Refuse(LookupFault::RowNotDefined, "Row not defined");

    int64_t firstCell = base + sum;
    int32_t walkedFirstCell = 0;
    LastLookup.dbCellTrusted = DbCellOffsetsConsistent(pointer, firstRowPos, i, &walkedFirstCell);
    if (!LastLookup.dbCellTrusted) firstCell = walkedFirstCell;
    RecordStart = Clamp32(firstCell);
    if (firstCell < CellLocation.RowRecordPos || firstCell > pointer) return Refuse(LookupFault::NoCellRecord, "No cell record");
    LastLookup.rowHasRowRecord = true;
    Memory.rowPath = RowPath{true, sheet, row, CellLocation, static_cast<int32_t>(firstCell), LastLookup.dbCellTrusted, i, sum};
    return ScanRow(sheet, row, col, static_cast<int32_t>(firstCell), true, pointer);
}

}  // namespace

}  // namespace kalvex
