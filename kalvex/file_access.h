// File access: the few operations on named files the library needs. A file is opened, read at
// offsets and closed within one library operation. Reads go through one descriptor with pread
// (no seeks, no buffering the reader does not need); a file is written through the POSIX calls
// that make its replacement safe (an exclusive temporary file, fsync, rename, a sync of the
// folder).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kalvex {

// An open file, read-only, closed when the value goes. size is fixed when the file is opened.
struct InputFile {
    int descriptor = -1;
    int64_t size = 0;
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();
};

// True when the name denotes an existing regular file (a directory does not count).
bool FileExists(const std::string& fileName);

// Opens an existing regular file for reading and learns its size; false when that fails, or
// when what the name denotes by then is no regular file (a FIFO or device put in its place
// after an existence test is refused, never waited on).
bool OpenForReading(const std::string& fileName, InputFile& file);

// Reads up to count bytes at offset into buffer. Returns how many were read: fewer than count
// only when the file ends first (none at or beyond its end, none for a negative offset), -1
// when the file cannot be read.
int64_t ReadAt(InputFile& file, int64_t offset, uint8_t* buffer, int64_t count);

// Asks the system to back the whole 2 MiB blocks of [data, data + size) with large pages
// before they are first touched; the bytes are not read or changed. Does nothing where the
// system has no such advice.
void AdviseLargePages(uint8_t* data, size_t size);

// A file being written under a unique temporary name in its target's folder. The target is the
// file a symbolic link names (followed to its end), so a save through a link replaces the file
// and the link stays a link. The temporary file is created exclusively, with the permission
// bits of the file it will replace (0666 less the umask for a new file), and written in full
// before CommitReplacement renames it over the target; until then the target is untouched.
struct ReplacementFile {
    int descriptor = -1;
    std::string target;     // the path that is replaced: links followed
    std::string temporary;  // the file being written, empty when none was created
    std::vector<uint8_t> pending;  // small writes gathered into one system call
    bool failed = false;           // a write failed: the commit will not happen
};

// Creates the temporary file for fileName. False when the target cannot be replaced: it is a
// directory or other non-regular file, it is read-only, its folder does not exist or cannot
// be written, or a chain of links does not end.
bool CreateReplacement(const std::string& fileName, ReplacementFile& file);

// Appends bytes to the file; a failure is remembered and makes the commit fail.
void WriteReplacement(ReplacementFile& file, const uint8_t* data, int64_t count);

// Flushes the bytes to disk, renames the temporary file over the target and syncs the folder.
// On any failure the temporary file is removed and the target keeps what it held; false then.
bool CommitReplacement(ReplacementFile& file);

// Removes the temporary file without touching the target.
void DiscardReplacement(ReplacementFile& file);

}  // namespace kalvex
