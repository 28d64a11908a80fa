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
// A damaged sheet must not get worse. A write is refused with "Cell not found" when the
// bytes it replaces do not begin and end on the sheet's record chain in front of its EOF,
// when row blocks overlap, when a field it corrects lies outside its record or across a
// record header of the chain, when a new record would go in front of a record of an earlier
// row, or into a sheet without INDEX whose record walk does not end where its cells end. A
// write is taken back and refused when, afterwards, a lookup does not find the written cell,
// another row of the block no longer finds its records, or the written row's later records
// are no longer found.
#include "kalvex/cell_writer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "kalvex/cell_locator.h"
#include "kalvex/splice.h"
#include "kalvex/workbook.h"
#include "numtext/numtext.h"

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
constexpr int32_t MulEntriesOffset = RecordHeaderSize + 4;
constexpr int32_t MulRkEntrySize = 6;     // XF, RK value
constexpr int32_t MulBlankEntrySize = 2;  // XF

constexpr uint16_t DbCellRowOffsetLimit = 0xFFFF;
constexpr int32_t IndexDbCellPointers = 16;  // INDEX data offset of block 0's DBCELL position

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
    mul.row = StreamU16At(pos + RecordHeaderSize);
    mul.firstCol = StreamU16At(pos + RecordHeaderSize + 2);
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

bool IsNewRecordOutcome(LookupOutcome outcome) {
    switch (outcome) {
        case LookupOutcome::OtherRow:
        case LookupOutcome::GreaterColumn:
        case LookupOutcome::BlockEnd:
        case LookupOutcome::CellAreaEnd:
        case LookupOutcome::EndRecord:
            return true;
        default:
            return false;
    }
}

