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
#include <vector>

#include "kalvex/cell_locator.h"
#include "kalvex/splice.h"
#include "kalvex/stream_memory.h"
#include "kalvex/workbook.h"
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

void AppendRowRecord(std::vector<uint8_t>& out, int32_t sheet, int32_t row) {
    Append16(out, Codes::ROW);
    Append16(out, RowRecordSize - RecordHeaderSize);
    Append16(out, static_cast<uint32_t>(row));
    Append16(out, 0);  // first column
    Append16(out, 0);  // column limit: no cells yet
    Append16(out, DefaultRowHeight(sheet));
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
        rows.push_back({r.u16(Fields::RowNumber), r.at()});
    }
    const int32_t cellsFrom = r.at();
    for (; r.headerBefore(pointer); r.next())
        if (!IsScanSkipped(r.code)) cells.push_back({ScannedCellField(r.at(), Fields::CellRow), r.at()});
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
    AppendRowRecord(rowRecord.bytes, sheet, row);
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

// The ROW record of a sheet without INDEX; false when its record walk does not end its cells.
bool PlanUnindexedRow(WritePlan& grow, int32_t sheet, int32_t row, bool empty) {
    const SheetRows& table = RowTableOf(sheet);
    const SheetRow& s = SheetTable[sheet];
    int32_t at = 0;
    if (table.rows.empty()) {
        // An empty sheet: its first row goes behind DIMENSIONS, where writers put the cells.
        if (!empty) return false;
        at = s.dimensionsOffset + RecordHeaderSize + StreamU16At(s.dimensionsOffset + 2);
    } else {
        if (!table.hasRowRecords) return true;  // the sheet's rows have no ROW records
        if (!table.closed) return false;
        const auto found = std::lower_bound(table.rows.begin(), table.rows.end(), row,
                                            [](const RowEntry& e, int32_t r) { return e.row < r; });
        if (found != table.rows.end() && found->row == row && found->rowRecordPos != 0) return true;
        at = table.cellAreaEnd;
        for (auto it = found; it != table.rows.end(); ++it)
            if (it->rowRecordPos != 0 && it->row != row) at = std::min(at, it->rowRecordPos);
    }
    ByteChange& rowRecord = grow.addChange();
    rowRecord.at = at;
    rowRecord.oldSize = 0;
    rowRecord.bytes.clear();
    AppendRowRecord(rowRecord.bytes, sheet, row);
    MoveLaterSheets(grow, sheet, at, RowRecordSize);
    return true;
}

}  // namespace

bool PlanGrowth(WritePlan& grow, int32_t sheet, int32_t row, int32_t col) {
    grow.sheet = sheet;
    grow.row = row;
    if (sheet < 1 || sheet > SheetCount || sheet > MaxSheets) return false;
    if (row < 0 || row > MaxRow || col < 0 || col > MaxColumn) return false;
    const SheetRow& s = SheetTable[sheet];
    const int32_t dims = s.dimensionsOffset;
    if (dims == 0 || StreamU16At(dims) != Codes::DIMENSIONS || StreamU16At(dims + 2) < DimensionsSize) return false;
    const bool emptyRows = s.rowLimit <= s.firstRow;
    const bool emptyCols = s.colLimit <= s.firstCol;
    const int32_t firstRow = emptyRows ? row : std::min(s.firstRow, row);
    const int32_t rowLimit = emptyRows ? row + 1 : std::max(s.rowLimit, row + 1);
    grow.col = emptyCols ? col : s.firstCol;  // the tables' column range stays for the cell write

    const int32_t index = FindIndexRecord(sheet);
    if (index != 0) {
        const RecordStep ix(index);
        if (!ix.holds(Fields::IndexDbCellPointers, 0)) return false;
        if (ix.i32(Fields::IndexFirstRow) != s.firstRow || ix.i32(Fields::IndexRowLimit) != s.rowLimit) return false;
        // The blocks count from the first row: a new first row would move every row to
        // another block.
        if (!emptyRows && row < s.firstRow) return false;
        if (emptyRows) return false;  // a first block of its own: not made yet
        if (!PlanIndexedRow(grow, sheet, row, index, firstRow)) return false;
        SetField(grow, FieldKind::SheetColumns, index, Fields::IndexFirstRow, OffsetFieldSize, firstRow);
        SetField(grow, FieldKind::SheetColumns, index, Fields::IndexRowLimit, OffsetFieldSize, rowLimit);
    } else if (!PlanUnindexedRow(grow, sheet, row, emptyRows)) {
        return false;
    }
    SetField(grow, FieldKind::SheetColumns, dims, Fields::DimensionsFirstRow, OffsetFieldSize, firstRow);
    SetField(grow, FieldKind::SheetColumns, dims, Fields::DimensionsRowLimit, OffsetFieldSize, rowLimit);
    if (emptyCols) {
        SetField(grow, FieldKind::SheetColumns, dims, Fields::DimensionsFirstCol, RowOffsetSize, col);
        SetField(grow, FieldKind::SheetColumns, dims, Fields::DimensionsColLimit, RowOffsetSize, col + 1);
    }
    // Corrections are applied in front of the changes, against the stream as it was: sort the
    // changes into stream order.
    std::sort(grow.changes.begin(), grow.changes.end(),
              [](const ByteChange& a, const ByteChange& b) { return a.at < b.at; });
    return !grow.changes.empty() || !grow.corrections.empty();
}

void ApplyGrowth(WritePlan& grow) {
    const int32_t sheet = grow.sheet;
    const SheetRow before = SheetTable[sheet];
    const bool emptyRows = before.rowLimit <= before.firstRow;
    const bool emptyCols = before.colLimit <= before.firstCol;
    ApplyPlan(grow);
    StreamChanged();  // the rows, blocks and chains all move: every memory is walked again
    SheetRow& s = SheetTable[sheet];
    s.firstRow = emptyRows ? grow.row : std::min(before.firstRow, grow.row);
    s.rowLimit = emptyRows ? grow.row + 1 : std::max(before.rowLimit, grow.row + 1);
    if (emptyCols) {
        s.firstCol = grow.col;
        s.colLimit = grow.col + 1;
    } else {
        s.firstCol = before.firstCol;
        s.colLimit = before.colLimit;
    }
}

}  // namespace kalvex
