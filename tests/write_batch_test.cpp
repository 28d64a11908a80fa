// Write batch: xlsPutCells gives every write the result and message xlsPutCell gives it when
// the writes are made one by one, and leaves the same stream, SheetTable and stream size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kalvex/cell_locator.h"
#include "kalvex/cell_writer.h"
#include "kalvex/workbook.h"
#include "support/biff_builder.h"

namespace kalvex::test {
namespace {

// Shared by the tests here: ExpectBatchLikeOneByOne appends one entry for each call, and a test
// reads back() straight after its own batch.
std::vector<int32_t> Rebuilds;  // BatchRebuilds of each batch made

CellWrite Typed(int32_t sheet, int32_t row, int32_t col, const std::string& value) {
    CellWrite write;
    write.sheet = sheet;
    write.row = row;
    write.col = col;
    write.value = value;
    return write;
}

// A copy of the global workbook state together with the outcome of each write, so that it outlives
// the next open().
struct State {
    Bytes stream;
    std::vector<SheetRow> tables;
    std::vector<int32_t> results;
    std::vector<std::string> messages;
};

// Call this after the writes and before the workbook is opened again, since it reads the stream
// and SheetTable as they stand.
State Now(const std::vector<CellWrite>& writes) {
    State state{StreamBytes(), std::vector<SheetRow>(std::begin(SheetTable), std::end(SheetTable)), {}, {}};
    for (const CellWrite& w : writes) {
        state.results.push_back(w.result);
        state.messages.push_back(w.message);
    }
    return state;
}

// The same writes, one by one and as a batch, each on a freshly opened workbook.
void ExpectBatchLikeOneByOne(const std::function<void()>& open, std::vector<CellWrite> writes, const std::string& what) {
    SCOPED_TRACE(what);
    open();
    for (CellWrite& w : writes) {
        w.result = xlsPutCell(w.sheet, w.row, w.col, w.value);
        w.message = LastError;
    }
    const State single = Now(writes);
    open();
    for (CellWrite& w : writes) w.result = 12345, w.message = "unset";
    const int32_t refused = xlsPutCells(writes);
    const State batch = Now(writes);
    // What lookups keep after the batch (row tables moved with the bytes) is what walks find.
    for (int32_t sheet = 1; sheet <= xlsSheetCount(); ++sheet) {
        EXPECT_TRUE(RowTableMatchesAWalk(sheet)) << sheet;
        EXPECT_TRUE(RecordChainMarksMatchAWalk(sheet)) << sheet;
    }
    EXPECT_TRUE(BlockChecksMatchAWalk());
    Rebuilds.push_back(BatchRebuilds);
    EXPECT_EQ(refused, static_cast<int32_t>(std::count_if(single.results.begin(), single.results.end(),
                                                           [](int32_t r) { return r < 0; })));
    EXPECT_EQ(batch.results, single.results);
    EXPECT_EQ(batch.messages, single.messages);
    EXPECT_TRUE(batch.stream == single.stream) << "the streams differ";
    for (size_t s = 0; s < single.tables.size(); ++s)
        EXPECT_EQ(std::memcmp(&batch.tables[s], &single.tables[s], sizeof(SheetRow)), 0) << "SheetTable row " << s;
    // Every written cell reads back in the batch's stream.
    for (const CellWrite& w : writes)
        if (w.result > 0 && !w.value.empty()) {
            EXPECT_FALSE(xlsGetCell(w.sheet, w.row, w.col).empty() && LastError.empty());
        }
}

// Random writes over a workbook's used ranges and one column past them: numbers, texts of
// many lengths, blanks; some cells written twice, some rows many times.
std::vector<CellWrite> RandomWrites(std::mt19937& rng, int count) {
    // A workbook must be open, since the ranges come from its sheets. The same generator state and
    // workbook give the same writes, which makes a failure repeatable.
    std::vector<CellWrite> writes;
    const char* values[] = {"", "1", "-7", "3.14", "0.125", "1234567", "x", "a longer text of some length",
                            "1.23456789", ""};
    for (int i = 0; i < count; ++i) {
        const int32_t sheet = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(std::max(1, xlsSheetCount())));
        // A sheet without rows gives -1 - 0 + 1 = 0, and the lower bound of 1 keeps the modulo
        // below from dividing by zero.
        const int32_t rows = std::max(1, xlsLastRow(sheet) - xlsFirstRow(sheet) + 1);
        // The 2 adds one column behind the last: columns 0 to 3 give 5 choices, 0 to 4.
        const int32_t cols = std::max(1, xlsLastCol(sheet) - xlsFirstCol(sheet) + 2);
        CellWrite w;
        w.sheet = sheet;
        w.row = xlsFirstRow(sheet) + static_cast<int32_t>(rng() % static_cast<uint32_t>(rows));
        // Column 255 is the last one a BIFF8 sheet has, so a sheet used to its edge gets no column
        // past it.
        w.col = std::min(255, std::max(0, xlsFirstCol(sheet)) + static_cast<int32_t>(rng() % static_cast<uint32_t>(cols)));
        // 0 to 9 pick from the table and 10 makes 0 to 39 letters q. For 9 the table's last entry
        // is then replaced by 300 letters z.
        const size_t v = rng() % 11;
        w.value = v < 10 ? std::string(values[v]) : std::string(rng() % 40, 'q');
        if (v == 9) w.value = std::string(300, 'z');
        writes.push_back(w);
    }
    return writes;
}

// One column written on every row of every sheet, first with texts longer than any cell of
// it and then shorter ones: writes the batch confirms block by block.
std::vector<std::vector<CellWrite>> ColumnWrites() {
    std::vector<std::vector<CellWrite>> batches;
    for (const char* text : {"a text longer than the cells around it", "t"}) {
        for (int32_t col : {0, 1, 3}) {
            std::vector<CellWrite> writes;
            for (int32_t sheet = 1; sheet <= xlsSheetCount(); ++sheet)
                for (int32_t row = xlsFirstRow(sheet); row <= xlsLastRow(sheet); ++row)
                    writes.push_back(Typed(sheet, row, std::max(0, xlsFirstCol(sheet)) + col, text));
            batches.push_back(writes);
        }
    }
    return batches;
}

BuiltWorkbook Sample() {
    WorkbookBuilder book;
    for (int i = 0; i < 20; ++i) book.sst.add("s" + std::to_string(i));
    SheetBuilder& a = book.sheet("Indexed");
    for (uint16_t r = 0; r < 100; ++r) {
        RowBuilder& row = a.row(r);
        row.rkInt(0, r).number(1, r + 0.5).labelSst(2, r % 20);
        // Columns 4 to 6 share one record here, and 8 to 10 share one in every fifth row, so a
        // write to one of them concerns a record that holds its neighbours too.
        if (r % 7 == 0) row.mulRk(4, {RkInteger(1), RkInteger(2), RkInteger(3)});
        if (r % 5 == 0) row.mulBlank(8, 3);
        if (r % 11 == 0) row.formulaText(12, "cached");
    }
    SheetBuilder& b = book.sheet("Plain");
    // Without INDEX and DBCELL records there are no stored block positions to use or correct, so
    // the batch is tried on both kinds of sheet.
    b.writeIndex = false;
    b.writeDbCells = false;
    for (uint16_t r = 0; r < 60; ++r) b.row(r).rkInt(0, r).label(3, "text").mulBlank(5, 2);
    book.sheet("Last").row(2).rkInt(1, 1);
    return book.build();
}

TEST(WriteBatch, GivesWhatTheWritesOneByOneGive) {
    const BuiltWorkbook built = Sample();
    const auto open = [&] { ASSERT_EQ(OpenStream(built.stream), 3) << LastError; };
    open();
    std::mt19937 rng(21);
    for (int round = 0; round < 30; ++round) {
        open();
        ExpectBatchLikeOneByOne(open, RandomWrites(rng, 1 + round * 7), "random batch " + std::to_string(round));
    }
    const size_t random = Rebuilds.size();
    EXPECT_GT(std::count_if(Rebuilds.begin(), Rebuilds.end(), [](int32_t n) { return n > 0; }), 15)
        << "most random batches are made at once";
    // One column on every row of both sheets: one rebuild of the stream.
    std::vector<CellWrite> column;
    for (int32_t r = 0; r < 100; ++r) column.push_back(Typed(1, r, 1, "a text in place of a number"));
    for (int32_t r = 0; r < 60; ++r) column.push_back(Typed(2, r, 3, "x"));
    ExpectBatchLikeOneByOne(open, column, "one column");
    EXPECT_EQ(Rebuilds.back(), 1);
    // Writes of one block that grow and shrink its records by as much in turn (NUMBER records
    // of 18 bytes become LABEL records of 22 and 14): the block's DBCELL first-ROW distance
    // ends where it began, its next-row offsets do not; a second column follows over the
    // same bytes.
    std::vector<CellWrite> cancelling;
    for (int32_t r = 0; r < 100; ++r) cancelling.push_back(Typed(1, r, 1, r % 2 == 0 ? "abcdefghi" : "x"));
    for (int32_t r = 0; r < 100; ++r) cancelling.push_back(Typed(1, r, 0, r % 3 == 0 ? "a longer text" : ""));
    ExpectBatchLikeOneByOne(open, cancelling, "sizes that cancel in a block");
    EXPECT_EQ(Rebuilds.back(), 2);
    // A whole row-major table: one rebuild for each column.
    std::vector<CellWrite> table;
    for (int32_t r = 0; r < 40; ++r)
        for (int32_t c = 0; c < 10; ++c) table.push_back(Typed(2, r, c, std::to_string(r * c)));
    ExpectBatchLikeOneByOne(open, table, "row-major table");
    EXPECT_EQ(Rebuilds.back(), 10);
    // Refused writes among the others: the batch is written one by one.
    ExpectBatchLikeOneByOne(open, {Typed(1, 3, 0, "x"), Typed(4, 0, 0, "1"), Typed(1, 11, 12, "over a formula"),
                                   Typed(2, 70, 0, "past the rows"), Typed(1, 3, 0, "")},
                            "refusals");
    EXPECT_EQ(Rebuilds.back(), -1);
    EXPECT_GT(Rebuilds.size(), random);
}

TEST(WriteBatch, WorkbooksOfOtherWriters) {
    std::mt19937 rng(5);
    for (const char* name : {"demo_book.xls", "row_blocks.xls", "lo_row_blocks.xls", "lo_three_sheets.xls",
                             "three_sheets.xls", "xlwt_book.xls", "long_sst.xls", "small_mini.xls"}) {
        const std::string path = std::string(KALVEX_TEST_DATA) + "/" + name;
        const auto open = [&] { ASSERT_GT(xlsOpen(path), 0) << LastError; };
        open();
        for (int round = 0; round < 4; ++round) {
            open();
            ExpectBatchLikeOneByOne(open, RandomWrites(rng, 50), std::string(name) + " " + std::to_string(round));
        }
        open();
        for (const std::vector<CellWrite>& column : ColumnWrites()) ExpectBatchLikeOneByOne(open, column, std::string(name) + " column");
    }
}

TEST(WriteBatch, DamagedWorkbooksAsOneByOne) {
    std::mt19937 rng(9);
    for (const char* name : {"overlapping_row_blocks.xls", "write_lost_in_damaged_block.xls", "row_offset_into_earlier_row.xls",
                             "block_walk_moved_by_a_write.xls", "row_records_out_of_column_order.xls",
                             "bof_without_eof_among_rows.xls", "empty_record_in_front_of_a_row.xls"}) {
        const std::string path = std::string(KALVEX_TEST_DATA) + "/bad/" + name;
        const auto open = [&] { ASSERT_GT(xlsOpen(path), 0) << LastError; };
        open();
        for (int round = 0; round < 4; ++round) {
            open();
            ExpectBatchLikeOneByOne(open, RandomWrites(rng, 12), std::string(name) + " " + std::to_string(round));
        }
        open();
        for (const std::vector<CellWrite>& column : ColumnWrites()) ExpectBatchLikeOneByOne(open, column, std::string(name) + " column");
    }
}

// Every damaged workbook of the test data, a column at a time and at random: the writes that
// replace their cell's own record are checked without a general plan each (PlainReplacement),
// which must refuse, write and leave the stream exactly as the writes one by one.
TEST(WriteBatch, EveryDamagedWorkbookAsOneByOne) {
    std::mt19937 rng(13);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(KALVEX_TEST_DATA) + "/bad"))
        if (entry.path().extension() == ".xls") names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    ASSERT_GE(names.size(), 20u);
    for (const std::string& path : names) {
        const auto open = [&] { xlsOpen(path); };
        open();
        if (xlsSheetCount() <= 0) continue;  // (files the library does not open)
        for (int round = 0; round < 2; ++round) ExpectBatchLikeOneByOne(open, RandomWrites(rng, 20), path + " random");
        open();
        for (const std::vector<CellWrite>& column : ColumnWrites()) ExpectBatchLikeOneByOne(open, column, path + " column");
    }
}

