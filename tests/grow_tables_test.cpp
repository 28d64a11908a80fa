// Tests of GrowTables: workbooks past the fixed tables, 40 sheets and an SST of 150,000 strings
// in some 300 CONTINUE records, made at test time by tests/data/make_large_workbooks.py with
// gnumeric's ssconvert and saved again by LibreOffice. Without the setting they are refused as
// before; with it every cell reads as python3-xlrd reads it, the listings and the demo's
// prompts cover every sheet, and writes survive a save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/dialogue.h"
#include "kalvex/workbook.h"
#include "support/biff_builder.h"
#include "support/offset_checker.h"
#include "support/scratch_folder.h"
#include "support/xlrd_reference.h"

namespace kalvex {
namespace {

namespace fs = std::filesystem;

// The shell's exit status is the answer: `command -v` returns 0 when it finds the command, and its
// output is thrown away. The name is pasted in unquoted, so it has to be a single plain word.
bool Have(const char* command) { return std::system((std::string("command -v ") + command + " >/dev/null 2>&1").c_str()) == 0; }

// Holds the switches for one scope and puts them back when it ends, also when a failed ASSERT
// leaves the test early. GrowSheets is not among them, so a test that turns it on has to turn it
// off itself.
struct Settings {
    bool grow = GrowTables, keep = KeepStreams;
    // The member initializers run before this body, so `grow` holds the earlier value and not the
    // true set here.
    Settings() { GrowTables = true; }
    ~Settings() {
        GrowTables = grow;
        KeepStreams = keep;
        xlsClose();
    }
};

// The generator, the tests and the library all use bare file names, so they have to share one
// current directory for a whole test.
class GrowTablesTest : public ::testing::Test {
protected:
    // A skip returns from SetUp at once and the test body does not run, so a body can count on
    // both tools and on `scratch` being filled.
    void SetUp() override {
        if (!Have("ssconvert")) GTEST_SKIP() << "gnumeric's ssconvert is not installed";
        if (std::system("/usr/bin/python3 -c 'import xlrd' 2>/dev/null") != 0) GTEST_SKIP() << "python3-xlrd is not installed";
        scratch.emplace("kalvex-grow");
    }

    // The workbooks of one kind in the scratch folder: ssconvert's, and LibreOffice's when
    // soffice is installed.
    std::vector<std::string> Make(const std::string& kind) {
        // KALVEX_SOURCE_DIR has to be a string literal, because it is joined to its neighbours at
        // compile time. The single quotes keep a path with spaces as one argument.
        const std::string command = "/usr/bin/python3 '" KALVEX_SOURCE_DIR "/tests/data/make_large_workbooks.py' . --only " + kind;
        // An ASSERT needs a function that returns void, so a failed script is recorded here and
        // the function goes on. With no files made, the callers' loops run zero times and this
        // check is what fails the test.
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::vector<std::string> files;
        for (const std::string& name : {kind + ".xls", "lo_" + kind + ".xls"})
            if (fs::exists(name)) files.push_back(name);
        return files;
    }