// The stream change a write makes: `oldSize` bytes at `at` become `bytes`.
struct Replacement {
    int32_t at = 0;
    int32_t oldSize = 0;
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> BuiltRecord(int32_t size) {
    return std::vector<uint8_t>(RecordBuffer.begin(), RecordBuffer.begin() + size);
}

// The split of the MULRK/MULBLANK at `pos` around `col`, the new cell taking the XF of its
// column there. Returns false when the record does not hold the column.
bool SplitMulRecord(int32_t pos, int32_t size, uint16_t row, uint16_t col, const CellValue& value,
                    Replacement& out, int32_t& newCellSize) {
    const MulRecord mul = ReadMulRecord(pos, size);
    const int32_t j = int32_t{col} - mul.firstCol;
    if (mul.row != row || j < 0 || j >= mul.count) return false;
    newCellSize = BuildCellRecord(row, col, mul.xf(j), value);
    out.at = pos;
    out.oldSize = size;
    out.bytes.clear();
    AppendMulPart(out.bytes, mul, 0, j);
    const std::vector<uint8_t> cell = BuiltRecord(newCellSize);
    out.bytes.insert(out.bytes.end(), cell.begin(), cell.end());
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
    PutU16(record + 4, row);
    PutU16(record + 6, col);
    PutU16(record + 8, xf);
    return size;
}

namespace {

// A size change corrects the INDEX entries from the changed block on and the changed block's
// DBCELL. In a damaged sheet whose row blocks overlap, another block would lose its DBCELL
// position or its ROW records: an earlier block whose DBCELL stands behind the change, a
// later block whose ROW records begin at or before the change while its DBCELL stands behind
// it, or a block whose ROW records begin inside the changed block's DBCELL record (whose
// entries the change adjusts). Such a write is refused before anything changes.
bool BlocksStayApart(int32_t sheet, int32_t at) {
    if (CellLocation.IndexEntryPos == 0 || CellLocation.DbCellPos == 0) return true;  // no INDEX
    const int32_t index = FindIndexRecord(sheet);
    if (index == 0) return true;
    const int64_t sheetEnd = int64_t{SheetTable[sheet].bofOffset} + SheetTable[sheet].length;
    const int64_t ownDbCell = CellLocation.DbCellPos;
    const int64_t ownDbCellEnd = ownDbCell + RecordHeaderSize + StreamU16At(CellLocation.DbCellPos + 2);
    const int64_t first = int64_t{index} + RecordHeaderSize + IndexDbCellPointers;
    const int64_t end = int64_t{index} + RecordHeaderSize + StreamU16At(index + 2);
    for (int64_t entry = first; entry + 4 <= end; entry += 4) {
        if (entry == CellLocation.IndexEntryPos) continue;
        const int32_t dbCell = StreamI32At(static_cast<int32_t>(entry));
        if (dbCell <= 0 || dbCell >= sheetEnd || StreamU16At(dbCell) != RecordCodes::DBCELL) continue;
        const int64_t firstRow = int64_t{dbCell} - StreamI32At(dbCell + RecordHeaderSize);
        if (entry < CellLocation.IndexEntryPos && dbCell > at) return false;
        if (entry > CellLocation.IndexEntryPos && firstRow <= at && at < dbCell) return false;
        if (firstRow > ownDbCell && firstRow < ownDbCellEnd) return false;
    }
    return true;
}

// The records of a sheet follow each other from its BOF record by their lengths; readers that
// walk them (and the record loop of xlsOpen) see the cells only through that chain. In a
// damaged sheet the INDEX, DBCELL or ROW offsets may lead a lookup to a record that lies
// inside the data another record claims: resizing or rewriting it would change where the
// walk lands, and the saved copy would show other records than the workbook did. A write
// goes ahead only when the bytes it replaces begin and end on the chain.
//
// Walking a large sheet from its BOF for every write would cost more than the write, so the
// walk leaves marks: every MarkSpacing-th record start it passes, known to be on the chain.
// A check walks from the last mark in front of the offset. A write corrects the marks of
// every sheet in place (those behind the change move with the bytes, those inside the
// replaced records are dropped); any other change of the stream drops them.
constexpr int32_t MarkSpacing = 16;

struct ChainMarks {
    uint64_t version = ~uint64_t{0};  // StreamVersion the marks belong to
    std::vector<int32_t> marks;       // record starts on the chain, ascending; marks[0] = BOF
};
std::vector<ChainMarks> Chains;  // one per row of SheetTable, made as sheets are checked

int64_t SheetEnd(int32_t sheet) {
    return std::min<int64_t>(
        {int64_t{SheetTable[sheet].bofOffset} + SheetTable[sheet].length, WorkbookStream.length, streamSize});
}

// Steps from a record start on the chain to the first record start at or past `target`,
// leaving marks behind the last one; the walk steps at least one header a record, so it ends
// on any input. Returns where it stopped.
int64_t WalkChainTo(ChainMarks& chain, int64_t at, int64_t target, int64_t sheetEnd) {
    int32_t steps = 0;
    while (at < target && at + RecordHeaderSize <= sheetEnd) {
        at += RecordHeaderSize + StreamU16At(static_cast<int32_t>(at + 2));
        if (++steps == MarkSpacing) {
            steps = 0;
            if (at < sheetEnd && at > chain.marks.back()) chain.marks.push_back(static_cast<int32_t>(at));
        }
    }
    return at;
}

ChainMarks& ChainOf(int32_t sheet) {
    if (Chains.size() < SheetTable.size()) Chains.resize(SheetTable.size());
    ChainMarks& chain = Chains[static_cast<size_t>(sheet)];
    if (chain.version != StreamVersion || chain.marks.empty() || chain.marks[0] != SheetTable[sheet].bofOffset) {
        chain.version = StreamVersion;
        chain.marks.assign(1, SheetTable[sheet].bofOffset);
    }
    return chain;
}

// Whether the bytes from `from` up to `to` begin and end on the sheet's record chain.
bool OnRecordChain(int32_t sheet, int32_t from, int32_t to) {
    ChainMarks& chain = ChainOf(sheet);
    const int64_t sheetEnd = SheetEnd(sheet);
    const auto mark = std::upper_bound(chain.marks.begin(), chain.marks.end(), from);
    int64_t at = WalkChainTo(chain, *(mark - 1), from, sheetEnd);  // marks[0] = BOF <= from
    if (at != from) return false;
    at = WalkChainTo(chain, at, to, sheetEnd);
    return at == to && to <= sheetEnd;
}

// Whether the bytes [field, field + width) lie inside the data of a single record of the
// sheet's chain, so that rewriting them changes no record header of the chain.
bool InsideAChainRecord(int32_t sheet, int32_t field, int32_t width) {
    ChainMarks& chain = ChainOf(sheet);
    const int64_t sheetEnd = SheetEnd(sheet);
    const auto mark = std::upper_bound(chain.marks.begin(), chain.marks.end(), field);
    if (mark == chain.marks.begin()) return false;  // in front of the BOF
    int64_t at = *(mark - 1);
    int32_t steps = 0;
    for (;;) {
        const int64_t next = at + RecordHeaderSize + StreamU16At(static_cast<int32_t>(at + 2));
        if (next > field || next + RecordHeaderSize > sheetEnd) break;
        at = next;
        if (++steps == MarkSpacing) {  // marks behind the last one, as WalkChainTo leaves them
            steps = 0;
            if (at > chain.marks.back()) chain.marks.push_back(static_cast<int32_t>(at));
        }
    }
    const int64_t dataEnd = at + RecordHeaderSize + StreamU16At(static_cast<int32_t>(at + 2));
    return field >= at + RecordHeaderSize && int64_t{field} + width <= dataEnd;
}

// After a write that replaced oldSize bytes at `at` by records `delta` bytes longer or
// shorter: the marks of every sheet that were current before it (`before`) stay true.
void NoteChainWrite(uint64_t before, int32_t at, int32_t oldSize, int32_t delta) {
    for (ChainMarks& chain : Chains) {
        if (chain.version != before) continue;
        chain.version = StreamVersion;
        if (delta == 0) continue;
        std::erase_if(chain.marks, [&](int32_t mark) { return mark > at && mark < at + oldSize; });
        for (int32_t& mark : chain.marks)
            if (mark >= at + oldSize && mark > at) mark += delta;
    }
}

// In a damaged sheet the offsets the lookup follows may lead it elsewhere once the bytes have
// moved, and a write would report success for a cell that no lookup finds. So every write is
// checked with the next lookup, and one whose cell is not found is taken back: WriteUndo
// keeps what a write changes (the bytes it replaces, every stored value it rewrites through
// StreamWriteLog, and SheetTable) and puts it all back.
class WriteUndo {
public:
    WriteUndo(int32_t at, int32_t oldSize) : at_(at) {
        // One workbook is open at a time, and writes do not nest: the buffers are kept.
        replaced_.assign(WorkbookStream.bytes.begin() + at, WorkbookStream.bytes.begin() + at + oldSize);
        values_.clear();
        tables_.assign(SheetTable.begin(), SheetTable.end());
        StreamWriteLog = &values_;
    }
    ~WriteUndo() { StreamWriteLog = nullptr; }
    WriteUndo(const WriteUndo&) = delete;
    WriteUndo& operator=(const WriteUndo&) = delete;

