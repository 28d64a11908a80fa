// Kalvex's side of the benchmark on the library's public interface.
#include "kalvex_side.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kalvex/workbook.h"

namespace bench {

namespace {

// Must run straight after the xlsGetCell whose text it takes, since LastError is shared state and
// tells whether that cell held a value. The cell and its text's bytes are counted either way.
void Count(const std::string& text, CellTally& tally) {
    ++tally.cells;
    // A cell without a plain value leaves a message ("#BLANK", "Col not found", ...).
    if (kalvex::LastError.empty()) ++tally.valued;
    tally.textBytes += static_cast<int64_t>(text.size());
}

}  // namespace

bool KalvexOpen(const std::string& path) {
    kalvex::ParseMode = 0;
    return kalvex::xlsOpen(path) >= 0;
}

bool KalvexReadAll(CellTally& tally) {
    const int32_t sheets = kalvex::xlsSheetCount();
    for (int32_t sheet = 1; sheet <= sheets; ++sheet) {
        const int32_t lastRow = kalvex::xlsLastRow(sheet);
        const int32_t lastCol = kalvex::xlsLastCol(sheet);
        for (int32_t row = kalvex::xlsFirstRow(sheet); row <= lastRow; ++row)
            for (int32_t col = kalvex::xlsFirstCol(sheet); col <= lastCol; ++col) {
                Count(kalvex::xlsGetCell(sheet, row, col), tally);
                // The refused cell is already in the tally here, so the counts mean something only
                // when the result is true.
                if (CellOperationPending()) return false;
            }
    }
    return true;
}

// Counts the cells xlsNextCell hands over, not every address of the used range, and judges a value
// by its type instead of by LastError as Count does.
bool KalvexScanAll(CellTally& tally, bool texts) {
    const int32_t sheets = kalvex::xlsSheetCount();
    std::string text;
    for (int32_t sheet = 1; sheet <= sheets; ++sheet) {
        if (kalvex::xlsScanSheet(sheet) < 0) return false;
        int32_t row = 0, col = 0, status = 0;
        // A positive status brings a cell, zero ends the sheet and a negative one is a failure,
        // which is told apart after the loop. CellContent is shared, so it is read before the next
        // call.
        while ((status = kalvex::xlsNextCell(row, col, texts ? &text : nullptr)) > 0) {
            ++tally.cells;
            const kalvex::CellType type = kalvex::CellContent.type;
            if (type == kalvex::CellType::Number || type == kalvex::CellType::Text) ++tally.valued;
            if (texts) tally.textBytes += static_cast<int64_t>(text.size());
        }
        if (status < 0) return false;
    }
    return true;
}

bool KalvexLookUp(const std::vector<CellAddress>& cells, CellTally& tally) {
    for (const CellAddress& cell : cells) {
        Count(kalvex::xlsGetCell(1, cell.row, cell.col), tally);
        if (CellOperationPending()) return false;
    }
    return true;
}

bool CellOperationPending() {
    const std::string& message = kalvex::LastError;
    const std::string mark = "[stub]";
    // The size test comes first because the subtraction is unsigned: a message shorter than the
    // mark's 6 characters would wrap to a huge position and make compare throw. A 20-character
    // message is compared from position 14.
    return message.size() >= mark.size() && message.compare(message.size() - mark.size(), mark.size(), mark) == 0;
}

bool AlternatingPut::operator()() {
    // Flipped before the write, so the first call writes the 5-character ShortText and the second
    // the 14-character LongText.
    longer_ = !longer_;
    return kalvex::xlsPutCell(sheet_, row_, col_, lastText()) >= 0;
}

// The rows are taken from the used range at construction; both lists keep the order of cells_, and
// a sheet without used rows leaves all three empty.
AlternatingBatch::AlternatingBatch(int sheet, int col) {
    for (int32_t row = kalvex::xlsFirstRow(sheet); row <= kalvex::xlsLastRow(sheet); ++row) cells_.push_back({row, col});
    for (const bool longer : {true, false}) {
        std::vector<kalvex::CellWrite>& writes = longer ? longWrites_ : shortWrites_;
        writes.resize(cells_.size());
        for (size_t i = 0; i < cells_.size(); ++i) {
            writes[i].sheet = sheet;
            writes[i].row = cells_[i].row;
            writes[i].col = cells_[i].col;
            writes[i].value = longer ? AlternatingPut::LongText : AlternatingPut::ShortText;
        }
    }
}

bool AlternatingBatch::operator()() {
    longer_ = !longer_;
    return kalvex::xlsPutCells(longer_ ? longWrites_ : shortWrites_) == 0;
}

std::vector<CellAddress> SpreadCells(int count) {
    std::vector<CellAddress> cells;
    const int32_t firstRow = kalvex::xlsFirstRow(1);
    const int32_t rows = kalvex::xlsLastRow(1) - firstRow + 1;
    const int32_t firstCol = kalvex::xlsFirstCol(1);
    const int32_t cols = kalvex::xlsLastCol(1) - firstCol + 1;
    // Leaves before the remainders below could divide by zero.
    if (rows <= 0 || cols <= 0) return cells;
    uint32_t state = 12345;  // a fixed linear congruential sequence
    for (int i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a sequence repeat after short periods, so the lowest 8 are dropped.
        // The first state is 87628868, which gives 342300 and, with 1000 rows, offset 300.
        // Addresses may repeat.
        const auto row = static_cast<int32_t>((state >> 8) % static_cast<uint32_t>(rows));
        state = state * 1664525u + 1013904223u;
        const auto col = static_cast<int32_t>((state >> 8) % static_cast<uint32_t>(cols));
        cells.push_back({firstRow + row, firstCol + col});
    }
    return cells;
}

WorkbookCopy::WorkbookCopy()
    : bytes_(kalvex::WorkbookStream.bytes.begin(), kalvex::WorkbookStream.bytes.begin() + kalvex::WorkbookStream.length),
      tables_(kalvex::SheetTable.begin(), kalvex::SheetTable.end()),
      streamSize_(kalvex::streamSize) {}

// Overwrites the table's entries in place without resizing it, so SheetTable must still hold at
// least as many as were copied. StreamChanged comes last, when bytes, length, table and size agree
// again.
void WorkbookCopy::restore() const {
    auto& stream = kalvex::WorkbookStream;
    stream.bytes.resize(bytes_.size());
    std::memcpy(stream.bytes.data(), bytes_.data(), bytes_.size());
    stream.length = static_cast<int32_t>(bytes_.size());
    std::copy(tables_.begin(), tables_.end(), kalvex::SheetTable.begin());
    kalvex::streamSize = streamSize_;
    kalvex::StreamChanged();
}

// Keeps a reference, so the copy must outlive this object, and the workbook must be in the copied
// state now, as the first new row is read from it. With last row 65533 and 10 rows asked for, only
// 65534 and 65535 are made.
GrowingWrites::GrowingWrites(const WorkbookCopy& copy, int32_t rows) : copy_(copy) {
    const int32_t first = kalvex::xlsLastRow(1) + 1;
    firstNew_ = nextRow_ = first;
    for (int32_t row = first; row < first + rows && row <= 65535; ++row) {
        kalvex::CellWrite write;
        write.sheet = 1;
        write.row = row;
        write.col = 0;
        write.kind = kalvex::CellWriteKind::Number;
        write.number = row + 0.5;
        writes_.push_back(write);
    }
}

bool GrowingWrites::operator()() {
    bool ok = !writes_.empty();
    kalvex::GrowSheets = true;
    // Chosen by the writes made, not the rows asked for: a batch cut to one row by the limit also
    // goes this way. With no writes at all, the run returns false.
    if (writes_.size() == 1) {
        if (nextRow_ > 65535) {
            copy_.restore();
            nextRow_ = firstNew_;
        }
        ok = kalvex::xlsPutNumber(1, nextRow_++, 0, 1.5) > 0;
    } else if (ok) {
        // Without this, the rows would already exist from the second run on and nothing would
        // grow.
        copy_.restore();
        ok = kalvex::xlsPutCells(writes_) == 0;
    }
    kalvex::GrowSheets = false;
    return ok;
}

}  // namespace bench
