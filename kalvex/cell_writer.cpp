// Cell writer: xlsPutCell. The typed text decides the record; the lookup decides where it
// goes; the stream changes only after both are known, so a refused write changes nothing.
//
// Where the record goes, by how the lookup ended:
//   a record of the cell          it is replaced (a FORMULA together with the STRING record
//                                 carrying its text result); shared and array formulas are
//                                 refused, other cells depend on them
//   a MULRK covering the column   an RK value is patched in place; any other value splits it
//   a MULBLANK covering it        the record is split
//   no record                     a new record in front of the first record with a greater
//                                 column, in front of the next row's first cell, or behind the
//                                 row block's last cell; the row needs a ROW record
// A split replaces the MULRK/MULBLANK at its own offset by up to three records in column
// order: the columns before, the new cell, the columns after; a part of one column becomes a
// single RK/BLANK record, so that no cell is ever held by two records.
//
// A write is a plan (kalvex/write_plan.h): planned here, checked by the write guards, which
// refuse what would make a damaged sheet worse (kalvex/write_guards.h), applied by the splice
// with every offset it corrects, confirmed by the guards and taken back when that fails.
#include "kalvex/cell_writer.h"

#include <algorithm>
#include <functional>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "kalvex/cell_locator.h"
#include "kalvex/splice.h"
#include "kalvex/stream_memory.h"
#include "kalvex/workbook.h"
#include "kalvex/write_guards.h"
#include "kalvex/write_plan.h"
#include "numtext/numtext.h"
#include "numtext/utf8.h"

namespace kalvex {

namespace {

// Cell records: header, row, column, XF, then the value.
constexpr int32_t CellFieldsSize = 6;  // row, column, XF
constexpr int32_t BlankRecordSize = RecordHeaderSize + CellFieldsSize;
constexpr int32_t RkRecordSize = BlankRecordSize + 4;
constexpr int32_t NumberRecordSize = BlankRecordSize + 8;
constexpr int32_t BoolErrRecordSize = BlankRecordSize + 2;  // value, error flag
constexpr int32_t LabelFixedSize = BlankRecordSize + 3;  // character count, option flags

// RK value flag bits.
constexpr uint32_t RkIntegerFlag = 2;
constexpr uint32_t RkHundredthsFlags = 3;
// A double held exactly by an RK value has its lower 34 bits clear.
constexpr uint64_t RkDroppedBits = (uint64_t{1} << 34) - 1;
// Negative numbers of the float group are NUMBER records.
constexpr double FloatGroupRkFloor = -1.5E-45;
constexpr int32_t MaxRkDigits = 6;
constexpr uint8_t LabelWideCharacters = 0x01;  // LABEL option flags: 16-bit characters
constexpr int32_t MaxHundredthsDecimals = 2;

// MULRK and MULBLANK: header, row, first column, entries, last column.
constexpr int32_t MulFixedSize = RecordHeaderSize + 6;
constexpr int32_t MulEntriesOffset = RecordHeaderSize + Fields::CellXf;  // the first entry's XF
constexpr int32_t MulBlankEntrySize = 2;  // XF

// ROW records: option flags (bit 7: the row has a format of its own) and the row's XF.
constexpr int32_t RowFlagsField = 12;
constexpr int32_t RowXfField = 14;
constexpr uint16_t RowOwnFormat = 0x0080;
constexpr uint16_t RowXfMask = 0x0FFF;


void PutU16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void PutU32(uint8_t* at, uint32_t value) {
    PutU16(at, value);
    PutU16(at + 2, value >> 16);
}

// A MULRK or MULBLANK record read from the stream.
struct MulRecord {
    int32_t pos = 0;
    uint16_t code = 0;
    uint16_t row = 0;
    uint16_t firstCol = 0;
    int32_t entrySize = 0;
    int32_t count = 0;  // columns it holds

