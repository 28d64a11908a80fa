// One-pass reader: xlsScanSheet and xlsNextCell walk a sheet's records once, from its BOF to
// its EOF, and hand out every cell record in stream order, without the INDEX, DBCELL and ROW
// steps that a lookup takes for each cell. A MULRK or MULBLANK gives each of its columns in
// turn. Each cell's text comes from value decoding, exactly as a lookup that ends on the same
// record gets it, and CellContent from the same description xlsGetCell makes.
#include <algorithm>
#include <string>

#include "kalvex/cell_decoder.h"
#include "kalvex/cell_locator.h"
#include "kalvex/cell_types.h"
#include "kalvex/workbook.h"

namespace kalvex {

namespace {

namespace Codes = RecordCodes;

constexpr int32_t MulRkFirstValue = 6;  // MULRK data: entry j's RK value at 6 + 6j
constexpr int32_t MulRkEntrySize = 6;
constexpr int32_t MulBlankFixedBytes = 6;  // row, first column, last column
constexpr int32_t RowsPerBlock = 32;       // the rows of one INDEX entry and DBCELL record
constexpr int64_t MaxRow = 65535;
constexpr int64_t MaxColumn = 255;

bool IsCellRecord(uint16_t code) {
    switch (code) {
        case Codes::LABELSST: case Codes::RK: case 0x007E: case Codes::NUMBER: case Codes::MULRK:
        case Codes::BLANK: case Codes::LABEL: case Codes::BOOLERR: case Codes::FORMULA:
        case 0x0006: case 0x0406: case Codes::MULBLANK: case Codes::RSTRING:
            return true;
        default:
            return false;
    }
}

// Where the scan stands; valid while StreamVersion is the one it started with.
struct SheetScan {
    bool active = false;
    uint64_t version = 0;
    int64_t next = 0;     // the record after the one being handed out
    int64_t end = 0;      // the end of the sheet's substream
    int32_t depth = 0;    // embedded substreams entered (a chart's BOF .. EOF)
    // The MULRK or MULBLANK whose columns are being handed out.
    int32_t record = 0;
    int32_t row = 0;
    int32_t firstCol = 0;
    int32_t columns = 0;  // how many it holds
    int32_t done = 0;     // how many were handed out
    int32_t lastCol = 0;  // the column handed out last
};
SheetScan Scan;

// The columns a lookup finds in a MULRK: entry 0 always, entry j when its value starts
// before the record's last 6 bytes; in a MULBLANK, one per 2-byte XF entry.
int32_t ColumnsOf(uint16_t code, uint16_t length) {
    if (code == Codes::MULRK) return length > MulRkFirstValue ? (length - MulRkFirstValue - 1) / MulRkEntrySize + 1 : 1;
    if (code == Codes::MULBLANK) return length > MulBlankFixedBytes ? (length - MulBlankFixedBytes) / 2 : 0;
    return 1;
}

// The text and LastError of column `col` of the cell record at `record`, as value decoding
// gives them to a lookup that ends there.
void DecodeForScan(int32_t record, int32_t col, std::string& text) {
    text.clear();
    LastLookup = LookupResult{};
    RecordStart = record;
    CellLocation.CellRecordPos = record;
    CellLocation.CellXf = ScannedCellField(record, 4);
    SetStreamPosition(record);
    ReadRecordHeader();
    const uint16_t code = RecordCode;
    if (code == Codes::MULBLANK) return;  // a column of a MULBLANK reads as the empty text
    if (code == Codes::MULRK) {
        // The same value decoding takes, found directly instead of by stepping to the column.
        CellLocation.MulRkValuePos = Clamp32(int64_t{record} + RecordHeaderSize + MulRkFirstValue +
                                             int64_t{MulRkEntrySize} * (col - ScannedCellField(record, CellColumnField)));
        LastLookup.outcome = LookupOutcome::MulRkValue;
        LastLookup.recordSize = RecordLength + RecordHeaderSize;
        text = RkValueToText(static_cast<uint32_t>(StreamI32At(CellLocation.MulRkValuePos)));
        return;
    }
    LoadCellRecordData();
    DecodeCellRecord(col, text);
}

int32_t HandOut(int32_t record, int32_t row, int32_t col, int32_t& rowOut, int32_t& colOut, std::string* text) {
    rowOut = row;
    colOut = col;
    Scan.lastCol = col;
    CellLocation.CellRecordPos = record;
    if (text != nullptr) DecodeForScan(record, col, *text);
    DescribeCellRecord(record, col);
    return 1;
}

}  // namespace

int32_t xlsScanSheet(int32_t sheet) {
    LastError.clear();
    Scan = SheetScan{};
    if (sheet < 1 || sheet > SheetCount) return fail("Sheet index too big");
    const SheetRow& table = SheetTable[sheet];
    Scan.active = true;
    Scan.version = StreamVersion;
    // From just past the BOF record (by its own length) to the end of the EOF record, or to
    // the stream's end for a sheet whose EOF the parser never met.
    Scan.next = int64_t{table.bofOffset} + RecordHeaderSize + StreamU16At(table.bofOffset + 2);
    Scan.end = table.length > 0 ? int64_t{table.bofOffset} + table.length : WorkbookStream.length;
    return 0;
}

int32_t xlsScanAgreesWithLookups(int32_t sheet) {
    LastError.clear();
    if (sheet < 1 || sheet > SheetCount) return fail("Sheet index too big");
    const SheetRow& table = SheetTable[sheet];
    const int64_t lastRow = std::min<int64_t>(int64_t{table.rowLimit} - 1, MaxRow);
    const int64_t lastCol = std::min<int64_t>(int64_t{table.colLimit} - 1, MaxColumn);
    int64_t pos = int64_t{table.bofOffset} + RecordHeaderSize + StreamU16At(table.bofOffset + 2);
    const int64_t end = table.length > 0 ? int64_t{table.bofOffset} + table.length : WorkbookStream.length;
    int32_t depth = 0;
    int64_t previousRow = -1, previousCol = -1;
    while (pos + RecordHeaderSize <= end && pos + RecordHeaderSize <= WorkbookStream.length) {
        const auto at = static_cast<int32_t>(pos);
        const uint16_t code = StreamU16At(at);
        const uint16_t length = StreamU16At(at + 2);
        pos += RecordHeaderSize + length;
        if (code == Codes::BOF) {
            ++depth;
            continue;
        }
        if (code == Codes::EOF_) {
            if (depth-- == 0) break;
            continue;
        }
        if (depth > 0 || !IsCellRecord(code)) continue;
        const int32_t columns = ColumnsOf(code, length);
        const int32_t row = ScannedCellField(at, CellRowField);
        const int32_t first = ScannedCellField(at, CellColumnField);
        for (int32_t j = 0; j < columns; ++j) {
            const int32_t col = first + j;
            if (row < table.firstRow || row > lastRow || col < table.firstCol || col > lastCol) continue;
            if (row < previousRow || (row == previousRow && col <= previousCol)) return 0;
            if (previousRow < 0 || row / RowsPerBlock != previousRow / RowsPerBlock) {
                LocateAndDecodeCell(sheet, row, col);
                const LookupOutcome outcome = LastLookup.outcome;
                const bool found = code == Codes::MULBLANK
                                       ? outcome != LookupOutcome::Refused && outcome != LookupOutcome::ExistingRecord &&
                                             outcome != LookupOutcome::MulRkValue && LastLookup.mulBlankPos == at
                                       : (outcome == LookupOutcome::ExistingRecord || outcome == LookupOutcome::MulRkValue) &&
                                             CellLocation.CellRecordPos == at;
                if (!found) {
                    LastError.clear();
                    return 0;
                }
            }
            previousRow = row, previousCol = col;
        }
    }
    LastError.clear();
    return 1;
}

int32_t xlsScannedCellText(std::string& text) {
    LastError.clear();
    text.clear();
    if (!Scan.active || Scan.done == 0) return fail("No sheet scan started");
    if (Scan.version != StreamVersion) return fail("Sheet changed during the scan");
    DecodeForScan(Scan.record, Scan.lastCol, text);
    CellLocation.CellRecordPos = Scan.record;
    return 0;
}

int32_t xlsNextCell(int32_t& row, int32_t& col, std::string* text) {
    LastError.clear();
    if (!Scan.active) return fail("No sheet scan started");
    if (Scan.version != StreamVersion) {
        Scan.active = false;
        return fail("Sheet changed during the scan");
    }
    if (Scan.done < Scan.columns) {
        const int32_t j = Scan.done++;
        return HandOut(Scan.record, Scan.row, Scan.firstCol + j, row, col, text);
    }
    // Every step passes at least a record header, so the walk ends on any input.
    while (Scan.next + RecordHeaderSize <= Scan.end && Scan.next + RecordHeaderSize <= WorkbookStream.length) {
        const auto at = static_cast<int32_t>(Scan.next);
        const uint16_t code = StreamU16At(at);
        const uint16_t length = StreamU16At(at + 2);
        Scan.next += RecordHeaderSize + length;
        if (code == Codes::BOF) {
            ++Scan.depth;
        } else if (code == Codes::EOF_) {
            if (Scan.depth == 0) break;
            --Scan.depth;
        } else if (Scan.depth == 0 && IsCellRecord(code)) {
            const int32_t columns = ColumnsOf(code, length);
            if (columns == 0) continue;
            Scan.record = at;
            // Row and column in place; a record too short for them reads them as the scan does.
            const bool whole = length >= CellColumnField + 2;
            Scan.row = whole ? StreamU16At(at + RecordHeaderSize) : ScannedCellField(at, CellRowField);
            Scan.firstCol = whole ? StreamU16At(at + RecordHeaderSize + CellColumnField) : ScannedCellField(at, CellColumnField);
            Scan.columns = columns;
            Scan.done = 1;
            return HandOut(at, Scan.row, Scan.firstCol, row, col, text);
        }
    }
    Scan.active = false;
    return 0;
}

}  // namespace kalvex
