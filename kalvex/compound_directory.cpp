// Compound directory: reads the source file's whole FAT (header list and DIFAT chain), the
// directory's sector chain, the mini FAT and the mini stream, walks the directory's tree of
// storages from the root entry and copies every stream's bytes into KeptDirectory.
//
// Every sector of the file is taken by at most one chain (the FAT, DIFAT, directory, mini FAT
// and mini stream sectors included), and every mini sector by at most one small stream, so a
// chain that loops or runs into another ends there, and the bytes kept never exceed the file's
// size. A directory entry is visited at most once, so a tree whose links loop ends too. What
// is damaged is left out and named in KeptStreamsNote; only a Workbook stream that cannot be
// loaded makes xlsOpen fail, with the messages it gives without KeepStreams.
#include "kalvex/compound_directory.h"

#include <algorithm>
#include <utility>

#include "kalvex/compound_reader.h"
#include "kalvex/file_access.h"
#include "kalvex/workbook.h"

namespace kalvex {

namespace {

constexpr int64_t HeaderBytes = 512;
constexpr int64_t SectorShiftField = 30;
constexpr int64_t MiniSectorShiftField = 32;
constexpr int64_t FatSectorCountField = 44;
constexpr int64_t FirstDirectorySectorField = 48;
constexpr int64_t MiniStreamCutoffField = 56;
constexpr int64_t FirstMiniFatSectorField = 60;
constexpr int64_t FirstDifatSectorField = 68;
constexpr int64_t HeaderFatListField = 76;

constexpr int32_t SmallSectorShift = 9;   // version 3: 512-byte sectors, 32-bit stream sizes
constexpr int32_t LargeSectorShift = 12;  // version 4: 4096-byte sectors, 64-bit sizes
constexpr int32_t MiniSectorShift = 6;    // 64-byte mini sectors
constexpr int64_t MiniSectorBytes = int64_t{1} << MiniSectorShift;
// Streams shorter than MiniStreamCutoff (workbook.h) live in the mini stream.
constexpr int32_t EndOfChain = -2;
constexpr int32_t RootEntry = 0;

// At most this many problems are named one by one in KeptStreamsNote.
constexpr size_t MostNoteLines = 10;

uint32_t U32At(const std::vector<uint8_t>& bytes, int64_t at) {
    if (at < 0 || at + 4 > static_cast<int64_t>(bytes.size())) return 0xFFFFFFFF;
    const uint8_t* p = bytes.data() + at;
    return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
int32_t I32At(const std::vector<uint8_t>& bytes, int64_t at) { return static_cast<int32_t>(U32At(bytes, at)); }
uint32_t EntryU32(const std::array<uint8_t, DirectoryEntryBytes>& raw, int32_t at) {
    return raw[at] | (uint32_t{raw[at + 1]} << 8) | (uint32_t{raw[at + 2]} << 16) | (uint32_t{raw[at + 3]} << 24);
}

// Name characters of an entry (without the terminator); 0 for a name length field that is
// odd, 0 or beyond the 64 bytes.
int32_t NameCharacters(const std::array<uint8_t, DirectoryEntryBytes>& raw) {
    const int32_t bytes = raw[EntryField::NameLength] | (raw[EntryField::NameLength + 1] << 8);
    if (bytes < 2 || bytes > 64 || bytes % 2 != 0) return 0;
    return bytes / 2 - 1;
}
uint16_t NameCharacter(const std::array<uint8_t, DirectoryEntryBytes>& raw, int32_t i) {
    return static_cast<uint16_t>(raw[EntryField::Name + 2 * i] | (raw[EntryField::Name + 2 * i + 1] << 8));
}

// Upper case as the directory's order wants it: ASCII and Latin-1 letters.
uint16_t UpperCase(uint16_t c) {
    if (c >= 'a' && c <= 'z') return static_cast<uint16_t>(c - 0x20);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<uint16_t>(c - 0x20);
    return c;
}

// The name as the library gives texts: 8-bit, or UTF-8 with Utf8Texts on.
std::string NameText(const std::array<uint8_t, DirectoryEntryBytes>& raw) {
    std::string name;
    uint16_t pending = 0;
    for (int32_t i = 0; i < NameCharacters(raw); ++i) {
        const uint16_t c = NameCharacter(raw, i);
        if (c == 0) break;
        AppendStringCharacter(name, c, true, pending);
    }
    FinishUtf16(name, pending);
    return name;
}

// A path for a message: control characters (the \x05 of property streams) as \xNN.
std::string Shown(const std::string& path) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const char ch : path) {
        const auto byte = static_cast<uint8_t>(ch);
        if (byte < 0x20) text += std::string("\\x") + digits[byte >> 4] + digits[byte & 15];
        else text += ch;
    }
    return "\"" + text + "\"";
}

// Problems met, for KeptStreamsNote.
struct Notes {
    std::vector<std::string> lines;
    size_t more = 0;
    void add(const std::string& line) {
        if (lines.size() < MostNoteLines) lines.push_back(line);
        else ++more;
    }
    std::string text() const {
        std::string all;
        for (const std::string& line : lines) all += (all.empty() ? "" : "\n") + line;
        if (more > 0) all += "\n" + std::to_string(more) + " more streams or entries not kept";
        return all;
    }
};

enum class ChainEnd { Complete, TooShort, LeavesFile, RunsIntoTaken, NotCovered, ReadFailed };

const char* Why(ChainEnd end) {
    switch (end) {
        case ChainEnd::TooShort: return "its sector chain ends before its size";
        case ChainEnd::LeavesFile: return "its sector chain leaves the file";
        case ChainEnd::RunsIntoTaken: return "its sector chain runs into itself or another stream";
        case ChainEnd::NotCovered: return "its sector chain runs past the FAT";
        case ChainEnd::ReadFailed: return "the file cannot be read there";
        default: return "";
    }
}

bool Refuse(std::string& why, const char* text) {
    why = text;
    return false;
}

// Where an entry is, for a message.
std::string InStorage(const std::string& path) { return path.empty() ? "the root storage" : Shown(path); }

// The source file as far as it has been read.
struct SourceFile {
    InputFile file;
    std::vector<uint8_t> header;
    int32_t sectorShift = 0;
    int64_t sectorSize = 0;
    int64_t sectorCount = 0;  // sectors that begin inside the file
    std::vector<int32_t> fat;
    std::vector<bool> taken;  // a sector already belongs to a chain
    std::vector<uint8_t> directory;
    std::vector<int32_t> miniFat;
    std::vector<uint8_t> miniStream;
    std::vector<bool> miniTaken;