    int32_t entry(int32_t i) const { return pos + MulEntriesOffset + i * entrySize; }
    uint16_t xf(int32_t i) const { return StreamU16At(entry(i)); }
};

MulRecord ReadMulRecord(int32_t pos, int32_t size) {
    MulRecord mul;
    mul.pos = pos;
    mul.code = StreamU16At(pos);
    mul.row = StreamU16At(pos + RecordHeaderSize + Fields::CellRow);
    mul.firstCol = StreamU16At(pos + RecordHeaderSize + Fields::CellColumn);
    mul.entrySize = mul.code == RecordCodes::MULRK ? MulRkEntrySize : MulBlankEntrySize;
    mul.count = size >= MulFixedSize ? (size - MulFixedSize) / mul.entrySize : 0;
    return mul;
}

void AppendU16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void AppendStreamBytes(std::vector<uint8_t>& out, int32_t from, int32_t count) {
    for (int32_t i = 0; i < count; ++i) out.push_back(StreamU8At(from + i));
}

// Appends the columns [from, from + count) of a MULRK/MULBLANK as records: none, a single
// RK/BLANK record with that column's XF (and value), or a shorter MULRK/MULBLANK.
void AppendMulPart(std::vector<uint8_t>& out, const MulRecord& mul, int32_t from, int32_t count) {
    if (count <= 0) return;
    const auto col = static_cast<uint16_t>(mul.firstCol + from);
    const bool rk = mul.code == RecordCodes::MULRK;
    if (count == 1) {
        AppendU16(out, rk ? RecordCodes::RK : RecordCodes::BLANK);
        AppendU16(out, static_cast<uint32_t>((rk ? RkRecordSize : BlankRecordSize) - RecordHeaderSize));
        AppendU16(out, mul.row);
        AppendU16(out, col);
        AppendStreamBytes(out, mul.entry(from), mul.entrySize);  // XF (and RK value)
        return;
    }
    AppendU16(out, mul.code);
    AppendU16(out, static_cast<uint32_t>(MulFixedSize - RecordHeaderSize + count * mul.entrySize));
    AppendU16(out, mul.row);
    AppendU16(out, col);
    AppendStreamBytes(out, mul.entry(from), count * mul.entrySize);
    AppendU16(out, static_cast<uint32_t>(col + count - 1));
}

// The record BuildCellRecord left in RecordBuffer, appended to `out`.
void AppendBuiltRecord(std::vector<uint8_t>& out, int32_t size) {
    // (Into empty bytes, the usual case, an assignment copies without the insertion's moves.)
    if (out.empty()) {
        out.assign(RecordBuffer.begin(), RecordBuffer.begin() + size);
        return;
    }
    out.insert(out.end(), RecordBuffer.begin(), RecordBuffer.begin() + size);
}

// The split of the MULRK/MULBLANK at `pos` around `col`, the new cell taking the XF of its
// column there. Returns false when the record does not hold the column.
bool SplitMulRecord(int32_t pos, int32_t size, uint16_t row, uint16_t col, const CellValue& value,
                    ByteChange& out, int32_t& newCellSize) {
    const MulRecord mul = ReadMulRecord(pos, size);
    const int32_t j = int32_t{col} - mul.firstCol;
    if (mul.row != row || j < 0 || j >= mul.count) return false;
    newCellSize = BuildCellRecord(row, col, mul.xf(j), value);
    out.at = pos;
    out.oldSize = size;
    out.bytes.clear();
    AppendMulPart(out.bytes, mul, 0, j);
    AppendBuiltRecord(out.bytes, newCellSize);
    AppendMulPart(out.bytes, mul, j + 1, mul.count - j - 1);
    return true;
}

}  // namespace

// A text as the LABEL record holds its characters: the bytes as typed with Utf8Texts off;
// with it on, the UTF-8 text's characters as 8-bit bytes when all are U+0000..U+00FF, else as
// UTF-16LE units (a character past U+FFFF as a surrogate pair).
CellValue TextValue(const std::string& text) {
    CellValue value;
    value.kind = ValueKind::Text;
    if (!Utf8Texts) {
        value.text = text;
        return value;
    }
    std::u32string characters;
    char32_t c = 0;
    for (size_t pos = 0; pos < text.size() && NextUtf8(text, pos, c);) characters.push_back(c);
    value.wide = std::any_of(characters.begin(), characters.end(), [](char32_t k) { return k > 0xFF; });
    for (const char32_t k : characters) {
        if (!value.wide) {
            value.text.push_back(static_cast<char>(k));
            continue;
        }
        auto unit = [&value](uint32_t u) {
            value.text.push_back(static_cast<char>(u & 0xFF));
            value.text.push_back(static_cast<char>(u >> 8));
        };
        if (k < 0x10000) {
            unit(k);
        } else {
            unit(0xD800 + ((k - 0x10000) >> 10));
            unit(0xDC00 + ((k - 0x10000) & 0x3FF));
        }
    }
    return value;
}

namespace {

// A plain decimal with more digits than TextToNumber reads: the correctly rounded double in a
// NUMBER record, so that 1234567890123456789 is not stored as 0. One beyond the range of a
// double is kept as the text typed rather than as a number it is not.
CellValue LongDecimalValue(const std::string& text) {
    CellValue value;
    double number = 0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, number);
    if (result.ec == std::errc{} && result.ptr == end && std::isfinite(number)) {
        value.kind = ValueKind::Number;
        value.number = number;
    } else {
        value = TextValue(text);
    }
    return value;
}

}  // namespace

