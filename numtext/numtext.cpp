// Number and text conversions: decimal and hexadecimal texts of integers, the fixed and
// exponent texts of reals, the reading of a typed decimal number, and the two ways a real
// becomes integral. Every number a message, a cell or the dialogue shows goes through here.
//
// Reals are shown from the exact decimal expansion of the double, so the rounding of the last
// shown digit is decided on the true binary value, never on an already rounded text.
#include "numtext/numtext.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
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
constexpr int MaxMantissaDigits = TextToNumberDigits;
constexpr int MaxWrittenExponent = 4931;

// The exact product of two 64-bit integers, as two 64-bit halves.
struct Wide {
    uint64_t high, low;
};
Wide MultiplyWide(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__)
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return {static_cast<uint64_t>(product >> 64), static_cast<uint64_t>(product)};
#else
    const uint64_t aLow = a & 0xFFFFFFFF, aHigh = a >> 32, bLow = b & 0xFFFFFFFF, bHigh = b >> 32;
    const uint64_t lowLow = aLow * bLow, lowHigh = aLow * bHigh, highLow = aHigh * bLow;
    const uint64_t middle = (lowLow >> 32) + (lowHigh & 0xFFFFFFFF) + (highLow & 0xFFFFFFFF);
    return {aHigh * bHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32),
            (middle << 32) | (lowLow & 0xFFFFFFFF)};
#endif
}

constexpr uint64_t PowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000,
                                    1000000000, 10000000000, 100000000000, 1000000000000,
                                    10000000000000, 100000000000000, 1000000000000000,
                                    10000000000000000, 100000000000000000, 1000000000000000000,
                                    10000000000000000000u};

// magnitude x 10^decimals rounded to the nearest integer, an exact half to the even neighbour,
// for a finite magnitude whose result lies below 2^63. The double is m x 2^e with an integer m
// below 2^53, so the scaled value is m x 10^decimals x 2^e: the product (below 2^103) is
// exact in 128 bits and a shift right by -e divides it by the power of two, the bits shifted
// out deciding the rounding.
uint64_t ScaledAndRounded(double magnitude, int decimals) {
    const auto bits = std::bit_cast<uint64_t>(magnitude);
    const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    const uint64_t m = biased == 0 ? fraction : fraction | (uint64_t{1} << 52);
    const int e = (biased == 0 ? 1 : biased) - 1075;
    const Wide product = MultiplyWide(m, PowersOfTen[decimals]);
    if (e >= 0) return product.low << e;  // the result is below 2^63: nothing is shifted out
    const int shift = -e;
    if (shift > 104) return 0;  // the product is below 2^103, less than half of 2^shift
    uint64_t whole, half, below;  // the quotient, the bit after it, whether any bit beyond is set
    if (shift < 64) {
        whole = (product.low >> shift) | (product.high << (64 - shift));  // shift is 1 .. 63
        half = (product.low >> (shift - 1)) & 1;
        below = product.low & ((uint64_t{1} << (shift - 1)) - 1);
    } else {
        whole = product.high >> (shift - 64);
        const int halfBit = shift - 1;
        half = halfBit >= 64 ? (product.high >> (halfBit - 64)) & 1 : (product.low >> halfBit) & 1;
        below = halfBit >= 64 ? (product.low | (product.high & ((uint64_t{1} << (halfBit - 64)) - 1)))
                              : (product.low & ((uint64_t{1} << halfBit) - 1));
    }
    whole += half & static_cast<uint64_t>((below != 0) | (whole & 1));  // no branch: the bits are random
    return whole;
}

constexpr int FixedTextRoom = 24;

// The eight decimal digits of a value below 10^8, leading zeros included, as the bytes of a
// 64-bit word, byte k (bits 8k .. 8k + 7) the k-th digit: the two 4-digit halves side by side,
// split into four 2-digit lanes and then into eight 1-digit bytes by multiplications that
// divide each lane by 100 and by 10 at once (x * 10486 >> 20 is x / 100 for x below 10^4,
// x * 103 >> 10 is x / 10 below 100).
uint64_t EightDigits(uint32_t value) {
    const uint64_t merged = (value / 10000) | (uint64_t{value % 10000} << 32);
    const uint64_t top = ((merged * 10486) >> 20) & ((uint64_t{0x7F} << 32) | 0x7F);
    const uint64_t hundreds = ((merged - 100 * top) << 16) + top;
    uint64_t tens = ((hundreds * 103) >> 10) & ((uint64_t{0xF} << 48) | (uint64_t{0xF} << 32) | (uint64_t{0xF} << 16) | 0xF);
    tens += (hundreds - 10 * tens) << 8;
    return tens | 0x3030303030303030;
}

