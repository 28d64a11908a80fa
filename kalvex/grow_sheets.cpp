// Growing a sheet for a cell write (GrowSheets on): a write to a row that lies outside the
// sheet's used rows, or that has no ROW record where the sheet keeps them, first gets the
// records the row needs, as one plan of its own (ROW record, DBCELL, row ranges); the cell
// write that follows is an ordinary plan on the grown sheet, and when it is refused the growth
// is taken back too.
//
// What a row needs:
//   DIMENSIONS     the row range widens to the row (an empty sheet's column range becomes the
//                  written column)
//   sheet without  a ROW record in front of the first ROW record of a later row, or at the
//   INDEX          end of the cell area, when the sheet has ROW records; an empty sheet gets
//                  one behind its DIMENSIONS record; a sheet whose rows have none gets none
//   sheet with     the INDEX row range widens; the ROW record goes in front of the first ROW
//   INDEX          record of a later row of the row's 32-row block (or behind the block's last
//                  one), the block's DBCELL gains the row's 2-byte offset and every offset of
//                  the block is set again from the block's records; the DBCELL positions in
//                  INDEX behind the change move with it
// A ROW record is what writers store for a plain row: no cells yet (column range 0..0), the
// height of DEFAULTROWHEIGHT (255 twips when the sheet has none), flags 0x0100, XF 15.
#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include "kalvex/cell_locator.h"
#include "kalvex/splice.h"
#include "kalvex/stream_memory.h"
#include "kalvex/workbook.h"
#include "kalvex/write_guards.h"
#include "kalvex/write_plan.h"

namespace kalvex {

namespace {

namespace Codes = RecordCodes;

constexpr uint16_t DefaultRowHeightCode = 0x0225;
constexpr uint16_t PlainRowHeight = 255;  // twips, where the sheet gives no default height
constexpr uint16_t PlainRowFlags = 0x0100;
constexpr int32_t DefaultRowHeightHeight = 2;  // DEFAULTROWHEIGHT: flags, then the height
constexpr int32_t DimensionsSize = 14;        // data bytes of a BIFF8 DIMENSIONS record
constexpr int32_t MaxRow = 65535;
constexpr int64_t MaxRecordData = 8224;       // the most data bytes a BIFF8 record holds

void Append16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void Append32(std::vector<uint8_t>& out, uint32_t value) {
    Append16(out, value);
    Append16(out, value >> 16);
}

bool IsScanSkipped(uint16_t code) {
    return code == Codes::STRING || code == Codes::ARRAY || code == Codes::SHRFMLA || code == Codes::SHRFMLA_BIFF4 ||
           code == Codes::CONTINUE;
}

// The height of a new row: the sheet's DEFAULTROWHEIGHT, found in front of its cells.
uint16_t DefaultRowHeight(int32_t sheet) {
    const SheetRow& s = SheetTable[sheet];
    const int64_t end = std::min<int64_t>(int64_t{s.bofOffset} + s.length, WorkbookStream.length);
    RecordStep r(s.bofOffset);
    for (r.next(); r.headerBefore(end); r.next()) {
        if (r.code == DefaultRowHeightCode && r.holds(DefaultRowHeightHeight, 2)) return r.u16(DefaultRowHeightHeight);
        if (r.code == Codes::ROW || r.code == Codes::DIMENSIONS || r.code == Codes::EOF_) break;
    }
    return PlainRowHeight;
}

// `count` bytes of the stream from `from` (a range the caller found inside the sheet).
void AppendStreamBytes(std::vector<uint8_t>& out, int32_t from, int32_t count) {
    if (from < 0 || count <= 0 || int64_t{from} + count > WorkbookStream.length) return;
    const uint8_t* begin = WorkbookStream.bytes.data() + from;
    out.insert(out.end(), begin, begin + count);
}

// The ROW record of a new row of the sheet; `height` is the sheet's DefaultRowHeight (the
// caller finds it once for all the rows it adds).
void AppendRowRecord(std::vector<uint8_t>& out, uint16_t height, int32_t row) {
    Append16(out, Codes::ROW);
    Append16(out, RowRecordSize - RecordHeaderSize);
    Append16(out, static_cast<uint32_t>(row));
    Append16(out, 0);  // first column
    Append16(out, 0);  // column limit: no cells yet
    Append16(out, height);
    Append16(out, 0);  // reserved
    Append16(out, 0);
    Append16(out, PlainRowFlags);
    Append16(out, DefaultCellXf);
}

// A stored value of the sheet set to `value` by a correction.
void SetField(WritePlan& grow, FieldKind kind, int32_t record, int32_t field, int32_t width, int64_t value) {
    const int32_t at = record + RecordHeaderSize + field;
    const int64_t old = width == 2 ? int64_t{StreamU16At(at)} : int64_t{StreamI32At(at)};
    if (old != value) grow.corrections.push_back({kind, at, width, static_cast<int32_t>(value - old), record, true, 1});
}

// The later sheets' positions after `delta` bytes come into the sheet.
void MoveLaterSheets(WritePlan& grow, int32_t sheet, int32_t at, int32_t delta) {
    const SheetRow& s = SheetTable[sheet];
    const int32_t quietCol = s.firstCol < s.colLimit ? s.firstCol : 0;
    for (const FieldCorrection& c : FieldCorrectionsFor(sheet, quietCol, CellLocationState{}, at, delta))
        if (c.kind == FieldKind::LaterSheet) grow.corrections.push_back(c);
}

// The ROW record of a sheet with INDEX goes into its block; false when the block is not one
// the record walk can follow exactly (the write is then refused as before).
bool PlanIndexedRow(WritePlan& grow, int32_t sheet, int32_t row, int32_t index, int32_t firstRow) {
    const RecordStep ix(index);
    const int64_t entries = (int64_t{ix.length} - Fields::IndexDbCellPointers) / OffsetFieldSize;
    const int64_t block = (int64_t{row} - firstRow) / RowsPerBlock;
    if (block < 0 || block >= entries) return false;  // a block that does not exist yet
    const int32_t entry = Clamp32(ix.data() + Fields::IndexDbCellPointers + OffsetFieldSize * block);
    const int32_t pointer = StreamI32At(entry);
    const SheetRow& s = SheetTable[sheet];
    if (pointer <= s.bofOffset || int64_t{pointer} >= int64_t{s.bofOffset} + s.length) return false;
    const RecordStep dbCell(pointer);
    if (dbCell.code != Codes::DBCELL || !dbCell.holds(Fields::DbCellRowOffsets, 0)) return false;
    const int32_t firstRowPos = Clamp32(int64_t{pointer} - dbCell.i32(Fields::DbCellFirstRowDistance));
    if (firstRowPos <= index || firstRowPos >= pointer) return false;

    struct Row { uint16_t number; int32_t pos; };
    struct Cell { uint16_t row; int32_t pos; };
    std::vector<Row> rows;
    std::vector<Cell> cells;
    RecordStep r(firstRowPos);
    for (; r.headerBefore(pointer) && r.code == Codes::ROW; r.next()) {
        if (!r.holds(Fields::RowNumber, 2)) return false;
        const uint16_t number = r.u16(Fields::RowNumber);
        if (!rows.empty() && rows.back().number >= number) return false;  // rows in order, once each
        rows.push_back({number, r.at()});
    }
    const int32_t cellsFrom = r.at();
    for (; r.headerBefore(pointer); r.next()) {
        if (IsScanSkipped(r.code)) continue;
        // Behind the ROW records only cell records, in row order: a ROW record among them, or
        // a record too short for its row, leaves no place the new ROW record is known to fit.
        if (r.code == Codes::ROW || r.code == Codes::DBCELL || !r.holds(Fields::CellRow, 2)) return false;
        const uint16_t cellRow = r.u16(Fields::CellRow);
        if (!cells.empty() && cells.back().row > cellRow) return false;
        cells.push_back({cellRow, r.at()});
    }
    if (r.pos != pointer || rows.empty()) return false;  // the block's records do not end at its DBCELL
    // Some writers give every DBCELL room for 32 rows; the others exactly one entry a row.
    if (dbCell.length < Fields::DbCellRowOffsets + RowOffsetSize * static_cast<int64_t>(rows.size())) return false;
    for (const Row& known : rows)
        if (known.number == row) return true;  // the row has its ROW record: nothing to add

    // In front of the first ROW record of a later row, or behind the block's last one.
    size_t k = 0;
    while (k < rows.size() && rows[k].number < row) ++k;
    const int32_t at = k < rows.size() ? rows[k].pos : cellsFrom;
    ByteChange& rowRecord = grow.addChange();
    rowRecord.at = at;
    rowRecord.oldSize = 0;
    rowRecord.bytes.clear();
    AppendRowRecord(rowRecord.bytes, DefaultRowHeight(sheet), row);
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(k), Row{static_cast<uint16_t>(row), at});

