// Workbook stream parser: walks the records of the loaded Workbook stream once.
#pragma once

#include <cstdint>

namespace kalvex {

// Parses what WorkbookStream holds (streamSize already set), filling SheetTable, SheetNames,
// SstBlockTable and the counters. Returns the number of sheets, or -1 with LastError set.
// Does not empty the stream on failure; xlsOpen does.
int32_t ParseWorkbookStream();

}  // namespace kalvex
