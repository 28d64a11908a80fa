// Robustness: hostile files, the inputs the fuzz targets once broke, saves that cannot be
// written, files that change under the reader, and the memory an open takes. Whatever a file
// holds, every operation ends with a result or one of the system's messages, a workbook that
// opens saves into a file that opens the same way, and a failed save leaves the disk as it was.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <tuple>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kalvex/cell_locator.h"
#include "kalvex/cell_writer.h"
#include "kalvex/compound_reader.h"
#include "kalvex/file_access.h"
#include "kalvex/workbook.h"
#include "support/biff_builder.h"
#include "support/compound_builder.h"
#include "support/scratch_folder.h"

// ---------------------------------------------------------------------------------------------
// Allocation meter: the replaceable global operator new and delete count the bytes in use
// while a measurement runs, and the most that were in use at once.
// ---------------------------------------------------------------------------------------------
namespace {
std::atomic<bool> Metering{false};
std::atomic<int64_t> BytesInUse{0};
std::atomic<int64_t> PeakBytesInUse{0};

void* Allocate(size_t size) {
    void* block = std::malloc(size ? size : 1);
    if (block && Metering.load(std::memory_order_relaxed)) {
        const int64_t now = BytesInUse += static_cast<int64_t>(malloc_usable_size(block));
        int64_t peak = PeakBytesInUse.load();
        while (now > peak && !PeakBytesInUse.compare_exchange_weak(peak, now)) {
        }
    }
    return block;
}

void Release(void* block) {
    if (block && Metering.load(std::memory_order_relaxed))
        BytesInUse -= static_cast<int64_t>(malloc_usable_size(block));
    std::free(block);
}
}  // namespace

void* operator new(size_t size) {
    if (void* block = Allocate(size)) return block;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, size_t) noexcept { Release(block); }
void operator delete[](void* block, size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }

