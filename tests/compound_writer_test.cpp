// Tests of the compound document writer: the built-in template's fields, the sector layout and
// FAT of saved files across the stream sizes where the layout changes, the template file in the
// current directory, an independent reader's view of the files, and saves that must fail
// without touching what is already on disk.
#include "kalvex/compound_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kalvex/workbook.h"
#include "support/scratch_folder.h"

namespace kalvex {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int64_t Sector = 512;

int32_t I32(const Bytes& bytes, int64_t offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | bytes.at(static_cast<size_t>(offset + i));
    return static_cast<int32_t>(value);
}
uint16_t U16(const Bytes& bytes, int64_t offset) {
    return static_cast<uint16_t>(bytes.at(static_cast<size_t>(offset)) |
                                 bytes.at(static_cast<size_t>(offset + 1)) << 8);
}

Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void WriteFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}
std::set<std::string> Listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

const Bytes BuiltIn(std::begin(TemplateBytes), std::end(TemplateBytes));

// Stream bytes that are never 0, so that zero fill and stream bytes cannot be confused.
Bytes Pattern(int64_t count) {
    Bytes bytes(static_cast<size_t>(count));
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(1 + (i * 7 + i / 251) % 255);
    return bytes;
}

// Puts bytes into WorkbookStream as a loaded workbook would have them.
void LoadStream(const Bytes& bytes, int32_t directorySize) {
    ClearStream();
    AppendToStream(bytes.data(), static_cast<int32_t>(bytes.size()));
    streamSize = directorySize;
}

bool HaveOlefile() { return std::system("/usr/bin/python3 -c 'import olefile' 2>/dev/null") == 0; }

// Every save runs in a fresh directory that is also the current directory, where the
// template file "kalvex.dat" is looked for and created.
class SaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch.emplace("kalvex-save");
        dir = scratch->path();
        xlsClose();
    }
    void TearDown() override {
        scratch.reset();
        xlsClose();
        LastError.clear();
        WriteTemplateFile = true;
    }
    std::optional<test::ScratchFolder> scratch;
    fs::path dir;
};

// What a saved file must hold for a stream whose first bytes are `stream`: the header with
// its FAT fields and slots, the stream sectors, a FAT found through the header and DIFAT that
// chains the stream and marks every other sector, the template's directory and the DIFAT.
struct Layout {
    int64_t n, fatSectors, difatSectors;
};
void ExpectSavedFile(const Bytes& file, const Bytes& stream, Layout want) {
    const int64_t n = want.n, F = want.fatSectors, D = want.difatSectors;
    const int64_t w = static_cast<int64_t>(stream.size());
    ASSERT_EQ(static_cast<int64_t>(file.size()), Sector * (n + F + 2 + D));

    // Header: the template's fixed part, the FAT fields, the list of FAT sectors.
    for (int64_t i = 0; i < TemplateHeaderSize; ++i)
        if (i < 44 || (i >= 52 && i < 68)) {
            ASSERT_EQ(file[i], BuiltIn[i]) << "header byte " << i;
        }
    EXPECT_EQ(I32(file, 0), I32(BuiltIn, 0));
    EXPECT_EQ(I32(file, 44), F);
    EXPECT_EQ(I32(file, 48), n + F);
    EXPECT_EQ(I32(file, 68), D > 0 ? n + F + 1 : -2);
    EXPECT_EQ(I32(file, 72), D);
    for (int64_t slot = 0; slot < 109; ++slot)
        ASSERT_EQ(I32(file, 76 + 4 * slot), slot < F ? n + slot : -1) << "FAT slot " << slot;

    // Stream sectors: the bytes written, then zeros.
    const auto body = file.begin() + Sector;
    ASSERT_TRUE(std::equal(stream.begin(), stream.end(), body));
    ASSERT_TRUE(std::all_of(body + w, body + n * Sector, [](uint8_t b) { return b == 0; }));

    // The FAT sectors as the header and the DIFAT chain name them.
    std::vector<int64_t> fatSectors;
    for (int64_t slot = 0; slot < std::min<int64_t>(F, 109); ++slot)
        fatSectors.push_back(I32(file, 76 + 4 * slot));
    int64_t difat = I32(file, 68);
    for (int64_t d = 0; d < D; ++d) {
        ASSERT_EQ(difat, n + F + 1 + d);
        const int64_t at = (difat + 1) * Sector;
        for (int64_t slot = 0; slot < 127; ++slot) {
            const int32_t value = I32(file, at + 4 * slot);
            if (static_cast<int64_t>(fatSectors.size()) < F)
                fatSectors.push_back(value);
            else
                ASSERT_EQ(value, -1) << "unused DIFAT slot " << slot;
        }
        difat = I32(file, at + 508);
    }
    EXPECT_EQ(difat, D > 0 ? -1 : -2);
    ASSERT_EQ(static_cast<int64_t>(fatSectors.size()), F);
    auto fat = [&](int64_t entry) {
        return I32(file, (fatSectors[entry / 128] + 1) * Sector + 4 * (entry % 128));
    };
    for (int64_t k = 0; k < F * 128; ++k) {
        int32_t expected = -1;
        if (k < n)
            expected = k + 1 < n ? static_cast<int32_t>(k + 1) : -2;
        else if (k < n + F)
            expected = -3;
        else if (k == n + F)
            expected = -2;
        else if (k <= n + F + D)
            expected = -4;
        ASSERT_EQ(fat(k), expected) << "FAT entry " << k;
    }

    // Directory: the template's sector with the Workbook stream's size.
    const int64_t directory = (n + F + 1) * Sector;
    for (int64_t i = 0; i < 512; ++i)
        if (i < 248 || i >= 252) {
            ASSERT_EQ(file[directory + i], BuiltIn[80 + i]) << "directory byte " << i;
        }
    EXPECT_EQ(I32(file, directory + 248), std::max<int64_t>(w, 4096));
}

