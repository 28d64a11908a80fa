// Cell locator: finds the record of one cell without any table of cells in memory.
// From the sheet's BOF it reads the INDEX record, jumps to the DBCELL of the row's 32-row block,
// walks the block's ROW records to the row and scans the row's cell records to the column.
// Leaves CellLocation describing where it stopped; the cell writer inserts or replaces there.
//
// Two kinds of real files need more than the stored offsets:
// - Some writers store DBCELL row offsets that do not match their blocks. The first lookup
//   that uses a DBCELL checks its offsets once against the block's own records; where they
//   disagree, the rows' first cell records come from that walk instead.
// - Many writers leave INDEX and DBCELL out. For such a sheet one walk over its records finds
//   every row's ROW record and first cell record, and the lookup scans from there.
// Both are kept until the stream next changes (StreamVersion).
#include "kalvex/cell_locator.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "kalvex/cell_decoder.h"
#include "kalvex/workbook.h"

namespace kalvex {

namespace {

namespace Codes = RecordCodes;

constexpr int32_t MaxColumn = 255;
constexpr int32_t RowRecordSize = 20;        // a ROW record with its header
constexpr int32_t RowsPerBlock = 32;
constexpr int32_t IndexDbCellPointers = 16;  // INDEX data offset of block 0's DBCELL pointer
constexpr int32_t DbCellRowOffsets = 4;      // DBCELL data offset of row 0's cell offset
constexpr int32_t DbCellNextEntryFromHeader = 10;
constexpr int32_t CellXfField = 4;
constexpr int32_t MulBlankFixedBytes = 6;    // row, first column, last column
constexpr uint16_t ShrFmlaOld = 0x04BC;
constexpr uint16_t TableRecord = 0x0236;     // a data table's TABLE record, after its FORMULA

// Records that belong to the cell record before them; the cell scan steps over them.
bool IsScanSkipped(uint16_t code) {
    return code == Codes::STRING || code == Codes::ARRAY || code == Codes::SHRFMLA ||
           code == ShrFmlaOld || code == Codes::CONTINUE;
}

// Records that hold a cell, for sheets without INDEX, where the end of the cell records is
// the first record that is none of these, no ROW and none of the records stepped over.
bool IsCellRecord(uint16_t code) {
    switch (code) {
        case Codes::LABELSST: case Codes::RK: case 0x007E: case Codes::NUMBER: case Codes::MULRK:
        case Codes::BLANK: case Codes::LABEL: case Codes::BOOLERR: case Codes::FORMULA:
        case 0x0006: case 0x0406: case Codes::MULBLANK: case Codes::RSTRING:
            return true;
        default:
            return false;
    }
}

bool BelongsToCellArea(uint16_t code) {
    return code == Codes::ROW || IsCellRecord(code) || IsScanSkipped(code) || code == TableRecord;
}

// What one walk over a DBCELL's block found: whether the stored row offsets lead to each
// row's first cell record, and where the walk found those records.
struct BlockCheck {
    bool consistent = true;
    std::vector<int32_t> firstCells;  // by the ROW record's index in the block
};

// Per sheet without INDEX: each row's ROW record and first cell record, in row order.
struct RowEntry {
    uint16_t row;
    int32_t rowRecordPos;   // 0: no ROW record
    int32_t firstCellPos;   // 0: no cell record
    int32_t nextCellPos;    // the first cell record of a later row, or the cell area's end
};

struct SheetRows {
    bool built = false;
    bool hasIndex = true;
    std::vector<RowEntry> rows;
    int32_t cellAreaEnd = 0;
    // The walk ended at the cell area's end or at the sheet's own EOF record; false when it
    // ran to the sheet's end inside an embedded substream (a BOF without its EOF).
    bool closed = false;
};

// What lookups learned about the stream, valid while StreamVersion is unchanged.
struct LocatorMemory {
    uint64_t version = ~uint64_t{0};
    std::unordered_map<int32_t, BlockCheck> blocks;  // by DBCELL offset
    std::vector<SheetRows> sheets;  // one per row of SheetTable

