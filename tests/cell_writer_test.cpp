// Cell writer: what a typed text becomes, the records built for it, and where xlsPutCell puts
// them on built workbooks: over old records, inside and around MULRK and MULBLANK records, as
// new records of a row, and the refusals that leave the stream untouched.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "kalvex/cell_locator.h"
#include "kalvex/cell_writer.h"
#include "kalvex/stream_parser.h"
#include "kalvex/workbook.h"
#include "support/biff_builder.h"
#include "support/offset_checker.h"

namespace kalvex::test {
namespace {

Bytes StreamSlice(int32_t at, size_t size) {
    return Bytes(WorkbookStream.bytes.begin() + at, WorkbookStream.bytes.begin() + at + static_cast<int32_t>(size));
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) PutBytes(out, part);
    return out;
}

// A MULRK or MULBLANK record given whole, covering columns firstCol..lastCol of its row.
RowBuilder& Multiple(RowBuilder& row, const Bytes& record, int firstCol, int lastCol) {
    row.raw(record, firstCol).cells.back().lastCol = lastCol;
    return row;
}

TEST(CellWriterClassify, TypedTextsAndWhatTheyBecome) {
    using K = ValueKind;
    struct Case {
        const char* text;
        ValueKind kind;
        uint32_t rk;     // RK kinds
        double number;   // Number
    };
    const Case cases[] = {
        {"42", K::RkInteger, 0x000000AA, 0},
        {"-42", K::RkInteger, 0xFFFFFF5A, 0},
        {"123456", K::RkInteger, 123456u * 4 + 2, 0},
        {"-123456", K::RkInteger, static_cast<uint32_t>(-123456) * 4 + 2, 0},
        {"1234567", K::Number, 0, 1234567.0},
        {"3.14", K::RkHundredths, 0x000004EB, 0},
        {"0.29", K::RkHundredths, 0x00000077, 0},
        {"12.5", K::RkHundredths, 1250u * 4 + 3, 0},
        {"-3.1", K::RkHundredths, static_cast<uint32_t>(-310) * 4 + 3, 0},
        {"-12345.6", K::RkHundredths, static_cast<uint32_t>(-1234560) * 4 + 3, 0},
        {"7.", K::RkHundredths, 700u * 4 + 3, 0},
        {"-", K::RkInteger, 0x00000002, 0},
        {".", K::RkHundredths, 0x00000003, 0},
        {"-0.125", K::Number, 0, -0.125},
        // More than two decimals: an RK value only when it holds the double exactly.
        {"0.125", K::RkDouble, static_cast<uint32_t>(std::bit_cast<uint64_t>(0.125) >> 32), 0},
        {"1.5625", K::RkDouble, static_cast<uint32_t>(std::bit_cast<uint64_t>(1.5625) >> 32), 0},
        {"0.123", K::Number, 0, 0.123},
        {"12.345", K::Number, 0, 12.345},
        {"0.0000001", K::Number, 0, 0.0000001},
        // Beyond TextToNumber's 18 digits: the correctly rounded double, never 0.
        {"1234567890123456789", K::Number, 0, 1234567890123456789.0},
        {"3.141592653589793238", K::Number, 0, 3.141592653589793},
        {"-0.0000000000000000001", K::Number, 0, -1e-19},
        {"0000000000000000000", K::Number, 0, 0.0},
    };
    for (const Case& c : cases) {
        const CellValue v = ClassifyValue(c.text);
        EXPECT_EQ(v.kind, c.kind) << c.text;
        if (IsRkValue(v)) {
            EXPECT_EQ(v.rkValue, c.rk) << c.text;
        }
        if (c.kind == K::Number) {
            EXPECT_EQ(v.number, c.number) << c.text;
        }
    }
    // A decimal beyond a double's range stays the text typed.
    const std::string huge = "1" + std::string(400, '0');
    for (const std::string text : {"abc", "1-2", "--1", "1.2.3", "1/2", "+1", "1,5", "1e5", " 1", "1 ", "-.-",
                                   huge.c_str()}) {
        const CellValue v = ClassifyValue(text);
        EXPECT_EQ(v.kind, K::Text) << text;
        EXPECT_EQ(v.text, text);
    }
    EXPECT_EQ(ClassifyValue("").kind, K::Blank);
}

TEST(CellWriterBuild, RecordsAreBuiltInTheRecordBuffer) {
    struct Case {
        const char* text;
        Bytes expected;
    };
    const Case cases[] = {
        {"", Blank(7, 3, 21)},
        {"42", Rk(7, 3, 21, RkInteger(42))},
        {"3.14", Rk(7, 3, 21, RkHundredths(314))},
        {"1234567", Number(7, 3, 21, 1234567.0)},
        {"-0.125", Number(7, 3, 21, -0.125)},
        {"abc", Label(7, 3, 21, "abc")},
        {"1,5", Label(7, 3, 21, "1,5")},
    };
    for (const Case& c : cases) {
        RecordBuffer.fill(0xEE);
        const int32_t size = BuildCellRecord(7, 3, 21, ClassifyValue(c.text));
        ASSERT_EQ(size, static_cast<int32_t>(c.expected.size())) << c.text;
        EXPECT_EQ(Bytes(RecordBuffer.begin(), RecordBuffer.begin() + size), c.expected) << c.text;
        EXPECT_EQ(RecordBuffer[static_cast<size_t>(size)], 0xEE) << "nothing written past the record";
    }
    // "abc": data length 12, count 3, option byte 0, the characters; 16 bytes in all.
    const Bytes abc = {0x04, 0x02, 12, 0, 7, 0, 3, 0, 21, 0, 3, 0, 0, 'a', 'b', 'c'};
    EXPECT_EQ(Label(7, 3, 21, "abc"), abc);

    // The longest text that fits fills the buffer exactly.
    const std::string longest(MaxLabelCharacters, 'x');
    EXPECT_EQ(BuildCellRecord(0, 0, 15, ClassifyValue(longest)), RecordBufferSize);
}

// ---------------------------------------------------------------------------------------------
// xlsPutCell on built workbooks
// ---------------------------------------------------------------------------------------------

class PutCell : public testing::Test {
protected:
    void SetUp() override {
        ResetTables();
        ClearStream();
        }