    // Undoes the write that put newSize bytes at the offset in place of the replaced ones:
    // the tail moves back, the replaced bytes and the stored values return in reverse order.
    void takeBack(int32_t newSize) {
        StreamWriteLog = nullptr;
        const int32_t delta = newSize - static_cast<int32_t>(replaced_.size());
        if (delta > 0) SpliceStream(at_, -delta);
        if (delta < 0) SpliceStream(at_ + newSize, -delta);
        std::copy(replaced_.begin(), replaced_.end(), WorkbookStream.bytes.begin() + at_);
        for (auto value = values_.rbegin(); value != values_.rend(); ++value)
            for (int32_t i = 0; i < value->width; ++i)
                if (int64_t at = int64_t{value->offset} + i; at >= 0 && at < WorkbookStream.length)
                    WorkbookStream.bytes[static_cast<size_t>(at)] = value->old[static_cast<size_t>(i)];
        std::copy(tables_.begin(), tables_.end(), SheetTable.begin());
        ++StreamVersion;  // what lookups remember about the changed stream is dropped
    }

private:
    int32_t at_;
    static inline std::vector<uint8_t> replaced_;
    static inline std::vector<StoredValueWrite> values_;
    std::vector<SheetRow> tables_;
};

// Whether a lookup of the cell now ends on the record the write put at [from, to), or, for a
// MULRK value patched in place, on that value. CellLocation, LastLookup and LastError stay as
// the write's own lookup left them.
bool WrittenCellIsFound(int32_t sheet, int32_t row, int32_t col, int32_t from, int32_t to, int32_t mulRkValuePos) {
    const CellLocationState location = CellLocation;
    const LookupResult lookup = LastLookup;
    xlsGetCell(sheet, row, col);
    const bool found = mulRkValuePos != 0
                           ? LastLookup.outcome == LookupOutcome::MulRkValue && CellLocation.MulRkValuePos == mulRkValuePos
                           : LastLookup.outcome == LookupOutcome::ExistingRecord && CellLocation.CellRecordPos >= from &&
                                 CellLocation.CellRecordPos < to;
    CellLocation = location;
    LastLookup = lookup;
    LastError.clear();
    return found;
}

// A write in an indexed sheet must leave the cells of every other row of its block where the
// scans of those rows find them. In a damaged block whose stored row offsets the block's
// records do not confirm, the rows' first cells come from a walk over the block, and a new
// record can change what that walk or a row's scan finds (a cell written earlier would no
// longer be found). Before the write each other row's first cell is noted, and for a row
// whose scan runs past the change, the records the scan finds; after the write they must be
// the same records, moved with the bytes.
class BlockRowsGuard {
public:
    BlockRowsGuard(int32_t row, const CellLocationState& location, int32_t at) : at_(at) {
        rows_.clear();
        records_.clear();
        if (location.IndexEntryPos == 0 || location.DbCellPos == 0 || location.DbCellDataPos == 0) return;
        dbCell_ = location.DbCellPos;
        firstRow_ = Clamp32(int64_t{dbCell_} - StreamI32At(location.DbCellDataPos));
        static std::vector<int32_t> scanned;
        for (const BlockRowStart& start : BlockRowStarts(dbCell_, firstRow_)) {
            if (start.row == row) continue;
            RowCells cells{start.row, start.firstCell, OwnStart(start), false, 0, 0};
            if (start.firstCell > 0 && start.firstCell <= at && ScanRowRecords(start.firstCell, dbCell_, start.row, scanned) > at) {
                cells.passesChange = true;
                cells.first = records_.size();
                records_.insert(records_.end(), scanned.begin(), scanned.end());
                cells.count = scanned.size();
            }
            rows_.push_back(cells);
        }
    }

