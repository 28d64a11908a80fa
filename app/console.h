// Console text primitives of the demo: bytes to standard output, colours and the window title
// as terminal control sequences, one typed line from standard input, fixed-width grid fields,
// and the fatal stop. Texts are 8-bit bytes and pass through untranslated, except on a UTF-8
// terminal (Utf8Console), where they are UTF-8 and a field counts the columns on screen.
#pragma once

#include <cstdint>
#include <string>

namespace kalvex {

// Width of one field of the READ grid.
constexpr int32_t FieldWidth = 11;
// InputLine keeps at most this many characters of a line; the rest of the line is discarded.
constexpr int32_t InputLineLimit = 126;

// The descriptors the primitives use, standard input, output and error unless changed.
inline int InputHandle = 0;
inline int OutputHandle = 1;
inline int ErrorHandle = 2;

// True when standard input and output are both terminals and the locale's character set (of
// LC_ALL, LC_CTYPE or LANG, the first one set) is UTF-8.
bool IsUtf8Terminal();
// Texts are UTF-8: InputLine cuts a line only between characters and PrintField counts the
// columns each character takes. Off unless the demo finds a UTF-8 terminal.
inline bool Utf8Console = false;

// Set once InputLine has met the end of its input (or a read error); from then on every
// InputLine returns the empty text without reading, so the dialogue backs out of every level.
inline bool EndOfInput = false;

void PrintText(const std::string& text);  // nothing for an empty text
void PrintLineEnd();                      // CR LF
// Colour of everything written afterwards, in the 16-colour console numbering (bit 0 blue,
// bit 1 green, bit 2 red, bit 3 bright). Sent as an SGR sequence only to a terminal, and
// only when NO_COLOR is unset or empty.
void SetTextColor(int32_t foreground, int32_t background);
// Puts the terminal's colours back to its defaults when SetTextColor changed them.
void ResetTextColor();
void SetWindowTitle(const std::string& title);  // only on a terminal
// One line of input without its line end (LF, or CR LF), cut to InputLineLimit characters.
// Input that is not a terminal is echoed with CR LF, as a terminal would show it.
std::string InputLine();
void PrintField(const std::string& text);  // exactly FieldWidth characters (columns on screen)
// Numbers of the fatal run-time messages.
constexpr int32_t LibraryNotFound = 0;
constexpr int32_t FunctionNotFound = 1;
constexpr int32_t InsufficientMemory = 2;
constexpr int32_t ArrayIndexError = 3;
constexpr int32_t ResourceNotFound = 4;
// "Kalvex: " and message 0..4 on standard error, then exit status message + 1.
[[noreturn]] void FatalError(int32_t message);

}  // namespace kalvex