bool IsRkValue(const CellValue& value) {
    return value.kind == ValueKind::RkInteger || value.kind == ValueKind::RkHundredths ||
           value.kind == ValueKind::RkDouble;
}

CellValue ClassifyValue(const std::string& text) {
    CellValue value;
    if (text.empty()) return value;
    // A number is digits with at most one "." and at most one "-", which comes first.
    int32_t dots = 0, minuses = 0;
    bool numeric = true;
    for (size_t i = 0; i < text.size() && numeric; ++i) {
        const char c = text[i];
        if (c == '.') {
            numeric = ++dots == 1;
        } else if (c == '-') {
            numeric = ++minuses == 1 && i == 0;
        } else {
            numeric = c >= '0' && c <= '9';
        }
    }
    if (!numeric) return TextValue(text);

    const auto digits = static_cast<int32_t>(text.size()) - dots - minuses;
    if (digits > TextToNumberDigits) return LongDecimalValue(text);
    const double number = TextToNumber(text);
    const size_t dot = text.find('.');
    value.number = number;
    if (digits > MaxRkDigits) {
        value.kind = ValueKind::Number;
    } else if (dot == std::string::npos) {
        value.kind = ValueKind::RkInteger;
        value.rkValue = static_cast<uint32_t>(RoundToInteger(number)) * 4u + RkIntegerFlag;
    } else if (text.size() - dot - 1 <= MaxHundredthsDecimals) {
        value.kind = ValueKind::RkHundredths;
        value.rkValue = static_cast<uint32_t>(RoundToInteger(number * 100.0)) * 4u + RkHundredthsFlags;
    } else {
        // More decimals than hundredths hold: an RK value only when it keeps the double whole.
        const auto bits = std::bit_cast<uint64_t>(number);
        if (number >= FloatGroupRkFloor && (bits & RkDroppedBits) == 0) {
            value.kind = ValueKind::RkDouble;
            value.rkValue = static_cast<uint32_t>(bits >> 32);
        } else {
            value.kind = ValueKind::Number;
        }
    }
    return value;
}

int32_t BuildCellRecord(uint16_t row, uint16_t col, uint16_t xf, const CellValue& value) {
    uint8_t* record = RecordBuffer.data();
    uint16_t code = RecordCodes::BLANK;
    int32_t size = BlankRecordSize;
    switch (value.kind) {
        case ValueKind::Blank:
            break;
        case ValueKind::RkInteger:
        case ValueKind::RkHundredths:
        case ValueKind::RkDouble:
            code = RecordCodes::RK;
            size = RkRecordSize;
            PutU32(record + BlankRecordSize, value.rkValue);
            break;
        case ValueKind::Number:
            code = RecordCodes::NUMBER;
            size = NumberRecordSize;
            PutU32(record + BlankRecordSize, static_cast<uint32_t>(std::bit_cast<uint64_t>(value.number)));
            PutU32(record + BlankRecordSize + 4, static_cast<uint32_t>(std::bit_cast<uint64_t>(value.number) >> 32));
            break;
        case ValueKind::Boolean:
            code = RecordCodes::BOOLERR;
            size = BoolErrRecordSize;
            record[BlankRecordSize] = static_cast<uint8_t>(value.rkValue != 0);
            record[BlankRecordSize + 1] = 0;  // a boolean, not an error code
            break;
        case ValueKind::Text: {
            const auto n = static_cast<int32_t>(std::min<size_t>(value.text.size(), MaxLabelCharacters));
            code = RecordCodes::LABEL;
            size = LabelFixedSize + n;
            PutU16(record + BlankRecordSize, static_cast<uint32_t>(value.wide ? n / 2 : n));
            // 8-bit or 16-bit characters, no rich text, no extension block
            record[BlankRecordSize + 2] = value.wide ? LabelWideCharacters : 0;
            std::memcpy(record + LabelFixedSize, value.text.data(), static_cast<size_t>(n));
            break;
        }
    }
    PutU16(record, code);
    PutU16(record + 2, static_cast<uint32_t>(size - RecordHeaderSize));
    PutU16(record + RecordHeaderSize + Fields::CellRow, row);
    PutU16(record + RecordHeaderSize + Fields::CellColumn, col);
    PutU16(record + RecordHeaderSize + Fields::CellXf, xf);
    return size;
}