    // After `oldSize` bytes at the change became `oldSize + delta` bytes.
    bool rowsStayed(int32_t oldSize, int32_t delta) const {
        if (dbCell_ == 0 || rows_.empty()) return true;
        const auto moved = [&](int32_t pos) { return pos > at_ || (pos == at_ && oldSize == 0) ? pos + delta : pos; };
        const int32_t dbCell = moved(dbCell_);
        const std::vector<BlockRowStart> after = BlockRowStarts(dbCell, moved(firstRow_));
        static std::vector<int32_t> scanned;
        for (const RowCells& before : rows_) {
            const auto start = std::find_if(after.begin(), after.end(),
                                            [&](const BlockRowStart& s) { return s.row == before.row; });
            if (start == after.end()) return false;
            if (before.passesChange) {
                ScanRowRecords(start->firstCell, dbCell, before.row, scanned);
                if (scanned.size() != before.count) return false;
                for (size_t i = 0; i < before.count; ++i)
                    if (scanned[i] != moved(records_[before.first + i])) return false;
            } else if (before.ownStart) {
                if (start->firstCell != moved(before.firstCell)) return false;
            } else if (OwnStart(*start)) {
                return false;  // a row without cells of its own would have gained some
            }
        }
        return true;
    }

private:
    struct RowCells {
        uint16_t row;
        int32_t firstCell;
        bool ownStart;      // the first cell record belongs to the row
        bool passesChange;  // the row's scan runs past the change: its records are kept
        size_t first, count;
    };
    static bool OwnStart(const BlockRowStart& start) {
        return start.firstCell > 0 && ScannedCellField(start.firstCell, CellRowField) == start.row;
    }
    int32_t at_;
    int32_t dbCell_ = 0, firstRow_ = 0;
    // One write runs at a time: the buffers are kept from write to write.
    static inline std::vector<RowCells> rows_;
    static inline std::vector<int32_t> records_;
};

// A new record, or the records of a split MULRK or MULBLANK, go in among the written row's
// other records. In a damaged row whose records are out of column order, they can end a later
// scan of the row before a record that the scan reached so far. The row's records behind the
// change that a lookup of their first column finds are noted before the write (at most
// MaxChecked of them), and must be found, moved with the bytes, after it.
class WrittenRowGuard {
public:
    WrittenRowGuard(int32_t sheet, int32_t row, int32_t from, int32_t scanEnd) : sheet_(sheet), row_(row) {
        const SavedLookup saved;
        std::vector<int32_t> behind;
        ScanRowRecords(from, scanEnd, static_cast<uint16_t>(row), behind);
        if (behind.size() > MaxChecked) behind.resize(MaxChecked);
        for (const int32_t record : behind) {
            const int32_t col = ScannedCellField(record, CellColumnField);
            if (Finds(col, record)) checked_.push_back({record, col});
        }
    }

