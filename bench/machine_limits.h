// The physical limits the library's operations are held against: a file read into memory with
// one read(2), a memmove of a buffer's tail, a file written with one write(2) and fsync(2). Plain POSIX
// calls, no library in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

namespace bench {

// A buffer that starts on a cache line. The kernel copies to and from such a buffer at full
// speed; on some machines a destination 16 bytes past a line (where a large malloc block
// starts) makes read(2) several times slower, and the limit is the best the machine can do.
class AlignedBuffer {
public:
    static constexpr std::align_val_t Alignment{64};
    void resize(size_t size);  // contents are kept up to the smaller size
    uint8_t* data() { return bytes_.get(); }
    size_t size() const { return size_; }

private:
    struct Free {
        void operator()(uint8_t* bytes) const { ::operator delete[](bytes, Alignment); }
    };
    std::unique_ptr<uint8_t[], Free> bytes_;
    size_t size_ = 0;
};

// Opens the file, reads it whole into buffer (resized to the file's size once, then reused)
// with one read call, closes it. False on any failure or a short read.
bool ReadWholeFile(const std::string& path, AlignedBuffer& buffer);

// Moves buffer[from, from + count) by shift bytes (negative: towards the start), as a splice
// of a record that grows or shrinks by shift bytes moves the stream's tail.
bool MoveTail(AlignedBuffer& buffer, int64_t from, int64_t count, int64_t shift);

// Creates or truncates the file, writes count bytes of data to it with one write call and
// flushes them to disk with fsync, as a save that survives a crash must at the least.
bool WriteWholeFile(const std::string& path, const uint8_t* data, int64_t count);

}  // namespace bench