// With Utf8Texts on, a batch refuses a text that is not UTF-8 as the writes one by one do, and
// writes the others as 16-bit texts where they need it.
TEST(WriteBatch, Utf8TextsAsOneByOne) {
    const BuiltWorkbook built = Sample();
    const auto open = [&] { ASSERT_EQ(OpenStream(built.stream), 3) << LastError; };
    Utf8Texts = true;
    std::vector<CellWrite> writes;
    for (int32_t r = 0; r < 60; ++r) writes.push_back(Typed(1, r, 1, r % 2 == 0 ? "caf\xc3\xa9" : "plain"));
    ExpectBatchLikeOneByOne(open, writes, "UTF-8 texts");
    writes[7].value = "bad \xc3";
    ExpectBatchLikeOneByOne(open, writes, "a text that is not UTF-8");
    open();
    EXPECT_EQ(xlsPutCells(writes), 1);
    EXPECT_EQ(writes[7].message, "Invalid UTF-8 text");
    Utf8Texts = false;
}

// Cells whose record lies outside the column ranges that DIMENSIONS and its ROW record give, and
// FORMULA records of shared and array formulas, in sheets with and without INDEX: a size change
// of such a cell widens the range (the DIMENSIONS or ROW fields are corrected), and a formula
// other cells depend on is refused, in a batch as one by one.
TEST(WriteBatch, CellsOutsideTheirColumnRangesAndSharedFormulas) {
    WorkbookBuilder book;
    for (const bool indexed : {true, false}) {
        SheetBuilder& sheet = book.sheet(indexed ? "Indexed" : "Plain");
        sheet.writeIndex = sheet.writeDbCells = indexed;
        sheet.firstCol = 1;  // DIMENSIONS: columns 1 to 6
        sheet.colLimit = 7;
        for (uint16_t r = 0; r < 40; ++r) {
            RowBuilder& row = sheet.row(r);
            row.rkInt(0, r).rkInt(1, r);
            if (r % 10 == 3)
                row.formulaText(2, "shared", 0x00BC).formulaText(3, "array", 0x0221);
            else
                row.rkInt(2, r).rkInt(3, r);
            row.rkInt(4, r);
            row.rowRecordFirstCol = 0;  // the ROW record: columns 0 to 3
            row.rowRecordColLimit = 4;
        }
    }
    const BuiltWorkbook built = book.build();
    const auto open = [&] { ASSERT_EQ(OpenStream(built.stream), 2) << LastError; };
    for (const int32_t col : {0, 1, 2, 3, 4}) {
        std::vector<CellWrite> writes;
        for (int32_t sheet = 1; sheet <= 2; ++sheet)
            for (int32_t r = 0; r < 40; ++r) writes.push_back(Typed(sheet, r, col, "a text longer than the number"));
        ExpectBatchLikeOneByOne(open, writes, "column " + std::to_string(col));
    }
    // A DIMENSIONS record of 8 data bytes, its column fields left behind it as a record of their
    // own (code 1, 2 bytes): a cell outside its column range has a field to widen outside it,
    // and the write is refused.
    WorkbookBuilder shortBook;
    SheetBuilder& sheet = shortBook.sheet("S");
    sheet.firstCol = 1;
    sheet.colLimit = 2;
    for (uint16_t r = 0; r < 40; ++r) sheet.row(r).rkInt(0, r).rkInt(1, r).rkInt(3, r);
    BuiltWorkbook shortBuilt = shortBook.build();
    PutU16At(shortBuilt.stream, shortBuilt.sheets[0].dimensionsPos + 2, 8);
    const auto openShort = [&] { ASSERT_EQ(OpenStream(shortBuilt.stream), 1) << LastError; };
    for (const int32_t col : {0, 1, 3}) {
        std::vector<CellWrite> writes;
        for (int32_t r = 0; r < 40; ++r) writes.push_back(Typed(1, r, col, "a text longer than the number"));
        ExpectBatchLikeOneByOne(openShort, writes, "short DIMENSIONS, column " + std::to_string(col));
    }
}

