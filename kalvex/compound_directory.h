// Compound directory: the whole directory of the source file, every storage and stream it
// holds with the streams' bytes, read at xlsOpen when KeepStreams is on, so that xlsSave can
// write them back beside the new Workbook stream (stream_keeper.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kalvex {

constexpr int32_t DirectoryEntryBytes = 128;

// Directory entry fields.
namespace EntryField {
inline constexpr int32_t Name = 0;         // 32 UTF-16LE characters with the terminating zero
inline constexpr int32_t NameLength = 64;  // bytes of the name, terminator included
inline constexpr int32_t Type = 66;
inline constexpr int32_t Colour = 67;      // 0 red, 1 black
inline constexpr int32_t Left = 68;
inline constexpr int32_t Right = 72;
inline constexpr int32_t Child = 76;
inline constexpr int32_t ClassId = 80;     // 16 bytes; state bits and two time stamps follow
inline constexpr int32_t StartSector = 116;
inline constexpr int32_t Size = 120;       // 8 bytes; only the low 4 in 512-byte-sector files
}  // namespace EntryField

// Directory entry types.
namespace EntryType {
inline constexpr uint8_t Unused = 0;
inline constexpr uint8_t Storage = 1;
inline constexpr uint8_t Stream = 2;
inline constexpr uint8_t Root = 5;
}  // namespace EntryType

// One storage or stream of the source file.
struct KeptEntry {
    // The entry as the source has it: name, type, class id, state bits and times are written
    // back from here; links, colour, start and size are the save's own.
    std::array<uint8_t, DirectoryEntryBytes> raw{};
    std::vector<int32_t> children;  // storages: the entries inside, in the directory's name order
    std::vector<uint8_t> data;      // streams: every byte
    bool workbook = false;          // the root's "Workbook" stream: written from WorkbookStream
    std::string path;               // storages and the name joined by "/", as texts are given

    uint8_t type() const { return raw[EntryField::Type]; }
    bool isStorage() const { return type() == EntryType::Storage || type() == EntryType::Root; }
};

// entries[0] is the root storage. Filled only when the whole directory was read and the
// Workbook stream was found in it; empty otherwise.
struct KeptDocument {
    std::vector<KeptEntry> entries;
};
inline KeptDocument KeptDirectory;

// True when the next save is to write the kept streams (KeepStreams is on and xlsOpen read them).
bool HasKeptDirectory();

// Empties KeptDirectory and KeptStreamsNote.
void ForgetKeptStreams();

// xlsOpen's load with KeepStreams on: reads the whole directory, the mini stream and every
// stream, and loads the Workbook stream it names into WorkbookStream (through the mini FAT
// when it is small). When the directory cannot be read, or the Workbook stream is not found
// through it, the load is the one without KeepStreams and nothing else is kept; streams whose
// chains are damaged are left out. Either way KeptStreamsNote says what was not kept. Sets
// LastError only when the Workbook stream itself cannot be loaded, with the usual messages.
void LoadWholeDocument(const std::string& fileName);

// The order of names in a storage: the shorter name first, names of one length compared
// character by character in upper case. Negative, 0 or positive.
int CompareEntryNames(const KeptEntry& a, const KeptEntry& b);

}  // namespace kalvex
