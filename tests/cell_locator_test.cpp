// Cell locator: every outcome of a lookup and the CellLocation it leaves, on sheets built
// record by record: with INDEX and consistent DBCELLs, with DBCELL row offsets that do not
// match their blocks, and without INDEX at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kalvex/cell_locator.h"
#include "kalvex/stream_memory.h"
#include "kalvex/stream_parser.h"
#include "kalvex/workbook.h"
#include "support/biff_builder.h"

namespace kalvex::test {
namespace {

void Open(const Bytes& stream) { ASSERT_GT(OpenStream(stream), 0) << LastError; }

// Rows 0..5 in block 0 with every kind of cell, row 31 the block's last row, rows 32 and 40
// in block 1. Row 1 and rows 6..30 have no ROW record.
WorkbookBuilder Sample() {
    WorkbookBuilder book;
    const int hello = book.sst.add("hello");
    SheetBuilder& sheet = book.sheet("S");
    sheet.row(0).number(1, 4.5).labelSst(3, hello).rkInt(5, 7);
    sheet.row(2).mulRk(2, {RkInteger(10), RkHundredths(1234), RkInteger(-7), RkDouble(0.5)}, 21);
    sheet.row(3).mulBlank(1, 3, 22).number(6, 1.5);
    sheet.row(4).formulaText(0, "txt", 0x00BC).formula(2, 2.5).formulaBool(3, true).formulaError(4, 7)
        .blank(5).boolErr(6, 1);
    sheet.row(5).label(0, "abc", 23);
    sheet.row(31).number(0, 31);
    sheet.row(32).number(0, 32).rkInt(1, -5);
    sheet.row(40).number(0, 40);
    return book;
}

struct Lookup {
    int row, col;
    const char* text;
    const char* error;
    LookupOutcome outcome;
};

TEST(CellLocator, ReadsEveryKindOfCell) {
    const BuiltWorkbook built = Sample().build();
    Open(built.stream);
    using O = LookupOutcome;
    const Lookup cases[] = {
        {0, 1, "4.5", "", O::ExistingRecord},       {0, 3, "hello", "", O::ExistingRecord},
        {0, 5, "7", "", O::ExistingRecord},         {2, 2, "10", "", O::MulRkValue},
        {2, 3, "12.34", "", O::MulRkValue},         {2, 4, "-7", "", O::MulRkValue},
        {2, 5, "0.5", "", O::MulRkValue},           {3, 6, "1.5", "", O::ExistingRecord},
        {4, 0, "txt", "#FORMULA", O::ExistingRecord}, {4, 2, "2.5", "#FORMULA", O::ExistingRecord},
        {4, 3, "1", "#FORMULA", O::ExistingRecord}, {4, 4, "ERROR", "#FORMULA", O::ExistingRecord},
        {4, 5, "", "#BLANK", O::ExistingRecord},    {4, 6, "", "#BOOLERR", O::ExistingRecord},
        {5, 0, "abc", "", O::ExistingRecord},       {31, 0, "31", "", O::ExistingRecord},
        {32, 0, "32", "", O::ExistingRecord},       {32, 1, "-5", "", O::ExistingRecord},
        {40, 0, "40", "", O::ExistingRecord},
        // No record for the column.
        {0, 0, "", "", O::GreaterColumn},           {0, 2, "", "", O::GreaterColumn},
        {0, 6, "", "Col not found/defined", O::OtherRow}, {0, 255, "", "Col not found/defined", O::OtherRow},
        {2, 6, "", "Col not found/defined", O::OtherRow}, {3, 2, "", "", O::GreaterColumn},
        {31, 1, "", "", O::BlockEnd},               {40, 9, "", "", O::BlockEnd},
        // Refusals, in the order they are tested.
        {1, 0, "", "Row not defined", O::Refused},  {6, 0, "", "Row not defined", O::Refused},
        {41, 0, "", "Row out of bounds", O::Refused}, {-1, 0, "", "Row out of bounds", O::Refused},
        {0, 256, "", "Col out of bounds", O::Refused}, {0, -1, "", "Col out of bounds", O::Refused},
        {41, 300, "", "Row out of bounds", O::Refused},
    };
    for (const Lookup& c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.row << " col " << c.col);
        EXPECT_EQ(xlsGetCell(1, c.row, c.col), c.text);
        EXPECT_EQ(LastError, c.error);
        EXPECT_EQ(LastLookup.outcome, c.outcome);
    }
    for (int sheet : {2, -1, 99}) {
        EXPECT_EQ(xlsGetCell(sheet, 0, 0), "");
        EXPECT_EQ(LastError, "Sheet index too big");
    }
    EXPECT_EQ(xlsGetCell(0, 0, 0), "");  // the globals have no rows
    EXPECT_EQ(LastError, "Row out of bounds");
}

TEST(CellLocator, LeavesTheOffsetsTheWriterNeeds) {
    const BuiltWorkbook built = Sample().build();
    Open(built.stream);
    const SheetLayout& s = built.sheets[0];
    const BlockLayout& block0 = s.blocks[0];
    const BlockLayout& block1 = s.blocks[1];
    auto rowRecord = [&](const BlockLayout& b, int row) {
        for (const RowLayout& r : b.rows)
            if (r.row == row) return r.rowRecordPos;
        return 0;
    };
    const int32_t indexData = s.indexPos + 4;

    // An existing cell: every field of the path.
    xlsGetCell(1, 0, 3);
    EXPECT_EQ(CellLocation.IndexRecordEnd, s.indexPos + 4 + StreamU16At(s.indexPos + 2));
    EXPECT_EQ(CellLocation.IndexEntryPos, indexData + 16);
    EXPECT_EQ(CellLocation.DbCellPos, block0.dbcellPos);
    EXPECT_EQ(CellLocation.DbCellDataPos, block0.dbcellPos + 4);
    EXPECT_EQ(CellLocation.RowRecordPos, rowRecord(block0, 0));
    EXPECT_EQ(CellLocation.NextRowEntryPos, block0.dbcellPos + 10);
    EXPECT_EQ(CellLocation.CellRecordPos, s.cells.at({0, 3}));
    EXPECT_EQ(RecordStart, s.cells.at({0, 3}));
    EXPECT_EQ(LastLookup.insertPos, 0);
    EXPECT_EQ(LastLookup.recordSize, 14);
    EXPECT_TRUE(LastLookup.indexed);
    EXPECT_TRUE(LastLookup.dbCellTrusted);

    // A MULRK value: its own stream offset; the XF is the record's first entry's.
    xlsGetCell(1, 2, 4);
    EXPECT_EQ(CellLocation.CellRecordPos, s.cells.at({2, 2}));
    EXPECT_EQ(CellLocation.MulRkValuePos, s.cells.at({2, 2}) + 4 + 6 + 2 * 6);
    EXPECT_EQ(CellLocation.CellXf, 21);

    // A gap between cells and a column after the row's cells: where a new record goes.
    xlsGetCell(1, 0, 2);
    EXPECT_EQ(RecordStart, s.cells.at({0, 3}));
    EXPECT_EQ(LastLookup.insertPos, s.cells.at({0, 3}));
    xlsGetCell(1, 0, 6);
    EXPECT_EQ(LastLookup.insertPos, s.cells.at({2, 2}));
    xlsGetCell(1, 31, 1);
    EXPECT_EQ(LastLookup.insertPos, block0.dbcellPos);
    EXPECT_EQ(CellLocation.NextRowEntryPos, 0);  // the block's last row

    // A MULBLANK covering the column is passed and reported.
    xlsGetCell(1, 3, 2);
    EXPECT_EQ(LastLookup.mulBlankPos, s.cells.at({3, 1}));
    EXPECT_EQ(LastLookup.mulBlankSize, 4 + 6 + 2 * 3);
    EXPECT_EQ(LastLookup.insertPos, s.cells.at({3, 6}));

    // A FORMULA with a text result, a SHRFMLA and its STRING behind it.
    xlsGetCell(1, 4, 0);
    EXPECT_EQ(CellLocation.CellRecordPos, s.cells.at({4, 0}));
    EXPECT_TRUE(LastLookup.formulaSharedOrArray);
    xlsGetCell(1, 4, 2);
    EXPECT_FALSE(LastLookup.formulaSharedOrArray);
    EXPECT_EQ(LastLookup.formulaStringSize, 0);

    // "Row not defined": the ROW walk stopped at the next greater row, NextRowEntryPos set.
    CellLocation = CellLocationState{};
    xlsGetCell(1, 1, 0);
    EXPECT_EQ(CellLocation.RowRecordPos, rowRecord(block0, 2));
    EXPECT_EQ(CellLocation.NextRowEntryPos, block0.dbcellPos + 12);
    EXPECT_EQ(CellLocation.CellRecordPos, 0);  // later fields keep their values

    // Row 32 is the first row of block 1: INDEX entry 1.
    xlsGetCell(1, 32, 1);
    EXPECT_EQ(CellLocation.IndexEntryPos, indexData + 20);
    EXPECT_EQ(CellLocation.DbCellPos, block1.dbcellPos);
}

TEST(CellLocator, RowBlocksCountFromTheSheetsFirstRow) {
    WorkbookBuilder book;
    SheetBuilder& sheet = book.sheet("S");
    sheet.rowLimit = 39;
    for (int row : {5, 36, 37}) sheet.row(static_cast<uint16_t>(row)).rkInt(0, row);
    const BuiltWorkbook built = book.build();
    Open(built.stream);
    const int32_t indexData = built.sheets[0].indexPos + 4;
    EXPECT_EQ(xlsGetCell(1, 36, 0), "36");
    EXPECT_EQ(CellLocation.IndexEntryPos, indexData + 16);
    EXPECT_EQ(xlsGetCell(1, 37, 0), "37");
    EXPECT_EQ(CellLocation.IndexEntryPos, indexData + 20);
    EXPECT_EQ(xlsGetCell(1, 4, 0), "");
    EXPECT_EQ(LastError, "Row out of bounds");

    // Every ROW record of block 1 is below the row: the walk runs into the first cell record.
    CellLocation.NextRowEntryPos = 99;
    EXPECT_EQ(xlsGetCell(1, 38, 0), "");
    EXPECT_EQ(LastError, "Row record not found");
    EXPECT_EQ(CellLocation.RowRecordPos, built.sheets[0].cells.at({37, 0}));
    EXPECT_EQ(CellLocation.NextRowEntryPos, 99);
}

// A damaged INDEX or DBCELL ends the lookup with the message of the step that reads it.
TEST(CellLocator, RefusesDamagedIndexAndDbCell) {
    struct Case {
        const char* what;
        std::function<void(Bytes&, const SheetLayout&)> damage;
        int row;
        const char* message;
    };
    auto putI32 = [](Bytes& b, int32_t at, int32_t v) {
        for (int i = 0; i < 4; ++i) b[static_cast<size_t>(at + i)] = static_cast<uint8_t>(v >> (8 * i));
    };
    const Case cases[] = {
        {"reserved field", [&](Bytes& b, const SheetLayout& s) { putI32(b, s.indexPos + 4, 1); }, 0,
         "Bad Index record format"},
        {"first row", [&](Bytes& b, const SheetLayout& s) { putI32(b, s.indexPos + 8, 1); }, 0,
         "Index and Dimensions disagree"},
        {"row limit", [&](Bytes& b, const SheetLayout& s) { putI32(b, s.indexPos + 12, 99); }, 0,
         "Index and Dimensions disagree"},
        {"negative pointer", [&](Bytes& b, const SheetLayout& s) { putI32(b, s.indexPos + 20, -8); }, 0,
         "Neg index pointer"},
        {"pointer past the sheet", [&](Bytes& b, const SheetLayout& s) { putI32(b, s.indexPos + 20, 1 << 30); },
         0, "Bad index pointer"},
        {"pointer at a ROW", [&](Bytes& b, const SheetLayout& s) {
             putI32(b, s.indexPos + 20, s.blocks[0].firstRowPos); }, 0, "DBCell not found"},
        {"first ROW distance wrong", [&](Bytes& b, const SheetLayout& s) {
             putI32(b, s.blocks[0].dbcellPos + 4, 2); }, 0, "Row record not found"},
        {"first ROW distance huge", [&](Bytes& b, const SheetLayout& s) {
             putI32(b, s.blocks[0].dbcellPos + 4, INT32_MIN); }, 0, "Row record not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BuiltWorkbook built = Sample().build();
        c.damage(built.stream, built.sheets[0]);
        Open(built.stream);
        EXPECT_EQ(xlsGetCell(1, c.row, 1), "");
        EXPECT_EQ(LastError, c.message);
        EXPECT_EQ(LastLookup.outcome, LookupOutcome::Refused);
    }

    // An INDEX whose data ends before the row's block pointer, also by a whole pointer (data
    // of 16 + 4k bytes for block k): the pointer is not taken from the bytes behind the
    // record. The block before still has its pointer.
    WorkbookBuilder book = Sample();
    book.sheets[0].row(199).number(0, 1);
    book.sheets[0].row(190).number(0, 2);
    for (int shortenBy : {4, 8}) {
        BuiltWorkbook built = book.build();
        uint8_t& length = built.stream[static_cast<size_t>(built.sheets[0].indexPos + 2)];
        length = static_cast<uint8_t>(length - shortenBy);
        Open(built.stream);
        EXPECT_EQ(xlsGetCell(1, 199, 0), "") << shortenBy;
        EXPECT_EQ(LastError, "Index record too short") << shortenBy;
        if (shortenBy == 4) {
            EXPECT_EQ(xlsGetCell(1, 190, 0), "2") << shortenBy;
        }
    }
}

// DBCELL row offsets as some writers store them: one entry per row number of the block and
// measured from the wrong base, or no entries for rows without cells. The lookup must give
// the same cells and offsets as with consistent entries.
TEST(CellLocator, FindsCellsWhenDbCellRowOffsetsAreWrong) {
    auto build = [](DbCellEntries entries) {
        WorkbookBuilder book;
        SheetBuilder& sheet = book.sheet("S");
        for (int row = 0; row < 12; ++row)
            sheet.row(static_cast<uint16_t>(row)).rkInt(1, row).number(3, row + 0.5);
        sheet.row(12).hasRowRecord = true;
        sheet.row(12).rowRecordFirstCol = 0;
        sheet.row(12).rowRecordColLimit = 1;  // a ROW record without cells
        sheet.row(13).label(2, "last");
        sheet.row(40).rkInt(0, 40);
        sheet.dbcellEntries = std::move(entries);
        return book.build();
    };
    const BuiltWorkbook consistent = build(nullptr);
    // Entry 0 right, the others measured from the wrong base (they go backwards).
    const BuiltWorkbook wrongBase = build([](const BlockLayout& block) {
        std::vector<uint16_t> entries = ConsistentDbCellEntries(block);
        for (size_t i = 1; i < entries.size(); ++i) entries[i] = static_cast<uint16_t>(65536 - 42 * i);
        return entries;
    });
    // Rows without cells get no entry.
    const BuiltWorkbook missing = build([](const BlockLayout& block) {
        std::vector<uint16_t> entries;
        const std::vector<uint16_t> all = ConsistentDbCellEntries(block);
        for (size_t i = 0; i < block.rows.size(); ++i)
            if (!block.rows[i].cellPositions.empty()) entries.push_back(all[i]);
        return entries;
    });

    struct Seen {
        std::string text, error;
        LookupOutcome outcome;
        int32_t recordStart, insertPos, rowRecordPos;
    };
    auto look = [](int row, int col) {
        std::string text = xlsGetCell(1, row, col);
        return Seen{text, LastError, LastLookup.outcome, RecordStart, LastLookup.insertPos,
                    CellLocation.RowRecordPos};
    };
    Open(consistent.stream);
    std::vector<Seen> expected;
    for (int row : {0, 1, 5, 11, 12, 13, 40})
        for (int col : {0, 1, 2, 3, 4}) expected.push_back(look(row, col));
    EXPECT_TRUE(LastLookup.dbCellTrusted);

    for (const BuiltWorkbook* built : {&wrongBase, &missing}) {
        Open(built->stream);
        size_t k = 0;
        for (int row : {0, 1, 5, 11, 12, 13, 40}) {
            for (int col : {0, 1, 2, 3, 4}) {
                SCOPED_TRACE(testing::Message() << "row " << row << " col " << col);
                const Seen seen = look(row, col);
                const Seen& want = expected[k++];
                EXPECT_EQ(seen.text, want.text);
                EXPECT_EQ(seen.error, want.error);
                EXPECT_EQ(seen.outcome, want.outcome);
                if (built == &wrongBase) {  // same layout: the same offsets
                    EXPECT_EQ(seen.recordStart, want.recordStart);
                    EXPECT_EQ(seen.insertPos, want.insertPos);
                    EXPECT_EQ(seen.rowRecordPos, want.rowRecordPos);
                }
                if (row < 32) {
                    EXPECT_FALSE(LastLookup.dbCellTrusted);
                }
            }
        }
        // A ROW record without cells: a new cell would go in front of the next row's first cell.
        const SheetLayout& s = built->sheets[0];
        xlsGetCell(1, 12, 0);
        EXPECT_EQ(LastLookup.insertPos, s.cells.at({13, 2}));
        xlsGetCell(1, 13, 5);
        EXPECT_EQ(LastLookup.insertPos, s.blocks[0].dbcellPos);
    }
}

// Sheets without INDEX or DBCELL records, as many writers make them.
TEST(CellLocator, ReadsSheetsWithoutIndex) {
    WorkbookBuilder book;
    const int word = book.sst.add("word");
    SheetBuilder& sheet = book.sheet("Plain");
    sheet.writeIndex = false;
    sheet.writeDbCells = false;
    sheet.row(0).number(0, 1.5).labelSst(2, word);
    sheet.row(1).hasRowRecord = false;
    sheet.row(1).rkInt(1, 11);  // cells without a ROW record
    sheet.row(2).mulBlank(0, 3).rkInt(4, 24);
    sheet.row(3).mulRk(1, {RkInteger(31), RkInteger(32)});
    sheet.row(4).rowRecordFirstCol = 0;
    sheet.row(4).rowRecordColLimit = 1;  // a ROW record without cells
    sheet.row(6).label(0, "six");
    sheet.afterCells = ChartSubstream();  // an embedded chart after the cells
    book.sheet("Empty").writeIndex = false;
    const BuiltWorkbook built = book.build();
    Open(built.stream);
    const SheetLayout& s = built.sheets[0];

    using O = LookupOutcome;
    const Lookup cases[] = {
        {0, 0, "1.5", "", O::ExistingRecord}, {0, 2, "word", "", O::ExistingRecord},
        {1, 1, "11", "", O::ExistingRecord},  {2, 4, "24", "", O::ExistingRecord},
        {3, 2, "32", "", O::MulRkValue},      {6, 0, "six", "", O::ExistingRecord},
        {0, 1, "", "", O::GreaterColumn},     {2, 1, "", "", O::GreaterColumn},
        {0, 3, "", "Col not found/defined", O::OtherRow}, {3, 3, "", "Col not found/defined", O::OtherRow},
        {4, 0, "", "Col not found/defined", O::OtherRow}, {6, 1, "", "", O::CellAreaEnd},
        {5, 0, "", "Row not defined", O::Refused}, {7, 0, "", "Row out of bounds", O::Refused},
    };
    for (const Lookup& c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.row << " col " << c.col);
        CellLocation.IndexEntryPos = CellLocation.DbCellPos = 7;
        EXPECT_EQ(xlsGetCell(1, c.row, c.col), c.text);
        EXPECT_EQ(LastError, c.error);
        EXPECT_EQ(LastLookup.outcome, c.outcome);
        if (c.outcome != O::Refused || c.row == 5) {
            EXPECT_FALSE(LastLookup.indexed);
            EXPECT_EQ(CellLocation.IndexEntryPos, 0);
            EXPECT_EQ(CellLocation.DbCellPos, 0);
        }
    }
    // The row's ROW record, or 0 for a row that has none.
    xlsGetCell(1, 0, 0);
    EXPECT_NE(CellLocation.RowRecordPos, 0);
    EXPECT_TRUE(LastLookup.rowHasRowRecord);
    xlsGetCell(1, 1, 1);
    EXPECT_EQ(CellLocation.RowRecordPos, 0);
    EXPECT_FALSE(LastLookup.rowHasRowRecord);
    // A new cell goes right after the row's own records, or before the chart at the area's end.
    xlsGetCell(1, 0, 3);
    EXPECT_EQ(LastLookup.insertPos, s.cells.at({0, 2}) + 4 + 10);
    xlsGetCell(1, 4, 0);
    EXPECT_EQ(LastLookup.insertPos, s.cells.at({6, 0}));
    xlsGetCell(1, 6, 1);
    const int32_t chartBof = s.cells.at({6, 0}) + 4 + StreamU16At(s.cells.at({6, 0}) + 2);
    EXPECT_EQ(LastLookup.insertPos, chartBof);
    EXPECT_EQ(StreamU16At(chartBof), RecordCodes::BOF);

    EXPECT_EQ(xlsGetCell(2, 0, 0), "");
    EXPECT_EQ(LastError, "Row out of bounds");
}

}  // namespace
}  // namespace kalvex::test

