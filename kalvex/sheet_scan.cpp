// One-pass reader: xlsScanSheet and xlsNextCell walk a sheet's records once, from its BOF to
// its EOF, and hand out every cell record in stream order, without the INDEX, DBCELL and ROW
// steps that a lookup takes for each cell. A MULRK or MULBLANK gives each of its columns in
// turn. Each cell's text comes from value decoding, exactly as a lookup that ends on the same
// record gets it, and CellContent from the same description xlsGetCell makes.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kalvex/cell_decoder.h"
#include "kalvex/cell_locator.h"
#include "kalvex/cell_types.h"
#include "kalvex/stream_memory.h"
#include "kalvex/workbook.h"
#include "numtext/numtext.h"

namespace kalvex {

namespace {

namespace Codes = RecordCodes;

constexpr int32_t MulBlankFixedBytes = 6;  // row, first column, last column
constexpr int64_t MaxRow = 65535;

// The cell records' codes, all below 0x0800, as bits of one table: the walks ask it for every
// record of a sheet.
constexpr uint16_t CellRecordCodes[] = {Codes::LABELSST, Codes::RK, 0x007E, Codes::NUMBER, Codes::MULRK,
                                        Codes::BLANK, Codes::LABEL, Codes::BOOLERR, Codes::FORMULA,
                                        0x0006, 0x0406, Codes::MULBLANK, Codes::RSTRING};
constexpr uint32_t CodeTableSize = 0x0800;
struct CodeBits {
    uint64_t words[CodeTableSize / 64] = {};
    constexpr CodeBits() {
        for (const uint16_t code : CellRecordCodes) words[code / 64] |= uint64_t{1} << (code % 64);
    }
};
constexpr CodeBits CellRecordBits;

bool IsCellRecord(uint16_t code) {
    return code < CodeTableSize && ((CellRecordBits.words[code / 64] >> (code % 64)) & 1) != 0;
}

// Where the scan stands; valid while StreamVersion is the one it started with.
struct SheetScan {
    bool active = false;
    uint64_t version = 0;
    int64_t next = 0;     // the record after the one being handed out
    int64_t end = 0;      // the end of the sheet's substream
    // Where the reader's fronts read records straight up to: the end of the substream or of the
    // stream, whichever comes first, 0 when that is negative. The stream's length stays while
    // StreamVersion does, and cells are handed out only at depth 0, so it holds whenever the
    // scan is active and current.
    int64_t frontEnd = 0;
    int32_t depth = 0;    // embedded substreams entered (a chart's BOF .. EOF)
    // The MULRK or MULBLANK whose columns are being handed out.
    int32_t record = 0;
    int32_t row = 0;
    int32_t firstCol = 0;
    int32_t columns = 0;  // how many it holds
    int32_t done = 0;     // how many were handed out
    int32_t lastCol = 0;  // the column handed out last
    // The MULRK's first entry (XF, RK value), for a MULRK lying whole in the stream and holding
    // its row and column; -1 for any other record.
    int64_t mulRkEntries = -1;
    // xlsScanCellAgrees: the sheet's used range, the cell checked last, the verdict so far.
    int32_t sheet = 0;
    int64_t rangeFirstRow = 0, rangeLastRow = -1, rangeFirstCol = 0, rangeLastCol = -1;
    int64_t previousRow = -1, previousCol = -1;
    bool agrees = true;
    // What the view of xlsNextCellText points into when the text is not in the stream: the
    // digits of a number, or a text value decoding made.
    char digits[RealTextMax] = {};
    std::string text;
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
                                             int64_t{MulRkEntrySize} * (col - ScannedCellField(record, Fields::CellColumn)));
        LastLookup.outcome = LookupOutcome::MulRkValue;
        LastLookup.recordSize = RecordLength + RecordHeaderSize;
        text = RkValueToText(static_cast<uint32_t>(StreamI32At(CellLocation.MulRkValuePos)));
        return;
    }
    LoadCellRecordData();
    // The outcome a lookup that ends on the record leaves.
    LastLookup.recordSize = RecordLength + RecordHeaderSize;
    const bool endRecord = code == Codes::WINDOW2 || code == Codes::SELECTION || code == Codes::DBCELL;
    LastLookup.outcome = endRecord ? LookupOutcome::EndRecord : LookupOutcome::ExistingRecord;
    if (endRecord) LastLookup.insertPos = record;
    LastLookup.fault = DecodeCellRecord(record, col, text);
}

// Cell record fields, as data offsets.
constexpr int32_t CellXfField = 4;
constexpr int32_t CellValueField = 6;  // RK value, NUMBER's double, LABELSST's string index
constexpr int32_t MulFirstEntry = 4;   // MULRK entries: XF (2), RK value (4); MULBLANK: XF (2)
constexpr int32_t MulBlankEntrySize = 2;

// Little-endian fields read in place; inline wherever they are read (left to itself the
// compiler made a call of the NUMBER's 8-byte read).
[[gnu::always_inline]] inline uint16_t U16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }
[[gnu::always_inline]] inline uint32_t U32(const uint8_t* at) { return U16(at) | (uint32_t{U16(at + 2)} << 16); }
[[gnu::always_inline]] inline double Real(const uint8_t* at) {
    return std::bit_cast<double>(U32(at) | (uint64_t{U32(at + 4)} << 32));
}

// The XF records' number formats and date types met in this scan (a small cache by index).
struct XfEntry {
    int32_t xf = -1;
    int32_t format = 0;
    DateType dateType = DateType::None;
};
constexpr int32_t XfCacheSize = 256;
XfEntry XfCache[XfCacheSize];

const XfEntry& XfOf(int32_t xf) {
    XfEntry& entry = XfCache[static_cast<uint32_t>(xf) % XfCacheSize];
    if (entry.xf != xf) {
        entry.xf = xf;
        entry.dateType = DateType::None;
        entry.format = XfFormat(xf, &entry.dateType);
    }
    return entry;
}

