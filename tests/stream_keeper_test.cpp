// Tests of KeepStreams: the whole directory read at open (the Workbook stream found through the
// tree and the mini FAT), the saved file holding every other storage and stream byte for byte
// as python3-olefile sees them, each storage's entries as a red-black tree, damaged
// directories and chains ending in a message and a save without what is damaged, and the
// layout without the setting unchanged.
#include "kalvex/stream_keeper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kalvex/compound_directory.h"
#include "kalvex/workbook.h"
#include "support/compound_builder.h"
#include "support/document_builder.h"
#include "support/scratch_folder.h"
#include "support/xlrd_reference.h"

namespace kalvex {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using kalvextest::BuiltDocument;
using kalvextest::DocumentBuilder;
using kalvextest::DocumentEntry;
using kalvextest::PatternBytes;
using kalvextest::ReadWholeFile;
using kalvextest::WriteFile;

const std::string DataDir = KALVEX_TEST_DATA;
const std::string CorpusDir = KALVEX_CORPUS_DIR;

bool HaveOlefile() { return std::system("/usr/bin/python3 -c 'import olefile' 2>/dev/null") == 0; }

struct CommandRun {
    int status;
    std::string output;
};
CommandRun RunCommand(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
    std::string output;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0;) output.append(chunk, n);
    const int status = pclose(pipe.release());
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return {status, output};
}

std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// olefile_check.py compare: "same", or the differences one per line.
std::string Compare(const std::string& source, const std::string& saved, const std::string& workbookBytes = "") {
    return RunCommand("/usr/bin/python3 " + Quoted(std::string(KALVEX_SOURCE_DIR) + "/tests/tools/olefile_check.py") +
                      " compare " + Quoted(source) + " " + Quoted(saved) +
                      (workbookBytes.empty() ? "" : " " + Quoted(workbookBytes)))
        .output;
}
std::string Listing(const std::string& path) {
    return RunCommand("/usr/bin/python3 " + Quoted(std::string(KALVEX_SOURCE_DIR) + "/tests/tools/olefile_check.py") +
                      " list " + Quoted(path))
        .output;
}

// The settings of one test, put back afterwards.
struct Settings {
    bool keep = KeepStreams, grow = GrowTables;
    explicit Settings(bool keepStreams) { KeepStreams = keepStreams; }
    ~Settings() {
        KeepStreams = keep;
        GrowTables = grow;
        xlsClose();
    }
};

// The Workbook stream the open workbook would save now.
Bytes SavedStream() {
    return Bytes(WorkbookStream.bytes.begin(), WorkbookStream.bytes.begin() + std::min(streamSize, WorkbookStream.length));
}

