// Exclusive lock on a workbook for a read-change-save cycle: `kalvex set --in-place` holds it
// from before the file is read until the new file has replaced it, so that two runs on one
// workbook apply one after the other and the file ends with both changes.
#pragma once

#include <string>

namespace kalvex::cli {

// An flock held on the file a path names. Released when the value goes.
struct FileLock {
    int descriptor = -1;
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();
};

// Waits for the exclusive lock on the file at path. A save replaces the file through a
// rename, so a lock taken on the file the path named before is no lock on the file it names
// now: after taking it, the path is checked to still name the locked file, and otherwise the
// new file is opened and locked. False when the file cannot be opened (the open that follows
// reports why) or the lock cannot be had.
bool LockForUpdate(const std::string& path, FileLock& lock);

}  // namespace kalvex::cli