// The record's bytes when it lies wholly inside the stream and holds `needed` data bytes.
const uint8_t* WholeRecord(int32_t record, int32_t needed) {
    if (record < 0) return nullptr;
    const int64_t length = StreamU16At(record + 2);
    if (length < needed || int64_t{record} + RecordHeaderSize + length > WorkbookStream.length) return nullptr;
    return WorkbookStream.bytes.data() + record;
}

// The text made `count` characters at `characters` (an append to the emptied text copies
// without the checks of a replacement).
void SetText(std::string& text, const char* characters, size_t count) {
    text.clear();
    text.append(characters, count);
}

void SetNumber(double value) {
    CellContent.type = CellType::Number;
    CellContent.number = value;
}

// CellContent of column `col` of the usual cell records (RK, NUMBER, LABELSST, BLANK, MULRK,
// MULBLANK) read straight from the stream, as DescribeCellRecord reads them; false for any
// other record, or one too short for its fields, which DescribeCellRecord describes.
bool DescribeDirectly(int32_t record, int32_t col) {
    if (record < 0 || int64_t{record} + RecordHeaderSize > WorkbookStream.length) return false;
    const uint8_t* bytes = WorkbookStream.bytes.data();
    const uint16_t code = U16(bytes + record);
    const uint8_t* r = nullptr;
    int32_t xf = 0;
    CellContent = CellContentState{};
    switch (code) {
        case Codes::RK:
            if ((r = WholeRecord(record, CellValueField + 4)) == nullptr) return false;
            SetNumber(RkValueNumber(U32(r + RecordHeaderSize + CellValueField)));
            xf = U16(r + RecordHeaderSize + CellXfField);
            break;
        case Codes::NUMBER:
            if ((r = WholeRecord(record, CellValueField + 8)) == nullptr) return false;
            SetNumber(Real(r + RecordHeaderSize + CellValueField));
            xf = U16(r + RecordHeaderSize + CellXfField);
            break;
        case Codes::LABELSST:
        case Codes::BLANK:
            if ((r = WholeRecord(record, CellXfField + 2)) == nullptr) return false;
            CellContent.type = code == Codes::BLANK ? CellType::Blank : CellType::Text;
            xf = U16(r + RecordHeaderSize + CellXfField);
            break;
        case Codes::MULRK:
        case Codes::MULBLANK: {
            if ((r = WholeRecord(record, Fields::CellColumn + 2)) == nullptr) return false;
            const bool mulRk = code == Codes::MULRK;
            const int64_t entry = int64_t{record} + RecordHeaderSize + MulFirstEntry +
                                  (int64_t{col} - U16(r + RecordHeaderSize + Fields::CellColumn)) *
                                      (mulRk ? MulRkEntrySize : MulBlankEntrySize);
            if (entry < 0 || entry + (mulRk ? MulRkEntrySize : MulBlankEntrySize) > WorkbookStream.length) return false;
            xf = U16(bytes + entry);
            if (mulRk) SetNumber(RkValueNumber(U32(bytes + entry + 2)));
            else CellContent.type = CellType::Blank;
            break;
        }
        default:
            return false;
    }
    CellContent.xf = xf;
    const XfEntry& format = XfOf(xf);
    CellContent.formatIndex = format.format;
    if (CellContent.type == CellType::Number) CellContent.dateType = format.dateType;
    return true;
}

// The text and LastError of column `col` of the cell record at `record` for the usual cell
// records, read straight from the stream with the lookup state value decoding leaves; false
// where value decoding must give them (any other record, a short one, a string that is not
// 8-bit inside one SST block).
bool TextDirectly(int32_t record, int32_t col, std::string& text) {
    if (record < 0 || int64_t{record} + RecordHeaderSize > WorkbookStream.length) return false;
    const uint8_t* bytes = WorkbookStream.bytes.data();
    const uint16_t code = U16(bytes + record);
    const uint8_t* r = nullptr;
    char digits[RealTextMax];
    switch (code) {
        case Codes::RK:
            if ((r = WholeRecord(record, CellValueField + 4)) == nullptr) return false;
            SetText(text, digits, static_cast<size_t>(RkValueToChars(U32(r + RecordHeaderSize + CellValueField), digits)));
            break;
        case Codes::NUMBER:
            if ((r = WholeRecord(record, CellValueField + 8)) == nullptr) return false;
            SetText(text, digits, static_cast<size_t>(RealToChars(Real(r + RecordHeaderSize + CellValueField), digits)));
            break;
        case Codes::LABELSST: {
            if ((r = WholeRecord(record, CellValueField + 4)) == nullptr) return false;
            const SstSpan* found = SharedStringSpan(U32(r + RecordHeaderSize + CellValueField));
            if (found == nullptr) return false;
            const SstSpan span = *found;
            const char* characters = reinterpret_cast<const char*>(bytes + span.characters);
            if (!Utf8Texts || span.ascii) {
                SetText(text, characters, static_cast<size_t>(span.count));
            } else {
                text.clear();  // each 8-bit character is the code point of its value
                for (int32_t i = 0; i < span.count; ++i) AppendUtf8(text, static_cast<uint8_t>(characters[i]));
            }
            break;
        }
        case Codes::BLANK:
            if ((r = WholeRecord(record, CellXfField + 2)) == nullptr) return false;
            text.clear();
            LastError = "#BLANK";
            break;
        case Codes::MULRK: {
            if ((r = WholeRecord(record, CellXfField + 2)) == nullptr) return false;
            const int64_t value = int64_t{record} + RecordHeaderSize + MulRkFirstValue +
                                  int64_t{MulRkEntrySize} * (col - U16(r + RecordHeaderSize + Fields::CellColumn));
            if (value < 0 || value + 4 > WorkbookStream.length) return false;
            SetText(text, digits, static_cast<size_t>(RkValueToChars(U32(bytes + value), digits)));
            LastLookup = LookupResult{};
            LastLookup.outcome = LookupOutcome::MulRkValue;
            LastLookup.recordSize = U16(r + 2) + RecordHeaderSize;
            CellLocation.MulRkValuePos = static_cast<int32_t>(value);
            RecordStart = record;
            CellLocation.CellRecordPos = record;
            CellLocation.CellXf = U16(r + RecordHeaderSize + CellXfField);
            return true;
        }
        default:
            return false;
    }
    LastLookup = LookupResult{};
    LastLookup.outcome = LookupOutcome::ExistingRecord;
    LastLookup.recordSize = U16(r + 2) + RecordHeaderSize;
    RecordStart = record;
    CellLocation.CellRecordPos = record;
    CellLocation.CellXf = U16(r + RecordHeaderSize + CellXfField);
    return true;
}

