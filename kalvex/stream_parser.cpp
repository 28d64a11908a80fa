// Workbook stream parser: xlsOpen. Loads the Workbook stream, drops any bytes in front of the
// first BOF record and walks the records once, filling SheetTable, SheetNames and the SST block
// table so that cells can later be found by offset. Only BOF, EOF, FILEPASS, PASSWORD,
// BOUNDSHEET, SST (with its CONTINUE records) and DIMENSIONS are handled; every other record is
// skipped by its length. With ParseMode 0 the walk jumps from the SST to the first sheet and
// from each sheet's DIMENSIONS to its EOF, over the cell records.
#include "kalvex/stream_parser.h"

#include <algorithm>

#include "kalvex/compound_directory.h"
#include "kalvex/compound_reader.h"
#include "kalvex/file_access.h"
#include "kalvex/workbook.h"
#include "numtext/numtext.h"

namespace kalvex {

namespace {

constexpr uint16_t BiffVersion8 = 0x0600;
constexpr uint16_t GlobalsSubstream = 0x0005;
constexpr int32_t BofSearchStep = 64;
constexpr int32_t SstUniqueCountField = 4;  // SST data: total references, unique count, strings
constexpr int32_t SstStringsOffset = RecordHeaderSize + 8;

bool ParseDone = false;

// The most sheets the tables take: their fixed size, or with GrowTables what BIFF8 can number.
int32_t SheetLimit() { return GrowTables ? MaxGrownSheets : MaxSheets; }

// With GrowTables on, makes sure sheet row n exists in SheetTable and SheetNames.
void MakeSheetRow(int32_t n) {
    if (n <= LastSheetRow()) return;
    SheetTable.resize(static_cast<size_t>(n) + 1);
    SheetNames.resize(static_cast<size_t>(n) + 1);
}

// A ParseMode 0 jump goes to the 4 bytes where the EOF record of the substream being left
// should stand. It is taken only when an EOF record header (code EOF, length 0) is there and
// lies ahead of the current record; otherwise the walk goes on record by record, so a padded
// stream, a stream that shrank after a write or a hostile offset never sends it astray.
void JumpToEofAt(int64_t target) {
    if (target <= RecordStart || target > int64_t{WorkbookStream.length} - RecordHeaderSize) return;
    const auto at = static_cast<int32_t>(target);
    if (StreamU16At(at) == RecordCodes::EOF_ && StreamU16At(at + 2) == 0) RecordEnd = at;
}

int32_t HandleBof() {
    LoadRecordData();
    if (RecordWord(0) != BiffVersion8) return fail("Not BIFF8 file");
    if (RecordWord(2) != GlobalsSubstream) {
        if (SheetCount == SheetLimit()) return fail("Too many sheets");
        ++SheetCount;
        MakeSheetRow(SheetCount);
        if (RecordStart != SheetTable[SheetCount].bofOffset) return fail("File format read error");
    }
    SheetTable[SheetCount].bofOffset = RecordStart;
    return 0;
}

void HandleEof() {
    SheetTable[SheetCount].length = RecordStart + RecordHeaderSize - SheetTable[SheetCount].bofOffset;
    if (SheetCount == BoundsheetCount) ParseDone = true;
}

int32_t HandleBoundsheet() {
    if (BoundsheetCount == SheetLimit()) return fail("Too many sheets");
    const int32_t n = ++BoundsheetCount;
    MakeSheetRow(n);
    SheetTable[n].boundsheetOffset = RecordStart;
    LoadRecordData();
    // A BOUNDSHEET record inside a sheet whose BOF was already read (a damaged file) leaves
    // that sheet where its BOF stands: the sheet's length is measured from there at its EOF.
    if (n > SheetCount)
        SheetTable[n].bofOffset = static_cast<int32_t>(RecordWord(0) | (uint32_t{RecordWord(2)} << 16));
    // BOUNDSHEET data: BOF position (4), visibility (1), type (1), name length (1), option
    // byte (1), then the characters, 8-bit or (option bit 0) 16-bit, inside the record only.
    constexpr int32_t NameStart = 8;
    const int32_t characters = RecordBuffer[6];
    const bool wide = (RecordBuffer[7] & 1) != 0;
    const int32_t width = wide ? 2 : 1;
    const int32_t dataBytes = std::min<int32_t>(RecordLength, RecordBufferSize);
    std::string name;
    uint16_t pending = 0;
    for (int32_t i = 0; i < characters && NameStart + (i + 1) * width <= dataBytes; ++i) {
        const int32_t at = NameStart + i * width;
        const uint16_t character = wide ? RecordWord(at) : RecordBuffer[static_cast<size_t>(at)];
        if (character == 0 || (!Utf8Texts && wide && CharacterByte(character) == 0)) break;
        AppendStringCharacter(name, character, wide, pending);
    }
    FinishUtf16(name, pending);
    SheetNames[n] = name;
    return 0;
}

// The SST walk. Block 0 is the SST record, each CONTINUE record after it one more block. A
// string's header never splits, but its characters may run on through any number of CONTINUE
// records; each continued part opens with an option byte that gives the width of the
// characters after it. The formatting runs and the extension block that follow the characters
// continue without such a byte. The walk records, for each block, where its first string
// begins and how many strings begin in it.
class SstWalk {
public:
    explicit SstWalk(int32_t recordEnd) : blockEnd_(recordEnd) {
        SstBlockTable[0].endOffset = recordEnd;
    }