    void Load(const WorkbookBuilder& book) {
        built = book.build();
        ResetTables();
        LoadStreamIntoWorkbook(built.stream);
        ASSERT_GE(ParseWorkbookStream(), 1) << LastError;
        const OffsetReport report = CheckOffsets();
        ASSERT_TRUE(report.ok()) << report.text();
        before = report;
    }

    // Writes, and checks what every write must keep: offsets true, the cell reads back.
    int32_t Put(int32_t sheet, int32_t row, int32_t col, const std::string& text) {
        const Bytes old = StreamBytes();
        const int32_t result = xlsPutCell(sheet, row, col, text);
        if (result < 0) {
            EXPECT_EQ(StreamBytes(), old) << "a refused write changes nothing: " << LastError;
            return result;
        }
        EXPECT_EQ(LastError, "");
        const OffsetReport report = CheckOffsets();
        EXPECT_TRUE(report.ok()) << text << " at " << row << "," << col << "\n" << report.text();
        return result;
    }

    std::string Get(int32_t sheet, int32_t row, int32_t col) { return xlsGetCell(sheet, row, col); }

    // Where the record of a cell stands now, as the lookup finds it.
    static int32_t RecordOf(int32_t sheet, int32_t row, int32_t col) {
        xlsGetCell(sheet, row, col);
        return CellLocation.CellRecordPos;
    }

    int32_t Cell(int sheet, int row, int col) const {
        return built.sheets[static_cast<size_t>(sheet - 1)].cells.at({row, col});
    }