    bool inFile(int64_t sector) const { return sector >= 0 && sector < sectorCount; }
    int64_t offsetOf(int64_t sector) const { return (sector + 1) * sectorSize; }
};

// Reads the sectors in order into bytes (count bytes at most), one read per run of consecutive
// sectors. False when the file cannot be read or ends before count bytes.
bool ReadSectors(SourceFile& sf, const std::vector<int64_t>& sectors, int64_t count, std::vector<uint8_t>& bytes) {
    bytes.assign(static_cast<size_t>(count), 0);
    int64_t done = 0;
    for (size_t i = 0; i < sectors.size() && done < count;) {
        size_t run = 1;
        while (i + run < sectors.size() && sectors[i + run] == sectors[i] + static_cast<int64_t>(run)) ++run;
        const int64_t want = std::min(static_cast<int64_t>(run) * sf.sectorSize, count - done);
        if (ReadAt(sf.file, sf.offsetOf(sectors[i]), bytes.data() + done, want) != want) return false;
        done += want;
        i += run;
    }
    return done == count;
}

// Follows a chain from start, taking each sector, until `wanted` sectors are taken (or, for
// wanted < 0, to its end of chain). A chain that does not complete gives its sectors back.
ChainEnd FollowChain(SourceFile& sf, int64_t start, int64_t wanted, std::vector<int64_t>& sectors) {
    sectors.clear();
    ChainEnd end = ChainEnd::Complete;
    int64_t sector = start;
    while (wanted < 0 || static_cast<int64_t>(sectors.size()) < wanted) {
        if (sector == EndOfChain) {
            if (wanted >= 0) end = ChainEnd::TooShort;
            break;
        }
        if (!sf.inFile(sector)) {
            end = ChainEnd::LeavesFile;
            break;
        }
        if (sf.taken[static_cast<size_t>(sector)]) {
            end = ChainEnd::RunsIntoTaken;
            break;
        }
        if (sector >= static_cast<int64_t>(sf.fat.size())) {
            end = ChainEnd::NotCovered;
            break;
        }
        sf.taken[static_cast<size_t>(sector)] = true;
        sectors.push_back(sector);
        sector = sf.fat[static_cast<size_t>(sector)];
    }
    if (end != ChainEnd::Complete)
        for (const int64_t s : sectors) sf.taken[static_cast<size_t>(s)] = false;
    return end;
}

// Where a chain's sectors are needed whole even when it is damaged (the directory, the mini
// FAT, the mini stream): the sectors up to the damage, kept taken.
ChainEnd FollowChainAsFarAsItGoes(SourceFile& sf, int64_t start, int64_t wanted, std::vector<int64_t>& sectors) {
    const ChainEnd end = FollowChain(sf, start, wanted, sectors);
    if (end == ChainEnd::Complete) return end;
    // Follow again, keeping what the first walk gave back.
    sectors.clear();
    int64_t sector = start;
    while ((wanted < 0 || static_cast<int64_t>(sectors.size()) < wanted) && sf.inFile(sector) &&
           !sf.taken[static_cast<size_t>(sector)] && sector < static_cast<int64_t>(sf.fat.size())) {
        sf.taken[static_cast<size_t>(sector)] = true;
        sectors.push_back(sector);
        sector = sf.fat[static_cast<size_t>(sector)];
    }
    return end;
}

// The header and the whole FAT. Empty when the file is no compound document this reader can
// lay out again; `why` then says what is wrong.
bool ReadHeaderAndFat(SourceFile& sf, std::string& why) {
    sf.header.assign(HeaderBytes, 0);
    if (ReadAt(sf.file, 0, sf.header.data(), HeaderBytes) != HeaderBytes) return Refuse(why, "the file is too short");
    sf.sectorShift = static_cast<int32_t>(U32At(sf.header, SectorShiftField) & 0xFFFF);
    if (sf.sectorShift != SmallSectorShift && sf.sectorShift != LargeSectorShift)
        return Refuse(why, "unusual sector size");
    if ((U32At(sf.header, MiniSectorShiftField) & 0xFFFF) != MiniSectorShift ||
        U32At(sf.header, MiniStreamCutoffField) != MiniStreamCutoff)
        return Refuse(why, "unusual mini-stream settings");
    sf.sectorSize = int64_t{1} << sf.sectorShift;
    sf.sectorCount = std::max<int64_t>(0, (sf.file.size - 1) / sf.sectorSize);
    sf.taken.assign(static_cast<size_t>(sf.sectorCount), false);

    // The FAT sectors: the header's list, then the DIFAT chain, as far as the count goes. A
    // count beyond the sectors of the file cannot be true; no more are looked for.
    const int64_t fatCount = std::min<int64_t>(std::max(0, I32At(sf.header, FatSectorCountField)), sf.sectorCount);
    std::vector<int64_t> fatSectors;
    for (int64_t at = HeaderFatListField; at + 4 <= HeaderBytes && static_cast<int64_t>(fatSectors.size()) < fatCount; at += 4)
        fatSectors.push_back(I32At(sf.header, at));
    int64_t difat = I32At(sf.header, FirstDifatSectorField);
    const int64_t perDifat = sf.sectorSize / 4 - 1;
    while (static_cast<int64_t>(fatSectors.size()) < fatCount) {
        if (!sf.inFile(difat) || sf.taken[static_cast<size_t>(difat)]) return Refuse(why, "the DIFAT chain is damaged");
        sf.taken[static_cast<size_t>(difat)] = true;
        std::vector<uint8_t> sector;
        if (!ReadSectors(sf, {difat}, sf.sectorSize, sector)) return Refuse(why, "the file cannot be read");
        for (int64_t k = 0; k < perDifat && static_cast<int64_t>(fatSectors.size()) < fatCount; ++k)
            fatSectors.push_back(I32At(sector, 4 * k));
        difat = I32At(sector, 4 * perDifat);
    }
    for (const int64_t s : fatSectors) {
        if (!sf.inFile(s) || sf.taken[static_cast<size_t>(s)]) return Refuse(why, "the FAT is damaged");
        sf.taken[static_cast<size_t>(s)] = true;
    }
    std::vector<uint8_t> bytes;
    if (!ReadSectors(sf, fatSectors, fatCount * sf.sectorSize, bytes)) return Refuse(why, "the FAT lies beyond the file's end");
    sf.fat.resize(bytes.size() / 4);
    for (size_t i = 0; i < sf.fat.size(); ++i) sf.fat[i] = I32At(bytes, static_cast<int64_t>(4 * i));
    return true;
}

// The directory's sectors, the mini FAT and the mini stream.
bool ReadDirectoryAndMiniStream(SourceFile& sf, Notes& notes, std::string& why) {
    std::vector<int64_t> sectors;
    if (FollowChainAsFarAsItGoes(sf, I32At(sf.header, FirstDirectorySectorField), -1, sectors) != ChainEnd::Complete)
        notes.add("The directory's sector chain is damaged: entries past the damage are not kept");
    if (sectors.empty()) return Refuse(why, "no directory");
    if (!ReadSectors(sf, sectors, static_cast<int64_t>(sectors.size()) * sf.sectorSize, sf.directory))
        return Refuse(why, "the file cannot be read");
    if (sf.directory[EntryField::Type] != EntryType::Root) return Refuse(why, "no root entry");

    const int32_t miniFatStart = I32At(sf.header, FirstMiniFatSectorField);
    if (miniFatStart != EndOfChain) {
        if (FollowChainAsFarAsItGoes(sf, miniFatStart, -1, sectors) != ChainEnd::Complete)
            notes.add("The mini FAT's sector chain is damaged");
        std::vector<uint8_t> bytes;
        if (!ReadSectors(sf, sectors, static_cast<int64_t>(sectors.size()) * sf.sectorSize, bytes))
            return Refuse(why, "the file cannot be read");
        sf.miniFat.resize(bytes.size() / 4);
        for (size_t i = 0; i < sf.miniFat.size(); ++i) sf.miniFat[i] = I32At(bytes, static_cast<int64_t>(4 * i));
    }

    // The mini stream is the root entry's stream; only what its chain holds is read.
    const int64_t rootStart = I32At(sf.directory, EntryField::StartSector);
    const int64_t rootSize = std::min<int64_t>(U32At(sf.directory, EntryField::Size), sf.file.size);
    if (rootSize > 0 && rootStart != EndOfChain) {
        const int64_t wanted = (rootSize + sf.sectorSize - 1) / sf.sectorSize;
        if (FollowChainAsFarAsItGoes(sf, rootStart, wanted, sectors) != ChainEnd::Complete)
            notes.add("The mini stream's sector chain is damaged");
        const int64_t bytes = std::min(rootSize, static_cast<int64_t>(sectors.size()) * sf.sectorSize);
        if (!ReadSectors(sf, sectors, bytes, sf.miniStream)) {
            notes.add("The mini stream is cut short by the end of the file");
            sf.miniStream.resize(0);
        }
        sf.miniTaken.assign(sf.miniStream.size() / MiniSectorBytes, false);
    }
    return true;
}

// A stream's size as its entry gives it: 32 bits in a file of 512-byte sectors (the high
// half is not used there), 64 bits otherwise.
uint64_t StreamSize(const SourceFile& sf, const std::array<uint8_t, DirectoryEntryBytes>& raw) {
    const uint64_t low = EntryU32(raw, EntryField::Size);
    if (sf.sectorShift == SmallSectorShift) return low;
    return low | (uint64_t{EntryU32(raw, EntryField::Size + 4)} << 32);
}

// Copies a small stream's bytes out of the mini stream, following the mini FAT.
ChainEnd ReadMiniStream(SourceFile& sf, int64_t start, int64_t size, std::vector<uint8_t>& data) {
    const int64_t wanted = (size + MiniSectorBytes - 1) / MiniSectorBytes;
    const auto miniSectors = static_cast<int64_t>(sf.miniTaken.size());
    std::vector<int64_t> chain;
    ChainEnd end = ChainEnd::Complete;
    int64_t m = start;
    while (static_cast<int64_t>(chain.size()) < wanted) {
        if (m == EndOfChain) { end = ChainEnd::TooShort; break; }
        if (m < 0 || m >= miniSectors) { end = ChainEnd::LeavesFile; break; }
        if (sf.miniTaken[static_cast<size_t>(m)]) { end = ChainEnd::RunsIntoTaken; break; }
        if (m >= static_cast<int64_t>(sf.miniFat.size())) { end = ChainEnd::NotCovered; break; }
        sf.miniTaken[static_cast<size_t>(m)] = true;
        chain.push_back(m);
        m = sf.miniFat[static_cast<size_t>(m)];
    }
    if (end != ChainEnd::Complete) {
        for (const int64_t s : chain) sf.miniTaken[static_cast<size_t>(s)] = false;
        return end;
    }
    data.assign(static_cast<size_t>(size), 0);
    for (int64_t k = 0; k < wanted; ++k) {
        const int64_t count = std::min(MiniSectorBytes, size - k * MiniSectorBytes);
        std::copy_n(sf.miniStream.begin() + chain[static_cast<size_t>(k)] * MiniSectorBytes, count,
                    data.begin() + k * MiniSectorBytes);
    }
    return ChainEnd::Complete;
}

// Copies a stream's bytes: from the mini stream below the cutoff, from its sectors otherwise.
ChainEnd ReadStream(SourceFile& sf, const std::array<uint8_t, DirectoryEntryBytes>& raw, std::vector<uint8_t>& data) {
    const uint64_t size = StreamSize(sf, raw);
    const int64_t start = static_cast<int32_t>(EntryU32(raw, EntryField::StartSector));
    data.clear();
    if (size == 0) return ChainEnd::Complete;
    if (size < MiniStreamCutoff) return ReadMiniStream(sf, start, static_cast<int64_t>(size), data);
    if (size > static_cast<uint64_t>(sf.file.size)) return ChainEnd::TooShort;
    const auto bytes = static_cast<int64_t>(size);
    std::vector<int64_t> sectors;
    const ChainEnd end = FollowChain(sf, start, (bytes + sf.sectorSize - 1) / sf.sectorSize, sectors);
    if (end != ChainEnd::Complete) return end;
    if (!ReadSectors(sf, sectors, bytes, data)) {
        for (const int64_t s : sectors) sf.taken[static_cast<size_t>(s)] = false;
        data.clear();
        return ChainEnd::ReadFailed;
    }
    return ChainEnd::Complete;
}

// The directory's tree, walked from the root: every storage's entries in name order, each
// entry at most once.
struct TreeWalk {
    SourceFile& sf;
    Notes& notes;
    std::vector<bool> visited;  // per source entry

