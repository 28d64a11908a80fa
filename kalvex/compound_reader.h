// Compound document reader: copies the "Workbook" stream of an .xls file (an OLE2 compound
// document) into WorkbookStream, following the stream's sector chain through the FAT.
#pragma once

#include <cstdint>
#include <string>

namespace kalvex {

// Empties WorkbookStream and loads the Workbook stream of the named file into it, in whole
// sectors; sets streamSize (the directory's stream size) and loadedSize (the bytes loaded).
// LastError is empty afterwards when the stream was loaded completely, otherwise it holds
// one of "Cannot read file", "Bad sector size", "Workbook OLE directory entry not found",
// "Bad FAT index" or "All BIFF8 data not loaded". Sets LastError only on failure; the caller
// empties it before the call.
void LoadWorkbookStream(const std::string& fileName);

// The same load for a stream whose starting sector and size are already known (from a walk of
// the whole directory): follows the chain from startSector through the FAT; streamSize = size.
void LoadWorkbookStreamAt(const std::string& fileName, int32_t startSector, int32_t size);

}  // namespace kalvex
