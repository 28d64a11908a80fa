// UTF-8 and the character sets the library meets. The tables are the code page's and the
// Unicode blocks' own; nothing here depends on the process's locale.
#include "numtext/utf8.h"

#include <array>

namespace kalvex {

namespace {

constexpr char32_t LastCharacter = 0x10FFFF;
constexpr char32_t SurrogateFirst = 0xD800;
constexpr char32_t LowSurrogateFirst = 0xDC00;
constexpr char32_t SurrogateLast = 0xDFFF;

// Shared by encoder and decoder, so a surrogate is neither written to UTF-8 by AppendUtf8 nor
// accepted from it by NextUtf8.
bool IsSurrogate(char32_t c) { return c >= SurrogateFirst && c <= SurrogateLast; }

// Windows-1251 bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F in order, 0x00..0x7F ASCII.
constexpr std::array<char32_t, 64> Cp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0,      0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};
// The two runs line up one to one: 0xFF - 0xC0 and U+044F - U+0410 are both 0x3F, so one
// subtraction converts either way.
constexpr uint8_t Cp1251CyrillicStart = 0xC0;
constexpr char32_t CyrillicCapitalA = 0x0410;
constexpr char32_t CyrillicSmallYa = 0x044F;

// Both ends belong to the range.
struct Range {
    char32_t first, last;
};

// Characters a terminal shows two columns wide: Hangul Jamo, CJK radicals to Yi, Hangul
// syllables, CJK compatibility ideographs and forms, full-width forms, emoji and the
// supplementary ideographic planes.
constexpr Range WideRanges[] = {
    {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE30, 0xFE4F}, {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};
// Combining marks, which take no column of their own.
constexpr Range CombiningRanges[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},
};

// A linear scan, so the ranges need no particular order; N is deduced from the table, which can
// grow without a count to keep in step.
template <size_t N>
bool InRanges(char32_t c, const Range (&ranges)[N]) {
    for (const Range& r : ranges)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t c) {
    // Must come before the length is chosen: the replacement then takes the three-byte branch and
    // is written as EF BF BD.
    if (c > LastCharacter || IsSurrogate(c)) c = ReplacementCharacter;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // U+0416 gives 0xC0 | 0x10 = D0 and 0x80 | 0x16 = 96.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Both pos and character are written only on success, so a caller may step over a bad byte itself,
// as EqualIgnoringCase does.
bool NextUtf8(std::string_view text, size_t& pos, char32_t& character) {
    if (pos >= text.size()) return false;
    const auto lead = static_cast<uint8_t>(text[pos]);
    size_t length = 0;
    char32_t minimum = 0, c = 0;
    if (lead < 0x80) {
        character = lead;
        ++pos;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        // minimum is the smallest value that needs this length. C0 80 decodes to 0, below 0x80,
        // and is refused further down as overlong.
        length = 2, minimum = 0x80, c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, c = lead & 0x07;
    } else {
        return false;
    }
    // pos is below the size here, so the subtraction cannot wrap.
    if (text.size() - pos < length) return false;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<uint8_t>(text[pos + i]);
        if ((next & 0xC0) != 0x80) return false;
        c = (c << 6) | (next & 0x3F);
    }
    // Four bytes can carry values up to 0x1FFFFF, hence the upper limit; ED A0 80 has a correct
    // bit pattern but decodes to the surrogate U+D800.
    if (c < minimum || c > LastCharacter || IsSurrogate(c)) return false;
    character = c;
    pos += length;
    return true;
}

bool IsValidUtf8(std::string_view text) {
    char32_t c = 0;
    // No increment is needed: each successful call moves pos by at least one byte. An empty text
    // is valid.
    for (size_t pos = 0; pos < text.size();)
        if (!NextUtf8(text, pos, c)) return false;
    return true;
}

// pending must be 0 before the first unit and be kept between calls. Zero can mean "nothing waits"
// because a high surrogate is at least 0xD800.
void AppendUtf16Unit(std::string& out, uint16_t unit, uint16_t& pending) {
    const bool high = unit >= SurrogateFirst && unit < LowSurrogateFirst;
    const bool low = unit >= LowSurrogateFirst && unit <= SurrogateLast;
    if (pending != 0) {
        if (low) {
            // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // U+1F600.
            AppendUtf8(out, 0x10000 + ((char32_t{pending} - SurrogateFirst) << 10) + (unit - LowSurrogateFirst));
            pending = 0;
            return;
        }
        // Only the waiting surrogate is settled here; the current unit is still handled below, so
        // of two high surrogates in a row the second one waits in turn.
        AppendUtf8(out, ReplacementCharacter);
        pending = 0;
    }
    if (high) pending = unit;
    else AppendUtf8(out, low ? ReplacementCharacter : char32_t{unit});
}

void FinishUtf16(std::string& out, uint16_t& pending) {
    if (pending != 0) AppendUtf8(out, ReplacementCharacter);
    pending = 0;
}

// ASCII is not looked up, so 'A' would give '?'. A letter outside the contiguous run is found by
// its table index: U+0401 is entry 40, byte 0xA8.
uint8_t Cp1251CyrillicByte(char32_t c) {
    if (c >= CyrillicCapitalA && c <= CyrillicSmallYa)
        return static_cast<uint8_t>(Cp1251CyrillicStart + (c - CyrillicCapitalA));
    for (size_t i = 0; i < Cp1251High.size(); ++i)
        if (Cp1251High[i] == c) return static_cast<uint8_t>(0x80 + i);
    return '?';
}

char32_t Cp1251Character(uint8_t byte) {
    if (byte < 0x80) return byte;
    if (byte >= Cp1251CyrillicStart) return CyrillicCapitalA + (byte - Cp1251CyrillicStart);
    // The two returns above leave 0x80..0xBF, so the index stays within 0..63.
    return Cp1251High[byte - 0x80];
}

char32_t FoldCase(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 0x20;
    // U+00D7 is the multiplication sign, not a letter, and has no lower case.
    if (c >= 0x00C0 && c <= 0x00DE && c != 0x00D7) return c + 0x20;  // Latin-1 capitals
    // Capitals are even here and their small letters follow them, so setting the low bit folds the
    // capital and leaves the small letter alone.
    if (c >= 0x0100 && c <= 0x0137) return c | 1;                     // Latin Extended-A pairs
    // Here the capitals are the odd ones: U+0139 becomes U+013A, which itself stays. U+0138
    // belongs to no pair and is skipped.
    if (c >= 0x0139 && c <= 0x0148) return c + (c & 1);
    if (c >= 0x014A && c <= 0x0177) return c | 1;
    if (c >= 0x0391 && c <= 0x03AB && c != 0x03A2) return c + 0x20;  // Greek capitals
    if (c >= 0x0410 && c <= 0x042F) return c + 0x20;                  // Cyrillic А..Я
    if (c >= 0x0400 && c <= 0x040F) return c + 0x50;                  // Ѐ..Џ
    // The exclusions are a sign, combining marks, and a stretch where capitals are not on even
    // codes: U+04C1 pairs with U+04C2, which the low-bit rule would turn into U+04C3.
    if (c >= 0x0460 && c <= 0x04FF && c != 0x0482 && !(c >= 0x0483 && c <= 0x0489) &&
        !(c >= 0x04C0 && c <= 0x04CF))
        return c | 1;                                                   // Ѡ..ӿ pairs
    return c;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        char32_t x = 0, y = 0;
        const size_t iBefore = i, jBefore = j;
        const bool okA = NextUtf8(a, i, x), okB = NextUtf8(b, j, y);
        if (!okA || !okB) {
            // Both sides must be invalid at this point and hold the same byte; a valid character
            // never matches an invalid sequence.
            if (okA != okB || a[iBefore] != b[jBefore]) return false;
            // NextUtf8 left both positions in place, so without this step the loop would not end.
            ++i, ++j;  // an invalid byte matches only the same byte
            continue;
        }
        if (FoldCase(x) != FoldCase(y)) return false;
    }
    // When one text is only the beginning of the other, the loop ends with bytes left over and the
    // texts differ.
    return i == a.size() && j == b.size();
}

int32_t CharacterColumns(char32_t c) {
    if (InRanges(c, CombiningRanges)) return 0;
    return InRanges(c, WideRanges) ? 2 : 1;
}

}  // namespace kalvex