    BuiltWorkbook built;
    OffsetReport before;
};

TEST_F(PutCell, ReplacesAndInsertsRecordsOfTheRightKind) {
    WorkbookBuilder book;
    SheetBuilder& s = book.sheet("S");
    s.row(0).rkInt(0, 1, 40).number(2, 2.5, 41).label(4, "old", 42);
    s.row(1).rkInt(0, 5, 43).rkInt(6, 6);
    Load(book);

    struct Case {
        int row, col;
        const char* text;
        int32_t result;
        const char* readBack;   // xlsGetCell text
        const char* marker;     // LastError after reading back
    };
    const Case cases[] = {
        {0, 0, "", 10, "", "#BLANK"},           // RK -> BLANK, D = -4
        {0, 2, "abcdef", 19, "abcdef", ""},     // NUMBER -> LABEL
        {0, 4, "1234567", 18, "1234567", ""},   // LABEL -> NUMBER
        {1, 0, "99", 14, "99", ""},             // RK over RK
        {1, 3, "3.14", 14, "3.14", ""},         // new, between two cells
        {1, 1, "-0.125", 18, "-0.125", ""},     // new, in front of column 3
        {0, 9, "tail", 17, "tail", ""},         // new, behind the row's last cell (next row follows)
        {1, 200, "last", 17, "last", ""},       // new, behind the block's last cell
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Put(1, c.row, c.col, c.text), c.result) << c.text;
        EXPECT_EQ(Get(1, c.row, c.col), c.readBack) << c.text;
        EXPECT_EQ(LastError, c.marker) << c.text;
    }
    // Replaced cells keep their XF, new ones get 15.
    const Bytes now = StreamBytes();
    EXPECT_EQ(Get(1, 1, 0), "99");
    EXPECT_EQ(StreamU16At(CellLocation.CellRecordPos + 8), 43);
    EXPECT_EQ(Get(1, 1, 3), "3.14");
    EXPECT_EQ(StreamU16At(CellLocation.CellRecordPos + 8), DefaultCellXf);
    EXPECT_EQ(Get(1, 0, 2), "abcdef");
    EXPECT_EQ(StreamU16At(CellLocation.CellRecordPos + 8), 41);
    // Every cell written or not still reads right.
    EXPECT_EQ(Get(1, 1, 6), "6");
    EXPECT_EQ(Get(1, 0, 9), "tail");
    // The sheet's and the row's column ranges grew for column 200.
    EXPECT_EQ(xlsLastCol(1), 200);
    EXPECT_EQ(StreamU16At(SheetTable[1].dimensionsOffset + 14), 201);
    EXPECT_EQ(StreamU16At(built.sheets[0].blocks[0].rows[1].rowRecordPos + 8), 201);
}

TEST_F(PutCell, SameSizeWriteChangesOnlyTheRecordsBytes) {
    WorkbookBuilder book;
    book.sheet("S").row(0).rkInt(0, 1).rkInt(1, 2);
    book.sheet("T").row(0).rkInt(0, 3);
    Load(book);
    Bytes expected = StreamBytes();
    const Bytes record = Rk(0, 1, 15, RkInteger(77));
    std::copy(record.begin(), record.end(), expected.begin() + Cell(1, 0, 1));
    ASSERT_EQ(Put(1, 0, 1, "77"), 14);
    EXPECT_EQ(StreamBytes(), expected);
    EXPECT_EQ(SheetTable[2].bofOffset, built.sheets[1].bofPos);
}

TEST_F(PutCell, SizeChangeMovesOnlyOffsets) {
    WorkbookBuilder book;
    SheetBuilder& s = book.sheet("S");
    for (uint16_t r = 0; r < 70; r += 2) s.row(r).number(0, r).rkInt(3, r);
    book.sheet("T").row(4).rkInt(1, 1);
    Load(book);
    const Bytes old = StreamBytes();
    const int32_t at = Cell(1, 34, 0);  // block 1, not its last row
    ASSERT_EQ(Put(1, 34, 0, "a text of twenty-one"), 33);
    const OffsetReport after = CheckOffsets();
    std::string where;
    EXPECT_TRUE(OnlyOffsetsDiffer(old, StreamBytes(), at, 18, 33, before, after, &where)) << where;
    EXPECT_EQ(after.wrongRowOffsets, 0);
    EXPECT_EQ(SheetTable[2].bofOffset, built.sheets[1].bofPos + 15);
    EXPECT_EQ(SheetTable[1].length, built.sheets[0].end - built.sheets[0].bofPos + 15);
    EXPECT_EQ(Get(2, 4, 1), "1");
    EXPECT_EQ(Get(1, 36, 3), "36");
}

