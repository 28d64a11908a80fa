// Kalvex: reads and changes the cells of one .xls workbook (a compound document whose
// "Workbook" stream holds BIFF8 records) in place, and saves it as a new compound document.
//
// This header is the library's public interface and the workbook state that every part of
// the library shares. All of it is plain module-level state: the library keeps exactly one
// workbook and has no handle. Sheets are numbered from 1, rows and columns from 0.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "numtext/utf8.h"

namespace kalvex {

// ---------------------------------------------------------------------------------------------
// Public operations
// ---------------------------------------------------------------------------------------------

// A fixed English message, empty when the last xlsOpen, xlsGetCell, xlsPutCell or xlsSave
// succeeded. A cell that has a record but no plain value gives a text beginning with "#".
inline std::string LastError;

// 0 (default): the parser jumps over the cell records of every sheet; 1: it visits every
// record. Set by the caller before xlsOpen; survives xlsOpen, xlsClose and ResetTables.
inline uint16_t ParseMode = 0;

// Settings beyond the file format's own rules. Each is set by the caller before xlsOpen and
// survives xlsOpen, xlsClose and ResetTables; at its default the library behaves as it always
// has.
//
// true (default): xlsSave creates the template file "kalvex.dat" in the current directory when
// it is missing; false: it never creates it and takes the built-in template. Either way a
// "kalvex.dat" that is not the template is ignored.
inline bool WriteTemplateFile = true;
//
// false (default): xlsSave writes a file whose only stream is "Workbook", and the source file's
// other streams are not read; true: xlsOpen also reads the source's whole directory and keeps
// every other stream and storage (document properties, macros, embedded objects) with its
// name, class id, state bits and times, and xlsSave writes them back byte for byte beside the
// new Workbook stream. A small Workbook stream is then found through the mini FAT. Streams
// that cannot be kept (a damaged chain or directory) are left out; KeptStreamsNote says which.
inline bool KeepStreams = false;
//
// false (default): at most 31 sheets and 255 CONTINUE records in the shared-string table, as
// the tables' fixed sizes allow ("Too many sheets", "255 too small"); true: SheetTable,
// SheetNames and SstBlockTable grow with the workbook, to MaxGrownSheets sheets and any number
// of CONTINUE records. Each row stands for a record of the stream, so memory stays bounded by
// the stream's size.
inline bool GrowTables = false;

// false (default): texts are 8-bit, as the library always gave them (a 16-bit character
// becomes one byte, see CharacterByte) and as it writes them. true: every text the library
// gives (cell texts of SST, LABEL, STRING and RSTRING records, sheet names, xlsListSheets)
// is UTF-8 decoded exactly from the record, and every text it is given is UTF-8: a text of
// characters U+0000..U+00FF only is written with 8-bit characters, any other with 16-bit
// ones; invalid UTF-8 is refused with "Invalid UTF-8 text".
inline bool Utf8Texts = false;

// false (default): a cell write goes only into a row that has a ROW record (where the sheet
// has ROW records) and lies inside the sheet's used rows. true: xlsPutCell, xlsPutCells and the
// typed writes write any cell of rows 0..65535 and columns 0..255; a row without a ROW record
// gets one (in its 32-row block, with the block's DBCELL corrected, in a sheet with INDEX), and
// the DIMENSIONS and INDEX row ranges widen. Set by the caller; survives xlsOpen and xlsClose.
inline bool GrowSheets = false;

// false (default): the Workbook stream's buffer takes the system's usual pages. true: xlsOpen
// asks the system to back it with large pages where it offers them (2 MiB transparent huge
// pages), so that reading a file of many megabytes takes a few faults per 2 MiB instead of one
// per 4 KiB page; the stream's bytes are the same. The room behind the stream may then take up
// to one large page more of memory once touched. For a reader that opens, reads and ends.
inline bool LargeStreamPages = false;

int32_t xlsOpen(const std::string& fileName);  // number of sheets, or -1
int32_t xlsSheetCount();
std::string xlsSheetName(int32_t sheet);
int32_t xlsFirstRow(int32_t sheet);
int32_t xlsLastRow(int32_t sheet);
int32_t xlsFirstCol(int32_t sheet);
int32_t xlsLastCol(int32_t sheet);
int32_t xlsSheetLength(int32_t sheet);
std::string xlsGetCell(int32_t sheet, int32_t row, int32_t col);
int32_t xlsPutCell(int32_t sheet, int32_t row, int32_t col, const std::string& value);

// What a write of xlsPutCells writes: the typed text as xlsPutCell classifies it, or a number,
// a boolean or a text as xlsPutNumber, xlsPutBoolean and xlsPutText write them.
enum class CellWriteKind : uint8_t { Typed, Number, Boolean, Text };

// One write of xlsPutCells: the cell and its value, and what the write gave.
struct CellWrite {
    int32_t sheet = 0, row = 0, col = 0;
    std::string value;  // Typed and Text
    CellWriteKind kind = CellWriteKind::Typed;
    double number = 0;     // Number
    bool boolean = false;  // Boolean
    int32_t result = 0;   // as xlsPutCell's: the new record's size, or -1
    std::string message;  // the LastError xlsPutCell leaves: "" for a write made
};
// Makes the writes in their order, each with the result and message xlsPutCell (or the typed
// write of its kind) would give it after the writes before it, and the same stream in the end; but the stream is rebuilt once
// for all writes instead of once per write (once per write a single row receives), so that a
// large batch costs about one pass over the stream and one lookup per cell. Returns how many
// writes were refused; LastError is the last write's message.
int32_t xlsPutCells(std::vector<CellWrite>& writes);
int32_t xlsSave(const std::string& fileName);  // size of the file written, or -1
int32_t xlsClose();                            // always 0

// With KeepStreams on, the streams of the source file that the next save writes back beside
// "Workbook", each storage's entries in name order: the path of storages and the stream joined
// by "/" (names as sheet names are given: 8-bit, or UTF-8 with Utf8Texts on) and the stream's
// size in bytes. Empty when nothing is kept.
struct KeptStream {
    std::string name;
    int64_t size = 0;
};
std::vector<KeptStream> xlsKeptStreams();
// What the last xlsOpen with KeepStreams on could not keep of the other streams, and why
// (empty when it kept all of them); one line per problem. The open itself still succeeds.
inline std::string KeptStreamsNote;

// Diagnostic listings of the sheet table and the SST block table, lines ending in CR LF.
std::string xlsListSheets();
std::string xlsListSst();

// ---------------------------------------------------------------------------------------------
// The Workbook stream in memory
// ---------------------------------------------------------------------------------------------

// The whole BIFF8 Workbook stream. Every offset the library stores is a byte offset into it,
// counted from 0. bytes.size() is at least length; bytes past length are not part of the
// stream. Reads past length yield 0 and never touch memory outside the buffer.
// An allocator whose resize leaves new bytes uninitialised: the stream's buffer is filled by
// the file read that follows it, and zeroing it first would write every byte twice. Where
// bytes must start as zeros (a gap a splice opens past the old end) they are set explicitly.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    // The buffer starts on a cache line, where the kernel copies a file read into it fastest
    // (a large block from malloc starts 16 bytes past one).
    static constexpr std::align_val_t BufferAlignment{64};
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), BufferAlignment)); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, BufferAlignment); }
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

