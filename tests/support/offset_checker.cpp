// Offset checker: an independent walk over the whole Workbook stream that confirms every
// stored offset, the column ranges and the order of the cell records.
#include "support/offset_checker.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "kalvex/workbook.h"

namespace kalvex::test {

namespace {

namespace C = RecordCodes;
constexpr uint16_t DefColWidth = C::DEFCOLWIDTH;
constexpr uint16_t Table = C::TABLE;
// Added to the first ROW's position in checkBlock, because the first row offset of a DBCELL counts
// from the start of the second ROW record.
constexpr int32_t RowSize = RowRecordSize;

// Records are stepped with the library's RecordStep, the one walk over records.
using Rec = RecordStep;

// Blank cells count too: they occupy a column, so they take part in the order checks and in the
// ROW and DIMENSIONS ranges.
bool IsCell(uint16_t code) {
    switch (code) {
        case C::BLANK: case C::BOOLERR: case C::FORMULA: case C::LABEL: case C::LABELSST:
        case C::NUMBER: case C::MULBLANK: case C::MULRK: case C::RK: case C::RSTRING:
            return true;
        default:
            return false;
    }
}

// Records that belong to the cell in front of them.
bool IsAttached(uint16_t code) {
    // These may stand between two cells without ending the cell table; without this, the result
    // string after a FORMULA would drop the block's rows before its DBCELL is reached.
    return code == C::STRING || code == C::ARRAY || code == C::SHRFMLA || code == Table ||
           code == C::CONTINUE;
}

// lastCol is inclusive, equal to firstCol except for MULRK and MULBLANK, whereas the colLimit of
// RowRec is exclusive.
struct Cell {
    int32_t pos;
    int row, firstCol, lastCol;
};

struct RowRec {
    int32_t pos;
    int row, firstCol, colLimit;
};

std::string Where(int sheet) { return "sheet " + std::to_string(sheet) + ": "; }

// One pass over the loaded workbook, whose stream and SheetTable are globals. Findings gather in
// report_, which is never reset, so each check needs a fresh Checker.
class Checker {
public:
    OffsetReport run() {
        const int32_t length = WorkbookStream.length;
        // The globals: records from 0 to the first EOF, collecting the BOUNDSHEET records.
        std::vector<Rec> boundsheets;
        std::optional<Rec> eof;
        // A record header takes 4 bytes, so the walk stops when fewer remain.
        for (int32_t at = 0; at + 4 <= length;) {
            const Rec r = read(at);
            // Checked before the record is interpreted, and it also keeps the narrowing of r.end()
            // below within int32_t.
            if (r.end() > length) {
                problem("globals: a record runs past the end of the stream");
                break;
            }
            if (r.code == C::BOUNDSHEET) {
                boundsheets.push_back(r);
                // The first four bytes hold the sheet's BOF position, which shifts when earlier
                // data grows, so they are noted as a field allowed to change.
                field(r.data(), 4);
            }
            if (r.code == C::EOF_) {
                eof = r;
                break;
            }
            at = static_cast<int32_t>(r.end());
        }
        if (!eof) problem("globals: no EOF record");
        if (static_cast<int>(boundsheets.size()) != BoundsheetCount)
            problem("globals: " + std::to_string(boundsheets.size()) + " BOUNDSHEET records, BoundsheetCount " +
                    std::to_string(BoundsheetCount));
        // Row 0 of SheetTable stands for the globals. They start at 0, so their length must equal
        // the end position of their EOF.
        if (SheetTable[0].bofOffset != 0) problem("globals: SheetTable bofOffset is not 0");
        if (eof && SheetTable[0].length != eof->end()) problem("globals: SheetTable length differs");

        // With no globals EOF this stays 0, so the first sheet isn't also reported as overlapping.
        int32_t previousEnd = eof ? eof->end() : 0;
        for (int s = 1; s <= SheetCount && s <= LastSheetRow(); ++s) {
            const SheetRow& row = SheetTable[s];
            // Sheets count from 1 and the collected records from 0. A sheet without a BOUNDSHEET
            // is still checked, since the count mismatch has already been reported.
            if (static_cast<size_t>(s) <= boundsheets.size()) {
                const Rec& b = boundsheets[static_cast<size_t>(s - 1)];
                if (b.pos != row.boundsheetOffset) problem(Where(s) + "boundsheetOffset is not its BOUNDSHEET");
                if (StreamI32At(b.data()) != row.bofOffset) problem(Where(s) + "BOUNDSHEET does not point at bofOffset");
            }
            // Gaps between substreams are accepted and overlaps are not: after a substream ending
            // at 5000, a BOF at 5000 or 5100 passes and one at 4990 is a problem.
            if (row.bofOffset < previousEnd) problem(Where(s) + "BOF lies inside the substream before it");
            previousEnd = checkSheet(s, row);
            ++report_.sheetsChecked;
        }
        if (SheetCount > 0) {
            const SheetRow& last = SheetTable[static_cast<size_t>(std::min<int>(SheetCount, LastSheetRow()))];
            // Added in 64 bits so that a damaged offset and length can't overflow the sum.
            if (int64_t{last.bofOffset} + last.length > streamSize) problem("streamSize is below the last sheet's end");
        }
        return report_;
    }

private:
    Rec read(int32_t at) const { return RecordStep(at); }
    // Problems are collected and don't end the check, so one run can report several independent
    // faults.
    void problem(const std::string& text) { report_.problems.push_back(text); }
    // Notes `width` bytes at `at` as a stored offset or column bound; OnlyOffsetsDiffer later
    // accepts differences only in these bytes outside the edited range.
    void field(int32_t at, int32_t width) { report_.offsetFields.emplace_back(at, width); }