void TextForScan(int32_t record, int32_t col, std::string& text) {
    if (!TextDirectly(record, col, text)) DecodeForScan(record, col, text);
}

// Out of line: the reader's usual steps come here only for a record they do not read straight.
[[gnu::noinline]] int32_t HandOut(int32_t record, int32_t row, int32_t col, int32_t& rowOut, int32_t& colOut, std::string_view* text) {
    rowOut = row;
    colOut = col;
    Scan.lastCol = col;
    CellLocation.CellRecordPos = record;
    if (text != nullptr) {
        TextForScan(record, col, Scan.text);
        *text = Scan.text;
    }
    if (!DescribeDirectly(record, col)) DescribeCellRecord(record, col);
    return 1;
}

// The description every field of which a cell's description sets anew; copied from here in
// whole words (the compiler clears a fresh one byte by byte).
const CellContentState NoCellContent{};

// The lookup state value decoding leaves for a cell record it read as the cell's own.
[[gnu::always_inline]] inline void LeaveLookupOn(int32_t record, const uint8_t* r, LookupOutcome outcome) {
    LastLookup = LookupResult{};
    LastLookup.outcome = outcome;
    LastLookup.recordSize = U16(r + 2) + RecordHeaderSize;
    RecordStart = record;
    CellLocation.CellRecordPos = record;
    CellLocation.CellXf = U16(r + RecordHeaderSize + CellXfField);
}

// A description's last step, the XF's number format (and a number's date type), once the
// cache does not hold the XF yet: out of line, so that the usual cell's steps make no call.
[[gnu::noinline]] int32_t FinishWithNewXf(int32_t xf) {
    const XfEntry& format = XfOf(xf);
    CellContent.formatIndex = format.format;
    if (CellContent.type == CellType::Number) CellContent.dateType = format.dateType;
    return 1;
}

// CellContent finished with the number format of its XF, from the cache, and 1 for the cell.
template <bool number>
int32_t FinishDescription(CellContentState& content, int32_t xf) {
    const XfEntry& format = XfCache[static_cast<uint32_t>(xf) % XfCacheSize];
    if (format.xf != xf) return FinishWithNewXf(xf);
    content.formatIndex = format.format;
    if constexpr (number) content.dateType = format.dateType;
    return 1;
}

// CellContent of a cell that is a number, or of another type, with XF `xf`; 1 for the cell.
int32_t DescribeNumber(double value, int32_t xf) {
    CellContentState& content = CellContent;
    content = NoCellContent;
    content.type = CellType::Number;
    content.number = value;
    content.xf = xf;
    return FinishDescription<true>(content, xf);
}

int32_t DescribeOther(CellType type, int32_t xf) {
    CellContentState& content = CellContent;
    content = NoCellContent;
    content.type = type;
    content.xf = xf;
    return FinishDescription<false>(content, xf);
}