struct ByteStream {
    std::vector<uint8_t, UninitialisedAllocator<uint8_t>> bytes;
    int32_t position = 0;
    int32_t length = 0;
};
inline ByteStream WorkbookStream;

// Counts every change of the stream (load, clear, splice, a stored value rewritten through
// StreamWriteU16At or StreamWriteI32At, a cell write). Each change goes through StreamChanged
// (or, for a cell write, StreamEdited in kalvex/stream_memory.h), which also forgets what
// lookups remembered about the bytes.
inline uint64_t StreamVersion = 0;
void StreamChanged();

// `value` held to the range of int32_t.
inline int32_t Clamp32(int64_t value) {
    return static_cast<int32_t>(value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : value);
}

inline void SetStreamPosition(int32_t offset) { WorkbookStream.position = offset; }
void AppendToStream(const uint8_t* data, int32_t count);  // position = new length
void ClearStream();                                       // position = length = 0

// Reads and writes at an offset that leave the position alone; out-of-stream bytes read as 0
// and are never written.
// (Defined here so that the readers every record walk goes through can be inlined.)
inline uint8_t StreamU8At(int32_t offset) {
    return (offset >= 0 && offset < WorkbookStream.length) ? WorkbookStream.bytes[static_cast<size_t>(offset)] : 0;
}
inline uint16_t StreamU16At(int32_t offset) {
    if (offset >= 0 && offset < WorkbookStream.length - 1) {
        const uint8_t* at = WorkbookStream.bytes.data() + offset;
        return static_cast<uint16_t>(at[0] | (at[1] << 8));
    }
    return static_cast<uint16_t>(StreamU8At(offset) | (StreamU8At(static_cast<int32_t>(int64_t{offset} + 1)) << 8));
}
inline int32_t StreamI32At(int32_t offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | StreamU8At(static_cast<int32_t>(int64_t{offset} + i));
    return static_cast<int32_t>(value);
}