TEST(TemplateTest, BuiltInBytesHoldTheHeaderStartAndDirectory) {
    const Bytes& t = BuiltIn;
    const Bytes signature = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), t.begin()));
    EXPECT_TRUE(std::all_of(t.begin() + 8, t.begin() + 24, [](uint8_t b) { return b == 0; }));
    struct Field {
        int offset;
        int size;
        int64_t value;
    };
    const Field header[] = {{24, 2, 0x3E}, {26, 2, 3},    {28, 2, 0xFFFE}, {30, 2, 9}, {32, 2, 6},
                            {34, 2, 0},    {36, 4, 0},    {40, 4, 0},      {44, 4, 1}, {48, 4, 25},
                            {52, 4, 0},    {56, 4, 4096}, {60, 4, -2},     {64, 4, 0}, {68, 4, -2},
                            {72, 4, 0},    {76, 4, 24}};
    for (const auto& f : header)
        EXPECT_EQ(f.size == 2 ? U16(t, f.offset) : I32(t, f.offset), f.value)
            << "header " << f.offset;

    // Directory entries at 80 + 128 * e.
    auto name = [&](int entry) {
        std::string text;
        for (int i = 0; i < 64; i += 2) text += static_cast<char>(U16(t, 80 + 128 * entry + i));
        return text;
    };
    EXPECT_EQ(name(0), std::string("Root Entry") + std::string(22, '\0'));
    EXPECT_EQ(name(1), std::string("Workbook") + std::string(24, '\0'));
    struct Entry {
        int nameLength, type, colour, left, right, child, start, size;
    };
    const Entry entries[] = {{22, 5, 1, -1, -1, 1, -2, 0},
                             {18, 2, 1, -1, -1, -1, 0, 4096},
                             {0, 0, 0, -1, -1, -1, 0, 0},
                             {0, 0, 0, -1, -1, -1, 0, 0}};
    const Bytes rootClass = {0x20, 0x08, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
    for (int e = 0; e < 4; ++e) {
        const int at = 80 + 128 * e;
        const Entry& x = entries[e];
        EXPECT_EQ(U16(t, at + 64), x.nameLength) << e;
        EXPECT_EQ(t[at + 66], x.type) << e;
        EXPECT_EQ(t[at + 67], x.colour) << e;
        EXPECT_EQ(I32(t, at + 68), x.left) << e;
        EXPECT_EQ(I32(t, at + 72), x.right) << e;
        EXPECT_EQ(I32(t, at + 76), x.child) << e;
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(t[at + 80 + i], e == 0 ? rootClass[i] : 0) << e << " class " << i;
        EXPECT_TRUE(std::all_of(t.begin() + at + 96, t.begin() + at + 116, [](uint8_t b) {
            return b == 0;
        })) << e;
        EXPECT_EQ(I32(t, at + 116), x.start) << e;
        EXPECT_EQ(I32(t, at + 120), x.size) << e;
        EXPECT_EQ(I32(t, at + 124), 0) << e;
        if (e >= 2) {
            EXPECT_TRUE(
                std::all_of(t.begin() + at, t.begin() + at + 64, [](uint8_t b) { return b == 0; }));
        }
    }
}

