// File access: existence test, opening for reading (open and fstat), size and reads at an
// offset (pread); replacing a file through an exclusive temporary file on
// POSIX calls, so that concurrent saves never write into one file and a crash mid-save leaves
// the old file whole.
#include "kalvex/file_access.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

namespace kalvex {

namespace {

namespace fs = std::filesystem;

constexpr int MaxLinkHops = 40;           // as the kernel allows when it follows links itself
constexpr int TemporaryNameAttempts = 100;
constexpr size_t PendingLimit = 64 * 1024;
constexpr mode_t NewFileMode = 0666;      // the umask takes its usual share

// The path a chain of symbolic links ends at; the path itself when it is no link. An empty
// path when the chain does not end within MaxLinkHops.
fs::path FollowLinks(fs::path path) {
    for (int hop = 0; hop <= MaxLinkHops; ++hop) {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(path, error);
        if (error || status.type() != fs::file_type::symlink) return path;
        const fs::path link = fs::read_symlink(path, error);
        if (error) return {};
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    return {};
}

// A name no other save picks: the target's name, the process and a random part. Each attempt
// draws anew, and O_EXCL makes a clash an error rather than a shared file.
std::string TemporaryName(const fs::path& target, std::mt19937_64& random) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix = ".~kalvex" + std::to_string(getpid()) + "-";
    for (int i = 0; i < 8; ++i) suffix += digits[random() % 36];
    fs::path name = target;
    name += suffix;
    return name.string();
}

bool WriteAll(int descriptor, const uint8_t* data, size_t count) {
    while (count > 0) {
        const ssize_t written = write(descriptor, data, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;  // a write that does not advance ends the save
        data += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

bool FlushPending(ReplacementFile& file) {
    if (!file.failed && !file.pending.empty() &&
        !WriteAll(file.descriptor, file.pending.data(), file.pending.size()))
        file.failed = true;
    file.pending.clear();
    return !file.failed;
}

void SyncFolder(const fs::path& target) {
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    fsync(descriptor);  // the rename is done; a folder that cannot be synced changes nothing
    close(descriptor);
}

}  // namespace

bool FileExists(const std::string& fileName) {
    std::error_code error;
    return fs::is_regular_file(fileName, error);
}

InputFile::~InputFile() {
    if (descriptor >= 0) close(descriptor);
}

bool OpenForReading(const std::string& fileName, InputFile& file) {
    if (file.descriptor >= 0) close(file.descriptor);
    file.descriptor = -1;
    file.size = 0;
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. It changes
    // nothing for a regular file, and anything else is refused by what fstat shows.
    const int descriptor = open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        return false;
    }
    file.descriptor = descriptor;
    file.size = static_cast<int64_t>(status.st_size);
    return true;
}

int64_t ReadAt(InputFile& file, int64_t offset, uint8_t* buffer, int64_t count) {
    if (file.descriptor < 0) return -1;
    if (offset < 0 || count <= 0 || offset >= file.size) return 0;
    const int64_t wanted = std::min(count, file.size - offset);
    int64_t got = 0;
    while (got < wanted) {
        const ssize_t n = pread(file.descriptor, buffer + got, static_cast<size_t>(wanted - got),
                                static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        // The size was learnt at open, so a short read inside it is a read error.
        if (n <= 0) return -1;
        got += n;
    }
    return got;
}

void AdviseLargePages(uint8_t* data, size_t size) {
#if defined(MADV_HUGEPAGE)
    constexpr uintptr_t LargePage = uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<uintptr_t>(data);
    if (size < LargePage || begin > UINTPTR_MAX - size) return;
    const uintptr_t first = (begin + LargePage - 1) & ~(LargePage - 1);
    const uintptr_t end = (begin + size) & ~(LargePage - 1);
    // Advice only: a refusal (no huge pages configured) leaves the usual pages.
    if (first < end) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)data, (void)size;
#endif
}

bool CreateReplacement(const std::string& fileName, ReplacementFile& file) {
    file = ReplacementFile{};
    if (fileName.empty()) return false;
    const fs::path target = FollowLinks(fileName);
    if (target.empty() || !target.has_filename()) return false;

    // An existing target must be a regular file its owner may write: the rename would
    // otherwise put a file in place of a directory or device, or over a protected file.
    struct stat existing {};
    mode_t mode = NewFileMode;
    const bool exists = stat(target.c_str(), &existing) == 0;
    if (exists) {
        if (!S_ISREG(existing.st_mode) || (existing.st_mode & S_IWUSR) == 0) return false;
        mode = existing.st_mode & 07777;
    } else if (errno != ENOENT) {
        return false;
    }

    std::random_device seed;
    std::mt19937_64 random((static_cast<uint64_t>(seed()) << 32) ^ seed() ^ getpid());
    for (int attempt = 0; attempt < TemporaryNameAttempts; ++attempt) {
        const std::string name = TemporaryName(target, random);
        const int descriptor = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (descriptor < 0) {
            if (errno == EEXIST || errno == EINTR) continue;
            return false;
        }
        file.descriptor = descriptor;
        file.temporary = name;
        file.target = target.string();
        // The umask may have taken bits the old file had: give it exactly the old bits, and
        // its owner where this process may.
        if (exists) {
            if (fchown(descriptor, existing.st_uid, existing.st_gid) != 0) {
                // not the owner: the new file stays this user's
            }
            fchmod(descriptor, mode);
        }
        return true;
    }
    return false;
}

void WriteReplacement(ReplacementFile& file, const uint8_t* data, int64_t count) {
    if (file.descriptor < 0 || file.failed || count <= 0) return;
    const auto size = static_cast<size_t>(count);
    if (file.pending.size() + size <= PendingLimit) {
        file.pending.insert(file.pending.end(), data, data + size);
        return;
    }
    if (!FlushPending(file)) return;
    if (size <= PendingLimit) file.pending.assign(data, data + size);
    else if (!WriteAll(file.descriptor, data, size)) file.failed = true;
}

bool CommitReplacement(ReplacementFile& file) {
    if (file.descriptor < 0) return false;
    bool written = FlushPending(file) && fsync(file.descriptor) == 0;
    written = close(file.descriptor) == 0 && written;
    file.descriptor = -1;
    if (written && rename(file.temporary.c_str(), file.target.c_str()) == 0) {
        file.temporary.clear();
        SyncFolder(file.target);
        return true;
    }
    DiscardReplacement(file);
    return false;
}

void DiscardReplacement(ReplacementFile& file) {
    if (file.descriptor >= 0) close(file.descriptor);
    file.descriptor = -1;
    if (!file.temporary.empty()) unlink(file.temporary.c_str());
    file.temporary.clear();
    file.pending.clear();
}

}  // namespace kalvex
