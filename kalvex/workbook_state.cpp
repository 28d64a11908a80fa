// Workbook state: the Workbook stream's readers, the record header routines, the tables'
// reset, the accessors, xlsClose and the diagnostic listings. Every read of the stream or of
// RecordBuffer checks its bounds here, so no other part of the library can step outside them.
#include "kalvex/workbook.h"

#include <algorithm>
#include <cstring>

#include "kalvex/compound_directory.h"
#include "numtext/numtext.h"

namespace kalvex {

namespace {

bool InStream(int64_t offset) { return offset >= 0 && offset < WorkbookStream.length; }

// The table row of a sheet number, or an empty row for a number outside 0..31, so that the
// accessors answer as for a sheet that does not exist without indexing outside the table.
const SheetRow& RowOf(int32_t sheet) {
    static const SheetRow emptyRow{};
    return (sheet >= 0 && sheet <= LastSheetRow()) ? SheetTable[static_cast<size_t>(sheet)] : emptyRow;
}

// A rewritten offset or length may change what a lookup finds: it counts as a change.
void StreamWriteBytes(int32_t offset, uint32_t bits, int width) {
    StreamChanged();
    for (int i = 0; i < width; ++i)
        if (InStream(int64_t{offset} + i))
            WorkbookStream.bytes[static_cast<size_t>(offset + i)] = static_cast<uint8_t>(bits >> (8 * i));
}

}  // namespace

void StreamWriteU16At(int32_t offset, uint16_t value) { StreamWriteBytes(offset, value, 2); }

void StreamWriteI32At(int32_t offset, int32_t value) { StreamWriteBytes(offset, static_cast<uint32_t>(value), 4); }


void AppendToStream(const uint8_t* data, int32_t count) {
    if (count <= 0) return;
    auto& stream = WorkbookStream;
    stream.bytes.resize(static_cast<size_t>(stream.length));
    stream.bytes.insert(stream.bytes.end(), data, data + count);
    stream.length += count;
    stream.position = stream.length;
    StreamChanged();
}

void ClearStream() {
    WorkbookStream.bytes.clear();
    WorkbookStream.position = 0;
    WorkbookStream.length = 0;
    StreamChanged();
}

void ReadRecordHeader() {
    RecordCode = readU16();
    RecordLength = readU16();
    RecordEnd = static_cast<int32_t>(
        std::min<int64_t>(int64_t{WorkbookStream.position} + RecordLength, INT32_MAX));
}

void LoadRecordData() {
    if (RecordLength == 0) return;
    const int32_t count = std::min<int32_t>(RecordLength, RecordBufferSize);
    const int32_t start = WorkbookStream.position;
    // Copy what the stream holds in one piece; bytes past its end read as 0.
    const int64_t available = std::clamp<int64_t>(int64_t{WorkbookStream.length} - start, 0, count);
    if (start >= 0 && available > 0)
        std::memcpy(RecordBuffer.data(), WorkbookStream.bytes.data() + start,
                    static_cast<size_t>(available));
    std::fill(RecordBuffer.begin() + (start >= 0 ? available : 0), RecordBuffer.begin() + count, 0);
    AdvancePosition(count);
}

void LoadCellRecordData() {
    // Row, column, XF and the 8-byte value or cached result: the fixed fields of a cell record.
    constexpr int32_t CellFixedFields = 14;
    LoadRecordData();
    for (int32_t i = RecordLength; i < CellFixedFields; ++i) RecordBuffer[static_cast<size_t>(i)] = 0;
}

uint16_t RecordWord(int32_t offset) {
    auto byteAt = [](int64_t i) -> uint16_t {
        return (i >= 0 && i < RecordBufferSize) ? RecordBuffer[static_cast<size_t>(i)] : 0;
    };
    return static_cast<uint16_t>(byteAt(offset) | (byteAt(int64_t{offset} + 1) << 8));
}

void ResetTables() {
    ++TablesGeneration;
    BoundsheetCount = 0;
    SheetCount = 0;
    SstStringCount = 0;
    SstLastBlock = 0;
    // Rows a grown table added go; the first rows stay where they are (streamSize refers to row 0).
    SstBlockTable.resize(SstBlockRows);
    SheetNames.resize(MaxSheets + 1);
    SheetTable.resize(MaxSheets + 1);
    std::fill(std::begin(SstBlockTable), std::end(SstBlockTable), SstBlock{});
    std::fill(std::begin(SheetNames), std::end(SheetNames), std::string());
    std::fill(std::begin(SheetTable), std::end(SheetTable), SheetRow{});
}

int32_t xlsSheetCount() { return SheetCount; }
std::string xlsSheetName(int32_t sheet) {
    return (sheet >= 0 && sheet <= LastSheetRow()) ? SheetNames[static_cast<size_t>(sheet)] : std::string();
}
int32_t xlsFirstRow(int32_t sheet) { return RowOf(sheet).firstRow; }
// A row limit from a damaged DIMENSIONS record may be the smallest integer: the last row then
// stays there instead of overflowing.
int32_t xlsLastRow(int32_t sheet) {
    return static_cast<int32_t>(std::max<int64_t>(int64_t{RowOf(sheet).rowLimit} - 1, INT32_MIN));
}
int32_t xlsFirstCol(int32_t sheet) { return RowOf(sheet).firstCol; }
int32_t xlsLastCol(int32_t sheet) { return RowOf(sheet).colLimit - 1; }
int32_t xlsSheetLength(int32_t sheet) { return RowOf(sheet).length; }

int32_t xlsClose() {
    ClearStream();
    ForgetKeptStreams();
    ResetTables();
    return 0;
}

std::string xlsListSheets() {
    std::string text;
    for (int32_t row = 0; row <= BoundsheetCount && row <= LastSheetRow(); ++row) {
        text += SheetNames[row] + "\r\n";
        const SheetRow& r = SheetTable[row];
        for (int32_t value : {r.bofOffset, r.boundsheetOffset, r.dimensionsOffset, r.firstRow,
                              r.rowLimit, r.firstCol, r.colLimit, r.length})
            text.append(" ").append(HexText(static_cast<uint32_t>(value)), 1);
        text += "\r\n";
    }
    return text;
}

std::string xlsListSst() {
    std::string text = "No. SST blocks=" + IntegerToText(SstLastBlock + 1) +
                       " Strings in SST=" + IntegerToText(SstStringCount) + "\r\n";
    for (int32_t block = 0; block <= SstLastBlock; ++block)
        text += IntegerToText(SstBlockTable[block].stringCount) + " ";
    return text + "\r\n";
}

}  // namespace kalvex
