// Console text primitives on a POSIX terminal. Output goes straight to the descriptor with
// write(2), so nothing is ever held back in a buffer while the program waits for input.
// Colours and the window title are ANSI/xterm control sequences, sent only to a terminal so
// that output into a file or a pipe is plain text.
#include "app/console.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "numtext/utf8.h"

namespace kalvex {

namespace {

// The fatal run-time messages, 19 characters each.
constexpr const char* FatalMessages[] = {
    "Library not found  ", "Function not found ", "Insufficient memory",
    "Array index error  ", "Resource not found ",
};
constexpr int32_t FatalMessageCount = 5;

constexpr char Escape = '\x1b';
constexpr char Bell = '\x07';

bool ColourWasSet = false;

void WriteAll(int handle, const char* data, size_t count) {
    while (count > 0) {
        const ssize_t written = write(handle, data, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // console output errors are not reported
        data += written;
        count -= static_cast<size_t>(written);
    }
}

void WriteText(int handle, const std::string& text) { WriteAll(handle, text.data(), text.size()); }

bool ColoursWanted() {
    const char* noColor = std::getenv("NO_COLOR");
    return isatty(OutputHandle) && (noColor == nullptr || noColor[0] == '\0');
}

// Console colour bits are blue 1, green 2, red 4; ANSI colour numbers are red 1, green 2,
// blue 4. Bit 3 (bright) selects the 90-97 / 100-107 ranges.
int32_t AnsiColour(int32_t console, int32_t normalBase, int32_t brightBase) {
    const int32_t ansi = ((console & 4) ? 1 : 0) | (console & 2) | ((console & 1) ? 4 : 0);
    return ((console & 8) ? brightBase : normalBase) + ansi;
}

}  // namespace

void PrintText(const std::string& text) { WriteText(OutputHandle, text); }

void PrintLineEnd() { WriteText(OutputHandle, "\r\n"); }

void SetTextColor(int32_t foreground, int32_t background) {
    if (!ColoursWanted()) return;
    const std::string sequence = std::string(1, Escape) + "[" +
                                 std::to_string(AnsiColour(foreground & 15, 30, 90)) + ";" +
                                 std::to_string(AnsiColour(background & 15, 40, 100)) + "m";
    WriteText(OutputHandle, sequence);
    ColourWasSet = true;
}

void ResetTextColor() {
    if (!ColourWasSet || !isatty(OutputHandle)) return;
    WriteText(OutputHandle, std::string(1, Escape) + "[0m");
    ColourWasSet = false;
}

void SetWindowTitle(const std::string& title) {
    if (!isatty(OutputHandle)) return;
    WriteText(OutputHandle, std::string(1, Escape) + "]0;" + title + Bell);
}

bool IsUtf8Terminal() {
    if (!isatty(InputHandle) || !isatty(OutputHandle)) return false;
    const char* locale = nullptr;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            locale = value;
            break;
        }
    }
    if (locale == nullptr) return false;
    // language_TERRITORY.CODESET@modifier: the code set in any letter case, with or without "-".
    std::string codeset;
    const char* dot = std::strchr(locale, '.');
    for (const char* c = dot ? dot + 1 : ""; *c != '\0' && *c != '@'; ++c)
        if (*c != '-') codeset += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    return codeset == "utf8";
}

std::string InputLine() {
    std::string line;
    const bool terminal = isatty(InputHandle);
    // Whatever was typed before the prompt appeared is not the answer to it.
    if (terminal && !EndOfInput) tcflush(InputHandle, TCIFLUSH);
    bool lineEnded = false;
    while (!lineEnded && !EndOfInput) {
        char byte = 0;
        const ssize_t got = read(InputHandle, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            EndOfInput = true;
            break;
        }
        if (byte == '\n')
            lineEnded = true;
        else if (line.size() < static_cast<size_t>(InputLineLimit) + 1)
            line += byte;  // one more than kept, so that a CR right at the limit is seen
    }
    if (lineEnded && !line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > static_cast<size_t>(InputLineLimit)) {
        size_t cut = InputLineLimit;
        // A UTF-8 character is not cut in two: the cut moves back to where one begins.
        while (Utf8Console && cut > 0 && (static_cast<uint8_t>(line[cut]) & 0xC0) == 0x80) --cut;
        line.resize(cut);
    }
    // A terminal echoes the line and its Enter itself; for scripted input the echo makes the
    // output read as the screen would. The end of input reads like an empty line.
    if (!terminal) {
        PrintText(line);
        PrintLineEnd();
    } else if (!lineEnded) {
        PrintLineEnd();
    }
    return line;
}

void PrintField(const std::string& text) {
    if (!Utf8Console) {
        std::string field = text.substr(0, FieldWidth);
        field.resize(FieldWidth, ' ');
        PrintText(field);
        return;
    }
    // As many whole characters as fit FieldWidth columns (a wide one takes two), then spaces.
    std::string field;
    int32_t columns = 0;
    char32_t character = 0;
    for (size_t pos = 0, start = 0; pos < text.size(); start = pos) {
        if (!NextUtf8(text, pos, character)) {
            character = ReplacementCharacter;
            ++pos;
        }
        const int32_t width = CharacterColumns(character);
        if (columns + width > FieldWidth) break;
        if (character == ReplacementCharacter) AppendUtf8(field, character);
        else field.append(text, start, pos - start);
        columns += width;
    }
    field.append(static_cast<size_t>(FieldWidth - columns), ' ');
    PrintText(field);
}

void FatalError(int32_t message) {
    if (message < 0 || message >= FatalMessageCount) message = ArrayIndexError;
    ResetTextColor();
    WriteText(ErrorHandle, std::string("Kalvex: ") + FatalMessages[message] + "\n");
    std::exit(message + 1);
}

}  // namespace kalvex