namespace kalvex::test {
namespace {

namespace fs = std::filesystem;
using kalvextest::CompoundFile;

// Every message xlsOpen can end with.
bool IsOpenMessage(const std::string& message) {
    static const std::set<std::string> messages = {
        "Cannot read file", "Bad sector size", "Workbook OLE directory entry not found",
        "Bad FAT index", "All BIFF8 data not loaded", "File not found", "BOF not found",
        "Not BIFF8 file", "Too many sheets", "File format read error", "File password required",
        "Password required", "Multiple SST records", "255 too small", "Unexpected end of file"};
    return messages.count(message) != 0 || message.rfind("SST total mismatch ", 0) == 0;
}

// Each test runs in a fresh folder that is also the current folder, where a save puts the
// template file "kalvex.dat".
class Robustness : public ::testing::Test {
protected:
    void SetUp() override {
        scratch.emplace("kalvex-robust");
        dir = scratch->path();
        xlsClose();
    }
    void TearDown() override {
        scratch.reset();
        xlsClose();
        ParseMode = 0;
        LastError.clear();
    }
    std::optional<ScratchFolder> scratch;
    fs::path dir;
};

std::set<std::string> Listing(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename().string());
    return names;
}

// What one ParseMode made of a file: the open's result and message, and whether its saved
// copy opened with the same sheets.
struct Outcome {
    int32_t sheets = -1;
    std::string message;
};

// Opens the file, reads the used range of every sheet (at most 2000 lookups), writes a few
// values (a number, a text, a blank, a text too long for one record), saves and reopens.
// Everything is checked as it goes; the result is what the open gave.
Outcome Exercise(const std::string& path, uint16_t mode) {
    SCOPED_TRACE("ParseMode " + std::to_string(mode));
    ParseMode = mode;
    Outcome outcome;
    outcome.sheets = xlsOpen(path);
    outcome.message = LastError;
    if (outcome.sheets < 0) {
        EXPECT_EQ(outcome.sheets, -1);
        EXPECT_TRUE(IsOpenMessage(LastError)) << LastError;
        EXPECT_EQ(WorkbookStream.length, 0);
        return outcome;
    }
    EXPECT_EQ(LastError, "");
    EXPECT_LE(outcome.sheets, MaxSheets);

    int lookups = 0;
    for (int32_t sheet = 1; sheet <= outcome.sheets; ++sheet)
        for (int64_t row = xlsFirstRow(sheet); row <= xlsLastRow(sheet) && lookups < 2000 &&
                                               xlsFirstCol(sheet) <= xlsLastCol(sheet);
             ++row)
            for (int64_t col = xlsFirstCol(sheet); col <= xlsLastCol(sheet) && lookups < 2000; ++col, ++lookups) {
                const std::string text = xlsGetCell(sheet, static_cast<int32_t>(row), static_cast<int32_t>(col));
                if (!LastError.empty() && LastError[0] != '#') {
                    EXPECT_EQ(text, "") << LastError;
                }
            }
    for (int32_t sheet : {1, outcome.sheets}) {
        for (const std::string& value : {std::string("42"), std::string("text"), std::string(),
                                         std::string(5000, 'x'), std::string("1.25")}) {
            const int32_t result = xlsPutCell(sheet, xlsFirstRow(sheet), xlsFirstCol(sheet), value);
            if (result < 0) {
                EXPECT_FALSE(LastError.empty());
            } else {
                EXPECT_EQ(LastError, "");
            }
        }
    }
    const std::vector<std::string> names(SheetNames.begin() + 1, SheetNames.begin() + 1 + outcome.sheets);
    const int32_t saved = xlsSave("saved.xls");
    EXPECT_GT(saved, 0) << LastError;
    std::error_code error;
    EXPECT_EQ(static_cast<int64_t>(fs::file_size("saved.xls", error)), saved);
    const int32_t reopened = xlsOpen("saved.xls");
    EXPECT_EQ(reopened, outcome.sheets) << LastError;
    for (int32_t sheet = 1; sheet <= std::min(reopened, outcome.sheets); ++sheet)
        EXPECT_EQ(SheetNames[sheet], names[static_cast<size_t>(sheet - 1)]);
    xlsClose();
    return outcome;
}

// --- Hostile files -------------------------------------------------------------------------

// Two sheets over four row blocks, an SST over CONTINUE records: a stream of about 6 KB.
BuiltWorkbook BaseWorkbook() {
    WorkbookBuilder book;
    for (int i = 0; i < 30; ++i) book.sst.add("shared string " + std::to_string(i));
    book.sst.recordLimit = 200;
    SheetBuilder& first = book.sheet("First");
    for (uint16_t r = 0; r < 70; ++r) first.row(r).number(0, r + 0.5).labelSst(1, r % 30).rkInt(2, r);
    SheetBuilder& second = book.sheet("Second");
    second.row(3).label(1, "label").mulRk(2, {RkInteger(1), RkInteger(2)});
    return book.build();
}

// The stream with every record's length field replaced; records are found by the old lengths.
Bytes EveryRecordLength(Bytes stream, uint16_t length) {
    for (size_t at = 0; at + 4 <= stream.size();) {
        const size_t old = stream[at + 2] | (stream[at + 3] << 8);
        PutU16At(stream, static_cast<int32_t>(at) + 2, length);
        at += 4 + old;
    }
    return stream;
}

struct HostileCase {
    const char* what;
    Bytes file;
    const char* mode0;  // the open's message under ParseMode 0, "" when it opens
    const char* mode1;  // under ParseMode 1
};

std::vector<HostileCase> HostileFiles() {
    const BuiltWorkbook base = BaseWorkbook();
    const Bytes& stream = base.stream;
    const SheetLayout& first = base.sheets[0];
    auto compound = [](const Bytes& s, auto&& change) {
        CompoundFile file = CompoundFile::simple(s);
        change(file);
        return file.bytes();
    };
    auto withStream = [&](auto&& change) {
        Bytes s = stream;
        change(s);
        return CompoundFile::simple(s).bytes();
    };
    auto withHeader = [&](auto&& change) {
        Bytes file = CompoundFile::simple(stream).bytes();
        change(file);
        return file;
    };
    const int32_t sectors = static_cast<int32_t>((stream.size() + 511) / 512);
    const int32_t sstData = base.sstBlockPositions[0] + RecordHeaderSize;

    std::vector<HostileCase> cases = {
        // The compound document.
        {"empty file", {}, "Bad sector size", "Bad sector size"},
        {"header cut at 300 bytes", withHeader([](Bytes& f) { f.resize(300); }),
         "Workbook OLE directory entry not found", "Workbook OLE directory entry not found"},
        {"file cut in the middle of the stream",
         compound(stream, [](CompoundFile& f) { f.truncateAt = 6 * 512; }),
         "Workbook OLE directory entry not found", "Workbook OLE directory entry not found"},
        {"file cut in the middle of the stream, FAT in front",
         compound(stream, [&](CompoundFile& f) {
             f.chain = kalvextest::Sectors(2, sectors + 1);
             f.fatSectors = {0};
             f.directorySector = 1;
             f.truncateAt = 6 * 512;
         }),
         "All BIFF8 data not loaded", "All BIFF8 data not loaded"},
        {"sector shift 0xFFFF", withHeader([](Bytes& f) { PutU16At(f, 30, 0xFFFF); }), "Bad sector size",
         "Bad sector size"},
        {"sector shift 16 in a small file", withHeader([](Bytes& f) { PutU16At(f, 30, 16); }),
         "Workbook OLE directory entry not found", "Workbook OLE directory entry not found"},
        {"chain cycles back to its second sector",
         compound(stream, [&](CompoundFile& f) {
             f.chain = kalvextest::Sectors(0, 3);
             f.chainEnd = 1;
         }),
         "All BIFF8 data not loaded", "All BIFF8 data not loaded"},
        {"first sector links to itself",
         compound(stream, [](CompoundFile& f) {
             f.chain = {0};
             f.chainEnd = 0;
         }),
         "All BIFF8 data not loaded", "All BIFF8 data not loaded"},
        {"chain leaves the file", compound(stream, [](CompoundFile& f) { f.chain = {0, 1, 100000}; }),
         "All BIFF8 data not loaded", "All BIFF8 data not loaded"},
        {"stream size 2 GB - 1", compound(stream, [](CompoundFile& f) { f.streamSizeField = INT32_MAX; }),
         "All BIFF8 data not loaded", "All BIFF8 data not loaded"},
        {"stream size 2 GB (negative)",
         compound(stream, [](CompoundFile& f) { f.streamSizeField = INT32_MIN; }), "All BIFF8 data not loaded",
         "All BIFF8 data not loaded"},
        {"FAT sector count 2^31 - 1", compound(stream, [](CompoundFile& f) { f.fatCountField = INT32_MAX; }),
         "", ""},
        {"FAT sector count 0", compound(stream, [](CompoundFile& f) { f.fatCountField = 0; }),
         "All BIFF8 data not loaded", "All BIFF8 data not loaded"},
        {"FAT sector number beyond the file", withHeader([](Bytes& f) { PutI32At(f, 76, 5000); }),
         "Bad FAT index", "Bad FAT index"},
        {"FAT sector number -1", compound(stream, [](CompoundFile& f) { f.fatSectors = {-1}; }),
         "Bad FAT index", "Bad FAT index"},
        {"directory sector beyond the file",
         withHeader([](Bytes& f) { PutI32At(f, 48, 1 << 20); }), "Workbook OLE directory entry not found",
         "Workbook OLE directory entry not found"},
        {"directory sector -2", withHeader([](Bytes& f) { PutI32At(f, 48, -2); }),
         "Workbook OLE directory entry not found", "Workbook OLE directory entry not found"},
        {"stream size short of the records (found by fuzzing)",
         compound(stream, [](CompoundFile& f) { f.streamSizeField = 100; }), "", ""},

        // The Workbook stream.
        {"stream of 0xFF bytes", CompoundFile::simple(Bytes(stream.size(), 0xFF)).bytes(), "BOF not found",
         "BOF not found"},
        {"every record length 65535", CompoundFile::simple(EveryRecordLength(stream, 0xFFFF)).bytes(),
         "Unexpected end of file", "Unexpected end of file"},
        {"every record length 0", CompoundFile::simple(EveryRecordLength(stream, 0)).bytes(),
         "Not BIFF8 file", "Not BIFF8 file"},
        {"stream ends after the SST",
         CompoundFile::simple(Bytes(stream.begin(), stream.begin() + base.globalsEofPos)).bytes(),
         "Unexpected end of file", "Unexpected end of file"},
        {"BOUNDSHEET gives a BOF past the stream",
         withStream([&](Bytes& s) { PutI32At(s, first.boundsheetPos + 4, 1 << 30); }), "File format read error",
         "File format read error"},
        {"BOUNDSHEET gives a negative BOF", withStream([&](Bytes& s) { PutI32At(s, first.boundsheetPos + 4, -4); }),
         "SST total mismatch 11 30 at 00000103", "SST total mismatch 11 30 at 00000103"},
        {"BOUNDSHEET name of 255 characters in a short record",
         withStream([&](Bytes& s) { s[static_cast<size_t>(first.boundsheetPos) + 4 + 6] = 255; }), "", ""},
        {"SST count 2^31 - 1", withStream([&](Bytes& s) { PutI32At(s, sstData + 4, INT32_MAX); }),
         "SST total mismatch 30 2147483647 at 00000280", "SST total mismatch 30 2147483647 at 00000280"},
        {"SST count negative", withStream([&](Bytes& s) { PutI32At(s, sstData + 4, -5); }),
         "SST total mismatch 0 -5 at 00000043", "SST total mismatch 0 -5 at 00000043"},
        {"SST claims 65535 bytes, past the stream's end, and 40 strings",
         withStream([&](Bytes& s) {
             PutU16At(s, sstData - 2, 0xFFFF);
             PutI32At(s, sstData + 4, 40);
         }),
         "SST total mismatch 12 40 at 0000687B", "SST total mismatch 12 40 at 0000687B"},
        {"first shared string claims 65535 characters",
         withStream([&](Bytes& s) { PutU16At(s, sstData + 8, 0xFFFF); }), "SST total mismatch 1 30 at 00000280",
         "SST total mismatch 1 30 at 00000280"},
        {"DIMENSIONS of 2^31 - 1 rows from row -5",
         withStream([&](Bytes& s) {
             PutI32At(s, first.dimensionsPos + 4, -5);
             PutI32At(s, first.dimensionsPos + 8, INT32_MAX);
             PutU16At(s, first.dimensionsPos + 14, 0xFFFF);
         }),
         "", ""},
        {"DIMENSIONS of 2^31 - 1 rows and no column",
         withStream([&](Bytes& s) {
             PutI32At(s, first.dimensionsPos + 8, INT32_MAX);
             PutU16At(s, first.dimensionsPos + 12, 0xFFFF);
             PutU16At(s, first.dimensionsPos + 14, 0);
         }),
         "", ""},
        {"DIMENSIONS row limit -2^31",
         withStream([&](Bytes& s) { PutI32At(s, first.dimensionsPos + 8, INT32_MIN); }), "", ""},
        {"INDEX points past the stream",
         withStream([&](Bytes& s) {
             for (int32_t at = first.indexPos + 4 + 16; at + 4 <= first.indexPos + 4 + 16 + 12; at += 4)
                 PutI32At(s, at, 1 << 30);
         }),
         "", ""},
        {"DBCELL row offsets 65535 and first ROW distance 2^31 - 1",
         withStream([&](Bytes& s) {
             const int32_t dbcell = first.blocks[0].dbcellPos;
             PutI32At(s, dbcell + 4, INT32_MAX);
             for (int32_t at = dbcell + 8; at < dbcell + 8 + 2 * 32; at += 2) PutU16At(s, at, 0xFFFF);
         }),
         "", ""},
        {"ROW record claims 65535 bytes",
         withStream([&](Bytes& s) { PutU16At(s, first.blocks[0].rows[0].rowRecordPos + 2, 0xFFFF); }), "",
         "Unexpected end of file"},
        {"DIMENSIONS in the globals, stream size short of the records (found by fuzzing)",
         [] {
             // The copy's stream size is the end of the last sheet: a ParseMode 0 jump from the
             // globals' DIMENSIONS to the stream's end must not skip every sheet there.
             WorkbookBuilder book;
             book.globalsBeforeBoundsheets = Dimensions(0, 1, 0, 1);
             for (const char* name : {"One", "Two"}) {
                 SheetBuilder& sheet = book.sheet(name);
                 for (uint16_t r = 0; r < 90; ++r) sheet.row(r).number(0, r);
             }
             CompoundFile file = CompoundFile::simple(book.build().stream);
             file.streamSizeField = 4100;
             return file.bytes();
         }(),
         "", ""},
        {"a worksheet before the globals, after bytes in front of its BOF (found by fuzzing)",
         [] {
             // The directory's stream size counts the bytes in front of the BOF, so in the copy
             // the stream ends earlier: a ParseMode 0 jump to the end must still not be taken
             // from a sheet that no BOUNDSHEET has announced.
             Bytes s(128, 0x55);
             PutBytes(s, Bof(0x0010));
             PutBytes(s, Dimensions(0, 5, 0, 2));
             PutBytes(s, Record(0x00E5, Bytes(5399, 0)));  // the stream fills 11 sectors
             PutBytes(s, Boundsheet(0, "Early"));
             PutBytes(s, Eof());
             PutBytes(s, Bof(0x0010));
             PutBytes(s, Dimensions(0, 1, 0, 1));
             PutBytes(s, Eof());
             CompoundFile file = CompoundFile::simple(s);
             file.streamSizeField = static_cast<int32_t>(s.size()) - 10;
             return file.bytes();
         }(),
         "", ""},
        {"a BOUNDSHEET inside the first sheet gives its BOF as -2^31 + 2640 (found by fuzzing)",
         [] {
             // The sheet's BOF was read before the BOUNDSHEET record; its length is measured
             // from there, not from the position the late record gives.
             Bytes s;
             PutBytes(s, Bof(0x0010));
             PutBytes(s, Dimensions(0, 2, 0, 1));
             PutBytes(s, Boundsheet(INT32_MIN + 2640, "Late"));
             PutBytes(s, Record(0x00E5, Bytes(4200, 0)));
             PutBytes(s, Eof());
             return CompoundFile::simple(s).bytes();
         }(),
         "", ""},
        {"cell record claims 65535 bytes",
         withStream([&](Bytes& s) { PutU16At(s, first.blocks[1].rows[0].cellPositions[0] + 2, 0xFFFF); }), "",
         "Unexpected end of file"},
    };
    return cases;
}

// Every hostile file ends its open with the expected message, or opens, reads, takes writes,
// saves and reopens, in both ParseModes.
TEST_F(Robustness, HostileFilesEndWithAMessageOrRoundTrip) {
    for (const HostileCase& c : HostileFiles()) {
        SCOPED_TRACE(c.what);
        WriteFile("hostile.xls", c.file);
        const Outcome mode0 = Exercise("hostile.xls", 0);
        const Outcome mode1 = Exercise("hostile.xls", 1);
        EXPECT_EQ(mode0.message, c.mode0);
        EXPECT_EQ(mode1.message, c.mode1);
    }
}

// Inputs the fuzz targets broke that no builder makes, listed with a line each in
// tests/data/bad/README.md.
TEST_F(Robustness, RegressionFilesEndWithAMessageOrRoundTrip) {
    const fs::path bad = fs::path(KALVEX_TEST_DATA) / "bad";
    std::ifstream list(bad / "README.md");
    ASSERT_TRUE(list.is_open());
    std::set<std::string> listed;
    for (std::string line; std::getline(list, line);)
        if (line.rfind("- `", 0) == 0) listed.insert(line.substr(3, line.find('`', 3) - 3));
    std::set<std::string> present = Listing(bad);
    present.erase("README.md");
    EXPECT_EQ(listed, present) << "every file in tests/data/bad has one line in its README.md";
    for (const std::string& name : present) {
        SCOPED_TRACE(name);
        for (uint16_t mode : {0, 1}) Exercise((bad / name).string(), mode);
    }
}

// --- Memory --------------------------------------------------------------------------------

// Open, read, write and save never hold more than a small multiple of the file's size, how
// large the counts and sizes in it may be.
TEST_F(Robustness, HugeCountsAndSizesTakeNoMoreMemoryThanTheFile) {
    const std::set<std::string> measured = {
        "stream size 2 GB - 1", "stream size 2 GB (negative)", "FAT sector count 2^31 - 1",
        "every record length 65535", "SST count 2^31 - 1", "first shared string claims 65535 characters",
        "DIMENSIONS of 2^31 - 1 rows from row -5", "DBCELL row offsets 65535 and first ROW distance 2^31 - 1",
        "ROW record claims 65535 bytes", "stream size short of the records (found by fuzzing)"};
    int found = 0;
    for (const HostileCase& c : HostileFiles()) {
        if (!measured.count(c.what)) continue;
        ++found;
        SCOPED_TRACE(c.what);
        WriteFile("hostile.xls", c.file);
        for (uint16_t mode : {0, 1}) {
            xlsClose();
            BytesInUse = 0;
            PeakBytesInUse = 0;
            Metering = true;
            Exercise("hostile.xls", mode);
            Metering = false;
            // The stream, its saved copy's sectors and the library's fixed tables.
            EXPECT_LE(PeakBytesInUse.load(), 4 * static_cast<int64_t>(c.file.size()) + 256 * 1024)
                << "ParseMode " << mode << ", file of " << c.file.size() << " bytes";
        }
    }
    EXPECT_EQ(found, static_cast<int>(measured.size()));
}

// --- Saves that cannot be written ----------------------------------------------------------

// A failing save gives -1 and "Cannot write file", leaves no file of its own behind and leaves
// an existing file of the target's name as it was.
TEST_F(Robustness, SaveThatCannotBeWrittenChangesNothing) {
    const Bytes old = {'o', 'l', 'd'};
    WriteFile("readonly.xls", old);
    fs::permissions("readonly.xls", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::create_directory("folder.xls");
    WriteFile("folder.xls/inside", old);
    fs::create_directory("locked");
    WriteFile("locked/out.xls", old);
    fs::permissions("locked", fs::perms::owner_read | fs::perms::owner_exec);
    // A device that is always full: the one of /dev/full, made here so that no save can touch
    // the machine's own.
    const bool haveFullDevice = mknod("full", S_IFCHR | 0666, makedev(1, 7)) == 0;

    struct Case {
        const char* what;
        const char* target;
        bool runs;
    };
    const Case cases[] = {
        {"a full device", "full", haveFullDevice},
        {"over a read-only file", "readonly.xls", true},
        {"under the name of a folder", "folder.xls", true},
        {"into a folder without write permission", "locked/out.xls", PermissionsBind("locked")},
        {"into a missing folder", "missing/out.xls", true},
    };
    WriteFile("workbook.xls", CompoundFile::simple(BaseWorkbook().stream).bytes());
    ASSERT_EQ(xlsOpen("workbook.xls"), 2) << LastError;
    ASSERT_GT(xlsSave("reference.xls"), 0);  // creates kalvex.dat
    const auto before = Listing(dir);
    for (const Case& c : cases) {
        if (!c.runs) continue;
        SCOPED_TRACE(c.what);
        EXPECT_EQ(xlsSave(c.target), -1);
        EXPECT_EQ(LastError, "Cannot write file");
        EXPECT_EQ(Listing(dir), before);
        EXPECT_EQ(ReadFileBytes("readonly.xls"), old);
        EXPECT_EQ(Listing("folder.xls"), std::set<std::string>{"inside"});
        EXPECT_EQ(ReadFileBytes("folder.xls/inside"), old);
        EXPECT_EQ(Listing("locked"), std::set<std::string>{"out.xls"});
        EXPECT_EQ(ReadFileBytes("locked/out.xls"), old);
        if (haveFullDevice) {
            EXPECT_TRUE(fs::is_character_file("full"));
        }
    }
    // The workbook is still open and saves where it can.
    EXPECT_GT(xlsSave("reference.xls"), 0);
    EXPECT_EQ(LastError, "");
}

// --- Files that change under the reader ----------------------------------------------------

// A file that vanishes after the existence test, or shrinks after it was opened, fails the
// open with "Cannot read file".
TEST_F(Robustness, FileThatVanishesOrShrinksCannotBeRead) {
    const Bytes workbook = CompoundFile::simple(BaseWorkbook().stream).bytes();
    WriteFile("book.xls", workbook);
    ASSERT_TRUE(FileExists("book.xls"));
    fs::remove("book.xls");
    LastError.clear();
    LoadWorkbookStream("book.xls");
    EXPECT_EQ(LastError, "Cannot read file");
    EXPECT_EQ(WorkbookStream.length, 0);

    WriteFile("book.xls", workbook);
    InputFile file;
    ASSERT_TRUE(OpenForReading("book.xls", file));
    fs::resize_file("book.xls", 1024);
    std::vector<uint8_t> buffer(workbook.size());
    EXPECT_EQ(ReadAt(file, 0, buffer.data(), 512), 512);
    EXPECT_EQ(ReadAt(file, 512, buffer.data(), static_cast<int64_t>(workbook.size()) - 512), -1);
}

// What the name denotes when the file is opened must be a regular file: a FIFO (which an open
// for reading would wait on for a writer) or a folder put in the workbook's place after the
// existence test is refused at once.
TEST_F(Robustness, OnlyARegularFileIsOpenedForReading) {
    ASSERT_EQ(mkfifo("pipe.xls", 0600), 0);
    fs::create_directory("folder.xls");
    for (const char* name : {"pipe.xls", "folder.xls", "missing.xls"}) {
        InputFile file;
        EXPECT_FALSE(OpenForReading(name, file)) << name;
        EXPECT_EQ(file.descriptor, -1) << name;
        LastError.clear();
        LoadWorkbookStream(name);
        EXPECT_EQ(LastError, "Cannot read file") << name;
    }
    EXPECT_EQ(xlsOpen("pipe.xls"), -1);
    EXPECT_EQ(LastError, "File not found");
}

// The whole open while another thread keeps cutting, removing and rewriting the file: every
// open gives the workbook or an open message.
TEST_F(Robustness, OpenWhileTheFileChanges) {
    const Bytes workbook = CompoundFile::simple(BaseWorkbook().stream).bytes();
    WriteFile("book.xls", workbook);
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread changer([&] {
        for (int round = 0; !stop; ++round, ++rounds) {
            std::error_code error;
            switch (round % 4) {
                case 0: fs::resize_file("book.xls", workbook.size() / 2, error); break;
                case 1: fs::remove("book.xls", error); break;
                case 2: kalvextest::WriteFile("book.xls", workbook); break;
                default: fs::resize_file("book.xls", 0, error); break;
            }
            std::this_thread::yield();
        }
    });
    // At least 400 opens, and on until the file has gone through its states 100 times.
    std::map<std::string, int> seen;
    for (int i = 0; i < 400 || (rounds < 400 && i < 100000); ++i) {
        const int32_t result = xlsOpen("book.xls");
        if (result == -1) {
            EXPECT_TRUE(IsOpenMessage(LastError)) << LastError;
        } else {
            EXPECT_EQ(result, 2) << LastError;
        }
        ++seen[LastError];
    }
    stop = true;
    changer.join();
    EXPECT_GE(seen.size(), 2u) << "the file never changed during an open";
}

// Fuzz finds of writes into damaged layouts, each with the writes the fuzzer made before. The
// refused write changes nothing: the stream, SheetTable and what its cell reads are as before;
// the other cells read as listed. Files of tests/data/bad/:
//   mulrk_split_past_sheet          a MULRK claiming bytes past its sheet must not be split
//   overlapping_row_blocks          a DBCELL record runs over the next block's ROW records;
//                                   a cell of that block lies inside the DBCELL's data
//   write_lost_in_damaged_block     a text for row 2 would go where no lookup of it looks;
//                                   the write is taken back whole
//   row_offset_into_earlier_row     the lookup of row 2 ends on a record of row 1, which a
//                                   new record in front would put out of row 1's reach
//   block_walk_moved_by_a_write     a blank for row 1 would change where row 0's scan begins
//   number_swallowing_the_eof       behind the last cell record, which claims the sheet's EOF,
//                                   comes the next sheet's BOF: no record goes between them
TEST(RobustnessFinds, WritesIntoDamagedLayoutsAreRefused) {
    struct Write {
        int32_t sheet, row, col;
        const char* value;
        int32_t result;  // -1: refused with "Cell not found"
    };
    struct Read {
        int32_t sheet, row, col;
        const char* text;
        const char* message;
    };
    struct Case {
        const char* file;
        int32_t sheets;
        std::vector<Write> writes;  // in order; the refused ones come last
        std::vector<Read> reads;    // afterwards
    };
    const Case cases[] = {
        {"mulrk_split_past_sheet.xls", 2, {{1, 0, 1, "abc-", 17}, {1, 1, 0, "", 10}, {1, 2, 74, "1480939084", -1}}, {}},
        {"overlapping_row_blocks.xls", 2,
         {{2, 5, 70, "", 10}, {2, 5, 1, "-808452093", 18}, {1, 33, 41, "", -1}, {1, 3, 13, "", -1}}, {}},
        {"write_lost_in_damaged_block.xls", 2, {{2, 5, 3, "eleven char", 24}, {1, 2, 1, "abcd", -1}},
         {{2, 5, 3, "eleven char", ""}}},
        {"row_offset_into_earlier_row.xls", 2,
         {{1, 0, 1, "abc-", 17}, {1, 1, 0, "", 10}, {1, 2, 2, "1480939084", -1}},
         {{1, 0, 1, "abc-", ""}, {1, 1, 0, "", "#BLANK"}}},
        {"block_walk_moved_by_a_write.xls", 2, {{1, 0, 1, "abc-", 17}, {1, 1, 0, "", -1}}, {{1, 0, 1, "abc-", ""}}},
        {"number_swallowing_the_eof.xls", 4, {{1, 75, 4, "", -1}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(xlsOpen(std::string(KALVEX_TEST_DATA) + "/bad/" + c.file), c.sheets) << LastError;
        for (const Write& w : c.writes) {
            SCOPED_TRACE(std::to_string(w.sheet) + "/" + std::to_string(w.row) + "/" + std::to_string(w.col));
            if (w.result > 0) {
                EXPECT_EQ(xlsPutCell(w.sheet, w.row, w.col, w.value), w.result);
                continue;
            }
            const Bytes before = StreamBytes();
            const std::vector<SheetRow> tables(std::begin(SheetTable), std::end(SheetTable));
            const std::string text = xlsGetCell(w.sheet, w.row, w.col);
            const std::string message = LastError;
            EXPECT_EQ(xlsPutCell(w.sheet, w.row, w.col, w.value), -1);
            EXPECT_EQ(LastError, "Cell not found");
            EXPECT_EQ(StreamBytes(), before);
            for (int32_t s = 0; s <= MaxSheets; ++s)
                EXPECT_EQ(std::memcmp(&SheetTable[s], &tables[static_cast<size_t>(s)], sizeof(SheetRow)), 0) << s;
            EXPECT_EQ(xlsGetCell(w.sheet, w.row, w.col), text);
            EXPECT_EQ(LastError, message);
        }
        for (const Read& r : c.reads) {
            EXPECT_EQ(xlsGetCell(r.sheet, r.row, r.col), r.text) << r.sheet << "/" << r.row << "/" << r.col;
            EXPECT_EQ(LastError, r.message) << r.sheet << "/" << r.row << "/" << r.col;
        }
        xlsClose();
    }
}

// The fuzz find behind tests/data/bad/row_record_claiming_cells.xls: the cell lies inside the
// bytes a ROW record claims, off the sheet's record chain, so the write is refused and the
// workbook saves and reopens with the sheet as it was.
TEST(RobustnessFinds, WriteOffTheRecordChainIsRefused) {
    ParseMode = 1;
    ASSERT_EQ(xlsOpen(std::string(KALVEX_TEST_DATA) + "/bad/row_record_claiming_cells.xls"), 1) << LastError;
    const SheetRow sheet = SheetTable[1];
    const Bytes before = StreamBytes();
    EXPECT_EQ(xlsPutCell(1, 1, 0, ""), -1);
    EXPECT_EQ(LastError, "Cell not found");
    EXPECT_EQ(StreamBytes(), before);
    ScratchFolder folder("row-record-claiming-cells");
    ASSERT_GT(xlsSave("copy.xls"), 0) << LastError;
    ASSERT_EQ(xlsOpen("copy.xls"), 1) << LastError;
    EXPECT_EQ(SheetTable[1].dimensionsOffset, sheet.dimensionsOffset);
    EXPECT_EQ(SheetTable[1].rowLimit, sheet.rowLimit);
    EXPECT_EQ(SheetTable[1].length, sheet.length);
    xlsClose();
    ParseMode = 0;
}

// The fuzz find behind tests/data/bad/last_eof_found_by_stream_size.xls: ParseMode 0 finds
// the last sheet's EOF at the stream's end. After a shrinking write the saved stream must
// still end with that EOF, or the copy does not open. (The write the fuzzer made, in row 70,
// is refused now: that block's DBCELL record has no data for its first-ROW distance, and
// the write rewrote the header of the record behind it.)
TEST(RobustnessFinds, ShrinkingWriteKeepsTheLastEofAtTheStreamsEnd) {
    ASSERT_EQ(xlsOpen(std::string(KALVEX_TEST_DATA) + "/bad/last_eof_found_by_stream_size.xls"), 2) << LastError;
    EXPECT_EQ(xlsPutCell(1, 70, 0, ""), -1);
    EXPECT_EQ(LastError, "Cell not found");
    const int32_t length = WorkbookStream.length;
    ASSERT_EQ(xlsPutCell(1, 0, 1, ""), 10);
    ASSERT_LT(WorkbookStream.length, length);
    ScratchFolder folder("last-eof-at-stream-end");
    ASSERT_GT(xlsSave("copy.xls"), 0) << LastError;
    ASSERT_EQ(xlsOpen("copy.xls"), 2) << LastError;
    EXPECT_EQ(xlsGetCell(1, 0, 1), "");
    EXPECT_EQ(LastError, "#BLANK");
    xlsClose();
}

// The fuzz find behind tests/data/bad/long_bof_record.xls: the INDEX code inside the second
// sheet's BOF record is no INDEX record, and a write in the first sheet leaves the second
// sheet's records as they were, so the saved copy opens in ParseMode 1.
TEST(RobustnessFinds, IndexCodeInsideALongBofRecordIsLeftAlone) {
    ParseMode = 1;
    ASSERT_EQ(xlsOpen(std::string(KALVEX_TEST_DATA) + "/bad/long_bof_record.xls"), 2) << LastError;
    const int32_t second = SheetTable[2].bofOffset;
    const Bytes sheet2(WorkbookStream.bytes.begin() + second, WorkbookStream.bytes.begin() + second + SheetTable[2].length);
    ASSERT_EQ(xlsPutCell(1, 1, 0, ""), 10);
    const int32_t moved = SheetTable[2].bofOffset;
    EXPECT_EQ(Bytes(WorkbookStream.bytes.begin() + moved, WorkbookStream.bytes.begin() + moved + SheetTable[2].length), sheet2);
    ScratchFolder folder("long-bof-record");
    ASSERT_GT(xlsSave("copy.xls"), 0) << LastError;
    EXPECT_EQ(xlsOpen("copy.xls"), 2) << LastError;
    xlsClose();
    ParseMode = 0;
}

// The fuzz find behind tests/data/bad/index_without_pointers.xls: an INDEX record without
// DBCELL positions gives none, before and after writes elsewhere.
TEST(RobustnessFinds, IndexWithoutPointersGivesNoDbCell) {
    ParseMode = 1;
    ASSERT_EQ(xlsOpen(std::string(KALVEX_TEST_DATA) + "/bad/index_without_pointers.xls"), 3) << LastError;
    EXPECT_EQ(xlsGetCell(2, 0, 0), "");
    EXPECT_EQ(LastError, "Index record too short");
    ASSERT_EQ(xlsPutCell(1, 4, 6, ""), 10);  // moves the second sheet
    EXPECT_EQ(xlsGetCell(2, 0, 0), "");
    EXPECT_EQ(LastError, "Index record too short");
    xlsClose();
    ParseMode = 0;
}

// Fuzz finds in which a write would make a cell written before it unreachable, in the
// workbook or in its saved copy: each such write is refused and changes nothing, and the
// cell written before still reads back, also after a save and a reopen.
TEST(RobustnessFinds, WritesThatWouldLoseAnEarlierCellAreRefused) {
    struct Case {
        const char* file;
        uint16_t mode;
        int32_t sheet, row, col;  // the cell written first
        const char* value;
        int32_t size;
        int32_t laterSheet, laterRow, laterCol;  // the write that is refused
        const char* laterValue;
    };
    const Case cases[] = {
        {"row_scan_moved_by_a_write.xls", 0, 1, 0, 1, "abc-", 17, 1, 18, 3, "1414091351"},
        {"bof_without_eof_among_rows.xls", 0, 2, 3, 0, "x", 14, 1, 0, 2, "2.5789945024320813e-159"},
        {"empty_record_in_front_of_a_row.xls", 0, 1, 0, 1, "abc-", 17, 1, 1, 0, ""},
        {"row_records_out_of_column_order.xls", 1, 1, 2, 3, "2.4703282292062327e-323", 36, 1, 2, 4, "48"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ParseMode = c.mode;
        ASSERT_GT(xlsOpen(std::string(KALVEX_TEST_DATA) + "/bad/" + c.file), 0) << LastError;
        ASSERT_EQ(xlsPutCell(c.sheet, c.row, c.col, c.value), c.size);
        const Bytes before = StreamBytes();
        EXPECT_EQ(xlsPutCell(c.laterSheet, c.laterRow, c.laterCol, c.laterValue), -1);
        EXPECT_EQ(LastError, "Cell not found");
        EXPECT_EQ(StreamBytes(), before);
        ScratchFolder folder("earlier-cell");
        ASSERT_GT(xlsSave("copy.xls"), 0) << LastError;
        ASSERT_GT(xlsOpen("copy.xls"), 0) << LastError;
        EXPECT_EQ(xlsGetCell(c.sheet, c.row, c.col), c.value);
        xlsClose();
    }
    ParseMode = 0;
}

// The fuzz find behind tests/data/bad/dbcell_entries_on_the_chain.xls: the block's DBCELL
// lies inside the data a FORMULA record claims, and the record walk reads two of its row
// offsets as a record header. A size change in that block would rewrite them: it is refused,
// writes elsewhere go ahead, and the saved copy opens in ParseMode 1.
TEST(RobustnessFinds, FieldsThatAreRecordHeadersAreNotRewritten) {
    ParseMode = 1;
    ASSERT_EQ(xlsOpen(std::string(KALVEX_TEST_DATA) + "/bad/dbcell_entries_on_the_chain.xls"), 2) << LastError;
    const Bytes before = StreamBytes();
    EXPECT_EQ(xlsPutCell(1, 1, 0, ""), -1);
    EXPECT_EQ(LastError, "Cell not found");
    EXPECT_EQ(StreamBytes(), before);
    ASSERT_EQ(xlsPutCell(2, 5, 6, "a text in the second sheet"), 39);
    ScratchFolder folder("dbcell-entries");
    ASSERT_GT(xlsSave("copy.xls"), 0) << LastError;
    ASSERT_EQ(xlsOpen("copy.xls"), 2) << LastError;
    EXPECT_EQ(xlsGetCell(2, 5, 6), "a text in the second sheet");
    xlsClose();
    ParseMode = 0;
}

// The fuzz find behind tests/data/bad/two_dimensions_in_the_last_sheet.xls: ParseMode 0 takes
// a sheet's first DIMENSIONS record, whether or not the stream's size lets it jump from there
// to the sheet's end, so a write that grows the stream past 4,096 bytes cannot change the
// used rows of the saved copy. (Before, the second record counted while the stream was small.)
TEST(RobustnessFinds, ParseModeZeroTakesTheFirstDimensions) {
    ASSERT_EQ(xlsOpen(std::string(KALVEX_TEST_DATA) + "/bad/two_dimensions_in_the_last_sheet.xls"), 2) << LastError;
    EXPECT_EQ(SheetTable[2].dimensionsOffset, SheetTable[2].bofOffset + 20);
    EXPECT_EQ(SheetTable[2].firstRow, 0);
    EXPECT_EQ(SheetTable[2].rowLimit, 5);
    ParseMode = 1;  // the record walk keeps the last one
    ASSERT_EQ(xlsOpen(std::string(KALVEX_TEST_DATA) + "/bad/two_dimensions_in_the_last_sheet.xls"), 2) << LastError;
    EXPECT_EQ(SheetTable[2].firstRow, 5);
    EXPECT_EQ(SheetTable[2].rowLimit, 6);
    xlsClose();
    ParseMode = 0;
}

// The fuzz find behind tests/data/bad/dimensions_over_the_sheets_eof.xls: the column fields of
// the first sheet's DIMENSIONS record are its EOF record. A write that would widen the used
// columns is refused instead of rewriting that EOF, and the saved copy opens as the source did.
TEST(RobustnessFinds, ColumnFieldsOverTheSheetsEofAreLeftAlone) {
    ASSERT_EQ(xlsOpen(std::string(KALVEX_TEST_DATA) + "/bad/dimensions_over_the_sheets_eof.xls"), 2) << LastError;
    const SheetRow first = SheetTable[1];
    ASSERT_EQ(first.dimensionsOffset + RecordHeaderSize + Fields::DimensionsFirstCol,
              first.bofOffset + first.length - RecordHeaderSize);
    const Bytes before = StreamBytes();
    GrowSheets = true;
    EXPECT_EQ(xlsPutCell(1, 224, 9, "287.92"), -1);
    EXPECT_EQ(LastError, "Cell not found");
    EXPECT_EQ(LastWriteRefusal, WriteRefusal::FieldOnRecordHeader);
    GrowSheets = false;
    EXPECT_EQ(StreamBytes(), before);
    ScratchFolder folder("dimensions-over-the-eof");
    ASSERT_GT(xlsSave("copy.xls"), 0) << LastError;
    ASSERT_EQ(xlsOpen("copy.xls"), 2) << LastError;
    EXPECT_EQ(SheetTable[1].length, first.length);
    xlsClose();
}

// The fuzz find behind tests/data/bad/empty_record_behind_the_row_records.xls: writes around a
// record too short for its row field leave the table of rows as a new walk makes it, so that
// each written cell reads back; and a growth that would put a ROW record behind that record is
// refused, whatever was read before.
TEST(RobustnessFinds, ARecordWithoutDataKeepsTheTableOfRowsTrue) {
    const std::string path = std::string(KALVEX_TEST_DATA) + "/bad/empty_record_behind_the_row_records.xls";
    GrowSheets = true;
    for (const bool readFirst : {false, true}) {
        SCOPED_TRACE(readFirst ? "a cell read first" : "nothing read first");
        ASSERT_EQ(xlsOpen(path), 1) << LastError;
        if (readFirst) xlsGetCell(1, 0, 0);
        EXPECT_EQ(xlsPutCell(1, 28382, 102, "grown"), -1);
        EXPECT_EQ(LastWriteRefusal, WriteRefusal::RowBeyondSheet);
    }
    ASSERT_EQ(xlsPutCell(1, 0, 0, "421075225"), 18) << LastError;
    EXPECT_TRUE(RowTableMatchesAWalk(1));
    ASSERT_EQ(xlsPutCell(1, 0, 102, "a text behind it"), 29) << LastError;
    EXPECT_TRUE(RowTableMatchesAWalk(1));
    EXPECT_EQ(xlsGetCell(1, 0, 0), "421075225");
    EXPECT_EQ(xlsGetCell(1, 0, 102), "a text behind it");
    GrowSheets = false;
    xlsClose();
}

// A damaged block whose end a lookup remembers at the largest 32-bit offset: the writes that
// follow move what lookups remember, and that end must not overflow when it moves (UBSan; a
// write_save fuzz find with GrowSheets on).
TEST(RobustnessFinds, ABlockEndAtTheLargestOffsetIsFollowedSafely) {
    const std::string path = std::string(KALVEX_TEST_DATA) + "/bad/block_end_at_the_largest_offset.xls";
    ASSERT_EQ(xlsOpen(path), 2) << LastError;
    GrowSheets = true;
    const std::vector<std::array<int32_t, 2>> cells{{17, 0}, {59, 4}, {59, 4}, {3, 4}, {59, 4}, {59, 4}};
    for (const auto& [row, col] : cells) {
        const std::string value = row == 17 ? "1903230983" : "1903260017";
        const int32_t result = xlsPutCell(1, row, col, value);
        if (result > 0) {
            EXPECT_EQ(xlsGetCell(1, row, col), value);
        } else {
            EXPECT_FALSE(LastError.empty());
        }
    }
    GrowSheets = false;
    const std::string saved = testing::TempDir() + "kalvex_block_end_" + std::to_string(getpid()) + ".xls";
    EXPECT_GT(xlsSave(saved), 0) << LastError;
    EXPECT_EQ(xlsOpen(saved), 2) << LastError;
    xlsClose();
    std::filesystem::remove(saved);
}

// A damaged block whose DBCELL places its first ROW record inside the DIMENSIONS record (the
// record walk from there happens to land on the block's cells): a growing batch laid the block
// out again from there, cutting the DIMENSIONS record, and the saved copy no longer opened.
// Growth that does not begin and end on the sheet's record chain is refused; the writes keep
// the refusals they have one by one (a write_save fuzz find, GrowSheets with a batch).
TEST(RobustnessFinds, GrowthOffTheRecordChainIsRefused) {
    const std::string path = std::string(KALVEX_TEST_DATA) + "/bad/block_starting_inside_dimensions.xls";
    std::vector<CellWrite> batch;
    for (const auto& [row, col, value] : std::vector<std::tuple<int32_t, int32_t, std::string>>{
             {4, 3, "above"}, {5, 1, "25"}, {6, 1, "below"}}) {
        CellWrite w;
        w.sheet = 2;
        w.row = row;
        w.col = col;
        w.value = value;
        batch.push_back(w);
    }
    ASSERT_EQ(xlsOpen(path), 2) << LastError;
    GrowSheets = true;
    std::vector<CellWrite> single = batch;
    for (CellWrite& w : single) {
        w.result = xlsPutCell(w.sheet, w.row, w.col, w.value);
        w.message = LastError;
    }
    ASSERT_EQ(xlsOpen(path), 2) << LastError;
    xlsPutCells(batch);
    GrowSheets = false;
    for (size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(batch[i].result < 0, single[i].result < 0) << i << ": " << batch[i].message;
        if (batch[i].result > 0) {
            EXPECT_EQ(xlsGetCell(batch[i].sheet, batch[i].row, batch[i].col), batch[i].value);
        }
    }
    const std::string saved = testing::TempDir() + "kalvex_off_chain_" + std::to_string(getpid()) + ".xls";
    ASSERT_GT(xlsSave(saved), 0) << LastError;
    for (uint16_t mode : {0, 1}) {
        ParseMode = mode;
        EXPECT_EQ(xlsOpen(saved), 2) << "mode " << mode << ": " << LastError;
    }
    ParseMode = 0;
    xlsClose();
    std::filesystem::remove(saved);
}

// Growth on damaged INDEX and DIMENSIONS records and row blocks (write_save fuzz finds with
// GrowSheets): each write, one by one and as a batch, ends with its result, the cells written
// read back, and the saved copy opens in ParseMode 0 as the source does and reads them too. The growths are refused where the
// records do not say where the blocks are, and made where they do.
TEST(RobustnessFinds, GrowthOnDamagedIndexAndDimensions) {
    struct Case {
        const char* file;
        std::vector<std::tuple<int32_t, int32_t, int32_t, std::string>> writes;
    };
    const std::vector<Case> cases{
        {"index_entry_at_the_largest_offset.xls",
         {{1, 17, 0, "7"}, {1, 27922, 101, "-46.27"}, {1, 28125, 101, "219.97"}, {2, 6, 2, "297.95"},
          {1, 42, 1, "0 60"}, {2, 4, 3, "-46.27"}, {1, 30173, 101, "-46.27"}}},
        {"index_entries_out_of_block_order.xls",
         {{3, 16, 0, "298.04"}, {2, 1, 1, "16781622"}, {1, 147, 3, ""}, {1, 173, 1, "1074020868"}}},
        {"dimensions_from_row_minus_one.xls",
         {{2, 28002, 17, "298.04"}, {2, 13573, 4, ""}, {1, 11677, 37, "-210.75"}, {1, 11677, 37, "-210.75"}}},
        {"row_records_among_a_blocks_cells.xls", {{1, 16, 2, "5.25"}, {1, 7, 4, "8020"}, {1, 14, 1, ""}}},
    };
    for (const Case& c : cases) {
        const std::string path = std::string(KALVEX_TEST_DATA) + "/bad/" + c.file;
        for (const bool batch : {false, true}) {
            SCOPED_TRACE(std::string(c.file) + (batch ? " as a batch" : " one by one"));
            const int32_t sheets = xlsOpen(path);
            ASSERT_GE(sheets, 1) << LastError;
            GrowSheets = true;
            std::vector<CellWrite> writes;
            for (const auto& [sheet, row, col, value] : c.writes) {
                CellWrite w;
                w.sheet = sheet;
                w.row = row;
                w.col = col;
                w.value = value;
                writes.push_back(w);
            }
            if (batch) {
                xlsPutCells(writes);
            } else {
                for (CellWrite& w : writes) {
                    w.result = xlsPutCell(w.sheet, w.row, w.col, w.value);
                    w.message = LastError;
                }
            }
            GrowSheets = false;
            std::map<std::tuple<int32_t, int32_t, int32_t>, const CellWrite*> last;
            for (const CellWrite& w : writes) {
                EXPECT_TRUE(w.result > 0 ? w.message.empty() : w.result == -1 && !w.message.empty()) << w.row;
                last[{w.sheet, w.row, w.col}] = &w;
            }
            const auto readsBack = [&last] {
                for (const auto& [cell, w] : last) {
                    if (w->result < 0) continue;
                    const std::string text = xlsGetCell(w->sheet, w->row, w->col);
                    EXPECT_EQ(w->value.empty() ? LastError : text, w->value.empty() ? "#BLANK" : w->value) << w->row;
                }
            };
            readsBack();
            const std::string saved = testing::TempDir() + "kalvex_damaged_growth_" + std::to_string(getpid()) + ".xls";
            ASSERT_GT(xlsSave(saved), 0) << LastError;
            EXPECT_EQ(xlsOpen(saved), sheets) << LastError;
            readsBack();
            std::filesystem::remove(saved);
        }
    }
    xlsClose();
}

}  // namespace
}  // namespace kalvex::test