    // The DBCELL again, as the records lie once the ROW record is in: its first ROW record
    // RowRecordSize bytes further away, each row's offset from the first cell record a lookup
    // of the row starts at (for a row without cells, the first cell of a later row or the DBCELL).
    const int32_t movedDbCell = pointer + RowRecordSize;
    ByteChange& offsets = grow.addChange();
    offsets.at = pointer;
    offsets.oldSize = static_cast<int32_t>(dbCell.size());
    offsets.bytes.clear();
    Append16(offsets.bytes, Codes::DBCELL);
    const int32_t needed = Fields::DbCellRowOffsets + RowOffsetSize * static_cast<int32_t>(rows.size());
    const int32_t dbDelta = needed > dbCell.length ? RowOffsetSize : 0;
    Append16(offsets.bytes, static_cast<uint32_t>(dbCell.length + dbDelta));
    Append32(offsets.bytes, static_cast<uint32_t>(movedDbCell - firstRowPos));
    int64_t previous = int64_t{firstRowPos} + RowRecordSize;
    size_t next = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i > 0 && rows[i].number < rows[i - 1].number) next = 0;
        while (next < cells.size() && cells[next].row < rows[i].number) ++next;
        const int64_t found = next < cells.size() ? int64_t{cells[next].pos} + RowRecordSize : movedDbCell;
        const int64_t offset = found - previous;
        if (offset < 0 || offset > 0xFFFF) return false;
        Append16(offsets.bytes, static_cast<uint32_t>(offset));
        previous = found;
    }
    // Entries past the rows the block holds stay as they were.
    for (int32_t k2 = needed; k2 < dbCell.length + dbDelta; ++k2)
        offsets.bytes.push_back(k2 < dbCell.length ? StreamU8At(pointer + RecordHeaderSize + k2) : 0);

    // The DBCELL positions in INDEX behind the ROW record and behind the DBCELL.
    for (int64_t i = 0; i < entries; ++i) {
        const int32_t field = Clamp32(ix.data() + Fields::IndexDbCellPointers + OffsetFieldSize * i);
        const int32_t value = StreamI32At(field);
        if (value < at || int64_t{value} >= int64_t{s.bofOffset} + s.length) continue;
        const int32_t delta = RowRecordSize + (value > pointer ? dbDelta : 0);
        grow.corrections.push_back({FieldKind::IndexEntry, field, OffsetFieldSize, delta, 0, true, 1});
    }
    MoveLaterSheets(grow, sheet, at, RowRecordSize + dbDelta);
    return true;
}

