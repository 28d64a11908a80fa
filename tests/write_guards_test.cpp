// Write guards: each check that keeps a damaged sheet from getting worse refuses the writes it
// is there for, with its own reason, and the refused write changes nothing. The fixtures are
// the smallest damaged layouts for each check, made by the builders or kept in tests/data/bad.
// tests/tools/switch_off_guards.sh switches each guard off in turn: some test here fails for
// every one of them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kalvex/cell_writer.h"
#include "kalvex/workbook.h"
#include "support/biff_builder.h"
#include "support/scratch_folder.h"

namespace kalvex::test {
namespace {

struct Read {
    int32_t sheet, row, col;
};

// The text and message of each cell, as reads of the sheet give them.
std::vector<std::string> ReadEach(const std::vector<Read>& reads) {
    std::vector<std::string> seen;
    for (const Read& r : reads) {
        const std::string text = xlsGetCell(r.sheet, r.row, r.col);
        seen.push_back(text + " [" + LastError + "]");
    }
    return seen;
}

// The write is refused for `reason` with the message of a damaged layout, and the stream,
// SheetTable and what every listed cell reads are as they were.
void ExpectRefused(int32_t sheet, int32_t row, int32_t col, const std::string& value, WriteRefusal reason,
                   const std::vector<Read>& reads) {
    const Bytes before = StreamBytes();
    const std::vector<SheetRow> tables(std::begin(SheetTable), std::end(SheetTable));
    std::vector<Read> all = reads;
    all.push_back({sheet, row, col});
    const std::vector<std::string> seen = ReadEach(all);
    EXPECT_EQ(xlsPutCell(sheet, row, col, value), -1);
    EXPECT_EQ(LastError, "Cell not found");
    EXPECT_STREQ(WriteRefusalName(LastWriteRefusal), WriteRefusalName(reason));
    EXPECT_EQ(StreamBytes(), before);
    for (int32_t s = 0; s <= MaxSheets; ++s)
        EXPECT_EQ(std::memcmp(&SheetTable[s], &tables[static_cast<size_t>(s)], sizeof(SheetRow)), 0) << s;
    EXPECT_EQ(ReadEach(all), seen);
}

// INDEX entry 0 names block 1's DBCELL (entry 1 does too): a size change in block 1 corrects
// the entries from block 1's on, so entry 0 would keep a position that then lies inside
// block 1's cells, and row 0 would read "DBCell not found" instead of "Row not defined".
TEST(WriteGuards, AnEarlierBlockWhoseDbCellStandsBehindTheChange) {
    WorkbookBuilder book;
    SheetBuilder& s = book.sheet("S");
    s.row(0).rkInt(0, 0);
    s.row(1).rkInt(0, 1);
    for (uint16_t r = 32; r < 40; ++r) s.row(r).rkInt(0, r).rkInt(1, r);
    s.row(40).rkInt(0, 40).rkInt(2, 41);
    book.sheet("Next").row(0).label(0, "next sheet");
    BuiltWorkbook built = book.build();
    const SheetLayout& sheet = built.sheets[0];
    ASSERT_EQ(sheet.blocks.size(), 2u);
    PutI32At(built.stream, sheet.indexPos + RecordHeaderSize + Fields::IndexDbCellPointers, sheet.blocks[1].dbcellPos);
    ASSERT_GT(OpenStream(built.stream), 0) << LastError;
    ASSERT_EQ(xlsGetCell(1, 40, 2), "41");
    ASSERT_EQ(xlsGetCell(1, 0, 0), "");
    ASSERT_EQ(LastError, "Row not defined");
    ExpectRefused(1, 40, 2, "a longer text than a number", WriteRefusal::BlocksOverlap,
                  {{1, 0, 0}, {1, 1, 0}, {1, 33, 1}, {1, 40, 0}, {2, 0, 0}});
    EXPECT_EQ(xlsPutCell(1, 40, 2, "7"), 14);  // the same size moves nothing
    EXPECT_EQ(xlsGetCell(1, 40, 2), "7");
}

// The block's DBCELL record has two data bytes, too few for its first-ROW distance, and lies
// inside the bytes the block's last cell record claims. A size change would correct the
// distance there, four bytes of the cell record's data, as if they were the DBCELL's.
TEST(WriteGuards, AFieldOutsideItsOwnRecord) {
    WorkbookBuilder book;
    book.sheet("S").row(0).rkInt(0, 1).rkInt(2, 2);
    book.sheet("Next").row(0).label(0, "next sheet");
    BuiltWorkbook built = book.build();
    const SheetLayout& sheet = built.sheets[0];
    const int32_t dbCell = sheet.blocks[0].dbcellPos;
    const int32_t last = sheet.cells.at({0, 2});
    ASSERT_EQ(last + 14, dbCell);
    const int32_t dbCellSize = RecordHeaderSize + built.stream[static_cast<size_t>(dbCell + 2)];
    PutU16At(built.stream, last + 2, static_cast<uint16_t>(10 + dbCellSize));  // the RK claims the DBCELL
    PutU16At(built.stream, dbCell + 2, 2);
    ASSERT_GT(OpenStream(built.stream), 0) << LastError;
    ASSERT_EQ(xlsGetCell(1, 0, 0), "1");
    ASSERT_EQ(xlsGetCell(1, 0, 2), "2");
    ExpectRefused(1, 0, 0, "a longer text than a number", WriteRefusal::FieldOutsideRecord,
                  {{1, 0, 2}, {2, 0, 0}});
    EXPECT_EQ(xlsPutCell(1, 0, 0, "5"), 14);  // a write of the same size corrects nothing
    EXPECT_EQ(xlsGetCell(1, 0, 0), "5");
}

// Row blocks whose stored row offsets the records do not confirm take each row's first cell
// from a walk over the block, which reads a field of every record as its row. Row 1's only
// "cell" is a record of an unknown code with one data byte: the row scan reads it as a cell
// of row 1 (the byte 1, then 0), the walk as one of row 1025 (that byte and the next record's
// first), so the walk gives it to rows 2 and 3 as their first cell and row 3's texts are not
// found. A number written over it would give row 3 its own records as its first cell: another
// row's cells would appear, and the write is refused.
TEST(WriteGuards, AnotherRowOfTheBlockWouldFindOtherRecords) {
    WorkbookBuilder book;
    SheetBuilder& s = book.sheet("S");
    s.row(0).rkInt(0, 0);
    s.row(1).raw(Record(0x00E2, {0x01}), 0);
    s.row(2);
    s.row(3).label(0, "ab").label(2, "cd");
    s.row(4);
    s.dbcellEntries = [](const BlockLayout& block) {
        std::vector<uint16_t> entries = ConsistentDbCellEntries(block);
        entries[1] = 0;  // row 1 measured from row 0's first cell: wrong
        return entries;
    };
    book.sheet("Next").row(0).label(0, "next sheet");
    ASSERT_GT(OpenStream(book.build().stream), 0) << LastError;
    ASSERT_EQ(xlsGetCell(1, 3, 0), "");
    ASSERT_EQ(LastError, "Col not found/defined");
    ExpectRefused(1, 1, 0, "1", WriteRefusal::OtherRowMoved, {{1, 0, 0}, {1, 2, 0}, {1, 3, 0}, {1, 3, 2}, {2, 0, 0}});
    EXPECT_EQ(xlsPutCell(1, 0, 0, "7"), 14);
    EXPECT_EQ(xlsGetCell(1, 0, 0), "7");
}

// Damaged layouts found by the fuzz targets (tests/data/bad) and made by the builders, each
// with the writes made before and the write that is refused: which guard refuses it.
TEST(WriteGuards, EachDamagedLayoutIsRefusedByItsGuard) {
    struct Write {
        int32_t sheet, row, col;
        const char* value;
    };
    struct Case {
        const char* file;
        uint16_t mode;
        std::vector<Write> before;
        Write refused;
        WriteRefusal reason;
    };
    const Case cases[] = {
        {"mulrk_split_past_sheet.xls", 0, {{1, 0, 1, "abc-"}, {1, 1, 0, ""}}, {1, 2, 74, "1480939084"},
         WriteRefusal::ReplacedOffChain},
        {"row_record_claiming_cells.xls", 1, {}, {1, 1, 0, ""}, WriteRefusal::ReplacedOffChain},
        {"write_lost_in_damaged_block.xls", 0, {{2, 5, 3, "eleven char"}}, {1, 2, 1, "abcd"},
         WriteRefusal::WrittenCellLost},
        {"row_offset_into_earlier_row.xls", 0, {{1, 0, 1, "abc-"}, {1, 1, 0, ""}}, {1, 2, 2, "1480939084"},
         WriteRefusal::BehindEarlierRow},
        {"number_swallowing_the_eof.xls", 0, {}, {1, 75, 4, ""}, WriteRefusal::CellAreaOpen},
        {"bof_without_eof_among_rows.xls", 0, {{2, 3, 0, "x"}}, {1, 0, 2, "2.5789945024320813e-159"},
         WriteRefusal::CellAreaOpen},
        {"row_records_out_of_column_order.xls", 1, {{1, 2, 3, "2.4703282292062327e-323"}}, {1, 2, 4, "48"},
         WriteRefusal::LaterRecordsLost},
        {"dbcell_entries_on_the_chain.xls", 1, {}, {1, 1, 0, ""}, WriteRefusal::FieldOnRecordHeader},
        {"last_eof_found_by_stream_size.xls", 0, {}, {1, 70, 0, ""}, WriteRefusal::FieldOutsideRecord},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ParseMode = c.mode;
        ASSERT_GT(xlsOpen(std::string(KALVEX_TEST_DATA) + "/bad/" + c.file), 0) << LastError;
        for (const Write& w : c.before) ASSERT_GT(xlsPutCell(w.sheet, w.row, w.col, w.value), 0) << LastError;
        ExpectRefused(c.refused.sheet, c.refused.row, c.refused.col, c.refused.value, c.reason, {});
        xlsClose();
    }
    ParseMode = 0;

    // A MULRK whose length field claims more entries than the sheet holds: the RK value of a
    // column it "covers" lies past the sheet's end.
    WorkbookBuilder book;
    book.sheet("S").row(0).mulRk(0, {RkInteger(1), RkInteger(2)});
    book.sheet("Next").row(0).label(0, "behind the MULRK's claimed bytes");
    BuiltWorkbook built = book.build();
    built.stream[static_cast<size_t>(built.sheets[0].cells.at({0, 0}) + 2)] = 0xF0;
    ASSERT_GT(OpenStream(built.stream), 0) << LastError;
    ExpectRefused(1, 0, 30, "5", WriteRefusal::ValueOutsideMulRk, {{2, 0, 0}});
}

// Refusals of the plan itself, before any guard: their reasons, and the message each gives.
TEST(WriteGuards, RefusalsBeforeTheGuardsNameTheirReasons) {
    WorkbookBuilder book;
    book.sheet("S").row(0).rkInt(0, 1).rkInt(2, 2);
    SheetBuilder& t = book.sheet("T");
    t.row(1).formulaText(0, "shared", RecordCodes::SHRFMLA);
    t.row(3).raw(MulRk(3, 4, {}), 4);  // a MULRK without a single whole entry
    t.rowLimit = 6;
    BuiltWorkbook built = book.build();
    built.stream[static_cast<size_t>(built.sheets[0].cells.at({0, 2}) + 2)] = 40;  // runs past the DBCELL
    ASSERT_GT(OpenStream(built.stream), 0) << LastError;
    struct Case {
        int32_t sheet, row, col;
        std::string value;
        WriteRefusal reason;
        const char* message;
    };
    const Case cases[] = {
        {3, 0, 0, "1", WriteRefusal::SheetIndex, "Sheet index too big"},
        {2, 7, 0, "1", WriteRefusal::RowBeyondSheet, "Row not found"},
        {1, 0, 0, std::string(MaxLabelCharacters + 1, 'x'), WriteRefusal::TextTooLong, "Text too long"},
        {2, 6, 0, "1", WriteRefusal::Lookup, "Row out of bounds"},
        {2, 1, 0, "1", WriteRefusal::SharedFormula, "Cell holds a shared or array formula"},
        {2, 2, 0, "1", WriteRefusal::Lookup, "Row not defined"},
        {1, 0, 5, "1", WriteRefusal::NoPlaceForRecord, "Cell not found"},
        {2, 3, 4, "a text splits the MULRK", WriteRefusal::SplitMissesColumn, "Cell not found"},
    };
    const Bytes before = StreamBytes();
    for (const Case& c : cases) {
        EXPECT_EQ(xlsPutCell(c.sheet, c.row, c.col, c.value), -1) << c.message;
        EXPECT_EQ(LastError, c.message);
        EXPECT_STREQ(WriteRefusalName(LastWriteRefusal), WriteRefusalName(c.reason)) << c.message;
        EXPECT_EQ(StreamBytes(), before) << c.message;
    }
    EXPECT_EQ(xlsPutCell(1, 0, 0, "3"), 14);
    EXPECT_EQ(LastWriteRefusal, WriteRefusal::None);
}

// A one-sheet workbook whose stream is `size` bytes, a little more than MiniStreamCutoff: A1
// holds a 300-character LABEL that a number replaces, 299 bytes fewer. With `eofInFront`, an
// EOF record stands between the DIMENSIONS record and the row blocks, as in a damaged sheet that
// ParseMode 0 ends through the stream's size (a jump from DIMENSIONS to the stream's last
// EOF), while a walk over its records ends in front of every cell.
Bytes LastSheetNearTheCutoff(bool eofInFront, int32_t size) {
    const auto build = [&](int32_t padding) {
        WorkbookBuilder book;
        SheetBuilder& s = book.sheet("S");
        s.row(0).label(0, std::string(300, 'x'));
        s.row(1).rkInt(0, 1).label(1, "one");
        if (eofInFront) s.afterDimensions = Record(RecordCodes::EOF_, Bytes(8, 0));
        s.afterCells = Record(0x00EF, Bytes(static_cast<size_t>(padding), 0));  // an unknown record
        return book.build().stream;
    };
    const auto unpadded = static_cast<int32_t>(build(0).size());
    return build(size - unpadded);
}

// A write that shrinks the stream to MiniStreamCutoff bytes or fewer makes the save pad it, and
// a reopened last sheet then ends at the first EOF record behind its DIMENSIONS. That is its
// own EOF in a sound sheet: the write is made and the saved copy reads it. In a sheet whose
// walk ends at an EOF in front of its cells, the saved copy would lose every cell: that write is
// refused, one by one and in a batch; a shrinking write that stays above the cutoff is made.
TEST(WriteGuards, AShrinkToTheCutoffWouldCutTheLastSheetInTheSavedCopy) {
    const int32_t size = MiniStreamCutoff + 200;
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "EOF in front of the cells" : "sound sheet");
        const Bytes stream = LastSheetNearTheCutoff(damaged, size);
        ASSERT_EQ(static_cast<int32_t>(stream.size()), size);
        ASSERT_EQ(OpenStream(stream), 1) << LastError;
        ASSERT_EQ(SheetTable[1].bofOffset + SheetTable[1].length, size);
        ASSERT_EQ(xlsGetCell(1, 1, 1), "one");
        ScratchFolder folder("shrink-to-the-cutoff");
        if (!damaged) {
            ASSERT_EQ(xlsPutCell(1, 0, 0, "7"), 14) << LastError;
            ASSERT_LE(streamSize, MiniStreamCutoff);
            ASSERT_GT(xlsSave("copy.xls"), 0) << LastError;
            ASSERT_EQ(xlsOpen("copy.xls"), 1) << LastError;
            EXPECT_EQ(xlsGetCell(1, 0, 0), "7");
            EXPECT_EQ(xlsGetCell(1, 1, 1), "one");
            continue;
        }
        ExpectRefused(1, 0, 0, "7", WriteRefusal::LastSheetCutBySave, {{1, 1, 0}, {1, 1, 1}});
        std::vector<CellWrite> writes(2);
        writes[0].sheet = writes[1].sheet = 1;
        writes[0].row = writes[0].col = 1;
        writes[0].value = "two";
        writes[1].value = "7";
        EXPECT_EQ(xlsPutCells(writes), 1);
        EXPECT_EQ(writes[0].result, 16);
        EXPECT_EQ(writes[1].result, -1);
        EXPECT_EQ(writes[1].message, "Cell not found");
        EXPECT_EQ(xlsGetCell(1, 0, 0), std::string(300, 'x'));
        ASSERT_EQ(xlsPutCell(1, 0, 0, std::string(200, 'y')), 213) << LastError;
        ASSERT_GT(streamSize, MiniStreamCutoff);
        ASSERT_GT(xlsSave("copy.xls"), 0) << LastError;
        ASSERT_EQ(xlsOpen("copy.xls"), 1) << LastError;
        EXPECT_EQ(xlsGetCell(1, 0, 0), std::string(200, 'y'));
        EXPECT_EQ(xlsGetCell(1, 1, 1), "two");
        // ParseMode 1 ends the sheet at that EOF from the start: none of its cells is found.
        ParseMode = 1;
        ASSERT_EQ(xlsOpen("copy.xls"), 1) << LastError;
        EXPECT_EQ(xlsGetCell(1, 0, 0), "");
        EXPECT_NE(LastError, "");
        ParseMode = 0;
    }
    xlsClose();
}