// Column `col` of an RK, NUMBER, LABELSST, BLANK, MULRK or MULBLANK record lying whole in the
// stream at `r`, described and given its text in one reading of its fields: the same
// CellContent, text, LastError and lookup state as DescribeDirectly and TextDirectly leave.
// False, with nothing changed, for any other record and wherever those two would not read the
// record straight from the stream (too short for its fields, a string that is not 8-bit inside
// one SST block, a MULBLANK's text).
bool HandOutDirectly(int32_t record, const uint8_t* r, int32_t col, std::string_view* text) {
    const uint16_t code = U16(r);
    const uint16_t length = U16(r + 2);
    const uint8_t* data = r + RecordHeaderSize;
    switch (code) {
        case Codes::RK: {
            if (length < CellValueField + 4) return false;
            const uint32_t rk = U32(data + CellValueField);
            DescribeNumber(RkValueNumber(rk), U16(data + CellXfField));
            if (text == nullptr) return true;
            *text = std::string_view(Scan.digits, static_cast<size_t>(RkValueToChars(rk, Scan.digits)));
            LeaveLookupOn(record, r, LookupOutcome::ExistingRecord);
            return true;
        }
        case Codes::NUMBER: {
            if (length < CellValueField + 8) return false;
            const double value = Real(data + CellValueField);
            DescribeNumber(value, U16(data + CellXfField));
            if (text == nullptr) return true;
            *text = std::string_view(Scan.digits, static_cast<size_t>(RealToChars(value, Scan.digits)));
            LeaveLookupOn(record, r, LookupOutcome::ExistingRecord);
            return true;
        }
        case Codes::LABELSST: {
            if (length < CellXfField + 2) return false;
            if (text != nullptr) {
                if (length < CellValueField + 4) return false;
                const SstSpan* found = SharedStringSpan(U32(data + CellValueField));
                if (found == nullptr) return false;
                const SstSpan span = *found;
                const char* characters = reinterpret_cast<const char*>(WorkbookStream.bytes.data() + span.characters);
                if (!Utf8Texts || span.ascii) {
                    *text = std::string_view(characters, static_cast<size_t>(span.count));
                } else {
                    Scan.text.clear();  // each 8-bit character is the code point of its value
                    for (int32_t i = 0; i < span.count; ++i) AppendUtf8(Scan.text, static_cast<uint8_t>(characters[i]));
                    *text = Scan.text;
                }
                LeaveLookupOn(record, r, LookupOutcome::ExistingRecord);
            }
            DescribeOther(CellType::Text, U16(data + CellXfField));
            return true;
        }
        case Codes::BLANK:
            if (length < CellXfField + 2) return false;
            if (text != nullptr) {
                *text = {};
                LastError = "#BLANK";
                LeaveLookupOn(record, r, LookupOutcome::ExistingRecord);
            }
            DescribeOther(CellType::Blank, U16(data + CellXfField));
            return true;
        case Codes::MULRK: {
            if (length < (text != nullptr ? CellXfField + 2 : Fields::CellColumn + 2)) return false;
            const int64_t entry = int64_t{record} + RecordHeaderSize + MulFirstEntry +
                                  (int64_t{col} - U16(data + Fields::CellColumn)) * MulRkEntrySize;
            if (entry < 0 || entry + MulRkEntrySize > WorkbookStream.length) return false;
            const uint8_t* at = WorkbookStream.bytes.data() + entry;
            const uint32_t rk = U32(at + 2);
            DescribeNumber(RkValueNumber(rk), U16(at));
            if (text == nullptr) return true;
            *text = std::string_view(Scan.digits, static_cast<size_t>(RkValueToChars(rk, Scan.digits)));
            LeaveLookupOn(record, r, LookupOutcome::MulRkValue);
            CellLocation.MulRkValuePos = static_cast<int32_t>(entry + 2);
            return true;
        }
        case Codes::MULBLANK: {
            if (text != nullptr || length < Fields::CellColumn + 2) return false;
            const int64_t entry = int64_t{record} + RecordHeaderSize + MulFirstEntry +
                                  (int64_t{col} - U16(data + Fields::CellColumn)) * MulBlankEntrySize;
            if (entry < 0 || entry + MulBlankEntrySize > WorkbookStream.length) return false;
            DescribeOther(CellType::Blank, U16(WorkbookStream.bytes.data() + entry));
            return true;
        }
        default:
            return false;
    }
}

// Hands out column `col` of the cell record at `record`: straight from the stream when the
// record lies whole in it, else through value decoding and the description of any record.
int32_t HandOutCell(int32_t record, int32_t row, int32_t col, int32_t& rowOut, int32_t& colOut, std::string_view* text) {
    if (record >= 0) {
        const int64_t length = StreamU16At(record + 2);
        if (int64_t{record} + RecordHeaderSize + length <= WorkbookStream.length) {
            const uint8_t* r = WorkbookStream.bytes.data() + record;
            CellLocation.CellRecordPos = record;
            if (HandOutDirectly(record, r, col, text)) {
                rowOut = row;
                colOut = col;
                Scan.lastCol = col;
                return 1;
            }
        }
    }
    return HandOut(record, row, col, rowOut, colOut, text);
}

// Whether a lookup of (row, col) ends on the record at `at` (for a MULBLANK: finds no record
// of its own and the MULBLANK covering the column).
bool LookupEndsOn(int32_t sheet, int32_t row, int32_t col, uint16_t code, int32_t at) {
    LocateAndDecodeCell(sheet, row, col);
    const LookupOutcome outcome = LastLookup.outcome;
    return code == Codes::MULBLANK
               ? outcome != LookupOutcome::Refused && outcome != LookupOutcome::ExistingRecord &&
                     outcome != LookupOutcome::MulRkValue && LastLookup.mulBlankPos == at
               : (outcome == LookupOutcome::ExistingRecord || outcome == LookupOutcome::MulRkValue) &&
                     CellLocation.CellRecordPos == at;
}

}  // namespace

int32_t xlsScanSheet(int32_t sheet) {
    LastError.clear();
    Scan = SheetScan{};
    for (XfEntry& entry : XfCache) entry = XfEntry{};
    if (sheet < 1 || sheet > SheetCount) return fail("Sheet index too big");
    const SheetRow& table = SheetTable[sheet];
    Scan.active = true;
    Scan.version = StreamVersion;
    Scan.sheet = sheet;
    Scan.rangeFirstRow = table.firstRow;
    Scan.rangeLastRow = std::min<int64_t>(int64_t{table.rowLimit} - 1, MaxRow);
    Scan.rangeFirstCol = table.firstCol;
    Scan.rangeLastCol = std::min<int64_t>(int64_t{table.colLimit} - 1, MaxColumn);
    // From just past the BOF record (by its own length) to the end of the EOF record, or to
    // the stream's end for a sheet whose EOF the parser never met.
    Scan.next = int64_t{table.bofOffset} + RecordHeaderSize + StreamU16At(table.bofOffset + 2);
    Scan.end = table.length > 0 ? int64_t{table.bofOffset} + table.length : WorkbookStream.length;
    Scan.frontEnd = std::max<int64_t>(0, std::min<int64_t>(Scan.end, WorkbookStream.length));
    return 0;
}