    // Optional, so that the folder is made only after the tool checks have passed; it goes away
    // with the fixture.
    std::optional<test::ScratchFolder> scratch;
};

// `sheet` counts from 0 here while the library counts from 1: index 39 is the library's sheet 40.
// A cell the reader did not report comes back as a default ReferenceCell, but a sheet index out of
// range throws.
test::ReferenceCell CellOf(const std::vector<test::ReferenceSheet>& sheets, size_t sheet, int row, int col) {
    const auto found = sheets.at(sheet).cells.find({row, col});
    return found == sheets.at(sheet).cells.end() ? test::ReferenceCell{} : found->second;
}

// Every cell xlrd reports, read through the library: the number that differ, with the first few.
std::string Disagreements(const std::vector<test::ReferenceSheet>& reference, int64_t& compared) {
    // Stays empty only when every sheet name and cell agrees. `compared` is added to and never
    // reset, so the caller sets it to 0 first.
    std::string report;
    int differ = 0;
    for (size_t s = 0; s < reference.size(); ++s) {
        const auto sheet = static_cast<int32_t>(s + 1);
        if (xlsSheetName(sheet) != reference[s].name) report += "sheet " + std::to_string(sheet) + " name\n";
        for (const auto& [at, cell] : reference[s].cells) {
            const std::string text = xlsGetCell(sheet, at.first, at.second);
            ++compared;
            // LastError belongs to the latest library call, so it is compared before another cell
            // is read.
            if (test::SameCell(cell, text, LastError)) continue;
            if (++differ <= 5)
                report += "sheet " + std::to_string(sheet) + " (" + std::to_string(at.first) + "," +
                          std::to_string(at.second) + "): '" + text + "' [" + LastError + "] xlrd '" + cell.text + "'\n";
        }
    }
    return differ == 0 ? report : report + std::to_string(differ) + " cells differ";
}

TEST_F(GrowTablesTest, FortySheets) {
    for (const std::string& file : Make("forty_sheets")) {
        SCOPED_TRACE(file);
        {
            // The constructor turns GrowTables on, so the setting is cleared after it. The block
            // ends before `grown` is made, so that one saves the restored value.
            Settings fixed;
            GrowTables = false;
            EXPECT_EQ(xlsOpen(file), -1);
            EXPECT_EQ(LastError, "Too many sheets");
        }
        Settings grown;
        const auto reference = test::XlrdCells(file);
        ASSERT_TRUE(reference.has_value());
        ASSERT_EQ(reference->size(), 40u);
        ASSERT_EQ(xlsOpen(file), 40) << LastError;
        int64_t compared = 0;
        EXPECT_EQ(Disagreements(*reference, compared), "");
        // 40 sheets of 12 rows and 4 columns make 1920 cells; rows count from 0, hence the last
        // row 11 below.
        EXPECT_EQ(compared, 40 * 12 * 4);
        EXPECT_EQ(xlsSheetName(40), "Sheet 40");
        EXPECT_EQ(xlsLastRow(40), 11);
        EXPECT_EQ(xlsSheetName(41), "");
        EXPECT_EQ(xlsGetCell(41, 0, 0), "");
        EXPECT_EQ(LastError, "Sheet index too big");
        const std::string listing = xlsListSheets();
        EXPECT_NE(listing.find("\r\nSheet 40\r\n"), std::string::npos);
        EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 2 * 41);

        // Writes on the last sheets, a save, and the file read again by both readers.
        ASSERT_GE(xlsPutCell(40, 0, 0, "77.5"), 0) << LastError;
        ASSERT_GE(xlsPutCell(33, 11, 3, "changed"), 0) << LastError;
        ASSERT_GE(xlsPutCell(40, 5, 1, ""), 0) << LastError;
        // With GrowSheets on, a sheet past the fixed tables grows too.
        const int64_t lastBefore = xlsLastRow(38);
        {
            // A refused write has to leave the stream byte for byte as it was.
            const test::Bytes before = test::StreamBytes();
            EXPECT_LT(xlsPutCell(38, 100, 2, "far"), 0);
            EXPECT_EQ(test::StreamBytes(), before);
            GrowSheets = true;
            EXPECT_GT(xlsPutCell(38, 100, 2, "far"), 0) << LastError;
            GrowSheets = false;
            EXPECT_EQ(xlsGetCell(38, 100, 2), "far");
            EXPECT_EQ(xlsLastRow(38), 100);
            EXPECT_TRUE(test::CheckOffsets().ok()) << test::CheckOffsets().text();
            // Opening the file again drops the grown row, which was never saved, and with it the
            // three earlier writes; they are therefore repeated below.
            ASSERT_EQ(xlsOpen(file), 40) << LastError;
            EXPECT_EQ(xlsLastRow(38), lastBefore);
            ASSERT_GE(xlsPutCell(40, 0, 0, "77.5"), 0) << LastError;
            ASSERT_GE(xlsPutCell(33, 11, 3, "changed"), 0) << LastError;
            ASSERT_GE(xlsPutCell(40, 5, 1, ""), 0) << LastError;
        }
        // The first pass saves the workbook already open with its writes. The second starts from
        // the source file again, since saved.xls is open by then and KeepStreams has to be set
        // before the open.
        for (const bool keep : {false, true}) {
            KeepStreams = keep;
            if (keep) {  // the streams are kept from the open
                ASSERT_EQ(xlsOpen(file), 40);
                ASSERT_GE(xlsPutCell(40, 0, 0, "77.5"), 0);
                ASSERT_GE(xlsPutCell(33, 11, 3, "changed"), 0);
                ASSERT_GE(xlsPutCell(40, 5, 1, ""), 0);
            }
            ASSERT_GT(xlsSave("saved.xls"), 0) << LastError;
            ASSERT_EQ(xlsOpen("saved.xls"), 40) << LastError;
            EXPECT_EQ(xlsGetCell(40, 0, 0), "77.50");  // an RK of hundredths
            EXPECT_EQ(xlsGetCell(33, 11, 3), "changed");
            EXPECT_EQ(xlsGetCell(40, 5, 1), "");
            EXPECT_EQ(LastError, "#BLANK");
            auto after = test::XlrdCells("saved.xls");
            ASSERT_TRUE(after.has_value());
            EXPECT_EQ(CellOf(*after, 39, 0, 0).number, 77.5);
            EXPECT_EQ(CellOf(*after, 32, 11, 3).text, "changed");
            EXPECT_EQ(CellOf(*after, 39, 5, 1).kind, "empty");
            (*after)[39].cells.erase({0, 0});
            (*after)[32].cells.erase({11, 3});
            (*after)[39].cells.erase({5, 1});
            // The three written cells are taken out of the original's reference, and all the
            // others must read from the saved file as before: 1920 - 3 = 1917 cells.
            auto expected = *reference;
            expected[39].cells.erase({0, 0});
            expected[32].cells.erase({11, 3});
            expected[39].cells.erase({5, 1});
            compared = 0;
            EXPECT_EQ(Disagreements(expected, compared), "");
        }
    }
}

TEST_F(GrowTablesTest, OneHundredFiftyThousandStrings) {
    for (const std::string& file : Make("many_strings")) {
        SCOPED_TRACE(file);
        {
            Settings fixed;
            GrowTables = false;
            EXPECT_EQ(xlsOpen(file), -1);
            EXPECT_EQ(LastError, "255 too small");
        }
        Settings grown;
        const auto reference = test::XlrdCells(file);
        ASSERT_TRUE(reference.has_value());
        ASSERT_EQ(xlsOpen(file), 1) << LastError;
        EXPECT_EQ(SstStringCount, 150000);
        // SstLastBlock is an index from 0, so the listing's block count is one higher: a last
        // block of 299 would be listed as 300.
        EXPECT_GT(SstLastBlock, 255);
        int64_t compared = 0;
        EXPECT_EQ(Disagreements(*reference, compared), "");
        EXPECT_EQ(compared, 50000 * 4);  // xlrd gives every cell of A1:D50000
        // The listing names every block; their string counts add up to the table's.
        const std::string listing = xlsListSst();
        // A search backwards from position 0 can match only at the start, so this tests a prefix.
        EXPECT_EQ(listing.rfind("No. SST blocks=" + std::to_string(SstLastBlock + 1) + " Strings in SST=150000\r\n", 0), 0u);
        int64_t total = 0;
        size_t blocks = 0;
        // Each count ends in a space and a carriage return ends the row. For "500 498 \r", `at`
        // goes 0, 4, 8 and stops with a total of 998 in 2 blocks.
        for (size_t at = listing.find("\r\n") + 2; at < listing.size() && listing[at] != '\r';) {
            const size_t space = listing.find(' ', at);
            total += std::stoll(listing.substr(at, space - at));
            ++blocks;
            at = space + 1;
        }
        EXPECT_EQ(total, 150000);
        EXPECT_EQ(blocks, static_cast<size_t>(SstLastBlock + 1));

        // Writes beside strings of the last blocks, a save, and the file read again.
        ASSERT_GE(xlsPutCell(1, 49999, 2, "last"), 0) << LastError;
        ASSERT_GE(xlsPutCell(1, 49998, 2, "12.25"), 0) << LastError;
        ASSERT_GT(xlsSave("saved.xls"), 0) << LastError;
        ASSERT_EQ(xlsOpen("saved.xls"), 1) << LastError;
        EXPECT_EQ(xlsGetCell(1, 49999, 2), "last");
        EXPECT_EQ(xlsGetCell(1, 49998, 2), "12.25");
        // An untouched neighbour must still find its own string after the save.
        EXPECT_EQ(xlsGetCell(1, 49997, 2), "text 149997 hh");
        auto after = test::XlrdCells("saved.xls");
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(CellOf(*after, 0, 49999, 2).text, "last");
        EXPECT_EQ(CellOf(*after, 0, 49998, 2).number, 12.25);
        EXPECT_EQ(CellOf(*after, 0, 49997, 2).text, "text 149997 hh");
    }
}

// The demo's prompts with the setting on: sheet numbers up to 40, a write and a grid on sheet 40.
TEST_F(GrowTablesTest, DemoPromptsCoverEverySheet) {
    Make("forty_sheets");
    Settings grown;
    // The answers in order: the workbook, then sheet 40, row 2, column 2 and the text, with zeros
    // to leave the prompts; then sheet 40 again for reading, and "copy" as the name to save under.
    // Typed rows and columns count from 1, so this write is cell (1, 1) at the end.
    const std::string script = "forty_sheets\n40\n2\n2\nwritten\n0\n0\n0\n40\n1\n1\n0\n0\n0\ncopy\n\n";
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    // The whole script is written before anything reads it, so it has to fit in the pipe's buffer.
    ASSERT_EQ(write(input[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
    // With the write end closed, a read past the script meets end of input and does not wait
    // forever.
    close(input[1]);
    const int output = open("transcript.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(output, 0);
    InputHandle = input[0];
    OutputHandle = output;
    EndOfInput = false;
    RunDialogue();
    // The standard handles go back before the descriptors are closed, so later console use does
    // not reach a closed one.
    InputHandle = 0;
    OutputHandle = 1;
    EndOfInput = false;
    close(input[0]);
    close(output);
    std::ifstream in("transcript.txt");
    const std::string transcript((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(transcript.find("No. of Sheets = 40 "), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("WRITE sheet (1 to 40, 0 to quit)= 40"), std::string::npos);
    EXPECT_NE(transcript.find("WRITE row (1 to 12, 0 to quit)= 2"), std::string::npos);
    EXPECT_NE(transcript.find("READ sheet (1 to 40, 0 to quit)= 40"), std::string::npos);
    EXPECT_NE(transcript.find("Sheet 40   A          B          C          D"), std::string::npos) << transcript;
    // Each column is 11 characters wide: "40010" is padded with six spaces, and the long text in D
    // is cut to "sheet 40 ro".
    EXPECT_NE(transcript.find("Row 2      40010      written    40012      sheet 40 ro"), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("Write Error"), std::string::npos);
    ASSERT_EQ(xlsOpen("copy.xls"), 40) << LastError;
    EXPECT_EQ(xlsGetCell(40, 1, 1), "written");
}

}  // namespace
}  // namespace kalvex