// One old block of a sheet with INDEX as a rebuild reads it: where its records begin (its
// first ROW record, or its DBCELL when it has no rows) and end (behind its DBCELL).
struct OldBlock {
    int32_t start = 0, end = 0;
};

// A row of the blocks being laid out again: its ROW record (0 for the row being added) and the
// bytes of its cell records, with the records that belong to them (a formula's STRING, ARRAY,
// SHRFMLA, TABLE and CONTINUE records), as one run.
struct LaidRow {
    uint16_t number = 0;
    int32_t rowRecord = 0, rowRecordSize = 0;
    int32_t cellsFrom = 0, cellsTo = 0;
};

bool IsAttachedToCell(uint16_t code) { return IsScanSkipped(code) || code == Codes::TABLE; }

// Reads block `k` of the sheet's INDEX: its DBCELL, where its records begin and its rows with
// their cell runs (appended to `rows`). False when the block is not ROW records, then cell
// records of those rows in row order, then exactly its DBCELL.
bool ReadOldBlock(int32_t sheet, int32_t index, int64_t k, OldBlock& block, std::vector<LaidRow>& rows) {
    const SheetRow& s = SheetTable[sheet];
    const int64_t sheetEnd = int64_t{s.bofOffset} + s.length;
    const RecordStep ix(index);
    const int32_t pointer = StreamI32At(Clamp32(ix.data() + Fields::IndexDbCellPointers + OffsetFieldSize * k));
    if (pointer <= ix.end() || int64_t{pointer} + RecordHeaderSize > sheetEnd) return false;
    const RecordStep dbCell(pointer);
    if (dbCell.code != Codes::DBCELL || !dbCell.holds(Fields::DbCellFirstRowDistance, OffsetFieldSize) ||
        dbCell.end() > sheetEnd)
        return false;
    block.end = Clamp32(dbCell.end());
    const int32_t distance = dbCell.i32(Fields::DbCellFirstRowDistance);
    if (distance == 0) {  // a block without rows: its DBCELL alone
        block.start = pointer;
        return true;
    }
    if (distance < 0 || int64_t{pointer} - distance <= ix.end()) return false;
    block.start = pointer - distance;
    const size_t firstOfBlock = rows.size();
    RecordStep r(block.start);
    for (; r.headerBefore(pointer) && r.code == Codes::ROW; r.next()) {
        if (!r.holds(Fields::RowNumber, 2)) return false;
        const uint16_t number = r.u16(Fields::RowNumber);
        if (!rows.empty() && rows.back().number >= number) return false;  // rows in order, once each
        rows.push_back({number, r.at(), Clamp32(r.size()), 0, 0});
    }
    if (rows.size() == firstOfBlock) return false;
    size_t row = firstOfBlock;
    while (r.headerBefore(pointer)) {
        if (IsAttachedToCell(r.code) || r.code == Codes::ROW || r.code == Codes::DBCELL || !r.holds(Fields::CellRow, 2))
            return false;  // records that are no cell, or not where a cell run begins
        const uint16_t number = r.u16(Fields::CellRow);
        while (row < rows.size() && rows[row].number < number) ++row;
        if (row == rows.size() || rows[row].number != number || rows[row].cellsTo != 0) return false;
        rows[row].cellsFrom = r.at();
        // The row's cells and what belongs to them, up to the first cell record of another row.
        for (r.next(); r.headerBefore(pointer); r.next()) {
            if (IsAttachedToCell(r.code)) continue;
            if (r.code == Codes::ROW || r.code == Codes::DBCELL || !r.holds(Fields::CellRow, 2)) return false;
            if (r.u16(Fields::CellRow) != number) break;
        }
        rows[row].cellsTo = r.at();
    }
    return r.pos == pointer;
}

// Block k's DBCELL stands alone: the block has no rows (gnumeric writes such blocks for the
// 32-row runs between used rows, and one for an empty sheet).
bool BlockWithoutRows(int32_t sheet, int32_t index, int64_t k) {
    const SheetRow& s = SheetTable[sheet];
    const RecordStep ix(index);
    const int32_t pointer = StreamI32At(Clamp32(ix.data() + Fields::IndexDbCellPointers + OffsetFieldSize * k));
    if (pointer <= ix.end() || int64_t{pointer} >= int64_t{s.bofOffset} + s.length) return false;
    const RecordStep dbCell(pointer);
    return dbCell.code == Codes::DBCELL && dbCell.holds(Fields::DbCellFirstRowDistance, OffsetFieldSize) &&
           dbCell.i32(Fields::DbCellFirstRowDistance) == 0;
}