int32_t xlsScanAgreesWithLookups(int32_t sheet) {
    LastError.clear();
    if (sheet < 1 || sheet > SheetCount) return fail("Sheet index too big");
    // The sheet's range as locals: the lookups below may change SheetTable, never these.
    const SheetRow& table = SheetTable[sheet];
    const int64_t firstRow = table.firstRow, firstCol = table.firstCol;
    const int64_t lastRow = std::min<int64_t>(int64_t{table.rowLimit} - 1, MaxRow);
    const int64_t lastCol = std::min<int64_t>(int64_t{table.colLimit} - 1, MaxColumn);
    int64_t pos = int64_t{table.bofOffset} + RecordHeaderSize + StreamU16At(table.bofOffset + 2);
    const int64_t end = table.length > 0 ? int64_t{table.bofOffset} + table.length : WorkbookStream.length;
    int32_t depth = 0;
    // Cells inside the range as row * 256 + column (every column of the range is below 256):
    // the cell checked last, and the row block whose first cell the lookup has confirmed.
    int64_t previousCell = -1;
    int64_t checkedBlock = -1;
    // Headers are read in place, as the one-pass reader reads them.
    const uint8_t* bytes = WorkbookStream.bytes.data();
    const int64_t streamLength = WorkbookStream.length;
    const int64_t limit = std::min<int64_t>(end, streamLength);
    while (pos + RecordHeaderSize <= limit) {
        const int64_t at = pos;
        uint16_t code = 0, length = 0;
        if (at >= 0) {
            code = U16(bytes + at);
            length = U16(bytes + at + 2);
        }
        pos = at + RecordHeaderSize + length;
        // The usual records of one cell, holding their row and column inside the stream.
        const bool single = code == Codes::NUMBER || code == Codes::RK || code == Codes::LABELSST || code == Codes::BLANK;
        if (single && depth == 0 && length >= Fields::CellColumn + 2 && at + RecordHeaderSize + Fields::CellColumn + 2 <= streamLength) {
            const uint32_t row = U16(bytes + at + RecordHeaderSize + Fields::CellRow);
            const int64_t col = U16(bytes + at + RecordHeaderSize + Fields::CellColumn);
            if (row < firstRow || row > lastRow || col < firstCol || col > lastCol) continue;
            const int64_t cell = int64_t{row} * 256 + col;
            if (cell <= previousCell) return 0;
            previousCell = cell;
            if (row / RowsPerBlock != checkedBlock) {
                if (!LookupEndsOn(sheet, static_cast<int32_t>(row), static_cast<int32_t>(col), code, static_cast<int32_t>(at))) {
                    LastError.clear();
                    return 0;
                }
                checkedBlock = row / RowsPerBlock;
            }
            continue;
        }
        if (code == Codes::BOF) {
            ++depth;
            continue;
        }
        if (code == Codes::EOF_) {
            if (depth-- == 0) break;
            continue;
        }
        if (depth > 0 || !IsCellRecord(code)) continue;
        const auto record = static_cast<int32_t>(at);
        // Row and column in place when the record holds them inside the stream.
        const bool whole = length >= Fields::CellColumn + 2 && at + RecordHeaderSize + Fields::CellColumn + 2 <= streamLength;
        const uint32_t row = whole ? U16(bytes + at + RecordHeaderSize + Fields::CellRow) : ScannedCellField(record, Fields::CellRow);
        if (row < firstRow || row > lastRow) continue;
        const int64_t first = whole ? U16(bytes + at + RecordHeaderSize + Fields::CellColumn) : ScannedCellField(record, Fields::CellColumn);
        const int64_t from = std::max(first, firstCol), to = std::min(first + ColumnsOf(code, length) - 1, lastCol);
        if (from > to) continue;
        // The columns in the range ascend within the record: only its first can fall behind the
        // cell before, and only the first can start a new row block.
        const int64_t cell = int64_t{row} * 256 + from;
        if (cell <= previousCell) return 0;
        previousCell = cell + (to - from);
        const int64_t block = row / RowsPerBlock;
        if (block != checkedBlock) {
            if (!LookupEndsOn(sheet, static_cast<int32_t>(row), static_cast<int32_t>(from), code, record)) {
                LastError.clear();
                return 0;
            }
            checkedBlock = block;
        }
    }
    LastError.clear();
    return 1;
}

int32_t xlsScanCellAgrees() {
    if (!Scan.active || Scan.done == 0 || Scan.version != StreamVersion) return 0;
    if (!Scan.agrees) return 0;
    const int64_t row = Scan.row, col = Scan.lastCol;
    if (row < Scan.rangeFirstRow || row > Scan.rangeLastRow || col < Scan.rangeFirstCol || col > Scan.rangeLastCol) return 1;
    if (row < Scan.previousRow || (row == Scan.previousRow && col <= Scan.previousCol)) return Scan.agrees = false, 0;
    if (Scan.previousRow < 0 || row / RowsPerBlock != Scan.previousRow / RowsPerBlock) {
        // The lookup leaves what the reader gave for this cell as it was.
        const std::string error = LastError;
        const CellContentState content = CellContent;
        const CellLocationState location = CellLocation;
        const LookupResult lookup = LastLookup;
        const int32_t recordStart = RecordStart;
        Scan.agrees = LookupEndsOn(Scan.sheet, Scan.row, Scan.lastCol, StreamU16At(Scan.record), Scan.record);
        LastError = error;
        CellContent = content;
        CellLocation = location;
        LastLookup = lookup;
        RecordStart = recordStart;
        if (!Scan.agrees) return 0;
    }
    Scan.previousRow = row, Scan.previousCol = col;
    return 1;
}

int32_t xlsScannedCellText(std::string& text) {
    LastError.clear();
    text.clear();
    if (!Scan.active || Scan.done == 0) return fail("No sheet scan started");
    if (Scan.version != StreamVersion) return fail("Sheet changed during the scan");
    TextForScan(Scan.record, Scan.lastCol, text);
    CellLocation.CellRecordPos = Scan.record;
    return 0;
}

