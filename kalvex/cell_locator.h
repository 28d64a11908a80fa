// Cell locator: finds the record of one cell of a worksheet inside WorkbookStream and tells
// the cell writer how the lookup ended, so that it knows whether the cell has a record and
// where a new one must go.
//
// With an INDEX record: BOF -> INDEX -> the DBCELL of the row's 32-row block -> the block's
// ROW records -> the row's first cell record -> the row's cell records up to the column.
// Without one (sheets written by programs that leave INDEX and DBCELL out): the row's ROW
// record and first cell record come from a per-sheet table of rows built by one walk over
// the sheet's records, kept until the stream next changes.
//
// Every lookup leaves CellLocation (workbook.h) and RecordStart as follows, whatever its
// outcome; fields of steps the lookup did not reach keep their values:
//   IndexRecordEnd   end of the last record the INDEX search examined (after INDEX: the
//                    offset of the record following it); 0 for a sheet without INDEX.
//   IndexEntryPos    the block's 4-byte DBCELL pointer inside INDEX; 0 without INDEX.
//   DbCellPos        the block's DBCELL record; 0 without INDEX.
//   DbCellDataPos    DbCellPos + 4; 0 without INDEX.
//   RowRecordPos     the ROW record at which the ROW walk stopped: the row's own, or after
//                    "Row not defined" the first ROW record of a greater row, or after
//                    "Row record not found" the first record after the block's ROW records.
//                    Without INDEX: the row's ROW record, 0 when the row has none.
//   NextRowEntryPos  the DBCELL's 2-byte offset entry of the row after the stopping one, 0
//                    when that lies at or past the DBCELL's end; 0 without INDEX.
//   RecordStart      the record the cell scan examined last; before the scan, the row's
//                    first cell offset.
//   CellRecordPos    the cell record handed to value decoding.
//   CellXf           its XF index (MULRK: of its first value).
//   MulRkValuePos    MULRK covering the column: the 4-byte RK value of that column.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kalvex {

// How the last xlsGetCell ended, as the cell writer needs it.
enum class LookupOutcome {
    // A failing step; LastError holds its message, nothing may be written.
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

// What the last xlsGetCell found besides CellLocation. Set by every call.
struct LookupResult {
    LookupOutcome outcome = LookupOutcome::Refused;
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
};
inline LookupResult LastLookup;

// The row's first cell offset from a block's records, when its DBCELL entries are not to be
// trusted; exposed for tests. Returns the verdict for the DBCELL at dbCellPos whose block
// starts at firstRowPos and fills firstCellPos (may be null) for the ROW record at index
// rowIndex in the block.
bool DbCellOffsetsConsistent(int32_t dbCellPos, int32_t firstRowPos, int32_t rowIndex,
                             int32_t* firstCellPos);

// For the cell writer: each ROW record of the block whose DBCELL is at dbCellPos and whose
// first ROW record is at firstRowPos, in block order, with the cell record a lookup of that
// row starts its scan from (the stored row offsets where the block's records confirm them,
// else what the walk over the block found; 0 where the lookup finds none).
struct BlockRowStart {
    uint16_t row;
    int32_t firstCell;
};
std::vector<BlockRowStart> BlockRowStarts(int32_t dbCellPos, int32_t firstRowPos);

// For the cell writer, of a sheet without INDEX: whether the walk over its records ended at
// the end of its cell area or at its own EOF record. A walk that ran to the sheet's end
// inside an embedded substream (a damaged BOF) does not see a record put at the area's end.
bool CellAreaClosed(int32_t sheet);

// A 2-byte field of the cell record at `record` (offset `field` in its data) as the cell scan
// reads it: bytes past the data of a record too short for the field read as 0.
constexpr int32_t CellRowField = 0;
constexpr int32_t CellColumnField = 2;
uint16_t ScannedCellField(int32_t record, int32_t field);

// `value` held to the range of int32_t.
int32_t Clamp32(int64_t value);

// For the cell writer: the records a scan of `row` in an indexed sheet takes as the row's
// cells, from firstCell on (records stepped over, such as STRING, are left out) up to the
// first record of another row or the end of the block whose DBCELL is at dbCellPos; they are
// put into `records`. Returns where the scan stopped: the record of another row, or the end
// of the record after which the block ends.
int32_t ScanRowRecords(int32_t firstCell, int32_t dbCellPos, uint16_t row, std::vector<int32_t>& records);

// Told by the cell writer after it changed the stream for the cell it looked up last: the
// records of `row` from `offset` on take `delta` more bytes (0: the same size), and `inserted`
// when a new record went in front of what stood at `offset`. The row table of a sheet without
// INDEX is then corrected in place instead of walked again; everything else lookups remember
// is dropped.
void NoteCellWrite(int32_t sheet, int32_t row, int32_t offset, int32_t delta, bool inserted);

// xlsGetCell without the description of the cell in CellContent: the lookup and value decoding.
std::string LocateAndDecodeCell(int32_t sheet, int32_t row, int32_t col);

// For tests: whether the row table kept for a sheet without INDEX equals a new walk's.
bool RowTableMatchesAWalk(int32_t sheet);

}  // namespace kalvex