    std::array<uint8_t, DirectoryEntryBytes> rawEntry(int64_t index) const {
        std::array<uint8_t, DirectoryEntryBytes> raw{};
        std::copy_n(sf.directory.begin() + index * DirectoryEntryBytes, DirectoryEntryBytes, raw.begin());
        return raw;
    }

    // The entries of one storage, from the sibling tree below its child link: in-order, with an
    // explicit stack, so that neither a deep tree nor a loop can exhaust anything.
    std::vector<int32_t> members(const KeptEntry& storage) {
        const auto entryCount = static_cast<int64_t>(sf.directory.size() / DirectoryEntryBytes);
        std::vector<int32_t> found;
        std::vector<int64_t> pending;
        auto descend = [&](int64_t index) {
            while (index >= 0) {  // NOSTREAM (-1) and any other negative link end the branch
                if (index >= entryCount) {
                    notes.add("A directory link in " + InStorage(storage.path) + " leads outside the directory");
                    return;
                }
                if (visited[static_cast<size_t>(index)]) {
                    notes.add("A directory link in " + InStorage(storage.path) + " leads back into the tree");
                    return;
                }
                visited[static_cast<size_t>(index)] = true;
                pending.push_back(index);
                index = I32At(sf.directory, index * DirectoryEntryBytes + EntryField::Left);
            }
        };
        descend(static_cast<int32_t>(EntryU32(storage.raw, EntryField::Child)));
        while (!pending.empty()) {
            const int64_t index = pending.back();
            pending.pop_back();
            found.push_back(static_cast<int32_t>(index));
            descend(I32At(sf.directory, index * DirectoryEntryBytes + EntryField::Right));
        }
        return found;
    }

