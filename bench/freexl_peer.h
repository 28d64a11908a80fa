// The peer reader: FreeXL (a C library that reads .xls files) doing the work the benchmark
// asks of Kalvex, on the same file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// What a full read found, to check that both readers saw the same cells.
struct CellTally {
    int64_t cells = 0;       // cells visited
    int64_t valued = 0;      // cells holding a number or a text
    int64_t textBytes = 0;   // bytes of all texts
};

struct CellAddress {
    int32_t row;
    int32_t col;
};

// freexl_open followed by freexl_close.
bool PeerOpen(const std::string& path);

// freexl_open, every cell of every worksheet's used range, freexl_close.
bool PeerReadAll(const std::string& path, CellTally& tally);

// A workbook kept open by FreeXL with its first worksheet selected, for single lookups.
class PeerWorkbook {
public:
    explicit PeerWorkbook(const std::string& path);
    ~PeerWorkbook();
    PeerWorkbook(const PeerWorkbook&) = delete;
    PeerWorkbook& operator=(const PeerWorkbook&) = delete;
    bool ok() const { return handle_ != nullptr; }
    // Looks every address up in turn; false when a lookup fails.
    bool lookUp(const std::vector<CellAddress>& cells, CellTally& tally) const;

private:
    const void* handle_ = nullptr;
};

}  // namespace bench
