// Cell writing is not built yet; xlsPutCell refuses every call until it is.
#include "kalvex/workbook.h"

namespace kalvex {
int32_t xlsPutCell(int32_t, int32_t, int32_t, const std::string&) { return fail("Cell writing not available [stub]"); }
}  // namespace kalvex
