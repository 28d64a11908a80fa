// Stream memory: whatever lookups remember (the route through the last block, the scan of the
// last row, the block walks, the row tables of sheets without INDEX, the SST starts and spans),
// a lookup gives exactly what the same lookup gives with nothing remembered: over every sheet
// of tests/data and the corpus in several orders, and over seeded runs that mix lookups with
// writes of every kind, refused writes, growing writes and reopening.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kalvex/cell_locator.h"
#include "kalvex/stream_memory.h"
#include "kalvex/workbook.h"
#include "support/biff_builder.h"

namespace kalvex::test {
namespace {

#ifdef KALVEX_SANITIZED
constexpr int LookupsPerSheet = 600;
constexpr int WriteSteps = 60;
#else
constexpr int LookupsPerSheet = 4000;
constexpr int WriteSteps = 300;
#endif

std::vector<std::string> AllWorkbooks() {
    std::vector<std::string> files = Workbooks(KALVEX_TEST_DATA);
    const std::vector<std::string> corpus = Workbooks(KALVEX_CORPUS_DIR);
    files.insert(files.end(), corpus.begin(), corpus.end());
    return files;
}

// Everything a lookup leaves.
struct Looked {
    std::string text, error;
    CellContentState content;
    CellLocationState location;
    LookupResult lookup;
    int32_t recordStart = 0;
};

Looked Look(int32_t sheet, int32_t row, int32_t col) {
    CellLocation = CellLocationState{};  // fields of steps a lookup does not reach keep their values
    Looked seen;
    seen.text = xlsGetCell(sheet, row, col);
    seen.error = LastError;
    seen.content = CellContent;
    seen.location = CellLocation;
    seen.lookup = LastLookup;
    seen.recordStart = RecordStart;
    return seen;
}

// The same lookup with nothing remembered; what was remembered is put back after it.
Looked LookAfresh(int32_t sheet, int32_t row, int32_t col) {
    const StreamMemory kept = Memory;
    StreamChanged();
    Looked seen = Look(sheet, row, col);
    Memory = kept;
    return seen;
}

bool Same(const Looked& a, const Looked& b) {
    const CellContentState& c = a.content;
    const CellContentState& d = b.content;
    const CellLocationState& x = a.location;
    const CellLocationState& y = b.location;
    const LookupResult& k = a.lookup;
    const LookupResult& l = b.lookup;
    return a.text == b.text && a.error == b.error && a.recordStart == b.recordStart &&
           c.type == d.type && c.formula == d.formula && std::bit_cast<uint64_t>(c.number) == std::bit_cast<uint64_t>(d.number) &&
           c.boolean == d.boolean && c.errorCode == d.errorCode && c.emptyText == d.emptyText && c.xf == d.xf &&
           c.formatIndex == d.formatIndex && c.dateType == d.dateType &&
           x.IndexRecordEnd == y.IndexRecordEnd && x.IndexEntryPos == y.IndexEntryPos && x.DbCellPos == y.DbCellPos &&
           x.DbCellDataPos == y.DbCellDataPos && x.RowRecordPos == y.RowRecordPos && x.NextRowEntryPos == y.NextRowEntryPos &&
           x.CellRecordPos == y.CellRecordPos && x.CellXf == y.CellXf && x.MulRkValuePos == y.MulRkValuePos &&
           k.outcome == l.outcome && k.fault == l.fault && k.insertPos == l.insertPos && k.recordSize == l.recordSize &&
           k.formulaSharedOrArray == l.formulaSharedOrArray && k.formulaStringSize == l.formulaStringSize &&
           k.mulBlankPos == l.mulBlankPos && k.mulBlankSize == l.mulBlankSize && k.indexed == l.indexed &&
           k.dbCellTrusted == l.dbCellTrusted && k.rowHasRowRecord == l.rowHasRowRecord;
}

struct Tally {
    int lookups = 0, differ = 0;
    std::vector<std::string> notes;
};

// A lookup with what earlier lookups remembered against the same lookup from nothing.
void Compare(const std::string& where, int32_t sheet, int32_t row, int32_t col, Tally& tally) {
    const Looked remembered = Look(sheet, row, col);
    const Looked fresh = LookAfresh(sheet, row, col);
    ++tally.lookups;
    if (Same(remembered, fresh)) return;
    ++tally.differ;
    if (tally.notes.size() < 10)
        tally.notes.push_back(where + " sheet " + std::to_string(sheet) + " (" + std::to_string(row) + "," +
                              std::to_string(col) + "): '" + remembered.text + "' [" + remembered.error + "] at " +
                              std::to_string(remembered.location.CellRecordPos) + ", afresh '" + fresh.text + "' [" +
                              fresh.error + "] at " + std::to_string(fresh.location.CellRecordPos));
}

std::string Report(const Tally& tally) {
    std::string report;
    for (const std::string& note : tally.notes) report += note + "\n";
    return report;
}

// The used range of a sheet, one row and column wider on every side (within BIFF8's limits).
struct Range {
    int32_t firstRow, lastRow, firstCol, lastCol;
};
Range Around(int32_t sheet) {
    return {std::max(0, xlsFirstRow(sheet) - 1), std::min(65535, std::max(xlsLastRow(sheet), xlsFirstRow(sheet)) + 1),
            std::max(0, xlsFirstCol(sheet) - 1), std::min(255, std::max(xlsLastCol(sheet), xlsFirstCol(sheet)) + 1)};
}

TEST(StreamMemory, LookupsGiveWhatLookupsFromNothingGiveInEveryOrder) {
    Tally tally;
    for (const std::string& path : AllWorkbooks()) {
        const int32_t sheets = xlsOpen(path);
        if (sheets < 0) continue;
        std::mt19937 random(7);
        for (int32_t sheet = 1; sheet <= sheets; ++sheet) {
            const Range r = Around(sheet);
            int budget = LookupsPerSheet;
            // Row by row, each row's columns forward, then backward.
            for (int32_t row = r.firstRow; row <= r.lastRow && budget > 0; ++row)
                for (int32_t col = r.firstCol; col <= r.lastCol && budget-- > 0; ++col) Compare(path, sheet, row, col, tally);
            budget = LookupsPerSheet / 4;
            for (int32_t row = r.firstRow; row <= r.lastRow && budget > 0; ++row)
                for (int32_t col = r.lastCol; col >= r.firstCol && budget-- > 0; --col) Compare(path, sheet, row, col, tally);
            // Cells anywhere, and the neighbours of the one before.
            int32_t row = r.firstRow, col = r.firstCol;
            for (int i = 0; i < LookupsPerSheet / 4; ++i) {
                switch (random() % 3) {
                    case 0:
                        row = r.firstRow + static_cast<int32_t>(random() % static_cast<uint32_t>(r.lastRow - r.firstRow + 1));
                        col = r.firstCol + static_cast<int32_t>(random() % static_cast<uint32_t>(r.lastCol - r.firstCol + 1));
                        break;
                    case 1: row = std::min(row + 1, r.lastRow); break;
                    default: col = std::min(col + 1, r.lastCol); break;
                }
                Compare(path, sheet, row, col, tally);
            }
        }
        xlsClose();
    }
    EXPECT_EQ(tally.differ, 0) << Report(tally);
    EXPECT_GT(tally.lookups, 10000);
}

// Lookups that go on from the last one: rows of a block in steps of one or more after a row
// reached (the ROW walk goes on from that row's record), and columns in steps that settle on
// a row's usual records in place, pass a MULRK of two columns on the way to the next record,
// or reach a MULRK, a MULBLANK or a short record at the block's or the cell area's end. Over
// built sheets with and without INDEX, and every workbook of tests/data and the corpus.
TEST(StreamMemory, LookupsInStepsGiveWhatLookupsFromNothingGive) {
    std::vector<std::pair<std::string, Bytes>> built;
    for (const bool indexed : {true, false}) {
        WorkbookBuilder book;
        const uint32_t text = static_cast<uint32_t>(book.sst.add("a shared string"));
        SheetBuilder& s = book.sheet("Steps");
        s.writeIndex = s.writeDbCells = indexed;
        for (uint16_t r = 0; r < 70; ++r) {
            if (r % 11 == 4) continue;  // a row without records
            RowBuilder& row = s.row(r);
            switch (r % 5) {
                case 0: row.mulRk(0, {RkInteger(r), RkHundredths(r)}).number(2, r + 0.125).mulRk(3, {RkInteger(1), RkInteger(2)}).labelSst(5, text); break;
                case 1: row.rkInt(0, r).mulRk(1, {RkInteger(3), RkInteger(4)}).blank(3).mulRk(4, {RkInteger(5), RkInteger(6)}); break;
                case 2: row.mulBlank(0, 2).rkInt(2, r).mulRk(3, {RkInteger(7)}).labelSst(5, text).mulRk(6, {RkInteger(8), RkInteger(9)}); break;
                case 3: row.labelSst(1, text).raw(Record(0x0203, {static_cast<uint8_t>(r), 0, 2, 0, 15, 0, 1, 2}), 2).number(4, 0.5); break;
                default: row.mulRk(2, {RkInteger(1), RkInteger(2)}).mulRk(4, {RkInteger(3), RkInteger(4)}).boolErr(6, 1); break;
            }
            if (r % 7 == 6) row.hasRowRecord = false;
        }
        book.sheet("Next").row(0).rkInt(0, 1);
        built.push_back({indexed ? "built, INDEX" : "built, no INDEX", book.build().stream});
    }
    Tally tally;
    const auto inSteps = [&tally](const std::string& where, int32_t sheet) {
        const Range r = Around(sheet);
        for (const int32_t rowStep : {1, 2, 5})
            for (const int32_t colStep : {1, 2, 3}) {
                int budget = LookupsPerSheet / 4;
                for (int32_t row = r.firstRow; row <= r.lastRow && budget > 0; row += rowStep)
                    for (int32_t col = r.firstCol; col <= r.lastCol && budget-- > 0; col += colStep) Compare(where, sheet, row, col, tally);
            }
    };
    for (const auto& [name, stream] : built) {
        ASSERT_GT(OpenStream(stream), 0) << name << ": " << LastError;
        for (int32_t sheet = 1; sheet <= xlsSheetCount(); ++sheet) inSteps(name, sheet);
    }
    for (const std::string& path : AllWorkbooks()) {
        const int32_t sheets = xlsOpen(path);
        if (sheets < 0) continue;
        for (int32_t sheet = 1; sheet <= sheets; ++sheet) inSteps(path, sheet);
        xlsClose();
    }
    EXPECT_EQ(tally.differ, 0) << Report(tally);
    EXPECT_GT(tally.lookups, 5000);
}

TEST(StreamMemory, WritesAndReopeningLeaveNothingStale) {
    Tally tally;
    int writes = 0;
    for (const std::string& path : Workbooks(KALVEX_TEST_DATA)) {
        int32_t sheets = xlsOpen(path);
        if (sheets < 0) continue;
        std::mt19937 random(2027);
        const auto pick = [&](uint32_t n) { return static_cast<int32_t>(random() % n); };
        for (int step = 0; step < WriteSteps; ++step) {
            const int32_t sheet = 1 + pick(static_cast<uint32_t>(sheets));
            const Range r = Around(sheet);
            const int32_t row = r.firstRow + pick(static_cast<uint32_t>(r.lastRow - r.firstRow + 1));
            const int32_t col = r.firstCol + pick(static_cast<uint32_t>(r.lastCol - r.firstCol + 1));
            // Lookups first, so that the writes find something remembered.
            Compare(path, sheet, row, col, tally);
            Compare(path, sheet, row, std::min(col + 1, 255), tally);
            GrowSheets = pick(4) == 0;
            switch (pick(8)) {
                case 0: xlsPutCell(sheet, row, col, pick(2) ? "12.5" : "text " + std::to_string(step)); break;
                case 1: xlsPutCell(sheet, row, col, std::string(pick(2) ? 3 : 40, 'x')); break;  // a size change either way
                case 2: xlsPutNumber(sheet, row, col, step * 1.25); break;
                case 3: xlsPutBoolean(sheet, row, col, pick(2) == 0); break;
                case 4: xlsPutText(sheet, row, col, "0042"); break;
                case 5: {
                    std::vector<CellWrite> batch(3);
                    for (int i = 0; i < 3; ++i) {
                        batch[static_cast<size_t>(i)].sheet = i == 2 && pick(3) == 0 ? 99 : sheet;  // a refused write
                        batch[static_cast<size_t>(i)].row = row + i;
                        batch[static_cast<size_t>(i)].col = col;
                        batch[static_cast<size_t>(i)].value = std::to_string(step * 7 + i);
                    }
                    xlsPutCells(batch);
                    break;
                }
                case 6: xlsPutCell(sheet, 65535, 255, "far"); break;  // refused without GrowSheets
                default:
                    if (pick(4) == 0) sheets = xlsOpen(path);  // everything forgotten, the file read again
                    break;
            }
            GrowSheets = false;
            ++writes;
            if (sheets < 0) break;
            // The written cell, its row and its neighbours, each with what the write left remembered.
            for (const auto& [dr, dc] : {std::pair{0, 0}, {0, 1}, {1, 0}, {-1, 0}, {0, -1}}) {
                const int32_t at = std::clamp(row + dr, 0, 65535), column = std::clamp(col + dc, 0, 255);
                Compare(path, sheet, at, column, tally);
            }
        }
        xlsClose();
    }
    EXPECT_EQ(tally.differ, 0) << Report(tally);
    EXPECT_GT(writes, 10 * WriteSteps);  // steps over more than ten workbooks
}

// A sheet without INDEX: a write moves the entries of its row table from the change on, and
// where the rows come in stream order only those. After writes that grow, shrink, go in front
// of a row's first cell, into rows without cells and at the cell area's end, in rows before
// and after those written last, the table is the one a new walk makes, and every cell reads
// back; also where the cells of one row stand among those of a much later row, so that the
// table's first cells do not come in stream order.
TEST(StreamMemory, RowTableFollowsEachWrite) {
    for (const bool inOrder : {true, false}) {
        SCOPED_TRACE(inOrder ? "rows in order" : "a row's cells among a later row's");
        WorkbookBuilder book;
        SheetBuilder& s = book.sheet("Plain");
        s.writeIndex = false;
        s.writeDbCells = false;
        for (uint16_t r = 0; r < 120; ++r) {
            if (r % 13 == 5 || (!inOrder && r == 20)) {  // a ROW record, no cells
                s.row(r).rowRecordFirstCol = 0;
                s.row(r).rowRecordColLimit = 8;
                continue;
            }
            RowBuilder& row = s.row(r).rkInt(1, r).label(3, "text");
            if (r % 9 == 2) row.mulBlank(5, 3);
            if (r % 7 == 3) row.hasRowRecord = false;
            // An RK record of row 20, column 7, among row 90's cells.
            if (!inOrder && r == 90) row.raw(Record(0x027E, {20, 0, 7, 0, 15, 0, 0x0A, 0, 0, 0}), 7);
        }
        book.sheet("Next").row(0).rkInt(0, 1);
        ASSERT_GT(OpenStream(book.build().stream), 0) << LastError;
        std::mt19937 rng(77);
        const char* values[] = {"", "5", "1.25", "a longer text than the cells have", "x"};
        std::map<std::pair<int32_t, int32_t>, std::string> written;
        int writes = 0;
        for (int step = 0; step < 400; ++step) {
            const auto row = static_cast<int32_t>(rng() % 120);
            const int32_t col = std::vector<int32_t>{0, 1, 3, 6, 9}[rng() % 5];
            const std::string value = values[rng() % 5];
            SCOPED_TRACE("step " + std::to_string(step) + ": row " + std::to_string(row) + ", col " + std::to_string(col));
            if (xlsPutCell(1, row, col, value) < 0) continue;
            ASSERT_TRUE(RowTableMatchesAWalk(1));
            written[{row, col}] = value;
            ++writes;
            if (step % 50 != 49) continue;
            for (const auto& [cell, text] : written) {
                EXPECT_EQ(xlsGetCell(1, cell.first, cell.second), text);
            }
        }
        EXPECT_GT(writes, 300);
    }
}

}  // namespace
}  // namespace kalvex::test
