// File access: existence test, opening for reading, size and reads at an offset, on the
// standard library's file streams.
#include "kalvex/file_access.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace kalvex {

bool FileExists(const std::string& fileName) {
    std::error_code error;
    return std::filesystem::is_regular_file(fileName, error);
}

bool OpenForReading(const std::string& fileName, InputFile& file) {
    file.stream.close();
    file.size = 0;
    if (!FileExists(fileName)) return false;
    std::error_code error;
    const auto size = std::filesystem::file_size(fileName, error);
    if (error) return false;
    file.stream.open(fileName, std::ios::binary);
    if (!file.stream.is_open()) return false;
    file.size = static_cast<int64_t>(size);
    return true;
}

int64_t ReadAt(InputFile& file, int64_t offset, uint8_t* buffer, int64_t count) {
    if (!file.stream.is_open()) return -1;
    if (offset < 0 || count <= 0 || offset >= file.size) return 0;
    const int64_t wanted = std::min(count, file.size - offset);
    file.stream.clear();
    file.stream.seekg(static_cast<std::streamoff>(offset));
    file.stream.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(wanted));
    const int64_t got = file.stream.gcount();
    // The size was learnt at open, so a short read inside it is a read error.
    return got == wanted ? got : -1;
}

}  // namespace kalvex