// The Workbook stream of a file, as the library reads it without KeepStreams.
Bytes WorkbookOf(const std::string& path) {
    Settings off(false);
    if (xlsOpen(path) < 0) ADD_FAILURE() << path << ": " << LastError;
    return SavedStream();
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A workbook with document properties, a macro project's stream tree and an embedded object,
// with streams on both sides of the mini-stream cutoff, times, class ids and state bits.
DocumentBuilder RichDocument(const Bytes& workbook) {
    DocumentBuilder doc;
    doc.root.classId = {0x20, 0x08, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
    doc.root.modified = 0x01D9A1B2C3D4E5F6;
    doc.stream("Workbook", workbook);
    doc.stream("\x05SummaryInformation", PatternBytes(404)).stateBits = 7;
    doc.stream("\x05" "DocumentSummaryInformation", PatternBytes(4096));
    doc.stream("\x01" "CompObj", PatternBytes(107));
    doc.stream("_VBA_PROJECT_CUR/PROJECT", Text("ID=\"{00000000-0000-0000-0000-000000000000}\"\r\nDocument=ThisWorkbook/&H00000000\r\n"));
    doc.stream("_VBA_PROJECT_CUR/PROJECTwm", PatternBytes(64));
    doc.stream("_VBA_PROJECT_CUR/VBA/_VBA_PROJECT", PatternBytes(7));
    doc.stream("_VBA_PROJECT_CUR/VBA/dir", PatternBytes(4095));
    doc.stream("_VBA_PROJECT_CUR/VBA/ThisWorkbook", PatternBytes(9000));
    doc.stream("_VBA_PROJECT_CUR/VBA/Module1", PatternBytes(1500));
    doc.storage("_VBA_PROJECT_CUR").created = 0x01D9000011112222;
    DocumentEntry& object = doc.storage("MBD0049DB15");
    object.classId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    object.stateBits = 0x11;
    doc.stream("MBD0049DB15/\x01Ole", PatternBytes(20));
    doc.stream("MBD0049DB15/CONTENTS", PatternBytes(20000));
    doc.stream("MBD0049DB15/Empty", {});
    doc.storage("Empty storage");
    return doc;
}

class KeepStreamsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveOlefile()) GTEST_SKIP() << "python3-olefile is not installed";
        scratch.emplace("kalvex-keep");
    }
    void TearDown() override { scratch.reset(); }

    // Opens source with KeepStreams, writes a cell, saves, and returns what olefile says of the
    // saved file beside the source. The saved file also opens again with the same streams.
    std::string EditAndSave(const std::string& source, const std::string& saved = "saved.xls") {
        Settings on(true);
        const int32_t sheets = xlsOpen(source);
        if (sheets < 1) return "open: " + LastError;
        const std::vector<KeptStream> kept = xlsKeptStreams();
        const int32_t row = std::max(xlsFirstRow(1), 0), col = std::max(xlsFirstCol(1), 0);
        const bool written = xlsPutCell(1, row, col, "4242") >= 0;
        const int32_t size = xlsSave(saved);
        if (size < 0) return "save: " + LastError;
        if (static_cast<int64_t>(fs::file_size(saved)) != size) return "save: wrong size";
        WriteFile("workbook.bin", SavedStream());
        const std::string result = Compare(source, saved, "workbook.bin");
        if (xlsOpen(saved) != sheets) return "reopen: " + LastError;
        if (written && xlsGetCell(1, row, col) != "4242") return "reopen: the written cell reads " + xlsGetCell(1, row, col);
        std::vector<KeptStream> again = xlsKeptStreams();
        if (again.size() != kept.size()) return "reopen: other streams";
        for (size_t i = 0; i < kept.size(); ++i)
            if (again[i].name != kept[i].name || again[i].size != kept[i].size) return "reopen: " + again[i].name;
        return result;
    }

    std::optional<test::ScratchFolder> scratch;
};

TEST(SiblingTree, IsARedBlackSearchTreeForEveryCount) {
    for (int32_t count = 0; count <= 300; ++count) {
        SCOPED_TRACE(count);
        int32_t root = -2;
        const std::vector<SiblingNode> tree = BuildSiblingTree(count, root);
        ASSERT_EQ(static_cast<int32_t>(tree.size()), count);
        if (count == 0) {
            EXPECT_EQ(root, -1);
            continue;
        }
        ASSERT_FALSE(tree[static_cast<size_t>(root)].red);
        std::vector<int32_t> inOrder;
        std::set<int32_t> blackHeights;
        // (node, blacks above it) for every path; every position must be reached once.
        std::function<void(int32_t, int32_t, bool)> walk = [&](int32_t node, int32_t blacks, bool parentRed) {
            if (node < 0) {
                blackHeights.insert(blacks);
                return;
            }
            const SiblingNode& n = tree[static_cast<size_t>(node)];
            EXPECT_FALSE(parentRed && n.red) << "red child of a red node at " << node;
            walk(n.left, blacks + (n.red ? 0 : 1), n.red);
            inOrder.push_back(node);
            walk(n.right, blacks + (n.red ? 0 : 1), n.red);
        };
        walk(root, 0, false);
        EXPECT_EQ(blackHeights.size(), 1u);
        ASSERT_EQ(static_cast<int32_t>(inOrder.size()), count);
        for (int32_t i = 0; i < count; ++i) EXPECT_EQ(inOrder[static_cast<size_t>(i)], i);
    }
}