TEST_F(PutCell, NewCellBehindTheLastRowOfABlockGoesInFrontOfItsDbcell) {
    WorkbookBuilder book;
    SheetBuilder& s = book.sheet("S");
    s.row(0).rkInt(0, 1);
    s.row(31).rkInt(0, 2);
    s.row(32).rkInt(0, 3);
    Load(book);
    const BlockLayout& block = built.sheets[0].blocks[0];
    const Bytes entries = StreamSlice(block.dbcellPos + 8, 4);
    const int32_t distance = StreamI32At(block.dbcellPos + 4);
    ASSERT_EQ(Put(1, 31, 5, "7"), 14);
    EXPECT_EQ(StreamSlice(block.dbcellPos, 14), Rk(31, 5, 15, RkInteger(7)));
    EXPECT_EQ(StreamI32At(block.dbcellPos + 14 + 4), distance + 14);
    EXPECT_EQ(StreamSlice(block.dbcellPos + 14 + 8, 4), entries) << "no row offset changes";
    EXPECT_EQ(Get(1, 32, 0), "3");
}

TEST_F(PutCell, MulRkTakesRkValuesInPlaceAndSplitsForOthers) {
    WorkbookBuilder book;
    SheetBuilder& s = book.sheet("S");
    const auto v = [](int i) { return RkInteger(i); };
    Multiple(s.row(2), MulRk(2, 1, {{31, v(1)}, {32, v(2)}, {33, v(3)}, {34, v(4)}}), 1, 4);
    Multiple(s.row(3), MulRk(3, 0, {{41, v(5)}, {42, v(6)}, {43, v(7)}}), 0, 2);
    Multiple(s.row(4), MulRk(4, 0, {{51, v(8)}, {52, v(9)}}), 0, 1);
    Load(book);

    // An RK value: 4 bytes change, nothing else.
    Bytes expected = StreamBytes();
    const uint32_t rk = RkHundredths(-250);
    for (int i = 0; i < 4; ++i) expected[static_cast<size_t>(Cell(1, 2, 1) + 4 + 4 + 6 * 2 + 2 + i)] = static_cast<uint8_t>(rk >> (8 * i));
    EXPECT_EQ(Put(1, 2, 3, "-2.5"), 14);
    EXPECT_EQ(StreamBytes(), expected);
    EXPECT_EQ(Get(1, 2, 3), "-2.50");

    // Any other value splits the record: columns before, the new cell with its column's XF,
    // columns after; a part of one column is a single RK record.
    struct Case {
        int row, col;
        const char* text;
        Bytes records;
    };
    const Case cases[] = {
        {2, 2, "abc", Concat({Rk(2, 1, 31, v(1)), Label(2, 2, 32, "abc"), MulRk(2, 3, {{33, RkHundredths(-250)}, {34, v(4)}})})},
        {3, 0, "", Concat({Blank(3, 0, 41), MulRk(3, 1, {{42, v(6)}, {43, v(7)}})})},
        {4, 1, "1234567", Concat({Rk(4, 0, 51, v(8)), Number(4, 1, 52, 1234567.0)})},
    };
    for (const Case& c : cases) {
        EXPECT_GT(Put(1, c.row, c.col, c.text), 0) << c.text;
        EXPECT_EQ(StreamSlice(RecordOf(1, c.row, c.row == 2 ? 1 : 0), c.records.size()), c.records) << c.text;
    }
    EXPECT_EQ(Get(1, 2, 1), "1");
    EXPECT_EQ(Get(1, 2, 2), "abc");
    EXPECT_EQ(Get(1, 2, 3), "-2.50");
    EXPECT_EQ(Get(1, 2, 4), "4");
    EXPECT_EQ(Get(1, 3, 2), "7");
    EXPECT_EQ(Get(1, 4, 1), "1234567");
}

