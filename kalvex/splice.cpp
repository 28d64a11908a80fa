// Stream splicing and offset fix-up. A cell record that changes size moves every byte behind
// it; BIFF8 keeps absolute offsets (BOUNDSHEET BOF positions, INDEX DBCELL and DEFCOLWIDTH
// positions) and relative ones (DBCELL first-ROW distance and row offsets) that point across
// the change, and SheetTable keeps offsets of its own. Here they are all corrected, in a fixed
// order and against the layout before the move, and then the tail moves once.
#include "kalvex/splice.h"

#include <algorithm>
#include <cstring>

namespace kalvex {

namespace {

constexpr int32_t BoundsheetBofField = 4;    // BOUNDSHEET: BOF position after the header
constexpr int32_t IndexDefColWidthField = 16;  // INDEX: DEFCOLWIDTH position, then DBCELLs
constexpr int32_t DimensionsFirstColField = 12;
constexpr int32_t DimensionsColLimitField = 14;
constexpr int32_t RowFirstColField = 6;
constexpr int32_t RowColLimitField = 8;
constexpr int32_t OffsetFieldSize = 4;

bool Inside(int64_t value, int64_t begin, int64_t end) { return value >= begin && value < end; }

// Adds delta to every 4-byte offset field of [first, end) whose value lies in [begin, limit):
// the fields that point at records which move. A field that would run past end is not one.
void AdjustOffsetFields(int32_t first, int32_t end, int64_t begin, int64_t limit, int32_t delta) {
    for (int64_t field = first; field + OffsetFieldSize <= end; field += OffsetFieldSize) {
        const auto at = static_cast<int32_t>(field);
        if (Inside(StreamI32At(at), begin, limit)) AdjustStoredValue(at, OffsetFieldSize, delta);
    }
}

int64_t LastSheetEnd() {
    const SheetRow& last = SheetTable[static_cast<size_t>(std::min<int32_t>(SheetCount, LastSheetRow()))];
    return int64_t{last.bofOffset} + last.length;
}

}  // namespace

void SpliceStream(int32_t offset, int32_t count) {
    auto& stream = WorkbookStream;
    if (count == 0 || offset < 0 || offset > stream.length) return;
    const int32_t position = stream.position;
    const auto at = static_cast<size_t>(offset);
    const auto tail = static_cast<size_t>(stream.length - offset);
    if (count > 0) {
        // The gap keeps the first bytes of the old tail, as a copy through a temporary would.
        stream.bytes.resize(static_cast<size_t>(stream.length) + static_cast<size_t>(count));
        std::memset(stream.bytes.data() + stream.length, 0, static_cast<size_t>(count));  // new bytes start as zeros
        std::memmove(stream.bytes.data() + at + static_cast<size_t>(count), stream.bytes.data() + at, tail);
        stream.length += count;
    } else {
        const auto removed = std::min(static_cast<size_t>(-int64_t{count}), tail);
        std::memmove(stream.bytes.data() + at, stream.bytes.data() + at + removed, tail - removed);
        stream.length -= static_cast<int32_t>(removed);
        stream.bytes.resize(static_cast<size_t>(stream.length));
    }
    stream.position = position;
    ++StreamVersion;
}

void AdjustStoredValue(int32_t offset, int32_t width, int32_t delta) {
    SetStreamPosition(offset);
    if (width == 2) {
        const auto value = static_cast<uint16_t>(readU16() + static_cast<uint32_t>(delta));
        StreamWriteU16At(offset, value);
    } else {
        const auto value = static_cast<uint32_t>(readI32()) + static_cast<uint32_t>(delta);
        StreamWriteI32At(offset, static_cast<int32_t>(value));
    }
    SetStreamPosition(offset);
}

int32_t FindIndexRecord(int32_t sheet) {
    if (sheet < 1 || sheet > LastSheetRow()) return 0;
    const SheetRow& row = SheetTable[sheet];
    const int64_t end = std::min<int64_t>(int64_t{row.bofOffset} + row.length, WorkbookStream.length);
    // From the record after the BOF, stepping by every record's own length.
    int64_t at = int64_t{row.bofOffset} + RecordHeaderSize + StreamU16At(row.bofOffset + 2);
    while (at + RecordHeaderSize <= end) {
        const auto record = static_cast<int32_t>(at);
        if (StreamU16At(record) == RecordCodes::INDEX) return record;
        at += RecordHeaderSize + StreamU16At(record + 2);
    }
    return 0;
}

void ShiftLaterSheets(int32_t sheet, int32_t delta) {
    for (int32_t i = std::max(sheet, 0) + 1; i <= SheetCount && i <= LastSheetRow(); ++i) {
        SheetRow& row = SheetTable[i];
        AdjustStoredValue(row.boundsheetOffset + BoundsheetBofField, OffsetFieldSize, delta);
        // The DEFCOLWIDTH position and every DBCELL position point into this sheet, which
        // moves as a whole. A field whose value lies elsewhere (a writer's 0) is no offset.
        if (const int32_t index = FindIndexRecord(i); index != 0) {
            const int32_t indexEnd = index + RecordHeaderSize + StreamU16At(index + 2);
            AdjustOffsetFields(index + IndexDefColWidthField, indexEnd, row.bofOffset,
                               int64_t{row.bofOffset} + row.length, delta);
        }
        row.bofOffset += delta;
        if (row.dimensionsOffset != 0) row.dimensionsOffset += delta;
    }
}

void ResizeRecord(int32_t sheet, int32_t col, const CellLocationState& location, int32_t offset,
                  int32_t newSize, int32_t delta) {
    if (sheet < 1 || sheet > LastSheetRow() || delta == 0) return;
    SheetRow& own = SheetTable[sheet];
    const int64_t lastEndBefore = LastSheetEnd();

    // The sheet's used columns, in SheetTable and in its DIMENSIONS record.
    if (own.dimensionsOffset != 0) {
        if (col < own.firstCol) {
            own.firstCol = col;
            StreamWriteU16At(own.dimensionsOffset + DimensionsFirstColField, static_cast<uint16_t>(col));
        }
        if (col >= own.colLimit) {
            own.colLimit = col + 1;
            StreamWriteU16At(own.dimensionsOffset + DimensionsColLimitField, static_cast<uint16_t>(col + 1));
        }
    }

    // The row's columns in its ROW record.
    if (location.RowRecordPos != 0) {
        if (col < StreamU16At(location.RowRecordPos + RowFirstColField))
            StreamWriteU16At(location.RowRecordPos + RowFirstColField, static_cast<uint16_t>(col));
        if (col >= StreamU16At(location.RowRecordPos + RowColLimitField))
            StreamWriteU16At(location.RowRecordPos + RowColLimitField, static_cast<uint16_t>(col + 1));
    }

    // INDEX: the DBCELL positions of the changed block and of every block after it. The
    // DEFCOLWIDTH position and earlier blocks' DBCELLs lie in front of the change.
    if (location.IndexEntryPos != 0)
        AdjustOffsetFields(location.IndexEntryPos, location.IndexRecordEnd, offset,
                           int64_t{own.bofOffset} + own.length, delta);

    ShiftLaterSheets(sheet, delta);

    // The block's DBCELL moves away from its first ROW record; the row after the changed one
    // now begins delta bytes further from the changed row's first cell.
    if (location.DbCellDataPos != 0) {
        AdjustStoredValue(location.DbCellDataPos, OffsetFieldSize, delta);
        if (location.NextRowEntryPos > 0) AdjustStoredValue(location.NextRowEntryPos, 2, delta);
    }

    own.length += delta;
    // A DIMENSIONS record behind the change moves with the bytes (a damaged sheet may have a
    // second one after its cells, and the record walk of ParseMode 1 keeps the last one).
    if (own.dimensionsOffset != 0 && own.dimensionsOffset >= offset) own.dimensionsOffset += delta;

    if (delta > 0) SpliceStream(offset, delta);
    else SpliceStream(offset + newSize, delta);

    // A stream padded past its last EOF keeps its size until the sheets grow past it; a
    // stream that ended with the last sheet's EOF still does, also when it shrinks (ParseMode 0
    // finds the last sheet's end through the stream's size, and bytes from behind the stream
    // must not become part of it).
    const int64_t end = LastSheetEnd();
    if (end > streamSize || lastEndBefore == streamSize) streamSize = static_cast<int32_t>(end);
}

bool ResizeFieldsFit(int32_t sheet, int32_t col, const CellLocationState& location) {
    if (sheet < 1 || sheet > LastSheetRow()) return false;
    const auto fits = [](int32_t record, int32_t field, int32_t width) {
        return int64_t{record} + field + width <= int64_t{record} + RecordHeaderSize + StreamU16At(record + 2);
    };
    const SheetRow& own = SheetTable[sheet];
    if (const int32_t dims = own.dimensionsOffset; dims != 0) {
        if (col < own.firstCol && !fits(dims, DimensionsFirstColField, 2)) return false;
        if (col >= own.colLimit && !fits(dims, DimensionsColLimitField, 2)) return false;
    }
    if (const int32_t row = location.RowRecordPos; row != 0) {
        if (col < StreamU16At(row + RowFirstColField) && !fits(row, RowFirstColField, 2)) return false;
        if (col >= StreamU16At(row + RowColLimitField) && !fits(row, RowColLimitField, 2)) return false;
    }
    if (location.DbCellDataPos != 0 && location.DbCellPos != 0 &&
        !fits(location.DbCellPos, location.DbCellDataPos - location.DbCellPos, OffsetFieldSize))
        return false;
    for (int32_t i = sheet + 1; i <= SheetCount && i <= LastSheetRow(); ++i)
        if (!fits(SheetTable[i].boundsheetOffset, BoundsheetBofField, OffsetFieldSize)) return false;
    return true;
}

std::vector<std::pair<int32_t, int32_t>> ResizeFieldsInSheet(int32_t sheet, int32_t col,
                                                            const CellLocationState& location) {
    std::vector<std::pair<int32_t, int32_t>> fields;
    if (sheet < 1 || sheet > LastSheetRow()) return fields;
    const SheetRow& own = SheetTable[sheet];
    if (const int32_t dims = own.dimensionsOffset; dims != 0) {
        if (col < own.firstCol) fields.emplace_back(dims + DimensionsFirstColField, 2);
        if (col >= own.colLimit) fields.emplace_back(dims + DimensionsColLimitField, 2);
    }
    if (const int32_t row = location.RowRecordPos; row != 0) {
        if (col < StreamU16At(row + RowFirstColField)) fields.emplace_back(row + RowFirstColField, 2);
        if (col >= StreamU16At(row + RowColLimitField)) fields.emplace_back(row + RowColLimitField, 2);
    }
    if (location.DbCellDataPos != 0) {
        fields.emplace_back(location.DbCellDataPos, OffsetFieldSize);
        if (location.NextRowEntryPos > 0) fields.emplace_back(location.NextRowEntryPos, 2);
    }
    return fields;
}

}  // namespace kalvex