// A later sheet that grows by more than the bytes behind its last DBCELL, in a batch that also
// changes a sheet in front of it: the later sheet's INDEX entries move with the earlier
// sheet's change too, also those the sheet's own writes took past its old end. (They were left
// behind, the batch's lookup then found no DBCELL, and taking the round back left its field
// corrections in the stream that the writes one by one were made on.)
// Sheets without INDEX whose cell records stray from their rows: a cell of a later row among
// an earlier row's cells, one of an earlier row among a later row's, a row whose cells come
// twice. A batch confirms most writes of such a sheet from its table of rows, without a
// lookup each: the cells the writes one by one find must be the ones it finds.
TEST(WriteBatch, SheetsWithoutIndexWhoseCellsStrayFromTheirRows) {
    struct Case {
        const char* what;
        uint16_t inRow;      // the row whose records get the stray cell
        uint16_t strayRow;   // the row the stray cell's record names
        uint16_t strayCol;
    };
    const Case cases[] = {
        {"a later row's cell among an earlier row's", 2, 7, 3},
        {"an earlier row's cell among a later row's", 8, 1, 3},
        {"a row's cell again among the next row's", 5, 4, 3},
        {"a cell of its own column in another row", 6, 6, 3},
    };
    for (const Case& c : cases) {
        WorkbookBuilder book;
        book.sst.add("s");
        SheetBuilder& sheet = book.sheet("Plain");
        sheet.writeIndex = false;
        sheet.writeDbCells = false;
        for (uint16_t r = 0; r < 12; ++r) {
            RowBuilder& row = sheet.row(r);
            row.rkInt(0, r).label(3, "text").number(5, r + 0.5);
            if (r == c.inRow) row.raw(Label(c.strayRow, c.strayCol, 15, "stray"), 4);
        }
        const BuiltWorkbook built = book.build();
        const auto open = [&] { ASSERT_EQ(OpenStream(built.stream), 1) << LastError; };
        for (const char* text : {"a text longer than the cells around it", "t"}) {
            std::vector<CellWrite> writes;
            for (int32_t r = 0; r < 12; ++r) writes.push_back(Typed(1, r, 3, text));
            ExpectBatchLikeOneByOne(open, writes, std::string(c.what) + ", " + text);
        }
    }
}