TEST(TemplateTest, ResourceFileIsReproducedByItsScript) {
    const fs::path resource = fs::path(KALVEX_SOURCE_DIR) / "resources";
    EXPECT_EQ(ReadFile(resource / "kalvex.dat"), BuiltIn);
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    const fs::path out =
        fs::temp_directory_path() / ("kalvex-template-" + std::to_string(getpid()));
    const std::string command = "/usr/bin/python3 '" + (resource / "make_template.py").string() +
                                "' '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(ReadFile(out), BuiltIn);
    fs::remove(out);
}

// The layout at every stream size where it changes: padding to 4096, a partial last sector,
// the first FAT sector full (n = 126) and overflowing (n = 127), the header's 109 FAT slots
// full, one DIFAT sector, and the FAT grown by a sector to cover its DIFAT sector.
TEST_F(SaveTest, LayoutAcrossStreamSizes) {
    struct Case {
        int64_t w, n, fatSectors, difatSectors;
    };
    const Case cases[] = {
        {10, 8, 1, 0},
        {3000, 8, 1, 0},
        {4096, 8, 1, 0},
        {4097, 9, 1, 0},
        {126 * 512, 126, 1, 0},
        {127 * 512, 127, 2, 0},
        {13716 * 512 - 100, 13716, 109, 0},
        {13842 * 512, 13842, 109, 0},
        {13843 * 512, 13843, 110, 1},
        {13969 * 512, 13969, 111, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("stream of " + std::to_string(c.w) + " bytes");
        const Bytes stream = Pattern(c.w);
        LoadStream(stream, static_cast<int32_t>(c.w));
        const int32_t size = xlsSave("out.xls");
        EXPECT_EQ(LastError, "");
        const Bytes file = ReadFile("out.xls");
        EXPECT_EQ(size, static_cast<int64_t>(file.size()));
        ExpectSavedFile(file, stream, {c.n, c.fatSectors, c.difatSectors});
    }
}

TEST_F(SaveTest, SmallStreamFileAndFat) {
    LoadStream(Pattern(3000), 3000);
    ASSERT_EQ(xlsSave("small.xls"), 5632);
    const Bytes file = ReadFile("small.xls");
    const int32_t head[] = {1, 2, 3, 4, 5, 6, 7, -2, -3, -2};
    const int64_t fat = 9 * Sector;  // sector 8
    for (int k = 0; k < 128; ++k) EXPECT_EQ(I32(file, fat + 4 * k), k < 10 ? head[k] : -1) << k;
    EXPECT_EQ(I32(file, 48), 9);
}

// The directory's size wins when the loaded stream holds more (the source's last sector); the
// stream's length wins when the stream shrank below the directory's size.
TEST_F(SaveTest, WritesTheSmallerOfStreamSizeAndLength) {
    struct Case {
        int64_t length;
        int32_t directorySize;
        int64_t written, n;
    };
    const Case cases[] = {
        {5120, 4500, 4500, 9}, {5000, 6000, 5000, 10}, {3000, 5000, 3000, 8}, {4608, 100, 100, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes, size " + std::to_string(c.directorySize));
        const Bytes stream = Pattern(c.length);
        LoadStream(stream, c.directorySize);
        ASSERT_GT(xlsSave("out.xls"), 0);
        ExpectSavedFile(ReadFile("out.xls"), Bytes(stream.begin(), stream.begin() + c.written),
                        {c.n, 1, 0});
        EXPECT_EQ(WorkbookStream.length, c.length);
        EXPECT_EQ(streamSize, c.directorySize);
    }
}

TEST_F(SaveTest, TemplateFileIsCreatedAndGivesTheSameFile) {
    LoadStream(Pattern(20000), 20000);
    ASSERT_FALSE(fs::exists("kalvex.dat"));
    ASSERT_EQ(xlsSave("first.xls"), 512 * (40 + 1 + 2));
    EXPECT_EQ(ReadFile("kalvex.dat"), BuiltIn);
    EXPECT_EQ(Listing(dir), (std::set<std::string>{"first.xls", "kalvex.dat"}));
    const Bytes first = ReadFile("first.xls");

    ASSERT_EQ(xlsSave("first.xls"), static_cast<int32_t>(first.size()));  // again, over the file
    EXPECT_EQ(ReadFile("first.xls"), first);
    fs::remove("kalvex.dat");
    ASSERT_GT(xlsSave("second.xls"), 0);
    EXPECT_EQ(ReadFile("second.xls"), first);
    EXPECT_EQ(Listing(dir), (std::set<std::string>{"first.xls", "kalvex.dat", "second.xls"}));
}

// A "kalvex.dat" is used only when it is the template: one that differs in any byte the save
// does not replace (a user's notes, zeros, random bytes, a cut or edited template) is left
// alone and the built-in template makes the file, so the result is always a compound document.
TEST_F(SaveTest, TemplateFileOtherThanTheTemplateIsIgnored) {
    LoadStream(Pattern(3000), 3000);
    WriteTemplateFile = false;
    ASSERT_EQ(xlsSave("reference.xls"), 5632);
    WriteTemplateFile = true;
    const Bytes reference = ReadFile("reference.xls");

    Bytes random(592);
    for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    Bytes edited = BuiltIn;
    edited[24] = 0x3B;  // minor version
    Bytes renamed = BuiltIn;
    renamed[90] = 'X';  // root entry name
    Bytes longer = BuiltIn;
    longer.push_back(0);
    Bytes patchedFields = BuiltIn;  // differs only where every save writes its own values
    for (const size_t at : {size_t{44}, size_t{48}, size_t{76}, size_t{80 + 248}}) patchedFields[at] = 0x55;
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"zeros", Bytes(592, 0)},
        {"random bytes", random},
        {"a cut template", Bytes(BuiltIn.begin(), BuiltIn.begin() + 100)},
        {"an empty file", {}},
        {"another minor version", edited},
        {"another root name", renamed},
        {"a template with a byte more", longer},
        {"the template with other values in the patched fields", patchedFields},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("kalvex.dat", c.bytes);
        ASSERT_EQ(xlsSave("out.xls"), 5632);
        EXPECT_EQ(ReadFile("out.xls"), reference);
        EXPECT_EQ(ReadFile("kalvex.dat"), c.bytes);
    }
}