namespace kalvex::test {
namespace {

// What lookups remember (a row's path, DBCELL verdicts, row tables, shared-string offsets)
// must give exactly what a lookup from nothing gives, whatever was looked up before.
TEST(CellLocator, RememberedPathsGiveWhatAFreshLookupGives) {
    WorkbookBuilder book = Sample();
    // MULRK and MULBLANK records before and after other cells of the row.
    book.sheets[0].row(7).mulRk(0, {RkInteger(1), RkInteger(2)}, 30).mulBlank(3, 2, 31).number(6, 1, 32)
        .mulRk(7, {RkInteger(3)}, 33).blank(9, 34);
    SheetBuilder& plain = book.sheet("Plain");
    plain.writeIndex = false;
    plain.writeDbCells = false;
    plain.row(0).number(1, 2).mulRk(3, {RkInteger(1), RkInteger(2)});
    plain.row(2).label(0, "x").blank(4);
    plain.row(3).mulBlank(0, 3, 40).mulRk(4, {RkInteger(5), RkInteger(6)}, 41).label(8, "y");
    const BuiltWorkbook built = book.build();
    struct Seen {
        std::string text, error;
        CellLocationState location;
        int32_t recordStart;
        LookupOutcome outcome;
        int32_t insertPos;
        bool trusted;
        int32_t recordSize, mulBlankPos, mulBlankSize;
    };
    auto look = [](int sheet, int row, int col) {
        std::string text = xlsGetCell(sheet, row, col);
        return Seen{text, LastError, CellLocation, RecordStart, LastLookup.outcome, LastLookup.insertPos,
                    LastLookup.dbCellTrusted, LastLookup.recordSize, LastLookup.mulBlankPos,
                    LastLookup.mulBlankSize};
    };
    auto same = [](const Seen& a, const Seen& b) {
        const CellLocationState& x = a.location;
        const CellLocationState& y = b.location;
        return a.text == b.text && a.error == b.error && a.recordStart == b.recordStart &&
               a.outcome == b.outcome && a.insertPos == b.insertPos && a.trusted == b.trusted &&
               a.recordSize == b.recordSize && a.mulBlankPos == b.mulBlankPos && a.mulBlankSize == b.mulBlankSize &&
               x.IndexRecordEnd == y.IndexRecordEnd && x.IndexEntryPos == y.IndexEntryPos &&
               x.DbCellPos == y.DbCellPos && x.DbCellDataPos == y.DbCellDataPos &&
               x.RowRecordPos == y.RowRecordPos && x.NextRowEntryPos == y.NextRowEntryPos &&
               x.CellRecordPos == y.CellRecordPos && x.CellXf == y.CellXf && x.MulRkValuePos == y.MulRkValuePos;
    };
    for (int sheet : {1, 2}) {
        for (int row : {0, 2, 3, 4, 7, 31}) {
            for (int col = 0; col < 11; ++col) {
                SCOPED_TRACE(testing::Message() << "sheet " << sheet << " row " << row << " col " << col);
                Open(built.stream);  // nothing remembered
                CellLocation = CellLocationState{};
                const Seen fresh = look(sheet, row, col);
                for (int other = 0; other < 11; ++other) {
                    CellLocation = CellLocationState{};
                    xlsGetCell(sheet, row, other);  // the same row remembered
                    CellLocation = CellLocationState{};
                    const Seen again = look(sheet, row, col);
                    EXPECT_TRUE(same(again, fresh)) << "after column " << other << ": " << again.text << "/"
                        << fresh.text << " " << again.error << "/" << fresh.error << " rs " << again.recordStart << "/"
                        << fresh.recordStart << " size " << again.recordSize << "/" << fresh.recordSize << " xf "
                        << again.location.CellXf << "/" << fresh.location.CellXf << " pos "
                        << again.location.CellRecordPos << "/" << fresh.location.CellRecordPos << " mb "
                        << again.mulBlankPos << "/" << fresh.mulBlankPos << " out " << int(again.outcome) << "/"
                        << int(fresh.outcome) << " ins " << again.insertPos << "/" << fresh.insertPos;
                }
            }
        }
    }
}

// The rows of a block and each row's first cell that the cell writer takes from a walk that
// lookups keep are the ones a walk over the block's ROW records gives: on workbooks of every
// writer and on damaged ones (blocks whose row offsets the records do not confirm, ROW records
// out of order, blocks that overlap), each block read and then written, so that some walks
// kept have followed the writes; and for a first ROW record other than the one the walk began
// at.
TEST(CellLocator, BlockRowStartsFromAKeptWalkAreTheWalksOwn) {
    const std::string data = KALVEX_TEST_DATA;
    const char* files[] = {"demo_book.xls", "row_blocks.xls", "three_sheets.xls", "long_sst.xls",
                           "bad/overlapping_row_blocks.xls", "bad/write_lost_in_damaged_block.xls",
                           "bad/row_offset_into_earlier_row.xls", "bad/block_walk_moved_by_a_write.xls",
                           "bad/row_records_out_of_column_order.xls", "bad/dbcell_entries_on_the_chain.xls",
                           "bad/empty_record_behind_the_row_records.xls", "bad/row_scan_moved_by_a_write.xls",
                           "bad/index_entries_out_of_block_order.xls", "bad/block_starting_inside_dimensions.xls"};
    size_t compared = 0;
    for (const char* name : files) {
        for (const uint16_t mode : {0, 1}) {
            SCOPED_TRACE(testing::Message() << name << ", ParseMode " << mode);
            ParseMode = mode;
            if (xlsOpen(data + "/" + name) <= 0) continue;
            for (int pass = 0; pass < 2; ++pass) {
                for (int32_t sheet = 1; sheet <= xlsSheetCount(); ++sheet) {
                    for (int32_t row = xlsFirstRow(sheet); row <= xlsLastRow(sheet) && row < xlsFirstRow(sheet) + 300; ++row) {
                        xlsGetCell(sheet, row, std::max(0, xlsFirstCol(sheet)));
                        if (pass == 1 && row % 3 == 0) xlsPutCell(sheet, row, std::max(0, xlsFirstCol(sheet)), row % 2 ? "a longer text" : "");
                    }
                }
                std::vector<std::pair<int32_t, int32_t>> blocks;  // (DBCELL, the walk's first ROW record)
                for (const auto& [dbCell, check] : Memory.blocks) blocks.push_back({dbCell, check.firstRow});
                for (const auto& [dbCell, firstRow] : blocks) {
                    for (const int32_t from : {firstRow, firstRow + RowRecordSize}) {
                        std::vector<BlockRowStart> kept, walked;
                        BlockRowStarts(dbCell, from, kept);
                        BlockRowStartsByWalk(dbCell, from, walked);
                        ASSERT_EQ(kept.size(), walked.size()) << dbCell << " from " << from;
                        for (size_t i = 0; i < kept.size(); ++i) {
                            EXPECT_EQ(kept[i].row, walked[i].row) << dbCell << " from " << from << " row " << i;
                            EXPECT_EQ(kept[i].firstCell, walked[i].firstCell) << dbCell << " from " << from << " row " << i;
                        }
                        compared += kept.size();
                    }
                }
            }
            xlsClose();
        }
    }
    ParseMode = 0;
    EXPECT_GT(compared, 100u);
}

// A row without cells that ends its block is scanned from the block's DBCELL, whose first-ROW
// distance reads as a row number: here 54, the row itself (two ROW records and one RK record
// in front of the DBCELL). The row has no records: its cells read empty, and a write puts a
// new record in front of the DBCELL.
TEST(CellLocator, ARowWithoutCellsAtItsBlocksEndHasNoRecords) {
    WorkbookBuilder book;
    SheetBuilder& sheet = book.sheet("Data");
    sheet.row(0).rkInt(0, 7);
    sheet.row(32).rkInt(0, 1);
    sheet.row(54);
    const BuiltWorkbook built = book.build();
    ASSERT_EQ(OpenStream(built.stream), 1);
    const BlockLayout& block = built.sheets[0].blocks[1];
    ASSERT_EQ(block.dbcellPos - block.firstRowPos, 54);
    for (int32_t col : {0, 1, 200}) {
        EXPECT_EQ(xlsGetCell(1, 54, col), "") << col;
        EXPECT_EQ(LastError, "") << col;
    }
    EXPECT_GT(xlsPutCell(1, 54, 0, "written"), 0) << LastError;
    EXPECT_EQ(xlsGetCell(1, 54, 0), "written");
    EXPECT_EQ(xlsGetCell(1, 32, 0), "1");
}

// A damaged sheet whose INDEX record stands behind its cell area: the INDEX search's walk
// over the cells ends before INDEX is found. The rows it met must not stay behind for the
// walk of the next sheet, which would take them for its own: row 3 of the second sheet has
// no record, whatever the first sheet holds there.
TEST(CellLocator, AWalkGivenUpLeavesNothingForTheNextSheet) {
    WorkbookBuilder book;
    SheetBuilder& first = book.sheet("IndexLate");
    first.writeIndex = false;
    first.writeDbCells = false;
    first.row(3).rkInt(0, 33);
    Bytes late = Record(0x001D, Bytes(15, 0));  // a SELECTION: the cell area ends here
    Bytes indexData(16, 0);
    PutBytes(late, Record(RecordCodes::INDEX, indexData));
    first.afterCells = late;
    SheetBuilder& second = book.sheet("Plain");
    second.writeIndex = false;
    second.writeDbCells = false;
    second.row(1).rkInt(0, 1);
    second.row(5).rkInt(0, 5);
    ASSERT_EQ(OpenStream(book.build().stream), 2);
    xlsGetCell(1, 3, 0);  // the INDEX search walks the first sheet's cells, then finds INDEX
    EXPECT_EQ(xlsGetCell(2, 3, 0), "");
    EXPECT_EQ(LastError, "Row not defined");
    EXPECT_EQ(xlsGetCell(2, 5, 0), "5");
}

// The table of rows of a sheet without INDEX made before any lookup (a write that may grow the
// sheet asks for it first) is kept by the lookup's INDEX search, which walks the sheet only
// when no table exists: the search emptied it, and every cell then read "Row not defined".
TEST(CellLocator, ATableOfRowsMadeBeforeTheIndexSearchIsKept) {
    WorkbookBuilder book;
    SheetBuilder& sheet = book.sheet("Plain");
    sheet.writeIndex = false;
    sheet.writeDbCells = false;
    sheet.row(2).rkInt(0, 2);
    sheet.row(17).rkInt(1, 17);
    ASSERT_EQ(OpenStream(book.build().stream), 1);
    ASSERT_EQ(RowTableOf(1).rows.size(), 2u);
    EXPECT_EQ(xlsGetCell(1, 17, 1), "17");
    EXPECT_EQ(LastError, "");
    EXPECT_EQ(xlsGetCell(1, 2, 0), "2");
}

// A lookup in place (LocateCellInPlace, as value decoding makes it) leaves the state a writer
// plans from as LocateCell leaves it: the outcome and every offset, the message, where the scan
// stopped, the record it stepped from onto the cell (which, when named, ends where the cell's
// record begins). Every cell of every workbook of the test data, in both ParseModes, row by row and
// column by column down each used range and one row and column past it.
TEST(CellLocator, ALookupInPlaceLeavesWhatALookupLeaves) {
    struct Seen {
        bool found;
        LookupResult lookup;
        CellLocationState location;
        std::string error;
        int32_t recordStart;
    };
    const auto same = [](const Seen& a, const Seen& b) {
        const LookupResult& x = a.lookup;
        const LookupResult& y = b.lookup;
        const CellLocationState& l = a.location;
        const CellLocationState& m = b.location;
        return a.found == b.found && a.error == b.error && a.recordStart == b.recordStart && x.outcome == y.outcome &&
               x.fault == y.fault && x.insertPos == y.insertPos && x.recordSize == y.recordSize &&
               x.formulaSharedOrArray == y.formulaSharedOrArray && x.formulaStringSize == y.formulaStringSize &&
               x.mulBlankPos == y.mulBlankPos && x.mulBlankSize == y.mulBlankSize && x.indexed == y.indexed &&
               x.dbCellTrusted == y.dbCellTrusted && x.rowHasRowRecord == y.rowHasRowRecord &&
               x.recordInFront == y.recordInFront && l.IndexRecordEnd == m.IndexRecordEnd && l.IndexEntryPos == m.IndexEntryPos && l.DbCellPos == m.DbCellPos &&
               l.DbCellDataPos == m.DbCellDataPos && l.RowRecordPos == m.RowRecordPos &&
               l.NextRowEntryPos == m.NextRowEntryPos && l.CellRecordPos == m.CellRecordPos && l.CellXf == m.CellXf &&
               l.MulRkValuePos == m.MulRkValuePos;
    };
    std::vector<std::string> paths;
    for (const std::string& folder : {std::string(KALVEX_TEST_DATA), std::string(KALVEX_TEST_DATA) + "/bad"})
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().extension() == ".xls") paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    ASSERT_GE(paths.size(), 30u);
    size_t compared = 0, steppedOnto = 0;
    for (const std::string& path : paths) {
        for (const uint16_t mode : {uint16_t{0}, uint16_t{1}}) {
            std::vector<Seen> seen[2];
            for (const bool inPlace : {false, true}) {
                CellLocation = CellLocationState{};
                ParseMode = mode;
                const int32_t sheets = xlsOpen(path);
                for (int32_t sheet = 1; sheet <= sheets; ++sheet) {
                    const int32_t lastRow = std::min(xlsLastRow(sheet) + 1, xlsFirstRow(sheet) + 300);
                    const int32_t lastCol = std::min(xlsLastCol(sheet) + 1, 255);
                    for (int32_t row = std::max(0, xlsFirstRow(sheet)); row <= lastRow; ++row)
                        for (int32_t col = std::max(0, xlsFirstCol(sheet)); col <= lastCol; ++col) {
                            // (As the writer asks: the fields a lookup sets only on some paths
                            // from 0, DbCellPos kept.)
                            const int32_t dbCell = CellLocation.DbCellPos;
                            CellLocation = CellLocationState{};
                            CellLocation.DbCellPos = dbCell;
                            const bool found = inPlace ? LocateCellInPlace(sheet, row, col) : LocateCell(sheet, row, col);
                            seen[inPlace].push_back({found, LastLookup, CellLocation, LastError, RecordStart});
                            if (const int32_t inFront = LastLookup.recordInFront; found && inFront != 0) {
                                ASSERT_EQ(inFront + RecordHeaderSize + StreamU16At(inFront + 2), CellLocation.CellRecordPos)
                                    << path << " sheet " << sheet << " row " << row << " col " << col;
                                ++steppedOnto;
                            }
                        }
                }
            }
            ParseMode = 0;
            ASSERT_EQ(seen[0].size(), seen[1].size()) << path;
            for (size_t i = 0; i < seen[0].size(); ++i)
                ASSERT_TRUE(same(seen[0][i], seen[1][i])) << path << " mode " << mode << " lookup " << i;
            compared += seen[0].size();
        }
    }
    EXPECT_GT(compared, 10000u);
    EXPECT_GT(steppedOnto, 50u);
}

}  // namespace
}  // namespace kalvex::test