// The position saturates instead of overflowing when a record length or a count from a
// damaged file pushes it past the 32-bit range; every read there yields 0.
inline void AdvancePosition(int64_t count) {
    const int64_t next = int64_t{WorkbookStream.position} + count;
    WorkbookStream.position =
        static_cast<int32_t>(next < INT32_MIN ? INT32_MIN : next > INT32_MAX ? INT32_MAX : next);
}
inline uint8_t readU8() {  // byte at position, position += 1
    const uint8_t value = StreamU8At(WorkbookStream.position);
    AdvancePosition(1);
    return value;
}
inline uint16_t readU16() {  // little-endian, position += 2
    const uint16_t value = StreamU16At(WorkbookStream.position);
    AdvancePosition(2);
    return value;
}
inline int32_t readI32() {  // little-endian, position += 4
    const int32_t value = StreamI32At(WorkbookStream.position);
    AdvancePosition(4);
    return value;
}
void StreamWriteU16At(int32_t offset, uint16_t value);
void StreamWriteI32At(int32_t offset, int32_t value);

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

// Every BIFF8 record: 16-bit code, 16-bit data length, then the data.
constexpr int32_t RecordHeaderSize = 4;
constexpr int32_t RecordBufferSize = 4096;

// The record whose header was read last. RecordStart is set by the caller before it reads
// the header; RecordEnd = data start + RecordLength, where the next record begins.
inline uint16_t RecordCode = 0;
inline uint16_t RecordLength = 0;
inline int32_t RecordStart = 0;
inline int32_t RecordEnd = 0;

// The first 4096 bytes of the current record's data. Reused for every record and cleared
// only when a workbook is opened; bytes past what the last load copied keep older contents.
inline std::array<uint8_t, RecordBufferSize> RecordBuffer{};

// The BIFF8 record codes the library knows, under the format's own names. EOF is a macro of
// the C library, hence EOF_.
namespace RecordCodes {
inline constexpr uint16_t BOF = 0x0809;
inline constexpr uint16_t EOF_ = 0x000A;
inline constexpr uint16_t FILEPASS = 0x002F;
inline constexpr uint16_t PASSWORD = 0x0013;
inline constexpr uint16_t BOUNDSHEET = 0x0085;
inline constexpr uint16_t SST = 0x00FC;
inline constexpr uint16_t CONTINUE = 0x003C;
inline constexpr uint16_t INDEX = 0x020B;
inline constexpr uint16_t DIMENSIONS = 0x0200;
inline constexpr uint16_t ROW = 0x0208;
inline constexpr uint16_t DBCELL = 0x00D7;
inline constexpr uint16_t WINDOW2 = 0x023E;
inline constexpr uint16_t SELECTION = 0x001D;
inline constexpr uint16_t ARRAY = 0x0221;
inline constexpr uint16_t BLANK = 0x0201;
inline constexpr uint16_t BOOLERR = 0x0205;
inline constexpr uint16_t FORMULA = 0x0206;
inline constexpr uint16_t LABEL = 0x0204;
inline constexpr uint16_t LABELSST = 0x00FD;
inline constexpr uint16_t NUMBER = 0x0203;
inline constexpr uint16_t MULBLANK = 0x00BE;
inline constexpr uint16_t MULRK = 0x00BD;
inline constexpr uint16_t RK = 0x027E;
inline constexpr uint16_t RSTRING = 0x00D6;
inline constexpr uint16_t SHRFMLA = 0x00BC;
inline constexpr uint16_t STRING = 0x0207;
inline constexpr uint16_t TABLE = 0x0236;        // a data table, after its FORMULA
inline constexpr uint16_t DEFCOLWIDTH = 0x0055;
// Codes of earlier BIFF versions that BIFF8 files may still carry.
inline constexpr uint16_t RK_BIFF3 = 0x007E;
inline constexpr uint16_t FORMULA_BIFF2 = 0x0006;
inline constexpr uint16_t FORMULA_BIFF4 = 0x0406;
inline constexpr uint16_t SHRFMLA_BIFF4 = 0x04BC;
}  // namespace RecordCodes

// Field offsets, all counted from the first byte of a record's data (behind its header).
namespace Fields {
// Cell records: row, column, XF index, then the value.
inline constexpr int32_t CellRow = 0;
inline constexpr int32_t CellColumn = 2;
inline constexpr int32_t CellXf = 4;
inline constexpr int32_t CellValue = 6;
inline constexpr int32_t BoundsheetBof = 0;      // the sheet's BOF position
inline constexpr int32_t DimensionsFirstRow = 0;
inline constexpr int32_t DimensionsRowLimit = 4;
inline constexpr int32_t DimensionsFirstCol = 8;
inline constexpr int32_t DimensionsColLimit = 10;
inline constexpr int32_t RowNumber = 0;
inline constexpr int32_t RowFirstCol = 2;
inline constexpr int32_t RowColLimit = 4;
inline constexpr int32_t IndexFirstRow = 4;
inline constexpr int32_t IndexRowLimit = 8;
inline constexpr int32_t IndexDefColWidth = 12;  // the DEFCOLWIDTH position
inline constexpr int32_t IndexDbCellPointers = 16;  // block 0's DBCELL position, then one per block
inline constexpr int32_t DbCellFirstRowDistance = 0;  // from the first ROW record to the DBCELL
inline constexpr int32_t DbCellRowOffsets = 4;   // row 0's 2-byte cell offset, then one per row
}  // namespace Fields

