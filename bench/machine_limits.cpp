// The physical limits: read(2), memmove and write(2) plus fsync(2) of whole buffers.
#include "machine_limits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace bench {

// Allocates a new block for any change of size, so pointers from data() become invalid. Going from
// 100 to 60 bytes keeps the first 60; when growing, the added bytes are uninitialised.
void AlignedBuffer::resize(size_t size) {
    if (size == size_) return;
    std::unique_ptr<uint8_t[], Free> bytes(static_cast<uint8_t*>(::operator new[](size, Alignment)));
    if (size_ > 0) std::memcpy(bytes.get(), bytes_.get(), std::min(size, size_));
    bytes_ = std::move(bytes);
    size_ = size;
}

bool ReadWholeFile(const std::string& path, AlignedBuffer& buffer) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    // An empty file counts as a failure.
    bool ok = fstat(fd, &info) == 0 && info.st_size > 0;
    if (ok) {
        const auto size = static_cast<size_t>(info.st_size);
        if (buffer.size() != size) buffer.resize(size);
        ok = read(fd, buffer.data(), size) == static_cast<ssize_t>(size);
    }
    close(fd);
    return ok;
}

// The buffer is not resized, so it must already have room: from 100, count 50 and shift 8 need at
// least 158 bytes.
bool MoveTail(AlignedBuffer& buffer, int64_t from, int64_t count, int64_t shift) {
    if (from < 0 || count < 0 || from + shift < 0) return false;
    if (static_cast<uint64_t>(from + count) > buffer.size() ||
        static_cast<uint64_t>(from + shift + count) > buffer.size())
        return false;
    // Source and destination overlap when the shift is smaller than count, which memmove permits
    // and memcpy does not.
    std::memmove(buffer.data() + from + shift, buffer.data() + from, static_cast<size_t>(count));
    return true;
}

bool WriteWholeFile(const std::string& path, const uint8_t* data, int64_t count) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = write(fd, data, static_cast<size_t>(count)) == static_cast<ssize_t>(count) &&
                         fsync(fd) == 0;
    // close stands first so that the descriptor is released even after a failed write.
    return close(fd) == 0 && written;
}

}  // namespace bench
