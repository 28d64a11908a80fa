// Texts in UTF-8 (the Utf8Texts setting): exact decoding of 8-bit and 16-bit characters from
// every record that holds text, writing any character back, refusing invalid UTF-8; and the
// 8-bit reading of 16-bit Cyrillic letters, which must give Windows-1251 bytes, never
// control bytes.
#include <gtest/gtest.h>

#include <string>

#include "kalvex/workbook.h"
#include "numtext/utf8.h"
#include "support/biff_builder.h"

namespace kalvex::test {
namespace {

// Utf8Texts for one test, off again afterwards whatever happens.
class Utf8Setting : public ::testing::Test {
protected:
    void SetUp() override { Utf8Texts = true; }
    void TearDown() override {
        Utf8Texts = false;
        xlsClose();
    }
};

TEST(Utf8Codec, DecodesValidAndRefusesMalformedSequences) {
    for (const char* valid : {"", "plain", "M\xC3\xBCller", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"})
        EXPECT_TRUE(IsValidUtf8(valid)) << valid;
    // A stray continuation, a cut sequence, overlong forms, a surrogate, past U+10FFFF, 0xFF.
    for (const char* invalid : {"\x80", "M\xC3", "\xE2\x82", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                                "\xF4\x90\x80\x80", "\xFF"})
        EXPECT_FALSE(IsValidUtf8(invalid)) << invalid;
}

TEST(Utf8Codec, JoinsSurrogatePairsAndReplacesLoneSurrogates) {
    struct Case {
        std::u16string units;
        const char* utf8;
    };
    const Case cases[] = {
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"a\U00020000b", "a\xF0\xA0\x80\x80" "b"},
        {{0xD83D, u'x'}, "\xEF\xBF\xBDx"},   // high surrogate without its low one
        {{0xDE00, u'x'}, "\xEF\xBF\xBDx"},   // low surrogate alone
        {{u'x', 0xD83D}, "x\xEF\xBF\xBD"},   // high surrogate at the end
    };
    for (const Case& c : cases) {
        std::string out;
        uint16_t pending = 0;
        for (const char16_t unit : c.units) AppendUtf16Unit(out, unit, pending);
        FinishUtf16(out, pending);
        EXPECT_EQ(out, c.utf8);
    }
}

// Every letter of U+0400..U+045F that Windows-1251 has becomes its byte; the rest of the block
// becomes "?". U+0410..U+044F, Ё and ё keep the bytes they always had.
TEST(CyrillicBytes, EveryLetterGetsItsWindows1251Byte) {
    const std::pair<char16_t, uint8_t> cases[] = {
        {0x0410, 0xC0}, {0x044F, 0xFF}, {0x0401, 0xA8}, {0x0451, 0xB8}, {0x0402, 0x80}, {0x0403, 0x81},
        {0x0404, 0xAA}, {0x0405, 0xBD}, {0x0406, 0xB2}, {0x0407, 0xAF}, {0x0408, 0xA3}, {0x0409, 0x8A},
        {0x040A, 0x8C}, {0x040B, 0x8E}, {0x040C, 0x8D}, {0x040E, 0xA1}, {0x040F, 0x8F}, {0x0452, 0x90},
        {0x0453, 0x83}, {0x0454, 0xBA}, {0x0455, 0xBE}, {0x0456, 0xB3}, {0x0457, 0xBF}, {0x0458, 0xBC},
        {0x0459, 0x9A}, {0x045A, 0x9C}, {0x045B, 0x9E}, {0x045C, 0x9D}, {0x045E, 0xA2}, {0x045F, 0x9F},
        {0x0490, 0xA5}, {0x0491, 0xB4},
        {0x0400, '?'}, {0x040D, '?'}, {0x0450, '?'}, {0x045D, '?'}, {0x0460, '?'}, {0x04FF, '?'},
    };
    for (const auto& [character, byte] : cases) EXPECT_EQ(CharacterByte(character), byte) << std::hex << int{character};
    for (char16_t c = 0x0400; c <= 0x04FF; ++c) EXPECT_GE(CharacterByte(c), 0x20) << std::hex << int{c};

    // Through a cell: a line feed no longer appears inside the text.
    WorkbookBuilder book;
    book.sheet("S").row(0).raw(LabelWide(0, 0, 15, u"\u045A\u0458\u0416"), 0);
    ASSERT_GT(OpenStream(book.build().stream), 0);
    EXPECT_EQ(xlsGetCell(1, 0, 0), "\x9C\xBC\xC6");
    xlsClose();
}

// Every record that holds text gives UTF-8: 8-bit characters as U+0000..U+00FF, 16-bit ones as
// UTF-16LE, also when a string changes width at a CONTINUE record and when a surrogate pair
// lies on both sides of one.
TEST_F(Utf8Setting, EveryTextRecordReadsAsUtf8) {
    WorkbookBuilder book;
    book.sst.recordLimit = 24;  // strings cross CONTINUE records
    const int latin = book.sst.add("M\xFCller caf\xE9");
    const int cyrillic = book.sst.addWide(u"\u0401\u043B\u043A\u0430 \u045A\u0458");
    const int emoji = book.sst.addWide(u"0123456789\U0001F600\U00020000 \u20AC");
    SheetBuilder& sheet = book.sheet("S");
    sheet.wideName = u"\u041B\u0438\u0441\u0442 \u03A9";
    sheet.row(0).labelSst(0, static_cast<uint32_t>(latin)).labelSst(1, static_cast<uint32_t>(cyrillic));
    sheet.row(1).labelSst(0, static_cast<uint32_t>(emoji)).label(1, "\xC0 la carte");
    sheet.row(2).raw(LabelWide(2, 0, 15, u"\u6F22\u5B57"), 0);
    sheet.row(3).raw(FormulaSpecial(3, 0, 15, 0), 0).raw(StringRecordWide(u"\u0393\u03B5\u03B9\u03AC"), 0);
    ASSERT_GT(OpenStream(book.build().stream), 0) << LastError;

    EXPECT_EQ(xlsSheetName(1), "\xD0\x9B\xD0\xB8\xD1\x81\xD1\x82 \xCE\xA9");
    EXPECT_NE(xlsListSheets().find("\xD0\x9B\xD0\xB8\xD1\x81\xD1\x82"), std::string::npos);
    const std::pair<std::pair<int, int>, std::string> cells[] = {
        {{0, 0}, "M\xC3\xBCller caf\xC3\xA9"},
        {{0, 1}, "\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0 \xD1\x9A\xD1\x98"},
        {{1, 0}, "0123456789\xF0\x9F\x98\x80\xF0\xA0\x80\x80 \xE2\x82\xAC"},
        {{1, 1}, "\xC3\x80 la carte"},
        {{2, 0}, "\xE6\xBC\xA2\xE5\xAD\x97"},
        {{3, 0}, "\xCE\x93\xCE\xB5\xCE\xB9\xCE\xAC"},
    };
    for (const auto& [at, text] : cells) EXPECT_EQ(xlsGetCell(1, at.first, at.second), text) << at.first << "," << at.second;
}

// Written texts read back exactly: U+0000..U+00FF only as 8-bit characters, anything else as
// 16-bit ones; the size limit counts the record's bytes; invalid UTF-8 changes nothing.
TEST_F(Utf8Setting, WrittenTextsReadBackExactly) {
    WorkbookBuilder book;
    book.sheet("S").row(0).number(0, 1).number(9, 2);
    ASSERT_GT(OpenStream(book.build().stream), 0) << LastError;

    struct Case {
        std::string text;
        int32_t recordSize;  // 13 + the characters' bytes
    };
    const Case cases[] = {
        {"M\xC3\xBCller", 13 + 6},                                  // 8-bit: ü is one byte
        {"\xC3\xBF\xC3\xBE", 13 + 2},                               // ÿþ, the end of Latin-1
        {"\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0", 13 + 8},               // Ёлка: 4 16-bit characters
        {"\xE2\x82\xAC 5", 13 + 6},                                 // € 5
        {"\xF0\x9F\x98\x80", 13 + 4},                               // one surrogate pair
        {"caf\xC3\xA9 \xE4\xB8\xAD", 13 + 12},                       // café 中: all 16-bit
        {std::string(2041, 'x') + "\xE2\x82\xAC", -1},              // 2042 16-bit characters
    };
    for (const Case& c : cases) {
        const int32_t col = 3;
        const int32_t result = xlsPutCell(1, 0, col, c.text);
        if (c.recordSize < 0) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(LastError, "Text too long");
            continue;
        }
        EXPECT_EQ(result, c.recordSize) << LastError;
        EXPECT_EQ(xlsGetCell(1, 0, col), c.text);
    }
    // The limits in characters: 4083 of Latin-1, 2041 of anything else.
    std::string latin;
    for (int i = 0; i < 4083; ++i) latin += "\xC3\xA9";
    EXPECT_EQ(xlsPutCell(1, 0, 4, latin), 13 + 4083);
    EXPECT_EQ(xlsPutCell(1, 0, 4, latin + "\xC3\xA9"), -1);
    std::string wide;
    for (int i = 0; i < 2041; ++i) wide += "\xD0\x96";
    EXPECT_EQ(xlsPutCell(1, 0, 5, wide), 13 + 4082);
    EXPECT_EQ(xlsGetCell(1, 0, 5), wide);

    const Bytes before = StreamBytes();
    for (const char* invalid : {"\xC3(", "abc\xFF", "\xED\xA0\x80"}) {
        EXPECT_EQ(xlsPutCell(1, 0, 6, invalid), -1);
        EXPECT_EQ(LastError, "Invalid UTF-8 text");
        EXPECT_EQ(StreamBytes(), before);
    }
}

// With the setting off a value's bytes are written and read as they are.
TEST(Utf8TextsOff, BytesPassThrough) {
    WorkbookBuilder book;
    book.sheet("S").row(0).number(0, 1).number(9, 2);
    ASSERT_GT(OpenStream(book.build().stream), 0) << LastError;
    EXPECT_EQ(xlsPutCell(1, 0, 3, "M\xC3\xBC\xFF"), 13 + 4);
    EXPECT_EQ(xlsGetCell(1, 0, 3), "M\xC3\xBC\xFF");
    xlsClose();
}

}  // namespace
}  // namespace kalvex::test
