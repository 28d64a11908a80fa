// Texts of the command-line tool: UTF-8 conversion for ISO 8859-1 and Windows-1251, and the
// escaping of tab-separated and the quoting of comma-separated fields.
#include "app/cli_text.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace kalvex::cli {

namespace {

constexpr char32_t Replacement = 0xFFFD;
constexpr char32_t NoCharacter = 0;  // a code-page byte without a character

// Windows-1251 bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F in order, 0x00..0x7F ASCII.
constexpr std::array<char32_t, 64> Cp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    NoCharacter, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};
constexpr uint8_t Cp1251CyrillicStart = 0xC0;
constexpr char32_t CyrillicCapitalA = 0x0410;
constexpr char32_t CyrillicSmallYa = 0x044F;

char32_t CodePageCharacter(uint8_t byte, Encoding encoding) {
    if (byte < 0x80 || encoding == Encoding::Latin1) return byte;
    if (byte >= Cp1251CyrillicStart) return CyrillicCapitalA + (byte - Cp1251CyrillicStart);
    return Cp1251High[byte - 0x80];
}

// The code-page byte of a character; false when the code page has none.
bool CodePageByte(char32_t character, Encoding encoding, uint8_t& byte) {
    if (character < 0x80 || (encoding == Encoding::Latin1 && character <= 0xFF)) {
        byte = static_cast<uint8_t>(character);
        return true;
    }
    if (encoding != Encoding::Cp1251) return false;
    if (character >= CyrillicCapitalA && character <= CyrillicSmallYa) {
        byte = static_cast<uint8_t>(Cp1251CyrillicStart + (character - CyrillicCapitalA));
        return true;
    }
    for (size_t i = 0; i < Cp1251High.size(); ++i) {
        if (Cp1251High[i] == character && character != NoCharacter) {
            byte = static_cast<uint8_t>(0x80 + i);
            return true;
        }
    }
    return false;
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {  // every code-page character lies in the Basic Multilingual Plane
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one UTF-8 character at text[pos] and moves pos past it; false on a malformed
// sequence (a stray continuation byte, a truncated sequence, an overlong form, a surrogate,
// a value past U+10FFFF).
bool NextUtf8(std::string_view text, size_t& pos, char32_t& character) {
    const auto lead = static_cast<uint8_t>(text[pos]);
    size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        character = lead;
        ++pos;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, character = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, character = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, character = lead & 0x07;
    } else {
        return false;
    }
    if (text.size() - pos < length) return false;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<uint8_t>(text[pos + i]);
        if ((next & 0xC0) != 0x80) return false;
        character = (character << 6) | (next & 0x3F);
    }
    if (character < minimum || character > 0x10FFFF || (character >= 0xD800 && character <= 0xDFFF))
        return false;
    pos += length;
    return true;
}

std::string CharacterName(char32_t character) {
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(character));
    return name;
}

}  // namespace

bool ParseEncoding(std::string_view name, Encoding& encoding) {
    std::string lower;
    for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower == "raw") encoding = Encoding::Raw;
    else if (lower == "latin1") encoding = Encoding::Latin1;
    else if (lower == "cp1251") encoding = Encoding::Cp1251;
    else return false;
    return true;
}

std::string ToUtf8(std::string_view bytes, Encoding encoding) {
    if (encoding == Encoding::Raw) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (char b : bytes) {
        const char32_t c = CodePageCharacter(static_cast<uint8_t>(b), encoding);
        AppendUtf8(out, (c == NoCharacter && b != 0) ? Replacement : c);
    }
    return out;
}

bool FromUtf8(std::string_view text, Encoding encoding, std::string& bytes, std::string& problem) {
    bytes.clear();
    if (encoding == Encoding::Raw) {
        bytes = std::string(text);
        return true;
    }
    for (size_t pos = 0; pos < text.size();) {
        char32_t character = 0;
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

std::string TsvField(std::string_view text) {
    std::string field;
    field.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\': field += "\\\\"; break;
            case '\t': field += "\\t"; break;
            case '\n': field += "\\n"; break;
            case '\r': field += "\\r"; break;
            default: field += c;
        }
    }
    return field;
}

std::string CsvField(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string field = "\"";
    for (char c : text) {
        if (c == '"') field += '"';
        field += c;
    }
    return field + "\"";
}

}  // namespace kalvex::cli