TEST(WriteBatch, ALaterSheetGrowingPastItsOldEnd) {
    WorkbookBuilder book;
    book.sheet("First").row(0).rkInt(0, 1);
    SheetBuilder& grows = book.sheet("Grows");
    for (uint16_t r = 0; r < 100; ++r) grows.row(r).rkInt(0, r);
    const BuiltWorkbook built = book.build();
    const auto open = [&] { ASSERT_EQ(OpenStream(built.stream), 2) << LastError; };
    std::vector<CellWrite> writes{Typed(1, 0, 0, "a text in place of a number")};
    for (int32_t r = 0; r < 100; ++r) writes.push_back(Typed(2, r, 1, "new cell " + std::to_string(r)));
    ExpectBatchLikeOneByOne(open, writes, "later sheet grows");
    EXPECT_EQ(Rebuilds.back(), 1) << "made at once";
}

// A later sheet's BOUNDSHEET record too short for its 4-byte stream position: every size
// change in a sheet in front of it is refused one by one (the position would be corrected over
// the next record's header). The batch's plans list no field of a later sheet; it must refuse
// them all the same, and still make the writes that keep their size.
TEST(WriteBatch, ALaterSheetsPositionOutsideItsRecord) {
    WorkbookBuilder book;
    for (const char* name : {"First", "Next", "Last"}) {
        SheetBuilder& sheet = book.sheet(name);
        for (uint16_t r = 0; r < 40; ++r) sheet.row(r).rkInt(0, r).number(1, r + 0.5);
    }
    const BuiltWorkbook built = book.build();
    struct Case {
        const char* what;
        size_t shortSheet;  // the sheet (from 0) whose BOUNDSHEET record is cut to 3 data bytes
        int32_t sheet;      // the sheet written
        bool refused;
    };
    const Case cases[] = {
        {"the next sheet's", 1, 1, true},
        {"the last sheet's, two sheets behind", 2, 1, true},
        {"the last sheet's, from the next sheet", 2, 2, true},
        {"the next sheet's, from the last sheet", 1, 3, false},
    };
    const std::string text = "a text longer than the number";
    for (const Case& c : cases) {
        const auto open = [&] {
            ASSERT_EQ(OpenStream(built.stream), 3) << LastError;
            StreamWriteU16At(built.sheets[c.shortSheet].boundsheetPos + 2, 3);
        };
        std::vector<CellWrite> writes;
        for (int32_t r = 0; r < 40; ++r) writes.push_back(Typed(c.sheet, r, 1, text));
        ExpectBatchLikeOneByOne(open, writes, c.what);
        open();
        EXPECT_EQ(xlsPutCells(writes), c.refused ? 40 : 0) << c.what;
        open();
        EXPECT_EQ(xlsPutCell(c.sheet, 0, 1, text) < 0, c.refused) << c.what;
        EXPECT_EQ(LastWriteRefusal, c.refused ? WriteRefusal::FieldOutsideRecord : WriteRefusal::None) << c.what;
    }
}