const char* WriteRefusalName(WriteRefusal reason) {
    switch (reason) {
        case WriteRefusal::None: return "None";
        case WriteRefusal::Lookup: return "Lookup";
        case WriteRefusal::SheetIndex: return "SheetIndex";
        case WriteRefusal::RowBeyondSheet: return "RowBeyondSheet";
        case WriteRefusal::TextTooLong: return "TextTooLong";
        case WriteRefusal::InvalidText: return "InvalidText";
        case WriteRefusal::NotFinite: return "NotFinite";
        case WriteRefusal::SharedFormula: return "SharedFormula";
        case WriteRefusal::NoRowRecord: return "NoRowRecord";
        case WriteRefusal::RowTooLong: return "RowTooLong";
        case WriteRefusal::NoPlaceForRecord: return "NoPlaceForRecord";
        case WriteRefusal::SplitMissesColumn: return "SplitMissesColumn";
        case WriteRefusal::ValueOutsideMulRk: return "ValueOutsideMulRk";
        case WriteRefusal::ReplacedOffChain: return "ReplacedOffChain";
        case WriteRefusal::BlocksOverlap: return "BlocksOverlap";
        case WriteRefusal::FieldOutsideRecord: return "FieldOutsideRecord";
        case WriteRefusal::FieldOnRecordHeader: return "FieldOnRecordHeader";
        case WriteRefusal::BehindEarlierRow: return "BehindEarlierRow";
        case WriteRefusal::CellAreaOpen: return "CellAreaOpen";
        case WriteRefusal::WrittenCellLost: return "WrittenCellLost";
        case WriteRefusal::OtherRowMoved: return "OtherRowMoved";
        case WriteRefusal::LaterRecordsLost: return "LaterRecordsLost";
        case WriteRefusal::LastSheetCutBySave: return "LastSheetCutBySave";
    }
    return "?";
}

