// Placeholder until the compound document reader lands.
#include "kalvex/compound_reader.h"

#include "kalvex/workbook.h"

namespace kalvex {
void LoadWorkbookStream(const std::string&) { LastError = "Cannot read file"; }
}  // namespace kalvex