// Blocks whose DBCELL fields a size change may not correct: a DBCELL of two data bytes, too
// few for its first-ROW distance, inside the bytes the block's last cell record claims (the
// writes one by one refuse FieldOutsideRecord), and damaged files whose DBCELL fields lie on
// another record's header or past their record (FieldOnRecordHeader, FieldOutsideRecord). The
// batch lists these fields itself, once per block: it must refuse what the writes one by one
// refuse, and write the rest.
TEST(WriteBatch, BlocksWhoseDbCellFieldsMayNotBeCorrected) {
    WorkbookBuilder book;
    SheetBuilder& sheet = book.sheet("S");
    sheet.row(0).rkInt(0, 1).rkInt(2, 2);
    for (uint16_t r = 32; r < 40; ++r) sheet.row(r).rkInt(0, r).rkInt(2, r);
    book.sheet("Next").row(0).label(0, "next sheet");
    BuiltWorkbook built = book.build();
    const int32_t dbCell = built.sheets[0].blocks[0].dbcellPos;
    const int32_t last = built.sheets[0].cells.at({0, 2});
    ASSERT_EQ(last + 14, dbCell);
    const int32_t dbCellSize = RecordHeaderSize + built.stream[static_cast<size_t>(dbCell + 2)];
    PutU16At(built.stream, last + 2, static_cast<uint16_t>(10 + dbCellSize));  // the RK claims the DBCELL
    PutU16At(built.stream, dbCell + 2, 2);
    const auto openBuilt = [&] { ASSERT_EQ(OpenStream(built.stream), 2) << LastError; };
    for (const char* text : {"a longer text than a number", "7"}) {
        std::vector<CellWrite> writes;
        for (int32_t r : {0, 32, 33, 39}) writes.push_back(Typed(1, r, 0, text));
        writes.push_back(Typed(2, 0, 0, text));
        ExpectBatchLikeOneByOne(openBuilt, writes, std::string("DBCELL inside a cell record, ") + text);
    }
    struct Case {
        const char* file;
        uint16_t mode;
    };
    const Case cases[] = {{"dbcell_entries_on_the_chain.xls", 1}, {"last_eof_found_by_stream_size.xls", 0}};
    std::mt19937 rng(17);
    for (const Case& c : cases) {
        const std::string path = std::string(KALVEX_TEST_DATA) + "/bad/" + c.file;
        const auto open = [&] {
            ParseMode = c.mode;
            ASSERT_GT(xlsOpen(path), 0) << LastError;
        };
        open();
        for (const std::vector<CellWrite>& column : ColumnWrites()) ExpectBatchLikeOneByOne(open, column, c.file);
        for (int round = 0; round < 4; ++round) {
            open();
            ExpectBatchLikeOneByOne(open, RandomWrites(rng, 12), std::string(c.file) + " " + std::to_string(round));
        }
    }
    ParseMode = 0;
}