namespace {

// The new cell's record where the lookup found the cell's record: over it (a FORMULA together
// with the STRING record carrying its text result), or as the RK value inside a MULRK.
bool PlanReplacement(WritePlan& plan, uint16_t xf) {
    const auto row = static_cast<uint16_t>(plan.row), col = static_cast<uint16_t>(plan.col);
    ByteChange& change = plan.addChange();
    if (plan.lookup.outcome == LookupOutcome::MulRkValue) {
        if (IsRkValue(plan.value)) {
            // The MULRK keeps its size, its XF entries and every offset: only the value changes.
            plan.recordSize = BuildCellRecord(row, col, xf, plan.value);
            plan.valueInPlace = true;
            change.at = plan.location.MulRkValuePos;
            change.oldSize = 4;
            change.bytes.assign(RecordBuffer.begin() + BlankRecordSize, RecordBuffer.begin() + BlankRecordSize + 4);
        } else if (!SplitMulRecord(plan.location.CellRecordPos, plan.lookup.recordSize, row, col, plan.value, change,
                                   plan.recordSize)) {
            return plan.refuse(WriteRefusal::SplitMissesColumn, "Cell not found");
        }
    } else {
        if (plan.lookup.formulaSharedOrArray)
            return plan.refuse(WriteRefusal::SharedFormula, "Cell holds a shared or array formula");
        plan.recordSize = BuildCellRecord(row, col, xf, plan.value);
        change.at = plan.location.CellRecordPos;
        change.oldSize = plan.lookup.recordSize + plan.lookup.formulaStringSize;
        AppendBuiltRecord(change.bytes, plan.recordSize);
    }
    return true;
}

// The cell has no record: a new one at the lookup's insertion point, or the split of a
// MULBLANK that already covers the column.
bool PlanNewRecord(WritePlan& plan, uint16_t xf) {
    const auto row = static_cast<uint16_t>(plan.row), col = static_cast<uint16_t>(plan.col);
    const LookupResult& lookup = plan.lookup;
    ByteChange& change = plan.addChange();
    if (lookup.mulBlankPos != 0 &&
        SplitMulRecord(lookup.mulBlankPos, lookup.mulBlankSize, row, col, plan.value, change, plan.recordSize))
        return true;
    // A new cell record belongs to a row that has its ROW record (with GrowSheets on, not in a
    // sheet whose rows have none).
    if (!lookup.rowHasRowRecord && !(GrowSheets && !lookup.indexed && !RowTableOf(plan.sheet).hasRowRecords))
        return plan.refuse(WriteRefusal::NoRowRecord, "Row not defined");
    // The last record before the place claims bytes past it (a damaged block): a record put
    // there would be hidden inside it.
    if (lookup.insertPos <= 0) return plan.refuse(WriteRefusal::NoPlaceForRecord, "Cell not found");
    // With GrowSheets on, a row whose ROW record gives it a format of its own gives it to its new
    // cells.
    if (GrowSheets && lookup.rowHasRowRecord) {
        const int32_t rowRecord = plan.location.RowRecordPos;
        if (StreamU16At(rowRecord + 2) >= RowRecordSize - RecordHeaderSize &&
            (StreamU16At(rowRecord + RecordHeaderSize + RowFlagsField) & RowOwnFormat) != 0)
            xf = StreamU16At(rowRecord + RecordHeaderSize + RowXfField) & RowXfMask;
    }
    plan.recordSize = BuildCellRecord(row, col, xf, plan.value);
    change.at = lookup.insertPos;
    change.oldSize = 0;
    change.bytes.clear();
    AppendBuiltRecord(change.bytes, plan.recordSize);
    plan.insertsRecord = true;
    return true;
}

// Where the lookup just made for the plan began its scan of the row: in an indexed sheet the
// first cell its row path keeps, without INDEX the row's first cell in the table of rows (the
// lookup starts there when the table has one). 0 when neither says.
int32_t ScanStartOf(const WritePlan& plan) {
    if (plan.lookup.indexed) {
        const RowPath& path = Memory.rowPath;
        return path.valid && path.sheet == plan.sheet && path.row == plan.row ? path.firstCell : 0;
    }
    // (The table of rows is built: the lookup just walked it; otherwise RowTableOf builds it.)
    const auto sheet = static_cast<size_t>(plan.sheet);
    const SheetRows& table = plan.sheet >= 1 && sheet < Memory.sheets.size() && Memory.sheets[sheet].built
                                 ? Memory.sheets[sheet]
                                 : RowTableOf(plan.sheet);
    // The entry the lookup found, when it is the row's: the first of the row in the table.
    const size_t hint = table.lastFound;
    if (hint < table.rows.size() && table.rows[hint].row == plan.row && (hint == 0 || table.rows[hint - 1].row < plan.row))
        return table.rows[hint].firstCellPos;
    const auto found = std::lower_bound(table.rows.begin(), table.rows.end(), plan.row,
                                        [](const RowEntry& e, int32_t r) { return e.row < r; });
    return found != table.rows.end() && found->row == plan.row ? found->firstCellPos : 0;
}

int32_t Refuse(const WritePlan& plan) {
    LastWriteRefusal = plan.reason;
    return plan.message != nullptr ? fail(plan.message) : -1;  // a refused lookup left its message
}

// The refusals that a row's missing records or the used range explain.
bool GrowthHelps(const WritePlan& plan) {
    switch (plan.reason) {
        case WriteRefusal::RowBeyondSheet:
        case WriteRefusal::NoRowRecord: return true;
        case WriteRefusal::Lookup:
            return plan.lookup.fault == LookupFault::RowOutOfBounds || plan.lookup.fault == LookupFault::RowNotDefined ||
                   plan.lookup.fault == LookupFault::RowRecordNotFound;
        default: return false;
    }
}

}  // namespace