constexpr int32_t OffsetFieldSize = 4;   // a stream position or distance
constexpr int32_t RowOffsetSize = 2;     // a DBCELL row offset, a column field
constexpr int32_t RowRecordSize = 20;    // a ROW record with its header
constexpr int32_t RowsPerBlock = 32;     // rows of one DBCELL's block
constexpr int32_t MaxColumn = 255;
// Streams shorter than this live in a compound document's mini stream.
constexpr int32_t MiniStreamCutoff = 4096;

// One record of a walk over records: the record whose header begins at pos. Every loop over
// records steps with it. Its reads go through the bounds-checked readers, so a walk may run
// over any bytes, and each step moves at least one header on, so every walk ends.
struct RecordStep {
    int64_t pos = 0;
    uint16_t code = 0;
    uint16_t length = 0;

    RecordStep() = default;
    explicit RecordStep(int64_t at) { moveTo(at); }
    void moveTo(int64_t at);
    void next() { moveTo(end()); }
    int32_t at() const { return Clamp32(pos); }
    int64_t data() const { return pos + RecordHeaderSize; }
    int64_t end() const { return pos + RecordHeaderSize + length; }
    int64_t size() const { return RecordHeaderSize + length; }
    // The whole header lies in front of `limit` (and the record starts at or after 0).
    bool headerBefore(int64_t limit) const { return pos >= 0 && pos + RecordHeaderSize <= limit; }
    // The field [offset, offset + width) of the data lies inside the record's data.
    bool holds(int32_t offset, int32_t width) const { return offset + width <= length; }
    uint16_t u16(int32_t offset) const;  // a field of the data, read from the stream
    int32_t i32(int32_t offset) const;
};

inline void RecordStep::moveTo(int64_t at) {
    pos = at;
    const int32_t p = Clamp32(at);
    code = at == p ? StreamU16At(p) : 0;
    length = at == p ? StreamU16At(Clamp32(int64_t{p} + 2)) : 0;
}
inline uint16_t RecordStep::u16(int32_t offset) const { return StreamU16At(Clamp32(data() + offset)); }
inline int32_t RecordStep::i32(int32_t offset) const { return StreamI32At(Clamp32(data() + offset)); }


// Reads RecordCode and RecordLength at the stream position (which moves 4 bytes on, to the
// record's data) and sets RecordEnd. Does not look at RecordStart.
void ReadRecordHeader();
// Copies min(RecordLength, 4096) data bytes into RecordBuffer; nothing for a length of 0.
void LoadRecordData();
// RecordBuffer[offset] + 256 * RecordBuffer[offset + 1]; bytes outside the buffer count 0.
uint16_t RecordWord(int32_t offset);
// Loads the current record's data as LoadRecordData does, and makes the fixed fields of a
// cell record (row, column, XF and the 8-byte value) that a record too short for them lacks
// read as 0, so that a damaged cell never shows the bytes of a record read before it.
void LoadCellRecordData();

// MULRK: XF and RK value of each column, 6 bytes an entry from data offset 4, then the last
// column. The data offset of column col's RK value when the record of `length` data bytes
// beginning at firstCol holds it, else -1 (as a reader steps entry by entry while a whole
// entry and the last-column field still follow).
constexpr int32_t MulRkEntrySize = 6;
constexpr int32_t MulRkFirstValue = 6;
inline int32_t MulRkValueField(int32_t length, int32_t firstCol, int32_t col) {
    int32_t column = firstCol;
    int32_t k = MulRkFirstValue;
    while (column < col && k + MulRkEntrySize < length) {
        ++column;
        k += MulRkEntrySize;
    }
    return column == col ? k : -1;
}

// String option flags (SST strings, LABEL and STRING records).
namespace StringFlags {
inline constexpr uint8_t Wide = 0x01;          // 16-bit characters
inline constexpr uint8_t HasExtension = 0x04;  // an extension block follows the characters
inline constexpr uint8_t HasRichRuns = 0x08;   // 4-byte formatting runs follow them
}  // namespace StringFlags

// Makes `record` the current record, as setting RecordStart to its start and calling
// ReadRecordHeader there would: RecordStart, RecordCode, RecordLength and RecordEnd are set and
// the stream position is at the record's data.
// (Inline: the cell scan's loop enters every record it steps to.)
inline void EnterRecord(const RecordStep& record) {
    RecordStart = record.at();
    SetStreamPosition(Clamp32(record.data()));
    RecordCode = record.code;
    RecordLength = record.length;
    RecordEnd = Clamp32(int64_t{WorkbookStream.position} + RecordLength);
}

