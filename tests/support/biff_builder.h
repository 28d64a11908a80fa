// BIFF8 fixture builder: writes Workbook streams record by record, so that a test can make
// exactly the workbook its edge case needs, and reports where every record landed.
//
//   WorkbookBuilder book;
//   int hello = book.sst.add("hello");
//   SheetBuilder& sheet = book.sheet("Data");
//   sheet.row(0).number(0, 4.5).labelSst(1, hello);
//   sheet.row(3).rkInt(2, 7);
//   BuiltWorkbook built = book.build();   // built.stream, built.sheets[0].cells ...
//
// Sheets get BOF, INDEX, DIMENSIONS, 32-row blocks of ROW records, cell records and a DBCELL,
// then WINDOW2 and EOF, laid out as a spreadsheet program writes them. Options switch parts
// off (INDEX, ROW records) or replace the DBCELL row offsets, for the files other writers make.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kalvex::test {

using Bytes = std::vector<uint8_t>;

// Little-endian pieces.
void PutU8(Bytes& out, uint32_t value);
void PutU16(Bytes& out, uint32_t value);
void PutI32(Bytes& out, int32_t value);
void PutDouble(Bytes& out, double value);
void PutBytes(Bytes& out, const Bytes& more);

// One record: code, data length, data. A length override writes a header that lies.
Bytes Record(uint16_t code, const Bytes& data);
Bytes RecordWithLength(uint16_t code, uint16_t length, const Bytes& data);

// Record makers. Cell records take row, column and XF index first.
Bytes Bof(uint16_t substreamType, uint16_t version = 0x0600);  // 20 bytes
Bytes Eof();
Bytes Boundsheet(int32_t bofOffset, const std::string& name, uint8_t sheetType = 0);
Bytes BoundsheetWide(int32_t bofOffset, const std::u16string& name);
Bytes Dimensions(int32_t firstRow, int32_t rowLimit, uint16_t firstCol, uint16_t colLimit);
Bytes RowRecord(uint16_t row, uint16_t firstCol, uint16_t colLimit);
Bytes Number(uint16_t row, uint16_t col, uint16_t xf, double value);
Bytes Rk(uint16_t row, uint16_t col, uint16_t xf, uint32_t rkValue);
Bytes LabelSst(uint16_t row, uint16_t col, uint16_t xf, uint32_t stringIndex);
Bytes Label(uint16_t row, uint16_t col, uint16_t xf, const std::string& text);
Bytes LabelWide(uint16_t row, uint16_t col, uint16_t xf, const std::u16string& text);
Bytes Blank(uint16_t row, uint16_t col, uint16_t xf);
Bytes BoolErr(uint16_t row, uint16_t col, uint16_t xf, uint8_t value, bool isError);
Bytes MulRk(uint16_t row, uint16_t firstCol, const std::vector<std::pair<uint16_t, uint32_t>>& xfAndRk);
Bytes MulBlank(uint16_t row, uint16_t firstCol, const std::vector<uint16_t>& xfs);
// FORMULA whose cached result is a number, or (resultType 0 text, 1 boolean, 2 error) with
// bytes 12-13 0xFFFF; the formula's tokens are a single constant.
Bytes FormulaNumber(uint16_t row, uint16_t col, uint16_t xf, double cached);
Bytes FormulaSpecial(uint16_t row, uint16_t col, uint16_t xf, uint8_t resultType, uint8_t value = 0);
Bytes StringRecord(const std::string& text);
Bytes StringRecordWide(const std::u16string& text);
Bytes ShrFmla(uint16_t firstRow, uint16_t lastRow, uint8_t firstCol, uint8_t lastCol);
Bytes ArrayRecord(uint16_t firstRow, uint16_t lastRow, uint8_t firstCol, uint8_t lastCol);
Bytes Window2();
Bytes Selection();
Bytes Filepass(uint16_t dataLength);
Bytes Password(uint16_t dataLength);
Bytes ContinueRecord(const Bytes& data);
// Records of the workbook globals that say how numbers are shown: DATEMODE (1: the 1904 date
// system), a FORMAT record with 8-bit or 16-bit characters, and an XF record of a cell format
// that uses format number formatIndex (XF records are numbered by their order).
Bytes Datemode(uint16_t mode);
Bytes Format(uint16_t index, const std::string& code);
Bytes FormatWide(uint16_t index, const std::u16string& code);
Bytes Xf(uint16_t formatIndex);
// A chart substream (BOF type 0x0020 ... EOF), as embedded in a worksheet or as a chart sheet.
Bytes ChartSubstream();