    // Checks one sheet; returns the end of its substream.
    int32_t checkSheet(int s, const SheetRow& table) {
        const int32_t length = WorkbookStream.length;
        const int32_t bof = table.bofOffset;
        // Without a BOF there is nothing to walk; returning bof makes the next sheet's overlap
        // test use this position.
        if (bof < 0 || bof + 4 > length || StreamU16At(bof) != C::BOF) {
            problem(Where(s) + "bofOffset is not a BOF record");
            return bof;
        }
        std::vector<Rec> records;
        int depth = 0;
        int32_t end = -1;
        for (int32_t at = bof; at + 4 <= length;) {
            const Rec r = read(at);
            if (r.end() > length) {
                problem(Where(s) + "a record runs past the end of the stream");
                break;
            }
            if (r.code == C::BOF) ++depth;
            // Only the sheet's own records are kept. An embedded substream, such as a chart,
            // raises depth to 2 and its records are skipped up to its EOF. The sheet's final EOF
            // is kept, because depth drops only on the next line.
            if (depth == 1 && r.code != C::BOF) records.push_back(r);
            if (r.code == C::EOF_ && --depth == 0) {
                end = r.end();
                break;
            }
            at = static_cast<int32_t>(r.end());
        }
        // Returning the stream's length means that a later sheet starting before that point is
        // reported as overlapping too.
        if (end < 0) {
            problem(Where(s) + "no EOF record");
            return length;
        }
        if (end - bof != table.length) problem(Where(s) + "SheetTable length differs from the substream");

        std::optional<Rec> index, dimensions;
        // The maps are filled completely before INDEX is checked, because INDEX stands in front of
        // the DBCELL records it points to. The two OfBlock vectors hold only the block being read.
        std::map<int32_t, bool> dbcellAt;  // DBCELL record starts
        std::map<int32_t, std::pair<int, int>> blockRows;  // a DBCELL's first and last ROW row
        std::map<int32_t, uint16_t> recordAt;
        std::vector<Cell> cells;
        std::vector<RowRec> rowsOfBlock;
        std::map<int, RowRec> rowRecords;
        std::vector<Cell> cellsOfBlock;
        int block = 0;
        for (const Rec& r : records) {
            recordAt[r.pos] = r.code;
            if (r.code == C::INDEX && !index) index = r;
            if (r.code == C::DIMENSIONS && !dimensions) dimensions = r;
            if (r.code == C::ROW) {
                // A ROW after cells starts a new block. Keeping the old rows would make the next
                // DBCELL be measured against a ROW that isn't its own.
                if (!cellsOfBlock.empty() && !rowsOfBlock.empty()) {  // a new group without DBCELL
                    rowsOfBlock.clear();
                    cellsOfBlock.clear();
                }
                const RowRec rr{r.at(), StreamU16At(r.data()), StreamU16At(r.data() + 2), StreamU16At(r.data() + 4)};
                rowsOfBlock.push_back(rr);
                rowRecords[rr.row] = rr;
                // The row's first column and column limit may change when a cell is added or
                // removed, so they count as changeable fields.
                field(r.data() + 2, 2);
                field(r.data() + 4, 2);
            } else if (IsCell(r.code)) {
                Cell c{r.at(), StreamU16At(r.data()), StreamU16At(r.data() + 2), StreamU16At(r.data() + 2)};
                // These records cover a run of columns and store the last one in their final two
                // bytes.
                if (r.code == C::MULRK || r.code == C::MULBLANK) c.lastCol = StreamU16At(r.end() - 2);
                cells.push_back(c);
                cellsOfBlock.push_back(c);
                ++report_.cellsChecked;
            } else if (r.code == C::DBCELL) {
                dbcellAt[r.pos] = true;
                // A DBCELL without ROW records gets no row range, so INDEX isn't required to name
                // it.
                if (!rowsOfBlock.empty())
                    blockRows[r.pos] = {rowsOfBlock.front().row, rowsOfBlock.back().row};
                checkBlock(s, block++, r, rowsOfBlock, cellsOfBlock);
                rowsOfBlock.clear();
                cellsOfBlock.clear();
            } else if (!IsAttached(r.code) && !cellsOfBlock.empty()) {
                // The cell table ends at the first record that is none of its own.
                rowsOfBlock.clear();
                cellsOfBlock.clear();
            }
        }

        // Cells in row order, and in column order inside a row; one record per cell.
        for (size_t i = 1; i < cells.size(); ++i) {
            const Cell& a = cells[i - 1];
            const Cell& b = cells[i];
            if (b.row < a.row) problem(Where(s) + "row " + std::to_string(b.row) + " follows row " + std::to_string(a.row));
            // Catches duplicates and overlaps as well as wrong order: after a MULRK over columns 2
            // to 5, a cell in column 5 is a problem and one in column 6 is not.
            if (b.row == a.row && b.firstCol <= a.lastCol)
                problem(Where(s) + "row " + std::to_string(b.row) + ": column " + std::to_string(b.firstCol) +
                        " does not follow column " + std::to_string(a.lastCol));
        }
        for (const Cell& c : cells) {
            if (c.lastCol < c.firstCol) problem(Where(s) + "a MULRK/MULBLANK with no columns");
            auto it = rowRecords.find(c.row);
            // A cell whose row has no ROW record is accepted. Otherwise the limit is exclusive:
            // columns 2 to 5 need firstCol at most 2 and colLimit at least 6.
            if (it != rowRecords.end() && (c.firstCol < it->second.firstCol || c.lastCol >= it->second.colLimit))
                problem(Where(s) + "ROW " + std::to_string(c.row) + " column range misses column " +
                        std::to_string(c.firstCol));
        }

        // DIMENSIONS against the cells and against SheetTable.
        if (dimensions) {
            const int32_t d = dimensions->data();
            // Only the column bounds are noted as changeable; a changed row bound outside the
            // edited range makes OnlyOffsetsDiffer fail.
            field(d + 8, 2);
            field(d + 10, 2);
            const int32_t firstRow = StreamI32At(d), rowLimit = StreamI32At(d + 4);
            const int firstCol = StreamU16At(d + 8), colLimit = StreamU16At(d + 10);
            if (table.dimensionsOffset != dimensions->pos) problem(Where(s) + "dimensionsOffset is not its DIMENSIONS");
            if (table.firstRow != firstRow || table.rowLimit != rowLimit || table.firstCol != firstCol ||
                table.colLimit != colLimit)
                problem(Where(s) + "SheetTable rows/columns differ from DIMENSIONS");
            for (const Cell& c : cells)
                if (c.row < firstRow || c.row >= rowLimit || c.firstCol < firstCol || c.lastCol >= colLimit)
                    problem(Where(s) + "DIMENSIONS misses row " + std::to_string(c.row) + " column " +
                            std::to_string(c.firstCol));
        } else if (table.dimensionsOffset != 0) {
            // Without a DIMENSIONS record the table must hold 0 as its offset.
            problem(Where(s) + "dimensionsOffset set without a DIMENSIONS record");
        }

        // INDEX: the DEFCOLWIDTH position and the DBCELL positions.
        if (index) {
            const int32_t d = index->data();
            if (index->length >= 16) {
                field(d + 12, 4);
                // Some writers leave a value here that points nowhere into the sheet; only a
                // position inside the substream is an offset.
                const int32_t defColWidth = StreamI32At(d + 12);
                // recordAt holds only the sheet's own records, so a position inside an embedded
                // substream fails here as well. The count test comes first so that operator[]
                // doesn't insert an entry.
                if (defColWidth >= bof && defColWidth < end &&
                    (recordAt.count(defColWidth) == 0 || recordAt[defColWidth] != DefColWidth))
                    problem(Where(s) + "INDEX DEFCOLWIDTH position is not a DEFCOLWIDTH record");
            }
            int32_t previous = 0;
            const int32_t firstRow = index->length >= 12 ? StreamI32At(d + 4) : 0;
            // The limit is exclusive: rows 0 to 69 give a limit of 70 and need (70 + 31) / 32 = 3
            // entries. A record too short for both bounds leaves them 0, which skips that count
            // check.
            const int32_t rowLimit = index->length >= 12 ? StreamI32At(d + 8) : 0;
            std::set<int32_t> named;
            for (int32_t f = d + 16; f + 4 <= index->end(); f += 4) {
                field(f, 4);
                const int32_t target = StreamI32At(f);
                // A zero entry names no block. It still takes up its place, because the entry
                // number comes from the position: f = d + 24 is entry 2 even if entry 1 is zero.
                if (target == 0) continue;
                const int32_t entry = (f - d - 16) / 4;
                named.insert(target);
                if (dbcellAt.count(target) == 0)
                    problem(Where(s) + "INDEX entry " + std::to_string(entry) + " is not a DBCELL");
                // Strictly ascending, so the same DBCELL named twice is reported too.
                if (target <= previous) problem(Where(s) + "INDEX entries out of order");
                previous = target;
                // Entry k names the DBCELL of rows first + 32k to first + 32k + 31.
                const auto rows = blockRows.find(target);
                // With firstRow 0, entry 2 must name a block whose rows lie within 64 to 95.
                if (rows != blockRows.end() &&
                    (rows->second.first < firstRow + 32 * entry || rows->second.second > firstRow + 32 * entry + 31))
                    problem(Where(s) + "INDEX entry " + std::to_string(entry) + " names the block of rows " +
                            std::to_string(rows->second.first) + " to " + std::to_string(rows->second.second));
            }
            // One entry a 32-row block of the INDEX row range, and every block with rows named.
            if (rowLimit > firstRow && index->length >= 16 &&
                (index->length - 16) / 4 != (int64_t{rowLimit} - firstRow + 31) / 32)
                problem(Where(s) + "INDEX has " + std::to_string((index->length - 16) / 4) + " entries for rows " +
                        std::to_string(firstRow) + " to " + std::to_string(rowLimit - 1));
            for (const auto& [pos, rows] : blockRows)
                if (named.count(pos) == 0)
                    problem(Where(s) + "the DBCELL of rows " + std::to_string(rows.first) + " to " +
                            std::to_string(rows.second) + " has no INDEX entry");
        }
        return end;
    }

