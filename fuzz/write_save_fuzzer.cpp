// Fuzz target: opens a workbook, makes a short sequence of cell writes, saves it to a file of
// its own and opens the saved file again. The input is a workbook file, optionally followed by
// the marker "KALVEX-WRITES" and a write script; without the marker a fixed script is used.
//
// Script: one byte whose bit 0 is the ParseMode, bit 1 turns KeepStreams and GrowTables on,
// bit 2 GrowSheets, and bit 3 makes the writes as one batch (xlsPutCells); then up to 8 writes of
//   sheet (1 byte), row (2), column (1), value kind (1), value bytes (by kind)
// with sheet, row and column mostly inside the used range and sometimes just or far outside.
//
// Checked: a write ends with a result or -1 and a message, and the written cell reads back at
// once; the save writes the size it reports; the saved file opens with the same sheets, and
// every written cell reads back after the reopen as it read before the save; with KeepStreams
// on, the saved file opens with the same other streams as the source did.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "kalvex/cell_locator.h"
#include "kalvex/workbook.h"

namespace {

using namespace kalvex;

constexpr char ScriptMarker[] = "KALVEX-WRITES";
constexpr size_t ScriptMarkerSize = sizeof(ScriptMarker) - 1;
constexpr int MaxWrites = 8;
constexpr uint8_t DefaultScript[] = {
    0,                          // ParseMode 0
    0, 0, 0, 1, 1, 42, 0, 0, 0,  // a small integer into the first used cell
    0, 0, 1, 1, 3, 5, 'h', 'e', 'l', 'l', 'o',
    0, 0, 2, 0, 0,              // blank
};

class Script {
public:
    Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more(size_t bytes) const { return size_ - at_ >= bytes; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
    uint32_t dword() { return word() | (uint32_t{word()} << 16); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A position inside [first - 1, last + 1] for most selector values, else far outside.
int32_t Place(uint32_t selector, bool far, int32_t first, int32_t last, int32_t farBase) {
    if (far) return static_cast<int32_t>(selector) + farBase;
    const int64_t span = std::clamp<int64_t>(int64_t{last} - first + 3, 1, 1 << 20);
    return static_cast<int32_t>(int64_t{first} - 1 + selector % span);
}

std::string Value(Script& script) {
    switch (script.byte() % 8) {
        case 0: return "";
        case 1: return std::to_string(static_cast<int32_t>(script.dword()));
        case 2: {
            const uint64_t bits = script.dword() | (uint64_t{script.dword()} << 32);
            double value;
            std::memcpy(&value, &bits, sizeof value);
            char text[64];
            std::snprintf(text, sizeof text, "%.17g", value);
            return text;
        }
        case 3: {
            std::string text(script.byte() % 40, ' ');
            for (char& c : text) c = static_cast<char>(script.byte());
            return text;
        }
        case 4: {  // long texts, past RecordBuffer and the longest LABEL
            std::string text(script.word() % 9000, ' ');
            for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
            return text;
        }
        case 5: {  // hundredths
            const int32_t hundredths = static_cast<int16_t>(script.word());
            char text[32];
            std::snprintf(text, sizeof text, "%s%d.%02d", hundredths < 0 ? "-" : "", std::abs(hundredths) / 100,
                          std::abs(hundredths) % 100);
            return text;
        }
        case 6: {  // texts made of the characters numbers are made of
            static const char digits[] = "0123456789.-+eE ";
            std::string text(script.byte() % 24, ' ');
            for (char& c : text) c = digits[script.byte() % 16];
            return text;
        }
        default: return std::string(1, static_cast<char>('0' + script.byte() % 10)) + "." +
                        std::to_string(script.word());
    }
}

struct Written {
    std::string text;
    std::string message;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string folder = fuzz::ScratchFolder();
    static const std::string inputPath = folder + "/input.xls";
    static const std::string savedPath = folder + "/saved.xls";
    static const std::string savedName = "saved.xls";

    // The file, and the script after the last marker.
    size_t fileSize = size;
    const uint8_t* scriptData = DefaultScript;
    size_t scriptSize = sizeof DefaultScript;
    for (size_t at = size >= ScriptMarkerSize ? size - ScriptMarkerSize + 1 : 0; at-- > 0;) {
        if (std::memcmp(data + at, ScriptMarker, ScriptMarkerSize) == 0) {
            fileSize = at;
            scriptData = data + at + ScriptMarkerSize;
            scriptSize = size - at - ScriptMarkerSize;
            break;
        }
    }
    fuzz::WriteInputFile(inputPath, data, fileSize);
    Script script(scriptData, scriptSize);
    const uint8_t settings = script.byte();
    const uint16_t mode = settings & 1;
    KeepStreams = GrowTables = (settings & 2) != 0;
    GrowSheets = (settings & 4) != 0;
    const bool batch = (settings & 8) != 0;
    struct SettingsOff {
        ~SettingsOff() { KeepStreams = GrowTables = GrowSheets = false; }
    } settingsOff;
    const int32_t sheets = fuzz::CheckedOpen(inputPath, mode);
    if (sheets <= 0) {
        xlsClose();
        return 0;
    }
    const std::vector<KeptStream> kept = xlsKeptStreams();

    std::map<std::tuple<int32_t, int32_t, int32_t>, Written> written;
    std::vector<CellWrite> batchWrites;
    for (int w = 0; w < MaxWrites && script.more(5); ++w) {
        const int32_t sheet = script.byte() % (sheets + 2);
        const uint16_t rowBits = script.word();
        const uint8_t colBits = script.byte();
        const int32_t row = Place(rowBits & 0x7FFF, rowBits & 0x8000, xlsFirstRow(sheet), xlsLastRow(sheet), -16);
        const int32_t col = Place(colBits & 0x7F, colBits & 0x80, xlsFirstCol(sheet), xlsLastCol(sheet), -8);
        const std::string value = Value(script);
        if (batch) {
            CellWrite write;
            write.sheet = sheet;
            write.row = row;
            write.col = col;
            write.value = value;
            batchWrites.push_back(write);
            continue;
        }
        const int32_t result = xlsPutCell(sheet, row, col, value);
        if (result < 0) {
            if (result != -1 || LastError.empty())
                fuzz::Broken("write failed with " + std::to_string(result) + " \"" + LastError + "\"");
            continue;
        }
        if (!LastError.empty()) fuzz::Broken("write succeeded with \"" + LastError + "\"");
        if (LastLookup.outcome == LookupOutcome::MulRkValue &&
            int64_t{CellLocation.MulRkValuePos} + 4 >
                std::min<int64_t>(int64_t{SheetTable[sheet].bofOffset} + SheetTable[sheet].length, streamSize))
            fuzz::Broken("a MULRK value was patched past its sheet's end");
        Written& cell = written[{sheet, row, col}];
        cell.text = xlsGetCell(sheet, row, col);
        cell.message = LastError;
        // The cell reads back at once: a blank as "#BLANK", anything else as a text.
        const bool readsBack = value.empty() ? cell.message == "#BLANK" : cell.message.empty() && !cell.text.empty();
        if (!readsBack)
            fuzz::Broken("the written cell " + std::to_string(sheet) + "/" + std::to_string(row) + "/" +
                         std::to_string(col) + " reads \"" + cell.text + "\" \"" + cell.message + "\"");
    }

    if (batch && !batchWrites.empty()) {
        // Each write ends as one by one it would; the last write of each cell that was made
        // reads back.
        xlsPutCells(batchWrites);
        std::map<std::tuple<int32_t, int32_t, int32_t>, const CellWrite*> last;
        for (const CellWrite& w : batchWrites) {
            if (w.result < 0 ? w.result != -1 || w.message.empty() : !w.message.empty())
                fuzz::Broken("a batch write ended with " + std::to_string(w.result) + " \"" + w.message + "\"");
            last[{w.sheet, w.row, w.col}] = &w;
        }
        for (const auto& [key, w] : last) {
            if (w->result < 0) continue;
            Written& cell = written[key];
            cell.text = xlsGetCell(w->sheet, w->row, w->col);
            cell.message = LastError;
            const bool readsBack = w->value.empty() ? cell.message == "#BLANK" : cell.message.empty() && !cell.text.empty();
            if (!readsBack)
                fuzz::Broken("the batch-written cell " + std::to_string(w->sheet) + "/" + std::to_string(w->row) + "/" +
                             std::to_string(w->col) + " reads \"" + cell.text + "\" \"" + cell.message + "\"");
        }
    }

    const int32_t count = xlsSheetCount();
    std::vector<std::string> names;
    for (int32_t s = 1; s <= count; ++s) names.push_back(xlsSheetName(s));

    // The save creates the template file in the current folder when it is missing: keep it in
    // the scratch folder.
    char previous[4096];
    if (!getcwd(previous, sizeof previous) || chdir(folder.c_str()) != 0) fuzz::Broken("cannot enter " + folder);
    const int32_t saved = xlsSave(savedName);
    const std::string saveMessage = LastError;
    if (chdir(previous) != 0) fuzz::Broken("cannot go back to the working folder");
    xlsClose();
    if (saved < 0) fuzz::Broken("saving failed: \"" + saveMessage + "\"");
    std::error_code error;
    if (static_cast<int64_t>(std::filesystem::file_size(savedPath, error)) != saved)
        fuzz::Broken("the save wrote another size than it reported");

    const int32_t reopened = fuzz::CheckedOpen(savedPath, mode);
    if (reopened != count)
        fuzz::Broken("the saved file opens with " + std::to_string(reopened) + " sheets instead of " +
                     std::to_string(count) + " (\"" + LastError + "\")");
    for (int32_t s = 1; s <= count; ++s)
        if (xlsSheetName(s) != names[static_cast<size_t>(s - 1)]) fuzz::Broken("a sheet name changed in the save");
    const std::vector<KeptStream> keptAgain = xlsKeptStreams();
    if (!KeptStreamsNote.empty()) fuzz::Broken("the saved file's other streams are damaged: " + KeptStreamsNote);
    bool sameStreams = keptAgain.size() == kept.size();
    for (size_t i = 0; sameStreams && i < kept.size(); ++i)
        sameStreams = keptAgain[i].name == kept[i].name && keptAgain[i].size == kept[i].size;
    if (!sameStreams) fuzz::Broken("the saved file holds other streams than the source");
    for (const auto& [where, before] : written) {
        const auto [sheet, row, col] = where;
        const std::string text = xlsGetCell(sheet, row, col);
        if (text != before.text || LastError != before.message)
            fuzz::Broken("cell " + std::to_string(sheet) + "/" + std::to_string(row) + "/" + std::to_string(col) +
                         " read \"" + before.text + "\" \"" + before.message + "\" before the save and \"" + text +
                         "\" \"" + LastError + "\" after it");
    }
    xlsClose();
    return 0;
}
