// Fuzz target: opens the input as a workbook file, once with each ParseMode, and once more
// with KeepStreams and GrowTables on (the whole directory, every stream and the tables that
// grow). Every open must end with a sheet count or one of the open messages, within the
// sanitizers' watch, and the streams kept never hold more bytes than the file.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "kalvex/workbook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kalvex;
    static const std::string path = fuzz::ScratchFolder() + "/input.xls";
    fuzz::WriteInputFile(path, data, size);
    for (uint16_t mode : {0, 1}) fuzz::CheckedOpen(path, mode);
    KeepStreams = true;
    GrowTables = true;
    if (fuzz::CheckedOpen(path, 0) >= 0) {
        size_t kept = 0;
        for (const KeptStream& stream : xlsKeptStreams()) kept += static_cast<size_t>(stream.size);
        if (kept > size) fuzz::Broken("the streams kept hold more bytes than the file");
    } else if (!xlsKeptStreams().empty()) {
        fuzz::Broken("a failed open kept streams");
    }
    KeepStreams = false;
    GrowTables = false;
    xlsClose();
    return 0;
}