    // Returns 0, or -1 with LastError set.
    int32_t run() {
        int32_t found = 0;
        const int32_t firstSheet = SheetTable[1].bofOffset;
        const int32_t limit = firstSheet > SstBlockTable[0].startOffset ? std::min(firstSheet, WorkbookStream.length)
                                                                         : WorkbookStream.length;
        while (found < SstStringCount && !ended_) {
            if (WorkbookStream.position >= blockEnd_ && nextBlock() != 0) return -1;
            if (ended_) break;
            // A block that claims bytes past the stream's end, or into the first sheet, holds
            // no strings there: the zeros read past the end and the sheet's records are not
            // strings of the table (and a write into the sheet must not change the table).
            if (WorkbookStream.position >= limit) break;
            SstBlock& block = SstBlockTable[SstLastBlock];
            if (block.stringCount == 0) block.startOffset = WorkbookStream.position;
            // The strings lying whole in the block go in one tight loop; the one that runs on
            // into the next block (or past the limit) takes skipString.
            if (const int32_t whole = skipWholeStrings(SstStringCount - found, limit); whole > 0) {
                block.stringCount += whole;
                found += whole;
                continue;
            }
            ++block.stringCount;
            ++found;
            if (skipString() != 0) return -1;
        }
        if (found != SstStringCount)
            return fail("SST total mismatch " + IntegerToText(found) + " " + IntegerToText(SstStringCount) +
                        " at " + HexText(static_cast<uint32_t>(WorkbookStream.position)));
        return 0;
    }

    // Where the record loop goes on: after the last block, or at the record that ended the walk
    // so that the loop handles it.
    int32_t resumeAt() const { return resumeAt_; }

private:
    // Strings that lie whole in the block, header, characters, formatting runs and extension
    // block, are stepped over from their headers alone (most strings of a table are), at most
    // `most` of them, up to the limit. Returns how many; the position is behind the last.
    int32_t skipWholeStrings(int32_t most, int32_t limit) {
        const int64_t end = std::min<int64_t>(blockEnd_, WorkbookStream.length);
        const uint8_t* bytes = WorkbookStream.bytes.data();
        int64_t pos = WorkbookStream.position;
        int32_t count = 0;
        while (count < most && pos >= 0 && pos < blockEnd_ && pos < limit) {
            const int64_t next = WholeStringEnd(bytes, pos, end);
            if (next < 0) break;
            pos = next;
            ++count;
        }
        WorkbookStream.position = static_cast<int32_t>(pos);
        return count;
    }

    // Where the string at `pos` ends when it lies whole in front of `end`; -1 when it does not.
    static int64_t WholeStringEnd(const uint8_t* bytes, int64_t pos, int64_t end) {
        constexpr int64_t FixedHeader = 3;  // character count, option flags
        if (pos + FixedHeader > end) return -1;
        const uint8_t* at = bytes + pos;
        const int64_t characters = at[0] | (at[1] << 8);
        const uint8_t flags = at[2];
        const int64_t runsSize = (flags & StringFlags::HasRichRuns) ? 2 : 0;
        const int64_t extensionSize = (flags & StringFlags::HasExtension) ? 4 : 0;
        int64_t next = pos + FixedHeader + runsSize + extensionSize;
        if (next > end) return -1;
        if (runsSize != 0) next += 4 * int64_t{at[3] | (at[4] << 8)};
        if (extensionSize != 0) {
            const uint8_t* size = at + FixedHeader + runsSize;
            const auto extension =
                static_cast<int32_t>(size[0] | (uint32_t{size[1]} << 8) | (uint32_t{size[2]} << 16) | (uint32_t{size[3]} << 24));
            next += std::max(0, extension);
        }
        next += characters * ((flags & StringFlags::Wide) ? 2 : 1);
        return next > end ? -1 : next;
    }

