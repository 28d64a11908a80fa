// Runs the built demo with scripted input in a temporary directory holding demo_book.xls and
// compares its output byte for byte with the transcript the dialogue must produce. Input that
// is not a terminal is echoed with CR LF, so a transcript reads as the screen would.
// demo_book.xls (tests/data/make_demo_book.py): sheet 1 "Grid" rows 1..30, columns A..H;
// sheet 2 "A sheet with a long name"; sheet 3 "Empty" with an empty used range.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "numtext/utf8.h"
#include "support/demo_runner.h"

namespace kalvex {
namespace {

using test::ProgramRun;

const std::string Demo = KALVEX_BINARY_DIR "/kalvex-demo";
const std::string Book = KALVEX_TEST_DATA "/demo_book.xls";
// What the stand-ins for library parts not yet built answer.
const std::string NotBuiltMarker = "[stub]";

const std::string Grey = "\x1b[37;40m", Green = "\x1b[92;40m", Cyan = "\x1b[96;40m",
                  Yellow = "\x1b[93;40m";

// The expected screen and the input that leads to it, built prompt by prompt.
struct Transcript {
    std::string input, expected;
    bool colours = false;

    Transcript& colour(const std::string& sequence) {
        if (colours) expected += sequence;
        return *this;
    }
    Transcript& answer(const std::string& prompt, const std::string& typed) {
        expected += prompt + typed + "\r\n";
        input += typed + "\n";
        return *this;
    }
    Transcript& line(const std::string& text) {
        expected += text + "\r\n";
        return *this;
    }
    Transcript& start() {
        if (colours) expected += "\x1b]0;Kalvex 1.3\x07";
        return line("This demo shows use of Kalvex functions in a console or GUI application.")
            .line("This demo does not check if you are overwriting/replacing a file.")
            .line("Therefore, use a *different* file name to save files as you test it.")
            .line("");
    }
    Transcript& file(const std::string& typed) {
        return colour(Cyan).answer("xls file specification (Enter to quit) = ", typed);
    }
    // Opens a file and shows its count line.
    Transcript& open(const std::string& typed, const std::string& opened, const std::string& count) {
        return file(typed).colour(Grey).line("Parsing " + opened + ", please wait...")
            .line("No. of Sheets = " + count);
    }
    Transcript& quit() { return file("").colour(""); }

    // WRITE levels: each sheet prompt sets yellow.
    Transcript& writeSheet(const std::string& typed, int sheets = 3) {
        return colour(Yellow).answer("WRITE sheet (1 to " + std::to_string(sheets) + ", 0 to quit)= ",
                                     typed);
    }
    Transcript& writeRow(const std::string& range, const std::string& typed) {
        return answer("WRITE row (" + range + ", 0 to quit)= ", typed);
    }
    Transcript& writeColumn(const std::string& typed) {
        return answer("WRITE column (1 to 256, 0 to quit)= ", typed);
    }
    Transcript& value(const std::string& typed) {
        return answer("new value (anything including null) = ", typed);
    }

    Transcript& readSheet(const std::string& typed, int sheets = 3) {
        return colour(Grey).answer("READ sheet (1 to " + std::to_string(sheets) + ", 0 to quit)= ",
                                   typed);
    }
    Transcript& readColumn(const std::string& range, const std::string& typed) {
        return answer("READ column (" + range + ", 0 to quit)= ", typed);
    }
    Transcript& readRow(const std::string& range, const std::string& typed) {
        return answer("READ row (" + range + ", 0 to quit)= ", typed);
    }
    // One grid line: header (name and letters) or a row (label and cells).
    Transcript& header(const std::string& name, const std::string& letters) {
        colour(Green);
        expected += Field(name);
        for (char letter : letters) expected += Field(std::string(1, letter));
        return line("");
    }
    Transcript& gridRow(int row, const std::vector<std::string>& cells) {
        colour(Green);
        expected += Field("Row " + std::to_string(row));
        colour(Grey);
        for (const auto& cell : cells) expected += Field(cell);
        return line("");
    }
    Transcript& save(const std::string& typed) {
        return colour(Yellow).answer("Save file name (without extension; null = no)? ", typed);
    }
    Transcript& closed() { return colour(Grey); }

