// Cell reading is not built yet; this refuses every call until it is.
#include "kalvex/workbook.h"

namespace kalvex {
std::string xlsGetCell(int32_t, int32_t, int32_t) {
    LastError = "Cell reading not available [stub]";
    return {};
}
}  // namespace kalvex
