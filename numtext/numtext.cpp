// Number and text conversions: decimal and hexadecimal texts of integers, the fixed and
// exponent texts of reals, the reading of a typed decimal number, and the two ways a real
// becomes integral. Every number a message, a cell or the dialogue shows goes through here.
//
// Reals are shown from the exact decimal expansion of the double, so the rounding of the last
// shown digit is decided on the true binary value, never on an already rounded text.
#include "numtext/numtext.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace kalvex {

namespace {

// Significant digits shown in the fixed form of a magnitude of 1 or more, and in the
// exponent form; also the number of decimals shown below 1.
constexpr int ShownDigits = 16;
constexpr int FractionDecimals = 15;
// The fixed form ends at 10^16; from there on the exponent form is used.
constexpr int LargestFixedExponent = 15;
constexpr int ExponentTextDigits = 4;

// TextToNumber limits: digits in the mantissa, and the largest exponent written after "E".
constexpr int MaxMantissaDigits = 18;
constexpr int MaxWrittenExponent = 4931;

// A finite double has at most 767 significant decimal digits; with that many the scientific
// text is the exact value and carries no rounding of its own.
constexpr int ExactDigits = 767;

// The exact decimal expansion of a positive finite double: digits d0 d1 d2 ... with value
// d0.d1d2... x 10^exponent, d0 not zero.
struct ExactDecimal {
    std::string digits;
    int exponent = 0;
};

ExactDecimal ExpandExactly(double magnitude) {
    char text[ExactDigits + 32];
    const auto result = std::to_chars(text, text + sizeof text, magnitude,
                                      std::chars_format::scientific, ExactDigits - 1);
    ExactDecimal expansion;
    const char* p = text;
    const char* end = result.ptr;
    for (; p < end && *p != 'e'; ++p) {
        if (*p != '.') expansion.digits.push_back(*p);
    }
    int exponent = 0;
    if (p < end) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
    expansion.exponent = exponent;
    return expansion;
}

// The first `kept` digits of the expansion as a whole number, rounded to nearest with an
// exact half going to the even neighbour. `kept` may be 0 or negative: the value then lies
// below one unit of the result. A carry may make the result one digit longer.
std::string RoundToDigits(const ExactDecimal& expansion, int kept) {
    const std::string& digits = expansion.digits;
    const int available = static_cast<int>(digits.size());
    if (kept < 0) return "0";
    std::string whole = digits.substr(0, static_cast<size_t>(std::min(kept, available)));
    if (kept >= available) {
        whole.append(static_cast<size_t>(kept - available), '0');
        return whole;
    }
    bool up = false;
    const char first = digits[static_cast<size_t>(kept)];
    if (first > '5') {
        up = true;
    } else if (first == '5') {
        bool beyondHalf = false;
        for (int i = kept + 1; i < available && !beyondHalf; ++i)
            beyondHalf = digits[static_cast<size_t>(i)] != '0';
        const bool lastOdd = !whole.empty() && (whole.back() - '0') % 2 == 1;
        up = beyondHalf || lastOdd;
    }
    if (whole.empty()) return up ? "1" : "0";
    if (up) {
        int i = static_cast<int>(whole.size()) - 1;
        while (i >= 0 && whole[static_cast<size_t>(i)] == '9') whole[static_cast<size_t>(i--)] = '0';
        if (i >= 0) {
            ++whole[static_cast<size_t>(i)];
        } else {
            whole.insert(whole.begin(), '1');
        }
    }
    return whole;
}

std::string FixedText(const ExactDecimal& expansion) {
    const int e = expansion.exponent;
    const int decimals = e < 0 ? FractionDecimals : LargestFixedExponent - e;
    std::string n = RoundToDigits(expansion, e + 1 + decimals);
    const size_t width = static_cast<size_t>(e >= 0 ? e + 1 + decimals : 1 + decimals);
    if (n.size() < width) n.insert(0, width - n.size(), '0');
    if (decimals == 0) return n;
    n.insert(n.size() - static_cast<size_t>(decimals), 1, '.');
    while (n.back() == '0') n.pop_back();
    if (n.back() == '.') n.pop_back();
    return n;
}

std::string ExponentText(const ExactDecimal& expansion) {
    int e = expansion.exponent;
    std::string n = RoundToDigits(expansion, ShownDigits);
    if (static_cast<int>(n.size()) > ShownDigits) {
        n.pop_back();
        ++e;
    }
    std::string exponent = std::to_string(e);
    if (exponent.size() < ExponentTextDigits)
        exponent.insert(0, ExponentTextDigits - exponent.size(), '0');
    return n.substr(0, 1) + "." + n.substr(1) + "E+" + exponent;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string IntegerToText(int32_t value) {
    char text[16];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string UnsignedToText(uint32_t value) {
    char text[16];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string HexText(uint32_t value) {
    static const char hexDigits[] = "0123456789ABCDEF";
    std::string text(8, '0');
    for (int i = 7; i >= 0; --i) {
        text[static_cast<size_t>(i)] = hexDigits[value & 0xF];
        value >>= 4;
    }
    return text;
}

std::string RealToText(double value) {
    if (!std::isfinite(value)) return "ERROR";
    if (value == 0) return "0";
    const ExactDecimal expansion = ExpandExactly(std::fabs(value));
    const std::string magnitude = expansion.exponent <= LargestFixedExponent
                                      ? FixedText(expansion)
                                      : ExponentText(expansion);
    return value < 0 ? "-" + magnitude : magnitude;
}

double TextToNumber(const std::string& text) {
    const size_t length = text.size();
    size_t i = 0;
    while (i < length && text[i] == ' ') ++i;
    if (i == length) return 0;

    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';

    // The mantissa's digits, kept as written (leading zeros included), and how many of them
    // stand after the point.
    std::string digits;
    int fractionDigits = 0;
    bool seenPoint = false;
    for (; i < length; ++i) {
        const char c = text[i];
        if (IsDigit(c)) {
            if (static_cast<int>(digits.size()) == MaxMantissaDigits) return 0;
            digits.push_back(c);
            if (seenPoint) ++fractionDigits;
        } else if (c == '.' && !seenPoint) {
            seenPoint = true;
        } else {
            break;
        }
    }
    if (digits.empty()) return 0;

    int exponent = 0;
    if (i < length && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < length && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
        if (i == length || !IsDigit(text[i])) return 0;
        for (; i < length && IsDigit(text[i]); ++i) {
            exponent = exponent * 10 + (text[i] - '0');
            if (exponent > MaxWrittenExponent) return 0;
        }
        if (negativeExponent) exponent = -exponent;
    }
    if (i != length) return 0;

    // The whole-number mantissa and the power of ten, read in one correctly rounded step.
    const std::string scientific = digits + "e" + std::to_string(exponent - fractionDigits);
    double magnitude = 0;
    const auto result = std::from_chars(scientific.data(), scientific.data() + scientific.size(),
                                        magnitude, std::chars_format::scientific);
    // A value beyond the range of a double is not a number this system can hold; one too
    // small for it is zero.
    if (result.ec != std::errc{} || !std::isfinite(magnitude)) return 0;
    return negative ? -magnitude : magnitude;
}

int32_t RoundToInteger(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    // Within the 32-bit range the whole part and the fraction are exact in a double.
    const double whole = std::trunc(value);
    const double fraction = value - whole;
    double rounded = whole;
    if (std::fabs(fraction) > 0.5 ||
        (std::fabs(fraction) == 0.5 && std::fmod(whole, 2.0) != 0.0)) {
        rounded += fraction > 0 ? 1.0 : -1.0;
    }
    return static_cast<int32_t>(rounded);
}

double TruncateToInteger(double value) { return std::trunc(value); }

}  // namespace kalvex
