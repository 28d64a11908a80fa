// Compound document reader: finds the "Workbook" entry among the first directory entries and
// loads its sectors by following the chain of FAT links from its starting sector.
//
// A compound document is a 512-byte header followed by sectors of 2^shift bytes; sector s
// begins at file offset (s + 1) * sector size. The FAT, one signed 32-bit link per sector,
// is itself stored in sectors whose numbers the header lists (109 of them) and, beyond that,
// a chain of DIFAT sectors (sector size / 4 - 1 numbers each, then the next DIFAT sector).
// Everything read from the file is bounded by the file's size, so no count or size field
// from a damaged file can make the reader allocate or loop beyond it.
#include "kalvex/compound_reader.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "kalvex/file_access.h"
#include "kalvex/workbook.h"

namespace kalvex {

namespace {

// Special FAT values.
constexpr int32_t EndOfChain = -2;

// Header fields.
constexpr int64_t HeaderSize = 512;
constexpr int64_t SectorShiftOffset = 30;
constexpr int64_t FatSectorCountOffset = 44;
constexpr int64_t FirstDirectorySectorOffset = 48;
constexpr int64_t FirstDifatSectorOffset = 68;
constexpr int64_t HeaderFatListOffset = 76;
constexpr int32_t MinSectorShift = 7;
constexpr int32_t MaxSectorShift = 16;

// Directory entries.
constexpr int64_t DirectoryEntrySize = 128;
constexpr int64_t EntryStartSectorOffset = 116;
constexpr int64_t EntryStreamSizeOffset = 120;
constexpr int32_t FirstSearchedEntry = 1;
constexpr int32_t LastSearchedEntry = 3;
constexpr int32_t MaxRootStart = 32;
// The first two UTF-16LE characters of the name, "W" and "o", read as one 32-bit value.
constexpr uint32_t WorkbookNamePrefix = 0x006F0057;
// The most FAT bytes read at once.
constexpr int64_t FatBatchBytes = 64 * 1024;
// Room for growth kept behind the loaded stream: 1/16 of it, and 64 KiB more.
constexpr int64_t GrowthRoomDivisor = 16;
constexpr int64_t MinGrowthRoom = 64 * 1024;

uint32_t U32In(const std::vector<uint8_t>& bytes, int64_t offset) {
    if (offset >= 0 && offset + 4 <= static_cast<int64_t>(bytes.size())) {
        const uint8_t* at = bytes.data() + offset;
        return at[0] | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) | (uint32_t{at[3]} << 24);
    }
    // Partly or wholly outside: the missing bytes count 0.
    uint32_t value = 0;
    for (int64_t i = 3; i >= 0; --i) {
        const int64_t at = offset + i;
        const uint8_t byte =
            (at >= 0 && at < static_cast<int64_t>(bytes.size())) ? bytes[static_cast<size_t>(at)] : 0;
        value = (value << 8) | byte;
    }
    return value;
}

int32_t I32In(const std::vector<uint8_t>& bytes, int64_t offset) {
    return static_cast<int32_t>(U32In(bytes, offset));
}

// What the reader knows of the open file while it follows the chain.
struct CompoundFile {
    InputFile file;
    int64_t sectorSize = 0;
    int64_t linksPerSector = 0;  // FAT entries per FAT sector, a power of two
    int32_t linkShift = 0;       // log2 of linksPerSector
    int64_t sectorCount = 0;     // sectors that begin inside the file
    int32_t fatSectorCount = 0;  // number of FAT sectors the header gives
    int32_t nextDifatSector = 0;
    std::vector<int32_t> fatSectorNumbers;  // the list of FAT sectors, read as far as needed
    std::map<int64_t, std::vector<uint8_t>> fatSectors;  // FAT sectors read, by list index
    // The FAT sector used last: a chain of consecutive sectors takes all its links from one.
    int64_t lastFatIndex = -1;
    const std::vector<uint8_t>* lastFatSector = nullptr;
    bool readFailed = false;
};

int64_t SectorOffset(const CompoundFile& cf, int64_t sector) { return (sector + 1) * cf.sectorSize; }

bool InFile(const CompoundFile& cf, int64_t sector) { return sector >= 0 && sector < cf.sectorCount; }

// One sector's bytes; bytes beyond the end of the file read as FF, so that a cut FAT or DIFAT
// sector holds free entries there rather than links to sector 0.
std::vector<uint8_t> ReadSector(CompoundFile& cf, int64_t sector) {
    std::vector<uint8_t> bytes(static_cast<size_t>(cf.sectorSize), 0xFF);
    if (ReadAt(cf.file, SectorOffset(cf, sector), bytes.data(), cf.sectorSize) < 0)
        cf.readFailed = true;
    return bytes;
}

// The number of FAT sector `index` (0-based list position), continuing the list through the
// DIFAT chain as far as needed. False when the list ends before it (a DIFAT link that is
// not a sector of the file).
bool FatSectorNumber(CompoundFile& cf, int64_t index, int32_t& number) {
    while (static_cast<int64_t>(cf.fatSectorNumbers.size()) <= index) {
        if (!InFile(cf, cf.nextDifatSector)) return false;
        const std::vector<uint8_t> difat = ReadSector(cf, cf.nextDifatSector);
        if (cf.readFailed) return false;
        const int64_t last = cf.sectorSize - 4;
        for (int64_t at = 0; at < last; at += 4) cf.fatSectorNumbers.push_back(I32In(difat, at));
        cf.nextDifatSector = I32In(difat, last);
    }
    number = cf.fatSectorNumbers[static_cast<size_t>(index)];
    return true;
}

// Reads FAT sector `index` of the list, the sector `number` of the file, together with the
// FAT sectors after it that the list already names and that follow it in the file, in one
// read: writers put the FAT in one run, and a 12 MB stream has some 200 FAT sectors.
void ReadFatSectors(CompoundFile& cf, int64_t index, int32_t number) {
    const int64_t most = std::max<int64_t>(1, FatBatchBytes / cf.sectorSize);
    const auto listed = static_cast<int64_t>(cf.fatSectorNumbers.size());
    int64_t count = 1;
    while (count < most && index + count < cf.fatSectorCount && index + count < listed &&
           cf.fatSectorNumbers[static_cast<size_t>(index + count)] == number + count &&
           InFile(cf, number + count) && cf.fatSectors.count(index + count) == 0)
        ++count;
    // Bytes beyond the end of the file read as FF, as in ReadSector.
    std::vector<uint8_t> bytes(static_cast<size_t>(count * cf.sectorSize), 0xFF);
    if (ReadAt(cf.file, SectorOffset(cf, number), bytes.data(), count * cf.sectorSize) < 0) {
        cf.readFailed = true;
        return;
    }
    for (int64_t k = 0; k < count; ++k) {
        const auto from = bytes.begin() + k * cf.sectorSize;
        cf.fatSectors.emplace(index + k, std::vector<uint8_t>(from, from + cf.sectorSize));
    }
}

enum class LinkResult { Found, NotCovered, BadFatIndex, ReadFailed };

// The FAT entry of a sector of the file: the sector that follows it in its chain.
LinkResult NextSector(CompoundFile& cf, int64_t sector, int32_t& next) {
    // sector >= 0: shifts and masks divide as / and % would, without a division per link.
    const int64_t index = sector >> cf.linkShift;
    if (index >= cf.fatSectorCount) return LinkResult::NotCovered;
    if (index != cf.lastFatIndex) {
        auto cached = cf.fatSectors.find(index);
        if (cached == cf.fatSectors.end()) {
            int32_t number = 0;
            if (!FatSectorNumber(cf, index, number) || !InFile(cf, number))
                return cf.readFailed ? LinkResult::ReadFailed : LinkResult::BadFatIndex;
            ReadFatSectors(cf, index, number);
            if (cf.readFailed) return LinkResult::ReadFailed;
            cached = cf.fatSectors.find(index);
        }
        cf.lastFatIndex = index;
        cf.lastFatSector = &cached->second;
    }
    next = I32In(*cf.lastFatSector, 4 * (sector & (cf.linksPerSector - 1)));
    return LinkResult::Found;
}

// Consecutive sectors of the chain, read from the file with one read.
struct SectorRun {
    int64_t firstSector;
    int64_t sectorCount;
    int64_t byteCount;
};

// Opens the file and reads what the chain walk needs from the header: the sector size and
// the FAT sector list. The directory offset comes back for the caller that searches it.
bool OpenCompoundFile(const std::string& fileName, CompoundFile& cf, int64_t& directoryOffset) {
    if (!OpenForReading(fileName, cf.file)) {
        fail("Cannot read file");
        return false;
    }

    std::vector<uint8_t> header(HeaderSize, 0);
    if (ReadAt(cf.file, 0, header.data(), HeaderSize) < 0) {
        fail("Cannot read file");
        return false;
    }
    const int32_t sectorShift = static_cast<int32_t>(U32In(header, SectorShiftOffset) & 0xFFFF);
    if (sectorShift < MinSectorShift || sectorShift > MaxSectorShift) {
        fail("Bad sector size");
        return false;
    }
    cf.sectorSize = int64_t{1} << sectorShift;
    cf.linksPerSector = cf.sectorSize / 4;
    cf.linkShift = sectorShift - 2;
    cf.sectorCount = std::max<int64_t>(0, (cf.file.size - 1) / cf.sectorSize);
    cf.fatSectorCount = std::max(0, I32In(header, FatSectorCountOffset));
    cf.nextDifatSector = I32In(header, FirstDifatSectorOffset);
    // The header's list of FAT sectors fills the header after offset 76 (109 numbers); with
    // sectors smaller than the header it stops where sector 0 begins.
    const int64_t headerListEnd = std::min(HeaderSize, cf.sectorSize);
    for (int64_t at = HeaderFatListOffset; at + 4 <= headerListEnd; at += 4)
        cf.fatSectorNumbers.push_back(I32In(header, at));
    directoryOffset = (int64_t{I32In(header, FirstDirectorySectorOffset)} + 1) * cf.sectorSize;
    return true;
}

// Writers store a stream's sectors mostly one after the other, so most links name the next
// sector. While that holds inside the FAT sector used last, the walk takes those links in one
// tight loop: each sector whole inside the file, not taken before, added to the run it
// continues. `sector` is the next sector the walk takes; it comes back as the first one the
// loop did not take, for the general step.
void FollowConsecutiveLinks(CompoundFile& cf, std::vector<uint8_t>& seen, SectorRun& run, int64_t& total,
                            int64_t& sector) {
    if (cf.lastFatSector == nullptr || run.firstSector + run.sectorCount != sector) return;
    const uint8_t* links = cf.lastFatSector->data();
    const int64_t fatFirst = cf.lastFatIndex << cf.linkShift;
    const int64_t fatEnd = fatFirst + cf.linksPerSector;
    // Sectors wholly inside the file (the last one, perhaps cut short, takes the general
    // step), and no more than the stream's 32-bit size holds.
    const int64_t wholeEnd = std::min(cf.sectorCount, cf.file.size / cf.sectorSize - 1);
    const int64_t stop = std::min({fatEnd, wholeEnd, sector + (INT32_MAX - total) / cf.sectorSize});
    if (sector < fatFirst || sector >= stop) return;
    // The links first, then whether a sector of the run was taken before (a cycle), then the
    // marks: three loops the compiler keeps tight.
    const int64_t first = sector;
    int64_t last = first;
    for (const uint8_t* at = links + 4 * (first - fatFirst); last < stop; ++last, at += 4) {
        const auto next = static_cast<int64_t>(static_cast<int32_t>(at[0] | (uint32_t{at[1]} << 8) |
                                                                    (uint32_t{at[2]} << 16) | (uint32_t{at[3]} << 24)));
        if (next != last + 1) break;  // the general step takes this sector
    }
    uint8_t* const marks = seen.data();
    const void* seenBefore = std::memchr(marks + first, 1, static_cast<size_t>(last - first));
    if (seenBefore != nullptr) last = static_cast<const uint8_t*>(seenBefore) - marks;
    std::memset(marks + first, 1, static_cast<size_t>(last - first));
    sector = last;
    const int64_t taken = sector - first;
    total += taken * cf.sectorSize;
    run.sectorCount += taken;
    run.byteCount += taken * cf.sectorSize;
}

// Loads the chain that begins at startSector into WorkbookStream, whole sectors; streamSize is
// already set. Sets loadedSize, and LastError on failure.
void LoadChain(CompoundFile& cf, int32_t startSector) {
    // Follow the chain, gathering runs of consecutive sectors. Each sector of the file is
    // taken at most once, so a cycle ends the walk; so do a link that is not a sector of the
    // file (a free, FAT or DIFAT mark among them) and a sector the FAT does not cover.
    std::vector<uint8_t> seen(static_cast<size_t>(cf.sectorCount), 0);
    std::vector<SectorRun> runs;
    int64_t total = 0;
    int64_t sector = startSector;
    while (InFile(cf, sector) && !seen[static_cast<size_t>(sector)]) {
        int32_t next = 0;
        const LinkResult link = NextSector(cf, sector, next);
        if (link == LinkResult::ReadFailed) {
            fail("Cannot read file");
            return;
        }
        if (link == LinkResult::BadFatIndex) {
            fail("Bad FAT index");
            return;
        }
        if (link == LinkResult::NotCovered) break;
        // The last sector of the file may be cut short; only its bytes count.
        const int64_t bytes = std::min(cf.sectorSize, cf.file.size - SectorOffset(cf, sector));
        if (total + bytes > INT32_MAX) break;
        seen[static_cast<size_t>(sector)] = 1;
        total += bytes;
        if (!runs.empty() && runs.back().firstSector + runs.back().sectorCount == sector) {
            ++runs.back().sectorCount;
            runs.back().byteCount += bytes;
        } else {
            runs.push_back({sector, 1, bytes});
        }
        if (next == EndOfChain) break;
        sector = next;
        FollowConsecutiveLinks(cf, seen, runs.back(), total, sector);
    }

    // The file is read straight into the stream's buffer, sized once for the whole chain. The
    // buffer has room behind the stream for the records that cell writes add, so that a
    // growing write moves only the stream's tail: without it the first one would copy the
    // whole stream into a buffer twice its size, holding both in memory for the copy. Memory
    // behind the stream that no write reaches is never touched and takes no physical pages.
    auto& stream = WorkbookStream;
    stream.bytes.reserve(static_cast<size_t>(total + total / GrowthRoomDivisor + MinGrowthRoom));
    if (LargeStreamPages) AdviseLargePages(stream.bytes.data(), stream.bytes.capacity());
    stream.bytes.resize(static_cast<size_t>(total));
    int64_t loaded = 0;
    for (const SectorRun& run : runs) {
        const int64_t got = ReadAt(cf.file, SectorOffset(cf, run.firstSector),
                                   stream.bytes.data() + loaded, run.byteCount);
        if (got != run.byteCount) {
            cf.readFailed = true;
            break;
        }
        loaded += got;
    }
    stream.length = static_cast<int32_t>(loaded);
    stream.position = stream.length;
    StreamChanged();
    loadedSize = stream.length;

    if (cf.readFailed) {
        fail("Cannot read file");
        return;
    }
    // A negative size field stands for a stream of 2 GB or more, which cannot be held.
    if (streamSize < 0 || loadedSize < streamSize) fail("All BIFF8 data not loaded");
}

}  // namespace

