// Workbook state: the stream readers, the record routines, the accessors and the listings.
#include <gtest/gtest.h>

#include "kalvex/workbook.h"
#include "support/biff_builder.h"

namespace kalvex::test {
namespace {

// A read takes four or two bytes whatever the stream holds: a byte outside it counts as 0 and the
// position still moves on. That is why the second readI32 below, begun at 6 with the data used up,
// ends at 10.
TEST(WorkbookState, StreamReadsAreLittleEndianAndZeroPastTheEnd) {
    LoadStreamIntoWorkbook({0x34, 0x12, 0xFF, 0xFF, 0xFF, 0x7F});
    SetStreamPosition(0);
    EXPECT_EQ(readU16(), 0x1234);
    EXPECT_EQ(readU8(), 0xFF);
    EXPECT_EQ(WorkbookStream.position, 3);
    SetStreamPosition(2);
    EXPECT_EQ(readI32(), 0x7FFFFFFF);
    EXPECT_EQ(readI32(), 0) << "past the end";
    EXPECT_EQ(WorkbookStream.position, 10);
    SetStreamPosition(5);
    EXPECT_EQ(readU16(), 0x007F) << "the byte past the end reads 0";
    // Offsets -3, -2 and -1 give 0 and offset 0 gives 0x34, which as the fourth byte becomes the
    // highest: 0x34000000.
    SetStreamPosition(-3);
    EXPECT_EQ(readI32(), 0x34000000) << "bytes before the start read 0";
    // Two of the four offsets read here exceed INT32_MAX, so the bounds check must hold without
    // 32-bit overflow.
    EXPECT_EQ(StreamI32At(INT32_MAX - 1), 0);
}

TEST(WorkbookState, RecordDataGoesIntoTheBufferUpTo4096Bytes) {
    Bytes data(5000);
    // The pattern repeats every 251 bytes, so it does not line up with 4096: byte 4095 holds 79
    // and byte 4096 holds 80. A word at 4095 that took its high byte from the record would differ
    // from the expected 79.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
    Bytes stream = Record(0x1234, data);
    PutBytes(stream, Record(0x0001, {}));
    LoadStreamIntoWorkbook(stream);
    SetStreamPosition(0);
    ReadRecordHeader();
    EXPECT_EQ(RecordCode, 0x1234);
    EXPECT_EQ(RecordLength, 5000);
    EXPECT_EQ(RecordEnd, 5004);
    LoadRecordData();
    EXPECT_EQ(WorkbookStream.position, 4 + 4096);
    EXPECT_EQ(RecordBuffer[4095], 4095 % 251);
    EXPECT_EQ(RecordWord(4095), 4095 % 251) << "the byte past the buffer counts 0";
    EXPECT_EQ(RecordWord(-1), 0);

    // Loading stopped at 4100, inside the long record's data, so the next header at 5004 is
    // reached through RecordEnd and not by reading on.
    SetStreamPosition(RecordEnd);
    ReadRecordHeader();
    LoadRecordData();
    EXPECT_EQ(RecordLength, 0);
    EXPECT_EQ(WorkbookStream.position, 5008) << "a record of length 0 leaves the position at its data";
    EXPECT_EQ(RecordBuffer[6], 6) << "and the buffer unchanged";
    RecordBuffer[6] = 0x34;
    RecordBuffer[7] = 0x12;
    EXPECT_EQ(RecordWord(6), 0x1234);
}

TEST(WorkbookState, AccessorsAnswerForAnyNumberAsForAnEmptyRow) {
    xlsClose();
    EXPECT_EQ(xlsSheetCount(), 0);
    // A last row of -1 beside a first row of 0 makes last - first + 1 come to 0, so loops over
    // such a sheet do nothing.
    for (int32_t sheet : {-5, 0, 1, 31, 32, 1000, INT32_MIN}) {
        EXPECT_EQ(xlsSheetName(sheet), "") << sheet;
        EXPECT_EQ(xlsFirstRow(sheet), 0) << sheet;
        EXPECT_EQ(xlsLastRow(sheet), -1) << sheet;
        EXPECT_EQ(xlsFirstCol(sheet), 0) << sheet;
        EXPECT_EQ(xlsLastCol(sheet), -1) << sheet;
        EXPECT_EQ(xlsSheetLength(sheet), 0) << sheet;
    }
}

TEST(WorkbookState, CloseEmptiesTheStreamAndTablesButKeepsTheSettings) {
    LoadStreamIntoWorkbook({1, 2, 3});
    SheetCount = 2;
    SheetNames[1] = "x";
    SheetTable[1].rowLimit = 9;
    LastError = "kept";
    ParseMode = 1;
    EXPECT_EQ(xlsClose(), 0);
    EXPECT_EQ(WorkbookStream.length, 0);
    EXPECT_EQ(WorkbookStream.position, 0);
    EXPECT_EQ(xlsSheetCount(), 0);
    EXPECT_EQ(xlsSheetName(1), "");
    EXPECT_EQ(xlsLastRow(1), -1);
    EXPECT_EQ(LastError, "kept");
    EXPECT_EQ(ParseMode, 1);
    // xlsClose keeps both settings, so they are put back by hand, or later tests in the same
    // process would start with them.
    ParseMode = 0;
    LastError.clear();
}

TEST(WorkbookState, ListingsShowTheTables) {
    xlsClose();
    BoundsheetCount = 1;
    SheetNames[1] = "Data";
    // Row 0 is listed too, with its empty name and zeros. Numbers appear as seven hex digits: 10
    // as 000000A, -1 as FFFFFFF.
    SheetTable[1] = SheetRow{0x1234, 0x56, 0, 1, 10, 0, 3, -1};
    // This is the index of the last block, not a count, so 1 is listed as two blocks.
    SstLastBlock = 1;
    SstStringCount = 7;
    SstBlockTable[0].stringCount = 5;
    SstBlockTable[1].stringCount = 2;
    EXPECT_EQ(xlsListSheets(),
              "\r\n 0000000 0000000 0000000 0000000 0000000 0000000 0000000 0000000\r\n"
              "Data\r\n 0001234 0000056 0000000 0000001 000000A 0000000 0000003 FFFFFFF\r\n");
    EXPECT_EQ(xlsListSst(), "No. SST blocks=2 Strings in SST=7\r\n5 2 \r\n");
    xlsClose();
}

}  // namespace
}  // namespace kalvex::test
