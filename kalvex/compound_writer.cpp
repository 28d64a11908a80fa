// Compound document writer: xlsSave wraps WorkbookStream in a new version-3 compound document
// whose only stream is "Workbook". The file is laid out in one fixed order: the 512-byte
// header, the stream in sectors 0..n-1 (chained in order), the FAT, one directory sector and,
// for streams too large for the header's 109 FAT slots, DIFAT sectors. The fixed parts of the
// header and the whole directory sector come from the template "kalvex.dat".
//
// The file is written under a temporary name beside the target and renamed over it only when
// every byte is on disk, so a failed save leaves an existing file as it was.
#include "kalvex/compound_writer.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kalvex/workbook.h"

namespace kalvex {

namespace {

namespace fs = std::filesystem;

constexpr int32_t SectorSize = 512;
constexpr int32_t MiniStreamCutoff = 4096;  // shorter streams are padded to it: no mini stream
constexpr int32_t FatEntriesPerSector = SectorSize / 4;
constexpr int32_t HeaderFatSlots = 109;
constexpr int32_t DifatEntriesPerSector = FatEntriesPerSector - 1;  // the last names the next

// Special sector numbers in the FAT and the header.
constexpr int32_t FreeSect = -1;
constexpr int32_t EndOfChain = -2;
constexpr int32_t FatSect = -3;
constexpr int32_t DifatSect = -4;

// Header fields the save fills in.
constexpr size_t FatSectorCountField = 44;
constexpr size_t FirstDirectorySectorField = 48;
constexpr size_t FirstDifatSectorField = 68;
constexpr size_t DifatSectorCountField = 72;
constexpr size_t HeaderFatListField = 76;  // 109 four-byte slots up to the header's end
// Directory sector: entry 1 ("Workbook") begins at 128, its stream size at entry offset 120.
constexpr size_t WorkbookSizeField = 128 + 120;

constexpr const char* WriteFailure = "Cannot write file";

using Sector = std::array<uint8_t, SectorSize>;

void PutI32(uint8_t* at, int64_t value) {
    const auto bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(bits >> (8 * i));
}

int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// A file opened under a temporary name beside its target.
struct PendingFile {
    fs::path target;
    fs::path temporary;
    std::ofstream out;
};

// An existing target is replaced only when it is a regular file that is not read-only: the
// rename would otherwise put a file in place of a device or a directory entry of another kind,
// or over a file its owner has protected from writing.
bool Replaceable(const fs::path& target) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(target, error);
    if (status.type() == fs::file_type::not_found) return !error || error == std::errc::no_such_file_or_directory;
    if (error) return false;
    const fs::file_status followed = fs::status(target, error);
    if (error || followed.type() != fs::file_type::regular) return false;
    return (followed.permissions() & fs::perms::owner_write) != fs::perms::none;
}

bool OpenPending(const fs::path& target, PendingFile& file) {
    std::error_code error;
    if (target.empty() || !target.has_filename() || !Replaceable(target)) return false;
    file.target = target;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = target;
        candidate += ".~kalvex" + std::to_string(attempt);
        if (fs::exists(candidate, error) || error) continue;
        file.out.open(candidate, std::ios::binary | std::ios::trunc);
        if (!file.out.is_open()) return false;
        file.temporary = candidate;
        return true;
    }
    return false;
}

// Gives the temporary file the target's name when everything was written; otherwise removes it.
bool CommitPending(PendingFile& file) {
    file.out.flush();
    bool written = static_cast<bool>(file.out);
    file.out.close();
    written = written && !file.out.fail();
    std::error_code error;
    if (written) fs::rename(file.temporary, file.target, error);
    if (!written || error) {
        fs::remove(file.temporary, error);
        return false;
    }
    return true;
}

void DiscardPending(PendingFile& file) {
    file.out.close();
    std::error_code error;
    fs::remove(file.temporary, error);
}

void WriteBytes(std::ofstream& out, const uint8_t* data, int64_t count) {
    if (count > 0)
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count));
}

// The template as it will be used: "kalvex.dat" from the current directory, created from the
// built-in copy when there is no such file. Bytes the file does not have (a short file, one
// that cannot be read or created) are the built-in ones, so nothing is read past its end.
std::array<uint8_t, TemplateSize> LoadTemplate() {
    std::array<uint8_t, TemplateSize> bytes;
    std::copy(std::begin(TemplateBytes), std::end(TemplateBytes), bytes.begin());
    std::error_code error;
    const fs::path path = TemplateFileName;
    if (fs::is_regular_file(path, error)) {
        std::ifstream in(path, std::ios::binary);
        std::array<char, TemplateSize> read{};
        in.read(read.data(), TemplateSize);
        const auto count = std::clamp<std::streamsize>(in.gcount(), 0, TemplateSize);
        std::copy_n(read.begin(), count, bytes.begin());
    } else if (!fs::exists(path, error) && !error) {
        // Missing: create it; when the directory is read-only the built-in bytes serve alone.
        PendingFile file;
        if (OpenPending(path, file)) {
            WriteBytes(file.out, TemplateBytes, TemplateSize);
            CommitPending(file);
        }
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
void WriteFat(std::ofstream& out, const SaveLayout& layout) {
    const int64_t n = layout.streamSectors;
    const int64_t fatEnd = n + layout.fatSectors;
    const int64_t difatStart = fatEnd + 1;
    const int64_t difatEnd = difatStart + layout.difatSectors;
    Sector sector{};
    for (int64_t entry = 0; entry < layout.fatSectors * FatEntriesPerSector && out; ++entry) {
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
            WriteBytes(out, sector.data(), SectorSize);
    }
}

// DIFAT sectors: the FAT sector numbers past the header's 109, 127 to a sector, each sector
// ending with the number of the next one, the last with -1.
void WriteDifat(std::ofstream& out, const SaveLayout& layout) {
    int64_t fatIndex = HeaderFatSlots;
    for (int64_t d = 0; d < layout.difatSectors && out; ++d) {
        Sector sector{};
        for (int32_t slot = 0; slot < DifatEntriesPerSector; ++slot, ++fatIndex)
            PutI32(&sector[4 * slot],
                   fatIndex < layout.fatSectors ? layout.streamSectors + fatIndex : FreeSect);
        const bool last = d + 1 == layout.difatSectors;
        PutI32(&sector[4 * DifatEntriesPerSector],
               last ? FreeSect : layout.directorySector() + 2 + d);
        WriteBytes(out, sector.data(), SectorSize);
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

    PendingFile file;
    if (!OpenPending(fs::path(fileName), file)) return fail(WriteFailure);
    std::ofstream& out = file.out;

    const Sector header = BuildHeader(tmpl, layout);
    WriteBytes(out, header.data(), SectorSize);

    // The stream in one piece, then zeros to the end of its last sector.
    WriteBytes(out, WorkbookStream.bytes.data(), w);
    const std::vector<uint8_t> zeros(static_cast<size_t>(layout.streamSectors * SectorSize - w), 0);
    WriteBytes(out, zeros.data(), static_cast<int64_t>(zeros.size()));

    WriteFat(out, layout);

    Sector directory;
    std::copy(tmpl.begin() + TemplateHeaderSize, tmpl.end(), directory.begin());
    PutI32(&directory[WorkbookSizeField], std::max<int64_t>(w, MiniStreamCutoff));
    WriteBytes(out, directory.data(), SectorSize);

    WriteDifat(out, layout);

    if (!out) {
        DiscardPending(file);
        return fail(WriteFailure);
    }
    if (!CommitPending(file)) return fail(WriteFailure);
    return static_cast<int32_t>(layout.fileSize());
}

}  // namespace kalvex
