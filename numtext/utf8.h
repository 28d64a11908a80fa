// UTF-8 and the character sets the library meets: UTF-8 encoding and decoding, UTF-16 code
// units as they stand in BIFF8 strings, the Windows-1251 code page, case folding for matching
// names, and how many terminal columns a character takes. None of these functions fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kalvex {

constexpr char32_t ReplacementCharacter = 0xFFFD;

// Appends the UTF-8 form of a character (U+0000..U+10FFFF; anything else as U+FFFD).
void AppendUtf8(std::string& out, char32_t character);

// Decodes the UTF-8 character at text[pos] and moves pos past it. False on a malformed
// sequence (a stray continuation byte, a cut sequence, an overlong form, a surrogate, a value
// past U+10FFFF); pos stays then.
bool NextUtf8(std::string_view text, size_t& pos, char32_t& character);
bool IsValidUtf8(std::string_view text);

// UTF-16 code units to UTF-8, one unit at a time: a high surrogate waits in `pending` for its
// low one. A surrogate without its partner becomes U+FFFD; FinishUtf16 settles one still
// waiting at the end of the text.
void AppendUtf16Unit(std::string& out, uint16_t unit, uint16_t& pending);
void FinishUtf16(std::string& out, uint16_t& pending);

// The Windows-1251 byte of a character of the Cyrillic block U+0400..U+04FF, or '?' for a
// letter the code page lacks (never a control byte).
uint8_t Cp1251CyrillicByte(char32_t character);

// The character a Windows-1251 byte stands for; 0 for 0x98, which names none.
char32_t Cp1251Character(uint8_t byte);

// Lower case of a character for matching names as spreadsheets match them: ASCII, Latin-1,
// Latin Extended-A, Greek and Cyrillic letters; any other character stays.
char32_t FoldCase(char32_t character);
// Both texts decoded as UTF-8 and folded are equal (an invalid sequence matches only itself).
bool EqualIgnoringCase(std::string_view a, std::string_view b);

// Terminal columns of a character: 2 for East Asian wide and full-width ones, 0 for combining
// marks, 1 for the rest.
int32_t CharacterColumns(char32_t character);

}  // namespace kalvex