// 16-bit characters become 8-bit text (with Utf8Texts off): a letter of the Cyrillic block
// U+0400..U+04FF becomes its Windows-1251 byte (U+0410..U+044F -> 0xC0..0xFF, U+0401 -> 0xA8,
// U+0451 -> 0xB8, U+045A -> 0x9C, ...), one the code page lacks "?"; any other character
// keeps its low byte.
inline uint8_t CharacterByte(uint16_t character) {
    if ((character >> 8) != 0x04) return static_cast<uint8_t>(character);
    return Cp1251CyrillicByte(character);
}

// Appends one character of a BIFF8 string to text as the library gives texts: with Utf8Texts
// off the 8-bit byte (CharacterByte for 16-bit units), with it on UTF-8, an 8-bit
// ("compressed") character being U+0000..U+00FF and 16-bit ones UTF-16LE, a surrogate pair
// joined through `pending` (FinishUtf16 settles one left at the end).
inline void AppendStringCharacter(std::string& text, uint16_t character, bool wide, uint16_t& pending) {
    if (Utf8Texts) {
        if (wide) AppendUtf16Unit(text, character, pending);
        else AppendUtf8(text, character);
    } else {
        text.push_back(static_cast<char>(wide ? CharacterByte(character) : character));
    }
}

// ---------------------------------------------------------------------------------------------
// Tables filled by the parser and kept true by the cell writer
// ---------------------------------------------------------------------------------------------

constexpr int32_t MaxSheets = 31;     // sheet rows 1..31 of SheetTable
constexpr int32_t SstBlockRows = 256;  // the SST record and at most 255 CONTINUE records
// With GrowTables on: sheet numbers are 16-bit wherever BIFF8 stores them.
constexpr int32_t MaxGrownSheets = 65535;

// One row of SheetTable. Row 0 describes the workbook globals, rows 1..SheetCount the sheets
// in BOUNDSHEET order, which is also the order of their BOF records in the stream. Row 0
// keeps streamSize in boundsheetOffset and loadedSize in dimensionsOffset.
struct SheetRow {
    int32_t bofOffset;         // the sheet's BOF record (globals: 0)
    int32_t boundsheetOffset;  // the sheet's BOUNDSHEET record (globals: streamSize)
    int32_t dimensionsOffset;  // the sheet's DIMENSIONS record, 0 if none (globals: loadedSize)
    int32_t firstRow;          // first used row, from DIMENSIONS
    int32_t rowLimit;          // last used row + 1
    int32_t firstCol;          // first used column
    int32_t colLimit;          // last used column + 1
    int32_t length;            // bytes from the BOF record's first byte to the end of its EOF
};
// MaxSheets + 1 rows after ResetTables; with GrowTables on the parser adds a row for each sheet
// beyond them. A deque, so that adding rows leaves every reference to a row valid (streamSize
// and loadedSize below are such references).
inline std::deque<SheetRow> SheetTable(MaxSheets + 1);

// Workbook stream size as the compound document's directory gives it; a growing write raises
// it when the last sheet's end passes it, and the save writes this many bytes.
inline int32_t& streamSize = SheetTable[0].boundsheetOffset;
// Bytes the compound reader put into WorkbookStream.
inline int32_t& loadedSize = SheetTable[0].dimensionsOffset;

// Entry k (1..31) is the name from the k-th BOUNDSHEET record; entry 0 stays empty. As many
// entries as SheetTable has rows.
inline std::vector<std::string> SheetNames(MaxSheets + 1);

// Block 0 is the SST record, block b >= 1 its b-th CONTINUE record. Rows 0..SstLastBlock are
// in use; startOffset of block 0 is non-zero exactly when an SST record has been parsed.
struct SstBlock {
    int32_t startOffset;  // the first string that begins in the block
    int32_t stringCount;  // how many strings begin in the block
    int32_t endOffset;    // where the block's record data ends (the next header begins)
};
// SstBlockRows rows after ResetTables; with GrowTables on, one more for each CONTINUE record
// beyond them.
inline std::vector<SstBlock> SstBlockTable(SstBlockRows);

inline uint16_t SheetCount = 0;       // sheet BOF records met (substream type other than 5)
inline uint16_t BoundsheetCount = 0;  // BOUNDSHEET records met
inline int32_t SstStringCount = 0;    // the SST's unique-string count
inline int32_t SstLastBlock = 0;      // index of the last SST block in use

