// Compound document reader tests: chains laid out by the test builder, the reader's failure
// messages, the workbooks of tests/data and the corpus, and damaged copies of them.
#include "kalvex/compound_reader.h"

#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "kalvex/workbook.h"
#include "support/compound_builder.h"

namespace fs = std::filesystem;
using namespace kalvextest;

namespace {

// The corpus and damage tests accept a failure only if its text is in this set, compared exactly,
// so rewording a reader message or adding one means changing this list too.
const std::set<std::string> ReaderMessages = {
    "Cannot read file", "Bad sector size", "Workbook OLE directory entry not found",
    "Bad FAT index", "All BIFF8 data not loaded"};

// Each test runs in its own process, in parallel with others: names carry the process id.
std::string TempPath(const std::string& name) {
    return testing::TempDir() + "kalvex_reader_" + std::to_string(getpid()) + "_" + name;
}

// Copies the first length bytes out of the shared stream, so the result stays valid when a later
// load refills it. length must not exceed the size of bytes.
std::vector<uint8_t> LoadedBytes() {
    const auto& s = kalvex::WorkbookStream;
    return {s.bytes.begin(), s.bytes.begin() + s.length};
}

// Clears LastError before the load, because the tests read an empty LastError as success and a
// message left by the previous case would count against this one.
void LoadFile(const std::string& path) {
    kalvex::LastError.clear();
    kalvex::LoadWorkbookStream(path);
}

// Reuses one file name per process, so a case must finish its checks before the next call
// overwrites the file. ASSERT_TRUE requires a void function, and its failure leaves this helper,
// not the test that called it.
void LoadBytes(const std::vector<uint8_t>& bytes) {
    const std::string path = TempPath("case.xls");
    ASSERT_TRUE(WriteFile(path, bytes));
    LoadFile(path);
}

// The file's sectors in the order given, each cut at the end of the file.
std::vector<uint8_t> SectorsOf(const std::vector<uint8_t>& file, int64_t sectorSize,
                               const std::vector<int32_t>& sectors) {
    std::vector<uint8_t> bytes;
    for (int32_t s : sectors) {
        // The header takes the place of one sector, so sector s starts at (s + 1) * sectorSize:
        // with 512-byte sectors, sector 5 starts at byte 3072. Clamping both ends to the file size
        // makes a sector past the end add nothing and a cut one add just the bytes it has.
        const int64_t from = std::min<int64_t>((s + 1) * sectorSize, static_cast<int64_t>(file.size()));
        const int64_t to = std::min<int64_t>(from + sectorSize, static_cast<int64_t>(file.size()));
        bytes.insert(bytes.end(), file.begin() + from, file.begin() + to);
    }
    return bytes;
}

// The chain names the sectors that hold the data, in stream order, and the cases that pass one
// list sectorCount numbers in it. Sectors(a, b) includes both ends, so 0..4 then 9..12 is 9
// sectors.
CompoundFile Chained(size_t sectorCount, std::vector<int32_t> chain) {
    auto file = CompoundFile::simple(PatternBytes(sectorCount * 512));
    file.chain = std::move(chain);
    return file;
}

struct ChainCase {
    const char* what;
    CompoundFile file;
    std::vector<int32_t> loadedSectors;  // what the stream must hold, in order
    const char* error;
};

std::vector<ChainCase> ChainCases() {
    std::vector<ChainCase> cases;
    {
        auto f = CompoundFile::simple(PatternBytes(8192));
        f.rootStart = 45;
        cases.push_back({"run 0..15, root start 45", f, Sectors(0, 15), ""});
    }
    cases.push_back({"chain 0..4 then 9..12", Chained(9, Sectors(0, 4) + Sectors(9, 12)),
                     Sectors(0, 4) + Sectors(9, 12), ""});
    // A 512-byte FAT sector holds 128 links of four bytes. The link of sector 9 is in FAT sector
    // 0, that of sector 300 in FAT sector 2 (entry 44), and sector 10 leads back to FAT sector 0.
    cases.push_back({"link leaves the FAT sector forwards and back",
                     Chained(30, Sectors(0, 9) + Sectors(300, 309) + Sectors(10, 19)),
                     Sectors(0, 9) + Sectors(300, 309) + Sectors(10, 19), ""});
    {
        // The second FAT sector lies inside the run; the chain steps over it.
        auto f = Chained(300, Sectors(0, 127) + Sectors(129, 300));
        // The three FAT sectors hold the links of sectors 0..127, 128..255 and 256..383, in the
        // order listed. After sector 127 the reader needs the second one, which is sector 128
        // itself.
        f.fatSectors = {301, 128, 302};
        cases.push_back({"FAT sector 128 inside the run", f, Sectors(0, 127) + Sectors(129, 300), ""});
    }
    {
        auto f = CompoundFile::simple(PatternBytes(8192));
        f.workbookName = "Wonder";
        cases.push_back({"any name beginning with Wo", f, Sectors(0, 15), ""});
    }
    {
        auto f = CompoundFile::simple(PatternBytes(10000));
        // A shift of 12 gives sectors of 4096 bytes, so 10000 bytes take three of them and 12288
        // bytes are loaded, padding included.
        f.sectorShift = 12;
        cases.push_back({"4096-byte sectors", f, Sectors(0, 2), ""});
    }
    {
        // The format keeps streams below 4096 bytes in the root entry's stream. 5000 bytes is
        // above that limit, so the root start of 5 must be ignored and sectors 0..9 loaded.
        auto f = CompoundFile::simple(PatternBytes(5000));
        f.rootStart = 5;
        cases.push_back({"stream of 4096 bytes or more starts at its own sector 0", f, Sectors(0, 9), ""});
    }
    {
        // 3000 bytes occupy sectors 0..5. Starting from the root's sector 5 reaches the end of the
        // chain after 512 bytes, hence the incomplete-data message.
        auto f = CompoundFile::simple(PatternBytes(3000));
        f.rootStart = 5;
        cases.push_back({"small stream at sector 0 takes the root start", f, {5}, "All BIFF8 data not loaded"});
    }
    {
        auto f = CompoundFile::simple(PatternBytes(3000));
        f.rootStart = 45;
        cases.push_back({"root start above 32 counts as 0", f, Sectors(0, 5), ""});
    }
    cases.push_back({"small stream, root start -2 counts as 0", CompoundFile::simple(PatternBytes(3000)),
                     Sectors(0, 5), ""});
    {
        auto f = Chained(10, Sectors(0, 9));
        f.chainEnd = 3;
        // The size field claims 20 sectors while the chain has 10, so the reader still wants data
        // when sector 9 links back to 3. It must stop there without loading sector 3 a second
        // time.
        f.streamSizeField = 20 * 512;
        cases.push_back({"cycle back to sector 3", f, Sectors(0, 9), "All BIFF8 data not loaded"});
    }
    // None of these values may be followed, and the ten sectors already read stay loaded. The
    // number 5000, past the end of the file, must also end in the incomplete-data message and not
    // in "Bad FAT index".
    for (int32_t end : {FreeSect, FatSect, DifSect, -77, 5000}) {
        auto f = Chained(10, Sectors(0, 9));
        f.chainEnd = end;
        f.streamSizeField = 20 * 512;
        cases.push_back({"chain ends in a value that is no link", f, Sectors(0, 9), "All BIFF8 data not loaded"});
    }
    {
        // The last link points back into the chain, but the stream is already complete.
        auto f = Chained(10, Sectors(0, 9));
        f.chainEnd = 0;
        cases.push_back({"complete stream whose chain cycles", f, Sectors(0, 9), ""});
    }
    {
        auto f = CompoundFile::simple(PatternBytes(8192));
        f.fatCountField = 0;
        cases.push_back({"no FAT sectors", f, {}, "All BIFF8 data not loaded"});
    }
    {
        auto f = CompoundFile::simple(PatternBytes(8192));
        // The load must succeed although the count is far larger than the number of FAT sectors
        // the file has.
        f.fatCountField = INT32_MAX;
        cases.push_back({"FAT sector count 2^31-1", f, Sectors(0, 15), ""});
    }
    {
        auto f = CompoundFile::simple(PatternBytes(8192));
        f.streamSizeField = INT32_MAX;
        cases.push_back({"stream size 2^31-1", f, Sectors(0, 15), "All BIFF8 data not loaded"});
    }
    {
        auto f = CompoundFile::simple(PatternBytes(8192));
        // The field's bits are those of 4294967295, and streamSize is expected to compare equal to
        // -1. A plain signed comparison of 8192 loaded bytes with -1 would take the stream for
        // complete, yet the incomplete-data message is required.
        f.streamSizeField = -1;
        cases.push_back({"stream size of 4 GB - 1", f, Sectors(0, 15), "All BIFF8 data not loaded"});
    }
    {
        // FAT and directory in front of the stream; the file ends 100 bytes into sector 11.
        auto f = Chained(16, Sectors(2, 17));
        f.fatSectors = {0};
        f.directorySector = 1;
        // The cut is at byte 6244 and sector 11 starts at 6144, so nine whole sectors and 100
        // bytes load, 4708 bytes in all. With the FAT and directory in sectors 0 and 1, the cut
        // damages nothing but the stream.
        f.truncateAt = 12 * 512 + 100;
        cases.push_back({"file cut inside the stream", f, Sectors(2, 11), "All BIFF8 data not loaded"});
    }
    {
        auto f = Chained(10, Sectors(0, 4) + Sectors(300, 304));
        // The unusable entry would hold the links of sectors 128..255, and the chain visits none
        // of them. The load must therefore not fail on a FAT sector it has no use for.
        f.fatSectors = {305, FreeSect, 306};
        cases.push_back({"FAT sector number -1 that is not needed", f, Sectors(0, 4) + Sectors(300, 304), ""});
    }
    return cases;
}

TEST(CompoundReader, FollowsTheChain) {
    for (const auto& c : ChainCases()) {
        SCOPED_TRACE(c.what);
        const auto file = c.file.bytes();
        LoadBytes(file);
        EXPECT_EQ(kalvex::LastError, c.error);
        // streamSize must be the size the directory entry claims, even when that is false, while
        // loadedSize counts the bytes actually read in whole or cut sectors.
        EXPECT_EQ(kalvex::streamSize, c.file.streamSizeField.value_or(static_cast<int32_t>(c.file.stream.size())));
        const auto expected = SectorsOf(file, c.file.sectorSize(), c.loadedSectors);
        EXPECT_EQ(kalvex::loadedSize, static_cast<int32_t>(expected.size()));
        // Comparing inside EXPECT_TRUE keeps a failure from printing both byte vectors.
        EXPECT_TRUE(LoadedBytes() == expected);
    }
}

TEST(CompoundReader, FatListContinuesInDifatSectors) {
    // 14000 sectors need 110 FAT sectors: the 110th is listed in a DIFAT sector.
    auto f = CompoundFile::simple(PatternBytes(14000 * 512));
    const auto file = f.bytes();
    // Bytes 68 to 71 hold the first DIFAT sector number, little-endian. A top byte below 0x80
    // means a real, non-negative number, whereas the end-of-chain mark -2 has 0xFE there.
    ASSERT_LT(file[68 + 3], 0x80) << "the file has a DIFAT sector";
    LoadBytes(file);
    EXPECT_EQ(kalvex::LastError, "");
    EXPECT_EQ(kalvex::loadedSize, 14000 * 512);
    EXPECT_TRUE(LoadedBytes() == f.stream);

    // The same with the DIFAT sector inside the stream's sectors, stepped over by the chain.
    auto g = Chained(14000, Sectors(0, 99) + Sectors(101, 14000));
    g.difatSectors = {100};
    const auto file2 = g.bytes();
    LoadBytes(file2);
    EXPECT_EQ(kalvex::LastError, "");
    EXPECT_TRUE(LoadedBytes() == SectorsOf(file2, 512, g.chain));
}

TEST(CompoundReader, LargeStreamPagesLoadTheSameBytes) {
    // Streams of several 2 MiB blocks, in one run of sectors and in runs split by a DIFAT
    // sector, loaded with the buffer advised to take large pages and without.
    auto whole = CompoundFile::simple(PatternBytes(14000 * 512));
    auto split = Chained(14000, Sectors(0, 99) + Sectors(101, 14000));
    split.difatSectors = {100};
    // 14000 sectors are 7168000 bytes, a little over three blocks of 2 MiB, so the stream has both
    // full blocks and a partial one at its end.
    for (const bool large : {false, true}) {
        SCOPED_TRACE(large ? "large pages" : "usual pages");
        kalvex::LargeStreamPages = large;
        for (const auto* f : {&whole, &split}) {
            const auto file = f->bytes();
            LoadBytes(file);
            EXPECT_EQ(kalvex::LastError, "");
            EXPECT_EQ(kalvex::loadedSize, 14000 * 512);
            EXPECT_TRUE(LoadedBytes() == (f == &whole ? f->stream : SectorsOf(file, 512, f->chain)));
        }
    }
    // The flag is global, so it is put back for any test that runs later in the same process.
    kalvex::LargeStreamPages = false;
}

TEST(CompoundReader, ReportsBadInput) {
    struct Case {
        const char* what;
        CompoundFile file;
        const char* error;
    };
    std::vector<Case> cases;
    {
        auto f = CompoundFile::simple(PatternBytes(8192));
        // A 512-byte directory sector holds four entries of 128 bytes, numbered 0 to 3, so entry 4
        // would be the first one of a second sector.
        f.workbookEntry = 4;
        cases.push_back({"Workbook is entry 4", f, "Workbook OLE directory entry not found"});
    }
    {
        auto f = CompoundFile::simple(PatternBytes(8192));
        f.workbookName = "Book";
        cases.push_back({"no Workbook entry", f, "Workbook OLE directory entry not found"});
    }
    {
        auto f = Chained(200, {});
        // 200 chained sectors need more links than the 128 in the first FAT sector, so the reader
        // has to turn to the second, which has no valid number.
        f.fatSectors = {200, FreeSect};
        cases.push_back({"second FAT sector number -1, needed", f, "Bad FAT index"});
    }
    {
        auto f = Chained(10, Sectors(0, 4) + Sectors(300, 304));
        // The link of sector 300 is in the third FAT sector, so here the missing number is needed,
        // unlike in the chain case where the second is missing.
        f.fatSectors = {305, 306, FreeSect};
        cases.push_back({"FAT sector number -1 needed mid-chain", f, "Bad FAT index"});
    }
    {
        auto f = Chained(10, Sectors(0, 4) + Sectors(300, 304));
        f.fatSectors = {305, 306, 307};
        f.directorySector = 5;
        // Sector 306 starts at byte 307 * 512, so the cut keeps FAT sector 305 and the stream up
        // to sector 304. The directory sits in sector 5, which the chain skips, so that it
        // survives the cut.
        f.truncateAt = 307 * 512;  // FAT sectors 306 and 307 are cut off; 306 is not needed
        cases.push_back({"FAT sector beyond the file", f, "Bad FAT index"});
    }
    {
        auto f = CompoundFile::simple(PatternBytes(8192));
        f.directorySector = 16;
        f.truncateAt = 18 * 512;  // stream sectors 0..15 complete, FAT sector 17 gone
        cases.push_back({"file cut before its FAT", f, "Bad FAT index"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoadBytes(c.file.bytes());
        EXPECT_EQ(kalvex::LastError, c.error);
    }

    for (uint8_t shift : {0, 6, 17, 255}) {
        auto file = CompoundFile::simple(PatternBytes(1000)).bytes();
        // Byte 30 is the low byte of the header's sector shift. Other cases load with 9 and 12;
        // these values must be refused.
        file[30] = shift;
        LoadBytes(file);
        EXPECT_EQ(kalvex::LastError, "Bad sector size") << int{shift};
    }
    LoadBytes({});
    EXPECT_EQ(kalvex::LastError, "Bad sector size") << "empty file";

    LoadFile(TempPath("does_not_exist.xls"));
    EXPECT_EQ(kalvex::LastError, "Cannot read file");
    // On POSIX systems a folder can be opened for reading although reading from it fails, so this
    // differs from the missing path above.
    fs::create_directories(TempPath("folder.xls"));
    LoadFile(TempPath("folder.xls"));
    EXPECT_EQ(kalvex::LastError, "Cannot read file");
}

// The longer stream is loaded first. The 700 bytes then fill two sectors, so a length of 1024
// shows that nothing of the earlier 8192 bytes was kept or appended to.
TEST(CompoundReader, EmptiesTheStreamFirst) {
    LoadBytes(CompoundFile::simple(PatternBytes(8192)).bytes());
    LoadBytes(CompoundFile::simple(PatternBytes(700)).bytes());
    EXPECT_EQ(kalvex::LastError, "");
    EXPECT_EQ(kalvex::loadedSize, 1024);
    EXPECT_EQ(kalvex::WorkbookStream.length, 1024);
}

// A folder that can't be opened gives an empty list instead of an exception, thanks to the error
// code. Sorting is needed because directory order is unspecified, and the damage test's random
// sequence depends on the order of files.
std::vector<std::string> FilesIn(const std::string& folder, const std::string& extension) {
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.is_regular_file() && entry.path().extension() == extension) files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// The environment variable wins over the path compiled in through the macro of the same name.
std::string CorpusDir() {
    const char* fromEnvironment = std::getenv("KALVEX_CORPUS_DIR");
    return fromEnvironment ? fromEnvironment : KALVEX_CORPUS_DIR;
}

// The Workbook stream size that the python olefile module reports, -1 when it cannot tell.
int64_t OlefileStreamSize(const std::string& path) {
    const std::string out = TempPath("olefile_size.txt");
    const std::string command = "/usr/bin/python3 -c \"import sys, olefile; "
                                "print(olefile.OleFileIO(sys.argv[1]).get_size('Workbook'))\" '" +
                                path + "' > '" + out + "' 2>/dev/null";
    // A non-zero exit, as when python or the module is absent or the Workbook stream isn't found,
    // gives -1, and callers then skip the size comparison.
    if (std::system(command.c_str()) != 0) return -1;
    std::ifstream in(out);
    int64_t size = -1;
    in >> size;
    return size;
}

TEST(CompoundReader, LoadsTheTestWorkbooks) {
    const auto files = FilesIn(KALVEX_TEST_DATA, ".xls");
    // Without this check an empty or wrong data folder would let the loop below pass with nothing
    // tested.
    ASSERT_GE(files.size(), 3u);
    for (const auto& path : files) {
        SCOPED_TRACE(path);
        LoadFile(path);
        EXPECT_EQ(kalvex::LastError, "");
        // Whole sectors are loaded, so loadedSize may exceed the stream's size by the padding of
        // its last sector.
        EXPECT_GE(kalvex::loadedSize, kalvex::streamSize);
        EXPECT_EQ(kalvex::StreamU16At(0), kalvex::RecordCodes::BOF);
        const int64_t expected = OlefileStreamSize(path);
        if (expected >= 0) {
            EXPECT_EQ(kalvex::streamSize, expected);
        }
    }
}

TEST(CompoundReader, LoadsOrRejectsTheCorpus) {
    const auto files = FilesIn(CorpusDir(), ".xls");
    if (files.empty()) GTEST_SKIP() << "no corpus at " << CorpusDir();
    for (const auto& path : files) {
        SCOPED_TRACE(path);
        LoadFile(path);
        if (kalvex::LastError.empty()) {
            EXPECT_GE(kalvex::loadedSize, kalvex::streamSize);
            const int64_t expected = OlefileStreamSize(path);
            if (expected >= 0) {
            EXPECT_EQ(kalvex::streamSize, expected);
        }
        } else {
            EXPECT_TRUE(ReaderMessages.count(kalvex::LastError)) << kalvex::LastError;
        }
    }
}

// Cut and bit-flipped copies of every test workbook: each load ends in success or in one of
// the reader's messages, within the stream's bounds.
TEST(CompoundReader, SurvivesDamagedFiles) {
    // The fixed seed repeats the same damage on each run. One generator serves all files in turn,
    // so adding a workbook changes the flips of those sorted after it.
    std::mt19937 random(20240611);
    for (const auto& path : FilesIn(KALVEX_TEST_DATA, ".xls")) {
        SCOPED_TRACE(path);
        const auto original = ReadWholeFile(path);
        const size_t size = original.size();
        auto check = [&](const std::vector<uint8_t>& damaged, const std::string& how) {
            LoadBytes(damaged);
            EXPECT_TRUE(kalvex::LastError.empty() || ReaderMessages.count(kalvex::LastError))
                << how << ": " << kalvex::LastError;
            // No load may yield more bytes than the file has, which also catches a damaged chain
            // that makes the reader take sectors repeatedly.
            EXPECT_LE(kalvex::WorkbookStream.length, static_cast<int32_t>(damaged.size()));
        };
        // Cuts come every 29 bytes up to about 1100, covering the header closely, and then in
        // about 41 steps over the file: for 41000 bytes the step is 1001. The first cut, at 0, is
        // an empty file.
        for (size_t cut = 0; cut < size; cut += (cut < 1100 ? 29 : size / 41 + 1))
            check({original.begin(), original.begin() + static_cast<std::ptrdiff_t>(cut)}, "cut " + std::to_string(cut));
        for (int round = 0; round < 150; ++round) {
            auto damaged = original;
            const int flips = 1 + static_cast<int>(random() % 6);
            for (int i = 0; i < flips; ++i) {
                // Half the flips hit the header, where the layout fields are.
                const size_t at = (round % 2 == 0) ? random() % 512 : random() % size;
                damaged[at] ^= static_cast<uint8_t>(1u << (random() % 8));
            }
            check(damaged, "flip round " + std::to_string(round));
        }
    }
}

}  // namespace