// RK values: integer i is i*4+2, hundredths j is j*4+3.
uint32_t RkInteger(int32_t value);
uint32_t RkHundredths(int32_t hundredths);
uint32_t RkDouble(double value);  // the double's upper 32 bits, flags 0

// The shared-string table. Strings are 8-bit or 16-bit; the SST record and its CONTINUE
// records are split at recordLimit data bytes as BIFF8 does: a string header never splits,
// characters split on a character and the continued part opens with its option byte.
struct SstBuilder {
    struct Entry {
        std::u16string chars;
        bool wide = false;
        uint16_t runs = 0;           // rich-text runs, 4 bytes each after the characters
        int32_t extensionSize = 0;   // extension block after the runs
    };
    std::vector<Entry> strings;
    int32_t recordLimit = 8224;
    int32_t totalReferences = -1;   // SST data offset 0; -1 = number of strings
    int32_t uniqueCountOverride = -1;  // SST data offset 4; -1 = number of strings
    // Replaces the generated data: the SST record's data, then one CONTINUE per further entry.
    std::vector<Bytes> rawBlocks;
    bool present = false;

    int add(const std::string& text);                  // 8-bit characters
    int addWide(const std::u16string& text);           // 16-bit characters
    int addRich(const std::string& text, uint16_t runs, int32_t extensionSize);
    std::vector<Bytes> blocks() const;                 // data of SST, CONTINUE, ...
};

// Where the builder put the records of one row.
struct RowLayout {
    uint16_t row = 0;
    int32_t rowRecordPos = 0;                 // 0 when the row has no ROW record
    std::vector<int32_t> cellPositions;       // its cell records (and STRING/SHRFMLA after them)
    int32_t firstCellPos = 0;                 // its first cell record, or where the next begins
};

struct BlockLayout {
    int32_t firstRowPos = 0;      // the block's first ROW record
    int32_t dbcellPos = 0;        // its DBCELL record
    std::vector<RowLayout> rows;  // in stream order
};

struct SheetLayout {
    int32_t bofPos = 0;
    int32_t boundsheetPos = 0;
    int32_t indexPos = 0;         // 0 when the sheet has no INDEX
    int32_t dimensionsPos = 0;    // 0 when the sheet has no DIMENSIONS
    int32_t window2Pos = 0;
    int32_t eofPos = 0;
    int32_t end = 0;              // just past the EOF record
    std::vector<BlockLayout> blocks;
    std::map<std::pair<int, int>, int32_t> cells;  // (row, first column) -> record offset
};

// The DBCELL row offsets of one block: by default the consistent ones (one entry per ROW
// record, each the distance between first cell records); tests may give their own.
using DbCellEntries = std::function<std::vector<uint16_t>(const BlockLayout&)>;
std::vector<uint16_t> ConsistentDbCellEntries(const BlockLayout& block);

class RowBuilder {
public:
    explicit RowBuilder(uint16_t row) : row_(row) {}
    RowBuilder& number(uint16_t col, double value, uint16_t xf = 15);
    RowBuilder& rk(uint16_t col, uint32_t rkValue, uint16_t xf = 15);
    RowBuilder& rkInt(uint16_t col, int32_t value, uint16_t xf = 15);
    RowBuilder& labelSst(uint16_t col, uint32_t stringIndex, uint16_t xf = 15);
    RowBuilder& label(uint16_t col, const std::string& text, uint16_t xf = 15);
    RowBuilder& blank(uint16_t col, uint16_t xf = 15);
    RowBuilder& boolErr(uint16_t col, uint8_t value, bool isError = false, uint16_t xf = 15);
    RowBuilder& mulRk(uint16_t firstCol, const std::vector<uint32_t>& rkValues, uint16_t xf = 15);
    RowBuilder& mulBlank(uint16_t firstCol, uint16_t count, uint16_t xf = 15);
    RowBuilder& formula(uint16_t col, double cached, uint16_t xf = 15);
    // A FORMULA with a text result and its STRING record; between them optionally a SHRFMLA
    // (0x00BC) or ARRAY (0x0221) record.
    RowBuilder& formulaText(uint16_t col, const std::string& text, uint16_t between = 0, uint16_t xf = 15);
    RowBuilder& formulaBool(uint16_t col, bool value, uint16_t xf = 15);
    RowBuilder& formulaError(uint16_t col, uint8_t code, uint16_t xf = 15);
    // Any record; firstCol is the column it is filed under in the layout's cell map.
    RowBuilder& raw(const Bytes& record, int firstCol = -1);