// Lays the row blocks [b0, b1) of a sheet with INDEX out again as the new blocks [b0, b1New)
// counted from `firstRow`, with the rows `added` (in row order; each a ROW record of its own,
// no cells yet, unless it has one): each new
// block its rows' ROW records, their cell runs in row order and a DBCELL with one offset a row
// (a block without rows: a DBCELL with no offsets, as gnumeric writes it). The blocks before b0
// and from b1 on keep their bytes; the INDEX record is written again with the new row range and
// its entries at their final positions, the later sheets move. With b0 == b1 the new blocks go
// in behind block b0 - 1 (or behind DIMENSIONS in a sheet that has none). False, with the plan
// as it was, when an old block is not one the rebuild can read exactly.
bool PlanIndexedBlocks(WritePlan& grow, int32_t sheet, const std::vector<int32_t>& added, int32_t index,
                       int32_t firstRow, int32_t rowLimit, int64_t b0, int64_t b1, int64_t b1New) {
    const SheetRow& s = SheetTable[sheet];
    const RecordStep ix(index);
    const int64_t entries = (int64_t{ix.length} - Fields::IndexDbCellPointers) / OffsetFieldSize;
    if ((int64_t{ix.length} - Fields::IndexDbCellPointers) % OffsetFieldSize != 0) return false;
    if (b0 < 0 || b1 < b0 || b1 > entries || b1New < b0) return false;
    const int64_t newEntries = entries - (b1 - b0) + (b1New - b0);
    const int64_t indexData = Fields::IndexDbCellPointers + OffsetFieldSize * newEntries;
    if (indexData > MaxRecordData) return false;

    std::vector<LaidRow> rows;
    int32_t from = 0, to = 0;
    for (int64_t k = b0; k < b1; ++k) {
        OldBlock block;
        if (!ReadOldBlock(sheet, index, k, block, rows)) return false;
        if (k == b0) from = block.start;
        else if (block.start != to) return false;  // blocks that do not follow each other
        to = block.end;
    }
    if (b0 == b1) {
        if (b0 > 0) {
            OldBlock last;
            std::vector<LaidRow> unused;
            if (!ReadOldBlock(sheet, index, b0 - 1, last, unused)) return false;
            from = last.end;
        } else {
            const int32_t dims = s.dimensionsOffset;
            if (dims <= index) return false;
            from = Clamp32(RecordStep(dims).end());
        }
        to = from;
    }
    if (from <= Clamp32(ix.end()) || int64_t{to} > int64_t{s.bofOffset} + s.length - RecordHeaderSize) return false;
    for (const LaidRow& r : rows)
        if (r.number < firstRow || r.number >= rowLimit) return false;
    // The rows added (in row order, as `rows` is) join the rows of the blocks.
    std::vector<LaidRow> merged;
    merged.reserve(rows.size() + added.size());
    size_t next = 0;
    for (const int32_t row : added) {
        while (next < rows.size() && rows[next].number < row) merged.push_back(rows[next++]);
        if (next < rows.size() && rows[next].number == row) continue;  // it has its ROW record
        merged.push_back(LaidRow{static_cast<uint16_t>(row), 0, 0, 0, 0});
    }
    merged.insert(merged.end(), rows.begin() + static_cast<std::ptrdiff_t>(next), rows.end());
    rows = std::move(merged);

    const uint16_t height = DefaultRowHeight(sheet);
    // The new blocks, their positions counted from `from` in the stream as it will be.
    const int32_t indexGrowth = Clamp32(RecordHeaderSize + indexData - ix.size());
    const int64_t base = int64_t{from} + indexGrowth;
    ByteChange laid;
    laid.at = from;
    laid.oldSize = to - from;
    std::vector<int64_t> dbCells;
    std::vector<int64_t> firstCells;
    next = 0;
    for (int64_t k = b0; k < b1New; ++k) {
        const int64_t blockEnd = int64_t{firstRow} + RowsPerBlock * (k + 1);
        const size_t first = next;
        while (next < rows.size() && rows[next].number < blockEnd) ++next;
        const int64_t firstRowPos = base + static_cast<int64_t>(laid.bytes.size());
        for (size_t i = first; i < next; ++i) {
            const LaidRow& r = rows[i];
            if (r.rowRecord == 0) AppendRowRecord(laid.bytes, height, r.number);
            else AppendStreamBytes(laid.bytes, r.rowRecord, r.rowRecordSize);
        }
        firstCells.clear();
        for (size_t i = first; i < next; ++i) {
            const LaidRow& r = rows[i];
            firstCells.push_back(r.cellsTo > r.cellsFrom ? base + static_cast<int64_t>(laid.bytes.size()) : -1);
            AppendStreamBytes(laid.bytes, r.cellsFrom, r.cellsTo - r.cellsFrom);
        }
        const int64_t dbCell = base + static_cast<int64_t>(laid.bytes.size());
        dbCells.push_back(dbCell);
        Append16(laid.bytes, Codes::DBCELL);
        Append16(laid.bytes, static_cast<uint32_t>(Fields::DbCellRowOffsets + RowOffsetSize * (next - first)));
        Append32(laid.bytes, next > first ? static_cast<uint32_t>(dbCell - firstRowPos) : 0);
        // A row without cells starts its scan where the next row's cells (or the DBCELL) begin.
        int64_t previous = firstRowPos + RowRecordSize;
        int64_t following = dbCell;
        std::vector<int64_t> found(firstCells.size());
        for (size_t i = firstCells.size(); i-- > 0;) {
            if (firstCells[i] >= 0) following = firstCells[i];
            found[i] = following;
        }
        for (const int64_t cell : found) {
            const int64_t offset = cell - previous;
            if (offset < 0 || offset > 0xFFFF) return false;
            Append16(laid.bytes, static_cast<uint32_t>(offset));
            previous = cell;
        }
    }
    const int32_t laidDelta = laid.delta();

    // INDEX again: the row range and every DBCELL position as the stream will hold it.
    ByteChange indexChange;
    indexChange.at = index;
    indexChange.oldSize = Clamp32(ix.size());
    Append16(indexChange.bytes, Codes::INDEX);
    Append16(indexChange.bytes, static_cast<uint32_t>(indexData));
    Append32(indexChange.bytes, static_cast<uint32_t>(ix.i32(0)));
    Append32(indexChange.bytes, static_cast<uint32_t>(firstRow));
    Append32(indexChange.bytes, static_cast<uint32_t>(rowLimit));
    const int32_t defColWidth = ix.i32(Fields::IndexDefColWidth);
    Append32(indexChange.bytes, static_cast<uint32_t>(defColWidth > index ? int64_t{defColWidth} + indexGrowth : defColWidth));
    const auto oldEntry = [&](int64_t k) {
        return StreamI32At(Clamp32(ix.data() + Fields::IndexDbCellPointers + OffsetFieldSize * k));
    };
    // The blocks kept must lie where their entries say: those in front of the new blocks in
    // front of them, the others behind them (a damaged INDEX may name its blocks out of order,
    // and an entry would then not move with its DBCELL).
    for (int64_t k = 0; k < b0; ++k)
        if (oldEntry(k) >= from) return false;
    for (int64_t k = b1; k < entries; ++k)
        if (oldEntry(k) < to) return false;
    for (int64_t k = 0; k < b0; ++k) Append32(indexChange.bytes, static_cast<uint32_t>(int64_t{oldEntry(k)} + indexGrowth));
    for (const int64_t dbCell : dbCells) Append32(indexChange.bytes, static_cast<uint32_t>(dbCell));
    for (int64_t k = b1; k < entries; ++k)
        Append32(indexChange.bytes, static_cast<uint32_t>(int64_t{oldEntry(k)} + indexGrowth + laidDelta));

    const int64_t total = int64_t{indexChange.delta()} + laidDelta;
    if (int64_t{WorkbookStream.length} + total > std::numeric_limits<int32_t>::max() / 2) return false;
    grow.changes.push_back(std::move(indexChange));
    grow.changes.push_back(std::move(laid));
    MoveLaterSheets(grow, sheet, index, static_cast<int32_t>(total));
    return true;
}

