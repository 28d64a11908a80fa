// Cell value decoding: the record the cell locator found becomes text. Shared strings are read
// in place from the SST record and its CONTINUE blocks; blank, boolean and error cells give a
// "#" marker in LastError; a FORMULA gives its cached result. Every read goes through the
// bounds-checked stream readers, so a record that lies about its size reads zeros, never
// memory outside the stream or RecordBuffer.
#include "kalvex/cell_decoder.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <vector>

#include "kalvex/stream_memory.h"
#include "kalvex/workbook.h"
#include "numtext/numtext.h"

namespace kalvex {

namespace {

namespace Codes = RecordCodes;

// Cell record fields, as data offsets.
constexpr int32_t CellValueField = Fields::CellValue;  // NUMBER, RK, LABELSST, LABEL, FORMULA result
constexpr int32_t FormulaResultTypeField = 6;    // meaningful when bytes 12-13 are 0xFFFF
constexpr int32_t FormulaBooleanField = 8;
constexpr int32_t FormulaResultMarkField = 12;
constexpr uint16_t FormulaSpecialResult = 0xFFFF;
constexpr uint8_t FormulaTextResult = 0;
constexpr uint8_t FormulaBooleanResult = 1;
constexpr int32_t StringRecordCharacters = 3;    // STRING: count, option byte, characters

constexpr uint8_t WideCharacters = StringFlags::Wide;
constexpr uint8_t HasExtension = StringFlags::HasExtension;
constexpr uint8_t HasRichRuns = StringFlags::HasRichRuns;
constexpr int32_t RichRunSize = 4;

bool IsFormula(uint16_t code) {
    return code == Codes::FORMULA || code == Codes::FORMULA_BIFF2 || code == Codes::FORMULA_BIFF4;
}

bool IsSharedOrArrayFormula(uint16_t code) {
    return code == Codes::ARRAY || code == Codes::SHRFMLA || code == Codes::SHRFMLA_BIFF4;
}

double DoubleFromBuffer(int32_t offset) {
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | RecordBuffer[static_cast<size_t>(offset + i)];
    return std::bit_cast<double>(bits);
}

// A string header read at the stream position: character count, width and the bytes that
// follow the characters (4 per rich-text run, then the extension block).
struct StringHeader {
    int32_t count = 0;
    bool wide = false;
    int64_t trailing = 0;
};

StringHeader ReadStringHeader() {
    StringHeader header;
    header.count = readU16();
    const uint8_t flags = readU8();
    header.wide = (flags & WideCharacters) != 0;
    const int64_t runs = (flags & HasRichRuns) ? readU16() : 0;
    const int64_t extension = (flags & HasExtension) ? static_cast<uint32_t>(readI32()) : 0;
    header.trailing = RichRunSize * runs + extension;
    return header;
}

// Reads `count` characters from the stream position into `text`. `blockEnd` is where the
// current record's data ends; a string that reaches it goes on in the CONTINUE record that
// follows, whose first data byte gives the width of the characters after it (BIFF8 lets a
// string change width there). False when the characters run into anything but a CONTINUE.
bool ReadCharacters(int32_t count, bool wide, int64_t blockEnd, std::string& text) {
    text.clear();
    text.reserve(static_cast<size_t>(count));
    uint16_t pending = 0;  // a high surrogate waiting for its low one (UTF-8 texts)
    bool complete = true;
    for (int32_t i = 0; i < count && complete; ++i) {
        while (WorkbookStream.position >= blockEnd && complete) {
            complete = blockEnd + RecordHeaderSize <= WorkbookStream.length;
            if (!complete) break;
            const RecordStep block(blockEnd);
            complete = block.code == Codes::CONTINUE;
            SetStreamPosition(Clamp32(block.data()));
            blockEnd = block.end();
            wide = (readU8() & WideCharacters) != 0;
        }
        if (!complete) break;
        if (wide) {
            AppendStringCharacter(text, readU16(), true, pending);
            continue;
        }
        // 8-bit characters up to the block end are copied in one piece.
        const int32_t at = WorkbookStream.position;
        const int64_t run = std::min<int64_t>({int64_t{count} - i, blockEnd - at, int64_t{WorkbookStream.length} - at});
        if (at >= 0 && run > 1) {
            const auto* bytes = reinterpret_cast<const char*>(WorkbookStream.bytes.data() + at);
            if (Utf8Texts) {
                for (int64_t k = 0; k < run; ++k) AppendUtf8(text, static_cast<uint8_t>(bytes[k]));
            } else {
                text.append(bytes, static_cast<size_t>(run));
            }
            AdvancePosition(run);
            i += static_cast<int32_t>(run) - 1;
        } else {
            AppendStringCharacter(text, readU8(), false, pending);
        }
    }
    FinishUtf16(text, pending);
    return complete;
}

// The block of the SST that holds string `index`, from the blocks' string counts.
int32_t SstBlockOf(uint32_t index, int64_t& stringsBefore) {
    int64_t total = 0;
    for (int32_t block = 0;; ++block) {
        stringsBefore = total;
        total += SstBlockTable[block].stringCount;
        if (index < total) return block;
        if (block >= SstLastBlock || block + 1 >= SstBlockRowCount()) return -1;
    }
}

std::string LabelText(int32_t recordPos) {
    SetStreamPosition(recordPos + RecordHeaderSize + CellValueField);
    const int64_t recordEnd = RecordEnd;
    const StringHeader header = ReadStringHeader();
    std::string text;
    ReadCharacters(header.count, header.wide, recordEnd, text);  // a short record ends the text
    return text;
}

// STRING record (a formula's text result): count, option byte, characters.
std::string StringRecordText() {
    const int32_t dataStart = RecordEnd - RecordLength;
    const int32_t count = StreamU16At(dataStart);
    const bool wide = (StreamU8At(dataStart + 2) & WideCharacters) != 0;
    SetStreamPosition(dataStart + StringRecordCharacters);
    std::string text;
    ReadCharacters(count, wide, RecordEnd, text);
    return text;
}

std::string UnexpectedCodeText(uint16_t code) {
    std::string text = "#";
    text.append(HexText(code), 4);  // the code's four low hex digits
    return text + " unexpected record code";
}


// The walk that builds the table of SST spans (kalvex/stream_memory.h): the same steps as the
// walk of SharedStringText, block by block, a string's span known while every header up to it
// lay inside the stream and the walk had not passed the first sheet.
void BuildSstSpans() {
    SstSpans& table = Memory.spans;
    table.built = true;
    table.generation = TablesGeneration;
    table.spans.clear();
    constexpr size_t MaxSpans = 0x10000;
    const int64_t length = WorkbookStream.length;
    const int64_t walkLimit = std::min<int64_t>(SheetTable[1].bofOffset, length);
    const uint8_t* bytes = WorkbookStream.bytes.data();
    const auto u16 = [&](int64_t at) { return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8)); };
    for (int32_t block = 0; table.spans.size() < MaxSpans; ++block) {
        const SstBlock& entry = SstBlockTable[block];
        int64_t pos = entry.startOffset;
        bool known = true;
        for (int64_t k = 0; k < entry.stringCount && table.spans.size() < MaxSpans; ++k) {
            SstSpan span{-1, 0, false};
            // A header that is not wholly inside the stream leaves the rest of the block to
            // value decoding.
            known = known && pos >= 0 && pos + 3 <= length;
            if (known) {
                const int32_t count = u16(pos);
                const uint8_t flags = bytes[pos + 2];
                int64_t at = pos + 3;
                int64_t runs = 0, extension = 0;
                if (flags & HasRichRuns) {
                    known = at + 2 <= length;
                    if (known) runs = u16(at);
                    at += 2;
                }
                if (known && (flags & HasExtension)) {
                    known = at + 4 <= length;
                    if (known) extension = u16(at) | (int64_t{u16(at + 2)} << 16);
                    at += 4;
                }
                if (known) {
                    const bool wide = (flags & WideCharacters) != 0;
                    if (!wide && at + count <= entry.endOffset && at + count <= length) {
                        span = SstSpan{static_cast<int32_t>(at), count, true};
                        for (int64_t i = at; i < at + count && span.ascii; ++i) span.ascii = bytes[i] < 0x80;
                    }
                    const int64_t next = at + int64_t{count} * (wide ? 2 : 1) + RichRunSize * runs + extension;
                    known = next <= walkLimit;  // past it value decoding reports "SST read error"
                    pos = next;
                }
            }
            table.spans.push_back(span);
        }
        if (block >= SstLastBlock || block + 1 >= SstBlockRowCount()) break;
    }
}

}  // namespace

