// Offset checker: walks a whole Workbook stream record by record, independently of the
// library's lookup, and confirms every offset it stores and the order of the cell records:
// BOUNDSHEET -> BOF, INDEX -> DEFCOLWIDTH and DBCELLs, DBCELL -> the block's first ROW,
// DIMENSIONS and ROW column ranges over their cells, and SheetTable against the stream.
// DBCELL row offsets are reported apart: files from some writers carry wrong ones that no
// reader uses, and a write must leave them exactly as wrong as they were.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/biff_builder.h"

namespace kalvex::test {

struct OffsetReport {
    // Faults of offsets, ranges, order and SheetTable; empty for a sound stream. Texts name
    // sheets, rows and columns, never stream offsets, so two reports can be compared.
    std::vector<std::string> problems;
    // For every ROW record of every block with a DBCELL (sheet, block, ROW index in the block),
    // the row offset sum minus the true distance to the row's first cell, modulo 65536;
    // 0 everywhere in a consistent file.
    struct RowOffsetError {
        int sheet, block, rowIndex;
        uint16_t error;
        bool operator==(const RowOffsetError&) const = default;
    };
    std::vector<RowOffsetError> rowOffsetErrors;
    int wrongRowOffsets = 0;  // entries of rowOffsetErrors that are not 0
    // Every byte that holds an offset or a column range field (for byte comparisons).
    std::vector<std::pair<int32_t, int32_t>> offsetFields;  // (offset, width)
    int sheetsChecked = 0, blocksChecked = 0, cellsChecked = 0;

    bool ok() const { return problems.empty(); }
    std::string text() const;
};

// Checks WorkbookStream together with SheetTable, SheetCount and streamSize.
OffsetReport CheckOffsets();

// True when old and new streams differ only inside the bytes [at, at + oldSize) of the old
// stream, which became [at, at + newSize), and inside offset fields (of either report).
// Describes the first stray difference in `where` otherwise.
bool OnlyOffsetsDiffer(const Bytes& before, const Bytes& after, int32_t at, int32_t oldSize,
                       int32_t newSize, const OffsetReport& beforeReport, const OffsetReport& afterReport,
                       std::string* where = nullptr);

}  // namespace kalvex::test