// The ROW records of rows of a sheet without INDEX (in row order) that lack one: each in front
// of the first ROW record of a later row, or at the end of the cell area; an empty sheet's behind
// its DIMENSIONS record, where writers put the cells. The rows that go in at the same place form
// one change. A sheet whose rows have no ROW records gets none (true, nothing planned); false
// when the sheet's record walk does not end its cells or its DIMENSIONS misses them.
bool PlanUnindexedRows(WritePlan& grow, int32_t sheet, const std::vector<int32_t>& rows, bool empty) {
    const SheetRows& table = RowTableOf(sheet);
    const SheetRow& s = SheetTable[sheet];
    std::vector<std::pair<int32_t, int32_t>> places;  // (where, row)
    if (table.rows.empty()) {
        if (!empty) return false;
        const int32_t at = s.dimensionsOffset + RecordHeaderSize + StreamU16At(s.dimensionsOffset + 2);
        for (const int32_t row : rows) places.push_back({at, row});
    } else {
        if (empty) return false;  // a DIMENSIONS record that misses the sheet's cells
        if (!table.hasRowRecords) return true;  // the sheet's rows have no ROW records
        if (!table.closed) return false;
        // The first ROW record of each row and of every later one: the place of a new row.
        std::vector<int32_t> laterRowRecord(table.rows.size() + 1, table.cellAreaEnd);
        for (size_t i = table.rows.size(); i-- > 0;) {
            laterRowRecord[i] = laterRowRecord[i + 1];
            if (table.rows[i].rowRecordPos != 0) laterRowRecord[i] = std::min(laterRowRecord[i], table.rows[i].rowRecordPos);
        }
        size_t k = 0;
        for (const int32_t row : rows) {
            while (k < table.rows.size() && table.rows[k].row < row) ++k;
            if (k < table.rows.size() && table.rows[k].row == row) {
                if (table.rows[k].rowRecordPos != 0) continue;  // it has its ROW record
                places.push_back({laterRowRecord[k + 1], row});
            } else {
                places.push_back({laterRowRecord[k], row});
            }
        }
    }
    if (places.empty()) return true;  // every row has its ROW record
    const uint16_t height = DefaultRowHeight(sheet);
    int32_t total = 0;
    for (size_t i = 0; i < places.size();) {
        ByteChange& change = grow.addChange();
        change.at = places[i].first;
        change.oldSize = 0;
        change.bytes.clear();
        for (; i < places.size() && places[i].first == change.at; ++i) AppendRowRecord(change.bytes, height, places[i].second);
        total += change.newSize();
    }
    MoveLaterSheets(grow, sheet, places.front().first, total);
    return true;
}

// A worksheet without DIMENSIONS, INDEX or cells (some writers leave an empty sheet so): its
// first row gets a DIMENSIONS record of that row and column and its ROW record, in front of
// the sheet's WINDOW2 (or EOF), where writers put the cells. False for any other sheet without
// DIMENSIONS (a chart sheet, a sheet with cells): it keeps its refusal.
bool PlanFirstDimensions(WritePlan& grow, int32_t sheet, int32_t row, int32_t col) {
    constexpr uint16_t WorksheetType = 0x0010;  // BOF data offset 2: the substream's type
    const SheetRow& s = SheetTable[sheet];
    if (s.dimensionsOffset != 0) return false;
    const RecordStep bof(s.bofOffset);
    if (bof.code != Codes::BOF || !bof.holds(2, 2) || bof.u16(2) != WorksheetType) return false;
    if (FindIndexRecord(sheet) != 0) return false;
    const SheetRows& table = RowTableOf(sheet);
    if (!table.rows.empty() || !table.closed) return false;
    const int64_t end = int64_t{s.bofOffset} + s.length;
    RecordStep r(bof.end());
    while (r.headerBefore(end) && r.code != Codes::WINDOW2 && r.code != Codes::EOF_ && r.code != Codes::BOF &&
           r.code != Codes::ROW)
        r.next();
    if (!r.headerBefore(end) || (r.code != Codes::WINDOW2 && r.code != Codes::EOF_)) return false;
    ByteChange& change = grow.addChange();
    change.at = r.at();
    change.oldSize = 0;
    change.bytes.clear();
    Append16(change.bytes, Codes::DIMENSIONS);
    Append16(change.bytes, DimensionsSize);
    Append32(change.bytes, static_cast<uint32_t>(row));
    Append32(change.bytes, static_cast<uint32_t>(row + 1));
    Append16(change.bytes, static_cast<uint32_t>(col));
    Append16(change.bytes, static_cast<uint32_t>(col + 1));
    Append16(change.bytes, 0);  // reserved
    AppendRowRecord(change.bytes, DefaultRowHeight(sheet), row);
    MoveLaterSheets(grow, sheet, change.at, change.newSize());
    return true;
}

