// A fresh folder that is also the current folder while a test runs: saves put their template
// file "kalvex.dat" there. Removed afterwards, with its permissions restored first, so that a
// test may lock parts of it.
#pragma once

#include <filesystem>
#include <string>

namespace kalvex::test {

class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return dir_; }

private:
    std::filesystem::path dir_, previous_;
};

// Whether a folder made read-only really refuses new files (it does not for root).
bool PermissionsBind(const std::filesystem::path& readOnlyDir);

}  // namespace kalvex::test
