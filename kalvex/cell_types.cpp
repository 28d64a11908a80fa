// Typed cells: after a lookup, CellContent says what the cell holds (its type, its number,
// boolean or error code, its XF record's number format and whether that shows a date), read
// from the same record and the same bytes that value decoding turned into the cell's text.
// xlsGetCell is the lookup followed by this description.
#include <algorithm>
#include <bit>
#include <cstring>

#include "kalvex/cell_decoder.h"
#include "kalvex/cell_locator.h"
#include "kalvex/cell_types.h"
#include "kalvex/workbook.h"

namespace kalvex {

namespace {

namespace Codes = RecordCodes;

// Cell record fields, as data offsets.
constexpr int32_t CellXfField = 4;
constexpr int32_t CellValueField = 6;           // NUMBER, RK, FORMULA result; BOOLERR value
constexpr int32_t BoolErrIsErrorField = 7;
constexpr int32_t FormulaResultValueField = 8;  // boolean or error code of a special result
constexpr int32_t FormulaResultMarkField = 12;  // 0xFFFF: bytes 6 .. 11 are a special result
constexpr int32_t MulFirstEntryField = 4;       // MULRK entries: XF (2), RK value (4)
constexpr int32_t MulBlankEntrySize = 2;
constexpr int32_t CellFixedFields = 14;         // row, column, XF and the 8-byte value

enum FormulaResult : uint8_t { ResultText = 0, ResultBoolean = 1, ResultError = 2, ResultEmptyText = 3 };

bool IsFormula(uint16_t code) { return code == Codes::FORMULA || code == 0x0006 || code == 0x0406; }

// The fixed fields of a cell record as decoding sees them: past the record's data they are 0.
struct FixedFields {
    uint8_t bytes[CellFixedFields] = {};

