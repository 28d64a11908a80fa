// Compound document builder for tests of files with many streams: flattens the tree of
// entries, places the directory, mini FAT, mini stream, streams, FAT and DIFAT sectors, and
// writes each storage's entries as a chain of right links in name order (a valid, if
// unbalanced, search tree, every node black).
#include "support/document_builder.h"

#include <algorithm>
#include <cctype>

namespace kalvextest {

namespace {

constexpr int64_t EntryBytes = 128;
constexpr int64_t MiniBytes = 64;
// Streams shorter than this go into the mini stream; one of exactly 4096 bytes gets sectors of its
// own.
constexpr int64_t Cutoff = 4096;
constexpr int32_t FreeSect = -1, EndOfChain = -2, FatSect = -3, DifSect = -4, NoStream = -1;

void PutU16(std::vector<uint8_t>& bytes, int64_t at, uint32_t value) {
    // at() throws on an offset outside the buffer, negative ones included, as the cast turns them
    // into huge values. The patching methods of BuiltDocument depend on this check.
    for (int i = 0; i < 2; ++i) bytes.at(static_cast<size_t>(at + i)) = static_cast<uint8_t>(value >> (8 * i));
}
void PutI32(std::vector<uint8_t>& bytes, int64_t at, int64_t value) {
    // Keeps the low 32 bits, so 64-bit sector numbers and negative markers can be passed without a
    // cast.
    const auto bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) bytes.at(static_cast<size_t>(at + i)) = static_cast<uint8_t>(bits >> (8 * i));
}
// Rounds up for a >= 0 and b > 0; zero bytes need zero sectors.
int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

std::vector<std::string> Split(const std::string& path) {
    std::vector<std::string> parts;
    size_t from = 0;
    // After the loop `from` stands behind the last slash, so the remainder is the final part. A
    // path without a slash gives one part, and an empty path gives one empty part.
    for (size_t at; (at = path.find('/', from)) != std::string::npos; from = at + 1) parts.push_back(path.substr(from, at - from));
    parts.push_back(path.substr(from));
    return parts;
}

// Finds a child by its exact name, case included, or appends a new one. The storage flag counts
// only for a new child; an existing one keeps its kind.
DocumentEntry& Child(DocumentEntry& parent, const std::string& name, bool storage) {
    for (DocumentEntry& child : parent.children)
        if (child.name == name) return child;
    parent.children.push_back(DocumentEntry{name, storage, {}, {}, 0, 0, 0, {}});
    return parent.children.back();
}

bool NameLess(const DocumentEntry* a, const DocumentEntry* b) {
    // Length decides before spelling, so "B" comes before "AA". Only names of equal length are
    // compared by letters, in upper case.
    if (a->name.size() != b->name.size()) return a->name.size() < b->name.size();
    std::string ua = a->name, ub = b->name;
    for (char& c : ua) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : ub) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ua < ub;
}

// One directory entry to be written. Its position in the flat list is its entry number in the
// file, which the child and right links use.
struct Flat {
    const DocumentEntry* entry;
    std::string path;
    std::vector<int32_t> children;  // entry indexes in name order
    // Counts mini sectors for streams below Cutoff and ordinary sectors for the others; storages
    // and empty streams keep EndOfChain.
    int64_t start = EndOfChain;
};

}  // namespace

DocumentEntry& DocumentBuilder::stream(const std::string& path, std::vector<uint8_t> data) {
    const std::vector<std::string> parts = Split(path);
    DocumentEntry* at = &root;
    // Every part but the last is a storage, created when it does not exist yet.
    for (size_t i = 0; i + 1 < parts.size(); ++i) at = &Child(*at, parts[i], true);
    DocumentEntry& entry = Child(*at, parts.back(), false);
    // Calling again with the same path replaces the data and leaves the entry's other fields as
    // they were.
    entry.data = std::move(data);
    return entry;
}

DocumentEntry& DocumentBuilder::storage(const std::string& path) {
    DocumentEntry* at = &root;
    for (const std::string& part : Split(path)) at = &Child(*at, part, true);
    return *at;
}

// Works only because build() puts the directory at sector 0 without gaps. With 512-byte sectors
// there are four entries per sector, so entry 5 is the second one in sector 1.
int64_t BuiltDocument::entryOffset(const std::string& path) const {
    const int32_t index = entryIndex.at(path);
    const int64_t perSector = sectorSize / EntryBytes;
    // The directory takes sectors 0, 1, ... in order.
    return sectorOffset(index / perSector) + (index % perSector) * EntryBytes;
}

