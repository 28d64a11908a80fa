// Compound document writer: the template every saved workbook starts from, and the sector
// layout xlsSave gives the file. The template's 592 bytes are the first 80 bytes of a
// version-3 header and one directory sector (root storage, "Workbook" stream, two empty
// entries); a copy of them is built into the library from resources/kalvex.dat.
#pragma once

#include <cstdint>

namespace kalvex {

constexpr int32_t TemplateSize = 592;
constexpr int32_t TemplateHeaderSize = 80;  // template bytes 0..79: the header's fixed part
extern const uint8_t TemplateBytes[TemplateSize];

// The template file in the current directory; created from TemplateBytes when missing.
inline constexpr const char* TemplateFileName = "kalvex.dat";

// Where a save puts each part of the file, in 512-byte sectors counted after the header:
// the stream from sector 0, the FAT behind it, the directory sector, then DIFAT sectors.
struct SaveLayout {
    int64_t streamBytes = 0;    // w: bytes of WorkbookStream written
    int64_t streamSectors = 0;  // n: at least 8, so that the stream is never a mini stream
    int64_t fatSectors = 0;     // F
    int64_t difatSectors = 0;   // D: 0 while the header's 109 FAT slots suffice
    int64_t directorySector() const { return streamSectors + fatSectors; }
    // header, stream, FAT, directory, DIFAT
    int64_t fileSize() const { return 512 * (1 + streamSectors + fatSectors + 1 + difatSectors); }
};
SaveLayout PlanSave(int64_t streamBytes);

}  // namespace kalvex