// The row tables of sheets without INDEX after a growth that put ROW records in (each change
// of the plan a run of them, inserted): every position behind a change moves with the bytes,
// and the grown sheet's table gains the new rows' ROW records. A table of a sheet with INDEX,
// or after a growth of other records, is forgotten and walked again when needed.
void FollowRowTables(const WritePlan& grow) {
    struct NewRow {
        uint16_t row;
        int32_t pos;  // in the stream after the growth
    };
    static std::vector<NewRow> added;
    added.clear();
    bool rowRecordsOnly = true;
    int64_t moved = 0;
    for (const ByteChange& change : grow.changes) {
        if (change.oldSize != 0 || change.bytes.size() % RowRecordSize != 0) rowRecordsOnly = false;
        for (size_t at = 0; rowRecordsOnly && at < change.bytes.size(); at += RowRecordSize) {
            const uint8_t* r = change.bytes.data() + at;
            if ((r[0] | r[1] << 8) != Codes::ROW) rowRecordsOnly = false;
            else added.push_back({static_cast<uint16_t>(r[4] | r[5] << 8), Clamp32(change.at + moved + static_cast<int64_t>(at))});
        }
        moved += change.delta();
    }
    static std::vector<int32_t> starts;
    static std::vector<int64_t> shifts;  // shifts[k]: the bytes the first k changes add
    starts.clear();
    shifts.assign(1, 0);
    for (const ByteChange& change : grow.changes) {
        starts.push_back(change.at);
        shifts.push_back(shifts.back() + change.delta());
    }
    FitStreamMemory();
    for (size_t s = 0; s < Memory.sheets.size(); ++s) {
        SheetRows& table = Memory.sheets[s];
        if (!table.built || table.hasIndex || !rowRecordsOnly) {
            table = SheetRows{};  // walked again when a lookup needs it
            continue;
        }
        // Positions at or behind an insertion move with it, by the bytes of every change at or
        // in front of them (the changes in stream order, offsets in the stream before).
        const auto follow = [&](int32_t pos) {
            if (pos == 0) return pos;
            const size_t k = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin());
            return Clamp32(int64_t{pos} + shifts[k]);
        };
        for (RowEntry& entry : table.rows) {
            entry.rowRecordPos = follow(entry.rowRecordPos);
            entry.firstCellPos = follow(entry.firstCellPos);
        }
        table.cellAreaEnd = follow(table.cellAreaEnd);
        if (static_cast<int32_t>(s) != grow.sheet || added.empty()) continue;
        // The new rows join the table in row order.
        std::vector<RowEntry> merged;
        merged.reserve(table.rows.size() + added.size());
        std::vector<NewRow> sorted(added.begin(), added.end());
        std::sort(sorted.begin(), sorted.end(), [](const NewRow& a, const NewRow& b) { return a.row < b.row; });
        size_t k = 0;
        for (const RowEntry& entry : table.rows) {
            for (; k < sorted.size() && sorted[k].row < entry.row; ++k) merged.push_back({sorted[k].row, sorted[k].pos, 0});
            RowEntry kept = entry;
            for (; k < sorted.size() && sorted[k].row == entry.row; ++k)
                if (kept.rowRecordPos == 0) kept.rowRecordPos = sorted[k].pos;
            merged.push_back(kept);
        }
        for (; k < sorted.size(); ++k) merged.push_back({sorted[k].row, sorted[k].pos, 0});
        table.rows = std::move(merged);
        table.hasRowRecords = true;
    }
}

// What lookups and guards remember after an applied growth: the record-chain marks and the
// row tables of sheets without INDEX move with the bytes, the rest (blocks, lookups) is walked
// again.
void Grown(const WritePlan& grow) {
    static std::vector<StreamEdit> edits;
    edits.clear();
    for (const ByteChange& change : grow.changes) {
        StreamEdit edit;
        edit.sheet = grow.sheet;
        edit.at = change.at;
        edit.oldSize = change.oldSize;
        edit.newSize = change.newSize();
        edit.inserted = change.oldSize == 0;
        edits.push_back(edit);
    }
    StreamGrown(edits);
    FollowRowTables(grow);
}

// Every change of a growth begins and ends on the sheet's record chain, in stream order: in a
// damaged sheet a DBCELL may place its block's first ROW record inside another record.
bool ChangesOnTheChain(WritePlan& grow) {
    std::sort(grow.changes.begin(), grow.changes.end(),
              [](const ByteChange& a, const ByteChange& b) { return a.at < b.at; });
    int64_t done = 0;
    for (const ByteChange& change : grow.changes) {
        if (change.at < done || !OnRecordChain(grow.sheet, change.at, change.at + change.oldSize)) return false;
        // A record in front too short for its row field would read it from the new bytes, and
        // the walks over the sheet would list it under another row.
        if (ShortRecordInFront(grow.sheet, change.at)) return false;
        done = int64_t{change.at} + change.oldSize;
    }
    for (const FieldCorrection& f : grow.corrections)
        if (f.inSheet && f.kind == FieldKind::SheetColumns && !FieldInFrontOfTheEof(grow.sheet, f)) return false;
    return true;
}

// The DIMENSIONS record PlanGrowth and PlanRowsGrowth widen: there, and as long as BIFF8's.
bool HasDimensions(const SheetRow& s) {
    const int32_t dims = s.dimensionsOffset;
    return dims != 0 && StreamU16At(dims) == Codes::DIMENSIONS && StreamU16At(dims + 2) >= DimensionsSize;
}