    static std::string Field(const std::string& text) {
        std::string field = text.substr(0, 11);
        field.resize(11, ' ');
        return field;
    }
};

// The cells of sheet "Grid" as the demo shows them, before any change.
std::string GridCell(int row, int column) {
    if (column == 1) return std::to_string(row);
    if (row == 1 && column == 2) return "Exactly 11c";
    if (row == 1 && column == 3) return "Twelve chars";
    if (row == 1 && column == 4) return "2.5";
    return std::string(1, static_cast<char>('A' + column - 1)) + std::to_string(row);
}

Transcript& GridRows(Transcript& t, int firstRow, int lastRow, int firstColumn, int lastColumn) {
    for (int row = firstRow; row <= lastRow; ++row) {
        std::vector<std::string> cells;
        for (int column = firstColumn; column <= lastColumn; ++column)
            cells.push_back(GridCell(row, column));
        t.gridRow(row, cells);
    }
    return t;
}

class DemoTranscript : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = test::MakeTemporaryDirectory();
        std::filesystem::copy_file(Book, directory_ + "/demo_book.xls");
    }
    void TearDown() override { test::RemoveDirectory(directory_); }

    ProgramRun Run(const Transcript& t) { return test::RunProgram(Demo, directory_, t.input); }
    ProgramRun RunOnTerminal(const Transcript& t, const char* noColor) {
        return test::RunProgramOnTerminal(Demo, directory_, t.input, noColor);
    }
    static bool LibraryMissing(const ProgramRun& run) {
        return run.output.find(NotBuiltMarker) != std::string::npos;
    }
    std::string directory_;
};

#define SKIP_UNTIL_LIBRARY_BUILT(run) \
    if (LibraryMissing(run)) GTEST_SKIP() << "library open/read/write/save not built yet"

TEST_F(DemoTranscript, EmptyFileNameEndsAtOnce) {
    Transcript t;
    t.start().quit();
    const ProgramRun run = Run(t);
    EXPECT_EQ(run.output, t.expected);
    EXPECT_EQ(run.exitStatus, 0);
}

TEST_F(DemoTranscript, EndOfInputBacksOutOfEveryLevel) {
    Transcript t;
    t.start().open("demo_book", "demo_book.xls", "3 ").writeSheet("1").writeRow("1 to 30", "2");
    t.input.pop_back();  // the last answer has no line end; then the input ends
    const ProgramRun run = Run(t);
    SKIP_UNTIL_LIBRARY_BUILT(run);
    // Each prompt after the end of input reads as an empty answer.
    t.writeColumn("").writeRow("1 to 30", "").writeSheet("").readSheet("").save("").closed().quit();
    EXPECT_EQ(run.output, t.expected);
    EXPECT_EQ(run.exitStatus, 0);
}

TEST_F(DemoTranscript, MissingFileAndNamesWithAndWithoutDot) {
    Transcript t;
    t.start()
        .open("missing", "missing.xls", "-1 File not found")
        .open("missing.dat", "missing.dat", "-1 File not found")
        .open("demo_book", "demo_book.xls", "3 ")
        .writeSheet("0").readSheet("0").save("").closed()
        .quit();
    const ProgramRun run = Run(t);
    SKIP_UNTIL_LIBRARY_BUILT(run);
    EXPECT_EQ(run.output, t.expected);
}