    int32_t skipString() {
        const int32_t characters = readU16();
        const uint8_t flags = readU8();
        const int32_t runs = (flags & StringFlags::HasRichRuns) ? readU16() : 0;
        const int64_t extension = (flags & StringFlags::HasExtension) ? readI32() : 0;
        int32_t width = (flags & StringFlags::Wide) ? 2 : 1;
        int64_t remaining = characters;
        while (remaining > 0 && !ended_) {
            if (WorkbookStream.position >= blockEnd_) {
                if (nextBlock() != 0) return -1;
                if (ended_) break;
                width = (readU8() & StringFlags::Wide) ? 2 : 1;
            }
            // Whole characters left in the block; the width is 1 or 2, and a division by the
            // constant 2 is a shift where one by a variable is a slow division per string.
            const int64_t room = int64_t{blockEnd_} - WorkbookStream.position;
            const int64_t fit = std::min<int64_t>(remaining, width == 2 ? room / 2 : room);
            if (fit == 0) {  // half a character before the block end: the file is damaged
                WorkbookStream.position = blockEnd_;
                continue;
            }
            WorkbookStream.position += static_cast<int32_t>(fit * width);
            remaining -= fit;
        }
        int64_t trailing = 4 * int64_t{runs} + std::max<int64_t>(extension, 0);
        while (trailing > 0 && !ended_) {
            if (WorkbookStream.position >= blockEnd_) {
                if (nextBlock() != 0) return -1;
                continue;
            }
            const int64_t step = std::min<int64_t>(trailing, int64_t{blockEnd_} - WorkbookStream.position);
            WorkbookStream.position += static_cast<int32_t>(step);
            trailing -= step;
        }
        return 0;
    }

    // Steps into the next CONTINUE record, or ends the walk when the next record is something
    // else, when the stream ends, or when the walk has run into the first sheet.
    int32_t nextBlock() {
        const int32_t next = blockEnd_;
        resumeAt_ = next;
        if (next > SheetTable[1].bofOffset || next > WorkbookStream.length - RecordHeaderSize) {
            ended_ = true;
            WorkbookStream.position = next;
            return 0;
        }
        const RecordStep block(next);
        WorkbookStream.position = Clamp32(block.data());
        RecordCode = block.code;
        RecordLength = block.length;
        RecordEnd = Clamp32(block.end());
        if (RecordCode != RecordCodes::CONTINUE) {
            ended_ = true;
            return 0;
        }
        if (SstLastBlock == SstBlockRowCount() - 1) {
            // A CONTINUE record is at least its 4-byte header, so the rows stay fewer than a
            // quarter of the stream's bytes.
            if (!GrowTables) return fail("255 too small");
            SstBlockTable.push_back(SstBlock{});
        }
        ++SstLastBlock;
        blockEnd_ = RecordEnd;
        resumeAt_ = RecordEnd;
        SstBlockTable[SstLastBlock] = SstBlock{WorkbookStream.position, 0, RecordEnd};
        return 0;
    }