    // Kept entries in storage order: each storage's entries follow one another in name order,
    // and a storage inside is walked after its siblings. The order depends on the names alone,
    // not on the shape of the source's tree, so a saved file lists its entries in the same order.
    void run() {
        const auto entryCount = static_cast<size_t>(sf.directory.size() / DirectoryEntryBytes);
        visited.assign(entryCount, false);
        visited[RootEntry] = true;
        auto& all = KeptDirectory.entries;
        KeptEntry root;
        root.raw = rawEntry(RootEntry);
        all.push_back(std::move(root));
        std::vector<int32_t> storages{0};
        while (!storages.empty()) {
            const int32_t parent = storages.back();
            storages.pop_back();
            const std::string parentPath = all[static_cast<size_t>(parent)].path;
            std::vector<KeptEntry> found;
            for (const int32_t index : members(all[static_cast<size_t>(parent)])) {
                KeptEntry entry;
                entry.raw = rawEntry(index);
                entry.path = (parent == 0 ? "" : parentPath + "/") + NameText(entry.raw);
                const uint8_t type = entry.type();
                if ((type != EntryType::Storage && type != EntryType::Stream) || NameCharacters(entry.raw) == 0) {
                    notes.add("Directory entry " + std::to_string(index) + " in " + InStorage(parentPath) +
                              " is no storage or stream with a name: not kept");
                    continue;
                }
                found.push_back(std::move(entry));
            }
            std::stable_sort(found.begin(), found.end(),
                             [](const KeptEntry& a, const KeptEntry& b) { return CompareEntryNames(a, b) < 0; });
            std::vector<int32_t> children;
            for (KeptEntry& entry : found) {
                // Two entries of one name cannot both be found by name: the second is dropped.
                if (!children.empty() && CompareEntryNames(all[static_cast<size_t>(children.back())], entry) == 0) {
                    notes.add(Shown(entry.path) + " not kept: a second entry of that name");
                    continue;
                }
                children.push_back(static_cast<int32_t>(all.size()));
                all.push_back(std::move(entry));
            }
            all[static_cast<size_t>(parent)].children = children;
            for (auto it = children.rbegin(); it != children.rend(); ++it)
                if (all[static_cast<size_t>(*it)].type() == EntryType::Storage) storages.push_back(*it);
        }
    }
};

// Drops the entries marked unused and those below them, renumbering the children lists.
void DropUnusedEntries() {
    auto& all = KeptDirectory.entries;
    std::vector<bool> keep(all.size(), false);
    keep[RootEntry] = true;
    // Entries are in storage order: a parent always comes before its children.
    for (size_t i = 0; i < all.size(); ++i) {
        if (!keep[i]) continue;
        for (const int32_t child : all[i].children)
            if (all[static_cast<size_t>(child)].type() != EntryType::Unused) keep[static_cast<size_t>(child)] = true;
    }
    std::vector<int32_t> renumbered(all.size(), -1);
    std::vector<KeptEntry> kept;
    for (size_t i = 0; i < all.size(); ++i) {
        if (!keep[i]) continue;
        renumbered[i] = static_cast<int32_t>(kept.size());
        kept.push_back(std::move(all[i]));
    }
    for (KeptEntry& entry : kept) {
        std::vector<int32_t> children;
        for (const int32_t child : entry.children)
            if (renumbered[static_cast<size_t>(child)] >= 0) children.push_back(renumbered[static_cast<size_t>(child)]);
        entry.children = std::move(children);
    }
    all = std::move(kept);
}

// Loads WorkbookStream from the small Workbook stream's bytes.
void LoadSmallWorkbook(const std::vector<uint8_t>& bytes) {
    ClearStream();
    AppendToStream(bytes.data(), static_cast<int32_t>(bytes.size()));
    streamSize = static_cast<int32_t>(bytes.size());
    loadedSize = WorkbookStream.length;
}

// Whether a directory holds a storage or stream other than the root and "Workbook" entries.
bool NamesOtherEntries(const std::vector<uint8_t>& directory) {
    static const std::string workbook = "WORKBOOK";
    for (size_t at = DirectoryEntryBytes; at + DirectoryEntryBytes <= directory.size(); at += DirectoryEntryBytes) {
        const uint8_t type = directory[at + EntryField::Type];
        if (type != EntryType::Storage && type != EntryType::Stream) continue;
        std::array<uint8_t, DirectoryEntryBytes> raw{};
        std::copy_n(directory.begin() + static_cast<int64_t>(at), DirectoryEntryBytes, raw.begin());
        std::string name;
        for (int32_t i = 0; i < NameCharacters(raw); ++i) name += static_cast<char>(UpperCase(NameCharacter(raw, i)));
        if (name != workbook) return true;
    }
    return false;
}

}  // namespace

