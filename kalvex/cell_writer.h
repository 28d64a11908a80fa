// Cell writer: xlsPutCell. Decides from the typed text alone which BIFF8 cell record to
// write (BLANK, RK, NUMBER or LABEL), looks the cell up with the reader's own lookup, builds
// the record in RecordBuffer and puts it in place: over the old record, as the RK value
// inside a MULRK record, as the middle of a split MULRK or MULBLANK record, or as a new record
// where the row's cells stay in column order. A size change goes through ResizeRecord, which
// keeps every stored offset true.
#pragma once

#include <cstdint>
#include <string>

namespace kalvex {

// What a typed text becomes.
enum class ValueKind {
    Blank,         // BLANK record
    Text,          // LABEL record with 8-bit characters
    RkInteger,     // RK record, a 30-bit integer (flag bits 2)
    RkHundredths,  // RK record, an integer to be divided by 100 (flag bits 3)
    RkDouble,      // RK record, the upper 32 bits of a double whose lower 34 bits are 0
    Number,        // NUMBER record, an IEEE 754 double
    Boolean,       // BOOLERR record holding a boolean (rkValue 0 or 1)
};

struct CellValue {
    ValueKind kind = ValueKind::Blank;
    uint32_t rkValue = 0;  // the 4 bytes of an RK record's value; Boolean: 0 or 1
    double number = 0;     // NUMBER
    std::string text;      // LABEL characters as the record holds them
    bool wide = false;     // text holds 16-bit characters, UTF-16LE (with Utf8Texts on)
};

// A LABEL record with its header has to fit RecordBuffer: 13 bytes besides the characters,
// so 4083 8-bit characters or 2041 16-bit ones (a character outside the Basic Multilingual
// Plane takes two).
constexpr int32_t MaxLabelCharacters = 4083;
// A cell written where nothing gives its format gets the default cell XF.
constexpr uint16_t DefaultCellXf = 15;

// The kind and value of a typed text: the empty text is blank; "-", ".", and digits, with at
// most one "." and at most one "-" in front, are a number; everything else is text. With
// Utf8Texts on a text is UTF-8 (valid: refused before) and becomes its 8-bit characters when
// every one is U+0000..U+00FF, else its UTF-16LE units.
CellValue ClassifyValue(const std::string& text);

// A text as a LABEL record holds it (with Utf8Texts on, a valid UTF-8 text: refused before).
CellValue TextValue(const std::string& text);

// A number as the smallest record that gives it back exactly (xlsPutNumber's value).
CellValue NumberValue(double value);

// xlsPutCell with the value already decided: the lookup, the checks and the write.
int32_t PutCellValue(int32_t sheet, int32_t row, int32_t col, const CellValue& value);

// True for the kinds written as an RK value.
bool IsRkValue(const CellValue& value);

// Builds the cell record, header included, in RecordBuffer[0 .. N-1] and returns N. A text
// of more than MaxLabelCharacters bytes of characters must be refused before.
int32_t BuildCellRecord(uint16_t row, uint16_t col, uint16_t xf, const CellValue& value);

// Why the last xlsPutCell was refused (None when it succeeded). The refusals of a damaged
// layout all give the public message "Cell not found"; each has its own reason here.
enum class WriteRefusal : uint8_t {
    None,
    // Refusals with a message of their own.
    Lookup,                // the lookup refused the cell: its message (LastLookup.fault)
    SheetIndex,            // "Sheet index too big"
    RowBeyondSheet,        // "Row not found": past the sheet's used rows
    TextTooLong,           // "Text too long"
    InvalidText,           // "Invalid UTF-8 text" (with Utf8Texts on)
    NotFinite,             // "Not a finite number"
    SharedFormula,         // "Cell holds a shared or array formula"
    NoRowRecord,           // "Row not defined": a new record needs the row's ROW record
    RowTooLong,            // "Row too long": the next row's 2-byte DBCELL offset would overflow
    // A damaged layout, checked on the plan before it is applied ("Cell not found").
    NoPlaceForRecord,      // the lookup found no place for a new record (inside a record)
    SplitMissesColumn,     // the MULRK or MULBLANK to split does not hold the column
    ValueOutsideMulRk,     // the RK value lies outside its MULRK or its sheet, or the MULRK off
                           // the sheet's record chain
    ReplacedOffChain,      // the replaced bytes do not begin and end on the sheet's record
                           // chain in front of its EOF
    BlocksOverlap,         // another row block would lose its DBCELL position or ROW records
    FieldOutsideRecord,    // a corrected field lies outside the data of its own record
    FieldOnRecordHeader,   // a corrected field is not inside the data of one chain record
    BehindEarlierRow,      // a new record would go in front of a record of an earlier row
    CellAreaOpen,          // sheet without INDEX whose record walk does not end its cells
    // Confirmed after the plan was applied; the write is taken back ("Cell not found").
    WrittenCellLost,       // a lookup of the cell does not find the written record
    OtherRowMoved,         // another row of the block no longer finds its records
    LaterRecordsLost,      // the written row's later records are no longer found
    LastSheetCutBySave,    // the stream's size crossed MiniStreamCutoff, and a saved copy's
                           // last sheet would end or begin elsewhere (an EOF or BOF record among
                           // its records; the last reason)
};
inline WriteRefusal LastWriteRefusal = WriteRefusal::None;
const char* WriteRefusalName(WriteRefusal reason);

// For tests: how many times the last xlsPutCells rebuilt the stream (once per round of writes),
// or -1 when it made its writes one by one.
inline int32_t BatchRebuilds = 0;

// For tests: whether every record start the writer remembers as lying on the sheet's record
// chain (walked from its BOF by the records' lengths) is one a new walk reaches.
bool RecordChainMarksMatchAWalk(int32_t sheet);
// For tests: whether the row blocks kept for the sheet's INDEX are the ones a new walk finds.
bool IndexBlocksMatchAWalk(int32_t sheet);

}  // namespace kalvex
