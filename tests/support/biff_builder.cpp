// BIFF8 fixture builder: record makers and the layout of globals, sheets and row blocks.
#include "support/biff_builder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "kalvex/stream_parser.h"
#include "kalvex/workbook.h"

namespace kalvex::test {

namespace {

// Turns test descriptions into the bytes of a BIFF8 workbook stream and notes the offsets where
// records land. The record makers put a payload together with the little-endian helpers and wrap
// it through Record. The row, sheet and string-table builders just collect cells and options until
// WorkbookBuilder::build lays them out: the globals come first with zero sheet offsets, then each
// sheet is built at the current end of the stream and its BOUNDSHEET is overwritten with the real
// offset. The functions at the end hand such a stream to the library's shared parser state, patch
// bytes, or read and write files.
constexpr uint16_t DefColWidthCode = 0x0055;
// The 4 header bytes plus the 16 data bytes that RowRecord writes. ConsistentDbCellEntries steps
// over one ROW record with it, so the two must change together.
constexpr int32_t RowRecordSize = 20;
constexpr int32_t RowsPerBlock = 32;

// Signed, so that a room computation such as recordLimit - Size(...) goes below zero instead of
// wrapping round to a huge value.
int32_t Size(const Bytes& bytes) { return static_cast<int32_t>(bytes.size()); }

// The six bytes that open a single-cell record. MulRk and MulBlank write their own start, because
// there the XF index is repeated per column.
Bytes CellStart(uint16_t row, uint16_t col, uint16_t xf) {
    Bytes data;
    PutU16(data, row);
    PutU16(data, col);
    PutU16(data, xf);
    return data;
}

// Copies bytes without converting them. Callers write text.size() as the length, so a two-byte
// UTF-8 character counts as two characters.
void PutString8(Bytes& out, const std::string& text) {
    for (char c : text) PutU8(out, static_cast<uint8_t>(c));
}

void PutChars16(Bytes& out, const std::u16string& text) {
    for (char16_t c : text) PutU16(out, c);
}

}  // namespace

// Keeps the low 8 bits and drops the rest, which PutU16 relies on when it passes its whole value:
// 0x1234 gives 0x34, then 0x12.
void PutU8(Bytes& out, uint32_t value) { out.push_back(static_cast<uint8_t>(value)); }
void PutU16(Bytes& out, uint32_t value) {
    PutU8(out, value);
    PutU8(out, value >> 8);
}
void PutI32(Bytes& out, int32_t value) {
    // Going through unsigned keeps the two's complement pattern and makes the shift bring in
    // zeros; -1 comes out as four 0xFF bytes.
    const auto bits = static_cast<uint32_t>(value);
    PutU16(out, bits);
    PutU16(out, bits >> 16);
}
void PutDouble(Bytes& out, double value) {
    const auto bits = std::bit_cast<uint64_t>(value);
    // The low half goes first, as little-endian order needs: 1.0 becomes six zero bytes, then 0xF0
    // 0x3F.
    PutI32(out, static_cast<int32_t>(bits));
    PutI32(out, static_cast<int32_t>(bits >> 32));
}
void PutBytes(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// The length goes into the header as given and is not compared with data, so a test can claim more
// or fewer bytes than follow.
Bytes RecordWithLength(uint16_t code, uint16_t length, const Bytes& data) {
    Bytes out;
    PutU16(out, code);
    PutU16(out, length);
    PutBytes(out, data);
    return out;
}

Bytes Record(uint16_t code, const Bytes& data) {
    // The length field has 16 bits; without this check 65536 bytes would be written with length 0.
    // SstBuilder's smaller recordLimit is a separate matter and is not enforced here.
    if (data.size() > 0xFFFF) throw std::length_error("record data over 65535 bytes");
    return RecordWithLength(code, static_cast<uint16_t>(data.size()), data);
}

// In this file the substream types are 0x0005 for the globals, 0x0010 for a worksheet and 0x0020
// for a chart.
Bytes Bof(uint16_t substreamType, uint16_t version) {
    Bytes data;
    PutU16(data, version);
    PutU16(data, substreamType);
    PutU16(data, 0x0DBB);  // build
    PutU16(data, 0x07CC);  // year
    PutI32(data, 0x000100C1);
    PutI32(data, 0x00000406);
    return Record(RecordCodes::BOF, data);
}

// A header with no data, 4 bytes in all; BuildSheet counts on that size to find the EOF of a chart
// sheet.
Bytes Eof() { return Record(RecordCodes::EOF_, {}); }

// The record's size depends on the name and not on bofOffset, which lets build overwrite it in
// place later. The name length is a single byte, so a name may have at most 255 characters.
Bytes Boundsheet(int32_t bofOffset, const std::string& name, uint8_t sheetType) {
    Bytes data;
    PutI32(data, bofOffset);
    PutU8(data, 0);  // visible
    PutU8(data, sheetType);
    PutU8(data, static_cast<uint32_t>(name.size()));
    PutU8(data, 0);  // 8-bit characters
    PutString8(data, name);
    return Record(RecordCodes::BOUNDSHEET, data);
}

Bytes BoundsheetWide(int32_t bofOffset, const std::u16string& name) {
    Bytes data;
    PutI32(data, bofOffset);
    PutU8(data, 0);
    PutU8(data, 0);
    // Counts 16-bit units rather than bytes; a character stored as a surrogate pair counts as two.
    PutU8(data, static_cast<uint32_t>(name.size()));
    PutU8(data, 1);  // 16-bit characters
    PutChars16(data, name);
    return Record(RecordCodes::BOUNDSHEET, data);
}

// Both limits are one past the last used row or column: data in rows 0 to 3 has rowLimit 4.
Bytes Dimensions(int32_t firstRow, int32_t rowLimit, uint16_t firstCol, uint16_t colLimit) {
    Bytes data;
    PutI32(data, firstRow);
    PutI32(data, rowLimit);
    PutU16(data, firstCol);
    PutU16(data, colLimit);
    PutU16(data, 0);
    return Record(RecordCodes::DIMENSIONS, data);
}

Bytes RowRecord(uint16_t row, uint16_t firstCol, uint16_t colLimit) {
    Bytes data;
    PutU16(data, row);
    PutU16(data, firstCol);
    PutU16(data, colLimit);
    PutU16(data, 0x00FF);  // height
    PutU16(data, 0);
    PutU16(data, 0);
    PutI32(data, 0x0100);  // flags
    return Record(RecordCodes::ROW, data);
}

Bytes Number(uint16_t row, uint16_t col, uint16_t xf, double value) {
    Bytes data = CellStart(row, col, xf);
    PutDouble(data, value);
    return Record(RecordCodes::NUMBER, data);
}

// Takes the value already encoded; RkInteger, RkHundredths and RkDouble produce it.
Bytes Rk(uint16_t row, uint16_t col, uint16_t xf, uint32_t rkValue) {
    Bytes data = CellStart(row, col, xf);
    PutI32(data, static_cast<int32_t>(rkValue));
    return Record(RecordCodes::RK, data);
}

Bytes LabelSst(uint16_t row, uint16_t col, uint16_t xf, uint32_t stringIndex) {
    Bytes data = CellStart(row, col, xf);
    PutI32(data, static_cast<int32_t>(stringIndex));
    return Record(RecordCodes::LABELSST, data);
}

Bytes Label(uint16_t row, uint16_t col, uint16_t xf, const std::string& text) {
    Bytes data = CellStart(row, col, xf);
    // The length takes two bytes here, against one in BOUNDSHEET, and the option byte after it
    // tells 8-bit from 16-bit characters.
    PutU16(data, static_cast<uint32_t>(text.size()));
    PutU8(data, 0);
    PutString8(data, text);
    return Record(RecordCodes::LABEL, data);
}

Bytes LabelWide(uint16_t row, uint16_t col, uint16_t xf, const std::u16string& text) {
    Bytes data = CellStart(row, col, xf);
    PutU16(data, static_cast<uint32_t>(text.size()));
    PutU8(data, 1);
    PutChars16(data, text);
    return Record(RecordCodes::LABEL, data);
}

Bytes Blank(uint16_t row, uint16_t col, uint16_t xf) {
    return Record(RecordCodes::BLANK, CellStart(row, col, xf));
}

Bytes Datemode(uint16_t mode) {
    Bytes data;
    PutU16(data, mode);
    return Record(0x0022, data);
}

Bytes Format(uint16_t index, const std::string& code) {
    Bytes data;
    PutU16(data, index);
    PutU16(data, static_cast<uint32_t>(code.size()));
    PutU8(data, 0);
    for (const char c : code) PutU8(data, static_cast<uint8_t>(c));
    return Record(0x041E, data);
}

Bytes FormatWide(uint16_t index, const std::u16string& code) {
    Bytes data;
    PutU16(data, index);
    PutU16(data, static_cast<uint32_t>(code.size()));
    PutU8(data, 1);
    for (const char16_t c : code) PutU16(data, c);
    return Record(0x041E, data);
}

Bytes Xf(uint16_t formatIndex) {
    Bytes data;
    PutU16(data, 0);            // font
    PutU16(data, formatIndex);
    PutU16(data, 0x0001);       // cell XF, locked, parent style 0
    // These 14 bytes bring the data to 20, the size of an XF record in BIFF8.
    for (int i = 0; i < 14; ++i) PutU8(data, 0);  // alignment, borders, patterns
    return Record(0x00E0, data);
}

Bytes BoolErr(uint16_t row, uint16_t col, uint16_t xf, uint8_t value, bool isError) {
    Bytes data = CellStart(row, col, xf);
    PutU8(data, value);
    PutU8(data, isError ? 1 : 0);
    return Record(RecordCodes::BOOLERR, data);
}

Bytes MulRk(uint16_t row, uint16_t firstCol, const std::vector<std::pair<uint16_t, uint32_t>>& xfAndRk) {
    Bytes data;
    PutU16(data, row);
    PutU16(data, firstCol);
    for (const auto& [xf, rk] : xfAndRk) {
        PutU16(data, xf);
        PutI32(data, static_cast<int32_t>(rk));
    }
    // The record closes with its last column, from which a reader can work out the number of
    // pairs: firstCol 2 with three pairs gives 4. The list needs at least one pair, or the last
    // column would lie before the first.
    PutU16(data, firstCol + static_cast<uint32_t>(xfAndRk.size()) - 1);
    return Record(RecordCodes::MULRK, data);
}

Bytes MulBlank(uint16_t row, uint16_t firstCol, const std::vector<uint16_t>& xfs) {
    Bytes data;
    PutU16(data, row);
    PutU16(data, firstCol);
    for (uint16_t xf : xfs) PutU16(data, xf);
    PutU16(data, firstCol + static_cast<uint32_t>(xfs.size()) - 1);
    return Record(RecordCodes::MULBLANK, data);
}

// Expects the cell start and the 8-byte cached result, 14 bytes, and appends the rest. The token
// length 3 covers the ptgInt byte and its two-byte operand, so the formula is the constant 1
// whatever result is cached.
static Bytes FormulaTail(Bytes data) {
    PutU16(data, 0);   // flags
    PutI32(data, 0);   // chn
    PutU16(data, 3);   // token bytes
    PutU8(data, 0x1E); // ptgInt
    PutU16(data, 1);
    return Record(RecordCodes::FORMULA, data);
}

Bytes FormulaNumber(uint16_t row, uint16_t col, uint16_t xf, double cached) {
    Bytes data = CellStart(row, col, xf);
    PutDouble(data, cached);
    return FormulaTail(data);
}

// Fills the 8 bytes where FormulaNumber puts a double. The closing 0xFFFF would make that double a
// NaN, which is how a reader tells these results from numbers. The value matters for booleans and
// errors; a text result keeps 0 and has its characters in a STRING record that follows.
Bytes FormulaSpecial(uint16_t row, uint16_t col, uint16_t xf, uint8_t resultType, uint8_t value) {
    Bytes data = CellStart(row, col, xf);
    PutU8(data, resultType);
    PutU8(data, 0);
    PutU8(data, value);
    PutU8(data, 0);
    PutU8(data, 0);
    PutU8(data, 0);
    PutU16(data, 0xFFFF);
    return FormulaTail(data);
}

Bytes StringRecord(const std::string& text) {
    Bytes data;
    PutU16(data, static_cast<uint32_t>(text.size()));
    PutU8(data, 0);
    PutString8(data, text);
    return Record(RecordCodes::STRING, data);
}

Bytes StringRecordWide(const std::u16string& text) {
    Bytes data;
    PutU16(data, static_cast<uint32_t>(text.size()));
    PutU8(data, 1);
    PutChars16(data, text);
    return Record(RecordCodes::STRING, data);
}

static Bytes RangeRecord(uint16_t code, uint16_t firstRow, uint16_t lastRow, uint8_t firstCol, uint8_t lastCol) {
    Bytes data;
    PutU16(data, firstRow);
    PutU16(data, lastRow);
    // Columns take one byte each and rows two, so a range can reach column 255 at most.
    PutU8(data, firstCol);
    PutU8(data, lastCol);
    PutU16(data, 0);
    PutU16(data, 3);
    PutU8(data, 0x1E);
    PutU16(data, 1);
    return Record(code, data);
}

Bytes ShrFmla(uint16_t firstRow, uint16_t lastRow, uint8_t firstCol, uint8_t lastCol) {
    return RangeRecord(RecordCodes::SHRFMLA, firstRow, lastRow, firstCol, lastCol);
}

Bytes ArrayRecord(uint16_t firstRow, uint16_t lastRow, uint8_t firstCol, uint8_t lastCol) {
    return RangeRecord(RecordCodes::ARRAY, firstRow, lastRow, firstCol, lastCol);
}

Bytes Window2() {
    Bytes data;
    PutU16(data, 0x06B6);
    // Eight zero words after the options word make 18 data bytes, the BIFF8 size of WINDOW2.
    for (int i = 0; i < 8; ++i) PutU16(data, 0);
    return Record(RecordCodes::WINDOW2, data);
}

Bytes Selection() {
    Bytes data;
    // Pane 3 with the active cell at row 0, column 0, followed by a list of one selected range
    // that covers just that cell.
    PutU8(data, 3);
    PutU16(data, 0);
    PutU16(data, 0);
    PutU16(data, 0);
    PutU16(data, 1);
    PutU16(data, 0);
    PutU16(data, 0);
    PutU8(data, 0);
    PutU8(data, 0);
    return Record(RecordCodes::SELECTION, data);
}

// dataLength counts the payload alone, so the record is 4 bytes longer. The payload is one
// repeated filler byte.
Bytes Filepass(uint16_t dataLength) { return Record(RecordCodes::FILEPASS, Bytes(dataLength, 0x11)); }
Bytes Password(uint16_t dataLength) { return Record(RecordCodes::PASSWORD, Bytes(dataLength, 0x22)); }
Bytes ContinueRecord(const Bytes& data) { return Record(RecordCodes::CONTINUE, data); }

// Has a BOF and an EOF of its own, 50 bytes in all. Placed inside a worksheet through afterCells,
// its EOF therefore comes before the worksheet's own.
Bytes ChartSubstream() {
    Bytes out = Bof(0x0020);
    PutBytes(out, Record(0x1001, {0, 0}));       // UNITS
    PutBytes(out, Record(0x1002, Bytes(16, 0)));  // CHART
    PutBytes(out, Eof());
    return out;
}

// Bit 1 marks an integer, bit 0 a division by 100, and the number sits in the 30 bits above. 7
// gives 30, and RkHundredths(450) gives 1803, read back as 4.5. Values must fit in 30 signed bits,
// as higher bits are lost in the multiplication.
uint32_t RkInteger(int32_t value) { return static_cast<uint32_t>(value) * 4u + 2u; }
uint32_t RkHundredths(int32_t hundredths) { return static_cast<uint32_t>(hundredths) * 4u + 3u; }
uint32_t RkDouble(double value) {
    // Clears the two flag bits and drops the low 34 bits of the double. 1.5 survives exactly as
    // 0x3FF80000, while 0.1 loses precision.
    return static_cast<uint32_t>(std::bit_cast<uint64_t>(value) >> 32) & ~3u;
}

// ---------------------------------------------------------------------------------------------
// SST

int SstBuilder::add(const std::string& text) {
    Entry entry;
    // The cast to unsigned char stops sign extension: byte 0xE9 stays 0x00E9 and does not become
    // 0xFFE9 where char is signed.
    for (char c : text) entry.chars.push_back(static_cast<unsigned char>(c));
    strings.push_back(entry);
    present = true;
    // The zero-based index that labelSst expects. Equal texts are not merged, so adding one twice
    // gives two entries.
    return static_cast<int>(strings.size()) - 1;
}

int SstBuilder::addWide(const std::u16string& text) {
    strings.push_back(Entry{text, true, 0, 0});
    // build writes an SST when this flag is set or rawBlocks has data; strings pushed into the
    // vector directly do not set it.
    present = true;
    return static_cast<int>(strings.size()) - 1;
}

int SstBuilder::addRich(const std::string& text, uint16_t runs, int32_t extensionSize) {
    const int index = add(text);
    // add has just appended this entry, so back() is the right one. Just the sizes are kept;
    // blocks makes up the run and extension bytes.
    strings.back().runs = runs;
    strings.back().extensionSize = extensionSize;
    return index;
}

std::vector<Bytes> SstBuilder::blocks() const {
    // Raw blocks win outright: the strings, both counts and recordLimit are then ignored.
    if (!rawBlocks.empty()) return rawBlocks;
    std::vector<Bytes> out(1);
    const auto count = static_cast<int32_t>(strings.size());
    // The default counts strings, not the cells that refer to them. Since the test is >= 0, a test
    // can also force a count of 0.
    PutI32(out[0], totalReferences >= 0 ? totalReferences : count);
    PutI32(out[0], uniqueCountOverride >= 0 ? uniqueCountOverride : count);
    // Looks up out.back() on each call, so it follows along when a new block is opened.
    auto room = [&] { return recordLimit - Size(out.back()); };
    for (const Entry& entry : strings) {
        const int32_t headerSize = 3 + (entry.runs ? 2 : 0) + (entry.extensionSize ? 4 : 0);
        // The header and the first character must fit together, or the string starts a new block.
        // A plain 8-bit string needs 3 + 1 bytes, so at a limit of 8224 it moves on once more than
        // 8220 are used. No option byte is added here, because the string's own header opens the
        // block.
        if (room() < headerSize + (entry.wide ? 2 : 1)) out.emplace_back();
        // This reference is good for the header alone: the loops below can add blocks and move the
        // vector's elements, so they go through out.back() again.
        Bytes& header = out.back();
        PutU16(header, static_cast<uint32_t>(entry.chars.size()));
        // Flag 1 means 16-bit characters, 4 an extension and 8 rich-text runs; an 8-bit string
        // with both extras has 12.
        PutU8(header, (entry.wide ? 1 : 0) | (entry.runs ? 8 : 0) | (entry.extensionSize ? 4 : 0));
        if (entry.runs) PutU16(header, entry.runs);
        if (entry.extensionSize) PutI32(header, entry.extensionSize);
        const int width = entry.wide ? 2 : 1;
        size_t next = 0;
        while (next < entry.chars.size()) {
            // Compares with the full character width, so a 16-bit character is not cut in half; if
            // one byte is left over, it stays unused and the block ends short.
            if (room() < width) {
                out.emplace_back();
                PutU8(out.back(), entry.wide ? 1 : 0);  // a continued part opens with its width
            }
            const char16_t c = entry.chars[next++];
            if (entry.wide) PutU16(out.back(), c);
            else PutU8(out.back(), c);
        }
        const int32_t trailing = 4 * entry.runs + entry.extensionSize;
        for (int32_t i = 0; i < trailing; ++i) {
            // Runs and extension data may split at any byte, and their continued part gets no
            // option byte, since that belongs to characters alone.
            if (room() < 1) out.emplace_back();
            PutU8(out.back(), 0x5A);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Rows

static RowBuilder& AddCell(RowBuilder& row, std::vector<RowBuilder::Cell>& cells, int firstCol,
                           int lastCol, std::vector<Bytes> records) {
    // Cells stay in call order and are not sorted by column, so a test can write them out of
    // order. Returning the row is what lets the calls be chained.
    cells.push_back(RowBuilder::Cell{firstCol, lastCol, std::move(records)});
    return row;
}

RowBuilder& RowBuilder::number(uint16_t col, double value, uint16_t xf) {
    return AddCell(*this, cells, col, col, {Number(row_, col, xf, value)});
}
RowBuilder& RowBuilder::rk(uint16_t col, uint32_t rkValue, uint16_t xf) {
    return AddCell(*this, cells, col, col, {Rk(row_, col, xf, rkValue)});
}
RowBuilder& RowBuilder::rkInt(uint16_t col, int32_t value, uint16_t xf) {
    return rk(col, RkInteger(value), xf);
}
RowBuilder& RowBuilder::labelSst(uint16_t col, uint32_t stringIndex, uint16_t xf) {
    return AddCell(*this, cells, col, col, {LabelSst(row_, col, xf, stringIndex)});
}
RowBuilder& RowBuilder::label(uint16_t col, const std::string& text, uint16_t xf) {
    return AddCell(*this, cells, col, col, {Label(row_, col, xf, text)});
}
RowBuilder& RowBuilder::blank(uint16_t col, uint16_t xf) {
    return AddCell(*this, cells, col, col, {Blank(row_, col, xf)});
}
RowBuilder& RowBuilder::boolErr(uint16_t col, uint8_t value, bool isError, uint16_t xf) {
    return AddCell(*this, cells, col, col, {BoolErr(row_, col, xf, value, isError)});
}
RowBuilder& RowBuilder::mulRk(uint16_t firstCol, const std::vector<uint32_t>& rkValues, uint16_t xf) {
    std::vector<std::pair<uint16_t, uint32_t>> entries;
    for (uint32_t rk : rkValues) entries.emplace_back(xf, rk);
    // One cell entry spans all the columns, so the used extent sees the last one: three values
    // from column 2 cover 2 to 4. In the layout's cell map it is found under firstCol.
    return AddCell(*this, cells, firstCol, firstCol + static_cast<int>(rkValues.size()) - 1,
                   {MulRk(row_, firstCol, entries)});
}
RowBuilder& RowBuilder::mulBlank(uint16_t firstCol, uint16_t count, uint16_t xf) {
    return AddCell(*this, cells, firstCol, firstCol + count - 1,
                   {MulBlank(row_, firstCol, std::vector<uint16_t>(count, xf))});
}
RowBuilder& RowBuilder::formula(uint16_t col, double cached, uint16_t xf) {
    return AddCell(*this, cells, col, col, {FormulaNumber(row_, col, xf, cached)});
}
RowBuilder& RowBuilder::formulaText(uint16_t col, const std::string& text, uint16_t between, uint16_t xf) {
    // The records are kept as a single cell so that they stay next to each other in the order
    // FORMULA, optional SHRFMLA or ARRAY, STRING. Another value of between adds nothing.
    std::vector<Bytes> records{FormulaSpecial(row_, col, xf, 0)};
    if (between == RecordCodes::SHRFMLA) records.push_back(ShrFmla(row_, row_, col, col));
    if (between == RecordCodes::ARRAY) records.push_back(ArrayRecord(row_, row_, col, col));
    records.push_back(StringRecord(text));
    return AddCell(*this, cells, col, col, records);
}
RowBuilder& RowBuilder::formulaBool(uint16_t col, bool value, uint16_t xf) {
    return AddCell(*this, cells, col, col, {FormulaSpecial(row_, col, xf, 1, value ? 1 : 0)});
}
RowBuilder& RowBuilder::formulaError(uint16_t col, uint8_t code, uint16_t xf) {
    return AddCell(*this, cells, col, col, {FormulaSpecial(row_, col, xf, 2, code)});
}
RowBuilder& RowBuilder::raw(const Bytes& record, int firstCol) {
    // With the default column -1 the record is still written in its place but does not widen the
    // used columns. Several such records in a row share one key in the cell map, where the last
    // position stays; cellPositions keeps them all.
    return AddCell(*this, cells, firstCol, firstCol, {record});
}

// Asking for the same row again returns the existing builder with its cells. References stay valid
// while other rows are added, as map elements do not move.
RowBuilder& SheetBuilder::row(uint16_t row) { return rows.try_emplace(row, row).first->second; }

// ---------------------------------------------------------------------------------------------
// Layout

std::vector<uint16_t> ConsistentDbCellEntries(const BlockLayout& block) {
    std::vector<uint16_t> entries;
    // The first entry is counted from the second ROW record, not from the DBCELL or the block's
    // start. With ROW records at 100 and 120 and first cells at 140 and 158, the entries are 140 -
    // 120 = 20 and 158 - 140 = 18.
    int32_t previous = block.firstRowPos + RowRecordSize;
    for (const RowLayout& row : block.rows) {
        // previous stays put for a skipped row, so the next distance spans its cells too. Position
        // 0 can stand for "no record" because the stream opens with the globals BOF.
        if (row.rowRecordPos == 0) continue;  // one entry per ROW record
        entries.push_back(static_cast<uint16_t>(row.firstCellPos - previous));
        previous = row.firstCellPos;
    }
    return entries;
}

namespace {

// Half-open ranges: the limits are one past the last row and column. A sheet without rows keeps
// all four at 0, unless it sets its own.
struct Extent {
    int firstRow = 0, rowLimit = 0, firstCol = 0, colLimit = 0;
};

Extent UsedExtent(const SheetBuilder& sheet) {
    Extent e;
    bool anyRow = false, anyCell = false;
    for (const auto& [number, row] : sheet.rows) {
        // A row that exists only as a ROW record still belongs to the used rows.
        e.firstRow = anyRow ? std::min<int>(e.firstRow, number) : number;
        e.rowLimit = anyRow ? std::max<int>(e.rowLimit, number + 1) : number + 1;
        anyRow = true;
        for (const auto& cell : row.cells) {
            // Raw records without a column are left out, or their -1 would become the first
            // column.
            if (cell.firstCol < 0) continue;
            e.firstCol = anyCell ? std::min(e.firstCol, cell.firstCol) : cell.firstCol;
            e.colLimit = anyCell ? std::max(e.colLimit, cell.lastCol + 1) : cell.lastCol + 1;
            anyCell = true;
        }
    }
    // Each bound is replaced on its own, so a test can falsify one and keep the others from the
    // cells.
    if (sheet.firstRow >= 0) e.firstRow = sheet.firstRow;
    if (sheet.rowLimit >= 0) e.rowLimit = sheet.rowLimit;
    if (sheet.firstCol >= 0) e.firstCol = sheet.firstCol;
    if (sheet.colLimit >= 0) e.colLimit = sheet.colLimit;
    return e;
}

// Lays out one sheet substream starting at stream offset base.
Bytes BuildSheet(const SheetBuilder& sheet, int32_t base, SheetLayout& layout) {
    Bytes out;
    // Gives offsets in the whole stream, not in this sheet; patch below takes base off again to
    // index into out.
    auto here = [&] { return base + Size(out); };
    layout.bofPos = base;
    // A chart sheet ignores the rows, the extra records and the write options, and its other
    // layout positions stay 0.
    if (sheet.isChartSheet) {
        Bytes chart = ChartSubstream();
        layout.eofPos = base + Size(chart) - 4;
        layout.end = base + Size(chart);
        return chart;
    }
    PutBytes(out, Bof(0x0010));
    PutBytes(out, sheet.beforeIndex);

    const Extent extent = UsedExtent(sheet);
    // Blocks of 32 rows counted from the first row.
    std::vector<std::vector<const RowBuilder*>> blockRows;
    // Rounds up, so rows 0 to 32 take (33 + 31) / 32 = 2 blocks. An empty extent gives none.
    if (extent.rowLimit > extent.firstRow)
        blockRows.resize(static_cast<size_t>((extent.rowLimit - extent.firstRow + RowsPerBlock - 1) / RowsPerBlock));
    for (const auto& [number, row] : sheet.rows) {
        const int k = (number - extent.firstRow) / RowsPerBlock;
        // Rows outside an overridden extent are not written at all. The first test is needed
        // because division rounds toward zero: a row just before firstRow would also get k = 0.
        if (number >= extent.firstRow && k < static_cast<int>(blockRows.size()))
            blockRows[static_cast<size_t>(k)].push_back(&row);
    }

    int32_t indexDataPos = 0;
    if (sheet.writeIndex) {
        layout.indexPos = here();
        Bytes data;
        PutI32(data, 0);
        PutI32(data, extent.firstRow);
        PutI32(data, extent.rowLimit);
        PutI32(data, 0);  // DEFCOLWIDTH position, patched below
        // One slot per block, empty ones included. INDEX must have its final size now, because the
        // positions after it depend on that; the values are filled in at the end.
        for (size_t k = 0; k < blockRows.size(); ++k) PutI32(data, 0);
        PutBytes(out, Record(RecordCodes::INDEX, data));
        indexDataPos = layout.indexPos + 4;
    }
    const int32_t defColWidthPos = here();
    PutBytes(out, Record(DefColWidthCode, {8, 0}));
    if (sheet.writeDimensions) {
        layout.dimensionsPos = here();
        PutBytes(out, Dimensions(extent.firstRow, extent.rowLimit, static_cast<uint16_t>(extent.firstCol),
                                 static_cast<uint16_t>(extent.colLimit)));
    }
    PutBytes(out, sheet.afterDimensions);

    std::vector<int32_t> dbcellPositions;
    for (const auto& rowsOfBlock : blockRows) {
        BlockLayout block;
        block.firstRowPos = here();
        for (const RowBuilder* row : rowsOfBlock) {
            RowLayout rowLayout;
            rowLayout.row = row->row();
            if (row->hasRowRecord) {
                int first = 0, limit = 0;
                bool any = false;
                for (const auto& cell : row->cells) {
                    if (cell.firstCol < 0) continue;
                    first = any ? std::min(first, cell.firstCol) : cell.firstCol;
                    limit = any ? std::max(limit, cell.lastCol + 1) : cell.lastCol + 1;
                    any = true;
                }
                if (row->rowRecordFirstCol >= 0) first = row->rowRecordFirstCol;
                if (row->rowRecordColLimit >= 0) limit = row->rowRecordColLimit;
                rowLayout.rowRecordPos = here();
                PutBytes(out, RowRecord(row->row(), static_cast<uint16_t>(first), static_cast<uint16_t>(limit)));
            }
            // Added even without a ROW record, so that block.rows and rowsOfBlock keep the same
            // indexes for the cell pass below.
            block.rows.push_back(rowLayout);
        }
        // Cells need a second pass, because a block holds all its ROW records first and the cell
        // records of its rows after them.
        for (size_t i = 0; i < rowsOfBlock.size(); ++i) {
            RowLayout& rowLayout = block.rows[i];
            rowLayout.firstCellPos = here();
            for (const auto& cell : rowsOfBlock[i]->cells) {
                layout.cells[{rowLayout.row, cell.firstCol}] = here();
                for (const Bytes& record : cell.records) {
                    rowLayout.cellPositions.push_back(here());
                    PutBytes(out, record);
                }
            }
        }
        if (block.rows.empty()) block.firstRowPos = 0;
        if (sheet.writeDbCells) {
            block.dbcellPos = here();
            // A row without cells starts where the next cell record (or the DBCELL) begins.
            int32_t nextStart = block.dbcellPos;
            // Goes backwards so that a run of empty rows passes one position along: if the row
            // after two empty ones starts at 158, both get 158.
            for (auto row = block.rows.rbegin(); row != block.rows.rend(); ++row) {
                if (row->cellPositions.empty()) row->firstCellPos = nextStart;
                nextStart = row->firstCellPos;
            }
            Bytes data;
            // The distance back from the DBCELL to the block's first ROW record. A block in a gap
            // between rows has none and writes 0.
            PutI32(data, block.rows.empty() ? 0 : block.dbcellPos - block.firstRowPos);
            // Called once per block, when its row and DBCELL positions are final, so a test's
            // function can start from the consistent entries and change them. The number of
            // entries may differ from the number of rows.
            const auto entries = sheet.dbcellEntries ? sheet.dbcellEntries(block) : ConsistentDbCellEntries(block);
            for (uint16_t entry : entries) PutU16(data, entry);
            PutBytes(out, Record(RecordCodes::DBCELL, data));
            dbcellPositions.push_back(block.dbcellPos);
        }
        layout.blocks.push_back(block);
    }
    PutBytes(out, sheet.afterCells);
    if (sheet.writeWindow2) {
        layout.window2Pos = here();
        PutBytes(out, Window2());
    }
    layout.eofPos = here();
    PutBytes(out, Eof());
    layout.end = here();

    if (sheet.writeIndex) {
        auto patch = [&](int32_t streamOffset, int32_t value) {
            const auto at = static_cast<size_t>(streamOffset - base);
            for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
        };
        // The DEFCOLWIDTH position is the fourth 4-byte field of the INDEX data, at 12, and the
        // DBCELL positions follow from 16 on. With writeDbCells off there is nothing to patch, and
        // those slots stay 0.
        patch(indexDataPos + 12, defColWidthPos);
        for (size_t k = 0; k < dbcellPositions.size(); ++k)
            patch(indexDataPos + 16 + 4 * static_cast<int32_t>(k), dbcellPositions[k]);
    }
    return out;
}

Bytes BoundsheetFor(const SheetBuilder& sheet, int32_t bofOffset) {
    // A 16-bit name takes precedence over the 8-bit one. The choice must not depend on bofOffset,
    // as build calls this twice and needs equal lengths.
    if (!sheet.wideName.empty()) return BoundsheetWide(bofOffset, sheet.wideName);
    return Boundsheet(bofOffset, sheet.name, sheet.isChartSheet ? 2 : 0);
}

}  // namespace

SheetBuilder& WorkbookBuilder::sheet(const std::string& name) {
    sheets.emplace_back(name);
    // Use the reference before adding another sheet: growing the vector can move the builders and
    // leave earlier references invalid.
    return sheets.back();
}

BuiltWorkbook WorkbookBuilder::build() const {
    BuiltWorkbook built;
    Bytes globals = Bof(0x0005, globalsBofVersion);
    PutBytes(globals, globalsBeforeBoundsheets);
    std::vector<int32_t> boundsheetPositions;
    for (const SheetBuilder& sheet : sheets) {
        boundsheetPositions.push_back(Size(globals));
        // Offset 0 holds the place, since sheet positions are unknown until the globals are
        // complete. The record's length is already final.
        PutBytes(globals, BoundsheetFor(sheet, 0));
    }
    if (sst.present || !sst.rawBlocks.empty()) {
        const auto blocks = sst.blocks();
        for (size_t b = 0; b < blocks.size(); ++b) {
            built.sstBlockPositions.push_back(Size(globals));
            // The first block becomes the SST record and the others CONTINUE records, in the order
            // blocks returns them.
            PutBytes(globals, Record(b == 0 ? RecordCodes::SST : RecordCodes::CONTINUE, blocks[b]));
        }
    }
    PutBytes(globals, globalsAfterSst);
    built.globalsEofPos = Size(globals);
    PutBytes(globals, Eof());

    Bytes stream = globals;
    for (size_t i = 0; i < sheets.size(); ++i) {
        SheetLayout layout;
        layout.boundsheetPos = boundsheetPositions[i];
        // The current end of the stream is the sheet's base, so the sheet must be appended before
        // the next one is built.
        const Bytes sheetBytes = BuildSheet(sheets[i], Size(stream), layout);
        const Bytes boundsheet = BoundsheetFor(sheets[i], layout.bofPos);
        std::copy(boundsheet.begin(), boundsheet.end(), stream.begin() + layout.boundsheetPos);
        PutBytes(stream, sheetBytes);
        built.sheets.push_back(layout);
    }
    // Goes in front after all offsets are fixed. Layout and BOUNDSHEET positions count from the
    // globals BOF, so position p is found in built.stream at leadingJunk.size() + p.
    built.stream = leadingJunk;
    PutBytes(built.stream, stream);
    return built;
}

void LoadStreamIntoWorkbook(const Bytes& stream) {
    ClearStream();
    AppendToStream(stream.data(), Size(stream));
    streamSize = Size(stream);
    loadedSize = Size(stream);
}

int32_t OpenStream(const Bytes& stream, uint16_t mode) {
    LastError.clear();
    ResetTables();
    // Set before the parser runs and put back to 0 afterwards, so that one test's mode does not
    // carry over to the next. LastError is cleared beforehand, so what it holds on return comes
    // from this opening.
    ParseMode = mode;
    LoadStreamIntoWorkbook(stream);
    const int32_t result = ParseWorkbookStream();
    ParseMode = 0;
    return result;
}

Bytes StreamBytes() {
    // Copies up to length and leaves out whatever the buffer holds beyond it.
    return Bytes(WorkbookStream.bytes.begin(), WorkbookStream.bytes.begin() + WorkbookStream.length);
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // One check after the write covers both cases, as a file that could not be opened also leaves
    // the stream in a failed state.
    if (!file) throw std::runtime_error("cannot write " + path);
}

Bytes ReadFileBytes(const std::string& path) {
    // A file that cannot be opened gives an empty result, not an exception, the same as an empty
    // file.
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Overwrites two existing bytes and does not extend the vector, so at and at + 1 must lie inside
// it. PutI32At needs four bytes in the same way.
void PutU16At(Bytes& bytes, int32_t at, uint16_t value) {
    bytes[static_cast<size_t>(at)] = static_cast<uint8_t>(value);
    bytes[static_cast<size_t>(at) + 1] = static_cast<uint8_t>(value >> 8);
}

void PutI32At(Bytes& bytes, int32_t at, int32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<size_t>(at + i)] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
}

std::vector<std::string> Workbooks(const std::string& folder) {
    std::vector<std::string> files;
    // Without this test the directory iterator would throw for a folder that does not exist.
    if (!std::filesystem::is_directory(folder)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::string ext = entry.path().extension().string();
        // Lets .XLS match as well. Subfolders are not searched.
        std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
        if (entry.is_regular_file() && ext == ".xls") files.push_back(entry.path().string());
    }
    // The iterator's order is unspecified; sorting gives the same sequence on each run.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace kalvex::test