// The other way: a write that grows a stream of at most MiniStreamCutoff bytes past it makes a
// reopened last sheet end through the stream's size, by a jump from its DIMENSIONS record over
// everything behind it. In a sheet whose walk met a BOF record of the globals' type behind its
// DIMENSIONS (the sheet starts again there), the copy's sheet would start at its BOUNDSHEET's
// BOF again and lose the cells written behind that BOF: such a write is refused; in a sound
// sheet it is made and the copy reads it.
TEST(WriteGuards, AGrowthPastTheCutoffWouldMoveTheLastSheetInTheSavedCopy) {
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "a globals BOF behind DIMENSIONS" : "sound sheet");
        WorkbookBuilder book;
        SheetBuilder& s = book.sheet("S");
        s.writeIndex = false;
        s.writeDbCells = false;
        s.row(0).rkInt(0, 1).label(1, "one");
        if (damaged) s.afterDimensions = Bof(0x0005);
        const Bytes stream = book.build().stream;
        ASSERT_LT(static_cast<int32_t>(stream.size()), MiniStreamCutoff - 400);
        ASSERT_EQ(OpenStream(stream), 1) << LastError;
        ScratchFolder folder("growth-past-the-cutoff");
        const std::string longText(MiniStreamCutoff, 'x');
        const std::string text = longText.substr(0, static_cast<size_t>(MiniStreamCutoff - static_cast<int32_t>(stream.size())) + 100);
        if (damaged) {
            ExpectRefused(1, 0, 1, text, WriteRefusal::LastSheetCutBySave, {{1, 0, 0}});
            ASSERT_GT(xlsPutCell(1, 0, 1, "two"), 0) << LastError;  // stays below the size
            continue;
        }
        ASSERT_GT(xlsPutCell(1, 0, 1, text), 0) << LastError;
        ASSERT_GT(streamSize, MiniStreamCutoff);
        ASSERT_GT(xlsSave("copy.xls"), 0) << LastError;
        ASSERT_EQ(xlsOpen("copy.xls"), 1) << LastError;
        EXPECT_EQ(xlsGetCell(1, 0, 1), text);
        EXPECT_EQ(xlsGetCell(1, 0, 0), "1");
    }
    xlsClose();
}

}  // namespace
}  // namespace kalvex::test