// GrowSheets: the refused plan's row gets its records first, then the write is planned again on
// the grown sheet; when that write is refused too, the growth is taken back and the first
// refusal stands.
static int32_t GrowAndWrite(WritePlan& plan, int32_t sheet, int32_t row, int32_t col,
                            const std::function<bool(WritePlan&)>& replan) {
    static WritePlan grow;
    grow.clear();
    const std::string firstMessage = LastError;
    const WriteRefusal firstReason = plan.reason;
    const char* const firstText = plan.message;
    const LookupResult firstLookup = plan.lookup;
    const auto refuseAsFirst = [&]() {
        LastWriteRefusal = firstReason;
        LastLookup = firstLookup;
        return firstText != nullptr ? fail(firstText) : fail(firstMessage);
    };
    if (!PlanGrowth(grow, sheet, row, col)) return refuseAsFirst();
    // The growth adds no table rows: the rows as they were are copied back over the same rows.
    const std::vector<SheetRow> tablesBefore(SheetTable.begin(), SheetTable.end());
    const int32_t sizeBefore = streamSize;
    ApplyGrowth(grow);
    const auto takeBackGrowth = [&]() {
        UndoPlan(grow);
        std::copy(tablesBefore.begin(), tablesBefore.end(), SheetTable.begin());
    };
    // The growth may take the stream's size across MiniStreamCutoff.
    if (!SavedCopyKeepsTheLastSheet(sizeBefore)) {
        takeBackGrowth();
        return refuseAsFirst();
    }
    plan.clear();
    if (!replan(plan) || !CheckPlan(plan)) {
        takeBackGrowth();
        return refuseAsFirst();
    }
    WatchPlan(plan);
    ApplyPlan(plan);
    if (!ConfirmPlan(plan)) {
        UndoPlan(plan);
        takeBackGrowth();
        return refuseAsFirst();
    }
    LastError.clear();
    LastWriteRefusal = WriteRefusal::None;
    return plan.recordSize;
}

// The whole write as a plan: the lookup, the bytes replaced and the new ones, the field
// corrections of a size change. Nothing in the stream changes.
bool TypedTextMayBeWritten(WritePlan& plan, int32_t sheet, int32_t row, int32_t col, const std::string& text) {
    plan.sheet = sheet;
    plan.row = row;
    plan.col = col;
    if (sheet < 1 || sheet > SheetCount) return plan.refuse(WriteRefusal::SheetIndex, "Sheet index too big");
    if (row > SheetTable[sheet].rowLimit) return plan.refuse(WriteRefusal::RowBeyondSheet, "Row not found");
    if (Utf8Texts && !IsValidUtf8(text)) return plan.refuse(WriteRefusal::InvalidText, "Invalid UTF-8 text");
    return true;
}

bool PlanWrite(WritePlan& plan, int32_t sheet, int32_t row, int32_t col, const std::string& text, bool movedOffsets) {
    return TypedTextMayBeWritten(plan, sheet, row, col, text) &&
           PlanValueWrite(plan, sheet, row, col, ClassifyValue(text), movedOffsets);
}

bool PlanCellWrite(WritePlan& plan, const CellWrite& write, bool movedOffsets) {
    switch (write.kind) {
        case CellWriteKind::Typed: return PlanWrite(plan, write.sheet, write.row, write.col, write.value, movedOffsets);
        case CellWriteKind::Number:
            if (!std::isfinite(write.number)) return plan.refuse(WriteRefusal::NotFinite, "Not a finite number");
            return PlanValueWrite(plan, write.sheet, write.row, write.col, NumberValue(write.number), movedOffsets);
        case CellWriteKind::Boolean: {
            CellValue value;
            value.kind = ValueKind::Boolean;
            value.rkValue = write.boolean ? 1 : 0;
            return PlanValueWrite(plan, write.sheet, write.row, write.col, value, movedOffsets);
        }
        case CellWriteKind::Text:
            if (write.sheet < 1 || write.sheet > SheetCount) return plan.refuse(WriteRefusal::SheetIndex, "Sheet index too big");
            if (write.row > SheetTable[write.sheet].rowLimit) return plan.refuse(WriteRefusal::RowBeyondSheet, "Row not found");
            if (Utf8Texts && !IsValidUtf8(write.value)) return plan.refuse(WriteRefusal::InvalidText, "Invalid UTF-8 text");
            return PlanValueWrite(plan, write.sheet, write.row, write.col, TextValue(write.value), movedOffsets);
    }
    return plan.refuse(WriteRefusal::NoPlaceForRecord, "Cell not found");
}