TEST_F(PutCell, MulBlankIsSplitSoThatNoCellHasTwoRecords) {
    WorkbookBuilder book;
    SheetBuilder& s = book.sheet("S");
    Multiple(s.row(0), MulBlank(0, 2, {21, 22, 23, 24, 25}), 2, 6).rkInt(9, 9);
    Multiple(s.row(1), MulBlank(1, 0, {31, 32}), 0, 1);
    s.row(2).rkInt(0, 1);
    Load(book);
    struct Case {
        int row, col;
        const char* text;
        int firstCol;
        Bytes records;
    };
    const Case cases[] = {
        {0, 4, "42", 2, Concat({MulBlank(0, 2, {21, 22}), Rk(0, 4, 23, RkInteger(42)), MulBlank(0, 5, {24, 25})})},
        {0, 2, "x", 2, Concat({Label(0, 2, 21, "x"), Blank(0, 3, 22), Rk(0, 4, 23, RkInteger(42))})},
        {1, 1, "", 0, Concat({Blank(1, 0, 31), Blank(1, 1, 32)})},
    };
    for (const Case& c : cases) {
        EXPECT_GT(Put(1, c.row, c.col, c.text), 0) << c.text;
        EXPECT_EQ(StreamSlice(RecordOf(1, c.row, c.firstCol), c.records.size()), c.records) << c.text;
    }
    EXPECT_EQ(Get(1, 0, 4), "42");
    EXPECT_EQ(Get(1, 0, 2), "x");
    EXPECT_EQ(Get(1, 0, 9), "9");
    EXPECT_EQ(Get(1, 2, 0), "1");
}