// With WriteTemplateFile off a save leaves nothing but the file it writes.
TEST_F(SaveTest, WithoutTheTemplateFileSettingNoTemplateIsCreated) {
    LoadStream(Pattern(3000), 3000);
    ASSERT_GT(xlsSave("reference.xls"), 0);
    fs::remove("kalvex.dat");
    WriteTemplateFile = false;
    const int32_t size = xlsSave("out.xls");
    WriteTemplateFile = true;
    EXPECT_EQ(size, 5632);
    EXPECT_EQ(Listing(dir), (std::set<std::string>{"out.xls", "reference.xls"}));
    EXPECT_EQ(ReadFile("out.xls"), ReadFile("reference.xls"));
}

// The saved file replaces the old one with its permission bits; a new file gets 0666 less the
// umask. A save through a symbolic link replaces the file the link names, and the link stays.
TEST_F(SaveTest, ReplacementKeepsPermissionBitsAndSymbolicLinks) {
    LoadStream(Pattern(3000), 3000);
    auto bits = [](const fs::path& path) {
        struct stat info {};
        return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
    };
    const mode_t mask = umask(022);
    ASSERT_GT(xlsSave("new.xls"), 0);
    EXPECT_EQ(bits("new.xls"), 0644);
    for (const int mode : {0600, 0640, 0755}) {
        SCOPED_TRACE(mode);
        WriteFile("old.xls", {'o', 'l', 'd'});
        ASSERT_EQ(chmod("old.xls", static_cast<mode_t>(mode)), 0);
        ASSERT_GT(xlsSave("old.xls"), 0);
        EXPECT_EQ(bits("old.xls"), mode);
        EXPECT_EQ(ReadFile("old.xls"), ReadFile("new.xls"));
    }
    umask(mask);

    fs::create_directory("real");
    WriteFile("real/book.xls", {'o', 'l', 'd'});
    fs::create_symlink("real/book.xls", "link.xls");
    fs::create_symlink("link.xls", "link-to-link.xls");
    for (const char* link : {"link.xls", "link-to-link.xls"}) {
        SCOPED_TRACE(link);
        WriteFile("real/book.xls", {'o', 'l', 'd'});
        ASSERT_GT(xlsSave(link), 0);
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(ReadFile("real/book.xls"), ReadFile("new.xls"));
    }
    EXPECT_EQ(Listing("real"), std::set<std::string>{"book.xls"});
    // A link that names no file yet: the file is created where it points.
    fs::create_symlink("real/later.xls", "dangling.xls");
    ASSERT_GT(xlsSave("dangling.xls"), 0);
    EXPECT_TRUE(fs::is_symlink("dangling.xls"));
    EXPECT_EQ(ReadFile("real/later.xls"), ReadFile("new.xls"));
    // A cycle of links ends in a refusal.
    fs::create_symlink("cycle-b.xls", "cycle-a.xls");
    fs::create_symlink("cycle-a.xls", "cycle-b.xls");
    EXPECT_EQ(xlsSave("cycle-a.xls"), -1);
    EXPECT_EQ(LastError, "Cannot write file");
}