TEST_F(DemoTranscript, ReadGridsAtStartAndEndOfUsedRange) {
    Transcript t;
    t.start().open("demo_book.xls", "demo_book.xls", "3 ").writeSheet("").readSheet("1")
        .readColumn("1 to 8", "1").readRow("1 to 30", "1").header("Grid", "ABCDEF");
    GridRows(t, 1, 20, 1, 6).readRow("1 to 30", "25").header("Grid", "ABCDEF");
    GridRows(t, 25, 30, 1, 6).readRow("1 to 30", "0").readColumn("1 to 8", "5")
        .readRow("1 to 30", "29.5").header("Grid", "EFGH");  // 29.5 rounds to the even 30
    GridRows(t, 30, 30, 5, 8).readRow("1 to 30", "0").readColumn("1 to 8", "0")
        .readSheet("2").readColumn("1 to 1", "1").readRow("1 to 1", "1")
        .header("A sheet with a long name", "A").gridRow(1, {"x"})
        .readRow("1 to 1", "0").readColumn("1 to 1", "0").readSheet("0").save("").closed().quit();
    const ProgramRun run = Run(t);
    SKIP_UNTIL_LIBRARY_BUILT(run);
    EXPECT_EQ(run.output, t.expected);
}

TEST_F(DemoTranscript, ReadRangeRefusals) {
    Transcript t;
    t.start().open("demo_book", "demo_book.xls", "3 ").writeSheet("0")
        .readSheet("4").line("No Sheet 4")
        .readSheet("3.5").line("No Sheet 4")
        .readSheet("1")
        .readColumn("1 to 8", "9").line("No Column 9")
        .readColumn("1 to 8", "1")
        .readRow("1 to 30", "31").line("No Row 31")
        .readRow("1 to 30", "word")  // not a number: 0, back one level
        .readColumn("1 to 8", "-3")
        .readSheet("3")
        .readColumn("1 to 0", "1").line("No Column 1")
        .readColumn("1 to 0", "0")
        .readSheet("").save("").closed().quit();
    const ProgramRun run = Run(t);
    SKIP_UNTIL_LIBRARY_BUILT(run);
    EXPECT_EQ(run.output, t.expected);
}

// Writes a number, a text and an empty value into row 2, saves under a new name, opens the
// copy as the next file and reads the row back.
TEST_F(DemoTranscript, WriteSaveAndOpenTheCopy) {
    Transcript t;
    t.start().open("demo_book", "demo_book.xls", "3 ")
        .writeSheet("1").writeRow("1 to 30", "2")
        .writeColumn("2").value("42")
        .writeColumn("3").value("  hello  ")
        .writeColumn("4").value("")
        .writeColumn("0").writeRow("1 to 30", "0").writeSheet("0")
        .readSheet("1").readColumn("1 to 8", "1").readRow("1 to 30", "2").header("Grid", "ABCDEF")
        .gridRow(2, {"2", "42", "  hello  ", "", "E2", "F2"});
    GridRows(t, 3, 21, 1, 6)
        .readRow("1 to 30", "0").readColumn("1 to 8", "0").readSheet("0").save("copy");
    const std::string beforeSize = t.expected;
    ProgramRun run = Run(t);
    SKIP_UNTIL_LIBRARY_BUILT(run);
    const std::string copy = test::ReadWholeFile(directory_ + "/copy.xls");
    ASSERT_FALSE(copy.empty()) << run.output;
    t.line("copy.xls size = " + std::to_string(copy.size())).closed()
        .open("copy.xls", "copy.xls", "3 ").writeSheet("0")
        .readSheet("1").readColumn("1 to 8", "2").readRow("1 to 30", "1").header("Grid", "BCDEFG")
        .gridRow(1, {"Exactly 11c", "Twelve chars", "2.5", "E1", "F1", "G1"})
        .gridRow(2, {"42", "  hello  ", "", "E2", "F2", "G2"});
    GridRows(t, 3, 20, 2, 7).readRow("1 to 30", "").readColumn("1 to 8", "").readSheet("")
        .save("").closed().quit();
    run = Run(t);
    EXPECT_EQ(run.output, t.expected);
    EXPECT_EQ(run.exitStatus, 0);
}