int32_t xlsScannedCellTextView(std::string_view& text) {
    LastError.clear();
    text = {};
    if (!Scan.active || Scan.done == 0) return fail("No sheet scan started");
    if (Scan.version != StreamVersion) return fail("Sheet changed during the scan");
    // A LABELSST lying whole in the stream whose string is 8-bit inside one SST block: viewed
    // where it lies, with the lookup state TextDirectly leaves. Anything else as
    // xlsScannedCellText makes it, into the reader's own text.
    if (const uint8_t* r = WholeRecord(Scan.record, CellValueField + 4); r != nullptr && U16(r) == Codes::LABELSST) {
        const SstSpan* found = SharedStringSpan(U32(r + RecordHeaderSize + CellValueField));
        if (found != nullptr && (!Utf8Texts || found->ascii)) {
            text = std::string_view(reinterpret_cast<const char*>(WorkbookStream.bytes.data() + found->characters),
                                    static_cast<size_t>(found->count));
            LeaveLookupOn(Scan.record, r, LookupOutcome::ExistingRecord);
            return 0;
        }
    }
    TextForScan(Scan.record, Scan.lastCol, Scan.text);
    CellLocation.CellRecordPos = Scan.record;
    text = Scan.text;
    return 0;
}

namespace {

// The walk to the next cell record, and every case the front below leaves to it.
int32_t NextCellWalk(int32_t& row, int32_t& col, std::string_view* text) {
    if (!Scan.active) return fail("No sheet scan started");
    if (Scan.version != StreamVersion) {
        Scan.active = false;
        return fail("Sheet changed during the scan");
    }
    if (Scan.done < Scan.columns) {
        const int32_t j = Scan.done++;
        return HandOutCell(Scan.record, Scan.row, Scan.firstCol + j, row, col, text);
    }
    // Every step passes at least a record header, so the walk ends on any input. Headers are
    // read in place: the loop runs while a whole header lies inside the stream.
    const uint8_t* bytes = WorkbookStream.bytes.data();
    const int64_t streamLength = WorkbookStream.length;
    const int64_t limit = std::min<int64_t>(Scan.end, streamLength);
    int64_t next = Scan.next;
    while (next + RecordHeaderSize <= limit) {
        const int64_t at = next;
        uint16_t code = 0, length = 0;
        if (at >= 0) {
            code = U16(bytes + at);
            length = U16(bytes + at + 2);
        }
        next = at + RecordHeaderSize + length;
        // The usual records of one cell, lying whole in the stream, straight to their cell.
        const bool single = code == Codes::NUMBER || code == Codes::RK || code == Codes::LABELSST || code == Codes::BLANK;
        if (single && Scan.depth == 0 && length >= Fields::CellColumn + 2 && next <= streamLength) {
            const uint8_t* r = bytes + at;
            const auto record = static_cast<int32_t>(at);
            Scan.next = next;
            Scan.record = record;
            Scan.row = U16(r + RecordHeaderSize + Fields::CellRow);
            Scan.firstCol = U16(r + RecordHeaderSize + Fields::CellColumn);
            Scan.columns = 1;
            Scan.done = 1;
            Scan.mulRkEntries = -1;
            CellLocation.CellRecordPos = record;
            if (!HandOutDirectly(record, r, Scan.firstCol, text)) return HandOut(record, Scan.row, Scan.firstCol, row, col, text);
            row = Scan.row;
            col = Scan.lastCol = Scan.firstCol;
            return 1;
        }
        if (code == Codes::BOF) {
            ++Scan.depth;
        } else if (code == Codes::EOF_) {
            if (Scan.depth == 0) break;
            --Scan.depth;
        } else if (Scan.depth == 0 && IsCellRecord(code)) {
            const int32_t columns = ColumnsOf(code, length);
            if (columns == 0) continue;
            const auto record = static_cast<int32_t>(at);
            Scan.next = next;
            Scan.record = record;
            // Row and column in place; a record too short for them reads them as the scan does.
            const bool whole = length >= Fields::CellColumn + 2;
            Scan.row = whole ? StreamU16At(record + RecordHeaderSize) : ScannedCellField(record, Fields::CellRow);
            Scan.firstCol = whole ? StreamU16At(record + RecordHeaderSize + Fields::CellColumn) : ScannedCellField(record, Fields::CellColumn);
            Scan.columns = columns;
            Scan.done = 1;
            const bool entries = code == Codes::MULRK && whole && next <= streamLength;
            Scan.mulRkEntries = entries ? at + RecordHeaderSize + MulFirstEntry : -1;
            return HandOutCell(record, Scan.row, Scan.firstCol, row, col, text);
        }
    }
    Scan.next = next;
    Scan.active = false;
    return 0;
}

// The walk, with the text copied into the caller's string when one is given.
int32_t Walked(int32_t& row, int32_t& col, std::string_view* view, std::string* into) {
    if (into == nullptr) return NextCellWalk(row, col, view);
    std::string_view walked;
    const int32_t status = NextCellWalk(row, col, &walked);
    if (status > 0) {
        into->clear();  // then an append, which within the text's capacity only copies
        into->append(walked.data(), walked.size());
    }
    return status;
}

// A number's text, written by `write` (RealToChars, RkValueToChars) straight into the caller's
// string when one is given, else into the scan's own buffer for the view. The string is first
// made RealTextMax characters long by one append of a constant length, which copies without a
// call, and then cut to the text, so its digits are never copied again.
constexpr char NumberRoom[RealTextMax] = {};
template <typename Write>
void PutNumberText(std::string_view* view, std::string* into, Write write) {
    if (into != nullptr) {
        into->clear();
        into->append(NumberRoom, RealTextMax);
        into->resize(static_cast<size_t>(write(into->data())));
    } else {
        *view = std::string_view(Scan.digits, static_cast<size_t>(write(Scan.digits)));
    }
}

// The first column of the cell record at `record`, handed out through HandOut, with the text
// copied into the caller's string when one is given.
int32_t HandOutCopied(int32_t record, int32_t& row, int32_t& col, std::string_view* view, std::string* into) {
    if (into == nullptr) return HandOut(record, Scan.row, Scan.firstCol, row, col, view);
    std::string_view handed;
    HandOut(record, Scan.row, Scan.firstCol, row, col, &handed);
    into->clear();
    into->append(handed.data(), handed.size());
    return 1;
}

// A shared string's text, its 8-bit characters as they are or each as the UTF-8 of its code
// point (Utf8Texts): into the caller's string when one is given, else viewed where it lies or
// in the scan's own text.
void PutSharedString(const SstSpan& span, std::string_view* view, std::string* into) {
    const char* characters = reinterpret_cast<const char*>(WorkbookStream.bytes.data() + span.characters);
    const auto count = static_cast<size_t>(span.count);
    if (!Utf8Texts || span.ascii) {
        if (into == nullptr) {
            *view = std::string_view(characters, count);
        } else {
            into->clear();
            into->append(characters, count);
        }
        return;
    }
    std::string& text = into != nullptr ? *into : Scan.text;
    text.clear();
    for (size_t i = 0; i < count; ++i) AppendUtf8(text, static_cast<uint8_t>(characters[i]));
    if (into == nullptr) *view = Scan.text;
}

// The next column of the MULRK being handed out, whose entry (XF, RK value) lies whole in the
// stream at `entry`, handed out and described; 1 for the cell.
int32_t DescribeMulRkColumn(const uint8_t* entry, int32_t& row, int32_t& col) {
    const int32_t column = Scan.firstCol + Scan.done++;
    Scan.lastCol = column;
    CellLocation.CellRecordPos = Scan.record;
    row = Scan.row;
    col = column;
    CellContentState& content = CellContent;
    content = NoCellContent;
    content.type = CellType::Number;
    content.number = RkValueNumber(U32(entry + 2));
    content.xf = U16(entry);
    return FinishDescription<true>(content, content.xf);
}

// The scan moved onto the MULRK at `at` (data at `data`, `length` data bytes), the record after
// it at `next`, with none of its columns handed out yet; true when its first entry lies whole in
// the stream, where Scan.mulRkEntries points.
[[gnu::always_inline]] inline bool TakeMulRk(int64_t at, int64_t next, const uint8_t* data, uint16_t length) {
    Scan.next = next;
    Scan.record = static_cast<int32_t>(at);
    Scan.row = U16(data + Fields::CellRow);
    Scan.firstCol = U16(data + Fields::CellColumn);
    Scan.columns = ColumnsOf(Codes::MULRK, length);
    Scan.done = 0;
    Scan.mulRkEntries = at + RecordHeaderSize + MulFirstEntry;
    if (Scan.mulRkEntries + MulRkEntrySize <= WorkbookStream.length) return true;
    Scan.done = 1;
    return false;
}

// The scan moved onto the record of one cell at `at` (data at `data`), the record after it at
// `next`; the cell's row and column handed out.
void TakeSingleCell(int64_t at, int64_t next, const uint8_t* data, int32_t& row, int32_t& col) {
    const auto record = static_cast<int32_t>(at);
    Scan.next = next;
    Scan.record = record;
    Scan.row = U16(data + Fields::CellRow);
    Scan.firstCol = U16(data + Fields::CellColumn);
    Scan.mulRkEntries = -1;
    Scan.columns = 1;
    Scan.done = 1;
    Scan.lastCol = Scan.firstCol;
    CellLocation.CellRecordPos = record;
    row = Scan.row;
    col = Scan.firstCol;
}

// The column of the MULRK record being handed out whose entry (XF, RK value) lies whole in the
// stream at `entry`: described and given its text, as HandOutDirectly does.
int32_t MulRkColumn(int64_t entry, int32_t& row, int32_t& col, std::string_view* view, std::string* into) {
    const uint8_t* at = WorkbookStream.bytes.data() + entry;
    DescribeMulRkColumn(at, row, col);
    const uint32_t rk = U32(at + 2);
    PutNumberText(view, into, [rk](char* out) { return RkValueToChars(rk, out); });
    LeaveLookupOn(Scan.record, WorkbookStream.bytes.data() + Scan.record, LookupOutcome::MulRkValue);
    CellLocation.MulRkValuePos = static_cast<int32_t>(entry + 2);
    return 1;
}

// The next cell with its text, to `view` or `into`. The usual records lying whole in the stream
// (NUMBER, RK, LABELSST, BLANK, MULRK and the further columns of a MULRK) are described, and
// given their texts, right here, each on a path of its own, as HandOutDirectly does; every other
// case, and every one where HandOutDirectly would not read the record straight, goes to the walk
// before anything is changed. Kept out of xlsNextCell, which then needs no frame of its own for
// the form it does not take.
[[gnu::noinline]] int32_t NextCell(int32_t& row, int32_t& col, std::string_view* view, std::string* into) {
    LastError.clear();
    if (!Scan.active || Scan.version != StreamVersion) return Walked(row, col, view, into);
    const int64_t streamLength = WorkbookStream.length;
    const uint8_t* bytes = WorkbookStream.bytes.data();
    if (Scan.done < Scan.columns) {
        // A further column of a MULRK: its entry follows the one before. The record also holds
        // its first XF, which the lookup state takes, as HandOutDirectly requires.
        const int64_t entry = Scan.mulRkEntries + int64_t{MulRkEntrySize} * Scan.done;
        if (Scan.mulRkEntries < 0 || entry + MulRkEntrySize > streamLength || U16(bytes + Scan.record + 2) < CellXfField + 2)
            return Walked(row, col, view, into);
        return MulRkColumn(entry, row, col, view, into);
    }
    // A negative position compares as a large one: to the walk.
    const int64_t at = Scan.next;
    if (static_cast<uint64_t>(at) + RecordHeaderSize > static_cast<uint64_t>(Scan.frontEnd))
        return Walked(row, col, view, into);
    const uint8_t* r = bytes + at;
    const uint16_t code = U16(r), length = U16(r + 2);
    const int64_t next = at + RecordHeaderSize + length;
    const uint8_t* data = r + RecordHeaderSize;
    if (next > streamLength) return Walked(row, col, view, into);
    switch (code) {
        case Codes::NUMBER: {
            if (length < CellValueField + 8) break;
            TakeSingleCell(at, next, data, row, col);
            const double value = Real(data + CellValueField);
            DescribeNumber(value, U16(data + CellXfField));
            PutNumberText(view, into, [value](char* out) { return RealToChars(value, out); });
            LeaveLookupOn(static_cast<int32_t>(at), r, LookupOutcome::ExistingRecord);
            return 1;
        }
        case Codes::RK: {
            if (length < CellValueField + 4) break;
            TakeSingleCell(at, next, data, row, col);
            const uint32_t rk = U32(data + CellValueField);
            DescribeNumber(RkValueNumber(rk), U16(data + CellXfField));
            PutNumberText(view, into, [rk](char* out) { return RkValueToChars(rk, out); });
            LeaveLookupOn(static_cast<int32_t>(at), r, LookupOutcome::ExistingRecord);
            return 1;
        }
        case Codes::LABELSST: {
            if (length < CellValueField + 4) break;
            const SstSpan* span = SharedStringSpan(U32(data + CellValueField));
            if (span == nullptr) break;
            TakeSingleCell(at, next, data, row, col);
            DescribeOther(CellType::Text, U16(data + CellXfField));
            PutSharedString(*span, view, into);
            LeaveLookupOn(static_cast<int32_t>(at), r, LookupOutcome::ExistingRecord);
            return 1;
        }
        case Codes::BLANK:
            if (length < CellXfField + 2) break;
            TakeSingleCell(at, next, data, row, col);
            DescribeOther(CellType::Blank, U16(data + CellXfField));
            if (into != nullptr) into->clear();
            else *view = {};
            LastError = "#BLANK";
            LeaveLookupOn(static_cast<int32_t>(at), r, LookupOutcome::ExistingRecord);
            return 1;
        case Codes::MULRK:
            if (length < CellXfField + 2) break;
            if (TakeMulRk(at, next, data, length)) return MulRkColumn(Scan.mulRkEntries, row, col, view, into);
            return HandOutCopied(static_cast<int32_t>(at), row, col, view, into);
        default:
            break;
    }
    return Walked(row, col, view, into);
}

// The next cell without its text: the same CellContent and scan state as NextCell, without the
// text and the lookup state that goes with it. Each usual record (a NUMBER, RK, LABELSST, BLANK
// or MULRK lying whole in the stream, a MULRK's further columns) is read on a path of its own
// that ends in the walk, the XF cache's filling or nothing, never in a call it returns from, so
// that the usual cell saves few registers.
[[gnu::noinline]] int32_t NextTypedCell(int32_t& row, int32_t& col) {
    LastError.clear();
    if (!Scan.active || Scan.version != StreamVersion) return NextCellWalk(row, col, nullptr);
    const int64_t streamLength = WorkbookStream.length;
    const uint8_t* bytes = WorkbookStream.bytes.data();
    if (Scan.done < Scan.columns) {
        const int64_t entry = Scan.mulRkEntries + int64_t{MulRkEntrySize} * Scan.done;
        if (Scan.mulRkEntries < 0 || entry + MulRkEntrySize > streamLength) return NextCellWalk(row, col, nullptr);
        return DescribeMulRkColumn(bytes + entry, row, col);
    }
    // A negative position compares as a large one: to the walk.
    const int64_t at = Scan.next;
    if (static_cast<uint64_t>(at) + RecordHeaderSize > static_cast<uint64_t>(Scan.frontEnd))
        return NextCellWalk(row, col, nullptr);
    const uint8_t* r = bytes + at;
    const uint16_t code = U16(r), length = U16(r + 2);
    const int64_t next = at + RecordHeaderSize + length;
    const uint8_t* data = r + RecordHeaderSize;
    if (next > streamLength) return NextCellWalk(row, col, nullptr);
    switch (code) {
        case Codes::NUMBER:
            if (length < CellValueField + 8) break;
            TakeSingleCell(at, next, data, row, col);
            return DescribeNumber(Real(data + CellValueField), U16(data + CellXfField));
        case Codes::RK:
            if (length < CellValueField + 4) break;
            TakeSingleCell(at, next, data, row, col);
            return DescribeNumber(RkValueNumber(U32(data + CellValueField)), U16(data + CellXfField));
        case Codes::LABELSST:
        case Codes::BLANK:
            if (length < CellXfField + 2) break;
            TakeSingleCell(at, next, data, row, col);
            return DescribeOther(code == Codes::BLANK ? CellType::Blank : CellType::Text, U16(data + CellXfField));
        case Codes::MULRK:
            if (length < Fields::CellColumn + 2) break;
            if (TakeMulRk(at, next, data, length)) return DescribeMulRkColumn(bytes + Scan.mulRkEntries, row, col);
            return HandOut(static_cast<int32_t>(at), Scan.row, Scan.firstCol, row, col, nullptr);
        default:
            break;
    }
    return NextCellWalk(row, col, nullptr);
}

}  // namespace

int32_t xlsNextCellText(int32_t& row, int32_t& col, std::string_view& text) { return NextCell(row, col, &text, nullptr); }

int32_t xlsNextCell(int32_t& row, int32_t& col, std::string* text) {
    return text == nullptr ? NextTypedCell(row, col) : NextCell(row, col, nullptr, text);
}

}  // namespace kalvex