// The used range in SheetTable after a growth to the rows firstNew..lastNew and (in a sheet
// without columns) the columns firstCol..lastCol.
void SetGrownRange(int32_t sheet, const SheetRow& before, int32_t firstNew, int32_t lastNew, int32_t firstCol,
                   int32_t lastCol) {
    const bool emptyRows = before.rowLimit <= before.firstRow;
    const bool emptyCols = before.colLimit <= before.firstCol;
    SheetRow& s = SheetTable[sheet];
    s.firstRow = emptyRows ? firstNew : std::min(before.firstRow, firstNew);
    s.rowLimit = emptyRows ? lastNew + 1 : std::max(before.rowLimit, lastNew + 1);
    s.firstCol = emptyCols ? firstCol : before.firstCol;
    s.colLimit = emptyCols ? lastCol + 1 : before.colLimit;
}

// Where a growth of a sheet (with DIMENSIONS) to the rows first..last starts from: the used
// range as DIMENSIONS gives it and as it will be, and the sheet's INDEX (0 for none) with its
// number of entries and the blocks the new row range needs. False when the INDEX cannot be
// grown: too short for its fields, or a row range other than DIMENSIONS' in a sheet with rows;
// false too for a DIMENSIONS row range outside BIFF8's rows
// (an empty sheet may have an INDEX row range of its own beside an empty DIMENSIONS: its
// blocks are laid out again, and must have no rows).
struct GrowthStart {
    bool emptyRows = false, emptyCols = false;
    int32_t firstRow = 0, rowLimit = 0;
    int32_t index = 0;
    int64_t entries = 0, blocks = 0;
};

bool StartGrowth(int32_t sheet, int32_t first, int32_t last, GrowthStart& g) {
    const SheetRow& s = SheetTable[sheet];
    g.emptyRows = s.rowLimit <= s.firstRow;
    g.emptyCols = s.colLimit <= s.firstCol;
    // A used range outside BIFF8's rows is a damaged DIMENSIONS record: no growth from it.
    if (!g.emptyRows && (s.firstRow < 0 || s.rowLimit > MaxRow + 1)) return false;
    g.firstRow = g.emptyRows ? first : std::min(s.firstRow, first);
    g.rowLimit = g.emptyRows ? last + 1 : std::max(s.rowLimit, last + 1);
    g.index = FindIndexRecord(sheet);
    if (g.index == 0) return true;
    const RecordStep ix(g.index);
    if (!ix.holds(Fields::IndexDbCellPointers, 0)) return false;
    if (!g.emptyRows && (ix.i32(Fields::IndexFirstRow) != s.firstRow || ix.i32(Fields::IndexRowLimit) != s.rowLimit))
        return false;
    g.entries = (int64_t{ix.length} - Fields::IndexDbCellPointers) / OffsetFieldSize;
    g.blocks = (int64_t{g.rowLimit} - g.firstRow + RowsPerBlock - 1) / RowsPerBlock;
    return true;
}

// The DIMENSIONS record of a growth: its rows the new range, its columns firstCol..lastCol
// where the sheet had none.
void WidenDimensions(WritePlan& grow, int32_t dims, const GrowthStart& g, int32_t firstCol, int32_t lastCol) {
    SetField(grow, FieldKind::SheetColumns, dims, Fields::DimensionsFirstRow, OffsetFieldSize, g.firstRow);
    SetField(grow, FieldKind::SheetColumns, dims, Fields::DimensionsRowLimit, OffsetFieldSize, g.rowLimit);
    if (g.emptyCols) {
        SetField(grow, FieldKind::SheetColumns, dims, Fields::DimensionsFirstCol, RowOffsetSize, firstCol);
        SetField(grow, FieldKind::SheetColumns, dims, Fields::DimensionsColLimit, RowOffsetSize, lastCol + 1);
    }
}

// Plans the ROW records (with their blocks and the INDEX and DIMENSIONS ranges) of every row
// of `rows` (in row order, each once, all inside BIFF8's rows) that the sheet lacks, as one
// plan, the columns firstCol..lastCol for a sheet without used columns. False when the sheet
// cannot grow so or lacks none of the rows.
bool PlanRowsGrowth(WritePlan& grow, int32_t sheet, const std::vector<int32_t>& rows, int32_t firstCol, int32_t lastCol) {
    grow.sheet = sheet;
    if (rows.empty() || sheet < 1 || sheet > SheetCount || sheet > LastSheetRow()) return false;
    const SheetRow& s = SheetTable[sheet];
    if (!HasDimensions(s)) return false;
    const int32_t dims = s.dimensionsOffset;
    GrowthStart g;
    if (!StartGrowth(sheet, rows.front(), rows.back(), g)) return false;
    const auto [emptyRows, emptyCols, firstRow, rowLimit, index, entries, blocks] = g;
    grow.row = rows.front();
    grow.col = emptyCols ? firstCol : s.firstCol;

    if (index != 0) {
        // The rows the blocks hold, to find the first block that changes.
        std::vector<LaidRow> present;
        for (int64_t k = 0; k < entries; ++k) {
            OldBlock block;
            if (!ReadOldBlock(sheet, index, k, block, present)) return false;
        }
        std::vector<int32_t> added;
        size_t next = 0;
        for (const int32_t row : rows) {
            while (next < present.size() && present[next].number < row) ++next;
            if (next == present.size() || present[next].number != row) added.push_back(row);
        }
        if (added.empty()) return false;
        const int64_t b0 = emptyRows || firstRow != s.firstRow
                               ? 0
                               : std::min<int64_t>(entries, (int64_t{added.front()} - firstRow) / RowsPerBlock);
        if (!PlanIndexedBlocks(grow, sheet, added, index, firstRow, rowLimit, b0, entries, std::max(blocks, b0)))
            return false;
    } else if (!PlanUnindexedRows(grow, sheet, rows, emptyRows) || grow.changes.empty()) {
        return false;  // (a batch grows a sheet only where it adds ROW records)
    }
    WidenDimensions(grow, dims, g, firstCol, lastCol);
    return ChangesOnTheChain(grow);
}

}  // namespace

