// Cell reading and writing are not built yet; these refuse every call until they are.
#include "kalvex/workbook.h"

namespace kalvex {
std::string xlsGetCell(int32_t, int32_t, int32_t) {
    LastError = "Cell reading not available [stub]";
    return {};
}
int32_t xlsPutCell(int32_t, int32_t, int32_t, const std::string&) { return fail("Cell writing not available [stub]"); }
}  // namespace kalvex
