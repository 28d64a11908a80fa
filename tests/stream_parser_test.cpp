// Workbook stream parser: sheet table, names, SST blocks and the refusals, on streams built
// record by record.
#include <gtest/gtest.h>

#include <random>

#include "kalvex/stream_parser.h"
#include "kalvex/workbook.h"
#include "numtext/numtext.h"
#include "support/biff_builder.h"

namespace kalvex::test {
namespace {

// The parse mode goes through OpenStream, which empties the tables before loading and puts
// ParseMode back to 0 afterwards, so a test may parse many streams in turn and no mode leaks into
// the next one.
int32_t Parse(const Bytes& stream, uint16_t mode = 0) { return OpenStream(stream, mode); }

// The fixture most tests start from. Rows 2 and 40 and columns 1 to 5 give the first sheet a range
// that starts at neither 0 nor A1, and the rows fall into two 32-row blocks. Only "hello" goes
// into the SST; "x" is a LABEL that carries its own text.
WorkbookBuilder TwoSheets() {
    WorkbookBuilder book;
    const int hello = book.sst.add("hello");
    SheetBuilder& first = book.sheet("First");
    first.row(2).number(1, 4.5).labelSst(3, hello);
    first.row(40).rkInt(5, 7);
    // The first sheet must be complete by now: sheets is a vector, so adding another can move its
    // elements and leave the reference first dangling.
    SheetBuilder& second = book.sheet("Second");
    second.row(0).label(0, "x");
    return book;
}

TEST(StreamParser, FillsTheSheetTableInBothModes) {
    const BuiltWorkbook built = TwoSheets().build();
    for (uint16_t mode : {0, 1}) {
        ASSERT_EQ(Parse(built.stream, mode), 2) << LastError;
        EXPECT_EQ(LastError, "");
        EXPECT_EQ(SheetCount, 2);
        EXPECT_EQ(BoundsheetCount, 2);
        EXPECT_EQ(SheetNames[1], "First");
        EXPECT_EQ(SheetNames[2], "Second");
        EXPECT_EQ(SheetTable[0].bofOffset, 0);
        // Entry 0 stands for the workbook globals, from the stream's start to just past their EOF
        // record, which is a 4-byte header without data. The sheets count from 1.
        EXPECT_EQ(SheetTable[0].length, built.globalsEofPos + 4);
        const SheetLayout& a = built.sheets[0];
        const SheetRow& row = SheetTable[1];
        EXPECT_EQ(row.bofOffset, a.bofPos);
        EXPECT_EQ(row.boundsheetOffset, a.boundsheetPos);
        EXPECT_EQ(row.dimensionsOffset, a.dimensionsPos);
        // The limits are exclusive: cells in rows 2 and 40 and columns 1 to 5 give firstRow 2,
        // rowLimit 41, firstCol 1 and colLimit 6.
        EXPECT_EQ(row.firstRow, 2);
        EXPECT_EQ(row.rowLimit, 41);
        EXPECT_EQ(row.firstCol, 1);
        EXPECT_EQ(row.colLimit, 6);
        EXPECT_EQ(row.length, a.end - a.bofPos);
        EXPECT_EQ(SheetTable[2].length, built.sheets[1].end - built.sheets[1].bofPos);
        EXPECT_EQ(SstStringCount, 1);
        // The first string begins behind the 4-byte record header and the two 4-byte counts: 4 + 8
        // = 12.
        EXPECT_EQ(SstBlockTable[0].startOffset, built.sstBlockPositions[0] + 12);
    }
}

TEST(StreamParser, RemovesBytesInFrontOfABofAtA64ByteStep) {
    WorkbookBuilder book = TwoSheets();
    const BuiltWorkbook plain = book.build();
    // 128 is two steps of 64, so the BOF is found at the third place tried. The stream must then
    // have the plain one's length, and its sheet offsets count from the BOF again.
    book.leadingJunk = Bytes(128, 0x41);
    ASSERT_EQ(Parse(book.build().stream), 2) << LastError;
    EXPECT_EQ(WorkbookStream.length, static_cast<int32_t>(plain.stream.size()));
    EXPECT_EQ(SheetTable[1].bofOffset, plain.sheets[0].bofPos);

    // 100 lies between the steps 64 and 128, so no step meets the BOF, although the stream behind
    // it is intact.
    book.leadingJunk = Bytes(100, 0x41);
    EXPECT_EQ(Parse(book.build().stream), -1);
    EXPECT_EQ(LastError, "BOF not found");
}

// Each case changes a fresh copy of the fixture, so no change reaches the next case. An empty
// message marks a variant that must still open with both sheets: FILEPASS without data and
// PASSWORD with 2 bytes pass, while 6 and 3 bytes are refused.
TEST(StreamParser, RefusesWhatItCannotHandle) {
    struct Case {
        const char* what;
        std::function<void(WorkbookBuilder&)> change;
        const char* message;
    };
    const Case cases[] = {
        {"BIFF5", [](WorkbookBuilder& b) { b.globalsBofVersion = 0x0500; }, "Not BIFF8 file"},
        {"encrypted", [](WorkbookBuilder& b) { b.globalsBeforeBoundsheets = Filepass(6); }, "File password required"},
        {"empty FILEPASS", [](WorkbookBuilder& b) { b.globalsBeforeBoundsheets = Filepass(0); }, ""},
        {"protected", [](WorkbookBuilder& b) { b.globalsBeforeBoundsheets = Password(2); }, ""},
        {"odd PASSWORD", [](WorkbookBuilder& b) { b.globalsBeforeBoundsheets = Password(3); }, "Password required"},
        {"second SST", [](WorkbookBuilder& b) { b.globalsAfterSst = Record(RecordCodes::SST, Bytes(8, 0)); },
         "Multiple SST records"},
    };
    for (const Case& c : cases) {
        WorkbookBuilder book = TwoSheets();
        c.change(book);
        const int32_t result = Parse(book.build().stream, 1);
        EXPECT_EQ(LastError, c.message) << c.what;
        // The first character decides: a message means -1, and the empty string's terminating zero
        // means the 2 sheets.
        EXPECT_EQ(result, *c.message ? -1 : 2) << c.what;
    }
}

// The same builder is used on both sides of the limit, so the 32nd sheet is the only difference
// between the accepted stream and the refused one.
TEST(StreamParser, OpensAtMost31Sheets) {
    WorkbookBuilder book;
    for (int i = 1; i <= 31; ++i) book.sheet("S" + std::to_string(i)).row(0).rkInt(0, i);
    EXPECT_EQ(Parse(book.build().stream), 31) << LastError;
    book.sheet("S32").row(0).rkInt(0, 32);
    EXPECT_EQ(Parse(book.build().stream), -1);
    EXPECT_EQ(LastError, "Too many sheets");
}

// A result of 0 with no message is a success; only -1 reports a refusal, so callers must not treat
// 0 as an error.
TEST(StreamParser, WorkbookWithoutSheetsEndsAtTheGlobalsEof) {
    WorkbookBuilder book;
    for (uint16_t mode : {0, 1}) {
        EXPECT_EQ(Parse(book.build().stream, mode), 0) << LastError;
        EXPECT_EQ(LastError, "");
    }
}

TEST(StreamParser, StreamEndingInsideTheLastSheetIsUnexpected) {
    Bytes stream = TwoSheets().build().stream;
    for (uint16_t mode : {0, 1}) {
        EXPECT_EQ(Parse(stream, mode), 2) << "the EOF fills the last 4 bytes";
        // The stream's last record is the sheet's EOF, just 4 bytes long, so taking one byte away
        // leaves an incomplete header with nothing after it.
        Bytes cut(stream.begin(), stream.end() - 1);
        EXPECT_EQ(Parse(cut, mode), -1);
        EXPECT_EQ(LastError, "Unexpected end of file");
    }
}

// The chart has its own BOF and EOF between the cells and the sheet's end. Mode 0 must neither
// take that EOF for the sheet's nor count the chart as a sheet; mode 1 refuses the same bytes.
TEST(StreamParser, ChartInsideAWorksheetIsJumpedOverOnlyInMode0) {
    WorkbookBuilder book = TwoSheets();
    book.sheets[0].afterCells = ChartSubstream();
    const Bytes stream = book.build().stream;
    EXPECT_EQ(Parse(stream, 0), 2) << LastError;
    EXPECT_EQ(Parse(stream, 1), -1);
    EXPECT_EQ(LastError, "File format read error");
}

TEST(StreamParser, ChartSheetKeepsAnEmptyRange) {
    WorkbookBuilder book = TwoSheets();
    book.sheet("Chart").isChartSheet = true;
    for (uint16_t mode : {0, 1}) {
        ASSERT_EQ(Parse(book.build().stream, mode), 3) << LastError;
        EXPECT_EQ(SheetTable[3].rowLimit, 0);
        EXPECT_EQ(SheetTable[3].colLimit, 0);
        // The last row is the exclusive limit less one, so an empty range gives -1 and a loop from
        // the first row to the last does not run.
        EXPECT_EQ(xlsLastRow(3), -1);
    }
}

TEST(StreamParser, Mode0JumpsOnlyOntoAnEofRecord) {
    // The last sheet's jump goes to streamSize - 4. Zero padding after the EOF (as some writers
    // leave) or a streamSize that no longer matches must not make the walk miss the EOF.
    WorkbookBuilder book = TwoSheets();
    // 300 NUMBER records of 18 bytes make 5400 bytes in the last sheet alone, so a jump to its end
    // has real data to pass over.
    for (int i = 0; i < 300; ++i) book.sheets[1].row(static_cast<uint16_t>(i + 1)).number(0, i);
    Bytes stream = book.build().stream;
    ASSERT_GT(stream.size(), 4096u);
    Bytes padded = stream;
    // streamSize - 4 now points into the zeros, 1000 bytes beyond the EOF record.
    padded.resize(stream.size() + 1000, 0);
    for (uint16_t mode : {0, 1}) EXPECT_EQ(Parse(padded, mode), 2) << LastError;

    // These are OpenStream's steps done by hand, because streamSize has to change between loading
    // and parsing. ParseMode is still 0 from the calls before.
    LastError.clear();
    ResetTables();
    LoadStreamIntoWorkbook(stream);
    // The jump's target, streamSize - 4, then lies 73 bytes past the end of the loaded data.
    streamSize = static_cast<int32_t>(stream.size()) + 77;  // the stream shrank after a write
    EXPECT_EQ(ParseWorkbookStream(), 2) << LastError;
}

TEST(StreamParser, SixteenBitSheetNamesBecomeEightBitText) {
    WorkbookBuilder book = TwoSheets();
    book.sheets[0].wideName = u"\u0418\u0442\u043e\u0433 \u00e9";  // "Итог é"
    ASSERT_EQ(Parse(book.build().stream), 2) << LastError;
    // The four Cyrillic letters come out as their Windows-1251 bytes, while é (U+00E9) keeps its
    // value as the byte E9, which that code page would show as a different letter.
    EXPECT_EQ(SheetNames[1], "\xC8\xF2\xEE\xE3 \xE9");
}

// --- The SST block table -----------------------------------------------------------------

struct SstCase {
    const char* what;
    // Fills an empty SstBuilder, either with strings that the builder splits at recordLimit or
    // with rawBlocks, which fix every byte.
    std::function<void(SstBuilder&)> fill;
    // Each entry is start, count, end: where the first string that begins in the block starts, how
    // many begin there, and the offset just past the block's data.
    std::vector<SstBlock> expected;  // offsets relative to the SST record's start
};

TEST(StreamParser, SstBlockTable) {
    const SstCase cases[] = {
        {"no strings", [](SstBuilder& s) { s.present = true; }, {{12, 0, 12}}},
        {"three 5-character strings",
         [](SstBuilder& s) {
             // Each string takes a 3-byte header and 5 characters, so three of them end at 12 + 3
             // * 8 = 36.
             for (const char* t : {"aaaaa", "bbbbb", "ccccc"}) s.add(t);
         },
         {{12, 3, 36}}},
        {"a string running 7 characters into the CONTINUE",
         [](SstBuilder& s) {
             // The counts take 8 bytes and the first string 8, which leaves 6 for the second: its
             // 3-byte header and "abc". The other 7 characters move to the CONTINUE.
             s.recordLimit = 8 + 8 + 6;
             s.add("12345");                 // 8 bytes
             s.add("abcdefghij");            // begins 6 bytes before the end
             s.add("z");
         },
         // CONTINUE header at 4 + 22 = 26, data at 30: option byte, 7 characters, then "z".
         {{12, 2, 26}, {30 + 8, 1, 30 + 12}}},
        {"width changes in the continued part and a CONTINUE holds no string start",
         [](SstBuilder& s) {
             // The block with "ef" continues a string but starts none, so it still gets an entry,
             // with count 0. The last block is a header at 31 and data at 35; behind the option
             // byte and "gh", "q" starts at 38.
             s.rawBlocks = {
                 // total, unique, then "ab" + start of a 6-character 8-bit string.
                 {3, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 'a', 'b', 6, 0, 0, 'c', 'd'},
                 // continued 16-bit: two characters, then the block ends
                 {1, 'e', 0, 'f', 0},
                 // continued 8-bit: the last two characters, then a new string "q"
                 {0, 'g', 'h', 1, 0, 0, 'q'},
             };
         },
         {{12, 2, 22}, {26, 0, 31}, {35 + 3, 1, 35 + 7}}},
        {"16-bit characters, formatting runs and an extension block inside the SST record",
         [](SstBuilder& s) {
             // The middle string's 18 bytes are a 3-byte header, a 2-byte run count, a 4-byte
             // extension size, 2 characters, one 4-byte run and 3 extension bytes. A walk that
             // leaves out any of these misses where "z" begins.
             s.rawBlocks = {{3, 0, 0, 0, 3, 0, 0, 0,
                             2, 0, 1, 'a', 0, 'b', 0,                          // 16-bit "ab"
                             2, 0, 0x0C, 1, 0, 3, 0, 0, 0, 'c', 'd', 1, 2, 3, 4, 5, 6, 7,  // 1 run, 3 bytes
                             1, 0, 0, 'z'}};
         },
         {{12, 3, 4 + 8 + 7 + 18 + 4}}},
        {"an extension block running on into the CONTINUE",
         [](SstBuilder& s) {
             // Only continued characters are preceded by an option byte. Extension bytes go on
             // directly, so "z" starts at 32 + 2 = 34, not 35.
             s.rawBlocks = {{2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0x0C, 1, 0, 3, 0, 0, 0, 'a', 'b', 1, 2, 3, 4, 9},
                            {9, 9, 1, 0, 0, 'z'}};
         },
         // CONTINUE header at 28, data at 32: the last two extension bytes, then "z".
         {{12, 1, 28}, {34, 1, 38}}},
        {"characters ending on the block's last byte, the next string in the CONTINUE",
         [](SstBuilder& s) {
             // No characters are left over, so the CONTINUE opens with the next string's header
             // and not with an option byte.
             s.rawBlocks = {{2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 1, 'a', 0, 'b', 0}, {1, 0, 0, 'z'}};
         },
         {{12, 1, 19}, {23, 1, 27}}},
    };
    for (const SstCase& c : cases) {
        WorkbookBuilder book = TwoSheets();
        // Drops "hello", so that only the case's own strings are counted. The first sheet's
        // LABELSST still names string 0, even in the case without strings, and the stream must
        // open all the same.
        book.sst = SstBuilder{};
        c.fill(book.sst);
        const BuiltWorkbook built = book.build();
        ASSERT_EQ(Parse(built.stream), 2) << c.what << ": " << LastError;
        const int32_t sst = built.sstBlockPositions[0];
        // SstLastBlock is an index, hence the + 1. A wrong size ends the test here, before the
        // loop compares entries that were not filled.
        ASSERT_EQ(SstLastBlock + 1u, c.expected.size()) << c.what;
        for (size_t b = 0; b < c.expected.size(); ++b) {
            const SstBlock& got = SstBlockTable[b];
            const SstBlock& want = c.expected[b];
            // Where no string begins in a block, its start offset is not compared; count and end
            // still are.
            if (want.stringCount > 0) {
                EXPECT_EQ(got.startOffset, sst + want.startOffset) << c.what << " block " << b;
            }
            EXPECT_EQ(got.stringCount, want.stringCount) << c.what << " block " << b;
            EXPECT_EQ(got.endOffset, sst + want.endOffset) << c.what << " block " << b;
        }
    }
}

TEST(StreamParser, LongSstSpreadOverManyContinueRecordsCountsEveryString) {
    WorkbookBuilder book = TwoSheets();
    book.sst = SstBuilder{};
    book.sst.recordLimit = 200;
    for (int i = 0; i < 400; ++i) {
        // Wide strings, strings with runs and an extension, and plain ones of changing length make
        // the 200-byte splits fall in many different places within a string.
        if (i % 3 == 0) book.sst.addWide(u"\u0416\u0416\u0416 wide " + std::u16string(static_cast<size_t>(i % 50), u'w'));
        else if (i % 7 == 0) book.sst.addRich("rich " + std::to_string(i), 2, 10);
        else book.sst.add(std::string(static_cast<size_t>(i % 90), 'x'));
    }
    const BuiltWorkbook built = book.build();
    ASSERT_EQ(Parse(built.stream), 2) << LastError;
    int32_t total = 0;
    // A string counts in the block where it begins, however many blocks it runs through, so the
    // sum is exactly the number of strings added.
    for (int b = 0; b <= SstLastBlock; ++b) total += SstBlockTable[b].stringCount;
    EXPECT_EQ(total, 400);
    EXPECT_EQ(SstLastBlock + 1u, built.sstBlockPositions.size());
}

TEST(StreamParser, SstCountMismatchNamesTheCountsAndThePosition) {
    WorkbookBuilder book = TwoSheets();
    book.sst = SstBuilder{};
    for (int i = 0; i < 10; ++i) book.sst.add("s" + std::to_string(i));
    // Only the stated count changes; ten strings are still written. The message gives the number
    // counted first, then the number stated.
    book.sst.uniqueCountOverride = 12;
    const BuiltWorkbook built = book.build();
    EXPECT_EQ(Parse(built.stream), -1);
    // The walk stops after reading the header of the record after the SST (the globals EOF).
    const std::string where = HexText(static_cast<uint32_t>(built.globalsEofPos + 4));
    EXPECT_EQ(LastError, "SST total mismatch 10 12 at " + where);
    EXPECT_EQ(WorkbookStream.length, static_cast<int32_t>(built.stream.size())) << "xlsOpen empties it, not the walk";
}

// An SST record that claims bytes into the first sheet, or past the stream's end, holds no
// strings there. Behind the ten strings the walk reads the globals' EOF record as an 11th (10
// characters, reaching into the BOF record); a 12th would begin inside the first sheet.
TEST(StreamParser, SstStringsEndAtTheFirstSheet) {
    WorkbookBuilder book = TwoSheets();
    book.sst = SstBuilder{};
    for (int i = 0; i < 10; ++i) book.sst.add("s" + std::to_string(i));
    // The stated 12 must not match, because the refusal's message is what shows how many strings
    // the walk counted.
    book.sst.uniqueCountOverride = 12;
    const BuiltWorkbook built = book.build();
    // The 11th string depends on this: the EOF record's bytes 0A 00 00 00 read as length 10,
    // option byte 0 and a first character, and the other 9 characters come from the BOF record
    // right behind.
    ASSERT_EQ(built.globalsEofPos + 4, built.sheets[0].bofPos);
    const int32_t sst = built.sstBlockPositions[0];
    // The first length ends the record's data 40 bytes into the first sheet, the second claims the
    // largest size a header can hold. Only the header is changed, in its little-endian length
    // field at offset 2.
    for (const int32_t length : {built.sheets[0].bofPos + 40 - (sst + 4), 0xFFFF}) {
        Bytes stream = built.stream;
        stream[static_cast<size_t>(sst + 2)] = static_cast<uint8_t>(length);
        stream[static_cast<size_t>(sst + 3)] = static_cast<uint8_t>(length >> 8);
        EXPECT_EQ(Parse(stream), -1) << length;
        // The 11th string begins before the sheet, so it counts, and the walk stands where it
        // ends: 3 + 10 bytes after the EOF record's start, which is 9 bytes into the sheet.
        EXPECT_EQ(LastError, "SST total mismatch 11 12 at " + HexText(static_cast<uint32_t>(built.sheets[0].bofPos + 9)))
            << length;
    }
}

TEST(StreamParser, MoreThan255ContinueRecordsAreRefused) {
    WorkbookBuilder book = TwoSheets();
    book.sst = SstBuilder{};
    // 400 strings of 11 bytes are 4400 bytes, at least 275 records of 16 bytes, so the block count
    // passes 255.
    book.sst.recordLimit = 16;
    for (int i = 0; i < 400; ++i) book.sst.add("abcdefgh");
    EXPECT_EQ(Parse(book.build().stream), -1);
    EXPECT_EQ(LastError, "255 too small");
}

// --- Hostile streams ---------------------------------------------------------------------

TEST(StreamParser, DamagedStreamsEndWithAMessage) {
    WorkbookBuilder book = TwoSheets();
    for (int i = 0; i < 60; ++i) book.sst.add("string number " + std::to_string(i));
    // The strings spread over about a dozen short records, so that damage also hits CONTINUE
    // headers and split strings.
    book.sst.recordLimit = 100;
    const Bytes stream = book.build().stream;
    // The fixed seed gives the same damage in every run, so a failing round can be repeated.
    std::mt19937 random(1234);
    for (int round = 0; round < 3000; ++round) {
        Bytes damaged = stream;
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int f = 0; f < flips; ++f) damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
        // The new length can be anything from 0 to one byte less than before, so an empty stream
        // is possible too. Rounds divisible by 5 are even and odd in turn, so both modes get cut
        // streams.
        if (round % 5 == 0) damaged.resize(random() % damaged.size());
        const int32_t result = Parse(damaged, static_cast<uint16_t>(round % 2));
        // Damage may hit bytes the parser does not check, so either result is accepted: a refusal
        // must leave a message, and a success must stay within the 31-sheet limit.
        if (result < 0) EXPECT_FALSE(LastError.empty());
        else EXPECT_LE(result, 31);
    }
}

}  // namespace
}  // namespace kalvex::test
