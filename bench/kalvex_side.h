// Kalvex doing the benchmark's work through its public interface: open, read every cell of
// the used ranges, look single cells up, change a cell, save.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "freexl_peer.h"
#include "kalvex/workbook.h"

namespace bench {

// xlsOpen with ParseMode 0; true when it opened the workbook.
bool KalvexOpen(const std::string& path);

// xlsGetCell on every cell of every sheet's used range of the open workbook.
bool KalvexReadAll(CellTally& tally);

// The one-pass reader over every sheet: xlsScanSheet and xlsNextCell, with each cell's text
// or (texts false) with CellContent only.
bool KalvexScanAll(CellTally& tally, bool texts);

// xlsGetCell on each address of the first sheet in turn.
bool KalvexLookUp(const std::vector<CellAddress>& cells, CellTally& tally);

// True when the last cell operation was refused because cell reading or writing is not built
// into the library yet (its message ends in "[stub]").
bool CellOperationPending();

// A size-changing xlsPutCell: each call writes the other of two texts of different lengths
// into the same cell, so that every call grows or shrinks its record.
class AlternatingPut {
public:
    AlternatingPut(int sheet, int row, int col) : sheet_(sheet), row_(row), col_(col) {}
    bool operator()();
    const char* lastText() const { return longer_ ? LongText : ShortText; }

    // The two texts: LABEL records whose sizes differ by the texts' difference in length.
    static constexpr const char* LongText = "benchmark text";
    static constexpr const char* ShortText = "bench";

private:
    int sheet_;
    int row_;
    int col_;
    bool longer_ = true;
};

// A batch of size-changing writes: one column of the first sheet on every row of its used
// range, as one xlsPutCells; each call writes the other of the two texts into every cell.
class AlternatingBatch {
public:
    AlternatingBatch(int sheet, int col);
    bool operator()();
    const std::vector<CellAddress>& cells() const { return cells_; }
    size_t size() const { return cells_.size(); }

private:
    std::vector<CellAddress> cells_;
    // The writes of each text, made once: a run passes one of them to xlsPutCells, which
    // writes each one's result into it.
    std::vector<kalvex::CellWrite> longWrites_, shortWrites_;
    bool longer_ = true;
};

// The open workbook as it is now, put back before each run of a case that grows it: the
// stream's bytes, the sheets' table and the stream size.
class WorkbookCopy {
public:
    WorkbookCopy();
    void restore() const;

private:
    std::vector<uint8_t> bytes_;
    std::vector<kalvex::SheetRow> tables_;
    int32_t streamSize_ = 0;
};

// Writes that grow the first sheet (GrowSheets on): each run on the workbook as the copy has
// it, `rows` new rows past its used rows (at most up to row 65535), one number each, as one
// batch (xlsPutCells); or, with rows 1, one xlsPutNumber into the next new row, run after run
// (the workbook put back only once row 65535 is written), as a series of writes goes.
class GrowingWrites {
public:
    GrowingWrites(const WorkbookCopy& copy, int32_t rows);
    bool operator()();
    size_t size() const { return writes_.size(); }

private:
    const WorkbookCopy& copy_;
    std::vector<kalvex::CellWrite> writes_;
    int32_t firstNew_ = 0, nextRow_ = 0;
};

// Addresses spread over the first sheet's used range, the same ones on every run.
std::vector<CellAddress> SpreadCells(int count);

}  // namespace bench