const SstSpan* SharedStringSpan(uint32_t index) {
    if (!Memory.spans.built || Memory.spans.generation != TablesGeneration) BuildSstSpans();
    const std::vector<SstSpan>& spans = Memory.spans.spans;
    return index < spans.size() && spans[index].characters >= 0 ? &spans[index] : nullptr;
}

int RkValueToChars(uint32_t rkValue, char* out) {
    const bool hundredths = (rkValue & 1) != 0;
    if (rkValue & 2) {
        const int32_t integer = static_cast<int32_t>(rkValue) >> 2;
        if (!hundredths) return static_cast<int>(std::to_chars(out, out + RealTextMax, integer).ptr - out);
        // Two digits after the point, also for -9..9: 5 gives .05, -5 gives -.05.
        const auto magnitude = static_cast<uint32_t>(integer < 0 ? -integer : integer);
        int at = 0;
        if (integer < 0) out[at++] = '-';
        if (magnitude >= 100) at = static_cast<int>(std::to_chars(out + at, out + RealTextMax, magnitude / 100).ptr - out);
        out[at++] = '.';
        out[at++] = static_cast<char>('0' + magnitude % 100 / 10);
        out[at++] = static_cast<char>('0' + magnitude % 10);
        return at;
    }
    double value = std::bit_cast<double>(uint64_t{rkValue & ~uint32_t{3}} << 32);
    if (hundredths) value /= 100;
    return RealToChars(value, out);
}