int CompareEntryNames(const KeptEntry& a, const KeptEntry& b) {
    const int32_t lengthA = NameCharacters(a.raw), lengthB = NameCharacters(b.raw);
    if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
    for (int32_t i = 0; i < lengthA; ++i) {
        const uint16_t ca = UpperCase(NameCharacter(a.raw, i)), cb = UpperCase(NameCharacter(b.raw, i));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return 0;
}

bool HasKeptDirectory() { return KeepStreams && !KeptDirectory.entries.empty(); }

void ForgetKeptStreams() {
    KeptDirectory.entries.clear();
    KeptDirectory.entries.shrink_to_fit();
    KeptStreamsNote.clear();
}

std::vector<KeptStream> xlsKeptStreams() {
    std::vector<KeptStream> streams;
    for (const KeptEntry& entry : KeptDirectory.entries)
        if (entry.type() == EntryType::Stream && !entry.workbook)
            streams.push_back({entry.path, static_cast<int64_t>(entry.data.size())});
    return streams;
}

void LoadWholeDocument(const std::string& fileName) {
    ForgetKeptStreams();
    Notes notes;
    std::string why;
    SourceFile sf;
    // Without a directory kept the save holds the Workbook stream alone: worth a note only when
    // the directory names something else (or cannot be read at all).
    auto withoutOtherStreams = [&](const std::string& reason) {
        KeptDirectory.entries.clear();
        LoadWorkbookStream(fileName);
        if (!sf.directory.empty() && !NamesOtherEntries(sf.directory)) return;
        notes.lines.insert(notes.lines.begin(), "Other streams not kept (" + reason + "): the save holds the Workbook stream only");
        KeptStreamsNote = notes.text();
    };
    if (!OpenForReading(fileName, sf.file) || !ReadHeaderAndFat(sf, why) || !ReadDirectoryAndMiniStream(sf, notes, why))
        return withoutOtherStreams(why.empty() ? "the file cannot be read" : why);

    TreeWalk walk{sf, notes, {}};
    walk.run();

    // The Workbook stream: the root's stream of that name.
    KeptEntry probe;
    const std::u16string workbookName = u"Workbook";
    for (size_t i = 0; i < workbookName.size(); ++i) {
        probe.raw[EntryField::Name + 2 * i] = static_cast<uint8_t>(workbookName[i]);
        probe.raw[EntryField::Name + 2 * i + 1] = static_cast<uint8_t>(workbookName[i] >> 8);
    }
    probe.raw[EntryField::NameLength] = static_cast<uint8_t>(2 * (workbookName.size() + 1));
    int32_t workbook = -1;
    for (const int32_t child : KeptDirectory.entries[RootEntry].children) {
        const KeptEntry& entry = KeptDirectory.entries[static_cast<size_t>(child)];
        if (entry.type() == EntryType::Stream && CompareEntryNames(entry, probe) == 0) workbook = child;
    }
    if (workbook < 0) return withoutOtherStreams("no \"Workbook\" stream in the directory's tree");
    KeptEntry& book = KeptDirectory.entries[static_cast<size_t>(workbook)];
    book.workbook = true;
    const uint64_t size = StreamSize(sf, book.raw);
    if (size > static_cast<uint64_t>(INT32_MAX)) return withoutOtherStreams("the Workbook stream is too large");
    if (size < MiniStreamCutoff) {
        std::vector<uint8_t> bytes;
        const ChainEnd end = ReadMiniStream(sf, static_cast<int32_t>(EntryU32(book.raw, EntryField::StartSector)),
                                            static_cast<int64_t>(size), bytes);
        if (end != ChainEnd::Complete) return withoutOtherStreams(std::string("the Workbook stream: ") + Why(end));
        LoadSmallWorkbook(bytes);
    } else {
        // Its sectors are taken first, so that no other stream's damaged chain takes them; the
        // bytes are read by the Workbook stream's own load.
        std::vector<int64_t> sectors;
        const int64_t start = static_cast<int32_t>(EntryU32(book.raw, EntryField::StartSector));
        const ChainEnd end = FollowChain(sf, start, (static_cast<int64_t>(size) + sf.sectorSize - 1) / sf.sectorSize, sectors);
        if (end != ChainEnd::Complete) return withoutOtherStreams(std::string("the Workbook stream: ") + Why(end));
        LoadWorkbookStreamAt(fileName, static_cast<int32_t>(start), static_cast<int32_t>(size));
        if (!LastError.empty()) {
            LastError.clear();
            return withoutOtherStreams("the Workbook stream's chain");
        }
    }

    for (KeptEntry& entry : KeptDirectory.entries) {
        if (entry.type() != EntryType::Stream || entry.workbook) continue;
        const ChainEnd end = ReadStream(sf, entry.raw, entry.data);
        if (end == ChainEnd::Complete) continue;
        notes.add(Shown(entry.path) + " not kept: " + Why(end));
        entry.raw[EntryField::Type] = EntryType::Unused;
    }
    DropUnusedEntries();
    KeptStreamsNote = notes.text();
}

}  // namespace kalvex