// Temporary files of a save that was killed, and names another save is using, never stop a
// later save.
TEST_F(SaveTest, LeftoverTemporaryFilesDoNotBlockASave) {
    LoadStream(Pattern(3000), 3000);
    for (int i = 0; i < 100; ++i) WriteFile("out.xls.~kalvex" + std::to_string(i), {'x'});
    ASSERT_GT(xlsSave("out.xls"), 0);
    EXPECT_EQ(ReadFile("out.xls").size(), 5632u);
    EXPECT_EQ(ReadFile("out.xls.~kalvex0"), (Bytes{'x'}));
}

TEST_F(SaveTest, ReadOnlyCurrentDirectoryUsesTheBuiltInTemplate) {
    LoadStream(Pattern(3000), 3000);
    ASSERT_GT(xlsSave("reference.xls"), 0);
    fs::remove("kalvex.dat");
    fs::create_directory("locked");
    fs::permissions("locked", fs::perms::owner_read | fs::perms::owner_exec);
    if (!test::PermissionsBind("locked"))
        GTEST_SKIP() << "permission bits do not stop writes here (root)";
    fs::current_path("locked");
    EXPECT_EQ(xlsSave("../out.xls"), 5632);
    EXPECT_EQ(LastError, "");
    EXPECT_FALSE(fs::exists("kalvex.dat"));
    fs::current_path(dir);
    EXPECT_EQ(ReadFile("out.xls"), ReadFile("reference.xls"));
}

TEST_F(SaveTest, RefusesWithoutWorkbook) {
    LastError = "older message";
    EXPECT_EQ(xlsSave("out.xls"), -1);
    EXPECT_EQ(LastError, "No workbook open");
    EXPECT_TRUE(Listing(dir).empty());
}

