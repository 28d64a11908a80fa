// Compound document writer: xlsSave wraps WorkbookStream in a new version-3 compound document
// whose only stream is "Workbook". The file is laid out in one fixed order: the 512-byte
// header, the stream in sectors 0..n-1 (chained in order), the FAT, one directory sector and,
// for streams too large for the header's 109 FAT slots, DIFAT sectors. The fixed parts of the
// header and the whole directory sector come from the template "kalvex.dat".
//
// The file is written under a unique temporary name beside the target (the file a link names)
// and renamed over it only when every byte is on disk, so a failed save leaves an existing
// file as it was and two saves of one file at once never write into the same file.
#include "kalvex/compound_writer.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kalvex/compound_directory.h"
#include "kalvex/compound_format.h"
#include "kalvex/file_access.h"
#include "kalvex/stream_keeper.h"
#include "kalvex/workbook.h"

namespace kalvex {

namespace {

using namespace CompoundFormat;
namespace fs = std::filesystem;

constexpr int32_t SectorSize = 512;
// Shorter streams than MiniStreamCutoff are padded to it: no mini stream.
constexpr int32_t FatEntriesPerSector = SectorSize / 4;
constexpr int32_t DifatEntriesPerSector = FatEntriesPerSector - 1;  // the last names the next

// Special sector numbers in the FAT and the header.

// Header fields the save fills in.
// Directory sector: entry 1 ("Workbook") begins at 128, its stream size at entry offset 120.
constexpr size_t WorkbookSizeField = 128 + 120;

constexpr const char* WriteFailure = "Cannot write file";

using Sector = std::array<uint8_t, SectorSize>;

void PutI32(uint8_t* at, int64_t value) {
    const auto bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(bits >> (8 * i));
}

int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Template bytes the save replaces in every file: the FAT sector count and the first directory
// sector (header 44..51), the first slot of the header's FAT list (76..79) and the Workbook
// entry's size in the directory (template offset 80 + 248). Every other byte of a template
// file must equal the built-in copy's; the DIFAT fields (68..75) too, since a save that needs
// no DIFAT keeps them as they stand.
bool PatchedByTheSave(size_t offset) {
    return (offset >= FatSectorCountField && offset < FirstDirectorySectorField + 4) ||
           (offset >= HeaderFatListField && offset < TemplateHeaderSize) ||
           (offset >= TemplateHeaderSize + WorkbookSizeField &&
            offset < TemplateHeaderSize + WorkbookSizeField + 4);
}

bool IsTemplate(const std::array<uint8_t, TemplateSize>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] != TemplateBytes[i] && !PatchedByTheSave(i)) return false;
    return true;
}

void CreateTemplateFile(const fs::path& path) {
    ReplacementFile file;
    if (!CreateReplacement(path.string(), file)) return;  // a read-only folder: built-in bytes
    WriteReplacement(file, TemplateBytes, TemplateSize);
    CommitReplacement(file);
}

// The template as it will be used: "kalvex.dat" from the current directory when it is the
// template (a file of any other content there, a user's or anyone's, is not looked at), else
// the built-in copy. A missing file is created from the built-in copy when WriteTemplateFile
// is on.
std::array<uint8_t, TemplateSize> LoadTemplate() {
    std::array<uint8_t, TemplateSize> bytes;
    std::copy(std::begin(TemplateBytes), std::end(TemplateBytes), bytes.begin());
    std::error_code error;
    const fs::path path = TemplateFileName;
    if (fs::is_regular_file(path, error)) {
        std::ifstream in(path, std::ios::binary);
        std::array<uint8_t, TemplateSize + 1> read{};
        in.read(reinterpret_cast<char*>(read.data()), TemplateSize + 1);
        std::array<uint8_t, TemplateSize> candidate;
        std::copy_n(read.begin(), TemplateSize, candidate.begin());
        if (in.gcount() == TemplateSize && IsTemplate(candidate)) bytes = candidate;
    } else if (WriteTemplateFile &&
               fs::symlink_status(path, error).type() == fs::file_type::not_found) {
        CreateTemplateFile(path);
    }
    return bytes;
}

// The header: the template's first 80 bytes, the FAT fields, and the first 109 FAT sector
// numbers in its list, every slot without a FAT sector left -1.
Sector BuildHeader(const std::array<uint8_t, TemplateSize>& tmpl, const SaveLayout& layout) {
    Sector header;
    header.fill(0xFF);
    std::copy_n(tmpl.begin(), TemplateHeaderSize, header.begin());
    PutI32(&header[FatSectorCountField], layout.fatSectors);
    PutI32(&header[FirstDirectorySectorField], layout.directorySector());
    for (int64_t slot = 0; slot < HeaderFatSlots; ++slot)
        PutI32(&header[HeaderFatListField + 4 * slot],
               slot < layout.fatSectors ? layout.streamSectors + slot : FreeSect);
    if (layout.difatSectors > 0) {
        PutI32(&header[FirstDifatSectorField], layout.directorySector() + 1);
        PutI32(&header[DifatSectorCountField], layout.difatSectors);
    }
    return header;
}