// The highest sheet row and the number of SST block rows the tables hold now: MaxSheets and
// SstBlockRows, or more once GrowTables let them grow. Every index into the tables is checked
// against these.
inline int32_t LastSheetRow() { return static_cast<int32_t>(SheetTable.size()) - 1; }
inline int32_t SstBlockRowCount() { return static_cast<int32_t>(SstBlockTable.size()); }

// Zeroes the counters, SstBlockTable, SheetNames and SheetTable, and gives the tables their
// fixed sizes again. Leaves WorkbookStream, LastError, the settings and RecordBuffer alone.
void ResetTables();

// ---------------------------------------------------------------------------------------------
// Where the last cell lookup stopped: stream offsets left for the cell writer. A lookup sets
// the fields of the steps it reaches and never clears the others.
// ---------------------------------------------------------------------------------------------
struct CellLocationState {
    int32_t IndexRecordEnd = 0;   // end of the last record of the INDEX search (after INDEX)
    int32_t IndexEntryPos = 0;    // the row block's 4-byte DBCELL pointer inside INDEX
    int32_t DbCellPos = 0;        // the block's DBCELL record
    int32_t DbCellDataPos = 0;    // DbCellPos + 4
    int32_t RowRecordPos = 0;     // the ROW record at which the ROW walk stopped
    int32_t NextRowEntryPos = 0;  // DBCELL cell offset of the next row, 0 past the record
    int32_t CellRecordPos = 0;    // the cell record handed to value decoding
    int32_t CellXf = 0;           // its XF index (MULRK: of its first value)
    int32_t MulRkValuePos = 0;    // MULRK: the 4-byte RK value of the wanted column
};
inline CellLocationState CellLocation;

// How the last xlsGetCell ended, as the cell writer needs it.
enum class LookupOutcome {
    // A failing step; LastError holds its message and LastLookup.fault names it; nothing may
    // be written.
    Refused,
    // "Col not found/defined": the scan met a cell record of another row (normally the first
    // cell of a later row). A new record goes at RecordStart.
    OtherRow,
    // The scan met a cell record of the row with a greater column; LastError empty. A new
    // record goes at RecordStart.
    GreaterColumn,
    // The scan ran up to the block's DBCELL; LastError empty. A new record goes at DbCellPos,
    // directly after the block's last cell record.
    BlockEnd,
    // Sheet without INDEX: the scan ran to the first record after the sheet's cell records
    // (WINDOW2, an embedded chart's BOF, EOF, ...); LastError empty. A new record goes at
    // RecordStart (that record).
    CellAreaEnd,
    // Value decoding met WINDOW2, SELECTION or DBCELL as the cell. A new record goes at
    // RecordStart.
    EndRecord,
    // Value decoding found the column inside a MULRK record: its RK value is at
    // MulRkValuePos; the MULRK itself is at CellRecordPos, LastLookup.recordSize bytes.
    MulRkValue,
    // Value decoding took any other record as the cell (LABELSST, RK, NUMBER, BLANK, LABEL,
    // BOOLERR, FORMULA, RSTRING or an unknown code), whatever text or message it gave. The
    // record is at CellRecordPos, LastLookup.recordSize bytes.
    ExistingRecord,
};

// Why a lookup gave no value: each message a lookup leaves outside the "#" markers, by name,
// so that callers tell an empty cell from a damaged sheet without comparing texts.
enum class LookupFault : uint8_t {
    None,
    // Refused lookups (LookupOutcome::Refused), with their messages:
    SheetIndexTooBig,         // "Sheet index too big"
    RowOutOfBounds,           // "Row out of bounds": outside the sheet's used rows
    ColOutOfBounds,           // "Col out of bounds"
    BadIndexRecord,           // "Bad Index record format"
    IndexDimensionsDisagree,  // "Index and Dimensions disagree"
    IndexRecordTooShort,      // "Index record too short"
    NegativeIndexPointer,     // "Neg index pointer"
    BadIndexPointer,          // "Bad index pointer"
    DbCellNotFound,           // "DBCell not found"
    RowRecordNotFound,        // "Row record not found": the row has no ROW record in its block
    RowNotDefined,            // "Row not defined": the row has no ROW record (nor cells)
    NoCellRecord,             // "No cell record"
    // Lookups that reached a record:
    OtherRow,                 // "Col not found/defined": the cell has no record
    DbCellAsCell,             // "Cell not found": the scan met the block's DBCELL
    SharedStringMissing,      // "Index>no. strings"
    SharedStringUnreadable,   // "SST read error"
};

// True for the faults that only say that the cell, or its whole row, has no record: an empty
// cell to anyone reading the sheet, not a fault of the file.
inline bool RowHasNoRecord(LookupFault fault) {
    return fault == LookupFault::RowOutOfBounds || fault == LookupFault::RowNotDefined ||
           fault == LookupFault::RowRecordNotFound;
}
inline bool CellHasNoRecord(LookupFault fault) {
    return fault == LookupFault::OtherRow || fault == LookupFault::DbCellAsCell;
}

