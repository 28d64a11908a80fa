// File access: the few operations on named files the library needs, on the standard library
// alone. A file is opened, read at offsets and closed within one library operation.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace kalvex {

// An open file, read-only. size is fixed when the file is opened.
struct InputFile {
    std::ifstream stream;
    int64_t size = 0;
};

// True when the name denotes an existing regular file (a directory does not count).
bool FileExists(const std::string& fileName);

// Opens an existing regular file for reading and learns its size; false when that fails.
bool OpenForReading(const std::string& fileName, InputFile& file);

// Reads up to count bytes at offset into buffer. Returns how many were read: fewer than count
// only when the file ends first (none at or beyond its end, none for a negative offset), -1
// when the file cannot be read.
int64_t ReadAt(InputFile& file, int64_t offset, uint8_t* buffer, int64_t count);

}  // namespace kalvex
