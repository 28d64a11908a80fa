// Compound document builder for tests: places the stream, FAT, DIFAT and directory sectors
// where the test asks and writes the header, FAT links and directory entries to match.
#include "support/compound_builder.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

namespace kalvextest {

namespace {

// The list starts at byte 76 of the header, so 109 four-byte numbers end exactly at byte 512.
// Further FAT sector numbers have to go into DIFAT sectors.
constexpr size_t HeaderFatListLength = 109;
constexpr int64_t DirectoryEntrySize = 128;

// Low byte first. The index is not checked, so the caller must have sized the buffer to hold at +
// 1.
void PutU16(std::vector<uint8_t>& bytes, int64_t at, uint16_t value) {
    for (int i = 0; i < 2; ++i) bytes[static_cast<size_t>(at + i)] = static_cast<uint8_t>(value >> (8 * i));
}

void PutI32(std::vector<uint8_t>& bytes, int64_t at, int32_t value) {
    // Going through unsigned keeps the bit pattern of negative values: EndOfChain (-2) is stored
    // as FE FF FF FF.
    const auto bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(at + i)] = static_cast<uint8_t>(bits >> (8 * i));
}

// A directory entry: UTF-16LE name with its terminator, type, starting sector and size.
void PutEntry(std::vector<uint8_t>& bytes, int64_t at, const std::string& name, uint8_t type,
              int32_t start, int32_t size) {
    // The name field has 64 bytes, room for 31 characters and the two-byte terminator; longer
    // names are cut.
    const size_t length = std::min<size_t>(name.size(), 31);
    // Each char is widened as one unsigned byte, with no UTF-8 decoding. The terminator is not
    // written: it is there because the buffer starts out zeroed.
    for (size_t i = 0; i < length; ++i) PutU16(bytes, at + 2 * static_cast<int64_t>(i), static_cast<uint8_t>(name[i]));
    // The length is in bytes and counts the terminator: "Workbook" gives 2 * (8 + 1) = 18, an
    // empty name 2.
    PutU16(bytes, at + 64, static_cast<uint16_t>(2 * (length + 1)));
    bytes[static_cast<size_t>(at + 66)] = type;
    bytes[static_cast<size_t>(at + 67)] = 1;  // black
    PutI32(bytes, at + 68, -1);               // left sibling
    PutI32(bytes, at + 72, -1);               // right sibling
    PutI32(bytes, at + 76, -1);               // child
    PutI32(bytes, at + 116, start);
    PutI32(bytes, at + 120, size);
}

}  // namespace

std::vector<int32_t> Sectors(int32_t first, int32_t last) {
    std::vector<int32_t> sectors;
    // When last is below first the result is empty; bytes() relies on this for an empty stream,
    // where it asks for Sectors(0, -1).
    for (int32_t s = first; s <= last; ++s) sectors.push_back(s);
    return sectors;
}

