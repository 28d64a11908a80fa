// Stream keeper: lays out a compound document for the new Workbook stream and every storage
// and stream kept from the source, and writes it.
//
// Directory entries: 0 the root storage, 1 the Workbook stream (where a reader that looks
// at the first entries finds it), then the others in the order they were kept. Sectors
// (512 bytes), in file order after the header:
//   the mini stream when the Workbook stream lies in it (its first object, so the root
//   entry's first sector is sector 0), else the Workbook stream's sectors;
//   the other streams of 4096 bytes or more, each in consecutive sectors;
//   the mini stream here when the Workbook stream did not lie in it;
//   the mini FAT; the directory; the FAT; the DIFAT sectors past the header's 109 FAT slots.
// Every chain runs through consecutive sectors. A stream of 0 bytes has no sectors.
#include "kalvex/stream_keeper.h"

#include <algorithm>
#include <array>

#include "kalvex/compound_directory.h"
#include "kalvex/compound_format.h"
#include "kalvex/file_access.h"
#include "kalvex/workbook.h"

namespace kalvex {

namespace {

using namespace CompoundFormat;
constexpr int64_t SectorBytes = 512;
constexpr int64_t MiniSectorBytes = 64;
// Streams shorter than MiniStreamCutoff (workbook.h) live in the mini stream.
constexpr int64_t LinksPerSector = SectorBytes / 4;
constexpr int64_t EntriesPerSector = SectorBytes / DirectoryEntryBytes;
constexpr int64_t DifatSlotsPerSector = LinksPerSector - 1;  // the last names the next

constexpr int32_t NoStream = -1;

// Header fields.
constexpr size_t HeaderFixedBytes = 80;

constexpr uint8_t Red = 0;
constexpr uint8_t Black = 1;

constexpr const char* WriteFailure = "Cannot write file";

void PutU16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}
void PutI32(uint8_t* at, int64_t value) {
    const auto bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(bits >> (8 * i));
}

int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Positions lo..hi-1 of a sorted list under one subtree; depth counts from the root.
int32_t PlaceSubtree(std::vector<SiblingNode>& nodes, int32_t lo, int32_t hi, int32_t depth, int32_t fullLevels) {
    if (lo >= hi) return -1;
    const int32_t mid = lo + (hi - lo) / 2;
    nodes[static_cast<size_t>(mid)].red = depth >= fullLevels;
    nodes[static_cast<size_t>(mid)].left = PlaceSubtree(nodes, lo, mid, depth + 1, fullLevels);
    nodes[static_cast<size_t>(mid)].right = PlaceSubtree(nodes, mid + 1, hi, depth + 1, fullLevels);
    return mid;
}

// Where each part of the file goes.
struct Region {
    const uint8_t* data;  // bytes, or null for none (a region of zeros is not needed)
    int64_t bytes;
    int64_t firstSector;
    int64_t sectors;
};

// An entry of the file's directory and where its stream goes.
struct Placed {
    int32_t kept;             // index into KeptDirectory.entries
    int64_t size = 0;         // stream bytes
    bool small = false;       // in the mini stream
    int64_t start = EndOfChain;  // first sector or mini sector
};

class DocumentLayout {
public:
    explicit DocumentLayout(int64_t workbookBytes) : workbookBytes_(workbookBytes) {}

    int64_t plan() {
        orderEntries();
        placeMiniStream();
        placeSectors();
        return SectorBytes * (1 + sectorCount_);
    }

    bool write(const std::string& fileName, const uint8_t* headerStart) {
        buildMiniStream();
        buildMiniFat();
        buildDirectory();
        buildFat();
        std::array<uint8_t, SectorBytes> header = buildHeader(headerStart);
        ReplacementFile out;
        if (!CreateReplacement(fileName, out)) return false;
        WriteReplacement(out, header.data(), SectorBytes);
        static const std::array<uint8_t, SectorBytes> zeros{};
        for (const Region& region : regions_) {
            if (out.failed) break;
            WriteReplacement(out, region.data, region.bytes);
            for (int64_t pad = region.sectors * SectorBytes - region.bytes; pad > 0 && !out.failed; pad -= SectorBytes)
                WriteReplacement(out, zeros.data(), std::min(pad, SectorBytes));
        }
        WriteReplacement(out, difat_.data(), static_cast<int64_t>(difat_.size()));
        return CommitReplacement(out);
    }

private:
    const KeptEntry& entry(const Placed& p) const { return KeptDirectory.entries[static_cast<size_t>(p.kept)]; }

