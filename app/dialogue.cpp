// The demo dialogue: asks for an .xls file, opens it, lets the user overwrite cells (WRITE),
// shows blocks of up to 20 rows by 6 columns as a grid of fixed-width fields (READ), offers to
// save the changed workbook under a new name (SAVE), closes it and asks for the next file.
// Rows and columns are 1-based in everything typed and shown, 0-based in the library calls.
#include "app/dialogue.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "app/console.h"
#include "kalvex/workbook.h"
#include "numtext/numtext.h"

namespace kalvex {

namespace {

// Console colours of the dialogue (background always 0, black).
constexpr int32_t Black = 0;
constexpr int32_t LightGrey = 7;
constexpr int32_t LightGreen = 10;
constexpr int32_t LightCyan = 11;
constexpr int32_t Yellow = 14;

constexpr int32_t WindowRows = 20;
constexpr int32_t WindowColumns = 6;
constexpr int32_t FirstColumnLetter = 65;  // "A"

// The dialogue's own values for the whole run.
std::string FileName;
int32_t Result = 0;
int32_t Sheet = 0;
int32_t Row = 0;     // WRITE: typed (1-based); READ: first row of the block (0-based)
int32_t Column = 0;  // WRITE: typed (1-based); READ: first column of the block (0-based)
int32_t LastRow = 0;
int32_t LastColumn = 0;

enum class Level { File, WriteSheet, WriteRow, WriteColumn, ReadSheet, ReadColumn, ReadRow,
                   Save, End };

// Converting between 1-based and 0-based numbers saturates at the ends of the 32-bit range,
// so that a typed or stored extreme never overflows.
int32_t OneBased(int32_t value) { return value == INT32_MAX ? value : value + 1; }
int32_t ZeroBased(int32_t value) { return value == INT32_MIN ? value : value - 1; }

void SetColour(int32_t foreground) { SetTextColor(foreground, Black); }

void PrintLine(const std::string& text) {
    PrintText(text);
    PrintLineEnd();
}

int32_t InputNumber() { return RoundToInteger(TextToNumber(InputLine())); }

void PrintRangePrompt(const std::string& start, int32_t first, int32_t last) {
    PrintText(start + IntegerToText(first) + " to " + IntegerToText(last) + ", 0 to quit)= ");
}

Level FilePrompt() {
    SetColour(LightCyan);
    PrintText("xls file specification (Enter to quit) = ");
    FileName = InputLine();
    if (FileName.empty()) return Level::End;
    if (FileName.find('.') == std::string::npos) FileName += ".xls";
    SetColour(LightGrey);
    PrintLine("Parsing " + FileName + ", please wait...");
    Result = xlsOpen(FileName);
    PrintLine("No. of Sheets = " + IntegerToText(Result) + " " + LastError);
    return Result < 1 ? Level::File : Level::WriteSheet;
}

// The WRITE levels test neither the sheet nor the row and column: the library refuses what it
// cannot write, with its own message.
Level WriteSheetPrompt() {
    SetColour(Yellow);
    PrintRangePrompt("WRITE sheet (", 1, xlsSheetCount());
    Sheet = InputNumber();
    return Sheet == 0 ? Level::ReadSheet : Level::WriteRow;
}

Level WriteRowPrompt() {
    PrintRangePrompt("WRITE row (", OneBased(xlsFirstRow(Sheet)), OneBased(xlsLastRow(Sheet)));
    Row = InputNumber();
    return Row == 0 ? Level::WriteSheet : Level::WriteColumn;
}

Level WriteColumnPrompt() {
    PrintText("WRITE column (1 to 256, 0 to quit)= ");
    Column = InputNumber();
    if (Column == 0) return Level::WriteRow;
    PrintText("new value (anything including null) = ");
    const std::string value = InputLine();
    xlsPutCell(Sheet, ZeroBased(Row), ZeroBased(Column), value);
    if (!LastError.empty()) PrintLine("Write Error: " + LastError);
    return Level::WriteColumn;
}

Level ReadSheetPrompt() {
    SetColour(LightGrey);
    PrintRangePrompt("READ sheet (", 1, xlsSheetCount());
    Sheet = InputNumber();
    if (Sheet < 1) return Level::Save;
    if (Sheet > xlsSheetCount()) {
        PrintLine("No Sheet " + IntegerToText(Sheet));
        return Level::ReadSheet;
    }
    return Level::ReadColumn;
}

Level ReadColumnPrompt() {
    PrintRangePrompt("READ column (", OneBased(xlsFirstCol(Sheet)), OneBased(xlsLastCol(Sheet)));
    const int32_t typed = InputNumber();
    if (typed < 1) return Level::ReadSheet;
    Column = typed - 1;
    if (Column < xlsFirstCol(Sheet) || Column > xlsLastCol(Sheet)) {
        PrintLine("No Column " + IntegerToText(typed));
        return Level::ReadColumn;
    }
    return Level::ReadRow;
}

// Header: the sheet's name, then one letter per column, its code 65 + column taken modulo 256.
// Then one line per row: its label and one field per cell.
void PrintGrid() {
    SetColour(LightGreen);
    PrintField(xlsSheetName(Sheet));
    for (int64_t k = Column; k <= LastColumn; ++k)
        PrintField(std::string(1, static_cast<char>(static_cast<uint8_t>(FirstColumnLetter + k))));
    PrintLineEnd();
    for (int64_t i = Row; i <= LastRow; ++i) {
        SetColour(LightGreen);
        PrintField("Row " + IntegerToText(OneBased(static_cast<int32_t>(i))));
        SetColour(LightGrey);
        for (int64_t k = Column; k <= LastColumn; ++k)
            PrintField(xlsGetCell(Sheet, static_cast<int32_t>(i), static_cast<int32_t>(k)));
        PrintLineEnd();
    }
}

Level ReadRowPrompt() {
    PrintRangePrompt("READ row (", OneBased(xlsFirstRow(Sheet)), OneBased(xlsLastRow(Sheet)));
    const int32_t typed = InputNumber();
    if (typed < 1) return Level::ReadColumn;
    Row = typed - 1;
    if (Row < xlsFirstRow(Sheet) || Row > xlsLastRow(Sheet)) {
        PrintLine("No Row " + IntegerToText(typed));
        return Level::ReadRow;
    }
    // At most 20 rows and 6 columns from the typed start, never past the used range.
    LastRow = static_cast<int32_t>(
        std::min<int64_t>(int64_t{Row} + (WindowRows - 1), xlsLastRow(Sheet)));
    LastColumn = static_cast<int32_t>(
        std::min<int64_t>(int64_t{Column} + (WindowColumns - 1), xlsLastCol(Sheet)));
    PrintGrid();
    return Level::ReadRow;
}

Level SaveAndClose() {
    SetColour(Yellow);
    PrintText("Save file name (without extension; null = no)? ");
    const std::string saveName = InputLine();
    if (!saveName.empty()) {
        const int32_t size = xlsSave(saveName + ".xls");
        if (size >= 1)
            PrintLine(saveName + ".xls size = " + IntegerToText(size));
        else
            PrintLine(LastError);
    }
    SetColour(LightGrey);
    if (xlsClose() == 0) return Level::File;
    PrintLine("Error closing file");
    return Level::End;
}

}  // namespace

void RunDialogue() {
    SetWindowTitle("Kalvex 1.3");
    PrintLine("This demo shows use of Kalvex functions in a console or GUI application.");
    PrintLine("This demo does not check if you are overwriting/replacing a file.");
    PrintLine("Therefore, use a *different* file name to save files as you test it.");
    PrintLineEnd();
    ParseMode = 0;
    // On a UTF-8 terminal texts are shown and typed in UTF-8; scripted input and output into
    // a file or pipe keep the library's 8-bit bytes.
    Utf8Console = IsUtf8Terminal();
    Utf8Texts = Utf8Console;

    Level level = Level::File;
    while (level != Level::End) {
        switch (level) {
            case Level::File: level = FilePrompt(); break;
            case Level::WriteSheet: level = WriteSheetPrompt(); break;
            case Level::WriteRow: level = WriteRowPrompt(); break;
            case Level::WriteColumn: level = WriteColumnPrompt(); break;
            case Level::ReadSheet: level = ReadSheetPrompt(); break;
            case Level::ReadColumn: level = ReadColumnPrompt(); break;
            case Level::ReadRow: level = ReadRowPrompt(); break;
            case Level::Save: level = SaveAndClose(); break;
            case Level::End: break;
        }
    }
}

}  // namespace kalvex