void LoadWorkbookStream(const std::string& fileName) {
    ClearStream();
    streamSize = 0;
    loadedSize = 0;

    CompoundFile cf;
    int64_t directoryOffset = 0;
    if (!OpenCompoundFile(fileName, cf, directoryOffset)) return;

    // Entries 0..3 of the first directory sector.
    std::vector<uint8_t> directory(static_cast<size_t>(DirectoryEntrySize * (LastSearchedEntry + 1)), 0);
    if (ReadAt(cf.file, directoryOffset, directory.data(), static_cast<int64_t>(directory.size())) < 0) {
        fail("Cannot read file");
        return;
    }
    int32_t rootStart = I32In(directory, EntryStartSectorOffset);
    if (rootStart < 0 || rootStart > MaxRootStart) rootStart = 0;

    int64_t entry = -1;
    for (int32_t k = FirstSearchedEntry; k <= LastSearchedEntry && entry < 0; ++k)
        if (U32In(directory, DirectoryEntrySize * k) == WorkbookNamePrefix) entry = DirectoryEntrySize * k;
    if (entry < 0) {
        fail("Workbook OLE directory entry not found");
        return;
    }
    int32_t startSector = I32In(directory, entry + EntryStartSectorOffset);
    streamSize = I32In(directory, entry + EntryStreamSizeOffset);
    if (streamSize < MiniStreamCutoff && startSector <= 0) startSector = rootStart;
    LoadChain(cf, startSector);
}

void LoadWorkbookStreamAt(const std::string& fileName, int32_t startSector, int32_t size) {
    ClearStream();
    streamSize = size;
    loadedSize = 0;
    CompoundFile cf;
    int64_t directoryOffset = 0;
    if (OpenCompoundFile(fileName, cf, directoryOffset)) LoadChain(cf, startSector);
}

}  // namespace kalvex
