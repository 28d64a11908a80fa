// Tests of GrowSheets on sheets with INDEX: writes that need a row block the sheet does not
// have yet (past the last block, in a block whose DBCELL stands alone, above the first row, in
// an empty sheet). Each write of a case goes through with the setting on, leaves every offset
// true and every other cell as it was, and survives a save (read back by Kalvex in both parse
// modes and by python3-xlrd); with the setting off the same write keeps its refusal and leaves
// the stream as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "kalvex/cell_writer.h"
#include "kalvex/workbook.h"
#include "support/biff_builder.h"
#include "support/offset_checker.h"
#include "support/xlrd_reference.h"

namespace kalvex::test {
namespace {

namespace fs = std::filesystem;

using CellKey = std::tuple<int32_t, int32_t, int32_t>;  // sheet, row, column
using Cells = std::map<CellKey, std::string>;         // text, then "|" and LastError

struct Write {
    int32_t sheet, row, col;
    std::string value;
};

// Every cell of every sheet's used range (and two columns beyond), as xlsGetCell gives it; of
// a range that writes widened, the range it had before (`ranges`, when given: first row, last
// row, last column) and the written rows and columns.
using Ranges = std::map<int32_t, std::tuple<int32_t, int32_t, int32_t>>;
Cells ReadEverything(const Ranges* ranges = nullptr, const std::vector<Write>& writes = {}) {
    Cells cells;
    for (int32_t s = 1; s <= xlsSheetCount(); ++s) {
        int32_t first = xlsFirstRow(s), last = xlsLastRow(s), lastCol = std::min(xlsLastCol(s) + 2, 255);
        std::vector<int32_t> rows, cols;
        if (ranges != nullptr) {
            const auto& [oldFirst, oldLast, oldLastCol] = ranges->at(s);
            first = std::max(first, oldFirst);
            last = std::min(last, oldLast);
            lastCol = std::min(lastCol, oldLastCol + 2);
            for (const Write& w : writes)
                if (w.sheet == s) {
                    if (w.row < first || w.row > last) rows.push_back(w.row);
                    if (w.col > lastCol) cols.push_back(w.col);
                }
        }
        for (int32_t r = first; r <= last; ++r) rows.push_back(r);
        for (int32_t c = 0; c <= lastCol; ++c) cols.push_back(c);
        for (const int32_t r : rows)
            for (const int32_t c : cols) {
                std::string text = xlsGetCell(s, r, c);
                cells[{s, r, c}] = text + "|" + LastError;
            }
    }
    return cells;
}

// What a lookup gives for a cell without a record: the empty text and what it says of a row
// outside the used range, a row without ROW record or a column past the row's last cell. A
// write to another cell of the row may turn one of these into another.
bool NoRecord(const std::string& reading) {
    return reading == "|" || reading == "|Row out of bounds" || reading == "|Row not defined" || reading == "|Row record not found" ||
           reading == "|Col not found/defined";
}

bool SameReading(const std::string& now, const std::string& before) {
    return now == before || (NoRecord(now) && NoRecord(before));
}

// The cells that two readings give differently (at most five), or "".
std::string Differences(const Cells& now, const Cells& expected) {
    std::string out;
    int shown = 0;
    for (const auto& [key, reading] : expected) {
        const auto found = now.find(key);
        const std::string got = found == now.end() ? "(not read)" : found->second;
        if (!SameReading(got, reading) && shown++ < 5)
            out += std::to_string(std::get<0>(key)) + "," + std::to_string(std::get<1>(key)) + "," +
                   std::to_string(std::get<2>(key)) + ": " + got + " instead of " + reading + "\n";
    }
    return out;
}

struct GrowCase {
    const char* name;
    std::function<int32_t()> open;  // opens the workbook, returns the sheet count
    std::vector<Write> writes;
};

int32_t OpenBuilt(const WorkbookBuilder& book) { return OpenStream(book.build().stream); }

// A sheet with INDEX whose rows begin at 40, with a formula and its STRING record, and a
// second sheet behind it whose offsets move.
WorkbookBuilder LateRows() {
    WorkbookBuilder book;
    const int hello = book.sst.add("hello");
    SheetBuilder& late = book.sheet("Late");
    late.row(40).rkInt(0, 1).labelSst(1, hello);
    late.row(41).formulaText(2, "cached");
    late.row(45).number(0, 2.5);
    late.row(70).rkInt(3, 9);
    book.sheet("Next").row(0).rkInt(0, 5);
    return book;
}

std::string RowGapsPath() { return std::string(KALVEX_TEST_DATA) + "/row_gaps.xls"; }

std::vector<GrowCase> Cases() {
    const auto built = [](WorkbookBuilder (*make)()) { return [make] { return OpenBuilt(make()); }; };
    const auto gaps = [] { return xlsOpen(RowGapsPath()); };
    return {
        {"past the last block, and blocks without rows between", built(LateRows), {{1, 200, 1, "far"}, {1, 131, 0, "7"}}},
        {"above the first row, by less than a block", built(LateRows), {{1, 30, 2, "above"}}},
        {"above the first row, by blocks and more", built(LateRows), {{1, 0, 0, "top"}, {1, 3, 5, "-3"}}},
        {"into a block without rows (gnumeric)", gaps, {{1, 40, 0, "forty"}, {1, 63, 3, "x"}, {1, 150, 1, "2"}}},
        {"past the last block (gnumeric)", gaps, {{1, 300, 0, "end"}, {3, 1000, 1, "yes"}}},
        {"an empty sheet (gnumeric)", gaps, {{2, 0, 0, "first"}, {2, 70, 4, "second"}, {2, 69, 4, "third"}}},
        {"above the first ROW record of a sheet starting at row 0 (gnumeric)", gaps, {{3, 2, 0, "2"}, {3, 0, 1, "0"}}},
        {"the last row", gaps, {{1, 65535, 2, "corner"}}},
    };
}

TEST(GrowSheetsWithIndex, NewRowBlocksAreLaidOutAsTheWriterWould) {
    for (const GrowCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        // Off: each write keeps its refusal and changes nothing.
        ASSERT_GE(c.open(), 1) << LastError;
        ASSERT_TRUE(CheckOffsets().ok()) << CheckOffsets().text();
        // Some writers leave DBCELL row offsets that no reader uses wrong; writes must not add to them.
        const int wrongRowOffsets = CheckOffsets().wrongRowOffsets;
        for (const Write& w : c.writes) {
            if (w.row >= xlsFirstRow(w.sheet) && w.row <= xlsLastRow(w.sheet)) continue;  // a row in range may exist
            const Bytes before = StreamBytes();
            EXPECT_LT(xlsPutCell(w.sheet, w.row, w.col, w.value), 0) << w.row;
            EXPECT_EQ(StreamBytes(), before);
        }

        // On: every write goes through; the offsets stay true and every other cell reads as before.
        ASSERT_GE(c.open(), 1) << LastError;
        GrowSheets = true;
        Ranges ranges;
        for (int32_t s = 1; s <= xlsSheetCount(); ++s) ranges[s] = {xlsFirstRow(s), xlsLastRow(s), xlsLastCol(s)};
        Cells expected = ReadEverything();
        for (const Write& w : c.writes) {
            const int32_t written = xlsPutCell(w.sheet, w.row, w.col, w.value);
            ASSERT_GT(written, 0) << w.row << "," << w.col << ": " << LastError;
            const OffsetReport report = CheckOffsets();
            ASSERT_TRUE(report.ok()) << w.row << "," << w.col << "\n" << report.text();
            EXPECT_LE(report.wrongRowOffsets, wrongRowOffsets);
            const std::string text = xlsGetCell(w.sheet, w.row, w.col);
            EXPECT_EQ(text, w.value) << LastError;
            expected[{w.sheet, w.row, w.col}] = text + "|" + LastError;
            const Cells now = ReadEverything(&ranges, c.writes);
            EXPECT_EQ(Differences(now, expected), "");
            for (const auto& [key, reading] : now) {
                // A cell the range gained has no record.
                if (!expected.count(key)) {
                    EXPECT_TRUE(NoRecord(reading)) << std::get<0>(key) << "," << std::get<1>(key) << "," << std::get<2>(key) << ": " << reading;
                }
                expected[key] = reading;
            }
        }
        GrowSheets = false;

        // Saved, reopened in both parse modes, and read by another reader.
        const std::string saved = testing::TempDir() + "kalvex_grow_" + std::to_string(getpid()) + ".xls";
        ASSERT_GT(xlsSave(saved), 0) << LastError;
        for (uint16_t mode : {0, 1}) {
            ParseMode = mode;
            ASSERT_GE(xlsOpen(saved), 1) << "mode " << mode << ": " << LastError;
            EXPECT_TRUE(CheckOffsets().ok()) << CheckOffsets().text();
            EXPECT_EQ(Differences(ReadEverything(&ranges, c.writes), expected), "") << "mode " << mode;
        }
        ParseMode = 0;
        if (const auto reference = XlrdCells(saved)) {
            for (const Write& w : c.writes) {
                const auto& cells = (*reference)[static_cast<size_t>(w.sheet - 1)].cells;
                const auto cell = cells.find({w.row, w.col});
                ASSERT_NE(cell, cells.end()) << w.row << "," << w.col;
                if (cell->second.kind == "number") {
                    EXPECT_EQ(cell->second.number, std::stod(w.value));
                } else {
                    EXPECT_EQ(cell->second.text, w.value);
                }
            }
        }
        xlsClose();
        fs::remove(saved);
    }
}

// Blocks that the rebuild cannot read exactly stay refused, with the stream as it was: here a
// cell record of a row without ROW record inside a block (the row above the first moves every
// row to another block, so every block is read).
TEST(GrowSheetsWithIndex, BlocksThatDoNotReadExactlyKeepTheRefusal) {
    WorkbookBuilder book = LateRows();
    book.sheets[0].row(44).hasRowRecord = false;
    book.sheets[0].row(44).rkInt(0, 3);
    ASSERT_GE(OpenBuilt(book), 1);
    GrowSheets = true;
    const Bytes before = StreamBytes();
    EXPECT_LT(xlsPutCell(1, 0, 0, "top"), 0);
    EXPECT_EQ(LastError, "Row out of bounds");
    EXPECT_EQ(StreamBytes(), before);
    GrowSheets = false;
}

// A worksheet without DIMENSIONS, INDEX or cells gets both a DIMENSIONS record and a ROW record
// for its first row; a chart sheet and a sheet without DIMENSIONS that has cells stay refused.
TEST(GrowSheetsWithoutDimensions, AnEmptyWorksheetGetsItsFirstRow) {
    WorkbookBuilder book;
    book.sheet("First").row(0).rkInt(0, 1);
    SheetBuilder& bare = book.sheet("Bare");
    bare.writeDimensions = false;
    bare.writeIndex = false;
    SheetBuilder& cells = book.sheet("Cells");
    cells.writeDimensions = false;
    cells.writeIndex = false;
    cells.row(2).rkInt(0, 5);
    book.sheet("Chart").isChartSheet = true;
    book.sheet("Last").row(1).rkInt(1, 9);
    const Bytes stream = book.build().stream;
    ASSERT_EQ(OpenStream(stream), 5) << LastError;
    const Bytes before = StreamBytes();
    EXPECT_LT(xlsPutCell(2, 4, 3, "first"), 0);
    EXPECT_EQ(StreamBytes(), before);

    GrowSheets = true;
    for (const auto& [sheet, message] : {std::pair{3, "Row not found"}, std::pair{4, "Row not found"}}) {
        EXPECT_LT(xlsPutCell(sheet, 4, 3, "x"), 0) << sheet;
        EXPECT_EQ(LastError, message) << sheet;
        EXPECT_EQ(StreamBytes(), before) << sheet;
    }
    ASSERT_GT(xlsPutCell(2, 4, 3, "first"), 0) << LastError;
    ASSERT_GT(xlsPutCell(2, 9, 1, "second"), 0) << LastError;
    ASSERT_GT(xlsPutCell(2, 1, 0, "third"), 0) << LastError;
    GrowSheets = false;
    const OffsetReport report = CheckOffsets();
    EXPECT_TRUE(report.ok()) << report.text();
    EXPECT_EQ(xlsFirstRow(2), 1);
    EXPECT_EQ(xlsLastRow(2), 9);
    EXPECT_EQ(xlsGetCell(5, 1, 1), "9");

    const std::string saved = testing::TempDir() + "kalvex_grow_dims_" + std::to_string(getpid()) + ".xls";
    ASSERT_GT(xlsSave(saved), 0) << LastError;
    for (uint16_t mode : {0, 1}) {
        ParseMode = mode;
        ASSERT_EQ(xlsOpen(saved), 5) << LastError;
        EXPECT_EQ(xlsGetCell(2, 4, 3), "first") << mode;
        EXPECT_EQ(xlsGetCell(2, 9, 1), "second") << mode;
        EXPECT_EQ(xlsGetCell(2, 1, 0), "third") << mode;
        EXPECT_EQ(xlsGetCell(5, 1, 1), "9") << mode;
    }
    ParseMode = 0;
    if (const auto reference = XlrdCells(saved)) {
        const auto& written = (*reference)[1].cells;
        ASSERT_TRUE(written.count({4, 3}));
        EXPECT_EQ(written.at({4, 3}).text, "first");
        EXPECT_EQ(written.at({9, 1}).text, "second");
    }
    xlsClose();
    fs::remove(saved);
}

// A batch that fills many new rows grows each sheet once, in one plan, and is then written as
// one batch (not one by one): sheets with and without INDEX, an empty one, rows above, between
// and past the used ones.
TEST(GrowSheetsInABatch, ManyNewRowsAreAddedInOnePlan) {
    WorkbookBuilder book = LateRows();
    SheetBuilder& plain = book.sheet("Plain");
    plain.writeIndex = false;
    plain.writeDbCells = false;
    // Rows the batch's new rows go in among: each gap is a change of the growth's plan.
    for (uint16_t r = 10; r <= 90; r += 10) plain.row(r).rkInt(r % 3, r);
    book.sheet("Empty").writeDbCells = true;
    struct Case {
        const char* name;
        std::function<int32_t()> open;
    };
    for (const Case& c : {Case{"built", [&] { return OpenBuilt(book); }}, Case{"gnumeric", [] { return xlsOpen(RowGapsPath()); }}}) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.open(), 3) << LastError;
        GrowSheets = true;
        std::vector<CellWrite> writes;
        for (int32_t sheet = 1; sheet <= 3; ++sheet)
            for (int32_t row = 0; row < 2000; row += sheet) {
                CellWrite w;
                w.sheet = sheet;
                w.row = row;
                w.col = row % 7;
                w.kind = CellWriteKind::Number;
                w.number = row * 1000 + sheet;
                writes.push_back(w);
            }
        const Cells before = ReadEverything();
        EXPECT_EQ(xlsPutCells(writes), 0);
        EXPECT_GE(BatchRebuilds, 1) << "written one by one";
        GrowSheets = false;
        const OffsetReport report = CheckOffsets();
        EXPECT_TRUE(report.ok()) << report.text();
        for (const CellWrite& w : writes) {
            ASSERT_EQ(w.result, 14) << w.sheet << "," << w.row << ": " << w.message;  // a NUMBER record
            EXPECT_EQ(xlsGetCell(w.sheet, w.row, w.col), std::to_string(w.row * 1000 + w.sheet)) << w.row;
        }
        Cells untouched;
        for (const auto& [key, reading] : before) {
            const CellKey cell = key;
            if (std::none_of(writes.begin(), writes.end(), [&cell](const CellWrite& w) {
                    return CellKey{w.sheet, w.row, w.col} == cell;
                }))
                untouched[key] = reading;
        }
        EXPECT_EQ(Differences(ReadEverything(), untouched), "");
        const std::string saved = testing::TempDir() + "kalvex_grow_batch_" + std::to_string(getpid()) + ".xls";
        ASSERT_GT(xlsSave(saved), 0) << LastError;
        if (const auto reference = XlrdCells(saved)) {
            for (const CellWrite& w : writes) {
                const auto& cells = (*reference)[static_cast<size_t>(w.sheet - 1)].cells;
                const auto cell = cells.find({w.row, w.col});
                ASSERT_NE(cell, cells.end()) << w.row << "," << w.col;
                EXPECT_EQ(cell->second.number, w.number);
            }
        }
        xlsClose();
        fs::remove(saved);
    }
}

}  // namespace
}  // namespace kalvex::test
