// Compound document builder for tests of files with many streams: a tree of storages and
// streams, laid out with a mini stream for the small ones, in an order of its own (directory
// first, streams last and in reverse, small streams in the mini stream in reverse), so that a
// reader cannot lean on any one writer's layout. The result tells where every entry and sector
// went, so that a test can damage exactly one thing:
//
//   DocumentBuilder doc;
//   doc.stream("Workbook", workbookBytes);
//   doc.stream("\x05SummaryInformation", PatternBytes(200));
//   doc.stream("_VBA_PROJECT_CUR/VBA/dir", PatternBytes(900));
//   BuiltDocument built = doc.build();
//   built.setEntryI32("_VBA_PROJECT_CUR/VBA/dir", 116, 9999);   // its start sector
//   WriteFile(path, built.bytes);
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kalvextest {

struct DocumentEntry {
    std::string name;  // 8-bit characters, each one UTF-16 character
    bool storage = false;
    std::vector<uint8_t> data;  // streams
    std::array<uint8_t, 16> classId{};
    uint32_t stateBits = 0;
    uint64_t created = 0, modified = 0;
    std::vector<DocumentEntry> children;  // storages
};

struct BuiltDocument {
    std::vector<uint8_t> bytes;
    int64_t sectorSize = 512;
    std::map<std::string, int32_t> entryIndex;                // path -> directory entry
    std::map<std::string, std::vector<int32_t>> sectors;      // stream path -> its sectors
    std::map<std::string, std::vector<int32_t>> miniSectors;  // small stream path -> mini sectors
    std::vector<int32_t> fatSectors;                          // in list order
    int32_t miniFatSector = -2;                               // the mini FAT's first sector

    int64_t sectorOffset(int64_t sector) const { return (sector + 1) * sectorSize; }
    int64_t entryOffset(const std::string& path) const;  // file offset of the entry ("" the root)
    void setI32(int64_t offset, int32_t value);
    void setEntryI32(const std::string& path, int32_t field, int32_t value);
    void setFatLink(int32_t sector, int32_t value);      // the FAT entry of a sector
    void setMiniFatLink(int32_t miniSector, int32_t value);
};

class DocumentBuilder {
public:
    int sectorShift = 9;  // 12: a version-4 file of 4096-byte sectors
    DocumentEntry root{"Root Entry", true, {}, {}, 0, 0, 0, {}};

    // Adds a stream (storages on the path are made as needed) or an empty storage; the entry.
    DocumentEntry& stream(const std::string& path, std::vector<uint8_t> data);
    DocumentEntry& storage(const std::string& path);

    BuiltDocument build() const;
};

}  // namespace kalvextest