    // Root, Workbook, then the rest in kept order; outIndex_ maps kept entries to the file's.
    void orderEntries() {
        const auto& all = KeptDirectory.entries;
        outIndex_.assign(all.size(), -1);
        auto add = [&](size_t i) {
            outIndex_[i] = static_cast<int32_t>(placed_.size());
            Placed p{static_cast<int32_t>(i)};
            if (all[i].type() == EntryType::Stream)
                p.size = all[i].workbook ? workbookBytes_ : static_cast<int64_t>(all[i].data.size());
            p.small = p.size > 0 && p.size < MiniStreamCutoff;
            placed_.push_back(p);
        };
        add(0);
        for (size_t i = 1; i < all.size(); ++i)
            if (all[i].workbook) add(i);
        for (size_t i = 1; i < all.size(); ++i)
            if (!all[i].workbook) add(i);
    }

    void placeMiniStream() {
        for (Placed& p : placed_) {
            if (!p.small) continue;
            p.start = miniSectors_;
            miniSectors_ += CeilDiv(p.size, MiniSectorBytes);
        }
    }

    // The next sectors of the file, in the order they are written.
    void region(const uint8_t* data, int64_t bytes, int64_t sectors) {
        regions_.push_back({data, bytes, sectorCount_, sectors});
        sectorCount_ += sectors;
    }

    void placeSectors() {
        const int64_t miniBytes = miniSectors_ * MiniSectorBytes;
        const int64_t containerSectors = CeilDiv(miniBytes, SectorBytes);
        const bool workbookSmall = placed_.size() > 1 && placed_[1].small;
        auto placeContainer = [&] {
            if (containerSectors == 0) return;
            containerStart_ = sectorCount_;
            region(nullptr, miniBytes, containerSectors);  // bytes filled by buildMiniStream
            containerRegion_ = regions_.size() - 1;
        };
        if (workbookSmall) placeContainer();
        for (Placed& p : placed_) {
            if (p.size == 0 || p.small) continue;
            p.start = sectorCount_;
            const KeptEntry& e = entry(p);
            const uint8_t* bytes = e.workbook ? WorkbookStream.bytes.data() : e.data.data();
            region(bytes, p.size, CeilDiv(p.size, SectorBytes));
        }
        if (!workbookSmall) placeContainer();
        miniFatSectors_ = CeilDiv(miniSectors_, LinksPerSector);
        if (miniFatSectors_ > 0) {
            miniFatStart_ = sectorCount_;
            region(nullptr, 0, miniFatSectors_);
            miniFatRegion_ = regions_.size() - 1;
        }
        directoryStart_ = sectorCount_;
        directorySectors_ = CeilDiv(static_cast<int64_t>(placed_.size()), EntriesPerSector);
        region(nullptr, 0, directorySectors_);
        directoryRegion_ = regions_.size() - 1;

        // The FAT covers every sector, its own and the DIFAT's included.
        const int64_t dataSectors = sectorCount_;
        fatSectors_ = std::max<int64_t>(1, CeilDiv(dataSectors, LinksPerSector));
        for (;;) {
            difatSectors_ = fatSectors_ > HeaderFatSlots ? CeilDiv(fatSectors_ - HeaderFatSlots, DifatSlotsPerSector) : 0;
            if (LinksPerSector * fatSectors_ >= dataSectors + fatSectors_ + difatSectors_) break;
            ++fatSectors_;
        }
        fatStart_ = sectorCount_;
        region(nullptr, 0, fatSectors_);
        fatRegion_ = regions_.size() - 1;
        difatStart_ = sectorCount_;
        sectorCount_ += difatSectors_;  // written after every region
    }

    void buildMiniStream() {
        if (containerRegion_ == NoRegion) return;
        container_.assign(static_cast<size_t>(regions_[containerRegion_].sectors * SectorBytes), 0);
        for (const Placed& p : placed_) {
            if (!p.small) continue;
            const KeptEntry& e = entry(p);
            const uint8_t* bytes = e.workbook ? WorkbookStream.bytes.data() : e.data.data();
            std::copy_n(bytes, p.size, container_.begin() + p.start * MiniSectorBytes);
        }
        regions_[containerRegion_].data = container_.data();
        regions_[containerRegion_].bytes = static_cast<int64_t>(container_.size());
    }