void GrowSheetsForBatch(const std::vector<CellWrite>& writes) {
    struct Wanted {
        std::vector<int32_t> rows;
        int32_t firstCol = MaxColumn, lastCol = 0;
    };
    std::map<int32_t, Wanted> bySheet;
    for (const CellWrite& w : writes) {
        if (w.sheet < 1 || w.sheet > SheetCount || w.sheet > LastSheetRow() || w.row < 0 || w.row > MaxRow ||
            w.col < 0 || w.col > MaxColumn)
            continue;
        Wanted& wanted = bySheet[w.sheet];
        wanted.rows.push_back(w.row);
        wanted.firstCol = std::min(wanted.firstCol, w.col);
        wanted.lastCol = std::max(wanted.lastCol, w.col);
    }
    static WritePlan grow;
    for (auto& [sheet, wanted] : bySheet) {
        std::sort(wanted.rows.begin(), wanted.rows.end());
        wanted.rows.erase(std::unique(wanted.rows.begin(), wanted.rows.end()), wanted.rows.end());
        if (wanted.rows.size() < 2) continue;  // one row grows with its write, as ever
        grow.clear();
        if (!PlanRowsGrowth(grow, sheet, wanted.rows, wanted.firstCol, wanted.lastCol)) continue;
        const SheetRow before = SheetTable[sheet];
        ApplyPlanBytes(grow);
        Grown(grow);
        SetGrownRange(sheet, before, wanted.rows.front(), wanted.rows.back(), wanted.firstCol, wanted.lastCol);
        // Each row written reaches its row now (a damaged sheet may lay out otherwise than its
        // records say): else the growth is taken back, and the writes grow their rows one by one.
        // (One row of each 32-row run and the last row: the rows of a run share their block.)
        bool reached = true;
        int32_t run = -1;
        for (size_t i = 0; i < wanted.rows.size() && reached; ++i) {
            const int32_t row = wanted.rows[i];
            if (row / RowsPerBlock == run && i + 1 < wanted.rows.size()) continue;
            run = row / RowsPerBlock;
            LocateCell(sheet, row, wanted.firstCol);
            reached = LastLookup.outcome != LookupOutcome::Refused;
        }
        if (!reached) {
            UndoPlan(grow);  // the stream and SheetTable as before the growth
            StreamChanged();
        }
    }
    LastError.clear();
}

bool PlanGrowth(WritePlan& grow, int32_t sheet, int32_t row, int32_t col) {
    grow.sheet = sheet;
    grow.row = row;
    if (sheet < 1 || sheet > SheetCount || sheet > LastSheetRow()) return false;
    if (row < 0 || row > MaxRow || col < 0 || col > MaxColumn) return false;
    const SheetRow& s = SheetTable[sheet];
    grow.col = col;
    if (!HasDimensions(s)) return PlanFirstDimensions(grow, sheet, row, col) && ChangesOnTheChain(grow);
    const int32_t dims = s.dimensionsOffset;
    GrowthStart g;
    if (!StartGrowth(sheet, row, row, g)) return false;
    const auto [emptyRows, emptyCols, firstRow, rowLimit, index, entries, blocks] = g;
    grow.col = emptyCols ? col : s.firstCol;  // the tables' column range stays for the cell write

    if (index != 0) {
        const int64_t block = (int64_t{row} - firstRow) / RowsPerBlock;
        if (emptyRows || firstRow != s.firstRow) {
            // The blocks count from the first row: a new first row moves every row to another
            // block, so every block is laid out again.
            if (!PlanIndexedBlocks(grow, sheet, {row}, index, firstRow, rowLimit, 0, entries, blocks)) return false;
        } else if (block >= entries) {
            // Past the last block: new blocks behind it, those in between without rows.
            if (!PlanIndexedBlocks(grow, sheet, {row}, index, firstRow, rowLimit, entries, entries, block + 1)) return false;
        } else if (BlockWithoutRows(sheet, index, block)) {
            if (!PlanIndexedBlocks(grow, sheet, {row}, index, firstRow, rowLimit, block, block + 1, block + 1)) return false;
        } else {
            if (!PlanIndexedRow(grow, sheet, row, index, firstRow)) return false;
            SetField(grow, FieldKind::SheetColumns, index, Fields::IndexFirstRow, OffsetFieldSize, firstRow);
            SetField(grow, FieldKind::SheetColumns, index, Fields::IndexRowLimit, OffsetFieldSize, rowLimit);
        }
    } else if (!PlanUnindexedRows(grow, sheet, {row}, emptyRows)) {
        return false;
    }
    WidenDimensions(grow, dims, g, col, col);
    // Corrections are applied in front of the changes, against the stream as it was: the
    // changes go into stream order.
    if (!ChangesOnTheChain(grow)) return false;
    return !grow.changes.empty() || !grow.corrections.empty();
}

void ApplyGrowth(WritePlan& grow) {
    const int32_t sheet = grow.sheet;
    const SheetRow before = SheetTable[sheet];
    ApplyPlanBytes(grow);
    Grown(grow);
    // A sheet that got its first DIMENSIONS record (the plan's only change) finds it there.
    if (before.dimensionsOffset == 0 && !grow.changes.empty() && StreamU16At(grow.changes.front().at) == Codes::DIMENSIONS)
        SheetTable[sheet].dimensionsOffset = grow.changes.front().at;
    SetGrownRange(sheet, before, grow.row, grow.row, grow.col, grow.col);
}

}  // namespace kalvex
