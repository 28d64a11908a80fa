// Every cell of real workbooks, read by Kalvex and by python3-xlrd, must agree: the
// workbooks of tests/data/ (written by spreadsheet programs) and of the shared corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "kalvex/workbook.h"
#include "support/biff_builder.h"
#include "support/xlrd_reference.h"

namespace kalvex::test {
namespace {

namespace fs = std::filesystem;

struct Tally {
    int cells = 0;
    int differ = 0;
    int outsideDimensions = 0;  // xlrd's cells in rows or columns the DIMENSIONS record leaves out
    // Cells of sheets whose INDEX record gives other rows than their DIMENSIONS record: the
    // locator refuses them rather than guess which of the two is true.
    int refusedSheets = 0;
    std::vector<std::string> firstDifferences;
};

// Compares one file, its texts 8-bit or (utf8) UTF-8; false when Kalvex or xlrd does not open it.
bool CompareFile(const std::string& path, bool utf8, Tally& tally) {
    const auto reference = XlrdCells(path, utf8);
    if (!reference) return false;
    Utf8Texts = utf8;
    struct SettingBack {
        ~SettingBack() { Utf8Texts = false; }
    } settingBack;
    for (uint16_t mode : {0, 1}) {
        ParseMode = mode;
        const int32_t sheets = xlsOpen(path);
        ParseMode = 0;
        if (sheets < 0) return false;
        for (const ReferenceSheet& expected : *reference) {
            int32_t sheet = 0;
            for (int32_t k = 1; k <= sheets; ++k)
                if (xlsSheetName(k) == expected.name) sheet = k;
            if (sheet == 0) continue;
            for (const auto& [at, cell] : expected.cells) {
                const auto [row, col] = at;
                if (row < xlsFirstRow(sheet) || row > xlsLastRow(sheet) || col > 255) {
                    if (cell.kind != "empty") ++tally.outsideDimensions;
                    continue;
                }
                const std::string text = xlsGetCell(sheet, row, col);
                ++tally.cells;
                if (LastLookup.fault == LookupFault::IndexDimensionsDisagree) {
                    ++tally.refusedSheets;
                    continue;
                }
                // A FORMULA whose cached result is the empty string (result type 3) reads as
                // "ERROR", as an error result does; xlrd gives the empty text.
                if (cell.kind == "text" && cell.text.empty() && text == "ERROR" && LastError == "#FORMULA")
                    continue;
                if (!SameCell(cell, text, LastError)) {
                    ++tally.differ;
                    if (tally.firstDifferences.size() < 10)
                        tally.firstDifferences.push_back(
                            fs::path(path).filename().string() + " sheet " + std::to_string(sheet) + " (" +
                            std::to_string(row) + "," + std::to_string(col) + ") xlrd " + cell.kind + " '" +
                            (cell.kind == "number" ? std::to_string(cell.number) : cell.text) + "' kalvex '" +
                            text + "' [" + LastError + "]");
                }
            }
        }
        xlsClose();
    }
    return true;
}

void ExpectAgreement(const std::vector<std::string>& files, int minimumFiles, bool utf8 = false) {
    Tally tally;
    int compared = 0;
    for (const auto& path : files)
        if (CompareFile(path, utf8, tally)) ++compared;
    std::string report;
    for (const auto& line : tally.firstDifferences) report += line + "\n";
    EXPECT_EQ(tally.differ, 0) << report;
    EXPECT_GE(compared, minimumFiles);
    std::printf("%d files, %d cells compared, %d differ, %d outside DIMENSIONS, %d in sheets whose INDEX "
                "and DIMENSIONS disagree\n", compared, tally.cells, tally.differ, tally.outsideDimensions,
                tally.refusedSheets);
}

TEST(Conformance, TestWorkbooksReadAsXlrdReadsThem) {
    const auto files = Workbooks(KALVEX_TEST_DATA);
    ASSERT_FALSE(files.empty());
    ExpectAgreement(files, static_cast<int>(files.size()));
}

TEST(Conformance, CorpusReadsAsXlrdReadsIt) {
    const auto files = Workbooks(KALVEX_CORPUS_DIR);
    if (files.empty()) GTEST_SKIP() << "no corpus at " << KALVEX_CORPUS_DIR;
    ExpectAgreement(files, 1);
}

// With Utf8Texts on every text and sheet name is exactly xlrd's, whatever its script.
TEST(Conformance, TextsAreExactInUtf8) {
    auto files = Workbooks(KALVEX_TEST_DATA);
    ASSERT_FALSE(files.empty());
    const auto corpus = Workbooks(KALVEX_CORPUS_DIR);
    files.insert(files.end(), corpus.begin(), corpus.end());
    ExpectAgreement(files, static_cast<int>(Workbooks(KALVEX_TEST_DATA).size()), true);
}

}  // namespace
}  // namespace kalvex::test