// What the last xlsGetCell found besides CellLocation. Set by every call.
struct LookupResult {
    LookupOutcome outcome = LookupOutcome::Refused;
    LookupFault fault = LookupFault::None;
    // Where a new record goes for OtherRow, GreaterColumn, BlockEnd, CellAreaEnd and
    // EndRecord (the offsets named above); CellRecordPos for MulRkValue and ExistingRecord;
    // 0 after a refusal, and 0 where the last record claims bytes past the block's DBCELL or
    // past the stream (a damaged file: a record put there would be hidden inside it).
    int32_t insertPos = 0;
    // MulRkValue, ExistingRecord: size of the record at CellRecordPos, header included.
    int32_t recordSize = 0;
    // ExistingRecord on a FORMULA: an ARRAY, SHRFMLA or TABLE record follows it (a shared,
    // array or data-table formula other cells depend on).
    bool formulaSharedOrArray = false;
    // ExistingRecord on a FORMULA directly followed by a STRING record (its text result):
    // that STRING record's size, header included; 0 otherwise. The FORMULA and its STRING
    // together span recordSize + formulaStringSize bytes from CellRecordPos.
    int32_t formulaStringSize = 0;
    // A MULBLANK record of the row whose columns include the wanted one (it starts at or
    // before it), passed by the scan: its offset and size, header included; 0 when none.
    // The new-record outcomes then mean a cell the MULBLANK already covers.
    int32_t mulBlankPos = 0;
    int32_t mulBlankSize = 0;
    // The sheet has an INDEX record (false: the row table of a sheet without INDEX was used).
    bool indexed = false;
    // Indexed sheets: the block's DBCELL row offsets agreed with the block's records, so the
    // lookup followed them; false when they did not (the first cell offsets then came from a
    // walk over the block) or when no DBCELL was reached.
    bool dbCellTrusted = false;
    // The row has a ROW record (RowRecordPos). Always so when an indexed lookup got to the
    // cell scan; a sheet without INDEX may have cells in rows without ROW records.
    bool rowHasRowRecord = false;
    // ExistingRecord, MulRkValue: the record the row's scan stepped from onto CellRecordPos,
    // by its length (the scan walks records by their lengths from the row's first cell); 0
    // when this lookup's scan began on CellRecordPos (a lookup of a greater column of the same
    // row resumes where the last scan stopped).
    int32_t recordInFront = 0;
};
inline LookupResult LastLookup;