    int32_t blockEnd_;
    int32_t resumeAt_ = blockEnd_;
    bool ended_ = false;
};

int32_t HandleSst() {
    if (SstBlockTable[0].startOffset != 0) return fail("Multiple SST records");
    SstBlockTable[0].startOffset = RecordStart + SstStringsOffset;
    SetStreamPosition(RecordStart + RecordHeaderSize + SstUniqueCountField);
    SstStringCount = readI32();
    SstLastBlock = 0;
    SstWalk walk(RecordEnd);
    if (walk.run() != 0) return -1;
    RecordEnd = walk.resumeAt();
    if (ParseMode == 0) JumpToEofAt(int64_t{SheetTable[1].bofOffset} - RecordHeaderSize);
    return 0;
}

void HandleDimensions() {
    const int32_t n = SheetCount;
    // ParseMode 0 takes a sheet's first DIMENSIONS record and jumps to the sheet's end from
    // it; whether the jump is taken (for the last sheet it depends on the stream's size) must
    // not decide which of two DIMENSIONS records of a damaged sheet counts.
    if (ParseMode == 0 && n > 0 && SheetTable[n].dimensionsOffset != 0) return;
    SheetTable[n].dimensionsOffset = RecordStart;
    SheetTable[n].firstRow = readI32();
    SheetTable[n].rowLimit = readI32();
    SheetTable[n].firstCol = readU16();
    SheetTable[n].colLimit = readU16();
    // Only a sheet's DIMENSIONS leads to a jump: one in the workbook globals (a damaged file)
    // is stepped over like any other record.
    if (ParseMode == 1 || n == 0) return;
    // The last sheet ends with the stream; a sheet beyond those the BOUNDSHEET records
    // announced (a damaged file) is walked record by record.
    if (n < BoundsheetCount)
        JumpToEofAt(int64_t{SheetTable[n + 1].bofOffset} - RecordHeaderSize);
    else if (n == BoundsheetCount && streamSize > MiniStreamCutoff && streamSize > WorkbookStream.position)
        JumpToEofAt(int64_t{streamSize} - RecordHeaderSize);
}

int32_t HandleRecord() {
    switch (RecordCode) {
        case RecordCodes::BOF: return HandleBof();
        case RecordCodes::EOF_: HandleEof(); return 0;
        case RecordCodes::FILEPASS:
            return RecordLength != 0 ? fail("File password required") : 0;
        case RecordCodes::PASSWORD:
            return RecordLength != 2 ? fail("Password required") : 0;
        case RecordCodes::BOUNDSHEET: return HandleBoundsheet();
        case RecordCodes::SST: return HandleSst();
        case RecordCodes::DIMENSIONS: HandleDimensions(); return 0;
        default: return 0;
    }
}

// Finds the first BOF record at a multiple of 64 bytes and removes the bytes in front of it,
// so that every offset counts from the globals BOF.
int32_t FindFirstBof() {
    SetStreamPosition(0);
    for (;;) {
        ReadRecordHeader();
        if (RecordCode == RecordCodes::BOF) break;
        WorkbookStream.position += BofSearchStep - RecordHeaderSize;
        if (WorkbookStream.position >= WorkbookStream.length) return fail("BOF not found");
    }
    const int32_t leading = WorkbookStream.position - RecordHeaderSize;
    if (leading > 0) {
        auto& bytes = WorkbookStream.bytes;
        bytes.erase(bytes.begin(), bytes.begin() + leading);
        WorkbookStream.length -= leading;
        StreamChanged();
    }
    SheetTable[0].bofOffset = 0;
    return 0;
}

}  // namespace

int32_t ParseWorkbookStream() {
    ParseDone = false;
    if (FindFirstBof() != 0) return -1;
    // A handler may move RecordEnd on (a jump to a substream's EOF, the end of the SST walk):
    // the walk goes on from there.
    for (RecordStep record(0);; record.moveTo(RecordEnd)) {
        EnterRecord(record);
        if (HandleRecord() != 0) return -1;
        SetStreamPosition(RecordEnd);
        if (ParseDone) {
            // A directory entry may give a stream size short of the records it holds; the
            // save writes streamSize bytes, so it must cover every substream that was parsed.
            streamSize = std::max(streamSize, RecordEnd);
            return SheetCount;
        }
        // Go on while a whole record header still fits before the end of the stream.
        if (int64_t{WorkbookStream.position} > int64_t{WorkbookStream.length} - RecordHeaderSize)
            return fail("Unexpected end of file");
    }
}

int32_t xlsOpen(const std::string& fileName) {
    LastError.clear();
    ResetTables();
    if (!FileExists(fileName)) return fail("File not found");
    // Every open starts from the same state: a record of length 0 must not see the bytes of a
    // workbook opened before.
    RecordBuffer.fill(0);
    ForgetKeptStreams();
    if (KeepStreams)
        LoadWholeDocument(fileName);
    else
        LoadWorkbookStream(fileName);
    const int32_t result = LastError.empty() ? ParseWorkbookStream() : -1;
    if (result < 0) {
        ClearStream();
        ForgetKeptStreams();
    }
    return result;
}

}  // namespace kalvex