// Workbooks written by other programs, with their property and CompObj streams.
TEST_F(KeepStreamsTest, FilesOfOtherWritersKeepEveryStream) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(DataDir))
        if (entry.path().extension() == ".xls") files.push_back(entry.path().string());
    std::error_code error;
    if (fs::is_directory(CorpusDir, error))
        for (const auto& entry : fs::directory_iterator(CorpusDir))
            if (entry.path().extension() == ".xls") files.push_back(entry.path().string());
    int compared = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        {
            Settings off(false);
            if (xlsOpen(file) < 1) continue;  // a damaged or older workbook of the corpus
        }
        EXPECT_EQ(EditAndSave(file), "same");
        ++compared;
        // Readers that do not walk the tree, and the library without the setting, still find it.
        if (test::XlrdCells(file)) {
            EXPECT_TRUE(test::XlrdCells("saved.xls").has_value());
        }
        Settings off(false);
        EXPECT_GE(xlsOpen("saved.xls"), 1) << LastError;
    }
    EXPECT_GE(compared, 8);
}

TEST_F(KeepStreamsTest, StreamTreesAreKeptByteForByte) {
    const Bytes large = WorkbookOf(DataDir + "/three_sheets.xls");
    const Bytes small = WorkbookOf(DataDir + "/small_mini.xls");
    ASSERT_GT(large.size(), 4096u);
    ASSERT_LT(small.size(), 4096u);
    struct Case {
        const char* what;
        std::function<DocumentBuilder()> make;
    };
    const Case cases[] = {
        {"large Workbook", [&] { return RichDocument(large); }},
        // The small Workbook lies in the mini stream behind other streams: found through the
        // mini FAT, not at the mini stream's start.
        {"small Workbook", [&] { return RichDocument(small); }},
        {"4096-byte sectors", [&] {
             DocumentBuilder doc = RichDocument(small);
             doc.sectorShift = 12;
             return doc;
         }},
        {"4096-byte sectors, large Workbook", [&] {
             DocumentBuilder doc = RichDocument(large);
             doc.sectorShift = 12;
             return doc;
         }},
        {"many entries", [&] {
             DocumentBuilder doc = RichDocument(large);
             for (int i = 0; i < 120; ++i) doc.stream("Many/Stream " + std::to_string(i), PatternBytes(static_cast<size_t>(i * 37)));
             return doc;
         }},
        {"only the Workbook", [&] {
             DocumentBuilder doc;
             doc.stream("Workbook", small);
             return doc;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteFile("source.xls", c.make().build().bytes));
        EXPECT_EQ(EditAndSave("source.xls"), "same");
        // The library without the setting and xlrd read the saved workbook like the source.
        const auto before = test::XlrdCells("source.xls");
        const auto after = test::XlrdCells("saved.xls");
        ASSERT_TRUE(after.has_value());
        if (before) {
            EXPECT_EQ(before->size(), after->size());
        }
        Settings off(false);
        EXPECT_GE(xlsOpen("saved.xls"), 1) << LastError;
    }
    // A name whose length field counts zeros after it (a fuzz find): the source's tree holds it
    // where its first characters sort, the name order puts it last. The kept streams are listed
    // in name order, so the saved file lists them as the source did.
    {
        BuiltDocument doc = RichDocument(large).build();
        doc.bytes[static_cast<size_t>(doc.entryOffset("\x01" "CompObj") + 64)] = 64;
        ASSERT_TRUE(WriteFile("source.xls", doc.bytes));
        EXPECT_EQ(EditAndSave("source.xls"), "same");
    }

    // What the listing shows: every stream but Workbook, with its path and size.
    ASSERT_TRUE(WriteFile("source.xls", RichDocument(small).build().bytes));
    Settings on(true);
    ASSERT_GE(xlsOpen("source.xls"), 1) << LastError;
    EXPECT_EQ(KeptStreamsNote, "");
    const std::vector<KeptStream> kept = xlsKeptStreams();
    std::set<std::pair<std::string, int64_t>> names;
    for (const KeptStream& s : kept) names.insert({s.name, s.size});
    EXPECT_EQ(kept.size(), 12u);
    EXPECT_EQ(names.count({"_VBA_PROJECT_CUR/VBA/dir", 4095}), 1u);
    EXPECT_EQ(names.count({"MBD0049DB15/CONTENTS", 20000}), 1u);
    EXPECT_EQ(names.count({"MBD0049DB15/Empty", 0}), 1u);
    EXPECT_EQ(names.count({"\x05SummaryInformation", 404}), 1u);
}

// A kept stream so large that the saved FAT needs more sectors than the header lists.
TEST_F(KeepStreamsTest, LargeFilesGetADifat) {
    DocumentBuilder doc = RichDocument(WorkbookOf(DataDir + "/three_sheets.xls"));
    doc.stream("Big", PatternBytes(8 * 1024 * 1024));
    ASSERT_TRUE(WriteFile("source.xls", doc.build().bytes));
    EXPECT_EQ(EditAndSave("source.xls"), "same");
    const Bytes saved = ReadWholeFile("saved.xls");
    EXPECT_GT(saved[72] | (saved[73] << 8), 0) << "no DIFAT sector";

    // A DIFAT chain that leads into a FAT sector: nothing else is kept, and the open ends as it
    // does without the setting.
    BuiltDocument damaged = doc.build();
    damaged.setI32(68, damaged.fatSectors.front());
    ASSERT_TRUE(WriteFile("damaged.xls", damaged.bytes));
    int32_t without = 0;
    {
        Settings off(false);
        without = xlsOpen("damaged.xls");
    }
    Settings on(true);
    EXPECT_EQ(xlsOpen("damaged.xls"), without);
    if (without > 0) {
        EXPECT_EQ(KeptStreamsNote.rfind("Other streams not kept", 0), 0u) << KeptStreamsNote;
    }
    EXPECT_TRUE(xlsKeptStreams().empty());
}

// Without the setting the other streams are not read and the save is the fixed layout: the
// same bytes as for a file that holds the Workbook stream alone.
TEST_F(KeepStreamsTest, WithoutTheSettingTheLayoutIsUnchanged) {
    const Bytes workbook = WorkbookOf(DataDir + "/three_sheets.xls");
    ASSERT_TRUE(WriteFile("rich.xls", RichDocument(workbook).build().bytes));
    ASSERT_TRUE(WriteFile("alone.xls", kalvextest::CompoundFile::simple(workbook).bytes()));
    Settings off(false);
    for (const char* name : {"rich", "alone"}) {
        ASSERT_EQ(xlsOpen(std::string(name) + ".xls"), 3) << LastError;
        EXPECT_TRUE(xlsKeptStreams().empty());
        ASSERT_GE(xlsPutCell(1, 1, 1, "7"), 0);
        ASSERT_GT(xlsSave(std::string(name) + "-saved.xls"), 0);
    }
    EXPECT_EQ(ReadWholeFile("rich-saved.xls"), ReadWholeFile("alone-saved.xls"));
    EXPECT_EQ(Listing("rich-saved.xls"), "Workbook\tstream\t9320");
    // Turned on after the open, the setting finds no directory kept: the same layout again.
    ASSERT_EQ(xlsOpen("rich.xls"), 3);
    KeepStreams = true;
    ASSERT_GE(xlsPutCell(1, 1, 1, "7"), 0);
    ASSERT_GT(xlsSave("late.xls"), 0);
    EXPECT_EQ(ReadWholeFile("late.xls"), ReadWholeFile("alone-saved.xls"));
}

// Damaged directories and chains: the open succeeds as it does without the setting, the note
// names what was not kept, and the save holds everything else.
TEST_F(KeepStreamsTest, DamagedStreamsAreLeftOutWithAMessage) {
    const Bytes workbook = WorkbookOf(DataDir + "/three_sheets.xls");
    const BuiltDocument good = RichDocument(workbook).build();
    auto entry = [&](const std::string& path) { return good.entryIndex.at(path); };
    auto firstSector = [&](const std::string& path) { return good.sectors.at(path).front(); };
    struct Case {
        const char* what;
        std::function<void(BuiltDocument&)> damage;
        std::string note;     // a part of KeptStreamsNote
        std::string missing;  // what olefile_check compare reports for the saved file
    };
    const std::string project = "_VBA_PROJECT_CUR/VBA/";
    const Case cases[] = {
        {"a sibling link back to the entry itself",
         [&](BuiltDocument& d) { d.setEntryI32(project + "Module1", 72, entry(project + "Module1")); },
         "leads back into the tree", "missing: _VBA_PROJECT_CUR/VBA/ThisWorkbook\nmissing: _VBA_PROJECT_CUR/VBA/_VBA_PROJECT"},
        {"a storage whose child is the root",
         [&](BuiltDocument& d) { d.setEntryI32("MBD0049DB15", 76, 0); },
         "leads back into the tree",
         "missing: MBD0049DB15/\\x01Ole\nmissing: MBD0049DB15/CONTENTS\nmissing: MBD0049DB15/Empty"},
        {"a link past the directory's end",
         [&](BuiltDocument& d) { d.setEntryI32(project + "Module1", 68, 1000000); },
         "leads outside the directory", "same"},
        {"a stream chain that loops",
         [&](BuiltDocument& d) {
             const auto& sectors = good.sectors.at(project + "ThisWorkbook");
             d.setFatLink(sectors[5], sectors[2]);
         },
         "runs into itself", "missing: _VBA_PROJECT_CUR/VBA/ThisWorkbook"},
        {"a stream claiming more sectors than the file has",
         [&](BuiltDocument& d) { d.setEntryI32("MBD0049DB15/CONTENTS", 120, 0x7FFFFFF0); },
         "ends before its size", "missing: MBD0049DB15/CONTENTS"},
        {"a start sector past the file's end",
         [&](BuiltDocument& d) { d.setEntryI32("MBD0049DB15/CONTENTS", 116, 0x10000000); },
         "leaves the file", "missing: MBD0049DB15/CONTENTS"},
        {"a stream sharing the Workbook stream's sectors",
         [&](BuiltDocument& d) { d.setEntryI32("MBD0049DB15/CONTENTS", 116, firstSector("Workbook")); },
         "runs into itself or another stream", "missing: MBD0049DB15/CONTENTS"},
        {"a mini chain that loops",
         [&](BuiltDocument& d) {
             const auto& mini = good.miniSectors.at(project + "Module1");
             d.setMiniFatLink(mini[10], mini[3]);
         },
         "runs into itself", "missing: _VBA_PROJECT_CUR/VBA/Module1"},
        {"a small stream longer than its mini chain",
         [&](BuiltDocument& d) {
             d.setMiniFatLink(good.miniSectors.at(project + "Module1").front(), -2);
         },
         "ends before its size", "missing: _VBA_PROJECT_CUR/VBA/Module1"},
        {"a mini stream past the file's end",
         [&](BuiltDocument& d) { d.setEntryI32("", 116, 0x10000000); },
         "mini stream", ""},
        {"an entry of no known type in the tree",
         [&](BuiltDocument& d) { d.bytes[static_cast<size_t>(d.entryOffset("\x01" "CompObj") + 66)] = 3; },
         "is no storage or stream", "missing: \\x01CompObj"},
        {"two entries of one name",
         [&](BuiltDocument& d) {  // PROJECTwm becomes a second PROJECT
             const int64_t at = d.entryOffset("_VBA_PROJECT_CUR/PROJECTwm");
             d.bytes[static_cast<size_t>(at + 14)] = 0;
             d.bytes[static_cast<size_t>(at + 64)] = 16;
         },
         "a second entry of that name", "missing: _VBA_PROJECT_CUR/PROJECTwm"},
        {"a directory chain that loops",
         [&](BuiltDocument& d) { d.setFatLink(0, 0); },
         "directory's sector chain is damaged", ""},
        {"a FAT count far beyond the file",
         [&](BuiltDocument& d) { d.setI32(44, 0x7FFFFFFF); },
         "Other streams not kept (the FAT is damaged)", ""},
        {"no root entry",
         [&](BuiltDocument& d) { d.bytes[static_cast<size_t>(d.entryOffset("") + 66)] = 1; },
         "Other streams not kept (no root entry)", ""},
        {"no Workbook stream in the tree (but at entry 1..3 for the plain reader)",
         [&](BuiltDocument& d) {
             ASSERT_EQ(entry("Workbook"), 2);
             d.setEntryI32("\x01" "CompObj", 72, -1);
         },
         "Other streams not kept (no \"Workbook\" stream", ""},
    };
    ASSERT_TRUE(WriteFile("good.xls", good.bytes));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BuiltDocument damaged = good;
        c.damage(damaged);
        ASSERT_TRUE(WriteFile("damaged.xls", damaged.bytes));
        Settings on(true);
        ASSERT_EQ(xlsOpen("damaged.xls"), 3) << LastError;
        EXPECT_NE(KeptStreamsNote.find(c.note), std::string::npos) << KeptStreamsNote;
        ASSERT_GE(xlsPutCell(1, 1, 1, "7"), 0) << LastError;
        ASSERT_GT(xlsSave("saved.xls"), 0) << LastError;
        WriteFile("workbook.bin", SavedStream());
        // Beside the undamaged file: the saved one is sound, holds the new Workbook stream and
        // lacks only what was damaged.
        const std::string seen = Compare("good.xls", "saved.xls", "workbook.bin");
        if (!c.missing.empty()) {
            EXPECT_EQ(seen, c.missing);
        } else {
            // Without a directory kept, the root entry is the template's.
            const bool alone = KeptStreamsNote.rfind("Other streams not kept", 0) == 0;
            std::istringstream lines(seen);
            for (std::string line; std::getline(lines, line);)
                EXPECT_TRUE(line.rfind("missing: ", 0) == 0 || (alone && line.rfind("differs:  (", 0) == 0)) << seen;
        }
    }
}

