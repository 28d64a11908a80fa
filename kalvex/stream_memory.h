// Stream memory: everything the library remembers about the Workbook stream between two
// operations, declared in one place with what it depends on. All of it is derived from the
// stream's bytes and SheetTable and saves walks over records; none of it is ever needed for a
// correct answer, only for a fast one.
//
// The stream changes in two ways. Any change (a load, a splice, a stored value rewritten, a
// write taken back) calls StreamChanged, which forgets all of it. A cell write calls
// StreamEdited with what it replaced: the memories that can follow such an edit follow it,
// and the others are forgotten.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "kalvex/workbook.h"

namespace kalvex {

// What one walk over a DBCELL's block found: whether the stored row offsets lead to each row's
// first cell record, and where the walk found those records (by the ROW record's index in the
// block). Depends on the block's ROW, cell and DBCELL records.
struct BlockCheck {
    bool consistent = true;
    std::vector<int32_t> firstCells;
    std::vector<uint16_t> rows;  // the row of each ROW record, when the walk landed on the DBCELL
    int32_t firstRow = 0;        // the block's first ROW record
};
// Sets check.consistent: whether the row offsets stored in the DBCELL at dbCell give each row
// the first cell the walk found (after a write the walk followed).
void NoteStoredOffsets(BlockCheck& check, int32_t dbCell);

// One row of a sheet without INDEX: its ROW record and first cell record, 0 for none. (A row
// without cells starts its scan at the first cell record of a later row, or the cell area's
// end: the lookup finds that from the rows after it.)
struct RowEntry {
    uint16_t row;
    int32_t rowRecordPos;
    int32_t firstCellPos;
};

// Per sheet: whether it has an INDEX record and, without one, the table of its rows from one
// walk over its records. Depends on every record of the sheet from its BOF to its EOF.
struct SheetRows {
    bool built = false;
    bool hasIndex = true;  // until the INDEX search has run to the sheet's end
    int32_t indexPos = 0;  // the INDEX record the search found (0: not searched yet)
    std::vector<RowEntry> rows;  // in row order
    int32_t cellAreaEnd = 0;
    // The walk ended at the cell area's end or at the sheet's own EOF record; false when it ran
    // to the sheet's end inside an embedded substream (a BOF without its EOF).
    bool closed = false;
    // Some row of the table has a ROW record (sheets that some writers make have none).
    bool hasRowRecords = false;
    // The entry of `rows` the last lookup found (or where its row would be): a lookup looks
    // there and at the one after it first.
    size_t lastFound = 0;
    // What a write's follow of the table found of its order, valid for the stream version
    // orderAt: whether in row order the ROW record offsets never decrease, nor do the first
    // cell offsets (0s, for none, left out), as in a sheet whose rows come in order; and
    // whether no row has a ROW record. A write to an ascending table moves a run of entries at
    // the table's end only.
    bool orderKnown = false;
    uint64_t orderAt = 0;
    bool ascending = false;
    bool noRowRecords = false;
};

// The path of the last lookup that reached the cell scan: a lookup of another column of the
// same row takes the offsets from here and only scans the row. Depends on the sheet's INDEX,
// the block's DBCELL and ROW records, or for a sheet without INDEX on its table of rows.
struct RowPath {
    bool valid = false;
    int32_t sheet = -1, row = -1;
    CellLocationState location;  // the fields of the steps before the cell scan
    int32_t firstCell = 0;
    bool dbCellTrusted = false;
    int32_t rowIndex = 0;    // the row's ROW record in the block's walk, from 0
    int64_t offsetSum = 0;   // the DBCELL row offsets summed up to that record's
    bool indexed = true;     // false: a sheet without INDEX, the row at tableEntry of its table
    size_t tableEntry = 0;
};

// The ROW records of the block a lookup walked last, one after the other from its first (at
// most MaxListedRows of them), and the record that ends them, so that lookups of other rows
// of the block need not walk them again. Depends on the block's ROW records.
struct RowRecordAt {
    int32_t pos;
    uint16_t row;
};
struct BlockRowRecords {
    bool valid = false;
    int32_t asked = 0;     // the block the last lookup walked
    int32_t firstRow = 0;
    std::vector<RowRecordAt> rows;
    int32_t end = 0;
};
constexpr size_t MaxListedRows = 256;

// What the last cell scan passed in its row, so that a lookup of a greater column of the same
// row resumes there. Depends on the row's cell records.
struct PassedMulBlank {
    int32_t pos, size, firstCol, count;
};
struct ScanMemo {
    bool valid = false;
    int32_t sheet = -1, row = -1, col = -1;
    int32_t resumeAt = 0;        // the record the last scan examined last, or the one after it
                                 // when that was a cell record passed without effect
    bool passedMulRk = false;    // a MULRK was handed over and did not settle the column
    int32_t mulRkXf = 0, mulRkPos = 0, mulRkSize = 0;
    std::vector<PassedMulBlank> mulBlanks;
    int32_t lastOwnEnd = 0;
};

// Record starts known to lie on a sheet's record chain (walked from its BOF by the records'
// lengths): every MarkSpacing-th record, ascending, marks[0] the BOF. Depends on the length
// fields of the sheet's records.
struct ChainMarks {
    std::vector<int32_t> marks;
};
constexpr int32_t MarkSpacing = 16;

// Where the strings of each SST block begin, as far as lookups have stepped. Depends on the
// SST and CONTINUE records, which lie in front of every sheet.
struct SstStarts {
    bool any = false;
    std::vector<std::vector<int32_t>> starts;  // one list per row of SstBlockTable
};

// The shared strings as a LABELSST's text needs them: for each index up to 0xFFFF, where its
// 8-bit characters lie in the stream when the string is 8-bit and ends inside its SST block,
// else -1 (the string is read by value decoding: 16-bit characters, a CONTINUE, a damaged
// SST). Built in one walk of the SST that takes the same steps as value decoding's walk.
// Depends on the SST and CONTINUE records and on SstBlockTable (kept for one TablesGeneration).
struct SstSpan {
    int32_t characters;
    int32_t count;
    bool ascii;  // every character below 0x80: the same bytes in UTF-8
};
struct SstSpans {
    bool built = false;
    uint64_t generation = 0;
    std::vector<SstSpan> spans;
};

// The row blocks an indexed sheet's INDEX names, in INDEX order: whether they follow each
// other apart (each block's first ROW record behind the DBCELL before it ends), and each
// named DBCELL. Depends on the INDEX and DBCELL records.
struct IndexBlock {
    int32_t entryPos, dbCell, firstRow, dbCellEnd;
};
struct IndexBlocks {
    bool known = false;
    bool apart = false;
    bool allNamed = false;  // every entry of the INDEX names one of the sheet's DBCELLs
    int32_t index = 0;  // the INDEX record
    std::vector<IndexBlock> blocks;
};

// The record of a sheet's chain whose data held the field the write guards looked at last:
// the writes of one block ask about the same DBCELL fields. Depends on the sheet's records.
struct ChainRecordSeen {
    bool valid = false;
    int32_t sheet = 0;
    int64_t data = 0, end = 0;
};

struct StreamMemory {
    std::unordered_map<int32_t, BlockCheck> blocks;  // by DBCELL offset
    std::vector<SheetRows> sheets;  // one per row of SheetTable (FitStreamMemory)
    RowPath rowPath;
    BlockRowRecords rowRecords;
    ScanMemo scan;
    std::vector<ChainMarks> chains;
    std::vector<IndexBlocks> indexBlocks;
    SstStarts strings;
    SstSpans spans;
    ChainRecordSeen chainRecord;
};
inline StreamMemory Memory;

// Gives every per-sheet memory a row for each row of SheetTable (which grows with GrowTables).
// Only FitStreamMemoryTo resizes them, all three to one size, so the check asks one of them.
// (The check is inline, for the lookups that ask it each time; the resizing is not.)
void FitStreamMemoryTo(size_t rows);
inline void FitStreamMemory() {
    const size_t rows = SheetTable.size();
    if (Memory.sheets.size() != rows) FitStreamMemoryTo(rows);
}

// A cell write: oldSize bytes at `at` became newSize bytes, for the cell of `sheet` and `row`.
// `inserted`: a new record went in front of what stood at `at` (oldSize 0).
struct StreamEdit {
    int32_t sheet = 0, row = 0;
    int32_t at = 0;
    int32_t oldSize = 0, newSize = 0;
    bool inserted = false;
    // The written cell's block (its DBCELL before the edit, 0 for none) and the data length of
    // the record that stood at `at` (replaced records only), so that the block's walk can follow.
    int32_t dbCell = 0;
    int32_t replacedLength = 0;
    // In a sheet without INDEX: the record in front of `at` is too short for its row field,
    // which the table's walk then read from the changed bytes.
    bool shortInFront = false;
};

// Counts the change and keeps what can follow the edit: the row table of a sheet without INDEX
// that the write's lookup used, corrected in place; every sheet's record-chain marks and row
// blocks, moved with the bytes; the walk over the written block, where the records around the
// change let it follow; the SST starts, which lie in front of the change. Forgets the rest.
void StreamEdited(const StreamEdit& edit);

// After a growth of a sheet (ROW records, row blocks, INDEX and DIMENSIONS records): `edits`,
// in stream order, each at its offset in the stream as it was. Counts the change and keeps
// every sheet's record-chain marks, moved with the bytes (those inside replaced bytes dropped),
// and the SST starts, which lie in front of every sheet; forgets what lookups remember. The
// sheets' row tables are the caller's to follow or forget.
void StreamGrown(const std::vector<StreamEdit>& edits);

}  // namespace kalvex