    static void chain(std::vector<uint8_t>& table, int64_t first, int64_t count) {
        for (int64_t k = 0; k < count; ++k)
            PutI32(&table[static_cast<size_t>(4 * (first + k))], k + 1 < count ? first + k + 1 : EndOfChain);
    }

    void buildMiniFat() {
        if (miniFatRegion_ == NoRegion) return;
        miniFat_.assign(static_cast<size_t>(miniFatSectors_ * SectorBytes), 0xFF);
        for (const Placed& p : placed_)
            if (p.small) chain(miniFat_, p.start, CeilDiv(p.size, MiniSectorBytes));
        regions_[miniFatRegion_].data = miniFat_.data();
        regions_[miniFatRegion_].bytes = static_cast<int64_t>(miniFat_.size());
    }

    void buildDirectory() {
        directory_.assign(static_cast<size_t>(directorySectors_ * SectorBytes), 0);
        for (size_t i = 0; i < static_cast<size_t>(directorySectors_ * EntriesPerSector); ++i) {
            uint8_t* at = &directory_[i * DirectoryEntryBytes];
            if (i < placed_.size()) std::copy_n(entry(placed_[i]).raw.begin(), DirectoryEntryBytes, at);
            PutI32(at + EntryField::Left, NoStream);
            PutI32(at + EntryField::Right, NoStream);
            PutI32(at + EntryField::Child, NoStream);
            if (i >= placed_.size()) continue;
            const Placed& p = placed_[i];
            at[EntryField::Colour] = Black;
            int64_t start = p.start, size = p.size;
            if (i == 0) {
                start = containerRegion_ == NoRegion ? EndOfChain : containerStart_;
                size = miniSectors_ * MiniSectorBytes;
            } else if (entry(p).isStorage()) {
                start = 0;
                size = 0;
            }
            PutI32(at + EntryField::StartSector, start);
            PutI32(at + EntryField::Size, size);
            PutI32(at + EntryField::Size + 4, 0);
        }
        // Each storage's entries as a red-black tree in name order.
        for (size_t i = 0; i < placed_.size(); ++i) {
            const KeptEntry& storage = entry(placed_[i]);
            if (!storage.isStorage()) continue;
            const std::vector<int32_t>& children = storage.children;
            int32_t root = -1;
            const std::vector<SiblingNode> tree = BuildSiblingTree(static_cast<int32_t>(children.size()), root);
            auto fileIndex = [&](int32_t position) {
                return position < 0 ? NoStream : outIndex_[static_cast<size_t>(children[static_cast<size_t>(position)])];
            };
            PutI32(&directory_[i * DirectoryEntryBytes + EntryField::Child], fileIndex(root));
            for (size_t k = 0; k < tree.size(); ++k) {
                uint8_t* at = &directory_[static_cast<size_t>(fileIndex(static_cast<int32_t>(k))) * DirectoryEntryBytes];
                PutI32(at + EntryField::Left, fileIndex(tree[k].left));
                PutI32(at + EntryField::Right, fileIndex(tree[k].right));
                at[EntryField::Colour] = tree[k].red ? Red : Black;
            }
        }
        regions_[directoryRegion_].data = directory_.data();
        regions_[directoryRegion_].bytes = static_cast<int64_t>(directory_.size());
    }

    void buildFat() {
        fat_.assign(static_cast<size_t>(fatSectors_ * SectorBytes), 0xFF);
        for (const Region& region : regions_)
            if (region.firstSector < fatStart_) chain(fat_, region.firstSector, region.sectors);
        for (int64_t k = 0; k < fatSectors_; ++k) PutI32(&fat_[static_cast<size_t>(4 * (fatStart_ + k))], FatSect);
        for (int64_t k = 0; k < difatSectors_; ++k) PutI32(&fat_[static_cast<size_t>(4 * (difatStart_ + k))], DifatSect);
        regions_[fatRegion_].data = fat_.data();
        regions_[fatRegion_].bytes = static_cast<int64_t>(fat_.size());
        // The FAT sector numbers past the header's slots, 127 to a DIFAT sector.
        difat_.assign(static_cast<size_t>(difatSectors_ * SectorBytes), 0xFF);
        for (int64_t k = HeaderFatSlots; k < fatSectors_; ++k) {
            const int64_t slot = k - HeaderFatSlots;
            const int64_t sector = slot / DifatSlotsPerSector;
            PutI32(&difat_[static_cast<size_t>(sector * SectorBytes + 4 * (slot % DifatSlotsPerSector))], fatStart_ + k);
        }
        for (int64_t d = 0; d + 1 < difatSectors_; ++d)
            PutI32(&difat_[static_cast<size_t>(d * SectorBytes + 4 * DifatSlotsPerSector)], difatStart_ + d + 1);
    }

