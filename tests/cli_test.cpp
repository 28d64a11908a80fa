// The command-line tool kalvex: its cell references, text conversions and field quoting
// in-process, and the built program run as a script would run it, in a temporary directory,
// with its standard output, standard error and exit status captured.
// Workbooks: tests/data/three_sheets.xls (sheets Numbers A1:E32, Text A1:B25, Mixed A1:E20;
// see make_workbooks.py), demo_book.xls (a sheet with spaces in its name, an empty sheet), and
// a small workbook built here with awkward texts, a blank, a formula and a boolean.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/cli_dump_pieces.h"
#include "app/cli_references.h"
#include "app/cli_text.h"
#include "app/cli_values.h"
#include "kalvex/workbook.h"
#include "support/biff_builder.h"
#include "support/compound_builder.h"
#include "support/demo_runner.h"
#include "support/document_builder.h"

namespace kalvex {
namespace {

namespace fs = std::filesystem;
using cli::CellReference;
using cli::Encoding;
using cli::SheetReference;

// Compile-time paths joined by literal concatenation. The child process changes into its scratch
// directory before execv, so this path has to be absolute to be found from there.
const std::string Program = KALVEX_BINARY_DIR "/kalvex";
// Used both by this process, through the library, and as an argument to the program, which runs in
// another directory; a relative path would work for the first and fail for the second.
const std::string Data = KALVEX_TEST_DATA;
// Run through a shell by CommandOutput. Tests that compare with Python first ask PythonHas, so a
// machine without the interpreter or a module skips those checks instead of failing them.
const std::string Python = "/usr/bin/python3";
// What the stand-ins for library parts not yet built answer.
const std::string NotBuiltMarker = "[stub]";

// ---------------------------------------------------------------------------------------------
// Cell references
// ---------------------------------------------------------------------------------------------

TEST(CliReferences, ParsesEveryFormOfCell) {
    // The expected row and col count from 0 while the text counts from 1, so "A10" is row 9.
    // number is nonzero only for sheets given by number, and name stays empty for those.
    struct Case {
        const char* text;
        bool sheetGiven;
        bool byNumber;
        int64_t number;
        const char* name;
        int32_t row, col;
    };
    // Column letters work as digits from 1 to 26: IV is 9 * 26 + 22 = 256, so index 255. Dollar
    // signs are dropped, '' inside quotes is one quote, and the last '!' ends the sheet name, so
    // a!b!A1 means sheet a!b. Bare digits are a sheet number, quoted digits a name, and a huge
    // number is cut to 1000000000 instead of overflowing.
    const Case cases[] = {
        {"A1", false, false, 0, "", 0, 0},
        {"IV65536", false, false, 0, "", 65535, 255},
        {"AA10", false, false, 0, "", 9, 26},
        {"iv1", false, false, 0, "", 0, 255},
        {"$C$7", false, false, 0, "", 6, 2},
        {"Numbers!B2", true, false, 0, "Numbers", 1, 1},
        {"'My sheet'!B2", true, false, 0, "My sheet", 1, 1},
        {"'It''s here'!E5", true, false, 0, "It's here", 4, 4},
        {"'a!b'!A1", true, false, 0, "a!b", 0, 0},
        {"a!b!A1", true, false, 0, "a!b", 0, 0},
        {"My sheet!B2", true, false, 0, "My sheet", 1, 1},
        {"3!C4", true, true, 3, "", 3, 2},
        {"'3'!C4", true, false, 0, "3", 3, 2},
        {"99999999999999!A1", true, true, 1000000000, "", 0, 0},
    };
    for (const Case& c : cases) {
        CellReference cell;
        std::string problem;
        // A fatal check, because the fields compared below mean nothing after a refusal, and the
        // problem text tells why it was refused.
        ASSERT_TRUE(cli::ParseCellReference(c.text, cell, problem)) << c.text << ": " << problem;
        EXPECT_EQ(cell.sheet.given, c.sheetGiven) << c.text;
        EXPECT_EQ(cell.sheet.byNumber, c.byNumber) << c.text;
        EXPECT_EQ(cell.sheet.number, c.number) << c.text;
        EXPECT_EQ(cell.sheet.name, c.name) << c.text;
        EXPECT_EQ(cell.row, c.row) << c.text;
        EXPECT_EQ(cell.col, c.col) << c.text;
    }
}

// The reasons are matched as parts of the message, so wording around them may change. What must
// hold is the kind of refusal: a well-formed cell outside the sheet is "out of range", anything
// else is "not a cell reference" or a fault in the sheet name.
TEST(CliReferences, RefusesBadCellsWithTheReason) {
    struct Case {
        const char* text;
        const char* reason;  // a part of the problem text
    };
    // The limits are probed one step past the last valid cell: row 65537 after 65536 and column IW
    // after IV. A99999999999 does not fit 32 bits and still has to come out as a range error, not
    // as some wrapped row. 'My sheet' with nothing after it is a sheet without a cell, hence the
    // missing '!'.
    const Case cases[] = {
        {"A0", "row out of range"},          {"A65537", "row out of range"},
        {"A99999999999", "row out of range"}, {"IW1", "column out of range"},
        {"AAA1", "column out of range"},     {"ZZ1", "column out of range"},
        {"1A", "not a cell reference"},      {"", "not a cell reference"},
        {"A", "not a cell reference"},       {"7", "not a cell reference"},
        {"A1B", "not a cell reference"},     {"A-1", "not a cell reference"},
        {"A 1", "not a cell reference"},     {"Numbers!", "not a cell reference"},
        {"0!A1", "numbered from 1"},         {"!A1", "empty sheet name"},
        {"''!A1", "empty sheet name"},       {"'My sheet!A1", "closing quote"},
        {"'My sheet'A1", "followed by '!'"}, {"'My sheet'", "followed by '!'"},
    };
    for (const Case& c : cases) {
        CellReference cell;
        std::string problem;
        EXPECT_FALSE(cli::ParseCellReference(c.text, cell, problem)) << c.text;
        EXPECT_NE(problem.find(c.reason), std::string::npos) << c.text << ": " << problem;
    }
}

// The same sheet rules as in front of a '!', but here the whole text is the reference, as dump
// takes it. Trailing characters after the closing quote, an unclosed quote, an empty name and
// sheet 0 are all refused.
TEST(CliReferences, SheetsOnTheirOwn) {
    struct Case {
        const char* text;
        bool ok;
        bool byNumber;
        int64_t number;
        const char* name;
    };
    // The pair "2" and "'2'" shows how a sheet whose name consists of digits can be reached:
    // quotes turn the number into a name.
    const Case cases[] = {
        {"Numbers", true, false, 0, "Numbers"},  {"'My sheet'", true, false, 0, "My sheet"},
        {"My sheet", true, false, 0, "My sheet"}, {"'It''s'", true, false, 0, "It's"},
        {"2", true, true, 2, ""},                {"'2'", true, false, 0, "2"},
        {"0", false, false, 0, ""},              {"", false, false, 0, ""},
        {"''", false, false, 0, ""},             {"'x'y", false, false, 0, ""},
        {"'x", false, false, 0, ""},
    };
    for (const Case& c : cases) {
        SheetReference sheet;
        std::string problem;
        ASSERT_EQ(cli::ParseSheetReference(c.text, sheet, problem), c.ok) << c.text;
        // For a refusal only the presence of a message is checked; the other fields of the sheet
        // are not compared, since a failed parse promises nothing about them.
        if (!c.ok) {
            EXPECT_FALSE(problem.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(sheet.byNumber, c.byNumber) << c.text;
        EXPECT_EQ(sheet.number, c.number) << c.text;
        EXPECT_EQ(sheet.name, c.name) << c.text;
    }
}

// The split position is the index of the '=' itself. In 'a=b'!A1=x the '=' at index 2 lies inside
// quotes and is passed over, so the answer is 8. Later equals signs belong to the value, so
// Sheet!B2=a=b stores "a=b". Without an '=' outside quotes the answer is npos.
TEST(CliReferences, AssignmentSplitsAtTheFirstEqualsOutsideQuotes) {
    const std::pair<const char*, size_t> cases[] = {
        {"A1=5", 2},       {"A1=", 2},     {"A1==x", 2}, {"'a=b'!A1=x", 8},
        {"Sheet!B2=a=b", 8}, {"A1", std::string::npos}, {"'a=b'!A1", std::string::npos},
    };
    for (const auto& [text, split] : cases) EXPECT_EQ(cli::AssignmentSplit(text), split) << text;
}

TEST(CliReferences, NamesColumnsAndCellsAndReadsThemBack) {
    // There is no zero digit in column names, so each length starts anew: 25 is Z, 26 is AA, and
    // 701 is ZZ because 26 * 26 + 26 - 1 = 701. ColumnName goes on past the sheet's last column,
    // IV, which the parser would refuse.
    const std::pair<int64_t, const char*> columns[] = {
        {0, "A"}, {25, "Z"}, {26, "AA"}, {51, "AZ"}, {52, "BA"}, {255, "IV"}, {701, "ZZ"}, {702, "AAA"}};
    for (const auto& [col, name] : columns) EXPECT_EQ(cli::ColumnName(col), name) << col;
    EXPECT_EQ(cli::CellName(65535, 255), "IV65536");
    // Every column of the sheet is named and parsed back, at the first row, the last row and two
    // between, so the naming and the parsing cannot drift apart.
    for (int32_t col = 0; col < cli::SheetColumns; ++col) {
        for (int32_t row : {0, 31, 32, 65535}) {
            CellReference cell;
            std::string problem;
            ASSERT_TRUE(cli::ParseCellReference(cli::CellName(row, col), cell, problem));
            EXPECT_EQ(cell.row, row);
            EXPECT_EQ(cell.col, col);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------------------------

TEST(CliText, CsvQuotingFollowsRfc4180AndTsvEscapes) {
    // A field is quoted only for a comma, a quote, a line feed or a carriage return, and quotes
    // inside are doubled. Outer spaces and tabs need no quoting and are kept as they are.
    const std::pair<const char*, const char*> csv[] = {
        {"plain", "plain"},        {"", ""},
        {"a,b", "\"a,b\""},        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""}, {"cr\r", "\"cr\r\""},
        {" padded ", " padded "},  {"tab\there", "tab\there"},
    };
    for (const auto& [text, field] : csv) EXPECT_EQ(cli::CsvField(text), field) << text;
    // Tab-separated output has no quoting. Tab, line feed, carriage return and backslash become
    // two-character escapes, so a field can never break its line or column. The backslash has to
    // be escaped too, or a text holding a real backslash and t would look like an escaped tab.
    const std::pair<const char*, const char*> tsv[] = {
        {"plain", "plain"},           {"tab\there", "tab\\there"}, {"two\nlines", "two\\nlines"},
        {"cr\rlf", "cr\\rlf"},        {"back\\slash", "back\\\\slash"}, {"a,\"b\"", "a,\"b\""},
    };
    for (const auto& [text, field] : tsv) EXPECT_EQ(cli::TsvField(text), field) << text;
}

TEST(CliText, EncodingNames) {
    // Starts as a value that differs from the first expected one, so a parser that returns true
    // without setting the encoding is caught.
    Encoding e = Encoding::Raw;
    // Names are taken in any letter case, and UTF-8 also with its hyphen, though the usage message
    // lists it as utf8.
    EXPECT_TRUE(cli::ParseEncoding("CP1251", e));
    EXPECT_EQ(e, Encoding::Cp1251);
    EXPECT_TRUE(cli::ParseEncoding("latin1", e));
    EXPECT_EQ(e, Encoding::Latin1);
    EXPECT_TRUE(cli::ParseEncoding("raw", e));
    EXPECT_EQ(e, Encoding::Raw);
    EXPECT_TRUE(cli::ParseEncoding("UTF-8", e));
    EXPECT_EQ(e, Encoding::Utf8);
    EXPECT_FALSE(cli::ParseEncoding("utf16", e));
    EXPECT_FALSE(cli::ParseEncoding("", e));
}

// Runs a shell command and gives what it printed; ok is false when it did not exit with 0.
std::string CommandOutput(const std::string& command, bool& ok) {
    std::string output;
    // The command goes through the shell and only its standard output is captured. Error output
    // goes to the test's own unless the command redirects it.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ok = false;
        return output;
    }
    char buffer[4096];
    // Appends by the count read, not as a C string, so zero bytes survive. The code page test
    // needs this: the first byte Python writes there is 0.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    // pclose gives the wait status, which is 0 only for a normal exit with 0. A nonzero exit, a
    // signal and a failure of pclose itself all make ok false.
    ok = pclose(pipe) == 0;
    return output;
}

// Tries the import in a fresh interpreter. A missing module and a missing interpreter both end the
// shell command with a nonzero status, so callers need not tell them apart.
bool PythonHas(const std::string& module) {
    bool ok = false;
    CommandOutput(Python + " -c 'import " + module + "' 2>/dev/null", ok);
    return ok;
}

// Every byte of both code pages against Python's own codecs; then back again.
TEST(CliText, CodePagesAgreeWithPythonAndRoundTrip) {
    // codecs belongs to Python's standard library, so this asks in effect whether the interpreter
    // runs at all.
    if (!PythonHas("codecs")) GTEST_SKIP() << Python << " is not available";
    for (const auto& [encoding, codec] : {std::pair{Encoding::Latin1, "latin-1"},
                                          std::pair{Encoding::Cp1251, "cp1251"}}) {
        bool ok = false;
        // Python decodes the bytes 0 to 255 in one go. With "replace" a byte without a character
        // becomes U+FFFD, which is what ToUtf8 must give as well, and writing to sys.stdout.buffer
        // keeps the locale and newline handling out of the result.
        const std::string expected = CommandOutput(
            Python + " -c 'import sys; sys.stdout.buffer.write(bytes(range(256)).decode(\"" +
                codec + "\", \"replace\").encode(\"utf-8\"))'",
            ok);
        ASSERT_TRUE(ok) << codec;
        std::string all;
        for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
        EXPECT_EQ(cli::ToUtf8(all, encoding), expected) << codec;

        for (int b = 0; b < 256; ++b) {
            // Byte 0x98 turns into U+FFFD on the way to UTF-8, and that character is not in
            // cp1251, so this one byte has no way back.
            if (encoding == Encoding::Cp1251 && b == 0x98) continue;  // no character
            const std::string byte(1, static_cast<char>(b));
            std::string back, problem;
            // Converting one byte at a time lets a failure name the exact byte; the check above
            // over the whole range only says that something differs.
            ASSERT_TRUE(cli::FromUtf8(cli::ToUtf8(byte, encoding), encoding, back, problem))
                << codec << " byte " << b << ": " << problem;
            EXPECT_EQ(back, byte) << codec << " byte " << b;
        }
    }
    // Four bytes from different parts of the table: the first capital letter, the last small one,
    // and the two letters that lie apart from the run of the alphabet.
    EXPECT_EQ(cli::ToUtf8("\xC0\xFF\xA8\xB8", Encoding::Cp1251), "АяЁё");
    // The three bytes expected are U+FFFD in UTF-8. Raw, on the next line, passes the same byte
    // through without any conversion.
    EXPECT_EQ(cli::ToUtf8("\x98", Encoding::Cp1251), "\xEF\xBF\xBD");
    EXPECT_EQ(cli::ToUtf8("\xE9\x98", Encoding::Raw), "\xE9\x98");
}

// FromUtf8 has two ways to refuse: the input is not UTF-8, or it is and the code page lacks the
// character. The message is compared whole, so the code point must be named in hexadecimal with at
// least four digits, as in U+00E9 and U+1F600.
TEST(CliText, RefusesTextsTheCodePageCannotHold) {
    struct Case {
        const char* text;
        Encoding encoding;
        const char* problem;
    };
    // The malformed inputs each break another rule of UTF-8. The last one, ab followed by FF,
    // starts well, so it checks that a bad byte further on refuses the whole text instead of
    // giving back the good part.
    const Case cases[] = {
        {"€", Encoding::Latin1, "character U+20AC is not in latin1"},
        {"Ж", Encoding::Latin1, "character U+0416 is not in latin1"},
        {"é", Encoding::Cp1251, "character U+00E9 is not in cp1251"},
        {"中", Encoding::Cp1251, "character U+4E2D is not in cp1251"},
        {"\xF0\x9F\x98\x80", Encoding::Cp1251, "character U+1F600 is not in cp1251"},
        {"\xC3", Encoding::Latin1, "not valid UTF-8"},          // cut short
        {"\x80", Encoding::Latin1, "not valid UTF-8"},          // stray continuation byte
        {"\xC0\x80", Encoding::Latin1, "not valid UTF-8"},      // overlong
        {"\xED\xA0\x80", Encoding::Cp1251, "not valid UTF-8"},  // surrogate
        {"\xF4\x90\x80\x80", Encoding::Cp1251, "not valid UTF-8"},  // past U+10FFFF
        {"ab\xFF", Encoding::Latin1, "not valid UTF-8"},
    };
    for (const Case& c : cases) {
        std::string bytes, problem;
        EXPECT_FALSE(cli::FromUtf8(c.text, c.encoding, bytes, problem)) << c.text;
        EXPECT_EQ(problem, c.problem) << c.text;
    }
    std::string bytes, problem;
    // Raw means no conversion and therefore no validation: the same kind of bytes refused above
    // come back unchanged.
    ASSERT_TRUE(cli::FromUtf8("\xFF\xC3", Encoding::Raw, bytes, problem));
    EXPECT_EQ(bytes, "\xFF\xC3");
}

TEST(CliValues, ShortestNumbersReadBackExactly) {
    struct Case {
        double value;
        const char* text;
    };
    // Pins where the exponent form begins: 1e15 is written out, 1e16 is not; 0.0001 is written
    // out, 0.00001 is not. 0.1 + 0.2 needs all 17 digits to read back as itself, negative zero
    // keeps its sign, and 5e-324 is the smallest positive double.
    const Case cases[] = {
        {3.5, "3.5"}, {0.2, "0.2"}, {1e20, "1e+20"}, {-0.125, "-0.125"}, {100000, "100000"},
        {1e15, "1000000000000000"}, {1e16, "1e+16"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
        {0.1 + 0.2, "0.30000000000000004"}, {-0.0, "-0"}, {0, "0"}, {5e-324, "5e-324"},
        {123456789.25, "123456789.25"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const Case& c : cases) EXPECT_EQ(cli::ShortestNumber(c.value), c.text) << c.text;
    // A fixed seed, so a failure shows up again with the same values on the next run.
    std::mt19937_64 random(22);
    for (int i = 0; i < 100000; ++i) {
        // Random bits taken as a double spread the values over all exponents, down to the
        // subnormal ones, where random numbers from an interval would test only a narrow band.
        const double value = std::bit_cast<double>(random());
        // Infinities and NaN have no number text that could be read back; the cases of the next
        // test show that "inf" and "nan" are texts.
        if (!std::isfinite(value)) continue;
        const cli::TypedValue back = cli::ReadTypedValue(cli::ShortestNumber(value), false);
        ASSERT_EQ(back.kind, cli::TypedKind::Number) << cli::ShortestNumber(value);
        // Compares the bits, since == would take -0 and 0 for equal and miss a lost sign.
        ASSERT_EQ(std::bit_cast<uint64_t>(back.number), std::bit_cast<uint64_t>(value)) << cli::ShortestNumber(value);
    }
}

TEST(CliValues, TypedValuesForSet) {
    using K = cli::TypedKind;
    // For a Boolean case, number carries the expected truth value as 1 or 0; text matters only
    // when the kind is Text.
    struct Case {
        const char* typed;
        K kind;
        double number;
        const char* text;
    };
    // Only a complete number counts as one: "5." and "-.5" do, "1e", "+-5", "0x10" and a number
    // with a space around it stay text exactly as typed. A leading apostrophe forces text and is
    // itself removed, so '0042 keeps its zeros while 0042 becomes 42. 1e999 would overflow to
    // infinity and is kept as text instead.
    const Case cases[] = {
        {"", K::Blank, 0, ""},          {"42", K::Number, 42, ""},        {"+5", K::Number, 5, ""},
        {"1e5", K::Number, 1e5, ""},    {"1.5E+20", K::Number, 1.5e20, ""}, {"-.5", K::Number, -0.5, ""},
        {"5.", K::Number, 5, ""},       {"0042", K::Number, 42, ""},      {"TRUE", K::Boolean, 1, ""},
        {"false", K::Boolean, 0, ""},   {"'0042", K::Text, 0, "0042"},    {"'", K::Text, 0, ""},
        {"1e", K::Text, 0, "1e"},       {" 5", K::Text, 0, " 5"},         {"5 ", K::Text, 0, "5 "},
        {"1,5", K::Text, 0, "1,5"},     {"inf", K::Text, 0, "inf"},       {"nan", K::Text, 0, "nan"},
        {"1e999", K::Text, 0, "1e999"}, {"+-5", K::Text, 0, "+-5"},       {".", K::Text, 0, "."},
        {"TRUEx", K::Text, 0, "TRUEx"}, {"0x10", K::Text, 0, "0x10"},
    };
    for (const Case& c : cases) {
        const cli::TypedValue v = cli::ReadTypedValue(c.typed, false);
        EXPECT_EQ(v.kind, c.kind) << c.typed;
        if (c.kind == K::Number) {
            EXPECT_EQ(v.number, c.number) << c.typed;
        } else if (c.kind == K::Boolean) {
            EXPECT_EQ(v.boolean, c.number != 0) << c.typed;
        } else if (c.kind == K::Text) {
            EXPECT_EQ(v.text, c.text) << c.typed;
        }
    }
    // The second argument is what --text turns on: no classification at all, so neither the number
    // nor the apostrophe gets its special meaning.
    const cli::TypedValue asText = cli::ReadTypedValue("'42", true);
    EXPECT_EQ(asText.kind, K::Text);
    EXPECT_EQ(asText.text, "'42");  // --text keeps even the quote
}

// ---------------------------------------------------------------------------------------------
// The program
// ---------------------------------------------------------------------------------------------

struct Result {
    // out stays empty when run() was given a path of its own for standard output, since that path
    // is not read back.
    std::string out, err;
    int status = -1;  // exit status, -1 when the program did not exit normally
};

// Each test gets a fresh working directory for the program (saves leave "kalvex.dat" there)
// and a second one for the captured streams.
class CliProgram : public ::testing::Test {
protected:
    // The two directories are kept apart so that filesInWork sees only what the program itself
    // left; captures written into the working directory would break each exact comparison of its
    // files.
    void SetUp() override {
        work = test::MakeTemporaryDirectory();
        capture = test::MakeTemporaryDirectory();
    }
    // GoogleTest calls this also after a failed ASSERT or a skip in the test body, so no scratch
    // directory is left behind by a test that ends early.
    void TearDown() override {
        test::RemoveDirectory(work);
        test::RemoveDirectory(capture);
    }

    // Starts the program in the working directory, its output streams going to the files named.
    pid_t start(const std::vector<std::string>& args, const std::string& outPath,
                const std::string& errPath, const std::string& inPath = "/dev/null") const {
        // The array only points into Program and args, so both must stay alive until execv. execv
        // wants non-const pointers for historical reasons but does not write through them.
        // Everything is built before the fork, which leaves the child nothing but system calls.
        std::vector<char*> argv{const_cast<char*>(Program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        // The parent returns at once with the process id, so two programs can be started before
        // either is waited for; each id has to go to finish() once.
        const pid_t pid = fork();
        if (pid == 0) {
            // The files are opened before the change of directory, so their paths are resolved
            // from the test's own directory and not from the program's.
            const int in = open(inPath.c_str(), O_RDONLY);
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // _exit is used in the child because exit would run the test program's own cleanup and
            // flush its copied output buffers a second time. 126 and 127 are statuses that no test
            // here expects, so a failed start cannot pass for an answer of the program.
            if (in < 0 || out < 0 || err < 0 || chdir(work.c_str()) != 0) _exit(126);
            // Puts the three files in place of standard input, output and error; execv keeps these
            // descriptors open for the program.
            dup2(in, 0), dup2(out, 1), dup2(err, 2);
            execv(Program.c_str(), argv.data());
            // Reached only when execv fails, as it does not return otherwise.
            _exit(127);
        }
        return pid;
    }
    // The exit status of a program started, -1 when it did not exit normally.
    static int finish(pid_t pid) {
        int status = 0;
        // The condition covers the whole chain in front of the question mark. pid > 0 must come
        // first: after a failed fork the id is -1, and waitpid(-1) would wait for any child. A
        // program that exits with 2 gives 2, one ended by a signal gives -1.
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Runs the program in the working directory; stdoutPath replaces the captured output.
    // Runs the program; stdoutPath replaces the captured output, stdinPath the empty input.
    Result run(const std::vector<std::string>& args, const std::string& stdoutPath = "",
               const std::string& stdinPath = "/dev/null") const {
        const std::string outPath = stdoutPath.empty() ? capture + "/out" : stdoutPath;
        const std::string errPath = capture + "/err";
        Result result;
        // Waits for the end of the program before the files are read, so the captures are
        // complete. start() truncates them, so nothing of an earlier run in the same test remains.
        result.status = finish(start(args, outPath, errPath, stdinPath));
        // A path given by the caller is not read back. That matters for /dev/full, which would
        // deliver zero bytes without end.
        if (stdoutPath.empty()) result.out = test::ReadWholeFile(outPath);
        result.err = test::ReadWholeFile(errPath);
        return result;
    }

    // A copy of a workbook of tests/data in the working directory; its name there.
    std::string copy(const std::string& name) const {
        // Working on a copy keeps the shared test data unchanged. Overwriting is allowed so that a
        // test can put back the original workbook under the same name, as the concurrent test does
        // in each round.
        fs::copy_file(Data + "/" + name, work + "/" + name, fs::copy_options::overwrite_existing);
        return name;
    }
    // The bare names of everything in the working directory, folders included. Comparing the whole
    // set also finds temporary or lock files whose names a test could not know.
    std::set<std::string> filesInWork() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(work)) names.insert(entry.path().filename());
        return names;
    }

    std::string work, capture;
};

// Whether the library reads (writes) cells yet; tests that need real cell values skip until.
bool CellReadingBuilt() {
    // In the library's functions sheets count from 1 and rows and columns from 0, so this asks for
    // A1 of the first sheet.
    xlsOpen(Data + "/three_sheets.xls");
    xlsGetCell(1, 0, 0);
    // Only a message ending in the marker counts as not built. Any other error counts as built, so
    // a real failure makes the tests fail instead of skipping them.
    const bool built = !LastError.ends_with(NotBuiltMarker);
    xlsClose();
    return built;
}
bool CellWritingBuilt() {
    xlsOpen(Data + "/three_sheets.xls");
    // The write is tried on the opened workbook and never saved, so the shared test file stays as
    // it is.
    xlsPutCell(1, 0, 0, "1");
    const bool built = !LastError.ends_with(NotBuiltMarker);
    xlsClose();
    return built;
}
// A macro, because GTEST_SKIP returns from the function it stands in. In a helper function it
// would leave only the helper, and the test would go on.
#define REQUIRE_CELL_READING() \
    if (!CellReadingBuilt()) GTEST_SKIP() << "cell reading is not built yet"
// Writing tests read their results back with get, so they need both halves of the library.
#define REQUIRE_CELL_WRITING() \
    if (!CellReadingBuilt() || !CellWritingBuilt()) GTEST_SKIP() << "cell writing is not built yet"

// The library's own text of a cell, for comparing the program's output with.
std::string LibraryCell(const std::string& path, int32_t sheet, int32_t row, int32_t col) {
    // Opens the workbook in this process, apart from the program's own run, and copies the text
    // before closing. The sheet counts from 1, the row and column from 0.
    xlsOpen(path);
    std::string text = xlsGetCell(sheet, row, col);
    xlsClose();
    return text;
}

// A workbook with texts that need quoting, a blank, a formula and a boolean, on a sheet whose
// name holds a quote and a space; the second sheet's name has a space.
std::string WriteAwkwardBook(const std::string& path) {
    test::WorkbookBuilder book;
    test::SheetBuilder& first = book.sheet("It's here");
    // Row 1 holds one text for each thing that the output forms treat specially: a comma, quotes,
    // a tab and a line feed, after a plain text that must come through untouched.
    first.row(0).label(0, "plain").label(1, "a,b").label(2, "say \"hi\"").label(3, "tab\there")
        .label(4, "two\nlines");
    // Row 2 holds the kinds of cell in order: the number 7, a blank, a formula whose stored result
    // is 8, the boolean TRUE, and a text with a backslash. The tests of get, dump and JSON below
    // depend on this order.
    first.row(1).rkInt(0, 7).blank(1).formula(2, 8).boolErr(3, 1).label(4, "back\\slash");
    first.row(2).label(0, "\xC0\xE1\xE2 \xA8");  // Windows-1251 "Абв Ё"
    // The second sheet has a single cell, A1, so its used range is A1:A1.
    book.sheet("My sheet").row(0).label(0, "x");
    const test::BuiltWorkbook built = book.build();
    // The builder gives only the workbook stream; an .xls file needs the compound document around
    // it.
    kalvextest::WriteFile(path, kalvextest::CompoundFile::simple(built.stream).bytes());
    return path;
}

TEST_F(CliProgram, HelpAndVersion) {
    // Help wins over whatever else is on the line. The last case would otherwise be a usage error,
    // as set has no CELL=VALUE there, and the file it names does not exist.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"get", "--help"}, {"set", "x.xls", "-h", "--in-place"}}) {
        const Result r = run(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_TRUE(r.out.starts_with("Usage: kalvex COMMAND")) << args[0];
        EXPECT_NE(r.out.find("kalvex set FILE CELL=VALUE... --in-place"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
    const Result v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "kalvex 1.3\n");
    EXPECT_EQ(v.err, "");
}

// Every usage error: status 2, the message and a one-line hint on standard error, nothing on
// standard output, and no file touched (the file named does not exist, which would give 1).
TEST_F(CliProgram, UsageErrorsExitWithTwoBeforeAnyFileIsOpened) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The messages are beginnings of the real ones, so a case may leave out the explanation in
    // brackets. Several cases put a good argument first, such as A1=1 before A0=2, to show that
    // all arguments are checked and the faulty one is named.
    const std::vector<Case> cases = {
        {{}, "no command given"},
        {{"list", "none.xls"}, "unknown command 'list'"},
        {{"info"}, "info: no FILE given"},
        {{"info", "none.xls", "extra"}, "info: unexpected argument 'extra'"},
        {{"info", "none.xls", "--verbose"}, "unknown option '--verbose'"},
        {{"get", "none.xls"}, "get: no CELL given"},
        {{"get", "none.xls", "A0"}, "A0: row out of range (rows run from 1 to 65536)"},
        {{"get", "none.xls", "B2", "IW1"}, "IW1: column out of range (columns run from A to IV)"},
        {{"get", "none.xls", "1A"}, "1A: not a cell reference"},
        {{"get", "none.xls", "0!A1"}, "0!A1: sheets are numbered from 1"},
        {{"get", "none.xls", "A1", "--csv"}, "--csv applies to dump only"},
        {{"dump", "none.xls", "A1", "--markers"}, "--markers applies to get only"},
        {{"dump", "none.xls", "1", "2"}, "dump: unexpected argument '2'"},
        {{"dump", "none.xls", "''"}, "'': empty sheet name"},
        {{"get", "none.xls", "A1", "-o", "out.xls"}, "-o applies to set only"},
        {{"info", "none.xls", "--in-place"}, "--in-place applies to set only"},
        {{"info", "none.xls", "--encoding", "utf16"}, "unknown encoding 'utf16' (utf8, raw, latin1 or cp1251)"},
        {{"info", "none.xls", "--encoding"}, "option --encoding needs a value"},
        {{"set", "none.xls", "A1=1"}, "set: say where to save: -o OUT or --in-place"},
        {{"set", "none.xls", "A1=1", "-o", "a.xls", "--in-place"}, "set: -o and --in-place exclude each other"},
        {{"set", "none.xls", "A1=1", "-o", "a.xls", "-o", "b.xls"}, "option -o given twice"},
        {{"set", "none.xls", "A1=1", "-o"}, "option -o needs a value"},
        {{"set", "none.xls", "-o", "a.xls"}, "set: no CELL=VALUE given"},
        {{"set", "none.xls", "A1", "-o", "a.xls"}, "A1: expected CELL=VALUE"},
        {{"set", "none.xls", "A1=1", "A0=2", "--in-place"}, "A0: row out of range"},
        {{"get", "none.xls", "A1", "--json"}, "--json applies to dump only"},
        {{"dump", "none.xls", "--json", "--csv"}, "dump: --csv and --json exclude each other"},
        {{"dump", "none.xls", "--json", "--library-texts"}, "dump: --json and --library-texts exclude each other"},
        {{"dump", "none.xls", "--types"}, "--types applies to get only"},
        {{"info", "none.xls", "--dates", "iso"}, "--dates applies to get and dump only"},
        {{"get", "none.xls", "A1", "--dates", "excel"}, "unknown date form 'excel' (iso or serial)"},
        {{"info", "none.xls", "--library-texts"}, "--library-texts applies to get, dump and set only"},
        {{"get", "none.xls", "A1", "--text"}, "--text applies to set only"},
        {{"set", "none.xls", "A1=1", "--in-place", "--text", "--library-texts"},
         "set: --text and --library-texts exclude each other"},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args);
        // Names the case in a failure by its first and last argument; the case without arguments
        // has neither and gets a word of its own.
        const std::string where = c.args.empty() ? "(none)" : c.args[0] + " ... " + c.args.back();
        EXPECT_EQ(r.status, 2) << where;
        EXPECT_EQ(r.out, "") << where;
        ASSERT_TRUE(r.err.starts_with("kalvex: " + c.message)) << where << "\n" << r.err;
        // Cuts the error output after the message. The rest must begin with the usage hint and
        // hold exactly one newline, which makes it a single complete line.
        const size_t firstLine = r.err.find('\n');
        ASSERT_NE(firstLine, std::string::npos);
        const std::string hint = r.err.substr(firstLine + 1);
        EXPECT_TRUE(hint.starts_with("usage: kalvex ")) << where << "\n" << r.err;
        EXPECT_EQ(std::count(hint.begin(), hint.end(), '\n'), 1) << where;
    }
    // Some cases name an output with -o; none of them may have created it.
    EXPECT_EQ(filesInWork(), std::set<std::string>{});
}

TEST_F(CliProgram, InfoListsSheetsWithRangesAndSizes) {
    struct Case {
        std::string file;
        std::vector<std::pair<std::string, std::string>> sheets;  // name, range
        std::string streams;  // the other streams' lines
    };
    WriteAwkwardBook(work + "/awkward.xls");
    // The first character of this stream name is the control character 5. info prints it as a
    // visible escape, hence the doubled backslash in the expected text.
    const std::string properties = "stream\t\\x05SummaryInformation\t";
    const std::string documentProperties = "stream\t\\x05DocumentSummaryInformation\t72\n";
    // Sheet sizes are missing from this table on purpose: they are asked from the library below.
    // The built workbook has no other streams, so its list of them is empty.
    const Case cases[] = {
        {Data + "/three_sheets.xls", {{"Numbers", "A1:E32"}, {"Text", "A1:B25"}, {"Mixed", "A1:E20"}},
         properties + "92\n" + documentProperties},
        {Data + "/demo_book.xls",
         {{"Grid", "A1:H30"}, {"A sheet with a long name", "A1:A1"}, {"Empty", ""}},
         properties + "72\n" + documentProperties},
        {work + "/awkward.xls", {{"It's here", "A1:E3"}, {"My sheet", "A1:A1"}}, ""},
    };
    for (const Case& c : cases) {
        const std::string& path = c.file;
        // xlsOpen returns the number of sheets, so this checks both that the file opened and that
        // the table lists all its sheets.
        ASSERT_EQ(xlsOpen(path), static_cast<int32_t>(c.sheets.size())) << LastError;
        std::string expected;
        for (size_t i = 0; i < c.sheets.size(); ++i) {
            const auto sheet = static_cast<int32_t>(i + 1);
            // One line a sheet: number, name, range and length, with tabs between. For the empty
            // sheet the range is an empty field, so its two tabs stand side by side.
            expected += std::to_string(sheet) + "\t" + c.sheets[i].first + "\t" +
                        c.sheets[i].second + "\t" + std::to_string(xlsSheetLength(sheet)) + "\n";
        }
        xlsClose();
        const Result r = run({"info", path});
        EXPECT_EQ(r.status, 0) << c.file << r.err;
        EXPECT_EQ(r.out, expected + c.streams) << c.file;
        EXPECT_EQ(r.err, "");
        // The option takes away only the stream lines; the sheet lines stay the same to the byte.
        EXPECT_EQ(run({"info", path, "--no-keep-streams"}).out, expected) << c.file;
    }
}

// A file that cannot be opened: the library's message after the file name, status 1, and a
// plain hint where the message alone does not say what the file is.
TEST_F(CliProgram, FilesThatDoNotOpenAreRefusedWithTheLibrarysMessage) {
    test::WriteFile(work + "/notes.xls", {'j', 'u', 'n', 'k', '\n'});
    test::WriteFile(work + "/empty.xls", {});
    fs::create_directory(work + "/folder.xls");
    // A BIFF5 workbook: a compound document whose stream is "Book".
    auto biff5 = kalvextest::CompoundFile::simple(kalvextest::PatternBytes(5000));
    // Only the name of the stream is changed. Its content is a byte pattern and no real workbook,
    // so the refusal and the hint must come from the directory entry alone.
    biff5.workbookName = "Book";
    kalvextest::WriteFile(work + "/old.xls", biff5.bytes());
    // Asks the library for its own message, so the test follows its wording. LastError is copied
    // before xlsClose, while it still speaks of the open.
    auto message = [](const std::string& path) {
        xlsOpen(path);
        const std::string text = LastError;
        xlsClose();
        return text;
    };
    struct Case {
        std::string file, message, hint;
    };
    // The hints are appended by the program; the library's message alone would not tell a
    // directory from a missing file, since both give "File not found".
    const Case cases[] = {
        {"none.xls", "File not found", ""},
        {"notes.xls", message(work + "/notes.xls"), " (not an .xls file)"},
        {"empty.xls", message(work + "/empty.xls"), " (not an .xls file)"},
        {"folder.xls", "File not found", " (is a directory)"},
        {"old.xls", "Workbook OLE directory entry not found",
         " (an older BIFF5 workbook; Kalvex reads BIFF8 only)"},
    };
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"info"}, {"get", "A1"}, {"dump"}, {"set", "A1=1", "--in-place"}}) {
        for (const Case& c : cases) {
            ASSERT_FALSE(c.message.empty()) << c.file;
            // Puts the file between the command and its other arguments: {"get", "A1"} becomes get
            // none.xls A1.
            std::vector<std::string> args{command[0], c.file};
            args.insert(args.end(), command.begin() + 1, command.end());
            const Result r = run(args);
            EXPECT_EQ(r.status, 1) << command[0] << " " << c.file;
            EXPECT_EQ(r.out, "") << command[0] << " " << c.file;
            EXPECT_EQ(r.err, "kalvex: " + c.file + ": " + c.message + c.hint + "\n") << command[0];
        }
    }
    // The loop also ran set --in-place on this file, so its content must have survived the refused
    // open.
    EXPECT_EQ(test::ReadWholeFile(work + "/notes.xls"), "junk\n");
}

// Sheets that the workbook does not have: status 1, a message naming the reference; get
// still prints one line per CELL; set saves nothing.
TEST_F(CliProgram, SheetsTheWorkbookLacksAreRefused) {
    const std::string book = copy("three_sheets.xls");
    const std::string before = test::ReadWholeFile(work + "/" + book);

    // A name, a number and a quoted name that almost fits: 'Number' must not be taken for the
    // sheet Numbers.
    Result r = run({"get", book, "Sheet9!A1", "9!B2", "'Number'!A1", "--markers"});
    EXPECT_EQ(r.status, 1);
    // Each refused cell still prints its line, an empty value and an empty marker, so a script can
    // match lines to the cells it asked for.
    EXPECT_EQ(r.out, "\t\n\t\n\t\n");
    const std::string sheets = " (the sheets: 'Numbers', 'Text', 'Mixed')";
    // The reference is repeated as typed, quotes included, while the name inside the message is
    // the one that was looked up.
    EXPECT_EQ(r.err, "kalvex: three_sheets.xls: Sheet9!A1: no sheet named 'Sheet9'" + sheets + "\n"
                     "kalvex: three_sheets.xls: 9!B2: no sheet 9 (the workbook has 3 sheets)\n"
                     "kalvex: three_sheets.xls: 'Number'!A1: no sheet named 'Number'" + sheets + "\n");

    // dump has no per-cell lines to keep, so a missing sheet gives no output at all.
    r = run({"dump", book, "numbrs"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kalvex: three_sheets.xls: numbrs: no sheet named 'numbrs'" + sheets + "\n");

    r = run({"set", book, "4!A1=1", "--in-place"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kalvex: three_sheets.xls: 4!A1: no sheet 4 (the workbook has 3 sheets)\n"
                     "kalvex: three_sheets.xls: 1 of 1 write refused; nothing saved\n");
    EXPECT_EQ(test::ReadWholeFile(work + "/" + book), before);
    EXPECT_EQ(filesInWork(), std::set<std::string>{book});
}

// By default texts and sheet names are exact Unicode: every script reads as another reader
// reads it, sheet names typed in UTF-8 match exactly or in any letter case.
TEST_F(CliProgram, TextsAndSheetNamesAreUtf8ByDefault) {
    REQUIRE_CELL_READING();
    const std::string book = Data + "/unicode_lo.xls";
    // info needs no cell values but shares the sheet names: Cyrillic and the euro sign must come
    // out as UTF-8.
    Result r = run({"info", book});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("2\tКириллица\t"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("5\tMixed €\t"), std::string::npos) << r.out;
    // Each cell names its sheet in another way: exact, in small letters, quoted, in Greek and in
    // Chinese. The expected lines stand in the same order, so a sheet matched wrongly would show
    // up in its own line.
    r = run({"get", book, "A1", "Кириллица!A4", "кириллица!A5", "'mixed €'!A8", "ελληνικά!A11", "漢字!A9"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Müller\nЀЁЂЃЄЅІЇЈЉЊЋЌЍЎЏАБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ\n"
                     "абвгдежзийклмнопрстуфхцчшщъыьэюяѐёђѓєѕіїјљњћќѝўџ\n𠀀𠀁 and 😀\n"
                     "Mixed Ёлка café Ω 中\nTiếng Việt\n");
    r = run({"dump", book, "Résumé", "--csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Müller,0,Résumé Mül\r\ncafé crème,1,Résumé caf\r\n")) << r.out.substr(0, 80);
    // The library's 8-bit bytes on request, as before.
    r = run({"get", book, "A1", "--encoding", "raw"});
    // The letter ü is the single byte FC here, where the default gives its two UTF-8 bytes.
    EXPECT_EQ(r.out, "M\xFCller\n");
}

// One refused write among good ones: every refusal is printed, nothing is saved, neither to
// -o nor over the input, and no temporary file is left behind.
TEST_F(CliProgram, SetWithARefusedWriteSavesNothing) {
    const std::string book = copy("three_sheets.xls");
    const std::string before = test::ReadWholeFile(work + "/" + book);
    // While the library still has parts that are not built, the other writes may be refused as
    // well. The checks that hold in every case come first, and the exact count only when reading
    // and writing work.
    const bool writing = CellReadingBuilt() && CellWritingBuilt();
    // Numbers has rows 1..32: without growing the sheet, row 1000 has no ROW record to put a
    // cell into.
    for (const std::vector<std::string>& target :
         {std::vector<std::string>{"-o", "out.xls"}, std::vector<std::string>{"--in-place"}}) {
        // The first and last writes would succeed alone. The bad one stands between them, so
        // neither a save after the first success nor one after the last may happen.
        std::vector<std::string> args{"set", book, "--no-grow", "A1=new", "Z1000=x", "Text!B2=7"};
        args.insert(args.end(), target.begin(), target.end());
        const Result r = run(args);
        EXPECT_EQ(r.status, 1) << target[0];
        EXPECT_EQ(r.out, "");
        // The other refusals are not known in advance, so the message is searched for anywhere in
        // the output.
        EXPECT_NE(r.err.find("kalvex: three_sheets.xls: Z1000: "), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.ends_with(" of 3 writes refused; nothing saved\n")) << r.err;
        if (writing) {
            EXPECT_TRUE(r.err.starts_with("kalvex: three_sheets.xls: Z1000: ")) << r.err;
            EXPECT_NE(r.err.find("1 of 3 writes refused"), std::string::npos) << r.err;
        }
        // Checked after each target: the -o run must not have left out.xls, and the --in-place run
        // must not have changed the input.
        EXPECT_EQ(test::ReadWholeFile(work + "/" + book), before);
        EXPECT_EQ(filesInWork(), std::set<std::string>{book});
    }
}

// set adds the rows a cell needs (a sheet without INDEX, a row past its used rows), and info
// shows the wider range; --no-grow keeps the library's refusal.
TEST_F(CliProgram, SetGrowsTheSheetUnlessToldNotTo) {
    if (!CellReadingBuilt() || !CellWritingBuilt()) GTEST_SKIP() << "cell writing not built";
    const std::string book = copy("lo_three_sheets.xls");
    // With --no-grow the library's own refusal, "Row not found", reaches the user unchanged and
    // nothing is saved.
    Result r = run({"set", book, "B40=grown", "--no-grow", "-o", "out.xls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kalvex: lo_three_sheets.xls: B40: Row not found\n"
                     "kalvex: lo_three_sheets.xls: 1 of 1 write refused; nothing saved\n");
    r = run({"set", book, "B40=grown", "-o", "out.xls"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run({"info", "out.xls"});
    // Only the last row moves, from the sheet's old end to 40; the columns still end at E because
    // B lies within them.
    EXPECT_TRUE(r.out.starts_with("1\tNumbers\tA1:E40\t")) << r.out;
    // B39 lies in the rows between the old end and the written cell. It must read as empty and not
    // as an error.
    r = run({"get", "out.xls", "B40", "B39"});
    EXPECT_EQ(r.out, "grown\n\n");
    // --no-grow belongs to set, so with info it is a usage error.
    r = run({"info", book, "--no-grow"});
    EXPECT_EQ(r.status, 2);
}

// Writes that grow sheets, each of another kind (a new block past the last, a block without
// rows, an empty sheet, a row above the first, a sheet without INDEX), are what spreadsheet
// programs show: gnumeric's ssconvert and LibreOffice's soffice convert the copy to CSV.
TEST_F(CliProgram, SpreadsheetProgramsShowTheGrowingWrites) {
    REQUIRE_CELL_WRITING();
    // One of the two programs is enough. Each is looked up separately, and only those found are
    // asked.
    const bool ssconvert = std::system("command -v ssconvert >/dev/null 2>&1") == 0;
    const bool soffice = std::system("command -v soffice >/dev/null 2>&1") == 0;
    if (!ssconvert && !soffice) GTEST_SKIP() << "neither ssconvert nor soffice is installed";
    struct Book {
        const char* name;
        std::vector<std::string> writes;
        std::vector<std::string> lines;  // the first sheet's CSV lines the writes show in
    };
    // An expected line is the number of the CSV line, a colon, and the text that line must begin
    // with. "301:,,far" stands for C301: two empty fields in front of the value. Only the first
    // sheet is compared, though writes to the sheets Empty and Late go into the same file.
    const std::vector<Book> books{
        {"row_gaps.xls", {"A41=forty", "C301=far", "Empty!B2=2", "Late!A3=3"}, {"41:forty,,", "301:,,far"}},
        {"lo_three_sheets.xls", {"A50=fifty", "B51=51"}, {"50:fifty", "51:,51"}},
    };
    for (const Book& b : books) {
        SCOPED_TRACE(b.name);
        const std::string book = copy(b.name);
        std::vector<std::string> args{"set", book};
        args.insert(args.end(), b.writes.begin(), b.writes.end());
        // Both programs read the one saved copy, so the workbook is written once for each book.
        args.insert(args.end(), {"-o", "grown.xls"});
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Runs one converter and compares its lines. A failed ASSERT leaves only this lambda, so
        // the other converter still gets its turn.
        const auto check = [&](const std::string& program, const std::string& command) {
            SCOPED_TRACE(program);
            // Removes the CSV of the converter before, whose leftover file would otherwise pass
            // for this one's result.
            fs::remove(work + "/grown.csv");
            bool ok = false;
            CommandOutput("cd " + work + " && " + command + " >/dev/null 2>&1", ok);
            // The file is the proof of success; the command's status in ok is not looked at.
            ASSERT_TRUE(fs::exists(work + "/grown.csv")) << command;
            const std::string csv = test::ReadWholeFile(work + "/grown.csv");
            std::vector<std::string> lines;
            // Splits at line feeds. A last line without one ends at the end of the text, and a
            // carriage return is dropped, so files with either line ending compare alike.
            for (size_t at = 0; at < csv.size();) {
                size_t end = csv.find('\n', at);
                if (end == std::string::npos) end = csv.size();
                std::string line = csv.substr(at, end - at);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                lines.push_back(line);
                at = end + 1;
            }
            for (const std::string& expected : b.lines) {
                // Taken apart at the first colon: "41:forty,," gives line index 40 and the
                // beginning "forty,,". The index is checked before it is used, since a converter
                // that lost the row would give fewer lines.
                const size_t colon = expected.find(':');
                const size_t line = std::stoul(expected.substr(0, colon)) - 1;
                ASSERT_LT(line, lines.size()) << expected;
                EXPECT_TRUE(lines[line].starts_with(expected.substr(colon + 1))) << lines[line] << " for " << expected;
            }
        };
        if (ssconvert) check("ssconvert", "ssconvert grown.xls grown.csv");
        // (A profile of its own in the scratch folder: another soffice at work elsewhere holds
        // the user's profile and makes this one end without a file.)
        if (soffice) check("soffice", "HOME=$PWD soffice --headless --convert-to csv grown.xls");
    }
}

TEST_F(CliProgram, ValuesOutsideTheCodePageAreRefused) {
    const std::string book = copy("three_sheets.xls");
    // The text is valid UTF-8, but latin1 has no euro sign. The refusal happens while the value is
    // converted, hence "value:" in the message, and it counts as a refused write like one from the
    // library.
    const Result r = run({"set", book, "Text!A1=10 €", "--encoding", "latin1", "-o", "out.xls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kalvex: three_sheets.xls: Text!A1: value: character U+20AC is not in latin1\n"
                     "kalvex: three_sheets.xls: 1 of 1 write refused; nothing saved\n");
    EXPECT_EQ(filesInWork(), std::set<std::string>{book});
}

// Standard output that cannot be written (a full disk) is an error, not a silent success.
TEST_F(CliProgram, OutputThatCannotBeWrittenFails) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // Writing to /dev/full fails as on a full disk. The output is small, so the failure may show
    // only when the buffer is flushed, and the program still has to notice it.
    const Result r = run({"info", Data + "/three_sheets.xls"}, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kalvex: cannot write the output\n");
}

// ---------------------------------------------------------------------------------------------
// Commands that need cell values
// ---------------------------------------------------------------------------------------------

TEST_F(CliProgram, GetPrintsEachCellOnItsLine) {
    REQUIRE_CELL_READING();
    const std::string numbers = Data + "/three_sheets.xls";
    struct Case {
        std::string cell;
        std::string expected;
    };
    // The first three answers are asked from the library, since they are plain numbers it formats;
    // the others are fixed texts. Together they cover a default sheet, sheets by name, by number
    // and in quotes, dollar signs, small letters, and three kinds of empty cell.
    const std::vector<Case> cases = {
        {"A1", LibraryCell(numbers, 1, 0, 0)},
        {"Numbers!C7", LibraryCell(numbers, 1, 6, 2)},
        {"$D$3", LibraryCell(numbers, 1, 2, 3)},
        {"Numbers!A31", "123456789"},
        {"Text!A1", "Name 0"},
        {"2!B3", "Town CCC"},
        {"'Mixed'!E5", "every fourth"},
        {"3!a1", "Item"},
        {"IV65536", ""},  // outside the used range: empty
        {"AA10", ""},     // beyond the row's last cell: empty
        {"Mixed!D2", ""}, // inside the used range, no record
    };
    // All cells go into one call, so the order of the output lines is checked along with their
    // values.
    std::vector<std::string> args{"get", numbers};
    std::string expected;
    for (const Case& c : cases) {
        args.push_back(c.cell);
        expected += c.expected + "\n";
    }
    const Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");

    // A sheet name with spaces works with and without quotes, as long as the shell passes the
    // reference as one argument.
    const Result spaced = run({"get", Data + "/demo_book.xls", "'A sheet with a long name'!A1",
                               "A sheet with a long name!A1", "Grid!C7"});
    EXPECT_EQ(spaced.status, 0) << spaced.err;
    EXPECT_EQ(spaced.out, "x\nx\nC7\n");
}

TEST_F(CliProgram, GetShowsMarkersOnRequestAndEscapesTexts) {
    REQUIRE_CELL_READING();
    const std::string book = WriteAwkwardBook(work + "/awkward.xls");
    // References without a sheet mean the first sheet, so B2 is a cell of "It's here". The order
    // mixes rows and sheets to show that output follows the arguments and not the workbook.
    const std::vector<std::string> cells = {"'It''s here'!A1", "B2", "C2", "D2", "A2", "D1", "E1",
                                            "'My sheet'!A1"};
    std::vector<std::string> args{"get", book};
    args.insert(args.end(), cells.begin(), cells.end());
    Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Without markers a blank prints as an empty line, and tab and line feed are escaped, so each
    // cell keeps to one line.
    EXPECT_EQ(r.out, "plain\n\n8\nTRUE\n7\ntab\\there\ntwo\\nlines\nx\n");
    args.push_back("--markers");
    r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // With --markers each line has a second field, which stays empty for plain cells; the tab is
    // there in every line.
    EXPECT_EQ(r.out, "plain\t\n\t#BLANK\n8\t#FORMULA\nTRUE\t#BOOLERR\n7\t\ntab\\there\t\n"
                     "two\\nlines\t\nx\t\n");
    // --types adds a third field. The marker says how the library sees the cell, the type what the
    // value is, so a formula also names the type of its result.
    args.push_back("--types");
    r = run(args);
    EXPECT_EQ(r.out, "plain\t\ttext\n\t#BLANK\tblank\n8\t#FORMULA\tformula:number\nTRUE\t#BOOLERR\tboolean\n"
                     "7\t\tnumber\ntab\\there\t\ttext\ntwo\\nlines\t\ttext\nx\t\ttext\n");
    // The library's own texts: a boolean is the empty text.
    args.back() = "--library-texts";
    r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "plain\t\n\t#BLANK\n8\t#FORMULA\n\t#BOOLERR\n7\t\ntab\\there\t\n"
                     "two\\nlines\t\nx\t\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(CliProgram, DumpWritesTheUsedRangeAsTsvOrCsv) {
    REQUIRE_CELL_READING();
    const std::string book = WriteAwkwardBook(work + "/awkward.xls");
    Result r = run({"dump", book, "--encoding", "raw"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Each row has as many fields as the used range has columns: the third row holds one cell and
    // still prints four tabs. The bytes of its text come through untouched because of raw.
    EXPECT_EQ(r.out, "plain\ta,b\tsay \"hi\"\ttab\\there\ttwo\\nlines\n"
                     "7\t\t8\tTRUE\tback\\\\slash\n"
                     "\xC0\xE1\xE2 \xA8\t\t\t\t\n");
    r = run({"dump", book, "--library-texts", "--encoding", "raw"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The one difference from the typed dump is D2: the library gives a boolean as an empty text.
    EXPECT_EQ(r.out, "plain\ta,b\tsay \"hi\"\ttab\\there\ttwo\\nlines\n"
                     "7\t\t8\t\tback\\\\slash\n"
                     "\xC0\xE1\xE2 \xA8\t\t\t\t\n");
    r = run({"dump", book, "1", "--csv", "--encoding", "cp1251", "--library-texts"});
    EXPECT_EQ(r.status, 0) << r.err;
    // CSV lines end in carriage return and line feed, while a line feed inside a quoted field
    // stays as it is. Tab and backslash are not escaped in this form.
    EXPECT_EQ(r.out, "plain,\"a,b\",\"say \"\"hi\"\"\",tab\there,\"two\nlines\"\r\n"
                     "7,,8,,back\\slash\r\n"
                     "Абв Ё,,,,\r\n");
    r = run({"dump", book, "'My sheet'"});
    EXPECT_EQ(r.out, "x\n");

    // The Gnumeric-written workbook: the same texts as cell by cell lookups, row by row.
    const std::string mixed = Data + "/three_sheets.xls";
    r = run({"dump", mixed, "Mixed", "--library-texts"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected;
    // Builds the expected text by single lookups over the sheet's used range, A1:E20, in this
    // process.
    xlsOpen(mixed);
    for (int32_t row = 0; row < 20; ++row) {
        for (int32_t col = 0; col < 5; ++col) {
            const std::string text = xlsGetCell(3, row, col);
            // A LastError beginning with '#' is a marker, such as #BLANK, and the text counts; any
            // other message means the lookup failed, and the cell must appear empty.
            expected += (col > 0 ? "\t" : "") + (LastError.empty() || LastError[0] == '#' ? text : "");
        }
        expected += "\n";
    }
    xlsClose();
    EXPECT_EQ(r.out, expected);
    EXPECT_TRUE(r.out.starts_with("Item\tCount\tPrice\t\tNote\nItem 01\t3\t")) << r.out;

    // Cyrillic shared strings of a workbook whose SST continues in CONTINUE records.
    r = run({"dump", Data + "/long_sst.xls", "Strings", "--encoding", "cp1251"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("alpha alpha 0000\tПривет Привет 0\t")) << r.out.substr(0, 80);
    // One newline a row; no text on this sheet may add another.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 350);

    // An empty used range prints nothing.
    r = run({"dump", Data + "/demo_book.xls", "Empty"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Not even an empty line may appear, or a reader would count one row.
    EXPECT_EQ(r.out, "");
}

TEST_F(CliProgram, TypedDumpShowsWhatGetShowsForEveryCell) {
    REQUIRE_CELL_READING();
    // Numbers, dates, texts, booleans and errors of the workbooks of tests/data (damaged ones
    // among them), with dates as ISO 8601 and as serials: each tab-separated line of the dump
    // holds the fields get prints for the row's cells, one a line.
    std::vector<std::string> books;
    for (const auto& entry : std::filesystem::directory_iterator(Data))
        if (entry.path().extension() == ".xls") books.push_back(entry.path().string());
    // The order of directory entries is unspecified; sorting makes every run go through the books
    // alike.
    std::sort(books.begin(), books.end());
    // Guards against a test that passes because the folder was empty or the path wrong.
    ASSERT_GE(books.size(), 5u);
    for (const std::string& book : books) {
        SCOPED_TRACE(book);
        // A file that does not open, or has no sheet, gives nothing to compare; refusals have
        // tests of their own.
        if (xlsOpen(book) < 1) continue;
        // Limits the range to 60 rows and 16 columns, since every cell becomes an argument of one
        // get command. The library's rows and columns count from 0.
        const int32_t firstRow = std::max(xlsFirstRow(1), 0), lastRow = std::min(xlsLastRow(1), 59);
        const int32_t firstCol = std::max(xlsFirstCol(1), 0), lastCol = std::min(xlsLastCol(1), 15);
        // False when the limit cut something off. Such a sheet is left out below, because dump
        // prints the whole used range and could not match: a last row of 99 is cut to 59, and the
        // two differ.
        const bool whole = xlsLastRow(1) == lastRow && xlsLastCol(1) == lastCol;
        xlsClose();
        if (firstRow > lastRow || firstCol > lastCol || !whole) continue;
        for (const char* dates : {"iso", "serial"}) {
            std::vector<std::string> get{"get", book};
            // Row by row, the order in which dump prints, so the lines of get can be joined
            // without sorting.
            for (int32_t row = firstRow; row <= lastRow; ++row)
                for (int32_t col = firstCol; col <= lastCol; ++col) get.push_back(kalvex::cli::CellName(row, col));
            get.insert(get.end(), {"--dates", dates});
            const Result cells = run(get);
            std::string expected;
            size_t at = 0;
            for (int32_t row = firstRow; row <= lastRow; ++row) {
                for (int32_t col = firstCol; col <= lastCol; ++col) {
                    // at moves through the output of get one line a cell. This works because line
                    // feeds inside texts are escaped, so a line end is always the end of a cell.
                    const size_t end = cells.out.find('\n', at);
                    ASSERT_NE(end, std::string::npos);
                    expected += (col > firstCol ? "\t" : "") + cells.out.substr(at, end - at);
                    at = end + 1;
                }
                expected += "\n";
            }
            const Result dump = run({"dump", book, "1", "--dates", dates});
            // On damaged sheets both commands must agree on failing. Their outputs are compared
            // only after success, since get goes on with its next cell where dump may stop.
            EXPECT_EQ(dump.status, cells.status) << dump.err;
            if (dump.status == 0) {
                EXPECT_EQ(dump.out, expected) << dates;
            }
        }
    }
}

// The dump made in pieces on worker threads prints exactly what the dump on one thread prints:
// every sheet of every workbook of tests/data and tests/data/bad (damaged sheets that go cell
// by cell, and sheets whose walk is refused part way), tab-separated and CSV, typed and as the
// library's texts, with pieces of one cell up to many and any number of workers.
// Built sheets for it: 60 rows of numbers, shared strings, texts longer than a piece keeps
// room for, booleans and a row wider than the rest; the second with a shared string past the
// table in row 41, where the walk is refused and the dump stops.
void WriteBooksInRows(const std::string& folder) {
    for (const bool refused : {false, true}) {
        test::WorkbookBuilder book;
        // The strings get the indexes 0, 1 and 2 in this order; labelSst below refers to them by
        // row % 3. Two of them need quoting in CSV.
        for (const char* text : {"one", "two, quoted \"here\"", "three\nlines"}) book.sst.add(text);
        test::SheetBuilder& sheet = book.sheet("Rows");
        for (int32_t row = 0; row < 60; ++row) {
            test::RowBuilder& cells = sheet.row(row);
            cells.rkInt(0, row).number(1, row + 0.25).labelSst(2, row % 3);
            // Texts grow from 20 to 79 characters, so the pieces of one sheet differ in size.
            cells.label(3, std::string(static_cast<size_t>(20 + row), static_cast<char>('a' + row % 26))).boolErr(4, row % 2);
            // Row 21 reaches to column 40 and widens the used range for the whole sheet: the other
            // rows have to be filled up with empty fields.
            if (row == 20)
                for (int32_t col = 5; col < 40; ++col) cells.number(col, col * 1e-7);
            // Index 99 points past a table of three strings. The cell is column index 5 in row
            // index 40, which is F41.
            if (refused && row == 40) cells.labelSst(5, 99);
        }
        const test::BuiltWorkbook built = book.build();
        kalvextest::WriteFile(folder + (refused ? "/refused.xls" : "/rows.xls"), kalvextest::CompoundFile::simple(built.stream).bytes());
    }
}

TEST(CliDumpInPieces, PrintsWhatOneThreadPrints) {
    const std::string folder = test::MakeTemporaryDirectory();
    WriteBooksInRows(folder);
    std::vector<std::string> books{folder + "/rows.xls", folder + "/refused.xls"};
    // The folder with damaged workbooks is included, since there the pieces have to agree on where
    // the output stops as well.
    for (const std::string& data : {Data, Data + "/bad"})
        for (const auto& entry : std::filesystem::directory_iterator(data))
            if (entry.path().extension() == ".xls") books.push_back(entry.path().string());
    std::sort(books.begin(), books.end());
    ASSERT_GE(books.size(), 20u);
    // These settings are global to the process, so they are remembered here and put back at the
    // end for the tests that run after this one.
    const int workers = cli::DumpWorkers;
    const size_t pieceCells = cli::DumpPieceCells, cellsForWorkers = cli::DumpCellsForWorkers;
    // Runs the tool inside this process, the only way to reach those settings. Status, output and
    // error text are joined into one string, so a single comparison covers all three.
    const auto dump = [](const std::vector<std::string>& args, int workers, size_t pieceCells) {
        cli::DumpWorkers = workers;
        cli::DumpPieceCells = pieceCells;
        // A threshold of 0 sends even the smallest sheet to the workers, and SIZE_MAX keeps every
        // sheet on one thread. Without this most test sheets would be too small to be split.
        cli::DumpCellsForWorkers = workers > 0 ? 0 : SIZE_MAX;
        std::ostringstream out, err;
        const int status = cli::RunCli(args, out, err);
        return std::to_string(status) + "\n" + out.str() + "\n" + err.str();
    };
    struct Form { std::vector<std::string> options; };
    const Form forms[] = {{{}}, {{"--csv"}}, {{"--library-texts"}}, {{"--csv", "--dates", "serial"}},
                          {{"--encoding", "cp1251"}}};
    struct Split { int workers; size_t pieceCells; };
    // From one cell a piece, where order is hardest to keep, to pieces that hold a small sheet
    // whole; the worker counts include one and more than there are pieces.
    const Split splits[] = {{1, 1}, {3, 1}, {2, 2}, {4, 5}, {3, 64}, {8, 8192}};
    size_t sheets = 0;
    for (const std::string& book : books) {
        if (xlsOpen(book) < 1) continue;
        const int32_t count = xlsSheetCount();
        xlsClose();
        for (int32_t sheet = 1; sheet <= count; ++sheet, ++sheets) {
            for (const Form& form : forms) {
                std::vector<std::string> args{"dump", book, std::to_string(sheet)};
                args.insert(args.end(), form.options.begin(), form.options.end());
                // The dump without workers is the measure for all splits of the same sheet and
                // form.
                const std::string alone = dump(args, 0, pieceCells);
                for (const Split& split : splits)
                    EXPECT_EQ(dump(args, split.workers, split.pieceCells), alone)
                        << book << " sheet " << sheet << " " << form.options.size() << " options, " << split.workers
                        << " workers, pieces of " << split.pieceCells;
            }
        }
    }
    // Makes sure that the comparison above really ran over many sheets and not over files that all
    // failed to open.
    EXPECT_GE(sheets, 30u);
    // The refused walk prints the rows before the refused cell's, and says where it stopped.
    const std::string refused = dump({"dump", folder + "/refused.xls", "1", "--csv"}, 3, 4);
    // The "1" in front is the exit status that the lambda puts there; the first CSV row follows
    // it.
    EXPECT_TRUE(refused.starts_with("1\n0,0.25,one,")) << refused;
    // Row 40 has the index 39 in its first cell and must be printed. Row 41, which holds the
    // refused cell, must be missing as a whole, and the error text must name F41.
    EXPECT_NE(refused.find("\r\n39,39.25,"), std::string::npos);
    EXPECT_EQ(refused.find("\r\n40,40.25,"), std::string::npos);
    EXPECT_NE(refused.find("F41"), std::string::npos);
    test::RemoveDirectory(folder);
    // Always reached, because everything since the settings were first changed uses EXPECT. An
    // ASSERT added in between would return early and leave the changed settings to the tests that
    // follow.
    cli::DumpWorkers = workers;
    cli::DumpPieceCells = pieceCells;
    cli::DumpCellsForWorkers = cellsForWorkers;
}

// Workers are started for a used range of many cells only, as many as the setting asks (at
// most MostDumpWorkers), else one per processor beyond the first, at most DefaultDumpWorkers.
TEST(CliDumpInPieces, WorkersForTheUsedRange) {
    const int workers = cli::DumpWorkers;
    cli::DumpWorkers = 3;
    // The threshold itself already counts as many cells; one cell fewer means no workers.
    EXPECT_EQ(cli::DumpPieces::WorkersFor(cli::DumpCellsForWorkers - 1), 0);
    EXPECT_EQ(cli::DumpPieces::WorkersFor(cli::DumpCellsForWorkers), 3);
    cli::DumpWorkers = 1000;
    EXPECT_EQ(cli::DumpPieces::WorkersFor(UINT64_MAX), cli::MostDumpWorkers);
    // A negative setting leaves the choice to the environment or the machine, so only the bounds
    // can be checked. On a single processor the answer may be 0.
    cli::DumpWorkers = -1;
    const int any = cli::DumpPieces::WorkersFor(UINT64_MAX);
    EXPECT_GE(any, 0);
    EXPECT_LE(any, std::getenv("KALVEX_DUMP_WORKERS") == nullptr ? cli::DefaultDumpWorkers : cli::MostDumpWorkers);
    cli::DumpWorkers = workers;
}

// A piece that cannot be made (out of memory on a worker) does not hang the dump: the pieces
// behind it are printed, and finish() throws what the piece threw, as the one-thread dump
// would have stopped there.
TEST(CliDumpInPieces, APieceThatCannotBeMadeEndsTheDumpWithItsFailure) {
    // 0 makes the pieces without any worker, and the output and the exception must be the same as
    // with workers.
    for (const int workers : {0, 1, 3}) {
        SCOPED_TRACE(workers);
        std::ostringstream out;
        cli::DumpPieces pieces(
            workers,
            [](const cli::DumpPiece& piece, std::string& output) {
                // Stands in for running out of memory while one piece is being made; the pieces
                // before and after it are normal.
                if (piece.firstRow == 5) throw std::bad_alloc();
                output = std::to_string(piece.firstRow) + ";";
            },
            out);
        // Each open and close pair makes a piece of exactly one row, so firstRow names the piece
        // in the output.
        for (int32_t row = 0; row < 10; ++row) {
            pieces.open(row);
            pieces.close(row);
        }
        // The exception must come out of finish() on the calling thread. An exception that leaves
        // a worker thread would end the whole process.
        EXPECT_THROW(pieces.finish(), std::bad_alloc);
        // Only 5 is missing and the order is kept, whichever worker was done first.
        EXPECT_EQ(out.str(), "0;1;2;3;4;6;7;8;9;");
    }
}

// The values as an independent reader sees them: "number 42.0", "text 'abc'", "empty ''".
std::vector<std::string> XlrdCells(const std::string& path, const std::vector<std::string>& cells) {
    // Cells are given as "sheet,row,column", all counted from 0, unlike the library's sheets,
    // which count from 1: "2,3,2" is 3!C4. A cell outside the sheet's size is reported as empty,
    // since xlrd would raise an error for it.
    std::string command = Python + " -c '" R"(
import sys, xlrd
book = xlrd.open_workbook(sys.argv[1])
for cell in sys.argv[2:]:
    s, r, c = map(int, cell.split(","))
    sheet = book.sheet_by_index(s)
    if r >= sheet.nrows or c >= sheet.ncols:
        print("empty %r" % "")
    else:
        cell = sheet.cell(r, c)
        print("%s %r" % (xlrd.sheet.ctype_text[cell.ctype], cell.value))
)" "' " + path;
    // Path and cells go into the shell line without quotes, so neither may hold spaces or
    // characters special to the shell.
    for (const std::string& cell : cells) command += " " + cell;
    bool ok = false;
    const std::string output = CommandOutput(command, ok);
    std::vector<std::string> lines;
    // When the script fails ok is false and the list stays empty, so the caller's comparison fails
    // instead of accepting part of the output.
    for (size_t start = 0, end; ok && (end = output.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(output.substr(start, end - start));
    return lines;
}

TEST_F(CliProgram, SetSavesToOutAndAnotherReaderSeesTheValues) {
    REQUIRE_CELL_WRITING();
    if (!PythonHas("xlrd")) GTEST_SKIP() << "python3-xlrd is not installed";
    const std::string book = copy("three_sheets.xls");
    const std::string before = test::ReadWholeFile(work + "/" + book);
    // A1 is given twice, and the later value must win. An empty value makes a blank cell, and the
    // comma and space in Text!B2 belong to the value.
    const Result r = run({"set", book, "A1=42", "Text!B2=hello, world", "3!C4=3.14", "Mixed!E2=",
                          "Numbers!B3=-12.5", "A1=43", "-o", "out.xls"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::ReadWholeFile(work + "/" + book), before);  // the input stays as it was
    const std::vector<std::string> expected = {
        "number 43.0", "text 'hello, world'", "number 3.14", "empty ''", "number -12.5",
        "text 'Item 02'"};
    // In the order of the expected values: A1, Text!B2, 3!C4, Mixed!E2, B3 and at last Mixed!A3,
    // which was not written and must have kept its text.
    EXPECT_EQ(XlrdCells(work + "/out.xls", {"0,0,0", "1,1,1", "2,3,2", "2,1,4", "0,2,1", "2,2,0"}),
              expected);
    const Result back = run({"get", "out.xls", "A1", "Text!B2", "Mixed!E2", "--markers"});
    EXPECT_EQ(back.out, "43\t\nhello, world\t\n\t#BLANK\n");
}

// The tool keeps the file's other streams unless told not to; a damaged one is left out with a
// note, and the save goes ahead.
TEST_F(CliProgram, SetKeepsTheOtherStreams) {
    REQUIRE_CELL_WRITING();
    if (!PythonHas("olefile")) GTEST_SKIP() << "python3-olefile is not installed";
    const std::string book = copy("lo_three_sheets.xls");
    // Picks the stream lines out of the output of info, each with its newline, so two files can be
    // compared by one string.
    auto listing = [&](const std::string& name) {
        const Result r = run({"info", name});
        std::string streams;
        for (size_t at = r.out.find("stream\t"); at != std::string::npos; at = r.out.find("stream\t", at + 1))
            streams += r.out.substr(at, r.out.find('\n', at) + 1 - at);
        return streams;
    };
    EXPECT_EQ(listing(book),
              "stream\t\\x01Ole\t20\nstream\t\\x01CompObj\t73\nstream\t\\x05SummaryInformation\t172\n"
              "stream\t\\x05DocumentSummaryInformation\t116\n");
    Result r = run({"set", book, "B2=7", "-o", "kept.xls"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The list compares only names and sizes; the script called next looks into the two files
    // themselves.
    EXPECT_EQ(listing("kept.xls"), listing(book));
    const std::string check = "'" KALVEX_SOURCE_DIR "/tests/tools/olefile_check.py' ";
    EXPECT_EQ(std::system((Python + " " + check + "compare " + work + "/" + book + " " + work + "/kept.xls >/dev/null").c_str()), 0);
    r = run({"set", book, "B2=7", "-o", "alone.xls", "--no-keep-streams"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing("alone.xls"), "");

    // A property stream whose size claims more than the file holds.
    kalvextest::DocumentBuilder doc;
    xlsOpen(Data + "/three_sheets.xls");
    // Takes the bytes of a real workbook from the library's global stream while it is open.
    // streamSize limits the copy to the part in use.
    doc.stream("Workbook", std::vector<uint8_t>(WorkbookStream.bytes.begin(), WorkbookStream.bytes.begin() + streamSize));
    xlsClose();
    doc.stream("\x05SummaryInformation", kalvextest::PatternBytes(5000));
    // The literal is split because C is a hexadecimal digit: \x01C would be read as one character.
    doc.stream("\x01" "CompObj", kalvextest::PatternBytes(73));
    kalvextest::BuiltDocument built = doc.build();
    // Offset 120 is the size field of a directory entry. The new size is far larger than the file,
    // so the chain of sectors must end too early.
    built.setEntryI32("\x05SummaryInformation", 120, 0x40000000);
    ASSERT_TRUE(kalvextest::WriteFile(work + "/damaged.xls", built.bytes));
    r = run({"set", "damaged.xls", "B2=7", "-o", "saved.xls"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Only a note: the status is 0, and the save goes on without this stream.
    EXPECT_EQ(r.err, "kalvex: damaged.xls: note: \"\\x05SummaryInformation\" not kept: its sector chain ends before its size\n");
    EXPECT_EQ(listing("saved.xls"), "stream\t\\x01CompObj\t73\n");
}

// set --from: assignments one a line as CELL<TAB>VALUE, from a file or standard input, written
// after the arguments' in one batch with the all-or-nothing rule of set.
TEST_F(CliProgram, SetFromAFileOrStandardInput) {
    REQUIRE_CELL_WRITING();
    const std::string book = copy("three_sheets.xls");
    const std::string before = test::ReadWholeFile(work + "/" + book);
    const auto lines = [](const std::string& text) { return test::Bytes(text.begin(), text.end()); };
    // One line for each rule: a Windows line end is dropped, an empty line is skipped, only the
    // first tab separates so the second stays in the value, nothing after the tab means a blank,
    // and the later value for A1 wins.
    kalvextest::WriteFile(work + "/values.tsv", lines("A1\t42\r\n\nText!B2\thello,\tworld\nMixed!E2\t\nA1\t43\n"));
    // One assignment comes from the command line and the rest from the file; both must arrive in
    // the same output.
    Result r = run({"set", book, "3!C4=3.14", "--from", "values.tsv", "-o", "out.xls"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::ReadWholeFile(work + "/" + book), before);
    Result back = run({"get", "out.xls", "A1", "Text!B2", "Mixed!E2", "3!C4", "--markers"});
    // The tab inside Text!B2 was stored as a real tab; get shows it escaped.
    EXPECT_EQ(back.out, "43\t\nhello,\\tworld\t\n\t#BLANK\n3.14\t\n");

    // "-" stands for standard input. The empty second argument keeps the normal capture of the
    // output, and the third replaces the empty input by the file.
    r = run({"set", book, "--from", "-", "-o", "in.xls"}, "", work + "/values.tsv");
    EXPECT_EQ(r.status, 0) << r.err;
    back = run({"get", "in.xls", "A1", "Text!B2"});
    EXPECT_EQ(back.out, "43\nhello,\\tworld\n");

    // One refused write: nothing is saved, and each refusal names the cell as typed.
    kalvextest::WriteFile(work + "/refused.tsv", lines("A1\t7\nZ1000\tx\n"));
    r = run({"set", book, "--no-grow", "--from", "refused.tsv", "-o", "never.xls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("kalvex: three_sheets.xls: Z1000: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("kalvex: three_sheets.xls: 1 of 2 writes refused; nothing saved\n")) << r.err;
    EXPECT_FALSE(fs::exists(work + "/never.xls"));

    // A line that is no assignment is a usage error, before the workbook is opened.
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"A1=1\n", "kalvex: bad.tsv: line 1: expected CELL<TAB>VALUE\n"},
        {"\nA0\t1\n", "kalvex: bad.tsv: line 2: A0: row out of range"},
    };
    for (const Case& c : cases) {
        kalvextest::WriteFile(work + "/bad.tsv", lines(c.text));
        r = run({"set", book, "--from", "bad.tsv", "-o", "never.xls"});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.starts_with(c.message)) << r.err;
    }
    r = run({"set", book, "--from", "missing.tsv", "-o", "never.xls"});
    // A file that cannot be read gives 1, like a workbook that does not open; 2 is kept for faults
    // in what was typed or listed.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kalvex: missing.tsv: cannot be read\n");
    r = run({"get", book, "A1", "--from", "values.tsv"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("kalvex: --from applies to set only\n")) << r.err;
    EXPECT_FALSE(fs::exists(work + "/never.xls"));
    EXPECT_EQ(test::ReadWholeFile(work + "/" + book), before);
}

TEST_F(CliProgram, SetInPlaceReplacesTheFileWhole) {
    REQUIRE_CELL_WRITING();
    const std::string book = copy("three_sheets.xls");
    const std::string path = work + "/" + book;
    // Sets a mode that a newly created file would hardly get by itself, so the check below shows
    // that the replaced file took over the old one's. chmod is not subject to the umask.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const Result r = run({"set", book, "Text!A2=Ёлка", "B2=7", "--encoding", "cp1251", "--in-place"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Text!A3 was not written and must still hold its old text after the file was replaced.
    const Result back = run({"get", book, "Text!A2", "B2", "Text!A3", "--encoding", "cp1251"});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, "Ёлка\n7\nName 2\n");
    const Result raw = run({"get", book, "Text!A2", "--encoding", "raw"});
    // The four letters are stored as one cp1251 byte each, which raw shows without conversion.
    EXPECT_EQ(raw.out, "\xA8\xEB\xEA\xE0\n");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask leaves only the permission bits and removes the file type.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(filesInWork(), std::set<std::string>{book});  // no template file left behind
}

// Two in-place runs on one workbook at once apply one after the other: every round the file
// opens and holds both values, whichever run came first.
TEST_F(CliProgram, ConcurrentInPlaceSetsKeepBothChanges) {
    REQUIRE_CELL_WRITING();
    const std::string book = copy("three_sheets.xls");
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Puts the original workbook back, so a value left from the round before cannot make this
        // one pass.
        copy("three_sheets.xls");
        // Length and letter change with every round, from 1 to 274 characters, and so does the
        // number below. Saved files of different size make a mix of the two runs easier to notice.
        const std::string text(static_cast<size_t>(1 + round * 7), static_cast<char>('a' + round % 26));
        const std::string number = std::to_string(round * 1000 + 17);
        const std::vector<std::string> first{"set", book, "A1=" + text, "--in-place"};
        const std::vector<std::string> second{"set", book, "Numbers!B3=" + number, "--in-place"};
        // Both programs run before either is waited for, and the order of starting changes each
        // round. They write to /dev/null because two runs at once would overwrite each other's
        // captures.
        const pid_t a = start(round % 2 ? first : second, "/dev/null", "/dev/null");
        const pid_t b = start(round % 2 ? second : first, "/dev/null", "/dev/null");
        ASSERT_EQ(finish(a), 0);
        ASSERT_EQ(finish(b), 0);
        const Result back = run({"get", book, "A1", "Numbers!B3"});
        ASSERT_EQ(back.status, 0) << back.err;
        // If both runs had read the workbook before either saved, the later save would lose the
        // other's value and one of these lines would be the old one.
        ASSERT_EQ(back.out, text + "\n" + number + "\n");
        ASSERT_EQ(filesInWork(), std::set<std::string>{book});
    }
}

// A value typed in UTF-8 is stored so that other programs read it exactly; invalid UTF-8 is
// refused and nothing is saved.
TEST_F(CliProgram, Utf8ValuesAreWrittenExactly) {
    REQUIRE_CELL_WRITING();
    if (!PythonHas("xlrd")) GTEST_SKIP() << "python3-xlrd is not installed";
    const std::string book = copy("unicode_gnumeric.xls");
    const std::vector<std::string> values = {"Müller", "Ёлка њ", "€ 5", "中文 😀", "Tiếng Việt"};
    std::vector<std::string> args{"set", book};
    for (size_t i = 0; i < values.size(); ++i) args.push_back("A" + std::to_string(i + 1) + "=" + values[i]);
    args.insert(args.end(), {"-o", "out.xls"});
    Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> expected, cells;
    for (size_t i = 0; i < values.size(); ++i) {
        // The values stand below each other in A1 to A5, so only the row changes.
        cells.push_back("0," + std::to_string(i) + ",0");
        bool ok = false;
        // Python itself writes the expected form, so its way of quoting and of showing characters
        // is the same on both sides.
        expected.push_back("text " + CommandOutput(Python + " -c 'import sys; print(repr(sys.argv[1]))' '" +
                                                   values[i] + "'", ok));
        // Removes the newline that print adds; XlrdCells returns its lines without one.
        expected.back().pop_back();
    }
    EXPECT_EQ(XlrdCells(work + "/out.xls", cells), expected);
    r = run({"get", "out.xls", "A1", "A2", "A3", "A4", "A5"});
    EXPECT_EQ(r.out, "Müller\nЁлка њ\n€ 5\n中文 😀\nTiếng Việt\n");
    if (std::system("command -v ssconvert >/dev/null") == 0) {
        bool ok = false;
        const std::string csv = CommandOutput("cd " + work + " && ssconvert out.xls out.csv >/dev/null 2>&1 && "
                                              "head -n 5 out.csv | cut -d, -f1", ok);
        EXPECT_EQ(csv, "Müller\n\"Ёлка њ\"\n\"€ 5\"\n\"中文 😀\"\n\"Tiếng Việt\"\n");  // quoted for the spaces
    }

    // A single byte E9 is é in latin1 but cut short as UTF-8. Without --encoding the value is
    // taken as UTF-8, so it is refused and not guessed at.
    r = run({"set", book, "A1=caf\xE9", "-o", "bad.xls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kalvex: unicode_gnumeric.xls: A1: value: not valid UTF-8\n"
                     "kalvex: unicode_gnumeric.xls: 1 of 1 write refused; nothing saved\n");
    EXPECT_FALSE(fs::exists(work + "/bad.xls"));
}

// A "kalvex.dat" planted in the folder that is not the template does not become the saved
// file's header: another reader opens every result.
TEST_F(CliProgram, PlantedTemplateFilesDoNotSpoilTheSave) {
    REQUIRE_CELL_WRITING();
    if (!PythonHas("xlrd")) GTEST_SKIP() << "python3-xlrd is not installed";
    const std::string book = copy("three_sheets.xls");
    std::string random(592, '\0');
    // Fixed by the index and therefore the same in every run, but without any visible structure.
    for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 2654435761u) >> 11);
    const std::string cut = test::ReadWholeFile(KALVEX_SOURCE_DIR "/resources/kalvex.dat").substr(0, 300);
    // Three files that are not the template: zeros, the mixed bytes, and the real template cut
    // after 300 bytes, which begins correctly and is only too short.
    for (const std::string& planted : {std::string(592, '\0'), random, cut}) {
        test::WriteFile(work + "/kalvex.dat", std::vector<uint8_t>(planted.begin(), planted.end()));
        const Result r = run({"set", book, "A1=7", "-o", "out.xls"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(XlrdCells(work + "/out.xls", {"0,0,0"}), std::vector<std::string>{"number 7.0"});
        // The file belongs to the user: the save must neither use it nor overwrite or delete it.
        EXPECT_EQ(test::ReadWholeFile(work + "/kalvex.dat"), planted);
    }
}

// A plain decimal with more digits than the library's number reader takes is stored as the
// nearest double, as another reader sees it.
TEST_F(CliProgram, LongDecimalsAreStoredAsTheNearestDouble) {
    REQUIRE_CELL_WRITING();
    if (!PythonHas("xlrd")) GTEST_SKIP() << "python3-xlrd is not installed";
    const std::string book = copy("three_sheets.xls");
    // Both have 19 digits, more than a double can hold. The first is rounded to
    // 1.2345678901234568e+18, the second to the double nearest to pi.
    const Result r = run({"set", book, "A1=1234567890123456789", "Numbers!B3=3.141592653589793238",
                          "-o", "out.xls"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(XlrdCells(work + "/out.xls", {"0,0,0", "0,2,1"}),
              (std::vector<std::string>{"number 1.2345678901234568e+18", "number 3.141592653589793"}));
}

TEST_F(CliProgram, ASaveThatFailsLeavesTheInputAsItWas) {
    REQUIRE_CELL_WRITING();
    const std::string book = copy("three_sheets.xls");
    const std::string before = test::ReadWholeFile(work + "/" + book);
    // A directory under the name of the output makes the save fail at its target, while the first
    // run fails because the folder for it does not exist.
    fs::create_directory(work + "/taken.xls");
    Result r = run({"set", book, "B2=7", "-o", "no/such/folder/out.xls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kalvex: no/such/folder/out.xls: Cannot write file\n");
    r = run({"set", book, "B2=7", "-o", "taken.xls"});
    EXPECT_EQ(r.status, 1);
    // The message names the output and not the workbook, since reading and writing the cells went
    // well.
    EXPECT_EQ(r.err, "kalvex: taken.xls: Cannot write file\n");
    EXPECT_EQ(test::ReadWholeFile(work + "/" + book), before);
    EXPECT_TRUE(fs::is_directory(work + "/taken.xls"));
}

// ---------------------------------------------------------------------------------------------
// Typed values
// ---------------------------------------------------------------------------------------------

TEST_F(CliProgram, GetShowsTypedValuesDatesAndTypes) {
    REQUIRE_CELL_READING();
    // tests/data/make_typed_workbooks.py: column B holds values in the formats named in column
    // A; column D booleans, errors and formulas.
    for (const char* name : {"typed_gnumeric.xls", "typed_libreoffice.xls", "typed_xlwt.xls"}) {
        const std::string book = Data + "/" + name;
        // A time alone prints without a day, and a date at midnight without a time. 1900-02-29
        // never existed, but the 1900 date system counts it as a day, so it has to be shown.
        Result r = run({"get", book, "B1", "B2", "B3", "B4", "B7", "B9", "B11", "B12", "B13", "--types"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "2024-01-15\tdate\n2024-01-15T13:45:00\tdate\n13:45:00\tdate\n2000-01-01\tdate\n"
                         "1900-02-29\tdate\n1900-01-01T18:00:00\tdate\n9999-12-31T23:59:58\tdate\n0.25\tnumber\n"
                         "-1234.5\tnumber\n")
            << name;
        // 2024-01-15 is day 45306, and 13:45 is 13.75 / 24 = 0.5729166667 of a day. Only date
        // cells change with this option; the booleans stay as they are.
        r = run({"get", book, "D1", "D2", "B1", "B3", "--dates", "serial"});
        EXPECT_EQ(r.out, "TRUE\nFALSE\n45306\n0.5729166667\n") << name;
        r = run({"get", book, "B1", "B3", "--library-texts", "--markers"});
        EXPECT_EQ(r.out, "45306\t\n0.5729166667\t\n") << name;
    }
    // The library's text of 0.25 stored as the RK integer 25 with its divide-by-100 flag.
    Result r = run({"get", Data + "/typed_xlwt.xls", "B12", "--library-texts"});
    // The library's text leaves out the zero in front of the point; the program's typed form of
    // the same value, 0.25, is checked above.
    EXPECT_EQ(r.out, ".25\n");
    // The same days in the 1904 date system.
    r = run({"get", Data + "/typed_xlwt_1904.xls", "B1", "B5", "B6", "B11"});
    // The stored numbers are the same as in the 1900 workbooks but count from another first day,
    // so 2024-01-15 becomes 2028-01-16.
    EXPECT_EQ(r.out, "2028-01-16\n1904-01-02\n1904-02-29\n2958465.99998\n");  // the last is past 9999

    // Formulas by their cached results; errors by their texts.
    r = run({"get", Data + "/typed_gnumeric.xls", "D1", "D3", "D6", "D7", "D8", "D9", "D10", "D11", "D12", "--types"});
    EXPECT_EQ(r.status, 0) << r.err;
    // An error stored in a cell and one that a formula gave print alike; only the type tells them
    // apart. D8 holds a formula whose result is an empty text, so its value is empty but its type
    // is not blank.
    EXPECT_EQ(r.out, "TRUE\tboolean\n#DIV/0!\terror\n#DIV/0!\tformula:error\nTRUE\tformula:boolean\n\tformula:text\n"
                     "45306\tformula:number\nabcdef\tformula:text\n#N/A\tformula:error\n"
                     "0.6666666666666666\tformula:number\n");
    r = run({"get", Data + "/typed_xlwt.xls", "D3", "D4", "D5", "D6", "D7", "D8", "D9", "D13", "D14", "D15"});
    EXPECT_EQ(r.out, "#NULL!\n#DIV/0!\n#VALUE!\n#REF!\n#NAME?\n#NUM!\n#N/A\n0.30000000000000004\n1e+20\n-0.125\n");
    r = run({"get", Data + "/typed_gnumeric.xls", "D1", "D6", "D7", "D8", "--library-texts", "--markers"});
    // The library's texts keep less: the boolean is empty, every error result of a formula is
    // ERROR, and a true result is 1.
    EXPECT_EQ(r.out, "\t#BOOLERR\nERROR\t#FORMULA\n1\t#FORMULA\n\t#FORMULA\n");
}

TEST_F(CliProgram, DumpAsJson) {
    REQUIRE_CELL_READING();
    const std::string book = WriteAwkwardBook(work + "/awkward.xls");
    Result r = run({"dump", book, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A blank cell is null, numbers and booleans stand without quotes, and every row has an entry
    // for each column of the range.
    EXPECT_EQ(r.out, "{\"sheet\": \"It's here\", \"range\": \"A1:E3\", \"rows\": [\n"
                     "  [\"plain\", \"a,b\", \"say \\\"hi\\\"\", \"tab\\there\", \"two\\nlines\"],\n"
                     "  [7, null, 8, true, \"back\\\\slash\"],\n"
                     "  [\"Àáâ ¨\", null, null, null, null]\n]}\n");  // UTF-8 of the 8-bit text
    r = run({"dump", book, "It's here", "--json", "--encoding", "cp1251"});
    EXPECT_NE(r.out.find("[\"Абв Ё\", null, null, null, null]"), std::string::npos) << r.out;
    r = run({"dump", Data + "/demo_book.xls", "Empty", "--json"});
    // Unlike the tab-separated form, an empty sheet still prints a complete object, so a JSON
    // reader always has something to parse.
    EXPECT_EQ(r.out, "{\"sheet\": \"Empty\", \"range\": null, \"rows\": []}\n");
    r = run({"dump", Data + "/typed_xlwt.xls", "--json"});
    // A date becomes an object with both its ISO text and its serial, so no reader has to compute
    // one from the other. An error is an object as well, which keeps it apart from a text of the
    // same letters.
    EXPECT_TRUE(r.out.starts_with("{\"sheet\": \"Typed\", \"range\": \"A1:D20\", \"rows\": [\n"
                                  "  [\"yyyy-mm-dd\", {\"date\": \"2024-01-15T00:00:00\", \"serial\": 45306}, null, true],\n"
                                  "  [\"yyyy-mm-dd hh:mm\", {\"date\": \"2024-01-15T13:45:00\", \"serial\": 45306.5729166667}, "
                                  "null, false],\n"
                                  "  [\"hh:mm:ss\", {\"date\": \"13:45:00\", \"serial\": 0.5729166667}, null, {\"error\": "
                                  "\"#NULL!\"}],\n"))
        << r.out;
    r = run({"dump", Data + "/typed_xlwt.xls", "--json", "--dates", "serial"});
    // With serial dates the object goes away and a plain number takes its place.
    EXPECT_NE(r.out.find("[\"yyyy-mm-dd\", 45306, null, true]"), std::string::npos) << r.out;
}

TEST_F(CliProgram, SetTakesWhatGetPrints) {
    REQUIRE_CELL_WRITING();
    const std::string book = copy("three_sheets.xls");
    // One value for each rule of ReadTypedValue, now through the whole program. A date such as
    // 2024-01-15 is not recognised and is stored as text, as are 1,5 and the overflowing 1e999.
    Result r = run({"set", book, "A1=1e5", "A2=+5", "A3=1.5E+20", "A4=TRUE", "A5=false", "A6='0042", "A7=0042",
                    "A8=-0.125", "A9=2024-01-15", "A10=1,5", "A11=.5", "A12=1e999", "A13=", "-o", "out.xls"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> cells = {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9", "A10", "A11", "A12", "A13"};
    std::vector<std::string> args{"get", "out.xls", "--types"};
    args.insert(args.end(), cells.begin(), cells.end());
    r = run(args);
    EXPECT_EQ(r.out, "100000\tnumber\n5\tnumber\n1.5e+20\tnumber\nTRUE\tboolean\nFALSE\tboolean\n0042\ttext\n"
                     "42\tnumber\n-0.125\tnumber\n2024-01-15\ttext\n1,5\ttext\n0.5\tnumber\n1e999\ttext\n\tblank\n");
    // What get prints, set takes back to the same values.
    std::vector<std::string> again{"set", "out.xls", "-o", "again.xls"};
    size_t start = 0;
    for (const std::string& cell : cells) {
        const size_t end = r.out.find('\n', start);
        // Takes the part in front of the tab as the value; the type behind it is dropped. The
        // blank of A13 gives an empty value, which set stores as a blank again.
        const std::string value = r.out.substr(start, r.out.find('\t', start) - start);
        start = end + 1;
        // get prints the text 0042 without its apostrophe. Given back like that it would turn into
        // the number 42, so the apostrophe is added again for this cell.
        if (cell == "A6") again.push_back(cell + "='" + value);  // a text that looks like a number
        else again.push_back(cell + "=" + value);
    }
    ASSERT_EQ(run(again).status, 0);
    // Element 1 is the file name, so the same get command now reads the second workbook and must
    // print the same output.
    args[1] = "again.xls";
    EXPECT_EQ(run(args).out, r.out);

    // --text stores everything as typed; --library-texts as the library classifies a text.
    r = run({"set", book, "A1=0042", "A2=TRUE", "A3=", "--text", "-o", "text.xls"});
    EXPECT_EQ(r.status, 0) << r.err;
    // With --text an empty value is an empty text and not a blank: A3 has the type text.
    EXPECT_EQ(run({"get", "text.xls", "A1", "A2", "A3", "--types"}).out, "0042\ttext\nTRUE\ttext\n\ttext\n");
    r = run({"set", book, "A1=1e5", "A2=TRUE", "A3=0042", "--library-texts", "-o", "library.xls"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The library's own rule differs from the typed one: 1e5 and TRUE are texts to it, while 0042
    // is a number.
    EXPECT_EQ(run({"get", "library.xls", "A1", "A2", "A3", "--types"}).out, "1e5\ttext\nTRUE\ttext\n42\tnumber\n");
    // Returns without a skip, since the checks above have already run and their result should
    // count.
    if (!PythonHas("xlrd")) return;
    EXPECT_EQ(XlrdCells(work + "/out.xls", {"0,0,0", "0,2,0", "0,3,0", "0,4,0", "0,5,0"}),
              (std::vector<std::string>{"number 100000.0", "number 1.5e+20", "bool 1", "bool 0", "text '0042'"}));
}

// A sheet whose second row block starts with a shared string past the table: the dump prints
// the rows in front of it and stops there with get's message for that cell, also when the
// agreement check's last lookup (of that cell) ended on the fault; the cells read without their
// text in front of it are not taken for cells of that fault.
TEST(CliDumpInPieces, AFaultOfTheLastLookupStaysWithItsCell) {
    const std::string folder = test::MakeTemporaryDirectory();
    test::WorkbookBuilder book;
    book.sst.add("text");
    test::SheetBuilder& sheet = book.sheet("Blocks");
    for (int32_t row = 0; row < 40; ++row) {
        // Row index 32 is the first of the second block of 32 rows. Its first cell points to
        // string 99 in a table of one string, while the rows before it are plain numbers.
        if (row == 32) sheet.row(row).labelSst(0, 99).number(1, row);
        else sheet.row(row).number(0, row + 0.5).number(1, row);
    }
    const test::BuiltWorkbook built = book.build();
    const std::string path = folder + "/blocks.xls";
    kalvextest::WriteFile(path, kalvextest::CompoundFile::simple(built.stream).bytes());
    std::ostringstream cell, cellErr;
    // get on the faulty cell gives the status and the message that the dump has to repeat to the
    // letter.
    EXPECT_EQ(cli::RunCli({"get", path, "A33"}, cell, cellErr), cli::ExitRefused);
    const int workers = cli::DumpWorkers;
    const size_t cellsForWorkers = cli::DumpCellsForWorkers;
    // Once on a single thread and once with two workers. As above, the threshold makes sure that
    // the small sheet really takes the path chosen.
    for (const int threads : {0, 2}) {
        cli::DumpWorkers = threads;
        cli::DumpCellsForWorkers = threads > 0 ? 0 : SIZE_MAX;
        std::ostringstream out, err;
        EXPECT_EQ(cli::RunCli({"dump", path, "1", "--csv"}, out, err), cli::ExitRefused) << threads;
        const std::string printed = out.str();
        EXPECT_TRUE(printed.starts_with("0.5,0\r\n1.5,1\r\n")) << printed.substr(0, 40);
        // Exactly the 32 rows of the first block, with nothing of the row that holds the fault,
        // although its second cell could be read.
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 32) << threads;
        EXPECT_EQ(err.str(), cellErr.str()) << threads;
    }
    // The settings are global to the process; the checks since their change are all EXPECT, so
    // this is reached after a failure too.
    cli::DumpWorkers = workers;
    cli::DumpCellsForWorkers = cellsForWorkers;
    test::RemoveDirectory(folder);
}

}  // namespace
}  // namespace kalvex