// The left operand is taken by value and extended, so neither argument of the caller changes. Both
// operands are std types, so code outside this namespace finds the operator only through a using
// declaration or directive.
std::vector<int32_t> operator+(std::vector<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> PatternBytes(size_t n) {
    std::vector<uint8_t> bytes(n);
    // Without the i / 251 term the pattern would repeat every 256 bytes and all 512-byte sectors
    // would look alike. With it, byte 0 is 0 and byte 512 is 2, so swapped sectors show up in a
    // comparison.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

CompoundFile CompoundFile::simple(std::vector<uint8_t> stream) {
    CompoundFile file;
    file.stream = std::move(stream);
    return file;
}

// Settles every sector number first, then sizes the buffer, and only then writes. The caller's
// lists are copied before they grow, so the object stays unchanged and can be built again.
std::vector<uint8_t> CompoundFile::bytes() const {
    const int64_t size = sectorSize();
    const int64_t links = size / 4;
    // Rounds up: 513 bytes need two 512-byte sectors, an empty stream none.
    const int64_t streamSectors = (static_cast<int64_t>(stream.size()) + size - 1) / size;
    const std::vector<int32_t> chainSectors =
        chain.empty() ? Sectors(0, static_cast<int32_t>(streamSectors) - 1) : chain;

    // Sectors taken so far; new ones are placed after the highest sector of the chain.
    std::set<int32_t> used;
    // Negative numbers are placeholders in a list and occupy no sector.
    auto take = [&](int32_t s) { if (s >= 0) used.insert(s); };
    for (int32_t s : chainSectors) take(s);
    // Holes in the chain are not filled: with sectors 0..4 and 9..12 the search starts at 13.
    int32_t next = used.empty() ? 0 : *used.rbegin() + 1;
    auto allocate = [&] {
        while (used.count(next)) ++next;
        used.insert(next);
        return next++;
    };
    std::vector<int32_t> fat = fatSectors;
    std::vector<int32_t> difat = difatSectors;
    for (int32_t s : fat) take(s);
    for (int32_t s : difat) take(s);
    // Entries 0 to workbookEntry must fit: entry 1 needs 256 bytes, one sector; entry 4 needs 640
    // bytes, two 512-byte sectors.
    const int64_t directorySectors = ((workbookEntry + 1) * DirectoryEntrySize + size - 1) / size;
    // A directory at a fixed place is reserved before anything is allocated, so that FAT and DIFAT
    // sectors go around it.
    if (directorySector)
        for (int64_t d = 0; d < directorySectors; ++d) take(static_cast<int32_t>(*directorySector + d));
    // A DIFAT sector holds links - 1 numbers, since its last slot points to the next one. With
    // 512-byte sectors 109 FAT sectors need none, 110 to 236 need one and 237 need two.
    auto difatNeeded = [&](size_t fatCount) {
        return fatCount <= HeaderFatListLength
                   ? size_t{0}
                   : (fatCount - HeaderFatListLength + static_cast<size_t>(links) - 2) /
                         static_cast<size_t>(links - 1);
    };
    // A directory at its default place is not in the used set yet, but the FAT must have room for
    // its links too.
    const int64_t trailingSectors = directorySector ? 0 : directorySectors;
    // Each added FAT sector needs a link itself and may call for a DIFAT sector, so the count
    // grows until it fits. With 127 stream sectors of 512 bytes and one for the directory, the
    // first FAT sector makes 129 sectors, more than its 128 links, so a second one follows.
    for (;;) {
        if (difatSectors.empty())
            while (difat.size() < difatNeeded(fat.size())) difat.push_back(allocate());
        const int64_t sectorTotal = (used.empty() ? 0 : *used.rbegin() + 1) + trailingSectors;
        // The test looks at the caller's list, not the growing copy: a list given by the test is
        // never extended, even if it covers too few sectors.
        if (fatSectors.empty() && static_cast<int64_t>(fat.size()) * links < sectorTotal) {
            fat.push_back(allocate());
            continue;
        }
        break;
    }
    const int32_t lastUsed = used.empty() ? -1 : *used.rbegin();
    const int32_t directory = directorySector.value_or(lastUsed + 1);
    // A fixed directory may lie below the last used sector, the default one lies above it; the
    // larger end counts.
    const int64_t sectorTotal = std::max<int64_t>(lastUsed + 1, directory + directorySectors);

    std::vector<uint8_t> file(static_cast<size_t>((sectorTotal + 1) * size), 0);
    auto sectorAt = [&](int64_t s) { return (s + 1) * size; };

    // Stream bytes in chain order.
    for (size_t i = 0; i < chainSectors.size(); ++i) {
        const int64_t from = static_cast<int64_t>(i) * size;
        // A negative chain entry still uses up its sector's share of the stream; those bytes are
        // left out of the file.
        if (chainSectors[i] < 0 || from >= static_cast<int64_t>(stream.size())) continue;
        const int64_t count = std::min<int64_t>(size, static_cast<int64_t>(stream.size()) - from);
        std::copy_n(stream.begin() + from, count, file.begin() + sectorAt(chainSectors[i]));
    }

    // FAT links.
    std::vector<int32_t> links32(static_cast<size_t>(std::max<int64_t>(sectorTotal, 0)), FreeSect);
    // Later calls overwrite earlier ones, so where a test gives a sector two uses, the directory
    // wins over DIFAT, DIFAT over FAT and FAT over the stream chain.
    auto link = [&](int32_t s, int32_t value) {
        if (s >= 0 && s < static_cast<int64_t>(links32.size())) links32[static_cast<size_t>(s)] = value;
    };
    for (size_t i = 0; i < chainSectors.size(); ++i)
        link(chainSectors[i], i + 1 < chainSectors.size() ? chainSectors[i + 1] : chainEnd);
    for (int32_t s : fat) link(s, FatSect);
    for (int32_t s : difat) link(s, DifSect);
    for (int64_t d = 0; d < directorySectors; ++d)
        link(static_cast<int32_t>(directory + d),
             d + 1 < directorySectors ? static_cast<int32_t>(directory + d + 1) : EndOfChain);
    for (size_t i = 0; i < fat.size(); ++i) {
        // The position in the list decides which links a FAT sector holds. With {5, -1} and
        // 512-byte sectors, the links of sectors 128 to 255 are written nowhere.
        if (fat[i] < 0) continue;
        for (int64_t e = 0; e < links; ++e) {
            const int64_t s = static_cast<int64_t>(i) * links + e;
            PutI32(file, sectorAt(fat[i]) + 4 * e,
                   s < static_cast<int64_t>(links32.size()) ? links32[static_cast<size_t>(s)] : FreeSect);
        }
    }

    // Header.
    const uint8_t signature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::copy(std::begin(signature), std::end(signature), file.begin());
    PutU16(file, 24, 0x003E);
    PutU16(file, 26, sectorShift == 12 ? 4 : 3);
    PutU16(file, 28, 0xFFFE);
    PutU16(file, 30, static_cast<uint16_t>(sectorShift));
    PutU16(file, 32, 6);
    PutI32(file, 44, fatCountField.value_or(static_cast<int32_t>(fat.size())));
    PutI32(file, 48, directory);
    PutI32(file, 56, 4096);
    PutI32(file, 60, EndOfChain);
    PutI32(file, 68, difat.empty() ? EndOfChain : difat[0]);
    PutI32(file, 72, static_cast<int32_t>(difat.size()));
    for (size_t i = 0; i < HeaderFatListLength; ++i)
        PutI32(file, 76 + 4 * static_cast<int64_t>(i), i < fat.size() ? fat[i] : FreeSect);

    // DIFAT sectors: the FAT sector numbers after the header's 109, then the next DIFAT sector.
    size_t listed = HeaderFatListLength;
    for (size_t d = 0; d < difat.size(); ++d) {
        // Skipped before `listed` moves on, so the next real DIFAT sector continues with the same
        // FAT numbers and none are lost.
        if (difat[d] < 0) continue;
        const int64_t base = sectorAt(difat[d]);
        for (int64_t e = 0; e < links - 1; ++e, ++listed)
            PutI32(file, base + 4 * e, listed < fat.size() ? fat[listed] : FreeSect);
        PutI32(file, base + size - 4, d + 1 < difat.size() ? difat[d + 1] : EndOfChain);
    }

    // Directory: the root entry, then empty entries up to the Workbook entry.
    const int64_t dir = sectorAt(directory);
    PutEntry(file, dir, "Root Entry", 5, rootStart, 0);
    for (int k = 1; k < workbookEntry; ++k) PutEntry(file, dir + k * DirectoryEntrySize, "", 0, FreeSect, 0);
    const int32_t firstSector = chainSectors.empty() ? EndOfChain : chainSectors[0];
    PutEntry(file, dir + workbookEntry * DirectoryEntrySize, workbookName, 2, startSector.value_or(firstSector),
             streamSizeField.value_or(static_cast<int32_t>(stream.size())));

    // Cutting comes last, so the header and links still describe the full file. A negative limit
    // gives an empty file, one beyond the end changes nothing.
    if (truncateAt && *truncateAt < static_cast<int64_t>(file.size()))
        file.resize(static_cast<size_t>(std::max<int64_t>(*truncateAt, 0)));
    return file;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, the same as an empty file.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kalvextest