    bool cellsStayed(int32_t delta) const {
        const SavedLookup saved;
        for (const auto& [record, col] : checked_)
            if (!Finds(col, record + delta)) return false;
        return true;
    }

private:
    static constexpr size_t MaxChecked = 64;
    // Lookups made here leave the state of the write's own lookup as it was.
    struct SavedLookup {
        CellLocationState location = CellLocation;
        LookupResult lookup = LastLookup;
        std::string error = LastError;
        ~SavedLookup() {
            CellLocation = location;
            LastLookup = lookup;
            LastError = error;
        }
    };
    bool Finds(int32_t col, int32_t record) const {
        xlsGetCell(sheet_, row_, col);
        return (LastLookup.outcome == LookupOutcome::ExistingRecord || LastLookup.outcome == LookupOutcome::MulRkValue) &&
               CellLocation.CellRecordPos == record;
    }
    int32_t sheet_, row_;
    std::vector<std::pair<int32_t, int32_t>> checked_;
};

}  // namespace

int32_t xlsPutCell(int32_t sheet, int32_t row, int32_t col, const std::string& text) {
    LastError.clear();
    if (sheet < 1 || sheet > SheetCount) return fail("Sheet index too big");
    if (row > SheetTable[sheet].rowLimit) return fail("Row not found");
    if (Utf8Texts && !IsValidUtf8(text)) return fail("Invalid UTF-8 text");
    return PutCellValue(sheet, row, col, ClassifyValue(text));
}

int32_t PutCellValue(int32_t sheet, int32_t row, int32_t col, const CellValue& value) {
    LastError.clear();
    if (sheet < 1 || sheet > SheetCount) return fail("Sheet index too big");
    if (row > SheetTable[sheet].rowLimit) return fail("Row not found");
    if (value.kind == ValueKind::Text && value.text.size() > static_cast<size_t>(MaxLabelCharacters))
        return fail("Text too long");

    CellLocation.IndexRecordEnd = 0;
    CellLocation.IndexEntryPos = 0;
    CellLocation.DbCellDataPos = 0;
    CellLocation.RowRecordPos = 0;
    CellLocation.NextRowEntryPos = 0;
    CellLocation.MulRkValuePos = 0;
    CellLocation.CellRecordPos = 0;
    CellLocation.CellXf = 0;
    xlsGetCell(sheet, row, col);
    const LookupResult lookup = LastLookup;
    if (lookup.outcome == LookupOutcome::Refused) return -1;  // LastError holds the reason

    // The lookup passed its bounds tests, so row and column fit their 16-bit fields.
    const auto row16 = static_cast<uint16_t>(row);
    const auto col16 = static_cast<uint16_t>(col);
    const uint16_t xf = CellLocation.CellXf != 0 ? static_cast<uint16_t>(CellLocation.CellXf) : DefaultCellXf;
    Replacement change;
    int32_t newCellSize = 0;

    if (lookup.outcome == LookupOutcome::MulRkValue) {
        if (IsRkValue(value)) {
            // The MULRK keeps its size, its XF entries and every offset: only the value changes.
            newCellSize = BuildCellRecord(row16, col16, xf, value);
            const int32_t at = CellLocation.MulRkValuePos;
            // A damaged MULRK may claim more bytes than its sheet holds: its value must lie
            // inside both the record and the sheet, or the write would report a change that
            // no reader sees. The record itself must begin on the sheet's record chain; the
            // value then lies inside the data it claims, and the chain stays as it was.
            const int64_t sheetEnd = SheetEnd(sheet);
            if (at < CellLocation.CellRecordPos + MulEntriesOffset ||
                int64_t{at} + 4 > int64_t{CellLocation.CellRecordPos} + lookup.recordSize ||
                int64_t{at} + 4 > sheetEnd - RecordHeaderSize ||
                !OnRecordChain(sheet, CellLocation.CellRecordPos, CellLocation.CellRecordPos))
                return fail("Cell not found");
            WriteUndo undo(at, 4);
            for (int32_t i = 0; i < 4; ++i)
                WorkbookStream.bytes[static_cast<size_t>(at + i)] = RecordBuffer[static_cast<size_t>(BlankRecordSize + i)];
            const uint64_t before = StreamVersion;
            ++StreamVersion;  // what lookups remember about the stream is dropped
            NoteChainWrite(before, at, 0, 0);
            NoteCellWrite(sheet, row, CellLocation.CellRecordPos, 0, false);
            if (!WrittenCellIsFound(sheet, row, col, 0, 0, at)) {
                undo.takeBack(4);
                return fail("Cell not found");
            }
            LastError.clear();
            return newCellSize;
        }
        if (!SplitMulRecord(CellLocation.CellRecordPos, lookup.recordSize, row16, col16, value, change, newCellSize))
            return fail("Cell not found");
    } else if (lookup.outcome == LookupOutcome::ExistingRecord) {
        if (lookup.formulaSharedOrArray) return fail("Cell holds a shared or array formula");
        newCellSize = BuildCellRecord(row16, col16, xf, value);
        change.at = CellLocation.CellRecordPos;
        change.oldSize = lookup.recordSize + lookup.formulaStringSize;
        change.bytes = BuiltRecord(newCellSize);
    } else if (IsNewRecordOutcome(lookup.outcome)) {
        const bool covered = lookup.mulBlankPos != 0 &&
                             SplitMulRecord(lookup.mulBlankPos, lookup.mulBlankSize, row16, col16, value, change,
                                            newCellSize);
        if (!covered) {
            // A new cell record belongs to a row that has its ROW record.
            if (!lookup.rowHasRowRecord) return fail("Row not defined");
            // The cell record the scan met belongs to a later row in a sound sheet. One of an
            // earlier row (damaged row offsets) would end up behind the new record, where the
            // lookups of its own row no longer reach it.
            if (lookup.outcome == LookupOutcome::OtherRow && ScannedCellField(lookup.insertPos, CellRowField) < row)
                return fail("Cell not found");
            // In a sheet without INDEX the rows come from a walk over the sheet's records; when
            // that walk runs to the sheet's end inside an embedded substream (a damaged BOF),
            // the walk of the saved copy would not see the new record.
            if (!lookup.indexed && !CellAreaClosed(sheet)) return fail("Cell not found");
            newCellSize = BuildCellRecord(row16, col16, xf, value);
            change.at = lookup.insertPos;
            change.oldSize = 0;
            change.bytes = BuiltRecord(newCellSize);
        }
    } else {
        return fail("Cell not found");
    }

    const auto newSize = static_cast<int32_t>(change.bytes.size());
    const int32_t delta = newSize - change.oldSize;
    // What is replaced lies inside the sheet, in front of its EOF record: a damaged record
    // that claims bytes past the sheet's EOF must not make a write overwrite that EOF or the
    // records of the next sheet, or put a record between the two sheets.
    const int64_t sheetEnd = SheetEnd(sheet);
    if (change.at <= 0 || int64_t{change.at} + change.oldSize > sheetEnd - RecordHeaderSize ||
        !OnRecordChain(sheet, change.at, change.at + change.oldSize))
        return fail("Cell not found");
    // Every field a size change corrects must lie inside its own record and inside the data of
    // one record of the sheet's chain: a DBCELL or ROW record that lies inside the data another
    // record claims may have record headers of the chain among its bytes.
    if (delta != 0) {
        if (!BlocksStayApart(sheet, change.at) || !ResizeFieldsFit(sheet, col, CellLocation))
            return fail("Cell not found");
        for (const auto& [field, width] : ResizeFieldsInSheet(sheet, col, CellLocation))
            if (!InsideAChainRecord(sheet, field, width)) return fail("Cell not found");
    }
    WriteUndo undo(change.at, change.oldSize);
    const BlockRowsGuard blockRows(row, CellLocation, change.at);
    // Only a new record or a split changes which records stand around the row's others.
    const bool newRecords = change.oldSize == 0 || newSize != newCellSize;
    const int32_t scanEnd = lookup.indexed ? CellLocation.DbCellPos : static_cast<int32_t>(sheetEnd - RecordHeaderSize);
    std::optional<WrittenRowGuard> rowCells;
    if (newRecords) rowCells.emplace(sheet, row, change.at + change.oldSize, scanEnd);
    const uint64_t before = StreamVersion;
    if (delta != 0) {
        // The DBCELL's 2-byte offset of the next row must hold its new value, unless the
        // block's row offsets were found wrong already (nothing reads them then).
        if (lookup.dbCellTrusted && CellLocation.NextRowEntryPos > 0) {
            const int32_t next = StreamU16At(CellLocation.NextRowEntryPos) + delta;
            if (next < 0 || next > DbCellRowOffsetLimit) return fail("Row too long");
        }
        ResizeRecord(sheet, col, CellLocation, change.at, newSize, delta);
    }
    std::memcpy(WorkbookStream.bytes.data() + change.at, change.bytes.data(), change.bytes.size());
    ++StreamVersion;
    NoteChainWrite(before, change.at, change.oldSize, delta);
    NoteCellWrite(sheet, row, change.at, delta, change.oldSize == 0);
    if (!WrittenCellIsFound(sheet, row, col, change.at, change.at + newSize, 0) ||
        (delta != 0 && !blockRows.rowsStayed(change.oldSize, delta)) || (rowCells && !rowCells->cellsStayed(delta))) {
        undo.takeBack(newSize);
        return fail("Cell not found");
    }
    LastError.clear();
    return newCellSize;
}

bool RecordChainMarksMatchAWalk(int32_t sheet) {
    if (sheet < 1 || sheet > SheetCount) return false;
    if (static_cast<size_t>(sheet) >= Chains.size()) return true;  // nothing kept
    const ChainMarks& chain = Chains[static_cast<size_t>(sheet)];
    if (chain.version != StreamVersion) return true;  // nothing kept
    const int64_t sheetEnd = SheetEnd(sheet);
    int64_t at = SheetTable[sheet].bofOffset;
    for (const int32_t mark : chain.marks) {
        while (at < mark && at + RecordHeaderSize <= sheetEnd) at += RecordHeaderSize + StreamU16At(static_cast<int32_t>(at + 2));
        if (at != mark) return false;
    }
    return true;
}

}  // namespace kalvex