bool LookUpForPlan(WritePlan& plan, int32_t sheet, int32_t row, int32_t col, const CellValue& value) {
    plan.sheet = sheet;
    plan.row = row;
    plan.col = col;
    if (sheet < 1 || sheet > SheetCount) return plan.refuse(WriteRefusal::SheetIndex, "Sheet index too big");
    if (row > SheetTable[sheet].rowLimit) return plan.refuse(WriteRefusal::RowBeyondSheet, "Row not found");
    plan.value = value;
    if (plan.value.kind == ValueKind::Text && plan.value.text.size() > static_cast<size_t>(MaxLabelCharacters))
        return plan.refuse(WriteRefusal::TextTooLong, "Text too long");

    // The fields the lookup sets only on some paths start from 0 (DbCellPos keeps its value).
    const int32_t dbCellPos = CellLocation.DbCellPos;
    CellLocation = CellLocationState{};
    CellLocation.DbCellPos = dbCellPos;
    LookupForGrowth = GrowSheets;
    LocateCell(sheet, row, col);
    LookupForGrowth = false;
    plan.lookup = LastLookup;
    plan.location = CellLocation;
    if (plan.lookup.outcome == LookupOutcome::Refused) return plan.refuse(WriteRefusal::Lookup, nullptr);
    plan.scanStart = ScanStartOf(plan);
    return true;
}

bool PlanFromLookup(WritePlan& plan, bool movedOffsets) {
    const int32_t sheet = plan.sheet, col = plan.col;
    // The lookup passed its bounds tests, so row and column fit their 16-bit fields.
    const uint16_t xf = CellXfOfPlan(plan);
    bool planned = false;
    switch (plan.lookup.outcome) {
        case LookupOutcome::MulRkValue:
        case LookupOutcome::ExistingRecord: planned = PlanReplacement(plan, xf); break;
        case LookupOutcome::OtherRow:
        case LookupOutcome::GreaterColumn:
        case LookupOutcome::BlockEnd:
        case LookupOutcome::CellAreaEnd:
        case LookupOutcome::EndRecord: planned = PlanNewRecord(plan, xf); break;
        default: return plan.refuse(WriteRefusal::NoPlaceForRecord, "Cell not found");
    }
    if (!planned) return false;
    const ByteChange& change = plan.changes.front();
    plan.newRecords = !plan.valueInPlace && (change.oldSize == 0 || change.newSize() != plan.recordSize);
    if (change.delta() != 0)
        FieldCorrectionsInto(plan.corrections, sheet, col, plan.location, change.at, change.delta(), movedOffsets);
    return true;
}

bool PlanValueWrite(WritePlan& plan, int32_t sheet, int32_t row, int32_t col, const CellValue& value, bool movedOffsets) {
    return LookUpForPlan(plan, sheet, row, col, value) && PlanFromLookup(plan, movedOffsets);
}

namespace {

// Checks, applies and confirms a planned write (undoing it when the confirmation fails).
int32_t MakePlannedWrite(WritePlan& plan) {
    if (!CheckPlan(plan)) return Refuse(plan);  // a damaged layout; plan.reason names why
    WatchPlan(plan);
    ApplyPlan(plan);
    if (!ConfirmPlan(plan)) {
        UndoPlan(plan);
        return Refuse(plan);
    }
    LastError.clear();
    return plan.recordSize;
}

// One write runs at a time: the plan's buffers are kept from write to write.
WritePlan OnePlan;

}  // namespace

int32_t xlsPutCell(int32_t sheet, int32_t row, int32_t col, const std::string& text) {
    LastError.clear();
    LastWriteRefusal = WriteRefusal::None;
    OnePlan.clear();
    if (!PlanWrite(OnePlan, sheet, row, col, text)) {
        if (!GrowSheets || !GrowthHelps(OnePlan)) return Refuse(OnePlan);
        return GrowAndWrite(OnePlan, sheet, row, col,
                            [&](WritePlan& plan) { return PlanWrite(plan, sheet, row, col, text); });
    }
    return MakePlannedWrite(OnePlan);
}

int32_t PutCellValue(int32_t sheet, int32_t row, int32_t col, const CellValue& value) {
    LastError.clear();
    LastWriteRefusal = WriteRefusal::None;
    OnePlan.clear();
    if (!PlanValueWrite(OnePlan, sheet, row, col, value)) {
        if (!GrowSheets || !GrowthHelps(OnePlan)) return Refuse(OnePlan);
        return GrowAndWrite(OnePlan, sheet, row, col,
                            [&](WritePlan& plan) { return PlanValueWrite(plan, sheet, row, col, value); });
    }
    return MakePlannedWrite(OnePlan);
}

}  // namespace kalvex