std::string RkValueToText(uint32_t rkValue) {
    char text[RealTextMax];
    return std::string(text, static_cast<size_t>(RkValueToChars(rkValue, text)));
}

std::string SharedStringText(uint32_t index, LookupFault* fault) {
    auto failed = [fault](LookupFault why, const char* message) {
        if (fault != nullptr) *fault = why;
        LastError = message;
        return std::string();
    };
    int64_t before = 0;
    const int32_t block = SstBlockOf(index, before);
    if (block < 0) return failed(LookupFault::SharedStringMissing, "Index>no. strings");
    // Where the block's strings begin, as far as earlier lookups have stepped; a lookup steps
    // on from the last known one, header by header, exactly as a walk from the block's first
    // string would.
    if (Memory.strings.starts.size() < SstBlockTable.size()) Memory.strings.starts.resize(SstBlockTable.size());
    std::vector<int32_t>& starts = Memory.strings.starts[static_cast<size_t>(block)];
    Memory.strings.any = true;
    if (starts.empty()) starts.push_back(SstBlockTable[block].startOffset);
    const auto wanted = static_cast<size_t>(index - before);
    const int64_t blockEnd = SstBlockTable[block].endOffset;
    const int64_t walkLimit = std::min<int64_t>(SheetTable[1].bofOffset, WorkbookStream.length);
    while (starts.size() <= wanted) {
        SetStreamPosition(starts.back());
        const StringHeader header = ReadStringHeader();
        // Every header is at least 3 bytes, so the walk always moves on and ends at the limit.
        const int64_t next = int64_t{WorkbookStream.position} +
                             int64_t{header.count} * (header.wide ? 2 : 1) + header.trailing;
        if (next > walkLimit) return failed(LookupFault::SharedStringUnreadable, "SST read error");
        starts.push_back(static_cast<int32_t>(next));
    }
    SetStreamPosition(starts[wanted]);
    const StringHeader header = ReadStringHeader();
    std::string text;
    if (!ReadCharacters(header.count, header.wide, blockEnd, text))
        return failed(LookupFault::SharedStringUnreadable, "SST read error");
    return text;
}

LookupFault DecodeCellInPlace(int32_t recordPos, int32_t col, std::string& text) {
    const uint8_t* r = WorkbookStream.bytes.data() + recordPos;
    const uint8_t* value = r + RecordHeaderSize + CellValueField;
    const auto u16 = [](const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); };
    const auto u32 = [&](const uint8_t* at) { return u16(at) | (uint32_t{u16(at + 2)} << 16); };
    char digits[RealTextMax];
    text.clear();  // then appends, which copy without the checks of a replacement
    switch (u16(r)) {
        case Codes::LABELSST: {
            // An 8-bit string lying whole in its SST block is copied at its final size at once.
            const uint32_t index = u32(value);
            if (const SstSpan* span = SharedStringSpan(index); span != nullptr && (!Utf8Texts || span->ascii)) {
                text.append(reinterpret_cast<const char*>(WorkbookStream.bytes.data() + span->characters),
                            static_cast<size_t>(span->count));
                return LookupFault::None;
            }
            LookupFault fault = LookupFault::None;
            text = SharedStringText(index, &fault);
            return fault;
        }
        case Codes::RK: case Codes::RK_BIFF3:
            text.append(digits, static_cast<size_t>(RkValueToChars(u32(value), digits)));
            return LookupFault::None;
        case Codes::NUMBER:
            text.append(digits, static_cast<size_t>(RealToChars(
                                    std::bit_cast<double>(u32(value) | (uint64_t{u32(value + 4)} << 32)), digits)));
            return LookupFault::None;
        case Codes::MULRK: {
            const int32_t k = MulRkValueField(u16(r + 2), u16(r + RecordHeaderSize + Fields::CellColumn), col);
            if (k >= 0) text.append(digits, static_cast<size_t>(RkValueToChars(
                                                static_cast<uint32_t>(StreamI32At(recordPos + RecordHeaderSize + k)), digits)));
            return LookupFault::None;
        }
        default:  // BLANK
            LastError = "#BLANK";
            return LookupFault::None;
    }
}