TEST_F(PutCell, FormulaIsReplacedWithItsStringRecordAndSharedFormulasAreRefused) {
    WorkbookBuilder book;
    SheetBuilder& s = book.sheet("S");
    s.row(0).formulaText(0, "cached").rkInt(1, 1);
    s.row(1).formula(0, 2.5).rkInt(1, 2);
    s.row(2).formulaText(0, "shared", RecordCodes::SHRFMLA).rkInt(1, 3);
    s.row(3).formulaText(0, "array", RecordCodes::ARRAY);
    // A data table's FORMULA and its TABLE record (first row 4, last row 4, columns 0..0).
    s.row(4).formula(0, 1.5).raw(Record(0x0236, {4, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    Load(book);
    const int32_t at = Cell(1, 0, 0);
    EXPECT_EQ(Put(1, 0, 0, "new"), 16);
    EXPECT_EQ(StreamSlice(at, 16 + 14), Concat({Label(0, 0, 15, "new"), Rk(0, 1, 15, RkInteger(1))}))
        << "no STRING record is left behind";
    EXPECT_EQ(Put(1, 1, 0, "5"), 14);
    EXPECT_EQ(Get(1, 1, 0), "5");
    EXPECT_EQ(LastError, "");
    for (int row : {2, 3, 4}) {
        EXPECT_EQ(Put(1, row, 0, "5"), -1);
        EXPECT_EQ(LastError, "Cell holds a shared or array formula");
    }
    EXPECT_EQ(Get(1, 2, 1), "3");
}

TEST_F(PutCell, RefusalsChangeNothing) {
    WorkbookBuilder book;
    SheetBuilder& s = book.sheet("S");
    s.row(1).rkInt(0, 1);
    s.row(3).rkInt(0, 3);
    s.rowLimit = 6;
    book.sheet("T").row(0).rkInt(0, 1);
    Load(book);
    struct Case {
        int sheet, row, col;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {1, 6, 0, "1", "Row out of bounds"},    // row = rowLimit
        {1, 7, 0, "1", "Row not found"},        // one more
        {1, 0, 0, "1", "Row out of bounds"},    // below the first row
        {1, 2, 0, "1", "Row not defined"},      // no ROW record, a greater row follows
        {1, 1, 256, "1", "Col out of bounds"},
        {1, 1, -1, "1", "Col out of bounds"},
        {0, 0, 0, "1", "Sheet index too big"},
        {3, 0, 0, "1", "Sheet index too big"},
        {-1, 0, 0, "1", "Sheet index too big"},
        {32, 0, 0, "1", "Sheet index too big"},
        {1, 1, 1, std::string(MaxLabelCharacters + 1, 'x'), "Text too long"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Put(c.sheet, c.row, c.col, c.text), -1) << c.message;
        EXPECT_EQ(LastError, c.message);
    }
    EXPECT_EQ(Put(1, 1, 1, std::string(MaxLabelCharacters, 'x')), RecordBufferSize);
    EXPECT_EQ(Get(1, 1, 1), std::string(MaxLabelCharacters, 'x'));
}

// A row whose cells take almost all of a 2-byte DBCELL row offset.
WorkbookBuilder LongRow(bool consistentOffsets) {
    WorkbookBuilder book;
    SheetBuilder& s = book.sheet("S");
    for (uint16_t c = 0; c < 16; ++c) s.row(0).label(c, std::string(4000, static_cast<char>('a' + c)));
    s.row(1).rkInt(0, 1);
    if (!consistentOffsets)
        s.dbcellEntries = [](const BlockLayout& block) {
            std::vector<uint16_t> entries = ConsistentDbCellEntries(block);
            entries[1] = static_cast<uint16_t>(entries[1] - 20);  // measured from a wrong base
            return entries;
        };
    return book;
}

TEST_F(PutCell, RowTooLongOnlyWhereTheRowOffsetsAreTrusted) {
    Load(LongRow(true));
    EXPECT_EQ(Put(1, 0, 20, std::string(2000, 'z')), -1);
    EXPECT_EQ(LastError, "Row too long");
    EXPECT_EQ(Put(1, 0, 20, std::string(100, 'z')), 113) << "a write that still fits";

    Load(LongRow(false));
    EXPECT_EQ(Put(1, 0, 20, std::string(2000, 'z')), 2013);
    EXPECT_EQ(Get(1, 0, 20), std::string(2000, 'z'));
    EXPECT_EQ(Get(1, 1, 0), "1");
    EXPECT_EQ(Get(1, 0, 15), std::string(4000, 'p'));
}

TEST_F(PutCell, SheetsWithoutIndexOrRowRecords) {
    WorkbookBuilder book;
    SheetBuilder& a = book.sheet("A");
    a.writeIndex = false;
    a.writeDbCells = false;
    a.row(0).rkInt(0, 1).rkInt(2, 2);
    a.row(1).rkInt(1, 3).hasRowRecord = false;
    Multiple(a.row(2), MulBlank(2, 0, {21, 22, 23}), 0, 2);
    SheetBuilder& b = book.sheet("B");
    b.row(0).rkInt(0, 5);
    Load(book);
    const Bytes head = StreamSlice(0, 16);

    EXPECT_EQ(Put(1, 0, 1, "abc"), 16);       // new cell in a row with a ROW record
    EXPECT_EQ(Put(1, 0, 9, "-7"), 14);        // behind the row's last cell
    EXPECT_EQ(Put(1, 1, 1, "2.5"), 14);       // existing record, no ROW record
    EXPECT_EQ(Put(1, 1, 1, "text"), 17);
    EXPECT_EQ(Put(1, 1, 5, "1"), -1);         // a new cell needs the ROW record
    EXPECT_EQ(LastError, "Row not defined");
    EXPECT_EQ(Put(1, 2, 1, "4"), 14);         // MULBLANK split
    EXPECT_EQ(StreamSlice(0, 16), head) << "no byte at offset 0 is taken for an offset";

    struct Read {
        int row, col;
        const char* text;
    };
    for (const Read& r : {Read{0, 0, "1"}, Read{0, 1, "abc"}, Read{0, 2, "2"}, Read{0, 9, "-7"}, Read{1, 1, "text"},
                          Read{2, 1, "4"}})
        EXPECT_EQ(Get(1, r.row, r.col), r.text) << r.row << "," << r.col;
    EXPECT_EQ(Get(2, 0, 0), "5");
}

}  // namespace
}  // namespace kalvex::test

namespace kalvex::test {
namespace {

// In a sheet without INDEX every write corrects the row table in place; after each kind of
// change it must be what a new walk over the sheet finds, and every cell must read on.
TEST(PutCellWithoutIndex, RowTableFollowsEveryKindOfChange) {
    WorkbookBuilder book;
    SheetBuilder& s = book.sheet("Plain");
    s.writeIndex = false;
    s.writeDbCells = false;
    s.row(0).rkInt(2, 1).label(4, "a");
    s.row(1).rowRecordFirstCol = 0;
    s.row(1).rowRecordColLimit = 1;  // a ROW record, no cells
    s.row(2).mulBlank(1, 3).rkInt(5, 7);
    s.row(3).number(0, 1.5);
    s.afterCells = ChartSubstream();
    book.sheet("Next");  // a chart inside the last sheet would be walked into in ParseMode 0
    ASSERT_GT(OpenStream(book.build().stream), 0) << LastError;
    struct Write {
        int row, col;
        const char* value;
    };
    const Write writes[] = {
        {0, 0, "in front of the row's first cell"}, {1, 3, "into a row without cells"},
        {3, 9, "at the end of the cell area"},      {0, 4, "a longer text than before"},
        {2, 2, "splits the MULBLANK"},              {0, 2, "7"},
        {1, 0, "again in front"},                   {3, 0, ""},
    };
    std::map<std::pair<int, int>, std::string> expected = {{{0, 2}, "1"}, {{0, 4}, "a"}, {{2, 5}, "7"}, {{3, 0}, "1.5"}};
    for (const Write& w : writes) {
        SCOPED_TRACE(w.value);
        ASSERT_GT(xlsPutCell(1, w.row, w.col, w.value), 0) << LastError;
        EXPECT_TRUE(RowTableMatchesAWalk(1));
        expected[{w.row, w.col}] = w.value;
        for (const auto& [at, text] : expected) EXPECT_EQ(xlsGetCell(1, at.first, at.second), text);
        EXPECT_TRUE(RowTableMatchesAWalk(1));
    }
}

}  // namespace
}  // namespace kalvex::test

namespace kalvex::test {
namespace {

// A MULRK whose length field claims more entries than the sheet holds "covers" columns whose
// values would lie past the sheet's end: such a write is refused and changes nothing.
TEST(PutCellOnDamagedRecords, MulRkClaimingBytesPastTheSheet) {
    WorkbookBuilder book;
    book.sheet("S").row(0).mulRk(0, {RkInteger(1), RkInteger(2)});
    book.sheet("Next").row(0).label(0, "the record's claimed bytes reach into this sheet");
    BuiltWorkbook built = book.build();
    const int32_t mulRk = built.sheets[0].cells.at({0, 0});
    built.stream[static_cast<size_t>(mulRk + 2)] = 0xF0;  // data length 0x..F0 instead of 18
    ASSERT_GT(OpenStream(built.stream), 0) << LastError;
    const Bytes before = StreamBytes();
    for (const char* value : {"5", "a text splits the record"}) {
        EXPECT_EQ(xlsPutCell(1, 0, 30, value), -1) << value;
        EXPECT_EQ(LastError, "Cell not found");
        EXPECT_EQ(StreamBytes(), before);
    }
    EXPECT_EQ(xlsGetCell(2, 0, 0), "the record's claimed bytes reach into this sheet");
    EXPECT_EQ(xlsPutCell(1, 0, 1, "7"), 14);  // a value inside the sheet is still patched
    EXPECT_EQ(xlsGetCell(1, 0, 1), "7");
}

// The DIMENSIONS record claims the bytes of the ROW records and of the first cell record
// behind it, so that a walk over the sheet's records steps over them, while INDEX and DBCELL
// still lead a lookup there. A write of that cell, of any size, would change where the walk
// lands in the saved copy: it is refused. Cells on the chain are
// written as usual, and the chain still reaches the sheet's EOF record afterwards.
TEST(PutCellOnDamagedRecords, CellInsideAnotherRecordsData) {
    WorkbookBuilder book;
    SheetBuilder& sheet = book.sheet("S");
    sheet.row(0).label(0, "hidden by DIMENSIONS");
    sheet.row(1).rkInt(0, 1).rkInt(1, 2);
    BuiltWorkbook built = book.build();
    const SheetLayout& layout = built.sheets[0];
    const int32_t hidden = layout.cells.at({0, 0});
    const int32_t hiddenEnd = hidden + RecordHeaderSize + built.stream[static_cast<size_t>(hidden + 2)];
    ASSERT_LT(layout.dimensionsPos, layout.blocks[0].firstRowPos);
    built.stream[static_cast<size_t>(layout.dimensionsPos + 2)] =
        static_cast<uint8_t>(hiddenEnd - layout.dimensionsPos - RecordHeaderSize);
    ASSERT_GT(OpenStream(built.stream, 1), 0) << LastError;
    ASSERT_EQ(xlsGetCell(1, 0, 0), "hidden by DIMENSIONS");
    const Bytes before = StreamBytes();
    for (const char* value : {"", "5", "same length, 20 ch.", "a longer text than the one before"}) {
        EXPECT_EQ(xlsPutCell(1, 0, 0, value), -1) << value;
        EXPECT_EQ(LastError, "Cell not found");
        EXPECT_EQ(StreamBytes(), before);
    }
    EXPECT_EQ(xlsPutCell(1, 1, 1, "a text"), 19);
    EXPECT_EQ(xlsGetCell(1, 1, 1), "a text");
    int32_t at = SheetTable[1].bofOffset;
    while (StreamU16At(at) != RecordCodes::EOF_ && at < WorkbookStream.length) at += 4 + StreamU16At(at + 2);
    EXPECT_EQ(at + 4, SheetTable[1].bofOffset + SheetTable[1].length);
}

}  // namespace
}  // namespace kalvex::test

namespace kalvex::test {
namespace {

// A block whose last cell record claims bytes past the block's DBCELL: a new record put in
// front of the DBCELL would lie inside the claimed bytes, so the write is refused.
TEST(PutCellOnDamagedRecords, LastRecordOfABlockRunningPastItsDbCell) {
    WorkbookBuilder book;
    book.sheet("S").row(0).rkInt(0, 1).rkInt(2, 2);
    book.sheet("Next").row(0).label(0, "x");
    BuiltWorkbook built = book.build();
    const int32_t last = built.sheets[0].cells.at({0, 2});
    built.stream[static_cast<size_t>(last + 2)] = 40;  // an RK record of 40 data bytes
    ASSERT_GT(OpenStream(built.stream), 0) << LastError;
    EXPECT_EQ(xlsGetCell(1, 0, 5), "");
    EXPECT_EQ(LastError, "");
    EXPECT_EQ(xlsPutCell(1, 0, 5, "3"), -1);
    EXPECT_EQ(LastError, "Cell not found");
    EXPECT_EQ(xlsPutCell(1, 0, 1, "3"), 14);  // in front of the damaged record: still written
    EXPECT_EQ(xlsGetCell(1, 0, 1), "3");
}

}  // namespace
}  // namespace kalvex::test

namespace kalvex::test {
namespace {

// ParseMode 1 keeps the last DIMENSIONS record of a sheet; in a damaged sheet that has one
// after its cells, writes in front of it must move its offset, or the next column update
// would write into the bytes of another record.
TEST(PutCellOnDamagedRecords, SecondDimensionsRecordAfterTheCells) {
    WorkbookBuilder book;
    SheetBuilder& s = book.sheet("S");
    s.row(0).rkInt(0, 1);
    s.row(1).rkInt(0, 2);
    s.afterCells = Dimensions(0, 2, 0, 1);
    book.sheet("Next").row(0).label(0, "keep me");
    ASSERT_GT(OpenStream(book.build().stream, 1), 0) << LastError;
    const int32_t dimensions = SheetTable[1].dimensionsOffset;
    ASSERT_EQ(StreamU16At(dimensions), RecordCodes::DIMENSIONS);
    EXPECT_EQ(xlsPutCell(1, 1, 1, "inserted in front of the DBCELL"), 44);
    EXPECT_EQ(StreamU16At(SheetTable[1].dimensionsOffset), RecordCodes::DIMENSIONS);
    EXPECT_EQ(xlsPutCell(1, 0, 4, "widens the columns"), 31);
    EXPECT_EQ(StreamU16At(SheetTable[1].dimensionsOffset + 4 + 10), 5);  // the column limit
    EXPECT_EQ(xlsGetCell(1, 1, 1), "inserted in front of the DBCELL");
    EXPECT_EQ(xlsGetCell(1, 0, 4), "widens the columns");
    EXPECT_EQ(xlsGetCell(2, 0, 0), "keep me");
}

}  // namespace
}  // namespace kalvex::test