    // Compares one DBCELL with the rows and cells gathered since the block began. Wrong row
    // offsets go into rowOffsetErrors and wrongRowOffsets, not into problems, so a caller must
    // look at those separately.
    void checkBlock(int s, int block, const Rec& dbcell, const std::vector<RowRec>& rows,
                    const std::vector<Cell>& cells) {
        ++report_.blocksChecked;
        const int32_t d = dbcell.data();
        field(d, 4);
        // A 4-byte distance is followed by 2 bytes a row, so a length of 12 gives 4 entries.
        const int entries = dbcell.length >= 4 ? (dbcell.length - 4) / 2 : 0;
        // Noted before the return below, so that the fields of a DBCELL without rows are known as
        // well.
        for (int i = 0; i < entries; ++i) field(d + 4 + 2 * i, 2);
        if (rows.empty()) return;
        const std::string where = Where(s) + "block " + std::to_string(block) + ": ";
        // The distance is stored backwards: a DBCELL at 1500 holding 500 points to a first ROW at
        // 1000.
        if (dbcell.pos - StreamI32At(d) != rows.front().pos) problem(where + "DBCELL first-ROW distance is wrong");
        int64_t sum = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            // Each entry is the distance from the previous row's first cell, so they add up. A
            // missing entry adds nothing, and its row is then measured with the sum so far.
            if (static_cast<int>(i) < entries) sum += StreamU16At(d + 4 + 2 * static_cast<int32_t>(i));
            // The row's first cell, else the first cell of a later row, else the DBCELL.
            int32_t actual = dbcell.pos;
            for (const Cell& c : cells)
                if (c.row >= rows[i].row) {
                    actual = c.pos;
                    break;
                }
            // With the first ROW at 1000, a RowSize of 20 and entries 20 and 28, the rows' cells
            // are expected at 1040 and 1068. The difference is kept modulo 65536, because an entry
            // has only 16 bits: a true distance of 70000 stored as 4464 counts as right, and an
            // error of -6 appears as 65530.
            const auto error = static_cast<uint16_t>(rows.front().pos + RowSize + sum - actual);
            // Rows with an error of 0 are listed too, so the list has one item for each ROW of a
            // block that ends in a DBCELL.
            report_.rowOffsetErrors.push_back({s, block, static_cast<int>(i), error});
            if (error != 0) ++report_.wrongRowOffsets;
        }
    }

