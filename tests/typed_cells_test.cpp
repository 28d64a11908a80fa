// Typed cells: what CellContent says about each kind of cell record, the number formats and
// the date system read from the globals, serial dates, the one-pass reader against the lookup
// of every cell, the typed writes, and the tool's JSON dump of every workbook of tests/data and
// the shared corpus against python3-xlrd's typed values.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.h"
#include "kalvex/cell_types.h"
#include "kalvex/workbook.h"
#include "support/biff_builder.h"
#include "support/compound_builder.h"

namespace kalvex::test {
namespace {

namespace fs = std::filesystem;

const std::string Python = "/usr/bin/python3";
// The script is run in three ways below: "dates" reads serials from its standard input, while
// "formats" and "cells" take a workbook's path.
const std::string CompareTool = std::string(KALVEX_SOURCE_DIR) + "/tests/tools/xlrd_typed_compare.py";

// The files of tests/data come first and the corpus is appended, so a corpus without workbooks
// leaves just the former.
std::vector<std::string> AllWorkbooks() {
    std::vector<std::string> files = Workbooks(KALVEX_TEST_DATA);
    const std::vector<std::string> corpus = Workbooks(KALVEX_CORPUS_DIR);
    files.insert(files.end(), corpus.begin(), corpus.end());
    return files;
}

// Closes the quoted word around a quote inside it, so that a path like it's.xls reaches the shell
// as a single argument, spaces included.
std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The standard output of a shell command, with `input` on its standard input; ok is false
// when it does not exit with 0.
std::string CommandOutput(const std::string& command, bool& ok, const std::string& input = "") {
    // The file is written even for empty input, so the command meets an end of file instead of
    // waiting on the terminal. The process id in the name keeps test processes running side by
    // side apart. The inner block closes the stream, which flushes it before the shell opens the
    // file.
    const fs::path in = fs::temp_directory_path() / ("kalvex-typed-input-" + std::to_string(::getpid()));
    { std::ofstream(in, std::ios::binary) << input; }
    // The redirection is appended to the end of the command text, so it applies to the last
    // command in it. The callers pass one simple command each.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " < " + Quoted(in.string())).c_str(), "r"), pclose);
    std::string output;
    if (pipe) {
        char chunk[65536];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0;) output.append(chunk, n);
    }
    // A pipe that did not open leaves ok false. Otherwise pclose waits for the command to end, so
    // the input file can be removed after this line, and releasing the pointer first prevents a
    // second close.
    ok = pipe && pclose(pipe.release()) == 0;
    fs::remove(in);
    return output;
}

// Imports the module in a separate interpreter; a missing python3 and a missing xlrd both end with
// a status other than 0, and the tests that need the reference then skip.
bool XlrdAvailable() {
    bool ok = false;
    CommandOutput(Python + " -c 'import xlrd'", ok);
    return ok;
}

// Numbers are compared by their bits: 0.0 and -0.0 count as different, and a NaN equals a NaN of
// the same bits, neither of which == would give.
bool SameContent(const CellContentState& a, const CellContentState& b) {
    return a.type == b.type && a.formula == b.formula && std::bit_cast<uint64_t>(a.number) == std::bit_cast<uint64_t>(b.number) &&
           a.boolean == b.boolean && a.errorCode == b.errorCode && a.emptyText == b.emptyText && a.xf == b.xf &&
           a.formatIndex == b.formatIndex && a.dateType == b.dateType;
}

// Used in failure messages only. It leaves out emptyText, so two contents that SameContent tells
// apart by that field alone read the same here.
std::string Describe(const CellContentState& c) {
    return "type " + std::to_string(static_cast<int>(c.type)) + " formula " + std::to_string(c.formula) + " number " +
           std::to_string(c.number) + " boolean " + std::to_string(c.boolean) + " error " + std::to_string(c.errorCode) +
           " xf " + std::to_string(c.xf) + " format " + std::to_string(c.formatIndex) + " date " +
           std::to_string(static_cast<int>(c.dateType));
}

// ---------------------------------------------------------------------------------------------
// Number formats and the date system
// ---------------------------------------------------------------------------------------------

TEST(DateFormats, FormatCodesByTheirLetters) {
    // Codes are char16_t because some of them hold characters outside 8 bits, such as the year,
    // month and day signs in quotes.
    struct Case {
        const char16_t* code;
        DateType type;
    };
    const Case cases[] = {
        {u"yyyy-mm-dd", DateType::Date},
        {u"d-mmm-yy", DateType::Date},
        {u"mmm", DateType::Date},              // m alone is the month
        {u"hh:mm:ss", DateType::Time},
        {u"mm:ss", DateType::Time},            // m before s is minutes
        {u"[h]:mm", DateType::Time},           // elapsed hours
        {u"[mm]:ss", DateType::Time},
        {u"h:mm AM/PM", DateType::Time},
        {u"yyyy-mm-dd hh:mm", DateType::DateTime},
        {u"m/d/yy h:mm", DateType::DateTime},
        {u"[$-409]dddd, mmmm d, yyyy", DateType::Date},
        {u"yyyy\"\u5E74\"m\"\u6708\"d\"\u65E5\"", DateType::Date},
        {u"General", DateType::None},
        {u"@", DateType::None},
        {u"0.00", DateType::None},
        {u"#,##0.00;[Red]-#,##0.00", DateType::None},  // [Red] is a colour
        {u"0.0 \"days\"", DateType::None},            // quoted letters do not count
        {u"\"Total: \"0", DateType::None},
        {u"0\\h", DateType::None},                    // an escaped letter neither
        {u"0_m", DateType::None},
        {u"# ?/?", DateType::None},
        {u"0.00E+00", DateType::None},
        {u"mm:ss.0", DateType::Time},                 // 4 letters against 1 placeholder
        {u"", DateType::None},
    };
    for (const Case& c : cases) {
        const std::u16string code = c.code;
        // The conversion to 8-bit characters serves the failure message alone and cuts wide
        // characters; the code under test gets the full 16-bit text.
        EXPECT_EQ(FormatCodeDateType(code), c.type) << std::string(code.begin(), code.end());
    }
}

// A workbook whose globals hold a DATEMODE record, FORMAT records (one of them 16-bit, one
// replacing built-in format 14) and XF records 0..6, and a sheet with one cell of each kind.
BuiltWorkbook TypedBook(uint16_t dateMode) {
    // An XF is known by its position among the XF records, so the order of the format list further
    // down fixes which XF number the cells must use: the second entry, format 164, is XF 1.
    WorkbookBuilder book;
    for (const Bytes& record : {Datemode(dateMode), Format(164, "yyyy-mm-dd"), Format(165, "0.00 \"h\""),
                                FormatWide(166, u"hh:mm"), Format(14, "0.00")})
        PutBytes(book.globalsBeforeBoundsheets, record);
    // XF 0: General, 1: 164 (date), 2: 165 (no date), 3: 166 (time), 4: built-in 22 (date-time),
    // 5: 14 (replaced: no date), 6: built-in 46 ([h]:mm:ss)
    for (const uint16_t format : {0, 164, 165, 166, 22, 14, 46}) PutBytes(book.globalsBeforeBoundsheets, Xf(format));
    SheetBuilder& sheet = book.sheet("Typed");
    // The shared text is added before the row is built because the LABELSST cell stores the index
    // that add returns.
    const int hello = book.sst.add("hello");
    // The last argument of the numeric cells is their XF. 350 hundredths is the value 3.5, which
    // the expected table shows as the text "3.50" with the number 3.5.
    sheet.row(0).number(0, 45306, 1).rkInt(1, 7, 2).rk(2, RkHundredths(350), 3).labelSst(3, hello).label(4, "label");
    // The two BOOLERR cells differ in their flag: the first holds the boolean 1, the second the
    // error code 7. XF 4 appears on both a blank and a number, which shows that a date format
    // alone does not make a blank cell a date.
    sheet.row(1).boolErr(0, 1).boolErr(1, 0x07, true).blank(2, 4).number(3, 45306.5, 4).number(4, 1.5, 5);
    sheet.row(2).formula(0, 45306.25, 1).formulaText(1, "text").formulaBool(2, true).formulaError(3, 0x2A)
        .raw(FormulaSpecial(2, 4, 6, 3));
    Bytes unknown;  // a record of a code no cell has, with a cell's row, column and XF
    // The fields are 16-bit numbers in the order row 3, column 0, XF 15, the start that cell
    // records share, so the lookup can find the record by its place without knowing its code.
    for (const uint32_t field : {3, 0, 15}) PutU16(unknown, field);
    sheet.row(3).raw(Record(0x0001, unknown), 0);
    // The MULRK fills columns 0 to 2 with XF 6 and the MULBLANK columns 3 and 4 with XF 1, so
    // column 5 is the first one without a record.
    sheet.row(4).mulRk(0, {RkInteger(1), RkDouble(0.5), RkInteger(3)}, 6).mulBlank(3, 2, 1);
    return book.build();
}

// Each lookup leaves its findings in the module-level CellContent, which is then compared field by
// field with a table row for the same cell of TypedBook.
TEST(TypedCells, EachRecordKindDescribed) {
    ASSERT_EQ(OpenStream(TypedBook(0).stream), 1);
    EXPECT_EQ(xlsDateMode(), 0);
    EXPECT_EQ(xlsFormatCode(164), "yyyy-mm-dd");
    EXPECT_EQ(xlsFormatCode(166), "hh:mm");
    // The code text comes from FORMAT records only, while the date type also covers built-in
    // formats: 20 has no text here and still counts as a time a few lines below.
    EXPECT_EQ(xlsFormatCode(20), "");  // built-in, no FORMAT record
    EXPECT_EQ(xlsFormatDateType(14), DateType::None);  // its FORMAT record says 0.00
    EXPECT_EQ(xlsFormatDateType(15), DateType::Date);
    EXPECT_EQ(xlsFormatDateType(20), DateType::Time);
    struct Case {
        int32_t row, col;
        const char* text;  // what xlsGetCell gives
        CellType type;
        bool formula;
        double number;
        bool boolean;
        uint8_t error;
        int32_t xf, format;
        DateType date;
    };
    // Cells built without an XF carry 15, which lies past the XF records 0 to 6, and are expected
    // to report format 0. A date type is expected on numbers only: the blank at (4,3) has the date
    // format 164 and still gives None.
    const Case cases[] = {
        {0, 0, "45306", CellType::Number, false, 45306, false, 0, 1, 164, DateType::Date},
        {0, 1, "7", CellType::Number, false, 7, false, 0, 2, 165, DateType::None},
        {0, 2, "3.50", CellType::Number, false, 3.5, false, 0, 3, 166, DateType::Time},
        {0, 3, "hello", CellType::Text, false, 0, false, 0, 15, 0, DateType::None},
        {0, 4, "label", CellType::Text, false, 0, false, 0, 15, 0, DateType::None},
        {1, 0, "", CellType::Boolean, false, 0, true, 0, 15, 0, DateType::None},
        {1, 1, "", CellType::Error, false, 0, false, 0x07, 15, 0, DateType::None},
        {1, 2, "", CellType::Blank, false, 0, false, 0, 4, 22, DateType::None},
        {1, 3, "45306.5", CellType::Number, false, 45306.5, false, 0, 4, 22, DateType::DateTime},
        {1, 4, "1.5", CellType::Number, false, 1.5, false, 0, 5, 14, DateType::None},
        {2, 0, "45306.25", CellType::Number, true, 45306.25, false, 0, 1, 164, DateType::Date},
        {2, 1, "text", CellType::Text, true, 0, false, 0, 15, 0, DateType::None},
        {2, 2, "1", CellType::Boolean, true, 0, true, 0, 15, 0, DateType::None},
        {2, 3, "ERROR", CellType::Error, true, 0, false, 0x2A, 15, 0, DateType::None},
        {2, 4, "ERROR", CellType::Text, true, 0, false, 0, 6, 46, DateType::None},  // the empty text
        {3, 0, "", CellType::Other, false, 0, false, 0, 15, 0, DateType::None},
        {4, 0, "1", CellType::Number, false, 1, false, 0, 6, 46, DateType::Time},
        {4, 1, "0.5", CellType::Number, false, 0.5, false, 0, 6, 46, DateType::Time},
        {4, 2, "3", CellType::Number, false, 3, false, 0, 6, 46, DateType::Time},
        {4, 3, "", CellType::Blank, false, 0, false, 0, 1, 164, DateType::None},
        {4, 4, "", CellType::Blank, false, 0, false, 0, 1, 164, DateType::None},
        {4, 5, "", CellType::NoRecord, false, 0, false, 0, 0, 0, DateType::None},
    };
    for (const Case& c : cases) {
        const std::string where = std::to_string(c.row) + "," + std::to_string(c.col);
        // The lookup has to come first, since it fills the state that the checks below read. The
        // reference taken next is to that live state, so it holds this cell's values only until
        // the next lookup.
        EXPECT_EQ(xlsGetCell(1, c.row, c.col), c.text) << where;
        const CellContentState& got = CellContent;
        EXPECT_EQ(got.type, c.type) << where;
        EXPECT_EQ(got.formula, c.formula) << where;
        EXPECT_EQ(got.number, c.number) << where;
        EXPECT_EQ(got.boolean, c.boolean) << where;
        EXPECT_EQ(got.errorCode, c.error) << where;
        EXPECT_EQ(got.xf, c.xf) << where;
        EXPECT_EQ(got.formatIndex, c.format) << where;
        EXPECT_EQ(got.dateType, c.date) << where;
        // Only the formula at (2,4) sets this flag. Its text reads "ERROR" like that of the error
        // formula at (2,3), so type and emptyText are what tell the two apart.
        EXPECT_EQ(got.emptyText, c.row == 2 && c.col == 4) << where;
    }
    // The last case was a cell without a record, whose errorCode is 0. That number is itself an
    // error value, so errorCode has a meaning only when the type is Error.
    EXPECT_STREQ(xlsErrorText(CellContent.errorCode), "#NULL!");
    xlsGetCell(1, 2, 3);
    EXPECT_STREQ(xlsErrorText(CellContent.errorCode), "#N/A");
    // A code that is not an error value gives an empty string and not a null pointer, which
    // callers may print as it is.
    EXPECT_STREQ(xlsErrorText(0x2B), "");

    // The same workbook in the 1904 date system; a new open reads the globals again.
    ASSERT_EQ(OpenStream(TypedBook(1).stream), 1);
    // Only the DATEMODE value differs from the first book, so a 0 here would mean that the globals
    // of the earlier stream were still remembered.
    EXPECT_EQ(xlsDateMode(), 1);
    xlsClose();
    EXPECT_EQ(xlsDateMode(), 0);
}

// Covers both date systems at their ends, around the leap day that the 1900 system counts, and
// where rounding to whole seconds carries over.
TEST(DateFormats, SerialsAsSpreadsheetsCountThem) {
    struct Case {
        double serial;
        int32_t mode;
        bool ok;
        int32_t year, month, day, hour, minute, second;
    };
    // The time of day is the fraction times 86400, rounded: 0.5729166667 gives 49500 seconds,
    // which is 13:45:00. The same day has a serial 1462 lower in the 1904 system, so 36526 there
    // becomes 35064 and the last day, 2958465, becomes 2957003.
    const Case cases[] = {
        {0, 0, true, 1900, 1, 0, 0, 0, 0},
        {1, 0, true, 1900, 1, 1, 0, 0, 0},
        {31, 0, true, 1900, 1, 31, 0, 0, 0},
        {32, 0, true, 1900, 2, 1, 0, 0, 0},
        {59, 0, true, 1900, 2, 28, 0, 0, 0},
        {60, 0, true, 1900, 2, 29, 0, 0, 0},   // the day that never was
        {61, 0, true, 1900, 3, 1, 0, 0, 0},
        {36526, 0, true, 2000, 1, 1, 0, 0, 0},
        {45306.5729166667, 0, true, 2024, 1, 15, 13, 45, 0},
        {0.5, 0, true, 1900, 1, 0, 12, 0, 0},
        {0.99999999, 0, true, 1900, 1, 1, 0, 0, 0},  // rounds to the next day
        {1.0 / 86400 / 2, 0, true, 1900, 1, 0, 0, 0, 0},  // half a second to the even 0
        {1.5 / 86400, 0, true, 1900, 1, 0, 0, 0, 2},      // one and a half to the even 2
        {2958465.99999, 0, true, 9999, 12, 31, 23, 59, 59},
        {2958466, 0, false, 0, 0, 0, 0, 0, 0},
        {-1, 0, false, 0, 0, 0, 0, 0, 0},
        {std::nan(""), 0, false, 0, 0, 0, 0, 0, 0},
        {0, 1, true, 1904, 1, 1, 0, 0, 0},
        {35064, 1, true, 2000, 1, 1, 0, 0, 0},
        {2957003, 1, true, 9999, 12, 31, 0, 0, 0},
        {2957004, 1, false, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SerialDateParts p;
        // An ASSERT, because the parts in p are worth reading only if the conversion accepted the
        // serial as the table says.
        ASSERT_EQ(xlsSerialToDate(c.serial, c.mode, p), c.ok) << c.serial;
        if (!c.ok) continue;
        // Comparing the six parts as vectors makes one check of them, and a failure prints the
        // whole date and time on both sides.
        EXPECT_EQ((std::vector<int32_t>{p.year, p.month, p.day, p.hour, p.minute, p.second}),
                  (std::vector<int32_t>{c.year, c.month, c.day, c.hour, c.minute, c.second}))
            << c.serial << " mode " << c.mode;
    }
}

// Sends the serials to the script in one run per date system and compares its answers line by
// line, which spares starting an interpreter for each number.
TEST(DateFormats, SerialsAgreeWithXlrd) {
    if (!XlrdAvailable()) GTEST_SKIP() << "python3-xlrd is not installed";
    // The fixed seed gives the same serials on every run, so a failure can be repeated.
    std::mt19937_64 random(20241225);
    for (const int32_t mode : {0, 1}) {
        std::vector<double> serials;
        for (int i = 0; i < 20000; ++i) {
            // Days start at 61, after the 1900 system's extra leap day, and end at 2958060. That
            // is valid in the 1900 system, but the 1904 system ends at 2957003, so a few serials
            // there should be refused by both sides.
            const double day = static_cast<double>(61 + random() % 2958000);
            // Every fourth serial is a whole day; the others fall on a whole millisecond of the
            // day, so many of them need rounding to a second.
            const double fraction = (i % 4 == 0) ? 0 : static_cast<double>(random() % 86400000) / 86400000.0;
            // Every fiftieth serial is a time without a day. For i = 50 that is a random fraction,
            // and for i = 100, which 4 divides too, it is exactly 0.
            serials.push_back(i % 50 == 0 ? fraction : day + fraction);
        }
        std::string input;
        for (const double s : serials) {
            char text[40];
            // 17 significant digits are enough to bring back the same double, so both sides
            // convert the identical number and a difference cannot come from the text.
            std::snprintf(text, sizeof text, "%.17g\n", s);
            input += text;
        }
        bool ok = false;
        const std::string output =
            CommandOutput(Python + " " + Quoted(CompareTool) + " dates " + std::to_string(mode), ok, input);
        ASSERT_TRUE(ok);
        std::istringstream lines(output);
        int differ = 0;
        for (const double s : serials) {
            // The line is new in each turn, so output that ends too early leaves it empty and
            // counts as a difference for every remaining serial.
            std::string line;
            std::getline(lines, line);
            SerialDateParts p;
            std::string mine = "error";
            if (xlsSerialToDate(s, mode, p)) {
                // For a serial of day 0 the reference gives zeros for the date, where
                // xlsSerialToDate gives year 1900, month 1, day 0, so the date part is replaced
                // before comparing.
                const bool timeOnly = p.days == 0;
                mine = timeOnly ? "0 0 0" : std::to_string(p.year) + " " + std::to_string(p.month) + " " + std::to_string(p.day);
                mine += " " + std::to_string(p.hour) + " " + std::to_string(p.minute) + " " + std::to_string(p.second);
            }
            // Every difference is counted, but only the first four are written out, so a general
            // fault does not flood the log with 20000 lines.
            if (mine != line && ++differ < 5) ADD_FAILURE() << s << " mode " << mode << ": " << mine << " xlrd " << line;
        }
        EXPECT_EQ(differ, 0);
    }
}

TEST(DateFormats, FormatsOfEveryWorkbookAgreeWithXlrd) {
    if (!XlrdAvailable()) GTEST_SKIP() << "python3-xlrd is not installed";
    int compared = 0, differ = 0;
    for (const std::string& path : AllWorkbooks()) {
        bool ok = false;
        const std::string output = CommandOutput(Python + " " + Quoted(CompareTool) + " formats " + Quoted(path) + " 2>/dev/null", ok);
        // Workbooks that either reader cannot open are left out. The test order matters: when the
        // script failed, xlsOpen is not called and no workbook stays open.
        if (!ok || xlsOpen(path) < 0) continue;
        std::istringstream lines(output);
        // Each record is three words: one that is read and not used, the format key and the type.
        for (std::string word, type; lines >> word;) {
            int32_t key = 0;
            lines >> key >> type;
            ++compared;
            // The script tells only dates from other formats, so Date, Time and DateTime all count
            // as a date here.
            const bool date = xlsFormatDateType(key) != DateType::None;
            if (date != (type == "date")) {
                ++differ;
                ADD_FAILURE() << fs::path(path).filename() << " format " << key << " '" << xlsFormatCode(key)
                              << "' xlrd " << type;
            }
        }
        xlsClose();
    }
    EXPECT_EQ(differ, 0);
    // Without this the test would pass when every file was skipped and nothing was compared.
    EXPECT_GT(compared, 100);
    std::printf("%d formats compared, %d differ\n", compared, differ);
}

// ---------------------------------------------------------------------------------------------
// The one-pass reader
// ---------------------------------------------------------------------------------------------

struct ScanTally {
    // cells counts the cells compared with a lookup. Those outside the sheet's stated rows or past
    // column 255 go to outside, and those on sheets whose lookups refuse go to refused; neither
    // makes the test fail.
    int cells = 0, differ = 0, outside = 0, unvisited = 0, refused = 0;
    std::vector<std::string> notes;
    // Each call raises differ, but only the first ten texts are kept, so the count stays right
    // while the report stays short.
    void note(const std::string& text) {
        ++differ;
        if (notes.size() < 10) notes.push_back(text);
    }
};

// Every cell record the scan gives against xlsGetCell of the same cell, and every cell the
// lookups find with a record against the cells the scan gave.
void CompareScanWithLookups(const std::string& name, int32_t sheet, ScanTally& tally) {
    // Filled while the copying form walks the sheet, then used for the search in the other
    // direction at the end. Keyed by row and column, it also shows a cell that the scan gives
    // twice.
    std::map<std::pair<int32_t, int32_t>, std::pair<std::string, CellContentState>> scanned;
    // The form without texts: the same cells, CellContent and record, and the text and message
    // xlsScannedCellText gives for the cell (in a walk of its own, since it sets the lookup
    // state) are the copying form's.
    struct Typed {
        int32_t row, col;
        CellContentState content;
        int32_t record;
    };
    std::vector<Typed> typedOnly;
    // The sheet is walked four times, once per way of reading, and each walk needs a new start. A
    // failed ASSERT leaves only this function, so the caller goes on with the next sheet.
    ASSERT_EQ(xlsScanSheet(sheet), 0);
    int32_t row = 0, col = 0;
    while (xlsNextCell(row, col, nullptr) > 0) typedOnly.push_back({row, col, CellContent, CellLocation.CellRecordPos});
    std::vector<std::pair<std::string, std::string>> typedTexts;
    ASSERT_EQ(xlsScanSheet(sheet), 0);
    for (std::string scannedText; xlsNextCell(row, col, nullptr) > 0;) {
        xlsScannedCellText(scannedText);
        // LastError is stored beside the text because the next step replaces it.
        typedTexts.emplace_back(scannedText, LastError);
        // The same text viewed: the same text, message and lookup state as the copy.
        const LookupResult copiedLookup = LastLookup;
        // Viewing the text writes to the same module-level state as copying it did, so what the
        // copy left is saved before the call. Its message is already saved as the last entry of
        // typedTexts.
        const int32_t copiedRecord = CellLocation.CellRecordPos, copiedStart = RecordStart;
        std::string_view seen;
        xlsScannedCellTextView(seen);
        if (seen != scannedText || LastError != typedTexts.back().second || LastLookup.outcome != copiedLookup.outcome ||
            LastLookup.fault != copiedLookup.fault || LastLookup.recordSize != copiedLookup.recordSize ||
            CellLocation.CellRecordPos != copiedRecord || RecordStart != copiedStart)
            tally.note(name + " sheet " + std::to_string(sheet) + " (" + std::to_string(row) + "," + std::to_string(col) +
                       "): the text viewed afterwards is '" + std::string(seen) + "' [" + LastError + "], copied '" +
                       scannedText + "' [" + typedTexts.back().second + "]");
    }
    // The view form: the same cells, texts, messages and lookup state as the copying form.
    struct Viewed {
        int32_t row, col;
        std::string text, error;
        CellContentState content;
        CellLocationState location;
        LookupResult lookup;
        int32_t recordStart;
    };
    std::vector<Viewed> viewed;
    ASSERT_EQ(xlsScanSheet(sheet), 0);
    std::string_view view;
    // A string_view owns no characters, so each text is copied into a string of its own before the
    // next step, together with the state that step will replace.
    while (xlsNextCellText(row, col, view) > 0)
        viewed.push_back({row, col, std::string(view), LastError, CellContent, CellLocation, LastLookup, RecordStart});
    ASSERT_EQ(xlsScanSheet(sheet), 0);
    size_t k = 0;
    std::string text;
    // This last walk is the measure for the other three, and k is the position in their lists. It
    // stops only at 0 and fails on an error status, whereas the walks above end quietly on either;
    // a list cut short that way is caught by the size checks below.
    for (int32_t status; (status = xlsNextCell(row, col, &text)) != 0; ++k) {
        ASSERT_EQ(status, 1) << LastError;
        const std::string where = name + " sheet " + std::to_string(sheet) + " (" + std::to_string(row) + "," + std::to_string(col) + ")";
        // The size is tested first, so that a list which ended early is reported and not read past
        // its end.
        if (k >= typedOnly.size() || typedOnly[k].row != row || typedOnly[k].col != col ||
            !SameContent(typedOnly[k].content, CellContent) || typedOnly[k].record != CellLocation.CellRecordPos)
            tally.note(where + ": the scan without texts differs");
        else if (k >= typedTexts.size())
            tally.note(where + ": not given by the scan without texts that takes each text");
        else if (typedTexts[k] != std::pair(text, LastError))
            tally.note(where + ": the scan without texts gives the text '" + typedTexts[k].first + "' [" + typedTexts[k].second + "]");
        if (k >= viewed.size()) {
            tally.note(where + ": not given by the view form");
        } else {
            const Viewed& v = viewed[k];
            // insertPos is compared here too, as the view form should leave the whole lookup
            // result as the copying form does.
            const bool sameLookup = v.lookup.outcome == LastLookup.outcome && v.lookup.recordSize == LastLookup.recordSize &&
                                    v.lookup.fault == LastLookup.fault && v.lookup.insertPos == LastLookup.insertPos;
            // MulRkValuePos is compared only when the outcome says the value came from a MULRK.
            if (v.row != row || v.col != col || v.text != text || v.error != LastError || !SameContent(v.content, CellContent) ||
                v.location.CellRecordPos != CellLocation.CellRecordPos || v.location.CellXf != CellLocation.CellXf ||
                (LastLookup.outcome == LookupOutcome::MulRkValue && v.location.MulRkValuePos != CellLocation.MulRkValuePos) ||
                !sameLookup || v.recordStart != RecordStart)
                tally.note(where + ": the view form gives '" + v.text + "' [" + v.error + "], the copy '" + text + "' [" + LastError + "]");
        }
        // A lookup is not expected to find records outside the rows that the sheet states, so
        // these cells are only counted. They are kept out of the map as well, since the search at
        // the end stays within the same bounds.
        if (row < xlsFirstRow(sheet) || row > xlsLastRow(sheet) || col > 255) {
            ++tally.outside;
            continue;
        }
        // The content and message are saved because the lookup below overwrites both. The lookup
        // runs in the middle of the scan, so this loop also relies on the reader keeping its place
        // apart from the lookup state.
        const CellContentState scannedContent = CellContent;
        const std::string scannedError = LastError;
        // Read before the lookup, while CellRecordPos still points to the record that the scan
        // gave.
        const bool mulBlank = StreamU16At(CellLocation.CellRecordPos) == RecordCodes::MULBLANK;
        // Checked before the assignment below, which would otherwise hide the first of two equal
        // cells.
        if (scanned.count({row, col}) != 0) tally.note(where + ": given twice");
        scanned[{row, col}] = {text, scannedContent};
        const std::string looked = xlsGetCell(sheet, row, col);
        if (LastError == "Index and Dimensions disagree") {
            // The locator refuses such a sheet rather than guess which record is true.
            ++tally.refused;
            continue;
        }
        ++tally.cells;
        // A MULBLANK's column reads as the empty text; the lookup may leave the message of where
        // its scan went on to end ("Col not found/defined").
        const bool sameError = LastError == scannedError || (mulBlank && scannedError.empty() && LastError[0] != '#');
        if (looked != text || !sameError || !SameContent(CellContent, scannedContent))
            tally.note(where + ": scan '" + text + "' [" + scannedError + "] " + Describe(scannedContent) + "; lookup '" +
                       looked + "' [" + LastError + "] " + Describe(CellContent));
    }
    // A last row or column before the first one means an empty range, and there is nothing to look
    // up.
    if (xlsLastRow(sheet) < xlsFirstRow(sheet) || xlsLastCol(sheet) < xlsFirstCol(sheet)) return;
    // Asks for every cell of the stated range, cut to the 65536 rows and 256 columns of the
    // format. This finds records that the scan missed, which the comparison above cannot show.
    for (int32_t r = std::max(0, xlsFirstRow(sheet)); r <= std::min(xlsLastRow(sheet), 65535); ++r)
        for (int32_t c = std::max(0, xlsFirstCol(sheet)); c <= std::min(xlsLastCol(sheet), 255); ++c) {
            xlsGetCell(sheet, r, c);
            if (CellContent.type != CellType::NoRecord && scanned.count({r, c}) == 0) {
                ++tally.unvisited;
                tally.note(name + " sheet " + std::to_string(sheet) + " (" + std::to_string(r) + "," + std::to_string(c) +
                           "): found by a lookup, not given by the scan");
            }
        }
}

// The verdict of xlsScanCellAgrees at the end of a scan of the sheet with texts or without;
// false as soon as the check changes what the reader gave for a cell.
bool AgreesCellByCell(int32_t sheet, bool texts, bool& leftCellsAlone) {
    // Runs the check after each cell as a reader would, and compares the state before and after
    // it.
    leftCellsAlone = true;
    if (xlsScanSheet(sheet) < 0) return false;
    // The verdict starts at 1, so a sheet without cells agrees. After that the last call decides,
    // which means that xlsScanCellAgrees has to remember a disagreement found at an earlier cell.
    int32_t row = 0, col = 0, verdict = 1;
    std::string text;
    while (xlsNextCell(row, col, texts ? &text : nullptr) > 0) {
        // Saved before the check, because a caller will still want this cell's message, content
        // and record after asking for the verdict.
        const std::string error = LastError;
        const CellContentState content = CellContent;
        const int32_t record = CellLocation.CellRecordPos;
        verdict = xlsScanCellAgrees();
        if (LastError != error || !SameContent(CellContent, content) || CellLocation.CellRecordPos != record)
            leftCellsAlone = false;
    }
    return verdict == 1;
}

// Opens each workbook twice, once per text form, and on each sheet compares the scan with the
// lookups and the two ways of reaching the verdict.
TEST(SheetScan, GivesEveryCellAsLookupsDoInEveryWorkbook) {
    ScanTally tally;
    int files = 0;
    for (const std::string& path : AllWorkbooks()) {
        for (const uint16_t mode : {0, 1}) {
            // 8-bit texts with ParseMode 0, UTF-8 texts with ParseMode 1.
            ParseMode = mode;
            // Stays set until the sheets have been compared, since it decides how texts are given,
            // while ParseMode goes back to 0 right after the open.
            Utf8Texts = mode == 1;
            const int32_t sheets = xlsOpen(path);
            ParseMode = 0;
            if (sheets < 0) continue;
            // Counted in the first of the two modes only, so a workbook opened twice adds one.
            files += mode == 0;
            for (int32_t sheet = 1; sheet <= sheets; ++sheet) {
                CompareScanWithLookups(fs::path(path).filename().string(), sheet, tally);
                // The check made cell by cell during a scan, with texts or without, gives the
                // walk's verdict.
                for (const bool texts : {true, false}) {
                    // leftAlone is filled by the call inside this check, so it is tested in a
                    // statement of its own afterwards.
                    bool leftAlone = true;
                    EXPECT_EQ(AgreesCellByCell(sheet, texts, leftAlone), xlsScanAgreesWithLookups(sheet) == 1)
                        << path << " " << sheet << (texts ? " with texts" : " without");
                    EXPECT_TRUE(leftAlone) << path << " " << sheet << (texts ? " with texts" : " without");
                }
            }
            xlsClose();
            Utf8Texts = false;
        }
    }
    std::string report;
    for (const std::string& line : tally.notes) report += line + "\n";
    EXPECT_EQ(tally.differ, 0) << report;
    EXPECT_GT(tally.cells, 5000);  // tests/data alone holds more; the corpus, where there is one, adds to it
    std::printf("%d files, %d cells compared, %d differ, %d outside DIMENSIONS, %d in sheets whose lookups are refused\n",
                files, tally.cells, tally.differ, tally.outside, tally.refused);
}

// Cell records too short for the fields the reader takes straight from the stream, a shared
// string the table lacks and MULRK records cut inside an entry go the long way, and give what
// lookups give in every form of the reader; a MULRK read with and without texts by turns gives
// each column as the form asked for gives it alone.
TEST(SheetScan, ShortRecordsAndMixedFormsGiveWhatLookupsGive) {
    namespace Codes = RecordCodes;
    // Each case builds only row 0; the loop below adds the rest of the workbook, the same for
    // each.
    struct Case {
        const char* name;
        std::function<void(RowBuilder&)> build;
    };
    const std::vector<Case> cases = {
        {"a shared string past the table", [](RowBuilder& r) { r.rkInt(0, 1).labelSst(1, 7).rkInt(2, 2); }},
        {"short NUMBER, RK, LABELSST and BLANK", [](RowBuilder& r) {
             // The bytes are row, column and XF, each 16 bits with the low byte first, then the
             // value. The NUMBER holds two of its eight value bytes and the RK one of its four.
             r.rkInt(0, 1).raw(Record(Codes::NUMBER, {0, 0, 1, 0, 15, 0, 1, 2}), 1).raw(Record(Codes::RK, {0, 0, 2, 0, 15, 0, 1}), 2);
             // The LABELSST has one byte of its four-byte index, and the BLANK stops after its
             // column, so it has no XF.
             r.raw(Record(Codes::LABELSST, {0, 0, 3, 0, 15, 0, 0}), 3).raw(Record(Codes::BLANK, {0, 0, 4, 0}), 4);
         }},
        // Each MULRK follows another cell record of its row, as a sheet's later cells do.
        {"MULRK holding only its row and column", [](RowBuilder& r) {
             r.rkInt(0, 1).raw(Record(Codes::MULRK, {0, 0, 1, 0}), 1).rkInt(2, 3);
         }},
        {"MULRK of five bytes", [](RowBuilder& r) { r.rkInt(0, 1).raw(Record(Codes::MULRK, {0, 0, 1, 0, 15}), 1).rkInt(2, 3); }},
        {"MULRK cut inside its second entry", [](RowBuilder& r) {
             // The first entry is whole: XF 15 and the RK value 0x0A, an integer in its upper 30
             // bits, which is 2. The second has its XF and a single value byte, so column 2 is the
             // one cut, and the sound cell that follows is at column 3.
             r.rkInt(0, 1).raw(Record(Codes::MULRK, {0, 0, 1, 0, 15, 0, 0x0A, 0, 0, 0, 15, 0, 0x0E}), 1).rkInt(3, 3);
         }},
        {"MULRK of three entries", [](RowBuilder& r) {
             // A sound MULRK for comparison, with an integer, 2.5 stored as 250 hundredths and a
             // negative integer in columns 1 to 3.
             r.rkInt(0, 1).mulRk(1, {RkInteger(1), RkHundredths(250), RkInteger(-3)}).number(4, 0.5);
         }},
    };
    for (const Case& c : cases) {
        WorkbookBuilder book;
        // The table holds this one text at index 0, so index 7 in the first case points past it.
        book.sst.add("only");
        SheetBuilder& sheet = book.sheet("Data");
        c.build(sheet.row(0));
        // A sound row after the damaged one shows that the reader finds its way to the next
        // record, and gives every case a second cell to compare.
        sheet.row(1).rkInt(0, 9);
        const BuiltWorkbook built = book.build();
        ASSERT_EQ(OpenStream(built.stream), 1) << c.name << ": " << LastError;
        ScanTally tally;
        CompareScanWithLookups(c.name, 1, tally);
        std::string report;
        for (const std::string& line : tally.notes) report += line + "\n";
        EXPECT_EQ(tally.differ, 0) << c.name << "\n" << report;
        EXPECT_GT(tally.cells, 1) << c.name;

        // Each form alone, then both by turns from cell to cell.
        struct Given {
            int32_t row, col;
            std::string text, error;
            CellContentState content;
        };
        // Uses EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        const auto scan = [](int form) {  // 0: texts, 1: without, 2: by turns, starting with texts
            std::vector<Given> given;
            EXPECT_EQ(xlsScanSheet(1), 0);
            int32_t row = 0, col = 0;
            std::string text;
            for (int k = 0;; ++k) {
                const bool texts = form == 0 || (form == 2 && k % 2 == 0);
                // Set before each step, so that the text of the previous cell cannot pass for this
                // one's when the reader leaves it untouched.
                text = "unchanged";
                if (xlsNextCell(row, col, texts ? &text : nullptr) <= 0) break;
                // Without texts an empty string is stored in place of the marker, so both sides of
                // the later comparison hold the same.
                given.push_back({row, col, texts ? text : "", LastError, CellContent});
            }
            return given;
        };
        const std::vector<Given> withTexts = scan(0), without = scan(1), byTurns = scan(2);
        // The sizes are made equal first, since the loop below uses one index for all three lists.
        ASSERT_EQ(withTexts.size(), without.size()) << c.name;
        ASSERT_EQ(byTurns.size(), withTexts.size()) << c.name;
        for (size_t k = 0; k < byTurns.size(); ++k) {
            // The turns start with texts, so even positions are compared with the scan with texts
            // and odd ones with the scan without: cell 3 with without[3]. For a MULRK this
            // switches form between columns of one record.
            const Given& alone = k % 2 == 0 ? withTexts[k] : without[k];
            const Given& turn = byTurns[k];
            EXPECT_TRUE(turn.row == alone.row && turn.col == alone.col && turn.text == alone.text &&
                        turn.error == alone.error && SameContent(turn.content, alone.content))
                << c.name << " cell " << k << ": '" << turn.text << "' [" << turn.error << "] " << Describe(turn.content)
                << ", alone '" << alone.text << "' [" << alone.error << "] " << Describe(alone.content);
        }
        xlsClose();
    }
}

// Follows a scan through its states: not started, refused, running, ended and broken off by a
// write.
TEST(SheetScan, StepsOverChartsAndStopsWhenTheStreamChanges) {
    WorkbookBuilder book;
    SheetBuilder& sheet = book.sheet("Data");
    sheet.row(0).rkInt(0, 1).mulBlank(1, 2);
    sheet.row(1).formulaText(0, "t", RecordCodes::SHRFMLA).mulRk(1, {RkInteger(5), RkInteger(6)});
    // The chart has records of its own between the last cell and the end of the sheet, and the
    // scan must pass over them without giving a cell.
    sheet.afterCells = ChartSubstream();
    book.sheet("Second").row(0).rkInt(0, 9);  // the parser steps from one sheet to the next
    const BuiltWorkbook built = book.build();
    ASSERT_EQ(OpenStream(built.stream), 2) << LastError;
    int32_t row = 0, col = 0;
    std::string text;
    // Opening a workbook does not start a scan, so the first step is an error and not an empty
    // sheet.
    EXPECT_EQ(xlsNextCell(row, col, nullptr), -1);  // no scan started
    EXPECT_EQ(LastError, "No sheet scan started");
    EXPECT_EQ(xlsScanSheet(3), -1);
    EXPECT_EQ(LastError, "Sheet index too big");
    ASSERT_EQ(xlsScanSheet(1), 0);
    std::vector<std::string> seen;
    while (xlsNextCell(row, col, &text) > 0)
        seen.push_back(std::to_string(row) + "," + std::to_string(col) + "=" + text + "[" + LastError + "]");
    // The MULBLANK gives a cell for each of its two columns, with empty text and no message, while
    // the formula leaves "#FORMULA" beside its text. No cell comes from the chart or from the
    // second sheet.
    EXPECT_EQ(seen, (std::vector<std::string>{"0,0=1[]", "0,1=[]", "0,2=[]", "1,0=t[#FORMULA]", "1,1=5[]", "1,2=6[]"}));
    // The step that returned 0 also closed the scan; asking again is an error, so a loop must stop
    // at 0.
    EXPECT_EQ(xlsNextCell(row, col, &text), -1);  // the scan ended

    ASSERT_EQ(xlsScanSheet(1), 0);
    ASSERT_EQ(xlsNextCell(row, col, &text), 1);
    // The cell written is one that the scan has already passed. The scan is still refused, because
    // it stands on a position in a stream that has changed.
    ASSERT_GE(xlsPutCell(1, 0, 0, "2"), 0);
    EXPECT_EQ(xlsNextCell(row, col, &text), -1);
    EXPECT_EQ(LastError, "Sheet changed during the scan");
}

// The tool's dump of sheet 1 as the library's texts, and the same cells looked up one by one.
std::string DumpOf(const std::string& path) {
    // The exit status and the error text are not looked at: a failed dump gives other text than
    // the grid and is caught by the comparison. The tool opens the file itself, so the caller
    // closes its workbook first.
    std::ostringstream out, err;
    cli::RunCli({"dump", path, "1", "--library-texts"}, out, err);
    return out.str();
}
// Needs the workbook open. Builds the layout of the dump: columns separated by tabs, each row
// ended by a line feed, over the sheet's stated range.
std::string LookedUpGrid() {
    std::string grid;
    for (int32_t row = xlsFirstRow(1); row <= xlsLastRow(1); ++row) {
        for (int32_t col = xlsFirstCol(1); col <= xlsLastCol(1); ++col) {
            const std::string text = xlsGetCell(1, row, col);
            // A message starting with # describes a cell that exists, such as "#FORMULA", so its
            // text is kept. Other messages, such as "Col not found/defined", leave the field
            // empty.
            grid += (col > xlsFirstCol(1) ? "\t" : "") + (LastError.empty() || LastError[0] == '#' ? text : "");
        }
        grid += "\n";
    }
    return grid;
}

// Where scan and lookups disagree, the dump must still show what the lookups find. The cases
// therefore include sheets that a scan alone would show differently.
TEST(SheetScan, AgreesWithLookupsOnlyWhereTheyFindTheSameRecords) {
    const fs::path folder = fs::temp_directory_path() / ("kalvex-scan-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    struct Case {
        const char* name;
        bool agrees;
        std::function<void(SheetBuilder&)> build;
    };
    const std::vector<Case> cases = {
        {"sound", true, [](SheetBuilder& s) {
             // Rows 1 to 39 have no cells, so the agreement must also hold across a gap between
             // rows.
             s.row(0).rkInt(0, 1).mulBlank(1, 2).rkInt(3, 4);
             s.row(40).mulRk(0, {RkInteger(5), RkInteger(6)});
         }},
        // A row whose records are out of column order: a lookup of column 1 stops at column 3.
        {"columns out of order", false, [](SheetBuilder& s) {
             s.row(0).rkInt(3, 1).rkInt(1, 2);
             // This row is in order, so the verdict for the sheet has to come from row 0 and must
             // not be undone by the good row after it.
             s.row(1).rkInt(0, 5);
         }},
        // Without ROW records in an indexed sheet the lookups find no row at all.
        {"no ROW records", false, [](SheetBuilder& s) {
             s.row(0).rkInt(0, 1);
             // Asking for row 0 again gives the row that already holds the cell, so only its ROW
             // record is left out and the cell stays.
             s.row(0).hasRowRecord = false;
         }},
    };
    for (const Case& c : cases) {
        WorkbookBuilder book;
        c.build(book.sheet("Data"));
        const std::string path = (folder / "book.xls").string();
        // The stream is wrapped in a compound file because both xlsOpen and the tool take a path.
        // Each case overwrites the same file, which the previous one has closed.
        WriteFile(path, kalvextest::CompoundFile::simple(book.build().stream).bytes());
        ASSERT_EQ(xlsOpen(path), 1) << c.name;
        EXPECT_EQ(xlsScanAgreesWithLookups(1), c.agrees ? 1 : 0) << c.name;
        for (const bool texts : {true, false}) {
            bool leftAlone = true;
            EXPECT_EQ(AgreesCellByCell(1, texts, leftAlone), c.agrees) << c.name << (texts ? " with texts" : " without");
            EXPECT_TRUE(leftAlone) << c.name << (texts ? " with texts" : " without");
        }
        // A sheet that does not exist gives -1, apart from the 0 of a disagreement, so callers
        // must compare with 1 and not test for a value other than 0.
        EXPECT_EQ(xlsScanAgreesWithLookups(2), -1) << c.name;
        // Read while the workbook is still open; it is closed before the dump, which loads the
        // file into the same module-level state.
        const std::string looked = LookedUpGrid();
        xlsClose();
        // Either way the dump shows the cells as the lookups find them.
        EXPECT_EQ(DumpOf(path), looked) << c.name;
    }
    fs::remove_all(folder);
}

// ---------------------------------------------------------------------------------------------
// Typed writes
// ---------------------------------------------------------------------------------------------

TEST(TypedWrites, NumbersBooleansAndTextsReadBackExactly) {
    WorkbookBuilder book;
    SheetBuilder& sheet = book.sheet("Data");
    // Column 0 is an RK of its own and columns 1 to 3 share a MULRK, so the writes below meet both
    // a record to replace and one to split.
    sheet.row(0).rkInt(0, 0).mulRk(1, {RkInteger(1), RkInteger(2), RkInteger(3)});
    const BuiltWorkbook built = book.build();
    struct Case {
        double value;
        uint16_t code;  // the record written
    };
    // An RK holds a 30-bit signed integer or the top 30 bits of a double, either optionally
    // divided by 100. -536870912 is the smallest such integer, and 1.23 fits as 123 hundredths.
    // 0.1 + 0.2 is not exactly 0.3, and 123456789.25 would need 12345678925 hundredths, so both
    // take a NUMBER. 5e-324 is the lowest bit of a double, which an RK drops.
    const Case cases[] = {
        {42, RecordCodes::RK},       {-536870912, RecordCodes::RK},  {536870912, RecordCodes::RK},  // the last: RK double
        {3.5, RecordCodes::RK},      {1.23, RecordCodes::RK},
        {0.2, RecordCodes::RK},      // 20 hundredths
        {1e20, RecordCodes::NUMBER}, {-0.125, RecordCodes::RK},     {-0.0, RecordCodes::RK},
        {0.1 + 0.2, RecordCodes::NUMBER}, {123456789.25, RecordCodes::NUMBER}, {5e-324, RecordCodes::NUMBER},
    };
    for (const Case& c : cases) {
        // Each value is written into a newly opened stream, so it meets the same RK and not the
        // record that the case before left.
        ASSERT_EQ(OpenStream(built.stream), 1);
        ASSERT_GT(xlsPutNumber(1, 0, 0, c.value), 0) << c.value << LastError;
        xlsGetCell(1, 0, 0);
        EXPECT_EQ(CellContent.type, CellType::Number) << c.value;
        // Compared by bits, since == would accept 0 for -0.0 and so miss a sign lost by storing it
        // as an integer.
        EXPECT_EQ(std::bit_cast<uint64_t>(CellContent.number), std::bit_cast<uint64_t>(c.value)) << c.value;
        // The lookup has left the position of the cell's record, where the first two bytes are its
        // code.
        EXPECT_EQ(StreamU16At(CellLocation.CellRecordPos), c.code) << c.value;
    }
    ASSERT_EQ(OpenStream(built.stream), 1);
    // A cell record has no form for NaN or infinity, so the write is refused and the cell stays as
    // it was for the writes that follow.
    EXPECT_EQ(xlsPutNumber(1, 0, 0, std::nan("")), -1);
    EXPECT_EQ(LastError, "Not a finite number");
    EXPECT_EQ(xlsPutNumber(1, 0, 0, INFINITY), -1);
    // Into a MULRK: an RK value in place, a boolean or a text splits it.
    ASSERT_GT(xlsPutNumber(1, 0, 1, 0.5), 0);
    // Column 2 is the middle of the MULRK, so the values on both sides of it have to survive in
    // records of their own.
    ASSERT_GT(xlsPutBoolean(1, 0, 2, true), 0);
    // Digits given as text must stay text: as a number "0042" would lose its zeros.
    ASSERT_GT(xlsPutText(1, 0, 3, "0042"), 0);
    ASSERT_GT(xlsPutBoolean(1, 0, 0, false), 0);
    // The reads come after the last write, so each also shows that the later writes, which changed
    // the records around it, left this cell alone.
    xlsGetCell(1, 0, 1);
    EXPECT_EQ(CellContent.number, 0.5);
    xlsGetCell(1, 0, 2);
    EXPECT_EQ(CellContent.type, CellType::Boolean);
    EXPECT_TRUE(CellContent.boolean);
    EXPECT_EQ(xlsGetCell(1, 0, 3), "0042");
    EXPECT_EQ(CellContent.type, CellType::Text);
    xlsGetCell(1, 0, 0);
    EXPECT_EQ(CellContent.type, CellType::Boolean);
    EXPECT_FALSE(CellContent.boolean);
    // The text is refused as a whole and not cut to a length that would fit.
    EXPECT_EQ(xlsPutText(1, 0, 4, std::string(5000, 'x')), -1);
    EXPECT_EQ(LastError, "Text too long");
    EXPECT_EQ(xlsPutBoolean(2, 0, 0, true), -1);
    EXPECT_EQ(LastError, "Sheet index too big");
}

// ---------------------------------------------------------------------------------------------
// The tool's JSON against python3-xlrd
// ---------------------------------------------------------------------------------------------

struct JsonTally {
    // files counts workbooks that both readers could read, so a skipped one shows as a missing
    // file. refusedSheets counts dumps that the tool ended with an error.
    int files = 0, cells = 0, differ = 0, outside = 0, refusedSheets = 0;
    std::string report;
};

void CompareJson(const std::string& path, JsonTally& tally) {
    // Opened only to learn the number of sheets and closed at once, because the tool opens the
    // file itself for each dump.
    const int32_t sheets = xlsOpen(path);
    xlsClose();
    if (sheets < 0) return;
    // The dumps are joined into one JSON array, so the script runs once for a workbook and not
    // once for each sheet.
    std::string dumps = "[";
    int kept = 0;
    for (int32_t sheet = 1; sheet <= sheets; ++sheet) {
        std::ostringstream out, err;
        const int status = cli::RunCli({"dump", path, std::to_string(sheet), "--json"}, out, err);
        if (status != cli::ExitSuccess) {
            ++tally.refusedSheets;  // a sheet whose lookups are refused (INDEX and DIMENSIONS disagree)
            continue;
        }
        // kept counts the dumps already in the array, so the comma is right after a refusal too:
        // with sheet 1 refused, sheet 2 is written without one before it.
        dumps += (kept++ > 0 ? "," : "") + out.str();
    }
    dumps += "]";
    // Passed as a file because the dumps of a large workbook can exceed the length of a command
    // line. The block around the write closes the file before the script reads it.
    const fs::path file = fs::temp_directory_path() / ("kalvex-typed-dumps-" + std::to_string(::getpid()) + ".json");
    { std::ofstream(file, std::ios::binary) << dumps; }
    bool ok = false;
    const std::string output =
        CommandOutput(Python + " " + Quoted(CompareTool) + " cells " + Quoted(path) + " " + Quoted(file.string()) + " 2>/dev/null", ok);
    fs::remove(file);
    if (!ok) return;  // xlrd cannot read it: no reference
    int cells = 0, differ = 0, outside = 0;
    // The output starts with a line such as "cells 12 differ 0 outside 3". Without all three
    // numbers the file is a failure, since the zeros set above would otherwise look like
    // agreement.
    if (std::sscanf(output.c_str(), "cells %d differ %d outside %d", &cells, &differ, &outside) != 3) {
        ADD_FAILURE() << path << ": " << output;
        return;
    }
    ++tally.files;
    tally.cells += cells;
    tally.differ += differ;
    tally.outside += outside;
    // The script's whole output is kept for workbooks that differ, under the file's name, to be
    // shown by the final check.
    if (differ > 0) tally.report += fs::path(path).filename().string() + ":\n" + output;
}

// minimumFiles guards against a pass in which files were skipped, since CompareJson returns
// without a failure when either reader cannot open one.
void ExpectJsonAgreement(const std::vector<std::string>& files, int minimumFiles) {
    JsonTally tally;
    for (const std::string& path : files) CompareJson(path, tally);
    EXPECT_EQ(tally.differ, 0) << tally.report;
    EXPECT_GE(tally.files, minimumFiles);
    std::printf("%d files, %d cells compared, %d differ, %d outside DIMENSIONS, %d sheets refused\n", tally.files,
                tally.cells, tally.differ, tally.outside, tally.refusedSheets);
}

TEST(TypedConformance, TestWorkbooksInJsonAsXlrdTypesThem) {
    if (!XlrdAvailable()) GTEST_SKIP() << "python3-xlrd is not installed";
    const std::vector<std::string> files = Workbooks(KALVEX_TEST_DATA);
    // Each workbook of tests/data has to be compared, so one that either reader stops reading
    // fails the test here.
    ExpectJsonAgreement(files, static_cast<int>(files.size()));
}

TEST(TypedConformance, CorpusInJsonAsXlrdTypesIt) {
    if (!XlrdAvailable()) GTEST_SKIP() << "python3-xlrd is not installed";
    const std::vector<std::string> files = Workbooks(KALVEX_CORPUS_DIR);
    if (files.empty()) GTEST_SKIP() << "no corpus at " << KALVEX_CORPUS_DIR;
    // The corpus may hold files that one of the readers refuses, so a single compared workbook is
    // enough.
    ExpectJsonAgreement(files, 1);
}

}  // namespace
}  // namespace kalvex::test
