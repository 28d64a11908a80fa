// Cell value decoding: RK texts, shared strings across CONTINUE records, 16-bit characters,
// and the texts of records that hold no plain value.
#include <gtest/gtest.h>

#include <map>

#include "kalvex/cell_decoder.h"
#include "kalvex/cell_locator.h"
#include "kalvex/stream_parser.h"
#include "kalvex/workbook.h"
#include "support/biff_builder.h"

namespace kalvex::test {
namespace {

void Open(const Bytes& stream) { ASSERT_GT(OpenStream(stream), 0) << LastError; }

TEST(CellDecoder, RkValueTexts) {
    struct Case {
        uint32_t rk;
        const char* text;
    };
    const Case cases[] = {
        {RkInteger(7), "7"},          {RkInteger(-7), "-7"},         {RkInteger(0), "0"},
        {RkInteger(536870911), "536870911"}, {RkInteger(-536870912), "-536870912"},
        {RkHundredths(1234), "12.34"}, {RkHundredths(100), "1.00"},  {RkHundredths(-123), "-1.23"},
        {RkHundredths(12), ".12"},    {RkHundredths(-12), "-.12"},   {RkHundredths(5), ".05"},
        {RkHundredths(-5), "-.05"},   {RkHundredths(0), ".00"},      {RkDouble(0.5), "0.5"},
        {RkDouble(-1024.0), "-1024"}, {RkDouble(1.0) | 1, "0.01"},
    };
    for (const Case& c : cases) EXPECT_EQ(RkValueToText(c.rk), c.text) << std::hex << c.rk;
}

// Shared strings through the SST block table: strings before the wanted one are stepped over
// by their headers, and the wanted one's characters follow CONTINUE records.
TEST(CellDecoder, SharedStrings) {
    WorkbookBuilder book;
    book.sst.recordLimit = 40;  // many CONTINUE records
    const int first = book.sst.add("first");
    const int rich = book.sst.addRich("rich", 2, 6);
    const int after = book.sst.add("after rich");
    const int wide = book.sst.addWide(u"\u0401\u0451\u0410\u044F\u00E9\u20AC");
    std::string longText;
    for (int i = 0; i < 150; ++i) longText.push_back(static_cast<char>('a' + i % 26));
    const int crossing = book.sst.add(longText);  // crosses several block ends
    const int wideRich = [&] {
        SstBuilder::Entry entry{u"\u0416x", true, 1, 0};
        book.sst.strings.push_back(entry);
        return static_cast<int>(book.sst.strings.size()) - 1;
    }();
    const int last = book.sst.add("last");
    book.sheet("S").row(0).number(0, 1);
    Open(book.build().stream);
    ASSERT_GT(SstLastBlock, 3);

    const std::pair<int, std::string> cases[] = {
        {first, "first"}, {rich, "rich"}, {after, "after rich"},
        {wide, "\xA8\xB8\xC0\xFF\xE9\xAC"}, {crossing, longText}, {wideRich, "\xC6x"}, {last, "last"},
    };
    for (const auto& [index, text] : cases) {
        LastError.clear();
        EXPECT_EQ(SharedStringText(static_cast<uint32_t>(index)), text) << index;
        EXPECT_EQ(LastError, "");
    }
    EXPECT_EQ(SharedStringText(static_cast<uint32_t>(last + 1)), "");
    EXPECT_EQ(LastError, "Index>no. strings");
}

// A continued part of a string opens with an option byte that may change the width.
TEST(CellDecoder, ContinuedStringsChangeWidth) {
    Bytes sst, part2, part3;
    PutI32(sst, 2);
    PutI32(sst, 2);
    PutU16(sst, 6);  // six characters: "ab" 8-bit, "\u0416\u0416" 16-bit, "cd" 8-bit
    PutU8(sst, 0);
    PutBytes(sst, {'a', 'b'});
    PutU8(part2, 1);
    PutBytes(part2, {0x16, 0x04, 0x16, 0x04});
    PutU8(part3, 0);
    PutBytes(part3, {'c', 'd'});
    PutU16(part3, 2);  // the next string, whole in the last block
    PutU8(part3, 0);
    PutBytes(part3, {'o', 'k'});
    WorkbookBuilder book;
    book.sst.rawBlocks = {sst, part2, part3};
    book.sheet("S").row(0).labelSst(0, 1).labelSst(1, 0);
    Open(book.build().stream);
    EXPECT_EQ(xlsGetCell(1, 0, 0), "ok");
    EXPECT_EQ(xlsGetCell(1, 0, 1), "ab\xC6\xC6" "cd");
    EXPECT_EQ(LastError, "");
}

TEST(CellDecoder, WorkbookWithoutSst) {
    WorkbookBuilder book;
    book.sheet("S").row(0).labelSst(0, 0);
    Open(book.build().stream);
    EXPECT_EQ(xlsGetCell(1, 0, 0), "");
    EXPECT_EQ(LastError, "Index>no. strings");
    EXPECT_EQ(LastLookup.outcome, LookupOutcome::ExistingRecord);
}

TEST(CellDecoder, TextsOfOtherRecords) {
    WorkbookBuilder book;
    RowBuilder& row = book.sheet("S").row(0);
    row.raw(LabelWide(0, 0, 15, u"\u0410b"), 0);
    row.raw(Record(0x0001, {0, 0, 1, 0, 15, 0}), 1);
    row.raw(Record(RecordCodes::RSTRING, {0, 0, 2, 0, 15, 0, 1, 0, 0, 'x'}), 2);
    row.formulaText(3, "wide", 0x0221);
    row.raw(Record(0x0203, {0, 0, 4, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F}), 4);  // NUMBER NaN
    row.raw(Label(0, 5, 15, ""), 5);
    row.raw(FormulaSpecial(0, 6, 15, 0), 6);
    row.raw(StringRecordWide(u"\u0416y"));  // a text result in 16-bit characters
    Open(book.build().stream);
    struct Case {
        int col;
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {0, "\xC0" "b", ""},
        {1, "", "#0001 unexpected record code"},
        {2, "", "#RSTRING obsolete in BIFF8"},
        {3, "wide", "#FORMULA"},
        {4, "ERROR", ""},
        {5, "", ""},
        {6, "\xC6y", "#FORMULA"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xlsGetCell(1, 0, c.col), c.text) << c.col;
        EXPECT_EQ(LastError, c.error) << c.col;
        EXPECT_EQ(LastLookup.outcome, LookupOutcome::ExistingRecord) << c.col;
    }
}

}  // namespace
}  // namespace kalvex::test