    OffsetReport report_;
};

}  // namespace

// One problem a line, empty when there are none. Wrong row offsets don't appear here.
std::string OffsetReport::text() const {
    std::string out;
    for (const std::string& p : problems) out += p + "\n";
    return out;
}

OffsetReport CheckOffsets() { return Checker().run(); }

// Compares two streams in which oldSize bytes at `at` were replaced by newSize bytes. The replaced
// bytes themselves aren't compared. `where` may be null and is written only when the result is
// false.
bool OnlyOffsetsDiffer(const Bytes& before, const Bytes& after, int32_t at, int32_t oldSize,
                       int32_t newSize, const OffsetReport& beforeReport, const OffsetReport& afterReport,
                       std::string* where) {
    auto inFields = [](const OffsetReport& report, int64_t pos) {
        for (const auto& [offset, width] : report.offsetFields)
            if (pos >= offset && pos < offset + width) return true;
        return false;
    };
    const int64_t delta = int64_t{newSize} - oldSize;
    // Tested first, because it keeps the shifted index r below inside `after`.
    if (static_cast<int64_t>(after.size()) != static_cast<int64_t>(before.size()) + delta) {
        if (where) *where = "the stream's size changed by another amount";
        return false;
    }
    for (int64_t q = 0; q < static_cast<int64_t>(before.size()); ++q) {
        if (q >= at && q < at + oldSize) continue;
        // Bytes behind the edit are compared at their shifted place: with at 100, oldSize 14 and
        // newSize 18, byte 50 is compared with byte 50 and byte 200 with byte 204.
        const int64_t r = q < at ? q : q + delta;
        if (before[static_cast<size_t>(q)] == after[static_cast<size_t>(r)]) continue;
        // Each report uses its own stream's positions, hence q for the first and r for the second.
        // A field known to either one excuses the difference.
        if (inFields(beforeReport, q) || inFields(afterReport, r)) continue;
        if (where) *where = "byte " + std::to_string(q) + " changed and holds no offset";
        return false;
    }
    return true;
}

}  // namespace kalvex::test