TEST_F(DemoTranscript, WriteToSheetOutsideTheWorkbookReachesTheLibrary) {
    Transcript t;
    t.start().open("demo_book", "demo_book.xls", "3 ")
        .writeSheet("7").writeRow("1 to 0", "1").writeColumn("1").value("5")
        .line("Write Error: Sheet index too big")
        .writeColumn("0").writeRow("1 to 0", "0").writeSheet("-2").writeRow("1 to 0", "0")
        .writeSheet("0").readSheet("0")
        .save("").closed().quit();
    const ProgramRun run = Run(t);
    SKIP_UNTIL_LIBRARY_BUILT(run);
    EXPECT_EQ(run.output, t.expected);
}

// On a terminal the title and the colour changes appear where the dialogue makes them.
TEST_F(DemoTranscript, ColoursOnATerminal) {
    Transcript t;
    t.colours = true;
    t.start().open("demo_book", "demo_book.xls", "3 ").writeSheet("1")
        .writeRow("1 to 30", "0").writeSheet("0")
        .readSheet("2").readColumn("1 to 1", "1").readRow("1 to 1", "1")
        .header("A sheet with a long name", "A").gridRow(1, {"x"}).readRow("1 to 1", "0")
        .readColumn("1 to 1", "0").readSheet("0").save("").closed().quit();
    t.expected += "\x1b[0m";  // the terminal's own colours come back at the end
    const ProgramRun run = RunOnTerminal(t, nullptr);
    SKIP_UNTIL_LIBRARY_BUILT(run);
    EXPECT_EQ(run.output, t.expected);
    EXPECT_EQ(run.exitStatus, 0);
}

TEST_F(DemoTranscript, TerminalWithNoColorGetsOnlyTheTitle) {
    Transcript t;
    t.start().open("missing", "missing.xls", "-1 File not found").quit();
    const ProgramRun run = RunOnTerminal(t, "1");
    SKIP_UNTIL_LIBRARY_BUILT(run);
    EXPECT_EQ(run.output, "\x1b]0;Kalvex 1.3\x07" + t.expected);
}

TEST_F(DemoTranscript, TerminalColoursWithoutAWorkbook) {
    Transcript t;
    t.colours = true;
    t.start().quit();
    t.expected += "\x1b[0m";
    EXPECT_EQ(RunOnTerminal(t, "").output, t.expected);
}

// At a terminal whose locale is UTF-8 the demo reads and shows UTF-8: a Cyrillic sheet and a
// value typed in UTF-8 (with two wide CJK characters) keep the grid aligned, each field 11
// columns on screen.
TEST_F(DemoTranscript, Utf8TerminalShowsAnAlignedGrid) {
    std::filesystem::copy_file(KALVEX_TEST_DATA "/unicode_lo.xls", directory_ + "/unicode_lo.xls");
    const std::vector<std::string> answers = {
        "unicode_lo", "2", "1", "3", "Ёлка 中文 end", "0", "0", "0",  // WRITE Кириллица!C1
        "2", "1", "1", "0", "0", "0", "", ""};                        // READ it from A1, no save
    const ProgramRun run = test::RunProgramTyping(Demo, directory_, answers, {{"LANG", "C.UTF-8"}, {"LC_ALL", ""}});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_NE(run.output.find("Кириллица  A          B          C          \r\n"
                              "Row 1      Müller     0          Ёлка 中文 e\r\n"
                              "Row 2      café crème 1          Кириллица c\r\n"),
              std::string::npos)
        << run.output;
    // Every grid line is four fields wide on screen.
    size_t lines = 0;
    for (size_t start = run.output.find("Кириллица  A"); start != std::string::npos && lines < 15; ++lines) {
        const size_t end = run.output.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        int32_t columns = 0;
        char32_t c = 0;
        for (size_t pos = start; pos < end && NextUtf8(run.output, pos, c);) columns += CharacterColumns(c);
        EXPECT_EQ(columns, 44) << run.output.substr(start, end - start);
        start = end + 2;
    }
    EXPECT_EQ(lines, 15u);  // the header and 14 rows
}

}  // namespace
}  // namespace kalvex