// Writes the bytes of a word made by EightDigits at out[0..8), byte k at out[k] (one store).
void StoreWord(uint64_t word, char* out) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &word, sizeof word);
    } else {
        for (int k = 0; k < 8; ++k) out[k] = static_cast<char>(word >> (8 * k));
    }
}

// How many of the eight digits of a word are '0' at its end (its top bytes).
int ZeroDigitsAtEnd(uint64_t word) {
    word ^= 0x3030303030303030;
    return word == 0 ? 8 : std::countl_zero(word) / 8;
}

// The bytes below byte `count` of a word (count 0 .. 8).
uint64_t LowBytes(int count) { return count >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * count)) - 1; }

// A positive magnitude near a whole number of hundredths (a price, a measure with two
// decimals), m x 2^-shift with shift 1 .. 60: that number n of hundredths, the nearest to
// magnitude x 100, and the distance between them in units of 2^-shift, |m x 100 - n x 2^shift|
// (m x 100 lies below 2^60, so both are exact in 64 bits).
struct Hundredths {
    uint64_t count, distance;
    int shift;
};
bool NearHundredths(double magnitude, Hundredths& near) {
    const auto bits = std::bit_cast<uint64_t>(magnitude);
    const auto biased = static_cast<int>(bits >> 52);
    const int shift = 1075 - biased;
    if (biased == 0 || shift < 1 || shift > 60) return false;
    const uint64_t scaled = ((bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52)) * 100;
    const uint64_t count = (scaled + (uint64_t{1} << (shift - 1))) >> shift;
    const uint64_t nearest = count << shift;
    near = {count, scaled > nearest ? scaled - nearest : nearest - scaled, shift};
    return true;
}

// The fixed form of a magnitude below 10^16, written at `out` (room for FixedTextRoom
// characters, all of which may be written); its length, at most 19. Rounded to 16 significant
// digits from 1 on and to 15 decimals below 1, trailing zeros removed. The rounding is decided on the double's exact binary value, an exact half to the
// even neighbour, so no digit is rounded twice.
int FixedText(double magnitude, char* out) {
    // A whole number below 10^15 has all its digits shown and no decimals left after the
    // trailing zeros go: its integer digits are the text. (Below 2^63 the conversion to an
    // integer is exact exactly for whole numbers.)
    if (magnitude < 1e15) {
        const auto whole = static_cast<int64_t>(magnitude);
        if (static_cast<double>(whole) == magnitude)
            return static_cast<int>(std::to_chars(out, out + FixedTextRoom, whole).ptr - out);
    }
    int decimals = FractionDecimals;
    if (magnitude >= 1) {
        // The decimal exponent from the binary one, the double's exponent field (log10 2 is
        // about 1233 / 4096), then one comparison with the exact double 10^(exponent + 1)
        // corrects it. A magnitude of 1 or more is a normal double.
        const int binary = static_cast<int>(std::bit_cast<uint64_t>(magnitude) >> 52) - 1023;
        int exponent = (binary * 1233) >> 12;
        if (exponent < LargestFixedExponent && magnitude >= static_cast<double>(PowersOfTen[exponent + 1])) ++exponent;
        decimals = LargestFixedExponent - exponent;
    }
    const uint64_t scaled = ScaledAndRounded(magnitude, decimals);
    // The scaled value has at most 16 digits, or is exactly 10^16 when the rounding of a
    // magnitude of 1 or more carries into a new leading digit: the text is then that power of
    // ten. (Below 1 it is at most 10^15, the digit before the point a 1.)
    constexpr uint64_t Word = 100000000;
    const int integerDigits = ShownDigits - decimals;  // 1 .. 16, the digits before the point
    if (scaled >= PowersOfTen[ShownDigits]) {
        out[0] = '1';
        std::memset(out + 1, '0', static_cast<size_t>(integerDigits));
        return integerDigits + 1;
    }
    // The 16 digits with leading zeros as two 8-digit words; the point goes after the first
    // `integerDigits` of them (one "0" for a magnitude below 1), trailing zeros of the
    // decimals go.
    // A number of few digits (two decimals, say) leaves the second word all zeros.
    constexpr uint64_t ZeroDigits = 0x3030303030303030;
    const uint64_t upper = scaled / Word;
    const auto lower = static_cast<uint32_t>(scaled - upper * Word);
    const uint64_t high = EightDigits(static_cast<uint32_t>(upper));  // digits 0 .. 7
    const uint64_t low = lower == 0 ? ZeroDigits : EightDigits(lower);  // digits 8 .. 15
    int end = ShownDigits - ZeroDigitsAtEnd(low);
    if (end == 8) end -= ZeroDigitsAtEnd(high);
    end = std::max(end, integerDigits);
    // Whole-word stores only: digit i goes to out[i] in front of the point and to out[i + 1]
    // behind it, so each word is its digits where they stay, merged with the same digits moved
    // one byte on, and the point between them.
    const uint64_t highMoved = high << 8;
    const uint64_t lowMoved = (low << 8) | (high >> 56);
    const uint64_t dot = uint64_t{'.'};
    const int p = integerDigits;
    uint64_t highWord = (high & LowBytes(p)) | (highMoved & ~LowBytes(p));
    uint64_t lowWord = (low & LowBytes(p < 8 ? 0 : p - 8)) | (lowMoved & ~LowBytes(p < 8 ? 0 : p - 8));
    if (p < 8) highWord = (highWord & ~(uint64_t{0xFF} << (8 * p))) | (dot << (8 * p));
    else if (p < 16) lowWord = (lowWord & ~(uint64_t{0xFF} << (8 * (p - 8)))) | (dot << (8 * (p - 8)));
    StoreWord(highWord, out);
    StoreWord(lowWord, out + 8);
    out[16] = static_cast<char>(low >> 56);
    return end > p ? end + 1 : p;
}