    void refresh() {
        if (version == StreamVersion && sheets.size() == SheetTable.size()) return;
        version = StreamVersion;
        blocks.clear();
        for (auto& sheet : sheets) sheet = SheetRows{};
        sheets.resize(SheetTable.size());
    }
};
LocatorMemory Memory;

// The path of the last lookup that reached the cell scan of an indexed sheet: the same row
// gives the same INDEX search, DBCELL and ROW walk, so a lookup of another column of that row
// takes the offsets from here and only scans the row.
struct RowPath {
    uint64_t version = ~uint64_t{0};
    int32_t sheet = -1, row = -1;
    CellLocationState location;  // the fields of the steps before the cell scan
    int32_t firstCell = 0;
    bool dbCellTrusted = false;
};
RowPath LastRowPath;

// The sheet and row of the last lookup and the stream version it saw, so that the cell
// writer's report of its change can be matched to the table that lookup used.
struct LookupStamp {
    int32_t sheet = -1, row = -1;
    uint64_t version = ~uint64_t{0};
};
LookupStamp LastStamp;

// The stored DBCELL row offset i, 0 for an entry the record does not have.
int32_t DbCellEntry(int32_t dbCellLength, int32_t i) {
    const int64_t offset = DbCellRowOffsets + 2 * int64_t{i};
    if (offset + 2 > dbCellLength || offset + 2 > RecordBufferSize) return 0;
    return RecordWord(static_cast<int32_t>(offset));
}

// Walks the block from its first ROW record to the DBCELL once and compares each ROW
// record's offset sum with the first cell record the walk finds for that row (for a row
// without cells: the first cell record of a later row, or the DBCELL). A block whose records
// do not end exactly at the DBCELL is left to the stored offsets.
BlockCheck CheckBlock(int32_t dbCellPos, int32_t firstRowPos) {
    BlockCheck check;
    const int32_t savedPosition = WorkbookStream.position;
    const uint16_t savedCode = RecordCode, savedLength = RecordLength;
    const int32_t savedEnd = RecordEnd;
    const int32_t dbCellLength = StreamU16At(dbCellPos + 2);

    std::vector<uint16_t> rowNumbers;
    struct Cell { uint16_t row; int32_t pos; };
    std::vector<Cell> cells;
    int64_t pos = firstRowPos;
    bool landed = false;
    if (firstRowPos >= 0 && firstRowPos < dbCellPos) {
        while (pos + RecordHeaderSize <= dbCellPos && StreamU16At(Clamp32(pos)) == Codes::ROW) {
            rowNumbers.push_back(StreamU16At(Clamp32(pos + RecordHeaderSize)));
            pos += RecordHeaderSize + StreamU16At(Clamp32(pos + 2));
        }
        while (pos + RecordHeaderSize <= dbCellPos) {
            const uint16_t code = StreamU16At(Clamp32(pos));
            if (!IsScanSkipped(code))
                cells.push_back({StreamU16At(Clamp32(pos + RecordHeaderSize)), Clamp32(pos)});
            pos += RecordHeaderSize + StreamU16At(Clamp32(pos + 2));
        }
        landed = pos == dbCellPos;
    }
    if (landed) {
        // Load the DBCELL's entries the way the lookup reads them.
        SetStreamPosition(dbCellPos);
        ReadRecordHeader();
        LoadRecordData();
        const int64_t base = int64_t{firstRowPos} + RowRecordSize;
        int64_t sum = 0;
        size_t next = 0;
        for (size_t i = 0; i < rowNumbers.size(); ++i) {
            if (i > 0 && rowNumbers[i] < rowNumbers[i - 1]) next = 0;
            while (next < cells.size() && cells[next].row < rowNumbers[i]) ++next;
            const int32_t found = next < cells.size() ? cells[next].pos : dbCellPos;
            check.firstCells.push_back(found);
            sum += DbCellEntry(dbCellLength, static_cast<int32_t>(i));
            if (base + sum != found) check.consistent = false;
        }
    }
    if (!landed) check.consistent = true;
    SetStreamPosition(savedPosition);
    RecordCode = savedCode;
    RecordLength = savedLength;
    RecordEnd = savedEnd;
    return check;
}

const BlockCheck& CheckedBlock(int32_t dbCellPos, int32_t firstRowPos) {
    Memory.refresh();
    auto found = Memory.blocks.find(dbCellPos);
    if (found == Memory.blocks.end())
        found = Memory.blocks.emplace(dbCellPos, CheckBlock(dbCellPos, firstRowPos)).first;
    return found->second;
}

// One walk over a sheet without INDEX: its cell area runs from the first ROW or cell record
// to the first record that belongs to neither (WINDOW2, an embedded chart's BOF, the EOF).
void BuildSheetRows(const SheetRow& sheet, SheetRows& out) {
    // Row numbers are 16-bit: one slot per possible row holds its first ROW record and first
    // cell record as the walk meets them, whatever order the rows come in.
    struct Slot {
        int32_t rowRecordPos = 0, firstCellPos = 0;
    };
    static std::vector<Slot> slots(65536);
    int32_t lowest = 65536, highest = -1;
    const int64_t end = int64_t{sheet.bofOffset} + sheet.length;
    int64_t pos = int64_t{sheet.bofOffset} + RecordHeaderSize + StreamU16At(sheet.bofOffset + 2);
    bool inArea = false;
    out.cellAreaEnd = Clamp32(std::max<int64_t>(end - RecordHeaderSize, sheet.bofOffset));
    int32_t depth = 0;  // substreams embedded in the sheet (charts) are stepped over whole
    while (pos + RecordHeaderSize <= end && pos + RecordHeaderSize <= WorkbookStream.length) {
        const int32_t at = Clamp32(pos);
        const uint16_t code = StreamU16At(at);
        if (code == Codes::BOF) ++depth;
        if (depth == 0 && inArea && !BelongsToCellArea(code)) {
            out.cellAreaEnd = at;
            out.closed = true;
            break;
        }
        if (code == Codes::EOF_) {
            if (depth == 0) {
                out.cellAreaEnd = at;
                out.closed = true;
                break;
            }
            --depth;
        } else if (depth == 0 && (code == Codes::ROW || IsCellRecord(code))) {
            const uint16_t row = StreamU16At(at + RecordHeaderSize);
            Slot& slot = slots[row];
            int32_t& first = code == Codes::ROW ? slot.rowRecordPos : slot.firstCellPos;
            if (first == 0) first = at;
            lowest = std::min<int32_t>(lowest, row);
            highest = std::max<int32_t>(highest, row);
            inArea = true;
        }
        pos += RecordHeaderSize + StreamU16At(at + 2);
    }
    for (int32_t row = lowest; row <= highest; ++row) {
        Slot& slot = slots[static_cast<size_t>(row)];
        if (slot.rowRecordPos != 0 || slot.firstCellPos != 0)
            out.rows.push_back({static_cast<uint16_t>(row), slot.rowRecordPos, slot.firstCellPos, 0});
        slot = Slot{};
    }
    int32_t later = out.cellAreaEnd;
    for (auto it = out.rows.rbegin(); it != out.rows.rend(); ++it) {
        it->nextCellPos = later;
        if (it->firstCellPos != 0) later = std::min(later, it->firstCellPos);
    }
}

// What the last cell scan passed in its row. A record the scan passes for one column is
// passed for every greater column too, so a lookup of a greater column of the same row starts
// at the record the last scan stopped at, with the effects of the passed records applied as a
// scan from the row's first cell would have them: the last MULRK handed to decoding (CellXf,
// CellRecordPos) and the MULBLANK records that may cover the column.
struct PassedMulBlank {
    int32_t pos, size, firstCol, count;
};
struct ScanMemo {
    uint64_t version = ~uint64_t{0};
    int32_t sheet = -1, row = -1, col = -1;
    int32_t resumeAt = 0;        // the record the last scan examined last
    bool passedMulRk = false;    // a MULRK was handed over and did not settle the column
    int32_t mulRkXf = 0, mulRkPos = 0, mulRkSize = 0;
    std::vector<PassedMulBlank> mulBlanks;
    int32_t lastOwnEnd = 0;
};
ScanMemo LastScan;

// The row's cell records from `firstCell` up to the column. `indexed` chooses how the scan
// ends: at the block's DBCELL, or at the first record after the sheet's cell area.
std::string ScanRow(int32_t sheet, int32_t row, int32_t col, int32_t firstCell, bool indexed,
                    int32_t dbCellPos) {
    std::string text;
    ScanMemo& memo = LastScan;
    if (memo.version == StreamVersion && memo.sheet == sheet && memo.row == row && memo.col < col) {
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
        SetStreamPosition(memo.resumeAt);
    } else {
        memo = ScanMemo{StreamVersion, sheet, row, col, firstCell, false, 0, 0, 0, {}, 0};
        SetStreamPosition(firstCell);
    }
    memo.col = col;
    int32_t& lastOwnEnd = memo.lastOwnEnd;
    for (;;) {
        RecordStart = WorkbookStream.position;
        memo.resumeAt = RecordStart;
        ReadRecordHeader();
        const uint16_t code = RecordCode;
        bool handled = false;
        if (!indexed && !BelongsToCellArea(code)) {
            LastLookup.outcome = LookupOutcome::CellAreaEnd;
            LastLookup.insertPos = RecordStart;
            return text;
        }
        if (IsScanSkipped(code) || (!indexed && code == TableRecord)) {
            if (lastOwnEnd == RecordStart) lastOwnEnd = RecordEnd;  // a FORMULA's STRING, ...
            handled = true;
        } else if (!indexed && code == Codes::ROW) {
            handled = true;
        }
        if (!handled) {
            // Row, column and XF come from the stream; the data is loaded for decoding only.
            // A record too short for them reads them from RecordBuffer after loading it.
            const int32_t data = RecordStart + RecordHeaderSize;
            const bool whole = RecordLength >= CellXfField + 2;
            if (!whole) LoadCellRecordData();
            const uint16_t rowField = whole ? StreamU16At(data) : RecordWord(0);
            if (rowField != row) {
                LastError = "Col not found/defined";
                LastLookup.outcome = LookupOutcome::OtherRow;
                // Without INDEX, ROW records may stand between rows: a new cell goes right
                // after the row's own records when it has any.
                LastLookup.insertPos = (!indexed && lastOwnEnd != 0) ? lastOwnEnd : RecordStart;
                return text;
            }
            lastOwnEnd = RecordEnd;
            const int32_t column = whole ? StreamU16At(data + CellColumnField) : RecordWord(CellColumnField);
            if (code == Codes::MULBLANK) {
                const int32_t count = std::max(0, (RecordLength - MulBlankFixedBytes) / 2);
                if (column <= col && col < column + count) {
                    LastLookup.mulBlankPos = RecordStart;
                    LastLookup.mulBlankSize = RecordLength + RecordHeaderSize;
                }
                if (memo.mulBlanks.empty() || memo.mulBlanks.back().pos != RecordStart)
                    memo.mulBlanks.push_back({RecordStart, RecordLength + RecordHeaderSize, column, count});
            }
            if (column > col) {
                LastLookup.outcome = LookupOutcome::GreaterColumn;
                LastLookup.insertPos = RecordStart;
                return text;
            }
            if (column == col || code == Codes::MULRK) {
                CellLocation.CellXf = whole ? StreamU16At(data + CellXfField) : RecordWord(CellXfField);
                CellLocation.CellRecordPos = RecordStart;
                if (whole) LoadCellRecordData();
                if (DecodeCellRecord(col, text) == DecodeStep::Done) return text;
                if (code == Codes::MULRK && column < col) {
                    memo.passedMulRk = true;
                    memo.mulRkXf = CellLocation.CellXf;
                    memo.mulRkPos = RecordStart;
                    memo.mulRkSize = LastLookup.recordSize;
                }
            }
        }
        SetStreamPosition(RecordEnd);
        if (indexed) {
            if (int64_t{RecordEnd} > int64_t{dbCellPos} - RecordHeaderSize) {
                LastLookup.outcome = LookupOutcome::BlockEnd;
                // A new record goes in front of the DBCELL only when the block's last record
                // ends there; one that claims bytes past it (a damaged block) would hide it.
                LastLookup.insertPos = RecordEnd == dbCellPos ? dbCellPos : 0;
                return text;
            }
        } else if (int64_t{RecordEnd} + RecordHeaderSize > WorkbookStream.length) {
            LastLookup.outcome = LookupOutcome::CellAreaEnd;
            LastLookup.insertPos = RecordEnd <= WorkbookStream.length ? RecordEnd : 0;
            return text;
        }
    }
}

std::string Refuse(const char* message) {
    LastError = message;
    LastLookup.outcome = LookupOutcome::Refused;
    return {};
}

// A sheet without INDEX: the row comes from the sheet's row table.
std::string LookupWithoutIndex(int32_t sheet, int32_t row, int32_t col) {
    SheetRows& rows = Memory.sheets[sheet];
    if (!rows.built) {
        BuildSheetRows(SheetTable[sheet], rows);
        rows.built = true;
    }
    CellLocation.IndexRecordEnd = 0;
    CellLocation.IndexEntryPos = 0;
    CellLocation.DbCellPos = 0;
    CellLocation.DbCellDataPos = 0;
    CellLocation.NextRowEntryPos = 0;
    LastLookup.indexed = false;
    const auto found = std::lower_bound(rows.rows.begin(), rows.rows.end(), row,
                                        [](const RowEntry& e, int32_t r) { return e.row < r; });
    const bool exact = found != rows.rows.end() && found->row == row;
    CellLocation.RowRecordPos = exact ? found->rowRecordPos : 0;
    LastLookup.rowHasRowRecord = CellLocation.RowRecordPos != 0;
    if (!exact || (found->rowRecordPos == 0 && found->firstCellPos == 0))
        return Refuse("Row not defined");
    const int32_t firstCell = found->firstCellPos != 0 ? found->firstCellPos : found->nextCellPos;
    RecordStart = firstCell;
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

void NoteCellWrite(int32_t sheet, int32_t row, int32_t offset, int32_t delta, bool inserted) {
    const bool sameLookup = LastStamp.sheet == sheet && LastStamp.row == row &&
                            Memory.version == LastStamp.version && sheet >= 0 &&
                            static_cast<size_t>(sheet) < Memory.sheets.size();
    if (!sameLookup) return;  // the tables are dropped at the next lookup
    SheetRows table = std::move(Memory.sheets[sheet]);
    Memory.version = ~uint64_t{0};
    Memory.refresh();  // drops what is known of every other sheet and block
    if (!table.built || table.hasIndex) return;
    const auto here = std::lower_bound(table.rows.begin(), table.rows.end(), row,
                                       [](const RowEntry& e, int32_t r) { return e.row < r; });
    if (here == table.rows.end() || here->row != row) return;
    // Records from the change on moved by delta; on an insertion, also the one that stood at
    // the offset. The written row's first cell is the new record when it goes in front.
    auto moves = [&](int32_t pos) { return pos != 0 && (pos > offset || (inserted && pos == offset)); };
    for (RowEntry& e : table.rows) {
        if (moves(e.rowRecordPos)) e.rowRecordPos += delta;
        if (e.row == row && inserted) {
            if (e.firstCellPos == 0 || e.firstCellPos >= offset) e.firstCellPos = offset;
        } else if (moves(e.firstCellPos)) {
            e.firstCellPos += delta;
        }
    }
    if (moves(table.cellAreaEnd)) table.cellAreaEnd += delta;
    int32_t later = table.cellAreaEnd;
    for (auto it = table.rows.rbegin(); it != table.rows.rend(); ++it) {
        it->nextCellPos = later;
        if (it->firstCellPos != 0) later = std::min(later, it->firstCellPos);
    }
    Memory.sheets[sheet] = std::move(table);
}

std::vector<BlockRowStart> BlockRowStarts(int32_t dbCellPos, int32_t firstRowPos) {
    std::vector<BlockRowStart> starts;
    if (firstRowPos < 0 || firstRowPos >= dbCellPos) return starts;
    const BlockCheck& check = CheckedBlock(dbCellPos, firstRowPos);
    const int32_t dbCellLength = StreamU16At(dbCellPos + 2);
    const int64_t base = int64_t{firstRowPos} + RowRecordSize;
    int64_t sum = 0;
    int64_t pos = firstRowPos;
    // The same ROW walk and offset sums as a lookup's, from the stream instead of RecordBuffer.
    for (size_t i = 0; pos + RecordHeaderSize <= dbCellPos && StreamU16At(Clamp32(pos)) == Codes::ROW; ++i) {
        const int64_t entry = DbCellRowOffsets + 2 * static_cast<int64_t>(i);
        if (entry + 2 <= dbCellLength && entry + 2 <= RecordBufferSize)
            sum += StreamU16At(Clamp32(int64_t{dbCellPos} + RecordHeaderSize + entry));
        const int32_t walked = i < check.firstCells.size() ? check.firstCells[i] : 0;
        starts.push_back({StreamU16At(Clamp32(pos + RecordHeaderSize)), check.consistent ? Clamp32(base + sum) : walked});
        pos += RecordHeaderSize + StreamU16At(Clamp32(pos + 2));
    }
    return starts;
}

int32_t Clamp32(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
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
    int64_t pos = firstCell;
    while (pos >= 0 && pos + RecordHeaderSize <= WorkbookStream.length) {
        const auto at = static_cast<int32_t>(pos);
        if (!IsScanSkipped(StreamU16At(at))) {
            if (ScannedCellField(at, CellRowField) != row) return at;
            records.push_back(at);
        }
        pos += RecordHeaderSize + StreamU16At(at + 2);
        if (pos > int64_t{dbCellPos} - RecordHeaderSize) break;
    }
    return Clamp32(pos);
}

bool CellAreaClosed(int32_t sheet) {
    if (sheet < 1 || sheet > LastSheetRow()) return false;
    Memory.refresh();
    SheetRows& rows = Memory.sheets[sheet];
    if (!rows.built) {
        BuildSheetRows(SheetTable[sheet], rows);
        rows.built = true;
    }
    return rows.closed;
}

bool RowTableMatchesAWalk(int32_t sheet) {
    if (sheet < 0 || sheet > LastSheetRow() || Memory.version != StreamVersion ||
        static_cast<size_t>(sheet) >= Memory.sheets.size())
        return true;
    const SheetRows& kept = Memory.sheets[sheet];
    if (!kept.built || kept.hasIndex) return true;
    SheetRows fresh;
    BuildSheetRows(SheetTable[sheet], fresh);
    if (fresh.cellAreaEnd != kept.cellAreaEnd || fresh.rows.size() != kept.rows.size()) return false;
    for (size_t i = 0; i < fresh.rows.size(); ++i) {
        const RowEntry& a = fresh.rows[i];
        const RowEntry& b = kept.rows[i];
        if (a.row != b.row || a.rowRecordPos != b.rowRecordPos || a.firstCellPos != b.firstCellPos ||
            a.nextCellPos != b.nextCellPos)
            return false;
    }
    return true;
}

std::string LocateAndDecodeCell(int32_t sheet, int32_t row, int32_t col) {
    LastError.clear();
    LastLookup = LookupResult{};
    if (sheet > SheetCount || sheet < 0) return Refuse("Sheet index too big");
    const SheetRow& sheetRow = SheetTable[sheet];
    if (row < sheetRow.firstRow || row >= sheetRow.rowLimit) return Refuse("Row out of bounds");
    if (col < 0 || col > MaxColumn) return Refuse("Col out of bounds");

    Memory.refresh();
    LastStamp = LookupStamp{sheet, row, StreamVersion};
    if (LastRowPath.version == StreamVersion && LastRowPath.sheet == sheet && LastRowPath.row == row) {
        const CellLocationState& path = LastRowPath.location;
        CellLocation.IndexRecordEnd = path.IndexRecordEnd;
        CellLocation.IndexEntryPos = path.IndexEntryPos;
        CellLocation.DbCellPos = path.DbCellPos;
        CellLocation.DbCellDataPos = path.DbCellDataPos;
        CellLocation.RowRecordPos = path.RowRecordPos;
        CellLocation.NextRowEntryPos = path.NextRowEntryPos;
        LastLookup.indexed = true;
        LastLookup.dbCellTrusted = LastRowPath.dbCellTrusted;
        LastLookup.rowHasRowRecord = true;
        RecordStart = LastRowPath.firstCell;
        return ScanRow(sheet, row, col, LastRowPath.firstCell, true, path.DbCellPos);
    }

    // INDEX search, from just past the BOF record (by its own length: a damaged BOF longer
    // than 16 data bytes must not be searched inside) to the end of the substream.
    const int64_t substreamEnd = int64_t{sheetRow.bofOffset} + sheetRow.length;
    if (!Memory.sheets[sheet].hasIndex) return LookupWithoutIndex(sheet, row, col);
    SetStreamPosition(sheetRow.bofOffset);
    ReadRecordHeader();
    SetStreamPosition(RecordEnd);
    for (;;) {
        ReadRecordHeader();
        CellLocation.IndexRecordEnd = RecordEnd;
        if (RecordCode == Codes::INDEX) break;
        SetStreamPosition(RecordEnd);
        if (RecordEnd >= substreamEnd) {
            Memory.sheets[sheet].hasIndex = false;
            return LookupWithoutIndex(sheet, row, col);
        }
    }
    LastLookup.indexed = true;
    const int32_t indexData = WorkbookStream.position;
    const int32_t indexLength = RecordLength;
    if (readI32() != 0) return Refuse("Bad Index record format");
    const int32_t indexFirstRow = readI32();
    if (indexFirstRow != sheetRow.firstRow) return Refuse("Index and Dimensions disagree");
    if (readI32() != sheetRow.rowLimit) return Refuse("Index and Dimensions disagree");

    // The row's 32-row block and its DBCELL.
    const int64_t block = (int64_t{row} - indexFirstRow) / RowsPerBlock;
    // The block's 4-byte pointer must lie inside the record's data, not in the bytes behind it.
    if (indexLength < IndexDbCellPointers + 4 * (block + 1)) return Refuse("Index record too short");
    CellLocation.IndexEntryPos = Clamp32(int64_t{indexData} + IndexDbCellPointers + 4 * block);
    const int32_t pointer = StreamI32At(CellLocation.IndexEntryPos);
    if (pointer < 0) return Refuse("Neg index pointer");
    if (pointer > substreamEnd) return Refuse("Bad index pointer");
    CellLocation.DbCellPos = pointer;
    SetStreamPosition(pointer);
    ReadRecordHeader();
    if (RecordCode != Codes::DBCELL) return Refuse("DBCell not found");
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
    SetStreamPosition(firstRowPos);
    uint16_t rowNumber = 0;
    for (;;) {
        CellLocation.RowRecordPos = WorkbookStream.position;
        ReadRecordHeader();
        if (RecordCode != Codes::ROW) return Refuse("Row record not found");
        sum += DbCellEntry(dbCellLength, i);
        rowNumber = readU16();
        if (rowNumber >= row) break;
        SetStreamPosition(RecordEnd);
        ++i;
    }
    const int64_t nextEntry = int64_t{pointer} + DbCellNextEntryFromHeader + 2 * int64_t{i};
    CellLocation.NextRowEntryPos = nextEntry >= dbCellEnd ? 0 : Clamp32(nextEntry);
    if (rowNumber > row) return Refuse("Row not defined");

    int64_t firstCell = base + sum;
    int32_t walkedFirstCell = 0;
    LastLookup.dbCellTrusted = DbCellOffsetsConsistent(pointer, firstRowPos, i, &walkedFirstCell);
    if (!LastLookup.dbCellTrusted) firstCell = walkedFirstCell;
    RecordStart = Clamp32(firstCell);
    if (firstCell < CellLocation.RowRecordPos || firstCell > pointer) return Refuse("No cell record");
    LastLookup.rowHasRowRecord = true;
    LastRowPath = RowPath{StreamVersion, sheet, row, CellLocation, static_cast<int32_t>(firstCell),
                          LastLookup.dbCellTrusted};
    return ScanRow(sheet, row, col, static_cast<int32_t>(firstCell), true, pointer);
}

}  // namespace kalvex