// A damaged Workbook chain is refused as it is without the setting, with the same message.
TEST_F(KeepStreamsTest, ADamagedWorkbookStreamIsRefusedAsBefore) {
    const Bytes workbook = WorkbookOf(DataDir + "/three_sheets.xls");
    BuiltDocument doc = RichDocument(workbook).build();
    doc.setFatLink(doc.sectors.at("Workbook")[3], -1);
    ASSERT_TRUE(WriteFile("damaged.xls", doc.bytes));
    std::string without;
    {
        Settings off(false);
        EXPECT_EQ(xlsOpen("damaged.xls"), -1);
        without = LastError;
    }
    Settings on(true);
    EXPECT_EQ(xlsOpen("damaged.xls"), -1);
    EXPECT_EQ(LastError, without);
    EXPECT_EQ(WorkbookStream.length, 0);
    EXPECT_TRUE(xlsKeptStreams().empty());
    EXPECT_EQ(KeptStreamsNote, "");
}

// Other readers open a saved file with kept streams.
TEST_F(KeepStreamsTest, OfficeProgramsOpenTheSavedFile) {
    const bool ssconvert = std::system("command -v ssconvert >/dev/null 2>&1") == 0;
    const bool soffice = std::system("command -v soffice >/dev/null 2>&1") == 0;
    if (!ssconvert && !soffice) GTEST_SKIP() << "neither ssconvert nor soffice is installed";
    ASSERT_TRUE(WriteFile("source.xls", RichDocument(WorkbookOf(DataDir + "/three_sheets.xls")).build().bytes));
    {
        Settings on(true);
        ASSERT_EQ(xlsOpen("source.xls"), 3);
        ASSERT_GE(xlsPutCell(1, 1, 1, "4242"), 0);
        ASSERT_GT(xlsSave("saved.xls"), 0);
    }
    if (ssconvert) {
        const CommandRun run = RunCommand("ssconvert saved.xls ssconvert.csv");
        EXPECT_EQ(run.status, 0) << run.output;
        std::ifstream in("ssconvert.csv");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("4242"), std::string::npos) << text;
    }
    if (soffice) {
        const CommandRun run = RunCommand("HOME=$PWD soffice --headless --convert-to csv --outdir soffice saved.xls");
        EXPECT_EQ(run.status, 0) << run.output;
        std::ifstream in("soffice/saved.csv");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("4242"), std::string::npos) << run.output;
    }
}

}  // namespace
}  // namespace kalvex
