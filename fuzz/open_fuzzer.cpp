// Fuzz target: opens the input as a workbook file, once with each ParseMode. Every open must
// end with a sheet count or one of the open messages, within the sanitizers' watch.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "kalvex/workbook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kalvex;
    static const std::string path = fuzz::ScratchFolder() + "/input.xls";
    fuzz::WriteInputFile(path, data, size);
    for (uint16_t mode : {0, 1}) fuzz::CheckedOpen(path, mode);
    xlsClose();
    return 0;
}