    explicit FixedFields(int32_t record) {
        const int32_t count = std::min<int32_t>(StreamU16At(record + 2), CellFixedFields);
        const int64_t data = int64_t{record} + RecordHeaderSize;
        if (record >= 0 && data + count <= WorkbookStream.length) {
            std::memcpy(bytes, WorkbookStream.bytes.data() + data, static_cast<size_t>(count));
            return;
        }
        for (int32_t i = 0; i < count; ++i) bytes[i] = StreamU8At(Clamp32(data + i));
    }
    uint16_t u16(int32_t field) const { return static_cast<uint16_t>(bytes[field] | (bytes[field + 1] << 8)); }
    uint32_t u32(int32_t field) const { return u16(field) | (uint32_t{u16(field + 2)} << 16); }
    double real(int32_t field) const { return std::bit_cast<double>(u32(field) | (uint64_t{u32(field + 4)} << 32)); }
};

void SetNumber(double value) {
    CellContent.type = CellType::Number;
    CellContent.number = value;
}

}  // namespace

void DescribeCellRecord(int32_t record, int32_t col) {
    CellContent = CellContentState{};
    const uint16_t code = StreamU16At(record);
    const FixedFields fields(record);
    CellContent.xf = fields.u16(CellXfField);
    const int64_t column = int64_t{col} - fields.u16(Fields::CellColumn);  // MULRK, MULBLANK entry
    const int64_t entries = int64_t{record} + RecordHeaderSize + MulFirstEntryField;
    if (code == Codes::LABELSST || code == Codes::LABEL) {
        CellContent.type = CellType::Text;
    } else if (code == Codes::RK || code == 0x007E) {
        SetNumber(RkValueNumber(fields.u32(CellValueField)));
    } else if (code == Codes::NUMBER) {
        SetNumber(fields.real(CellValueField));
    } else if (code == Codes::MULRK) {
        // The entry's XF and RK value from the stream, as decoding reads the value.
        const int64_t entry = entries + MulRkEntrySize * column;
        CellContent.xf = StreamU16At(Clamp32(entry));
        SetNumber(RkValueNumber(static_cast<uint32_t>(StreamI32At(Clamp32(entry + 2)))));
    } else if (code == Codes::MULBLANK) {
        CellContent.type = CellType::Blank;
        CellContent.xf = StreamU16At(Clamp32(entries + MulBlankEntrySize * column));
    } else if (code == Codes::BLANK) {
        CellContent.type = CellType::Blank;
    } else if (code == Codes::BOOLERR) {
        const uint8_t value = fields.bytes[CellValueField];
        if (fields.bytes[BoolErrIsErrorField] != 0) {
            CellContent.type = CellType::Error;
            CellContent.errorCode = value;
        } else {
            CellContent.type = CellType::Boolean;
            CellContent.boolean = value != 0;
        }
    } else if (IsFormula(code)) {
        CellContent.formula = true;
        if (fields.u16(FormulaResultMarkField) != 0xFFFF) {
            SetNumber(fields.real(CellValueField));
        } else {
            const uint8_t value = fields.bytes[FormulaResultValueField];
            switch (fields.bytes[CellValueField]) {
                case ResultText: CellContent.type = CellType::Text; break;
                case ResultBoolean: CellContent.type = CellType::Boolean, CellContent.boolean = value != 0; break;
                case ResultError: CellContent.type = CellType::Error, CellContent.errorCode = value; break;
                case ResultEmptyText: CellContent.type = CellType::Text, CellContent.emptyText = true; break;
                default: CellContent.type = CellType::Other; break;
            }
        }
    } else {
        CellContent.type = CellType::Other;
    }
    CellContent.formatIndex = XfFormat(CellContent.xf, CellContent.type == CellType::Number ? &CellContent.dateType : nullptr);
}

void DescribeLookedUpCell(int32_t col) {
    switch (LastLookup.outcome) {
        case LookupOutcome::ExistingRecord:
        case LookupOutcome::MulRkValue:
            DescribeCellRecord(CellLocation.CellRecordPos, col);
            return;
        case LookupOutcome::Refused:
            CellContent = CellContentState{};
            return;
        default:
            // No record of its own: a blank when a MULBLANK of the row covers the column.
            if (LastLookup.mulBlankPos != 0) DescribeCellRecord(LastLookup.mulBlankPos, col);
            else CellContent = CellContentState{};
            return;
    }
}

namespace {

// DescribeCellRecord of a record the lookup left in place (DecodesInPlace: lying whole in the
// stream and long enough for the fields read here), its fields read there directly.
void DescribeInPlace(int32_t record, int32_t col) {
    const uint8_t* r = WorkbookStream.bytes.data() + record;
    const uint8_t* data = r + RecordHeaderSize;
    const auto u16 = [](const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); };
    const auto u32 = [&](const uint8_t* at) { return u16(at) | (uint32_t{u16(at + 2)} << 16); };
    CellContent = CellContentState{};
    CellContent.xf = u16(data + CellXfField);
    switch (u16(r)) {
        case Codes::LABELSST:
            CellContent.type = CellType::Text;
            break;
        case Codes::RK: case Codes::RK_BIFF3:
            SetNumber(RkValueNumber(u32(data + CellValueField)));
            break;
        case Codes::NUMBER:
            SetNumber(std::bit_cast<double>(u32(data + CellValueField) | (uint64_t{u32(data + CellValueField + 4)} << 32)));
            break;
        case Codes::MULRK: {
            const int64_t entry = int64_t{record} + RecordHeaderSize + MulFirstEntryField +
                                  MulRkEntrySize * (int64_t{col} - u16(data + Fields::CellColumn));
            CellContent.xf = StreamU16At(Clamp32(entry));
            SetNumber(RkValueNumber(static_cast<uint32_t>(StreamI32At(Clamp32(entry + 2)))));
            break;
        }
        default:  // BLANK
            CellContent.type = CellType::Blank;
            break;
    }
    CellContent.formatIndex = XfFormat(CellContent.xf, CellContent.type == CellType::Number ? &CellContent.dateType : nullptr);
}

}  // namespace

std::string xlsGetCell(int32_t sheet, int32_t row, int32_t col) {
    std::string text = LocateAndDecodeCell(sheet, row, col);
    if (CellDataInPlace) DescribeInPlace(CellLocation.CellRecordPos, col);
    else DescribeLookedUpCell(col);
    return text;
}

}  // namespace kalvex