namespace kalvex::test {
namespace {

// A cell record too short for its fields reads them as 0, so a cell reads the same whatever
// was read before it (not the bytes another record left in RecordBuffer).
TEST(CellDecoder, ShortRecordsReadTheSameInAnyOrder) {
    WorkbookBuilder book;
    const int first = book.sst.add("first");
    const int second = book.sst.add("second");
    RowBuilder& row = book.sheet("S").row(0);
    row.raw(Record(RecordCodes::LABELSST, {0, 0}), 0);  // the row field only
    row.labelSst(1, static_cast<uint32_t>(second)).labelSst(2, static_cast<uint32_t>(first));
    row.raw(Record(RecordCodes::NUMBER, {0, 0, 3, 0, 15, 0, 1, 2}), 3);  // half a double
    const Bytes stream = book.build().stream;
    auto readAll = [](std::vector<int> order) {
        std::map<int, std::pair<std::string, std::string>> seen;
        for (int col : order) {
            std::string text = xlsGetCell(1, 0, col);
            seen[col] = {text, LastError};
        }
        return seen;
    };
    Open(stream);
    const auto forward = readAll({0, 1, 2, 3, 4});
    Open(stream);
    EXPECT_EQ(readAll({4, 3, 2, 1, 0}), forward);
    Open(stream);
    EXPECT_EQ(readAll({2, 0, 3, 1, 4, 0}), forward);
    EXPECT_EQ(forward.at(1).first, "second");
    EXPECT_EQ(forward.at(2).first, "first");
}

}  // namespace
}  // namespace kalvex::test