// The one way an operation fails: the message goes into LastError and the result is -1.
inline int32_t fail(const char* message) {
    LastError = message;
    return -1;
}
inline int32_t fail(const std::string& message) {
    LastError = message;
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Typed cells: what a cell holds, beside the text xlsGetCell gives
// ---------------------------------------------------------------------------------------------

// Counts ResetTables calls: what is learned once from a workbook's globals (its XF and FORMAT
// records, its date system) is kept while the count stays the same.
inline uint64_t TablesGeneration = 0;

enum class CellType : uint8_t {
    NoRecord,  // no record holds the cell, or the lookup was refused
    Blank,     // BLANK, or a column of a MULBLANK
    Number,    // RK, MULRK, NUMBER, or a FORMULA's number
    Text,      // LABELSST, LABEL, or a FORMULA's text (in its STRING record)
    Boolean,   // BOOLERR with a boolean, or a FORMULA's boolean
    Error,     // BOOLERR with an error code, or a FORMULA's error
    Other,     // a record no value is read from (RSTRING, an unknown code, a damaged FORMULA)
};

// How a number's format shows it: a date, a time of day, or both; None for any other format.
enum class DateType : uint8_t { None, Date, Time, DateTime };

// What the last xlsGetCell, or xlsNextCell, found in the cell. Each call sets every field.
struct CellContentState {
    CellType type = CellType::NoRecord;  // for a FORMULA: the type of its cached result
    bool formula = false;                // the cell's record is a FORMULA
    double number = 0;                   // Number: the value (RK values as the double they mean)
    bool boolean = false;                // Boolean
    uint8_t errorCode = 0;               // Error: the code (xlsErrorText gives "#DIV/0!", ...)
    // Text of a FORMULA whose cached result is the empty text: xlsGetCell gives "ERROR" for
    // it, as for an error result, but the cell holds the empty text.
    bool emptyText = false;
    int32_t xf = 0;           // the record's XF index (MULRK, MULBLANK: the column's); 0 for NoRecord
    int32_t formatIndex = 0;  // the number format that XF record gives (0 is General)
    DateType dateType = DateType::None;  // Number in a date or time format; None otherwise
};
inline CellContentState CellContent;

// The date system of the open workbook from its DATEMODE record: 0 counts days from 1900
// (serial 1 is 1900-01-01), 1 from 1904 (serial 0 is 1904-01-01). 0 when no workbook is open.
int32_t xlsDateMode();

// A serial date as spreadsheets count it, to the nearest second (an exact half second to the
// even one). In the 1900 system serial 60 is 1900-02-29, which never was, and serial 0 is
// 1900-01-00; serials from 61 on are the true days from 1899-12-30. False for a serial below
// 0, from year 10000 on, or not a number.
struct SerialDateParts {
    int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int64_t days = 0;  // the whole days of the serial after rounding (0: a time of day only)
};
bool xlsSerialToDate(double serial, int32_t dateMode, SerialDateParts& parts);

// The text of a BIFF8 error code: "#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!",
// "#N/A"; the empty text for any other code.
const char* xlsErrorText(uint8_t code);

// What a number format shows: the built-in formats by number, a FORMAT record's code by the
// letters d, m, y, h and s it has outside quotes, brackets and escapes, when they outnumber the
// digit placeholders 0, # and ?. xlsFormatCode gives a FORMAT record's code as 8-bit text
// (empty for a built-in format the workbook has no FORMAT record for).
DateType xlsFormatDateType(int32_t formatIndex);
std::string xlsFormatCode(int32_t formatIndex);

// A one-pass reader of a sheet: xlsScanSheet starts at the sheet's first record, and each
// xlsNextCell gives the next cell record in stream order (each column of a MULRK or MULBLANK
// as a cell of its own), with its row and column, CellContent and, when text is not null,
// the text and LastError xlsGetCell gives for that cell. Embedded substreams (charts) are
// stepped over. xlsNextCell returns 1 for a cell, 0 at the sheet's EOF, -1 when no scan was
// started or the stream changed since (a cell write). CellLocation.CellRecordPos is the
// cell's record; the rest of CellLocation and the record header state are as decoding left
// them (the cell writer's lookups start afresh).
int32_t xlsScanSheet(int32_t sheet);  // 0, or -1
int32_t xlsNextCell(int32_t& row, int32_t& col, std::string* text);
// xlsNextCell with the text as a view instead of a copy: the same cells, CellContent, LastError
// and text. The view points into the Workbook stream (an 8-bit shared string) or into the
// reader's own buffer (a number's digits, any other text), and stays valid until the next
// xlsNextCell, xlsNextCellText, xlsScanSheet or change of the stream.
int32_t xlsNextCellText(int32_t& row, int32_t& col, std::string_view& text);
// The text and LastError of the cell xlsNextCell gave last, for a caller that passed no text
// and wants it for this cell only: 0, or -1 when the scan gives no cell now.
int32_t xlsScannedCellText(std::string& text);
// xlsScannedCellText with the text as a view, as xlsNextCellText gives it: the same text and
// LastError, valid until the next xlsNextCell, xlsNextCellText, xlsScannedCellText,
// xlsScannedCellTextView, xlsScanSheet or change of the stream.
int32_t xlsScannedCellTextView(std::string_view& text);
// Whether the one-pass reader gives the sheet's cells exactly as lookups find them, checked in
// one walk that decodes nothing: the cell records of the used range come in row and column
// order, and a lookup of the first cell met in each 32-row block ends on the record the walk
// met there (so the block's INDEX entry, DBCELL and ROW records lead to it). 1 when they do,
// 0 when not (a damaged sheet: read it through xlsGetCell), -1 for a sheet that does not
// exist. Leaves CellLocation and the lookup state as the last lookup left them.
int32_t xlsScanAgreesWithLookups(int32_t sheet);
// The same verdict, cell by cell during a scan, without a walk of its own: called after each
// xlsNextCell that gave a cell, 1 while every cell given so far agrees with lookups as
// xlsScanAgreesWithLookups checks it, 0 from the first that does not (and when no scan gives a
// cell now). When the scan ends with 1, xlsScanAgreesWithLookups gives 1 for the sheet.
// Leaves LastError, CellContent, CellLocation and LastLookup as xlsNextCell left them.
int32_t xlsScanCellAgrees();

// Writes of a typed value, beside xlsPutCell's classification of a typed text: a number as an
// RK value when one holds it exactly, else a NUMBER record; a boolean as a BOOLERR record; a
// text as a LABEL record, whatever it looks like (with Utf8Texts on, UTF-8 as xlsPutCell
// takes it). The same lookups, checks and results as xlsPutCell; a number that is not finite
// is refused with "Not a finite number".
int32_t xlsPutNumber(int32_t sheet, int32_t row, int32_t col, double value);
int32_t xlsPutBoolean(int32_t sheet, int32_t row, int32_t col, bool value);
int32_t xlsPutText(int32_t sheet, int32_t row, int32_t col, const std::string& text);

}  // namespace kalvex