    uint16_t row() const { return row_; }
    bool hasRowRecord = true;
    int32_t rowRecordFirstCol = -1;  // -1: from the cells
    int32_t rowRecordColLimit = -1;

    struct Cell {
        int firstCol;
        int lastCol;
        std::vector<Bytes> records;  // the cell record, then records that belong to it
    };
    std::vector<Cell> cells;

private:
    uint16_t row_;
};

class SheetBuilder {
public:
    explicit SheetBuilder(std::string name) : name(std::move(name)) {}
    // The row's builder; rows are laid out in increasing order whatever the call order.
    RowBuilder& row(uint16_t row);

    std::string name;
    std::u16string wideName;     // when set, the BOUNDSHEET name is 16-bit
    bool isChartSheet = false;   // BOF type 0x0020, no cells
    bool writeIndex = true;
    bool writeDimensions = true;
    bool writeDbCells = true;
    // DIMENSIONS and INDEX rows/columns; -1: from the cells.
    int32_t firstRow = -1, rowLimit = -1, firstCol = -1, colLimit = -1;
    DbCellEntries dbcellEntries;  // empty: consistent entries
    Bytes beforeIndex;            // records between BOF and INDEX (for example UNCALCED)
    Bytes afterDimensions;        // records between DIMENSIONS and the first row block
    Bytes afterCells;             // records after the last DBCELL (an embedded chart, ...)
    bool writeWindow2 = true;

    std::map<uint16_t, RowBuilder> rows;
};

struct BuiltWorkbook {
    Bytes stream;
    int32_t globalsEofPos = 0;
    std::vector<int32_t> sstBlockPositions;  // SST record, then each CONTINUE
    std::vector<SheetLayout> sheets;         // sheets[0] is sheet 1
};

class WorkbookBuilder {
public:
    SheetBuilder& sheet(const std::string& name);
    BuiltWorkbook build() const;

    SstBuilder sst;
    Bytes globalsBeforeBoundsheets;  // records after the globals BOF (FILEPASS, PASSWORD, ...)
    Bytes globalsAfterSst;           // records between the SST and the globals EOF
    uint16_t globalsBofVersion = 0x0600;
    Bytes leadingJunk;               // bytes in front of the globals BOF
    std::vector<SheetBuilder> sheets;
};

// The library's state made from a stream in memory, as the compound reader would leave it:
// WorkbookStream holds the bytes, streamSize and loadedSize their length.
void LoadStreamIntoWorkbook(const Bytes& stream);

// A stream in memory opened as xlsOpen opens a file's: empty tables, the stream loaded and
// parsed with the given ParseMode (afterwards 0 again). The parser's result: sheets, or -1.
int32_t OpenStream(const Bytes& stream, uint16_t mode = 0);

// The bytes of the Workbook stream now in memory, for comparing a stream before and after.
Bytes StreamBytes();

// Patches a little-endian field of bytes in place, as a test damages a record.
void PutU16At(Bytes& bytes, int32_t at, uint16_t value);
void PutI32At(Bytes& bytes, int32_t at, int32_t value);

// The .xls files of a folder, in name order; none when there is no such folder.
std::vector<std::string> Workbooks(const std::string& folder);

// Writes bytes to a file; reads a whole file.
void WriteFile(const std::string& path, const Bytes& bytes);
Bytes ReadFileBytes(const std::string& path);

}  // namespace kalvex::test
