// Exclusive lock on a workbook for `kalvex set --in-place`, through flock on the open file.
#include "app/cli_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kalvex::cli {

namespace {

// Each retry means another run replaced the file meanwhile; that cannot go on for ever
// unless something replaces it in a loop.
constexpr int LockAttempts = 1000;

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

FileLock::~FileLock() {
    if (descriptor >= 0) close(descriptor);  // closing the file drops its lock
}

bool LockForUpdate(const std::string& path, FileLock& lock) {
    for (int attempt = 0; attempt < LockAttempts; ++attempt) {
        const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) return false;
        int locked;
        do locked = flock(descriptor, LOCK_EX);
        while (locked != 0 && errno == EINTR);
        struct stat opened {}, named {};
        if (locked == 0 && fstat(descriptor, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
            SameFile(opened, named)) {
            lock.descriptor = descriptor;
            return true;
        }
        close(descriptor);
        if (locked != 0) return false;
    }
    return false;
}

}  // namespace kalvex::cli
