// Compound document builder for tests: lays a stream out in a compound document exactly as a
// test wants it, including layouts no ordinary writer produces (fragmented or cyclic chains,
// FAT sectors inside the stream's run, missing FAT sectors, DIFAT sectors, cut files).
//
//   auto file = CompoundFile::simple(stream);          // stream in sectors 0.., FAT behind it
//   file.chain = Sectors(0, 4) + Sectors(9, 12);        // stream sectors in chain order
//   file.fatSectors = {5, -1};                          // second FAT sector number: -1
//   WriteFile(path, file.bytes());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kalvextest {

// Special FAT values.
constexpr int32_t FreeSect = -1;
constexpr int32_t EndOfChain = -2;
constexpr int32_t FatSect = -3;
constexpr int32_t DifSect = -4;

// Sector numbers first..last, both included.
std::vector<int32_t> Sectors(int32_t first, int32_t last);
std::vector<int32_t> operator+(std::vector<int32_t> a, const std::vector<int32_t>& b);

// `n` bytes of a recognisable pattern (byte i = i * 7 + i / 251, mod 256).
std::vector<uint8_t> PatternBytes(size_t n);

struct CompoundFile {
    std::vector<uint8_t> stream;  // the Workbook stream's bytes
    int sectorShift = 9;          // 9: 512-byte sectors, 12: 4096-byte sectors
    int workbookEntry = 1;        // directory entry (1..4) that holds the Workbook stream
    std::string workbookName = "Workbook";

    // The stream's sectors in chain order; empty: 0, 1, 2, ... as many as the stream needs.
    // The stream's bytes fill them in that order (sectors past the bytes stay zero; bytes past
    // the sectors are left out). FAT links chain[i] -> chain[i + 1]; the last sector's link
    // is chainEnd (ENDOFCHAIN, or any value: a sector number for a cycle, FreeSect, ...).
    std::vector<int32_t> chain;
    int32_t chainEnd = EndOfChain;

    // Where the FAT sectors are, in list order (header list, then DIFAT); empty: as many as
    // needed, in the first free sectors after the stream. A negative number is written into
    // the list as it is and no FAT sector exists for it.
    std::vector<int32_t> fatSectors;
    // Where the DIFAT sectors are; empty: as many as the FAT list needs, after the FAT.
    std::vector<int32_t> difatSectors;

    // First directory sector; default: after all other sectors. The directory takes one
    // sector, two with 512-byte sectors and the Workbook at entry 4.
    std::optional<int32_t> directorySector;

    int32_t rootStart = EndOfChain;          // root entry's starting sector (mini stream)
    std::optional<int32_t> startSector;      // Workbook entry's starting sector; default chain[0]
    std::optional<int32_t> streamSizeField;  // Workbook entry's size; default stream.size()
    std::optional<int32_t> fatCountField;    // header's FAT sector count; default fatSectors.size()
    std::optional<int64_t> truncateAt;       // cut the file to this many bytes

    // The stream in sectors 0.. with everything else at its default.
    static CompoundFile simple(std::vector<uint8_t> stream);

    // The whole file.
    std::vector<uint8_t> bytes() const;
    int64_t sectorSize() const { return int64_t{1} << sectorShift; }
};

// Writes bytes to path (replacing the file); true on success.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadWholeFile(const std::string& path);

}  // namespace kalvextest
