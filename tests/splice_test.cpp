// Stream splicing and offset fix-up: the byte primitives, the later sheets' offsets and the
// ordered fix-up of a record that changes size, on hand-made and on built streams.
#include <gtest/gtest.h>

#include "kalvex/splice.h"
#include "kalvex/stream_parser.h"
#include "kalvex/workbook.h"
#include "support/biff_builder.h"
#include "support/offset_checker.h"

namespace kalvex::test {
namespace {

Bytes Counting(int32_t size) {
    Bytes bytes(static_cast<size_t>(size));
    for (int32_t i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

TEST(Splice, OpensAndClosesGapsKeepingThePosition) {
    const Bytes original = Counting(1000);
    struct Case {
        int32_t at, count;
    };
    for (const Case c : {Case{100, 6}, Case{100, -6}, Case{0, -10}, Case{500, 0}, Case{997, 3}, Case{990, -10}}) {
        LoadStreamIntoWorkbook(original);
        SetStreamPosition(321);
        const uint64_t version = StreamVersion;
        SpliceStream(c.at, c.count);
        EXPECT_EQ(WorkbookStream.position, 321) << c.at << " " << c.count;
        EXPECT_EQ(StreamVersion, version + (c.count != 0 ? 1 : 0));
        Bytes expected = original;
        if (c.count > 0) {
            // The gap still holds the first bytes of the old tail.
            expected.insert(expected.begin() + c.at, original.begin() + c.at, original.begin() + c.at + c.count);
        } else {
            expected.erase(expected.begin() + c.at, expected.begin() + c.at - c.count);
        }
        EXPECT_EQ(StreamBytes(), expected) << c.at << " " << c.count;
    }
}

TEST(Splice, AdjustsTwoByteValuesModulo65536AndFourByteValuesSigned) {
    struct Case {
        int32_t width;
        uint32_t value;
        int32_t delta;
        uint32_t expected;
    };
    const Case cases[] = {
        {2, 0xFFF0, 0x20, 0x0010}, {2, 0x0001, -2, 0xFFFF}, {2, 620, 18, 638},
        {4, 1040, 4, 1044},        {4, 0, -1, 0xFFFFFFFF},   {4, 3000, -12, 2988},
    };
    for (const Case& c : cases) {
        LoadStreamIntoWorkbook(Bytes(16, 0xEE));
        if (c.width == 2) StreamWriteU16At(6, static_cast<uint16_t>(c.value));
        else StreamWriteI32At(6, static_cast<int32_t>(c.value));
        AdjustStoredValue(6, c.width, c.delta);
        const uint32_t stored = c.width == 2 ? StreamU16At(6) : static_cast<uint32_t>(StreamI32At(6));
        EXPECT_EQ(stored, c.expected) << c.value << " + " << c.delta;
        EXPECT_EQ(WorkbookStream.position, 6);
        EXPECT_EQ(StreamU8At(5), 0xEE);
        EXPECT_EQ(StreamU8At(6 + c.width), 0xEE) << "the neighbours stay";
    }
}

// The stream of the worked example: sheet 1 at 1000 (2000 bytes), sheet 2 at 3000 (1000 bytes)
// with its BOUNDSHEET at 400 and its INDEX of 20 data bytes at 3020.
struct WorkedExample {
    Bytes stream;
    CellLocationState location;
};

WorkedExample MakeWorkedExample() {
    WorkedExample ex;
    Bytes& s = ex.stream;
    s = Counting(4000);
    auto put16 = [&](int32_t at, uint16_t v) {
        s[static_cast<size_t>(at)] = static_cast<uint8_t>(v);
        s[static_cast<size_t>(at + 1)] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [&](int32_t at, int32_t v) {
        put16(at, static_cast<uint16_t>(v));
        put16(at + 2, static_cast<uint16_t>(static_cast<uint32_t>(v) >> 16));
    };
    put32(404, 3000);                               // sheet 2's BOUNDSHEET BOF position
    put16(1000, RecordCodes::BOF);
    put16(1002, 16);
    put32(1040, 1800);                              // sheet 1 INDEX: block 0's DBCELL
    put32(1044, 2600);                              //                block 1's DBCELL
    put16(1060, RecordCodes::DIMENSIONS);
    put16(1060 + 12, 0);
    put16(1060 + 14, 10);
    put16(1100, RecordCodes::ROW);
    put16(1100 + 6, 0);
    put16(1100 + 8, 10);
    put32(1804, 1800 - 1100);                       // DBCELL first-ROW distance
    put16(1814, 300);                               // the next row's cell offset
    put16(3000, RecordCodes::BOF);
    put16(3002, 16);
    put16(3020, RecordCodes::INDEX);
    put16(3022, 20);
    put32(3036, 3050);                              // sheet 2's DEFCOLWIDTH position
    put32(3040, 3200);                              // sheet 2's only DBCELL
    ex.location.IndexEntryPos = 1040;
    ex.location.IndexRecordEnd = 1048;
    ex.location.DbCellDataPos = 1804;
    ex.location.NextRowEntryPos = 1814;
    ex.location.RowRecordPos = 1100;
    return ex;
}

void LoadWorkedExample(const WorkedExample& ex) {
    LoadStreamIntoWorkbook(ex.stream);
    ResetTables();
    streamSize = 4000;
    loadedSize = 4000;
    SheetCount = BoundsheetCount = 2;
    SheetTable[1] = SheetRow{1000, 300, 1060, 0, 40, 0, 10, 2000};
    SheetTable[2] = SheetRow{3000, 400, 3060, 0, 1, 0, 1, 1000};
}

Bytes WithAdded(Bytes bytes, const std::vector<std::pair<int32_t, int32_t>>& fields, int32_t delta) {
    for (const auto& [at, width] : fields) {
        uint32_t value = 0;
        for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[static_cast<size_t>(at + i)];
        value += static_cast<uint32_t>(delta);
        for (int i = 0; i < width; ++i) bytes[static_cast<size_t>(at + i)] = static_cast<uint8_t>(value >> (8 * i));
    }
    return bytes;
}

TEST(Splice, WorkedExampleGrowsARecordOfSheet1By4Bytes) {
    const WorkedExample ex = MakeWorkedExample();
    // A stream padded past its last EOF keeps its size until the sheets grow past it.
    for (const auto& [padded, grown] : {std::pair{4600, 4600}, std::pair{4002, 4004}}) {
        LoadWorkedExample(ex);
        streamSize = padded;
        ResizeRecord(1, 3, ex.location, 1500, 18, 4);
        EXPECT_EQ(streamSize, grown) << padded;
    }
    LoadWorkedExample(ex);
    ResizeRecord(1, 3, ex.location, 1500, 18, 4);

    Bytes expected = WithAdded(ex.stream, {{1040, 4}, {1044, 4}, {404, 4}, {3036, 4}, {3040, 4}, {1804, 4}, {1814, 2}}, 4);
    expected.insert(expected.begin() + 1500, expected.begin() + 1500, expected.begin() + 1504);
    EXPECT_EQ(StreamBytes(), expected) << "exactly the offsets move, and the tail by 4 bytes";
    EXPECT_EQ(SheetTable[2].bofOffset, 3004);
    EXPECT_EQ(SheetTable[2].dimensionsOffset, 3064);
    EXPECT_EQ(SheetTable[2].boundsheetOffset, 400);
    EXPECT_EQ(SheetTable[2].length, 1000);
    EXPECT_EQ(SheetTable[1].length, 2004);
    EXPECT_EQ(SheetTable[1].bofOffset, 1000);
    EXPECT_EQ(streamSize, 4004);
}

TEST(Splice, ShrinkingKeepsTheRecordsFirstBytesAndStreamSize) {
    const WorkedExample ex = MakeWorkedExample();
    // A stream padded past its last EOF keeps its size; one that ended with the last sheet's
    // EOF (at 4000) still ends with it, so that ParseMode 0 finds that EOF through the size.
    for (const auto& [size, shrunk] : {std::pair{4600, 4600}, std::pair{4000, 3996}}) {
        LoadWorkedExample(ex);
        streamSize = size;
        ResizeRecord(1, 3, ex.location, 1500, 10, -4);
        Bytes expected =
            WithAdded(ex.stream, {{1040, 4}, {1044, 4}, {404, 4}, {3036, 4}, {3040, 4}, {1804, 4}, {1814, 2}}, -4);
        expected.erase(expected.begin() + 1510, expected.begin() + 1514);
        EXPECT_EQ(StreamBytes(), expected) << size;
        EXPECT_EQ(SheetTable[1].length, 1996) << size;
        EXPECT_EQ(streamSize, shrunk) << size;
    }
}

TEST(Splice, AnIndexCodeInsideALongBofRecordIsNoIndex) {
    // Sheet 2's BOF claims 18 data bytes, so the INDEX code at 3020 lies inside it: the fields
    // behind that code are none of sheet 2's offsets and keep their bytes.
    WorkedExample ex = MakeWorkedExample();
    ex.stream[3002] = 18;
    LoadWorkedExample(ex);
    ResizeRecord(1, 3, ex.location, 1500, 18, 4);
    Bytes expected = WithAdded(ex.stream, {{1040, 4}, {1044, 4}, {404, 4}, {1804, 4}, {1814, 2}}, 4);
    expected.insert(expected.begin() + 1500, expected.begin() + 1500, expected.begin() + 1504);
    EXPECT_EQ(StreamBytes(), expected);
}

TEST(Splice, FieldsOutsideTheirRecordsAreNotRewritten) {
    // The worked example with sound lengths: DIMENSIONS 14, ROW 16, DBCELL 8, BOUNDSHEET 12.
    // One record at a time is made too short for the field a write for column 12 rewrites.
    struct Case {
        const char* what;
        int32_t lengthField;  // 0: all lengths sound
        uint16_t length;
        int32_t col;
        bool fits;
    };
    const Case cases[] = {
        {"sound lengths", 0, 0, 12, true},
        {"DIMENSIONS without its column limit", 1062, 10, 12, false},
        {"DIMENSIONS without its column limit, column inside the range", 1062, 10, 5, true},
        {"ROW record without its column limit", 1102, 4, 12, false},
        {"DBCELL without its first-ROW distance", 1802, 2, 5, false},
        {"sheet 2's BOUNDSHEET without its BOF position", 402, 3, 5, false},
    };
    for (const Case& c : cases) {
        WorkedExample ex = MakeWorkedExample();
        for (const auto& [field, length] : {std::pair{1062, 14}, std::pair{1102, 16}, std::pair{1802, 8}, std::pair{402, 12}}) {
            ex.stream[static_cast<size_t>(field)] = static_cast<uint8_t>(length);
            ex.stream[static_cast<size_t>(field + 1)] = 0;
        }
        if (c.lengthField != 0) ex.stream[static_cast<size_t>(c.lengthField)] = static_cast<uint8_t>(c.length);
        ex.stream[1106] = 0;  // the ROW record's columns 0..10
        ex.stream[1107] = 0;
        ex.stream[1108] = 10;
        ex.stream[1109] = 0;
        ex.location.DbCellPos = 1800;
        LoadWorkedExample(ex);
        EXPECT_EQ(ResizeFieldsFit(1, c.col, ex.location), c.fits) << c.what;
    }
}

TEST(Splice, OffsetsThatAreZeroNameNothingAndAreNotTouched) {
    // A sheet without INDEX and DBCELL: only the column ranges, the later sheets, the length.
    WorkedExample ex = MakeWorkedExample();
    ex.location = CellLocationState{};
    ex.location.RowRecordPos = 1100;
    LoadWorkedExample(ex);
    ResizeRecord(1, 12, ex.location, 1500, 14, 14);
    Bytes expected = WithAdded(ex.stream, {{404, 4}, {3036, 4}, {3040, 4}}, 14);
    expected[1060 + 14] = 13;  // DIMENSIONS column limit
    expected[1100 + 8] = 13;   // ROW column limit
    expected.insert(expected.begin() + 1500, expected.begin() + 1500, expected.begin() + 1514);
    EXPECT_EQ(StreamBytes(), expected) << "bytes at offset 0 and the DBCELL stay";
    EXPECT_EQ(SheetTable[1].colLimit, 13);
}

TEST(Splice, ALaterSheetWithoutIndexGetsOnlyItsBofPositions) {
    // Sheet 2 begins with a record that is not INDEX, and has none: none of its bytes change.
    WorkedExample ex = MakeWorkedExample();
    ex.stream[3020] = 0x8D;  // code 0x008D, length 20, where the INDEX stood
    ex.stream[3021] = 0x00;
    LoadWorkedExample(ex);
    ShiftLaterSheets(1, 8);
    Bytes expected = WithAdded(ex.stream, {{404, 4}}, 8);
    EXPECT_EQ(StreamBytes(), expected);
    EXPECT_EQ(SheetTable[2].bofOffset, 3008);
    EXPECT_EQ(SheetTable[2].dimensionsOffset, 3068);

    // The last sheet has no later sheets.
    LoadWorkedExample(MakeWorkedExample());
    ShiftLaterSheets(2, 8);
    EXPECT_EQ(StreamBytes(), MakeWorkedExample().stream);
    EXPECT_EQ(SheetTable[2].bofOffset, 3000);
}

// Built workbooks: the offset checker confirms the stream after fix-ups driven by the layout.
BuiltWorkbook ThreeSheets() {
    WorkbookBuilder book;
    SheetBuilder& a = book.sheet("A");
    for (uint16_t r = 0; r < 70; r += 3) a.row(r).rkInt(1, r).number(4, r + 0.5);
    SheetBuilder& b = book.sheet("B");
    b.beforeIndex = Record(0x005E, {});  // UNCALCED between BOF and INDEX
    for (uint16_t r = 2; r < 40; ++r) b.row(r).rkInt(0, r);
    SheetBuilder& c = book.sheet("C");
    c.writeIndex = false;
    c.writeDbCells = false;
    c.row(0).rkInt(0, 1);
    return book.build();
}

int32_t LoadBuilt(const BuiltWorkbook& built) {
    ResetTables();
    LoadStreamIntoWorkbook(built.stream);
    return ParseWorkbookStream();
}

TEST(Splice, LaterSheetsFoundBehindAnUncalcedRecordAndWithoutIndexStayTrue) {
    const BuiltWorkbook built = ThreeSheets();
    ASSERT_EQ(LoadBuilt(built), 3) << LastError;
    const OffsetReport before = CheckOffsets();
    ASSERT_TRUE(before.ok()) << before.text();
    EXPECT_EQ(before.wrongRowOffsets, 0);
    const Bytes old = StreamBytes();

    // A 6-byte record inserted behind the last cell of sheet A's last block.
    const BlockLayout& block = built.sheets[0].blocks.back();
    CellLocationState location;
    location.IndexEntryPos = built.sheets[0].indexPos + 4 + 16 + 4 * static_cast<int32_t>(built.sheets[0].blocks.size() - 1);
    location.IndexRecordEnd = built.sheets[0].indexPos + 4 + StreamU16At(built.sheets[0].indexPos + 2);
    location.DbCellDataPos = block.dbcellPos + 4;
    location.RowRecordPos = block.rows.back().rowRecordPos;
    const int32_t at = block.dbcellPos;
    ResizeRecord(1, 5, location, at, 14, 14);
    const Bytes record = Rk(block.rows.back().row, 5, 15, RkInteger(9));
    std::copy(record.begin(), record.end(), WorkbookStream.bytes.begin() + at);

    const OffsetReport after = CheckOffsets();
    EXPECT_TRUE(after.ok()) << after.text();
    EXPECT_EQ(after.rowOffsetErrors, before.rowOffsetErrors);
    std::string where;
    EXPECT_TRUE(OnlyOffsetsDiffer(old, StreamBytes(), at, 0, 14, before, after, &where)) << where;
}

}  // namespace
}  // namespace kalvex::test