    std::array<uint8_t, SectorBytes> buildHeader(const uint8_t* headerStart) const {
        std::array<uint8_t, SectorBytes> header;
        header.fill(0xFF);
        std::copy_n(headerStart, HeaderFixedBytes, header.begin());
        PutU16(&header[MinorVersionField], 0x003E);
        PutU16(&header[MajorVersionField], 3);
        PutU16(&header[ByteOrderField], 0xFFFE);
        PutU16(&header[SectorShiftField], 9);
        PutU16(&header[MiniSectorShiftField], 6);
        std::fill(&header[MiniSectorShiftField + 2], &header[FatSectorCountField], 0);
        PutI32(&header[DirectorySectorCountField], 0);  // always 0 in a version-3 file
        PutI32(&header[FatSectorCountField], fatSectors_);
        PutI32(&header[FirstDirectorySectorField], directoryStart_);
        PutI32(&header[TransactionField], 0);
        PutI32(&header[MiniStreamCutoffField], MiniStreamCutoff);
        PutI32(&header[FirstMiniFatSectorField], miniFatSectors_ > 0 ? miniFatStart_ : EndOfChain);
        PutI32(&header[MiniFatSectorCountField], miniFatSectors_);
        PutI32(&header[FirstDifatSectorField], difatSectors_ > 0 ? difatStart_ : EndOfChain);
        PutI32(&header[DifatSectorCountField], difatSectors_);
        for (int64_t slot = 0; slot < HeaderFatSlots; ++slot)
            PutI32(&header[HeaderFatListField + 4 * static_cast<size_t>(slot)],
                   slot < fatSectors_ ? fatStart_ + slot : FreeSect);
        return header;
    }

    static constexpr size_t NoRegion = ~size_t{0};
    int64_t workbookBytes_;
    std::vector<Placed> placed_;
    std::vector<int32_t> outIndex_;
    std::vector<Region> regions_;
    int64_t sectorCount_ = 0;
    int64_t miniSectors_ = 0;
    int64_t containerStart_ = 0;
    size_t containerRegion_ = NoRegion;
    int64_t miniFatStart_ = 0, miniFatSectors_ = 0;
    size_t miniFatRegion_ = NoRegion;
    int64_t directoryStart_ = 0, directorySectors_ = 0;
    size_t directoryRegion_ = NoRegion;
    int64_t fatStart_ = 0, fatSectors_ = 0;
    size_t fatRegion_ = NoRegion;
    int64_t difatStart_ = 0, difatSectors_ = 0;
    std::vector<uint8_t> container_, miniFat_, directory_, fat_, difat_;
};

}  // namespace

std::vector<SiblingNode> BuildSiblingTree(int32_t count, int32_t& root) {
    std::vector<SiblingNode> nodes(static_cast<size_t>(std::max(count, 0)));
    // Levels 0..fullLevels-1 of a tree balanced by halving are full: floor(log2(count + 1)).
    int32_t fullLevels = 0;
    while ((int64_t{1} << (fullLevels + 1)) <= int64_t{count} + 1) ++fullLevels;
    root = PlaceSubtree(nodes, 0, std::max(count, 0), 0, fullLevels);
    return nodes;
}

int32_t SaveWholeDocument(const std::string& fileName, int64_t workbookBytes, const uint8_t* headerStart) {
    DocumentLayout layout(workbookBytes);
    const int64_t size = layout.plan();
    if (size > INT32_MAX) return fail(WriteFailure);
    return layout.write(fileName, headerStart) ? static_cast<int32_t>(size) : fail(WriteFailure);
}

}  // namespace kalvex
