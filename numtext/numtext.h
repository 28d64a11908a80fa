// Number and text conversions: the one way this system turns numbers into text and text
// into numbers, so that a value looks the same in a message, a cell and the dialogue.
// Texts are 8-bit bytes. None of these functions fails.
#pragma once

#include <cstdint>
#include <string>

namespace kalvex {

std::string IntegerToText(int32_t value);    // "-2147483648", "0", "42"
std::string UnsignedToText(uint32_t value);  // "4294967295"
// Fixed form to 16 significant digits (15 decimals below 1), trailing zeros removed; exponent
// form "1.000000000000000E+0016" from 1e16 on; "ERROR" for NaN and infinity.
std::string RealToText(double value);
// RealToText's text written at `out`, which has room for RealTextMax characters; its length.
constexpr int RealTextMax = 32;
int RealToChars(double value, char* out);
// The shortest decimal digits that read back as exactly `magnitude` (a double from 10^-4 to
// below 10^15), as std::to_chars's shortest form chooses them: written at `digits` (room for
// 17, no leading or trailing zeros), their count and the decimal exponent of the first digit
// (magnitude ~ d.ddd x 10^exponent). False, with nothing written, where they are not decided
// here (other magnitudes, powers of two, two candidates equally near, a compiler without
// 128-bit integers): to_chars gives them then.
bool ShortestRealDigits(double magnitude, char* digits, int& count, int& exponent);
std::string HexText(uint32_t value);         // exactly 8 upper-case digits
// A decimal number filling the whole text (leading spaces allowed), else 0; also 0 for a
// mantissa of more than TextToNumberDigits digits.
constexpr int TextToNumberDigits = 18;
double TextToNumber(const std::string& text);
// Nearest integer, an exact half to the even neighbour. Values beyond the 32-bit range clamp
// to INT32_MIN / INT32_MAX; NaN gives 0.
int32_t RoundToInteger(double value);
double TruncateToInteger(double value);      // toward zero

}  // namespace kalvex