// The exponent form of a magnitude of 10^16 or more: 16 significant digits and a 4-digit
// exponent, "1.000000000000000E+0016".
std::string ExponentText(double magnitude) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific,
                                      ShownDigits - 1);
    const std::string scientific(text, result.ptr);
    const size_t e = scientific.find('e');
    std::string exponent = scientific.substr(e + 2);  // the magnitude is at least 10^16: "e+"
    if (exponent.size() < ExponentTextDigits) exponent.insert(0, ExponentTextDigits - exponent.size(), '0');
    return scientific.substr(0, e) + "E+" + exponent;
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

int RealToChars(double value, char* out) {
    if (!std::isfinite(value)) {
        std::memcpy(out, "ERROR", 5);
        return 5;
    }
    if (value == 0) {
        out[0] = '0';
        return 1;
    }
    // 10^16 is an exact double: below it the fixed form, from it on the exponent form.
    const double absolute = std::fabs(value);
    const int sign = value < 0 ? 1 : 0;
    out[0] = '-';
    if (absolute >= 1e16) {
        const std::string text = ExponentText(absolute);
        std::memcpy(out + sign, text.data(), text.size());
        return sign + static_cast<int>(text.size());
    }
    return sign + FixedText(absolute, out + sign);
}

bool ShortestRealDigits(double magnitude, char* digits, int& count, int& exponent) {
#if defined(__SIZEOF_INT128__)
    using U128 = unsigned __int128;
    if (!(magnitude >= 1e-4 && magnitude < 1e15)) return false;
    const auto bits = std::bit_cast<uint64_t>(magnitude);
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    // A power of two lies nearer its lower neighbour than its upper one: left to the library.
    if (fraction == 0) return false;
    // Near a number n of hundredths below 10^15 (at most 15 digits): n / 100 reads back as
    // the double when it lies less than half a unit in the last place away, |m x 100 - n x
    // 2^shift| < 50 (an exact half is left to the rounding below). No other decimal of at
    // most 15 digits reads back as it, so its digits are the shortest.
    Hundredths near;
    if (NearHundredths(magnitude, near) && near.distance < 50 && near.count != 0 && near.count < PowersOfTen[15]) {
        uint64_t n = near.count;
        // Its digits: floor(log10 n) + 1, from the bit width (bits x log10 2 is 1233 / 4096 to
        // within the rounding the one comparison corrects).
        const int estimate = (std::bit_width(n) * 1233) >> 12;
        const int written = estimate + (n >= PowersOfTen[estimate] ? 1 : 0);
        exponent = written - 3;
        while (n % 10 == 0) n /= 10;
        count = static_cast<int>(std::to_chars(digits, digits + 17, n).ptr - digits);
        return true;
    }
    const auto biased = static_cast<int>(bits >> 52);  // a normal double in this range
    const uint64_t m = fraction | (uint64_t{1} << 52);
    const int shift = 1075 - biased;                     // magnitude = m / 2^shift, shift 1 .. 66 here
    // The exact value scaled to 17 digits, X = m x 10^d / 2^shift: its integer part and the
    // bits below it. The decimal exponent is estimated from the binary one (floor(log10), or
    // one less) and corrected until X rounds to exactly 17 digits.
    int decimalExponent = ((biased - 1023) * 1233) >> 12;
    int d = 0;
    uint64_t whole = 0, nearest = 0;
    U128 below = 0;
    const U128 half = U128{1} << (shift - 1);
    bool sized = false;
    for (int round = 0; round < 3 && !sized; ++round) {
        d = 16 - decimalExponent;
        if (d < 2 || d > 19) return false;
        const U128 product = static_cast<U128>(m) * PowersOfTen[d];
        whole = static_cast<uint64_t>(product >> shift);
        below = product & ((U128{1} << shift) - 1);
        nearest = whole + ((below > half || (below == half && (whole & 1) != 0)) ? 1 : 0);
        if (nearest >= PowersOfTen[17]) ++decimalExponent;
        else if (nearest < PowersOfTen[16]) --decimalExponent;
        else sized = true;
    }
    if (!sized) return false;
    // The nearest decimals of 15 and 16 digits: X / 100 and X / 10 rounded, an exact half to
    // the even neighbour, from X's integer part and whether any bits lay below it.
    const auto fewer = [&](uint64_t quotient, uint64_t remainder, uint64_t unit, bool& tie) {
        const uint64_t twice = 2 * remainder;
        tie = twice == unit && below == 0;
        return quotient + ((twice > unit || (twice == unit && (below != 0 || (quotient & 1) != 0))) ? 1 : 0);
    };
    bool ties[3] = {false, false, below == half};
    const uint64_t candidates[3] = {fewer(whole / 100, whole % 100, 100, ties[0]), fewer(whole / 10, whole % 10, 10, ties[1]),
                                    nearest};
    for (int n = 15; n <= 17; ++n) {
        const int k = 17 - n;
        const uint64_t rounded = candidates[n - 15];
        const bool tie = ties[n - 15];
        // It reads back as the double when it lies within half a unit in the last place of
        // it: |rounded / 10^(d - k) - m / 2^shift| < 1 / 2^(shift + 1), that is
        // |rounded x 2^(shift + 1) - 2m x 10^(d - k)| < 10^(d - k), in integers (rounded < 2^57,
        // shift + 1 <= 67; 2m x 10^(d - k) < 2^118). A decimal exactly halfway reads back as
        // the double with the even m.
        const U128 decimal = static_cast<U128>(rounded) << (shift + 1);
        const U128 binary = static_cast<U128>(2 * m) * PowersOfTen[d - k];
        const U128 distance = decimal > binary ? decimal - binary : binary - decimal;
        const U128 unit = PowersOfTen[d - k];
        if (!(distance < unit || (distance == unit && (m & 1) == 0))) continue;
        // Up to 15 digits only one decimal lies that near (they are more than two units in the
        // last place of a double apart); of 16 or 17, the nearest is the one to take, unless two
        // are equally near.
        if (n > 15 && tie) return false;
        if (rounded == PowersOfTen[n]) {  // rounded up into a new digit: a power of ten
            digits[0] = '1';
            count = 1;
            exponent = decimalExponent + 1;
            return true;
        }
        constexpr uint64_t Word = 100000000;
        char all[20] = {};  // 17 digits, then room for copying 17 from the third on
        const uint64_t high = EightDigits(static_cast<uint32_t>(rounded % (Word * Word) / Word));
        const uint64_t low = EightDigits(static_cast<uint32_t>(rounded % Word));
        all[0] = static_cast<char>('0' + rounded / (Word * Word));
        StoreWord(high, all + 1);
        StoreWord(low, all + 9);
        // The first of the n digits is not 0, so fewer than n of them are trailing zeros.
        int zeros = ZeroDigitsAtEnd(low);
        if (zeros == 8) zeros += ZeroDigitsAtEnd(high);
        count = n - zeros;
        std::memcpy(digits, all + 17 - n, 17);  // the digits, and what follows them up to 17

        exponent = decimalExponent;
        return true;
    }
    return false;
#else
    (void)magnitude, (void)digits, (void)count, (void)exponent;
    return false;
#endif
}

std::string RealToText(double value) {
    char text[RealTextMax];
    return std::string(text, static_cast<size_t>(RealToChars(value, text)));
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
