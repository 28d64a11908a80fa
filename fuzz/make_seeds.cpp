// Seed corpus for the fuzz targets: the workbooks of tests/data and workbooks made with the
// test fixture builders, each shape a part of the reader the others miss (several sheets and
// row blocks, every cell record, an SST over CONTINUE records, sheets without INDEX, charts,
// 16-bit names, 4096-byte sectors, fragmented chains, bytes before the BOF, a padded stream).
// Each workbook is also written once more with a write script behind it for the write target.
//
//   kalvex_fuzz_seeds OUT_FOLDER TEST_DATA_FOLDER
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/biff_builder.h"
#include "kalvex/workbook.h"
#include "support/compound_builder.h"
#include "support/document_builder.h"

namespace {

namespace fs = std::filesystem;
using kalvex::test::Bytes;
using kalvex::test::SheetBuilder;
using kalvex::test::WorkbookBuilder;
using kalvextest::CompoundFile;

// The marker and scripts of write_save_fuzzer.cpp: ParseMode byte, then writes of sheet,
// row (2), column, value kind, value bytes.
const std::string ScriptMarker = "KALVEX-WRITES";
// The first byte's bit 1 turns KeepStreams and GrowTables on.
const std::vector<Bytes> Scripts = {
    {0, 1, 0, 0, 1, 1, 7, 0, 0, 0, 1, 1, 0, 2, 3, 4, 'a', 'b', 'c', 'd'},
    {1, 1, 2, 0, 1, 0, 1, 3, 0, 5, 0x39, 0x30, 0, 0, 0, 0, 4, 0x20, 0x10},
    {0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0xF8, 0x3F, 1, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0x81, 0, 0},
    {2, 1, 0, 0, 1, 1, 7, 0, 0, 0, 1, 1, 0, 2, 3, 4, 'a', 'b', 'c', 'd'},
    {3, 1, 2, 0, 1, 0, 1, 3, 0, 5, 0x39, 0x30, 0, 0, 0, 0, 4, 0x20, 0x10},
    // Bit 2 turns GrowSheets on, bit 3 makes the writes one batch; rows with bit 15 set lie
    // outside the used rows.
    {4, 1, 0x21, 0x80, 1, 1, 7, 0, 0, 0, 1, 0x45, 0x80, 2, 3, 4, 'a', 'b', 'c', 'd'},
    {12, 1, 0x21, 0x80, 1, 1, 7, 0, 0, 0, 1, 0x22, 0x80, 2, 3, 4, 'a', 'b', 'c', 'd', 1, 0x23, 0x80, 0, 1, 9, 0, 0, 0},
    {13, 2, 0x05, 0x80, 0, 2, 0, 0, 0, 0, 0, 0xF8, 0x3F, 1, 0x90, 0x81, 0x81, 1, 0, 0, 0x81, 0, 0},
};

WorkbookBuilder EveryCellKind() {
    WorkbookBuilder book;
    const int hello = book.sst.add("hello");
    book.sst.addWide(u"\u0416\u0438\u0437\u043d\u044c");
    book.sst.addRich("rich", 2, 8);
    for (int i = 0; i < 40; ++i) book.sst.add("string " + std::to_string(i));
    book.sst.recordLimit = 120;
    SheetBuilder& sheet = book.sheet("Cells");
    sheet.row(0).number(0, 4.5).labelSst(1, hello).rkInt(2, 7).rk(3, kalvex::test::RkHundredths(-125));
    sheet.row(1).label(0, "label").blank(1).boolErr(2, 1).boolErr(3, 7, true);
    sheet.row(2).mulRk(0, {kalvex::test::RkInteger(1), kalvex::test::RkInteger(2), kalvex::test::RkInteger(3)})
        .mulBlank(4, 3);
    sheet.row(3).formula(0, 2.5).formulaText(1, "text").formulaText(2, "shared", kalvex::RecordCodes::SHRFMLA)
        .formulaBool(3, true).formulaError(4, 7);
    sheet.row(33).number(5, 1e300);
    sheet.row(70).labelSst(0, 2);
    book.sheet("Second").row(5).label(2, "x");
    return book;
}

WorkbookBuilder Unindexed() {
    WorkbookBuilder book;
    SheetBuilder& sheet = book.sheet("NoIndex");
    sheet.writeIndex = false;
    sheet.writeDbCells = false;
    for (uint16_t r = 0; r < 40; r += 3) sheet.row(r).number(1, r).label(2, "r" + std::to_string(r));
    return book;
}

WorkbookBuilder Charts() {
    WorkbookBuilder book;
    SheetBuilder& sheet = book.sheet("WithChart");
    sheet.row(0).number(0, 1);
    sheet.afterCells = kalvex::test::ChartSubstream();
    SheetBuilder& chart = book.sheet("Chart");
    chart.isChartSheet = true;
    SheetBuilder& wide = book.sheet("");
    wide.wideName = u"\u041b\u0438\u0441\u0442";
    wide.row(1).rkInt(1, 3);
    return book;
}

void Write(const fs::path& folder, const std::string& name, const Bytes& file) {
    kalvex::test::WriteFile((folder / name).string(), file);
    for (size_t s = 0; s < Scripts.size(); ++s) {
        Bytes withScript = file;
        withScript.insert(withScript.end(), ScriptMarker.begin(), ScriptMarker.end());
        withScript.insert(withScript.end(), Scripts[s].begin(), Scripts[s].end());
        kalvex::test::WriteFile((folder / (name + ".w" + std::to_string(s))).string(), withScript);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUT_FOLDER TEST_DATA_FOLDER\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];
    fs::create_directories(out);

    // tests/data and the hostile files of tests/data/bad.
    for (const auto& entry : fs::recursive_directory_iterator(argv[2]))
        if (entry.is_regular_file() && entry.path().extension() == ".xls")
            Write(out, "data_" + entry.path().parent_path().filename().string() + "_" + entry.path().filename().string(),
                  kalvex::test::ReadFileBytes(entry.path().string()));

    const Bytes cells = EveryCellKind().build().stream;
    Write(out, "built_cells.xls", CompoundFile::simple(cells).bytes());
    Write(out, "built_unindexed.xls", CompoundFile::simple(Unindexed().build().stream).bytes());
    Write(out, "built_charts.xls", CompoundFile::simple(Charts().build().stream).bytes());
    {
        auto file = CompoundFile::simple(cells);
        file.sectorShift = 12;
        Write(out, "built_4096_sectors.xls", file.bytes());
    }
    {
        auto file = CompoundFile::simple(cells);
        const int32_t n = static_cast<int32_t>((cells.size() + 511) / 512);
        file.chain = kalvextest::Sectors(n, 2 * n - 1);
        std::reverse(file.chain.begin(), file.chain.end());
        Write(out, "built_reversed_chain.xls", file.bytes());
    }
    {
        // Other streams beside the Workbook stream: properties, a macro tree, an object, with
        // a small Workbook stream in the mini stream behind others.
        for (const bool small : {false, true}) {
            kalvextest::DocumentBuilder doc;
            WorkbookBuilder book;
            book.sheet("S").row(0).number(0, 1).label(1, "x");
            doc.stream("Workbook", small ? book.build().stream : cells);
            doc.stream("\x05SummaryInformation", kalvextest::PatternBytes(300));
            doc.stream("\x01" "CompObj", kalvextest::PatternBytes(90));
            doc.stream("_VBA_PROJECT_CUR/VBA/dir", kalvextest::PatternBytes(700));
            doc.stream("_VBA_PROJECT_CUR/VBA/Module1", kalvextest::PatternBytes(5000));
            doc.stream("_VBA_PROJECT_CUR/PROJECT", kalvextest::PatternBytes(100));
            doc.stream("MBD00000001/CONTENTS", kalvextest::PatternBytes(1200));
            Write(out, small ? "built_streams_small.xls" : "built_streams.xls", doc.build().bytes);
        }
    }
    {
        WorkbookBuilder book = EveryCellKind();
        book.leadingJunk = Bytes(128, 0x55);
        Bytes padded = book.build().stream;
        padded.resize(padded.size() + 3000, 0);
        Write(out, "built_junk_and_padding.xls", CompoundFile::simple(padded).bytes());
    }
    return 0;
}