// The FAT, one sector at a time: the stream's chain 1, 2, ..., n-1, end; the FAT sectors; the
// directory sector (a chain of one); the DIFAT sectors; free entries to the end.
void WriteFat(ReplacementFile& out, const SaveLayout& layout) {
    const int64_t n = layout.streamSectors;
    const int64_t fatEnd = n + layout.fatSectors;
    const int64_t difatStart = fatEnd + 1;
    const int64_t difatEnd = difatStart + layout.difatSectors;
    Sector sector{};
    for (int64_t entry = 0; entry < layout.fatSectors * FatEntriesPerSector && !out.failed; ++entry) {
        int64_t value = FreeSect;
        if (entry < n - 1)
            value = entry + 1;
        else if (entry == n - 1)
            value = EndOfChain;
        else if (entry < fatEnd)
            value = FatSect;
        else if (entry == fatEnd)
            value = EndOfChain;
        else if (entry >= difatStart && entry < difatEnd)
            value = DifatSect;
        PutI32(&sector[4 * (entry % FatEntriesPerSector)], value);
        if (entry % FatEntriesPerSector == FatEntriesPerSector - 1)
            WriteReplacement(out, sector.data(), SectorSize);
    }
}

// DIFAT sectors: the FAT sector numbers past the header's 109, 127 to a sector, each sector
// ending with the number of the next one, the last with -1.
void WriteDifat(ReplacementFile& out, const SaveLayout& layout) {
    int64_t fatIndex = HeaderFatSlots;
    for (int64_t d = 0; d < layout.difatSectors && !out.failed; ++d) {
        Sector sector{};
        for (int32_t slot = 0; slot < DifatEntriesPerSector; ++slot, ++fatIndex)
            PutI32(&sector[4 * slot],
                   fatIndex < layout.fatSectors ? layout.streamSectors + fatIndex : FreeSect);
        const bool last = d + 1 == layout.difatSectors;
        PutI32(&sector[4 * DifatEntriesPerSector],
               last ? FreeSect : layout.directorySector() + 2 + d);
        WriteReplacement(out, sector.data(), SectorSize);
    }
}

}  // namespace

SaveLayout PlanSave(int64_t streamBytes) {
    SaveLayout layout;
    layout.streamBytes = std::max<int64_t>(streamBytes, 0);
    layout.streamSectors =
        CeilDiv(std::max<int64_t>(layout.streamBytes, MiniStreamCutoff), SectorSize);
    // Each FAT sector holds 128 entries; 127 of them per sector are enough for the stream and
    // the directory, since the FAT sectors' own entries take one per sector.
    const int64_t n = layout.streamSectors;
    layout.fatSectors = CeilDiv(n + 1, FatEntriesPerSector - 1);
    // Past 109 FAT sectors the DIFAT sectors need FAT entries too: grow the FAT until every
    // sector of the file has its entry.
    while (layout.fatSectors > HeaderFatSlots) {
        layout.difatSectors = CeilDiv(layout.fatSectors - HeaderFatSlots, DifatEntriesPerSector);
        if (FatEntriesPerSector * layout.fatSectors >=
            n + layout.fatSectors + 1 + layout.difatSectors)
            break;
        ++layout.fatSectors;
    }
    return layout;
}

int32_t xlsSave(const std::string& fileName) {
    LastError.clear();
    if (WorkbookStream.length <= 0) return fail("No workbook open");

    const int64_t w = std::clamp<int64_t>(
        streamSize, 0, std::min<int64_t>(WorkbookStream.length, WorkbookStream.bytes.size()));
    const SaveLayout layout = PlanSave(w);
    if (layout.fileSize() > INT32_MAX) return fail(WriteFailure);
    const std::array<uint8_t, TemplateSize> tmpl = LoadTemplate();
    if (HasKeptDirectory()) return SaveWholeDocument(fileName, w, tmpl.data());

    ReplacementFile out;
    if (!CreateReplacement(fileName, out)) return fail(WriteFailure);

    const Sector header = BuildHeader(tmpl, layout);
    WriteReplacement(out, header.data(), SectorSize);

    // The stream in one piece, then zeros to the end of its last sector.
    WriteReplacement(out, WorkbookStream.bytes.data(), w);
    const std::vector<uint8_t> zeros(static_cast<size_t>(layout.streamSectors * SectorSize - w), 0);
    WriteReplacement(out, zeros.data(), static_cast<int64_t>(zeros.size()));

    WriteFat(out, layout);

    Sector directory;
    std::copy(tmpl.begin() + TemplateHeaderSize, tmpl.end(), directory.begin());
    PutI32(&directory[WorkbookSizeField], std::max<int64_t>(w, MiniStreamCutoff));
    WriteReplacement(out, directory.data(), SectorSize);

    WriteDifat(out, layout);

    if (!CommitReplacement(out)) return fail(WriteFailure);
    return static_cast<int32_t>(layout.fileSize());
}

}  // namespace kalvex
