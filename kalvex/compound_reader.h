// Compound document reader: copies the "Workbook" stream of an .xls file into WorkbookStream.
#pragma once

#include <string>

namespace kalvex {

// Loads the Workbook stream into WorkbookStream and sets streamSize and loadedSize. Empty
// LastError afterwards means loaded; otherwise it holds the reader's message.
void LoadWorkbookStream(const std::string& fileName);

}  // namespace kalvex