void BuiltDocument::setI32(int64_t offset, int32_t value) { PutI32(bytes, offset, value); }

// The field is a byte offset within the entry, for example 116 for the starting sector or 120 for
// the size. Nothing else in the file is adjusted to the new value.
void BuiltDocument::setEntryI32(const std::string& path, int32_t field, int32_t value) {
    setI32(entryOffset(path) + field, value);
}

void BuiltDocument::setFatLink(int32_t sector, int32_t value) {
    const int64_t links = sectorSize / 4;
    // With 128 links per sector, the link of sector 130 is in the second FAT sector at slot 2,
    // byte 8. A sector beyond the FAT makes at() throw.
    setI32(sectorOffset(fatSectors.at(static_cast<size_t>(sector / links))) + 4 * (sector % links), value);
}

// Needs a document with a mini FAT; without one miniFatSector is EndOfChain, not a place in the
// file.
void BuiltDocument::setMiniFatLink(int32_t miniSector, int32_t value) {
    // The mini FAT's sectors are consecutive from miniFatSector.
    const int64_t links = sectorSize / 4;
    setI32(sectorOffset(miniFatSector + miniSector / links) + 4 * (miniSector % links), value);
}

// Numbers the entries, then assigns all sectors while recording them in the result, and only then
// creates the buffer and fills it. The recorded positions are what the patching methods use later.
BuiltDocument DocumentBuilder::build() const {
    BuiltDocument built;
    const int64_t size = int64_t{1} << sectorShift;
    built.sectorSize = size;
    const int64_t links = size / 4;

    // Entries in preorder, root first; each storage's children sorted by name.
    std::vector<Flat> flat;
    flat.push_back({&root, "", {}});
    std::vector<size_t> work{0};
    while (!work.empty()) {
        // Entries are addressed by index because push_back can move the list. Siblings get
        // consecutive numbers, and the storage pushed last is opened first: with storages A = 1
        // and B = 2 under the root, B's children start at 3 and A's follow.
        const size_t at = work.back();
        work.pop_back();
        std::vector<const DocumentEntry*> kids;
        for (const DocumentEntry& child : flat[at].entry->children) kids.push_back(&child);
        std::sort(kids.begin(), kids.end(), NameLess);
        for (const DocumentEntry* kid : kids) {
            // The current size is the number the child gets from the push on the next line, so
            // this must come first.
            flat[at].children.push_back(static_cast<int32_t>(flat.size()));
            // The root's path is empty, so its children get no leading slash and match the paths
            // given to stream() and storage().
            flat.push_back({kid, (at == 0 ? "" : flat[at].path + "/") + kid->name, {}});
            if (kid->storage) work.push_back(flat.size() - 1);
        }
    }
    for (size_t i = 0; i < flat.size(); ++i) built.entryIndex[flat[i].path] = static_cast<int32_t>(i);

    // Sectors: directory, mini FAT, mini stream, then the large streams in reverse order.
    int64_t next = 0;
    const int64_t directorySectors = CeilDiv(static_cast<int64_t>(flat.size()) * EntryBytes, size);
    next += directorySectors;
    int64_t miniSectors = 0;
    // Runs from the last entry down to 1, leaving out the root, so streams lie in the file in the
    // opposite order to their entries.
    for (size_t i = flat.size(); i-- > 1;) {
        const DocumentEntry& e = *flat[i].entry;
        if (e.storage || e.data.empty() || static_cast<int64_t>(e.data.size()) >= Cutoff) continue;
        // Counted from the start of the mini stream, not of the file.
        flat[i].start = miniSectors;
        // A stream of 100 bytes takes two mini sectors of 64.
        for (int64_t k = 0; k < CeilDiv(static_cast<int64_t>(e.data.size()), MiniBytes); ++k)
            built.miniSectors[flat[i].path].push_back(static_cast<int32_t>(miniSectors + k));
        miniSectors += CeilDiv(static_cast<int64_t>(e.data.size()), MiniBytes);
    }
    const int64_t miniFatSectors = CeilDiv(miniSectors, links);
    const int64_t miniFatStart = next;
    next += miniFatSectors;
    // The mini stream itself lies in ordinary sectors: nine mini sectors are 576 bytes and take
    // two 512-byte sectors.
    const int64_t containerSectors = CeilDiv(miniSectors * MiniBytes, size);
    const int64_t containerStart = next;
    next += containerSectors;
    for (size_t i = flat.size(); i-- > 1;) {
        const DocumentEntry& e = *flat[i].entry;
        if (e.storage || static_cast<int64_t>(e.data.size()) < Cutoff) continue;
        flat[i].start = next;
        for (int64_t k = 0; k < CeilDiv(static_cast<int64_t>(e.data.size()), size); ++k)
            built.sectors[flat[i].path].push_back(static_cast<int32_t>(next + k));
        next += CeilDiv(static_cast<int64_t>(e.data.size()), size);
    }
    int64_t fatCount = 1, difatCount = 0;
    // The FAT must also cover its own sectors and those of the DIFAT. With 512-byte sectors and
    // 127 others, one FAT sector is just enough (128 links for 128 sectors); with 128 others it
    // takes two.
    for (;;) {
        difatCount = fatCount > 109 ? CeilDiv(fatCount - 109, links - 1) : 0;
        if (fatCount * links >= next + fatCount + difatCount) break;
        ++fatCount;
    }
    const int64_t fatStart = next, difatStart = next + fatCount, total = next + fatCount + difatCount;
    for (int64_t k = 0; k < fatCount; ++k) built.fatSectors.push_back(static_cast<int32_t>(fatStart + k));
    built.miniFatSector = miniFatSectors > 0 ? static_cast<int32_t>(miniFatStart) : EndOfChain;

    std::vector<uint8_t>& file = built.bytes;
    // One sector more than the total, for the header. Zero filling also supplies name terminators
    // and the fields that are not written.
    file.assign(static_cast<size_t>((total + 1) * size), 0);
    auto at = [&](int64_t sector) { return (sector + 1) * size; };

    // FAT and DIFAT.
    std::vector<int32_t> fat(static_cast<size_t>(fatCount * links), FreeSect);
    // Links a run of consecutive sectors and ends it with EndOfChain; a count of zero writes
    // nothing.
    auto chain = [&](std::vector<int32_t>& table, int64_t first, int64_t count) {
        for (int64_t k = 0; k < count; ++k)
            table[static_cast<size_t>(first + k)] = static_cast<int32_t>(k + 1 < count ? first + k + 1 : EndOfChain);
    };
    chain(fat, 0, directorySectors);
    chain(fat, miniFatStart, miniFatSectors);
    chain(fat, containerStart, containerSectors);
    // The map has entries only for streams of at least Cutoff bytes, so no list is empty, and each
    // run is consecutive, so first sector and length describe it.
    for (const auto& [path, sectors] : built.sectors) chain(fat, sectors.front(), static_cast<int64_t>(sectors.size()));
    for (int64_t k = 0; k < fatCount; ++k) fat[static_cast<size_t>(fatStart + k)] = FatSect;
    for (int64_t k = 0; k < difatCount; ++k) fat[static_cast<size_t>(difatStart + k)] = DifSect;
    // The FAT sectors follow each other, so the table can be written as one block.
    for (size_t k = 0; k < fat.size(); ++k) PutI32(file, at(fatStart) + 4 * static_cast<int64_t>(k), fat[k]);
    // Four FF bytes read as FreeSect, which marks the slots the loop below does not fill.
    std::fill(file.begin() + at(difatStart), file.begin() + at(difatStart + difatCount), 0xFF);
    for (int64_t k = 109; k < fatCount; ++k) {
        const int64_t slot = k - 109;
        // With 512-byte sectors, FAT sector 236 has slot 127 and so opens the second DIFAT sector.
        PutI32(file, at(difatStart + slot / (links - 1)) + 4 * (slot % (links - 1)), fatStart + k);
    }
    for (int64_t d = 0; d < difatCount; ++d)
        PutI32(file, at(difatStart + d) + size - 4, d + 1 < difatCount ? difatStart + d + 1 : EndOfChain);

    // Mini FAT and mini stream.
    std::vector<int32_t> miniFat(static_cast<size_t>(miniFatSectors * links), FreeSect);
    for (const auto& [path, sectors] : built.miniSectors) chain(miniFat, sectors.front(), static_cast<int64_t>(sectors.size()));
    for (size_t k = 0; k < miniFat.size(); ++k) PutI32(file, at(miniFatStart) + 4 * static_cast<int64_t>(k), miniFat[k]);
    for (size_t i = 1; i < flat.size(); ++i) {
        const DocumentEntry& e = *flat[i].entry;
        if (e.storage) continue;
        // An empty stream also comes here with EndOfChain as its start, but there is nothing to
        // copy.
        if (static_cast<int64_t>(e.data.size()) < Cutoff)
            std::copy(e.data.begin(), e.data.end(), file.begin() + at(containerStart) + flat[i].start * MiniBytes);
        else
            std::copy(e.data.begin(), e.data.end(), file.begin() + at(flat[i].start));
    }

    // Directory.
    for (size_t i = 0; i < static_cast<size_t>(directorySectors * size / EntryBytes); ++i) {
        const int64_t base = at(0) + static_cast<int64_t>(i) * EntryBytes;  // sectors 0.. in order
        PutI32(file, base + 68, NoStream);
        PutI32(file, base + 72, NoStream);
        PutI32(file, base + 76, NoStream);
    }
    for (size_t i = 0; i < flat.size(); ++i) {
        const int64_t base = at(0) + static_cast<int64_t>(i) * EntryBytes;
        const DocumentEntry& e = *flat[i].entry;
        const size_t length = std::min<size_t>(e.name.size(), 31);
        for (size_t c = 0; c < length; ++c) PutU16(file, base + 2 * static_cast<int64_t>(c), static_cast<uint8_t>(e.name[c]));
        PutU16(file, base + 64, static_cast<uint32_t>(2 * (length + 1)));
        // Type 5 is the root, 1 a storage, 2 a stream.
        file[static_cast<size_t>(base + 66)] = i == 0 ? 5 : e.storage ? 1 : 2;
        file[static_cast<size_t>(base + 67)] = 1;
        const std::vector<int32_t>& kids = flat[i].children;
        if (!kids.empty()) PutI32(file, base + 76, kids.front());
        // For children 1, 2, 3 the parent points to 1, entry 1 to 2 and entry 2 to 3; the last
        // keeps NoStream as its right link.
        for (size_t k = 0; k + 1 < kids.size(); ++k)
            PutI32(file, at(0) + kids[k] * EntryBytes + 72, kids[k + 1]);
        std::copy(e.classId.begin(), e.classId.end(), file.begin() + base + 80);
        PutI32(file, base + 96, static_cast<int32_t>(e.stateBits));
        // The 64-bit times are stored as two halves, the low one first.
        PutI32(file, base + 100, static_cast<int32_t>(e.created));
        PutI32(file, base + 104, static_cast<int32_t>(e.created >> 32));
        PutI32(file, base + 108, static_cast<int32_t>(e.modified));
        PutI32(file, base + 112, static_cast<int32_t>(e.modified >> 32));
        // The root's start and size describe the mini stream. The size counts whole mini sectors,
        // so three of them give 192 bytes even if the last is partly filled.
        if (i == 0) {
            PutI32(file, base + 116, containerSectors > 0 ? containerStart : EndOfChain);
            PutI32(file, base + 120, miniSectors * MiniBytes);
        } else if (!e.storage) {
            PutI32(file, base + 116, e.data.empty() ? EndOfChain : flat[i].start);
            PutI32(file, base + 120, static_cast<int64_t>(e.data.size()));
        }
    }

    // Header.
    const uint8_t signature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::copy(std::begin(signature), std::end(signature), file.begin());
    PutU16(file, 24, 0x003E);
    PutU16(file, 26, sectorShift == 12 ? 4 : 3);
    PutU16(file, 28, 0xFFFE);
    PutU16(file, 30, static_cast<uint32_t>(sectorShift));
    PutU16(file, 32, 6);
    // The number of directory sectors is given only with 4096-byte sectors; with smaller ones the
    // field is zero.
    PutI32(file, 40, sectorShift == 12 ? directorySectors : 0);
    PutI32(file, 44, fatCount);
    // The directory starts at sector 0, which entryOffset() takes for granted.
    PutI32(file, 48, 0);
    PutI32(file, 56, Cutoff);
    PutI32(file, 60, built.miniFatSector);
    PutI32(file, 64, miniFatSectors);
    PutI32(file, 68, difatCount > 0 ? difatStart : EndOfChain);
    PutI32(file, 72, difatCount);
    for (int64_t k = 0; k < 109; ++k) PutI32(file, 76 + 4 * k, k < fatCount ? fatStart + k : FreeSect);
    // A version-4 header is followed by zeros up to the end of its 4096-byte sector: done.
    return built;
}

}  // namespace kalvextest
