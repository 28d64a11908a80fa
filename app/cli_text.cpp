// Texts of the command-line tool: UTF-8 conversion for ISO 8859-1 and Windows-1251, and the
// escaping of tab-separated and the quoting of comma-separated fields.
#include "app/cli_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "numtext/utf8.h"

namespace kalvex::cli {

namespace {


// Zero is also the value of a real NUL byte, so a caller that meets it has to look at the byte
// itself to tell the two apart, as ToUtf8 does.
constexpr char32_t NoCharacter = 0;  // a code-page byte without a character

// Expects Latin1 or Cp1251; ToUtf8 returns before calling it for the other two encodings. Latin1
// needs no table because its bytes equal the first 256 Unicode code points.
char32_t CodePageCharacter(uint8_t byte, Encoding encoding) {
    if (byte < 0x80 || encoding == Encoding::Latin1) return byte;
    return Cp1251Character(byte);
}

// The code-page byte of a character; false when the code page has none.
bool CodePageByte(char32_t character, Encoding encoding, uint8_t& byte) {
    // Character 0 is settled here, so the search below cannot match it to a Cp1251 byte whose
    // entry is NoCharacter.
    if (character < 0x80 || (encoding == Encoding::Latin1 && character <= 0xFF)) {
        byte = static_cast<uint8_t>(character);
        return true;
    }
    if (encoding != Encoding::Cp1251) return false;
    // The table maps bytes to characters, so the reverse direction tries the upper half byte by
    // byte: U+0410 is found at 0xC0.
    for (int b = 0x80; b <= 0xFF; ++b) {
        if (Cp1251Character(static_cast<uint8_t>(b)) == character) {
            byte = static_cast<uint8_t>(b);
            return true;
        }
    }
    return false;
}

std::string CharacterName(char32_t character) {
    char name[16];
    // Pads to at least four hex digits and grows when needed: U+20AC, U+1F600.
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(character));
    return name;
}

}  // namespace

bool ParseEncoding(std::string_view name, Encoding& encoding) {
    std::string lower;
    // Only ASCII letters are folded, so the result does not depend on the locale.
    for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower == "utf8" || lower == "utf-8") encoding = Encoding::Utf8;
    else if (lower == "raw") encoding = Encoding::Raw;
    else if (lower == "latin1") encoding = Encoding::Latin1;
    else if (lower == "cp1251") encoding = Encoding::Cp1251;
    else return false;
    return true;
}

std::string ToUtf8(std::string_view bytes, Encoding encoding) {
    if (encoding == Encoding::Raw || encoding == Encoding::Utf8) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (char b : bytes) {
        const char32_t c = CodePageCharacter(static_cast<uint8_t>(b), encoding);
        // A NUL byte stays a NUL; the replacement is for nonzero bytes that the code page leaves
        // undefined.
        AppendUtf8(out, (c == NoCharacter && b != 0) ? ReplacementCharacter : c);
    }
    return out;
}

bool FromUtf8(std::string_view text, Encoding encoding, std::string& bytes, std::string& problem) {
    // A failure partway through a code-page conversion leaves the bytes converted so far in place,
    // so the output is meaningful only when the result is true.
    bytes.clear();
    if (encoding == Encoding::Raw) {
        bytes = std::string(text);
        return true;
    }
    if (encoding == Encoding::Utf8) {
        if (!IsValidUtf8(text)) {
            problem = "not valid UTF-8";
            return false;
        }
        bytes = std::string(text);
        return true;
    }
    for (size_t pos = 0; pos < text.size();) {
        char32_t character = 0;
        // NextUtf8 moves pos past the character it reads; the loop has no step of its own.
        if (!NextUtf8(text, pos, character)) {
            problem = "not valid UTF-8";
            return false;
        }
        uint8_t byte = 0;
        if (!CodePageByte(character, encoding, byte)) {
            problem = "character " + CharacterName(character) + " is not in " +
                      (encoding == Encoding::Latin1 ? "latin1" : "cp1251");
            return false;
        }
        bytes += static_cast<char>(byte);
    }
    return true;
}

void AppendTsvField(std::string& out, std::string_view text) {
    // Runs of characters that need no escape are appended in one piece.
    size_t from = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char* escape = c == '\\' ? "\\\\" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
        if (escape == nullptr) continue;
        // Flushes the unescaped run before this character, then its two-character escape. For a,
        // tab, b that is "a", then "\t", and the call after the loop adds "b".
        out.append(text.data() + from, i - from);
        out.append(escape, 2);
        from = i + 1;
    }
    out.append(text.data() + from, text.size() - from);
}

namespace {

// Whether any byte of the eight in `word` is `c` (a byte that is 0 after the XOR borrows into
// its top bit, and only such a byte does).
bool HasByte(uint64_t word, char c) {
    constexpr uint64_t Ones = 0x0101010101010101, Tops = 0x8080808080808080;
    const uint64_t x = word ^ (Ones * static_cast<unsigned char>(c));
    return ((x - Ones) & ~x & Tops) != 0;
}

// A CSV field is quoted when it holds a comma, a quote, CR or LF: searched eight bytes at a
// time, the rest one by one.
bool NeedsCsvQuotes(std::string_view text) {
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, text.data() + i, sizeof word);
        if (HasByte(word, ',') || HasByte(word, '"') || HasByte(word, '\r') || HasByte(word, '\n')) return true;
    }
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) <= ',' && (c == ',' || c == '"' || c == '\r' || c == '\n')) return true;
    }
    return false;
}

}  // namespace

void AppendCsvField(std::string& out, std::string_view text) {
    if (!NeedsCsvQuotes(text)) {
        out.append(text.data(), text.size());
        return;
    }
    out += '"';
    size_t from = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') continue;
        out.append(text.data() + from, i + 1 - from);  // the quote, then once more
        from = i;
    }
    out.append(text.data() + from, text.size() - from);
    out += '"';
}

std::string TsvField(std::string_view text) {
    std::string field;
    field.reserve(text.size());
    AppendTsvField(field, text);
    return field;
}

std::string CsvField(std::string_view text) {
    std::string field;
    AppendCsvField(field, text);
    return field;
}

}  // namespace kalvex::cli