// A file an independent reader accepts, checking its structure strictly, and whose Workbook
// stream is the bytes saved (padded to 4096 for a short stream).
TEST_F(SaveTest, IndependentReaderOpensTheWorkbookStream) {
    if (!HaveOlefile()) GTEST_SKIP() << "python3-olefile is not installed";
    WriteFile("check.py", [] {
        const std::string script =
            "import sys, olefile\n"
            "path, expected = sys.argv[1], open(sys.argv[2], 'rb').read()\n"
            "assert olefile.isOleFile(path)\n"
            "ole = olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT)\n"
            "assert ole.listdir() == [['Workbook']], ole.listdir()\n"
            "sys.exit(0 if ole.openstream('Workbook').read() == expected else 1)\n";
        return Bytes(script.begin(), script.end());
    }());
    for (const int64_t w :
         {int64_t{3000}, int64_t{4097}, int64_t{127 * 512}, int64_t{13843 * 512}}) {
        SCOPED_TRACE("stream of " + std::to_string(w) + " bytes");
        Bytes stream = Pattern(w);
        LoadStream(stream, static_cast<int32_t>(w));
        ASSERT_GT(xlsSave("out.xls"), 0);
        stream.resize(std::max<size_t>(stream.size(), 4096), 0);
        WriteFile("expected.bin", stream);
        EXPECT_EQ(std::system("/usr/bin/python3 check.py out.xls expected.bin"), 0);
    }
}

// A save that fails leaves what was there before, reports "Cannot write file" and leaves no
// temporary file behind.
TEST_F(SaveTest, FailedSaveLeavesExistingFilesAlone) {
    const Bytes old = {'o', 'l', 'd'};
    fs::create_directory("target.xls");
    WriteFile("target.xls/inside", old);
    fs::create_directory("locked");
    WriteFile("locked/out.xls", old);
    fs::permissions("locked", fs::perms::owner_read | fs::perms::owner_exec);
    const bool lockedBinds = test::PermissionsBind("locked");

    struct Case {
        const char* target;
        bool needsPermissions;
    };
    const Case cases[] = {
        {"target.xls", false}, {"missing/out.xls", false}, {"", false}, {"locked/out.xls", true}};
    LoadStream(Pattern(20000), 20000);
    ASSERT_GT(xlsSave("reference.xls"), 0);  // creates kalvex.dat
    const auto before = Listing(dir);
    for (const Case& c : cases) {
        if (c.needsPermissions && !lockedBinds) continue;  // root writes anyway
        SCOPED_TRACE(std::string("target \"") + c.target + "\"");
        EXPECT_EQ(xlsSave(c.target), -1);
        EXPECT_EQ(LastError, "Cannot write file");
        EXPECT_EQ(Listing(dir), before);
        EXPECT_EQ(Listing("target.xls"), std::set<std::string>{"inside"});
        EXPECT_EQ(Listing("locked"), std::set<std::string>{"out.xls"});
        EXPECT_EQ(ReadFile("locked/out.xls"), old);
    }
    EXPECT_GT(xlsSave("reference.xls"), 0);
    EXPECT_EQ(LastError, "");
}

// A write that stops part way (the disk full): the file size limit makes the writes fail after
// 16 KiB, as a full disk would.
TEST_F(SaveTest, WriteFailureMidwayKeepsTheOldFile) {
    LoadStream(Pattern(20000), 20000);
    ASSERT_GT(xlsSave("out.xls"), 0);
    const Bytes before = ReadFile("out.xls");
    LoadStream(Pattern(100000), 100000);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = 16384;
    const auto previousHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const int32_t result = xlsSave("out.xls");
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(LastError, "Cannot write file");
    EXPECT_EQ(ReadFile("out.xls"), before);
    EXPECT_EQ(Listing(dir), (std::set<std::string>{"kalvex.dat", "out.xls"}));
}

}  // namespace
}  // namespace kalvex
