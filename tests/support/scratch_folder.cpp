// A fresh temporary folder entered for the life of the object.
#include "support/scratch_folder.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace kalvex::test {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder(const std::string& prefix) {
    std::string name = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp writes the chosen letters over the X's in name, so name is the real path only after
    // this call.
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot make a folder for " + prefix);
    dir_ = name;
    previous_ = fs::current_path();
    fs::current_path(dir_);
}

ScratchFolder::~ScratchFolder() {
    std::error_code error;
    fs::current_path(previous_, error);
    // The iterator enters a folder when it advances, after the body has given the owner its rights
    // back, so a locked subfolder can be listed and emptied.
    for (const auto& entry : fs::recursive_directory_iterator(dir_, error))
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(dir_, error);
}

// The mode binds if the probe file cannot be created; a probe that was created is removed again.
bool PermissionsBind(const fs::path& readOnlyDir) {
    std::ofstream probe(readOnlyDir / "probe");
    if (!probe.is_open()) return true;
    probe.close();
    fs::remove(readOnlyDir / "probe");
    return false;
}

}  // namespace kalvex::test
