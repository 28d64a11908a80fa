// The peer reader on FreeXL's public interface.
#include "freexl_peer.h"

#include <freexl.h>

#include <cstring>

namespace bench {

namespace {

// Adds one cell to the running totals and never resets them. Dates and times carry text here, so
// they add bytes as well. For the cells 42, "abc" and an empty one, cells grows by 3, valued by 2
// and textBytes by 3.
void Count(const FreeXL_CellValue& value, CellTally& tally) {
    ++tally.cells;
    switch (value.type) {
        case FREEXL_CELL_INT:
        case FREEXL_CELL_DOUBLE:
            ++tally.valued;
            break;
        case FREEXL_CELL_TEXT:
        case FREEXL_CELL_SST_TEXT:
        case FREEXL_CELL_DATE:
        case FREEXL_CELL_DATETIME:
        case FREEXL_CELL_TIME:
            ++tally.valued;
            tally.textBytes += static_cast<int64_t>(std::strlen(value.value.text_value));
            break;
        default:
            break;
    }
}

}  // namespace

bool PeerOpen(const std::string& path) {
    const void* handle = nullptr;
    const bool ok = freexl_open(path.c_str(), &handle) == FREEXL_OK;
    freexl_close(handle);
    return ok;
}

// Every step feeds ok, so the first failure ends all three loops and control still reaches
// freexl_close. The tally then keeps what was counted up to that point.
bool PeerReadAll(const std::string& path, CellTally& tally) {
    const void* handle = nullptr;
    bool ok = freexl_open(path.c_str(), &handle) == FREEXL_OK;
    unsigned int sheets = 0;
    ok = ok && freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &sheets) == FREEXL_OK;
    for (unsigned int sheet = 0; ok && sheet < sheets; ++sheet) {
        unsigned int rows = 0;
        unsigned short columns = 0;
        // The selection must come first, because the dimensions and cell calls work on the active
        // worksheet. Sheets, rows and columns count from 0 here.
        ok = freexl_select_active_worksheet(handle, static_cast<unsigned short>(sheet)) == FREEXL_OK &&
             freexl_worksheet_dimensions(handle, &rows, &columns) == FREEXL_OK;
        for (unsigned int row = 0; ok && row < rows; ++row)
            for (unsigned short col = 0; ok && col < columns; ++col) {
                FreeXL_CellValue value;
                ok = freexl_get_cell_value(handle, row, col, &value) == FREEXL_OK;
                if (ok) Count(value, tally);
            }
    }
    freexl_close(handle);
    return ok;
}

PeerWorkbook::PeerWorkbook(const std::string& path) {
    const void* handle = nullptr;
    // handle_ is set only when both calls succeed; otherwise the handle is closed at once and ok()
    // stays false.
    if (freexl_open(path.c_str(), &handle) == FREEXL_OK &&
        freexl_select_active_worksheet(handle, 0) == FREEXL_OK)
        handle_ = handle;
    else
        freexl_close(handle);
}

PeerWorkbook::~PeerWorkbook() {
    if (handle_ != nullptr) freexl_close(handle_);
}

// Needs ok() to be true. Addresses go to FreeXL unchanged, so they count from 0 as in PeerReadAll.
bool PeerWorkbook::lookUp(const std::vector<CellAddress>& cells, CellTally& tally) const {
    for (const CellAddress& cell : cells) {
        FreeXL_CellValue value;
        if (freexl_get_cell_value(handle_, static_cast<unsigned int>(cell.row),
                                  static_cast<unsigned short>(cell.col), &value) != FREEXL_OK)
            return false;
        Count(value, tally);
    }
    return true;
}

}  // namespace bench
