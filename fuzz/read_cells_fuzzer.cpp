// Fuzz target: opens the input as a workbook file and reads every cell of every sheet's used
// range, row by row, up to a fixed number of lookups, plus the lookups just outside the range
// and outside the sheet numbers; then walks every sheet with the one-pass reader, describing
// each cell's type, format and date. Reading never changes the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kalvex/workbook.h"

namespace {

constexpr int64_t LookupBudget = 4000;

void Read(int32_t sheet, int32_t row, int32_t col, int64_t& lookups) {
    ++lookups;
    const std::string text = kalvex::xlsGetCell(sheet, row, col);
    // A failed lookup gives no text (a "#" mark may come with one: a formula's cached value).
    if (!kalvex::LastError.empty() && kalvex::LastError[0] != '#' && !text.empty())
        kalvex::fuzz::Broken("lookup gave text \"" + text + "\" and \"" + kalvex::LastError + "\"");
    if (kalvex::Utf8Texts && !kalvex::IsValidUtf8(text)) kalvex::fuzz::Broken("a text that is not UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kalvex;
    static const std::string path = fuzz::ScratchFolder() + "/input.xls";
    fuzz::WriteInputFile(path, data, size);
    // The file's last byte picks the ParseMode, whether texts come as UTF-8 and GrowTables,
    // so that every combination is read from.
    const uint16_t mode = size > 0 ? (data[size - 1] & 1) : 0;
    Utf8Texts = size > 0 && (data[size - 1] & 2) != 0;
    GrowTables = size > 0 && (data[size - 1] & 4) != 0;
    const int32_t sheets = fuzz::CheckedOpen(path, mode);
    GrowTables = false;
    if (sheets <= 0) {
        xlsClose();
        return 0;
    }
    const std::vector<uint8_t> before(WorkbookStream.bytes.begin(), WorkbookStream.bytes.begin() + WorkbookStream.length);

    int64_t lookups = 0;
    const int64_t perSheet = LookupBudget / sheets;
    for (int32_t sheet = 1; sheet <= sheets; ++sheet) {
        const int64_t limit = lookups + perSheet;
        const int32_t firstRow = xlsFirstRow(sheet), lastRow = xlsLastRow(sheet);
        const int32_t firstCol = xlsFirstCol(sheet), lastCol = xlsLastCol(sheet);
        auto beside = [](int32_t n, int step) {
            return static_cast<int32_t>(std::clamp<int64_t>(int64_t{n} + step, INT32_MIN, INT32_MAX));
        };
        Read(sheet, beside(firstRow, -1), firstCol, lookups);
        Read(sheet, beside(lastRow, 1), beside(lastCol, 1), lookups);
        Read(sheet, lastRow, lastCol, lookups);
        if (lastCol < firstCol) continue;  // no columns: the row loop would never count
        for (int64_t row = firstRow; row <= lastRow && lookups < limit; ++row)
            for (int64_t col = firstCol; col <= lastCol && lookups < limit; ++col)
                Read(sheet, static_cast<int32_t>(row), static_cast<int32_t>(col), lookups);
    }
    for (int32_t sheet : {0, sheets + 1, -1, 32}) Read(sheet, 0, 0, lookups);

    // The one-pass reader over every sheet, with texts, typed only and a text asked for after
    // the cell; and its check against the lookups.
    constexpr int64_t ScanBudget = 20000;
    int64_t scanned = 0;
    for (int32_t sheet = 1; sheet <= sheets; ++sheet) {
        xlsScanAgreesWithLookups(sheet);
        std::string text, later;
        for (int pass = 0; pass < 2 && xlsScanSheet(sheet) == 0; ++pass) {
            int32_t row = 0, col = 0;
            while (scanned++ < ScanBudget && xlsNextCell(row, col, pass == 0 ? &text : nullptr) > 0) {
                if (pass == 1) {
                    xlsScannedCellText(later);
                    std::string_view seen;
                    xlsScannedCellTextView(seen);
                    if (seen != later) fuzz::Broken("the text viewed after a cell differs from its copy");
                }
                xlsDateMode();
                xlsFormatCode(CellContent.formatIndex);
                if (CellContent.type == CellType::Number) {
                    SerialDateParts parts;
                    xlsSerialToDate(CellContent.number, xlsDateMode(), parts);
                }
            }
        }
    }
    for (int32_t sheet : {0, sheets + 1, -1}) xlsScanSheet(sheet);

    if (WorkbookStream.length != static_cast<int32_t>(before.size()) ||
        !std::equal(before.begin(), before.end(), WorkbookStream.bytes.begin()))
        fuzz::Broken("reading cells changed the stream");
    xlsClose();
    return 0;
}