// A record one byte long in front of a row's first cell: the walk over the block reads that
// record's row from its byte and the low byte of the next record's code. A batch that replaces
// the row's first cell by a record of another code changes what the walk reads there, so the
// block's walk must be made again, not moved with the bytes (row 305's BLANK, code 0x0201,
// gives the short record row 256, in front of the rows of its block; a LABEL, 0x0204, gives it
// row 1024, and the writes one by one refuse that write); a BLANK over the BLANK keeps it.
TEST(WriteBatch, FirstCellsBehindAShortRecord) {
    WorkbookBuilder book;
    SheetBuilder& sheet = book.sheet("Short");
    for (uint16_t r = 300; r < 316; ++r) {
        RowBuilder& row = sheet.row(r);
        if (r == 305) row.blank(0); else row.rkInt(0, r);
        row.number(1, r + 0.25);
        if (r == 304) row.raw(Record(0x001C, {0x00}), 2);
    }
    const BuiltWorkbook built = book.build();
    const auto open = [&] { ASSERT_EQ(OpenStream(built.stream), 1) << LastError; };
    for (const char* text : {"a text in place of the first cell", "t", ""}) {
        std::vector<CellWrite> writes;
        for (int32_t r = 300; r < 316; ++r) writes.push_back(Typed(1, r, 0, text));
        ExpectBatchLikeOneByOne(open, writes, std::string("first cells, ") + text);
    }
}

}  // namespace
}  // namespace kalvex::test