LookupFault DecodeCellRecord(int32_t recordPos, int32_t col, std::string& text) {
    LookupFault fault = LookupFault::None;
    // The record that follows a FORMULA with a text result is decoded by the same table; the
    // FORMULA stays the cell's record whatever follows it.
    bool afterFormula = false;
    for (;;) {
        const uint16_t code = RecordCode;
        if (code == Codes::LABELSST) {
            // The index is 4 bytes: a table of more than 65536 strings is indexed past 16 bits.
            text = SharedStringText(static_cast<uint32_t>(RecordWord(CellValueField)) |
                                        (static_cast<uint32_t>(RecordWord(CellValueField + 2)) << 16),
                                    &fault);
            return fault;
        }
        if (code == Codes::RK || code == Codes::RK_BIFF3) {
            text = RkValueToText(static_cast<uint32_t>(RecordWord(CellValueField)) |
                                 (static_cast<uint32_t>(RecordWord(CellValueField + 2)) << 16));
            return fault;
        }
        if (code == Codes::NUMBER) {
            text = RealToText(DoubleFromBuffer(CellValueField));
            return fault;
        }
        if (code == Codes::MULRK) {
            if (afterFormula) break;
            const int32_t k = MulRkValueField(RecordLength, RecordWord(Fields::CellColumn), col);
            // Read from the stream, not RecordBuffer: the entry may lie past its 4096 bytes.
            if (k >= 0) text = RkValueToText(static_cast<uint32_t>(StreamI32At(recordPos + RecordHeaderSize + k)));
            return fault;
        }
        if (code == Codes::BLANK) {
            LastError = "#BLANK";
            return fault;
        }
        if (code == Codes::LABEL) {
            text = LabelText(recordPos);
            return fault;
        }
        if (code == Codes::BOOLERR) {
            LastError = "#BOOLERR";
            return fault;
        }
        if (IsFormula(code)) {
            LastError = "#FORMULA";
            const bool special = RecordWord(FormulaResultMarkField) == FormulaSpecialResult;
            const uint8_t type = RecordBuffer[FormulaResultTypeField];
            if (special && type == FormulaTextResult) {
                SetStreamPosition(RecordEnd);
                ReadRecordHeader();
                LoadCellRecordData();
                if (IsSharedOrArrayFormula(RecordCode)) {
                    SetStreamPosition(RecordEnd);
                    ReadRecordHeader();
                    LoadCellRecordData();
                }
                afterFormula = true;
                continue;
            }
            if (special && type == FormulaBooleanResult) {
                text = UnsignedToText(RecordBuffer[FormulaBooleanField]);
            } else {
                text = RealToText(DoubleFromBuffer(CellValueField));  // "ERROR" for error results
            }
            return fault;
        }
        if (code == Codes::MULBLANK) break;
        if (code == Codes::STRING) {
            text = StringRecordText();
            return fault;
        }
        if (code == Codes::WINDOW2 || code == Codes::SELECTION || code == Codes::DBCELL) {
            text.clear();
            if (code == Codes::DBCELL) {
                LastError = "Cell not found";
                fault = LookupFault::DbCellAsCell;
            }
            return fault;
        }
        if (code == Codes::RSTRING) {
            LastError = "#RSTRING obsolete in BIFF8";
            return fault;
        }
        LastError = UnexpectedCodeText(code);
        return fault;
    }
    // A MULRK or MULBLANK where a FORMULA's STRING record belongs: the file is damaged. The
    // FORMULA is the cell's record; nothing of another cell's value is reported. (A MULBLANK
    // handed over as the cell itself settles nothing either: the locator scans on past it.)
    text.clear();
    return fault;
}

}  // namespace kalvex
