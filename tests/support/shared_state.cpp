// Shared state between tests, put back to a fresh process's.
#include "support/shared_state.h"

#include "kalvex/cell_writer.h"
#include "kalvex/workbook.h"

namespace kalvex::test {

void ResetSharedState() {
    // Settings, at their defaults.
    ParseMode = 0;
    WriteTemplateFile = true;
    KeepStreams = false;
    GrowTables = false;
    Utf8Texts = false;
    // The workbook: stream, tables and (through the stream's change) the stream memory.
    xlsClose();
    streamSize = 0;
    loadedSize = 0;
    // What the last operations left behind.
    LastError.clear();
    CellLocation = CellLocationState{};
    LastLookup = LookupResult{};
    CellContent = CellContentState{};
    LastWriteRefusal = WriteRefusal::None;
    RecordCode = 0;
    RecordLength = 0;
    RecordStart = 0;
    RecordEnd = 0;
    RecordBuffer.fill(0);
}

}  // namespace kalvex::test
