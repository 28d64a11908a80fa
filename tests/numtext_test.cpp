// Tests of the number and text conversions: the worked values of each conversion, the
// carries and form changes of RealToText, every way a typed text fails to be a number, and a
// table of reference texts computed independently with exact decimal arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "numtext/numtext.h"

using namespace kalvex;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Infinity = std::numeric_limits<double>::infinity();

TEST(IntegerTexts, DecimalAndHexadecimal) {
    struct Case { int32_t value; const char* decimal; const char* unsignedText; const char* hex; };
    const Case cases[] = {
        {0, "0", "0", "00000000"},
        {42, "42", "42", "0000002A"},
        {4660, "4660", "4660", "00001234"},
        {-1, "-1", "4294967295", "FFFFFFFF"},
        {2147483647, "2147483647", "2147483647", "7FFFFFFF"},
        {INT32_MIN, "-2147483648", "2147483648", "80000000"},
        {-1412567295, "-1412567295", "2882400001", "ABCDEF01"},
    };
    for (const auto& c : cases) {
        const auto bits = static_cast<uint32_t>(c.value);
        EXPECT_EQ(IntegerToText(c.value), c.decimal);
        EXPECT_EQ(UnsignedToText(bits), c.unsignedText);
        EXPECT_EQ(HexText(bits), c.hex);
    }
}

TEST(RealToText, WorkedValues) {
    struct Case { double value; const char* text; };
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {1.0, "1"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {1.0 / 3, "0.333333333333333"},
        {2.0 / 3, "0.666666666666667"},
        {0.1 + 0.2, "0.3"},
        {123.456, "123.456"},
        {-1234567.25, "-1234567.25"},
        {99.99999999999999, "99.99999999999999"},
        {1.5e-10, "0.00000000015"},
        {1e-15, "0.000000000000001"},
        {1e-20, "0"},
        {-1e-20, "-0"},
        {65536, "65536"},
        {1e15, "1000000000000000"},
        {1234567890123456, "1234567890123456"},
        {9999999999999998, "9999999999999998"},
        {1e16, "1.000000000000000E+0016"},
        {12345678901234567890.0, "1.234567890123457E+0019"},
        {1e23, "9.999999999999999E+0022"},
        {1e300, "1.000000000000000E+0300"},
        {-1e300, "-1.000000000000000E+0300"},
        {std::numeric_limits<double>::max(), "1.797693134862316E+0308"},
        {NaN, "ERROR"},
        {Infinity, "ERROR"},
        {-Infinity, "ERROR"},
        {std::bit_cast<double>(UINT64_C(0xFFFFFFFFFFFFFFFF)), "ERROR"},
    };
    for (const auto& c : cases) EXPECT_EQ(RealToText(c.value), c.text) << c.text;
}

// Where rounding the last shown digit carries into a new leading digit, or the exact value
// lies just below a power of ten that a rounded text would already reach.
TEST(RealToText, CarriesAndPowersOfTen) {
    struct Case { double value; const char* text; };
    const Case cases[] = {
        // The literal's nearest double is 10 itself.
        {9.9999999999999995, "10"},
        // Below 1, a carry reaches the units: 0.99999999999999988898 to 15 decimals is 1.
        {0.9999999999999999, "1"},
        {-0.9999999999999999, "-1"},
        {0.09999999999999999, "0.1"},
        // The doubles nearest 10^-14 and 10^-7 lie below them: their leading digit is one
        // place further right, and the last shown digit carries back to the power of ten.
        {1e-14, "0.00000000000001"},
        {1e-7, "0.0000001"},
        {0.0000000000000006, "0.000000000000001"},
        {0.0000000000000004, "0"},
        // The largest double below 10^16 keeps the fixed form.
        {std::nextafter(1e16, 0.0), "9999999999999998"},
        {999999999999999.875, "999999999999999.9"},
        // Exponent form: the double nearest 10^24 lies below it; its 16 digits carry to 17,
        // shown as 1.000... with the exponent one higher.
        {1e24, "1.000000000000000E+0024"},
        {-1e24, "-1.000000000000000E+0024"},
        {1e20, "1.000000000000000E+0020"},
        {std::nextafter(1e17, 0.0), "9.999999999999998E+0016"},
        {std::nextafter(1e22, 2e22), "1.000000000000000E+0022"},
        // Binary values well off their short decimal: the exact value decides the last digit.
        {1.0000000000000002, "1"},
        {1.0000000000000004, "1"},
        {1.0000000000000007, "1.000000000000001"},
        {5e-324, "0"},
        {-5e-324, "-0"},
    };
    for (const auto& c : cases) EXPECT_EQ(RealToText(c.value), c.text) << c.text;
}

TEST(RealToText, NeverPaddedNorTrailingZeros) {
    const double values[] = {0.5, 10, 100.25, 1e-5, -0.125, 1e15, 4503599627370497.0, 0.1 + 0.7};
    for (double value : values) {
        const std::string text = RealToText(value);
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.front(), ' ') << text;
        if (text.find('.') != std::string::npos) {
            EXPECT_NE(text.back(), '0') << text;
            EXPECT_NE(text.back(), '.') << text;
        }
    }
}

// Each line: the 16 hex digits of a double's bits and its text, computed by
// tests/tools/realtotext_reference.py from the exact decimal value of the double.
TEST(RealToText, MatchesExactDecimalReference) {
    const std::string path = std::string(KALVEX_TEST_DATA) + "/realtotext_reference.txt";
    std::ifstream table(path);
    ASSERT_TRUE(table) << "cannot open " << path;
    std::string line;
    int compared = 0;
    int mismatches = 0;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string bitsText, expected;
        ASSERT_TRUE(fields >> bitsText >> expected) << line;
        const double value = std::bit_cast<double>(std::stoull(bitsText, nullptr, 16));
        const std::string actual = RealToText(value);
        ++compared;
        if (actual != expected && ++mismatches <= 20)
            ADD_FAILURE() << bitsText << ": expected " << expected << ", got " << actual;
        EXPECT_LE(actual.size(), 24u) << bitsText;
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GE(compared, 3000);
}

// The fixed form as std::to_chars writes it with a precision (it rounds the double's exact
// value, an exact half to the even neighbour): the way RealToText made it before its own exact
// integer rounding, kept here to compare the two on many values.
std::string FixedTextWithToChars(double value) {
    const double magnitude = std::fabs(value);
    int decimals = 15;
    if (magnitude >= 1) {
        int exponent = 0;
        for (double power = 10; exponent < 15 && magnitude >= power; power *= 10) ++exponent;
        decimals = 15 - exponent;
    }
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::fixed, decimals);
    std::string n(text, result.ptr);
    if (decimals > 0) {
        while (n.back() == '0') n.pop_back();
        if (n.back() == '.') n.pop_back();
    }
    return value < 0 ? "-" + n : n;
}

TEST(RealToText, FixedFormAgreesWithToCharsOnMillionsOfValues) {
    std::mt19937_64 random(20241225);
    int compared = 0, mismatches = 0;
    for (int i = 0; i < 2000000; ++i) {
        double value = 0;
        switch (i % 5) {
            case 0: value = std::bit_cast<double>(random()); break;  // any double
            case 1: value = std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 110)); break;
            case 2: {  // an RK value: the top 30 bits of a double, maybe divided by 100
                const auto rk = static_cast<uint32_t>(random());
                value = std::bit_cast<double>(uint64_t{rk & ~3u} << 32);
                if (rk & 1) value /= 100;
                break;
            }
            case 3: value = static_cast<double>(static_cast<int64_t>(random() % 20000000000)) / 100.0; break;
            default:  // exact halves of the last shown digit, where the rounding rule decides
                value = (static_cast<double>(random() % 100000000) + 0.5) / std::ldexp(1.0, static_cast<int>(random() % 8));
                break;
        }
        if (!std::isfinite(value) || value == 0 || std::fabs(value) >= 1e16) continue;
        ++compared;
        const std::string expected = FixedTextWithToChars(value);
        if (RealToText(value) != expected && ++mismatches <= 10)
            ADD_FAILURE() << std::hexfloat << value << ": " << RealToText(value) << " to_chars " << expected;
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(compared, 1500000);
}

// Doubles at and around whole numbers of hundredths (prices, measures with two decimals), whose
// text may come from the hundredths themselves: the nearest double and its neighbours a few
// units in the last place away, where the 16 digits stop being the hundredths, at every
// magnitude from 1 to past 2^26 and next to powers of ten.
TEST(RealToText, HundredthsAndTheirNeighboursAgreeWithToChars) {
    std::mt19937_64 random(20270102);
    std::vector<double> centres = {1.0, 1.01, 9.99, 10.0, 99.99, 999.99, 1000.01, 1234.56, 67108863.99, 67108864.01, 99999999.99};
    for (int k = 1; k <= 9; ++k) centres.push_back(std::pow(10.0, k) - 0.01);
    for (int i = 0; i < 10000; ++i) {
        const int digits = 3 + static_cast<int>(random() % 8);  // hundredths of 3 .. 10 digits
        const uint64_t n = 100 + random() % (static_cast<uint64_t>(std::pow(10.0, digits)) - 100);
        centres.push_back(static_cast<double>(n) / 100);
    }
    int compared = 0, mismatches = 0;
    for (const double centre : centres) {
        double below = centre, above = centre;
        for (int step = 0; step <= 40; ++step) {
            for (const double value : {below, above, -below}) {
                ++compared;
                const std::string expected = FixedTextWithToChars(value);
                if (RealToText(value) != expected && ++mismatches <= 10)
                    ADD_FAILURE() << std::hexfloat << value << ": " << RealToText(value) << " to_chars " << expected;
            }
            below = std::nextafter(below, 0.0);
            above = std::nextafter(above, 1e300);
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(compared, 1000000);
}

// The shortest digits as std::to_chars chooses them: its scientific form's digits and exponent.
struct ShortestForm {
    std::string digits;
    int exponent = 0;
};
ShortestForm ShortestWithToChars(double magnitude) {
    char text[64];
    const char* end = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific).ptr;
    ShortestForm form;
    const char* e = std::find(static_cast<const char*>(text), end, 'e');
    for (const char* p = text; p < e; ++p)
        if (*p != '.') form.digits += *p;
    form.exponent = std::stoi(std::string(e + 1, end));
    return form;
}

TEST(ShortestRealDigits, AgreeWithToCharsWhereTheyDecide) {
    std::mt19937_64 random(20270102);
    std::vector<double> values;
    // Powers of two and of ten with their neighbours, where the rounding interval is uneven or
    // the digit count changes.
    for (int e = -16; e <= 52; ++e) {
        for (double v = std::ldexp(1.0, e), below = v, k = 0; k < 4; ++k) {
            values.push_back(v), values.push_back(below);
            v = std::nextafter(v, 1e300), below = std::nextafter(below, 0.0);
        }
    }
    for (int e = -4; e <= 15; ++e) {
        for (double v = std::pow(10.0, e), below = v, k = 0; k < 20; ++k) {
            values.push_back(v), values.push_back(below);
            v = std::nextafter(v, 1e300), below = std::nextafter(below, 0.0);
        }
    }
    for (int i = 0; i < 2000000; ++i) {
        const uint64_t r = random();
        switch (i % 4) {
            case 0:  // any mantissa from 2^-14 to 2^50
                values.push_back(std::bit_cast<double>((r & 0x000FFFFFFFFFFFFF) | (uint64_t{1009 + (r >> 58)} << 52)));
                break;
            case 1: values.push_back(static_cast<double>(r % 2000000000000) / 100.0); break;  // two decimals
            case 2: values.push_back(static_cast<double>(r % 1000000) / std::pow(10.0, static_cast<double>(r >> 60))); break;
            default: values.push_back(std::ldexp(static_cast<double>(r >> 11), -static_cast<int>(r % 60))); break;
        }
    }
    // Doubles a few units in the last place away from a number of hundredths, where reading
    // back as the double and the nearest hundredths part.
    for (int i = 0; i < 400000; ++i) {
        const uint64_t r = random();
        const double hundredths = static_cast<double>(r % 100000000000000) / std::pow(10.0, 2.0 + static_cast<double>(r >> 61));
        const auto step = static_cast<int64_t>(random() % 9) - 4;
        values.push_back(std::bit_cast<double>(static_cast<uint64_t>(static_cast<int64_t>(std::bit_cast<uint64_t>(hundredths)) + step)));
    }
    int decided = 0, mismatches = 0;
    for (const double value : values) {
        char digits[24];
        int count = 0, exponent = 0;
        if (!ShortestRealDigits(value, digits, count, exponent)) continue;
        ++decided;
        const ShortestForm expected = ShortestWithToChars(value);
        if ((std::string(digits, static_cast<size_t>(count)) != expected.digits || exponent != expected.exponent) && ++mismatches <= 10)
            ADD_FAILURE() << std::hexfloat << value << ": " << std::string(digits, static_cast<size_t>(count)) << "e" << exponent
                          << " to_chars " << expected.digits << "e" << expected.exponent;
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(decided, 1000000);
}

TEST(TextToNumber, WorkedTexts) {
    struct Case { const char* text; double value; };
    const Case cases[] = {
        {"12", 12},
        {"  12", 12},
        {"-3.25", -3.25},
        {"+5", 5},
        {".5", 0.5},
        {"5.", 5},
        {"007", 7},
        {"1e3", 1000},
        {"1E+3", 1000},
        {"2.5E-3", 0.0025},
        {"+.5e1", 5},
        {"-0.1", -0.1},
        {"0.1", 0.1},
        {"1e-5", 1e-5},
        {"123456789012345678", 123456789012345678.0},
        {"000000000000000001", 1},
        {"0.00000000000000001", 1e-17},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"0e4931", 0},
        {"1e0004931", 0},  // beyond a double's range: not a number this system holds
        {"123456789012345678e4931", 0},
        {"1e-310", 1e-310},  // a subnormal double
        {"1e-4931", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(TextToNumber(c.text), c.value) << '"' << c.text << '"';
}

TEST(TextToNumber, NotANumberGivesZero) {
    const char* const texts[] = {
        "", "   ", "12 ", "1000 ", "\t5", "- 5", "1,5", "1.2.3", ".", "-", "+", "+-5", "--5",
        "e3", "1e", "1e+", "1e-", "1e 3", "0x10", "1e4932", "1e99999999999", "1234567890123456789",
        "1234567890.123456789", "0000000000000000001", "5a", "1e3.5", "inf", "nan", "1E+-3",
    };
    for (const char* text : texts) {
        const double value = TextToNumber(text);
        EXPECT_EQ(value, 0) << '"' << text << '"';
        EXPECT_FALSE(std::signbit(value)) << '"' << text << '"';
    }
    EXPECT_EQ(TextToNumber(std::string("1\0", 2)), 0);
}

// Shown texts read back to the same double where the text keeps 16 significant digits.
TEST(TextToNumber, ReadsBackShownTexts) {
    const double values[] = {123.456, -1234567.25, 0.333333333333333, 99.99999999999999,
                             1234567890123456, 0.000000000000001};
    for (double value : values) EXPECT_EQ(TextToNumber(RealToText(value)), value) << value;
}

TEST(RoundToInteger, HalfToEvenAndClamped) {
    struct Case { double value; int32_t rounded; };
    const Case cases[] = {
        {2.5, 2},
        {3.5, 4},
        {-2.5, -2},
        {-3.5, -4},
        {0.5, 0},
        {-0.5, 0},
        {1.5, 2},
        {2.6, 3},
        {-2.6, -3},
        {0.49999999999999994, 0},
        {2147483646.5, 2147483646},
        {2147483647.0, INT32_MAX},
        {2147483647.4, INT32_MAX},
        {2147483647.5, INT32_MAX},
        {-2147483647.5, -2147483648},
        {-2147483648.0, INT32_MIN},
        {-2147483648.6, INT32_MIN},
        {1e300, INT32_MAX},
        {-1e300, INT32_MIN},
        {Infinity, INT32_MAX},
        {-Infinity, INT32_MIN},
        {NaN, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(RoundToInteger(c.value), c.rounded) << c.value;
    // A typed 0.5 reads as 0, the dialogue's answer for going back.
    EXPECT_EQ(RoundToInteger(TextToNumber("0.5")), 0);
}

TEST(TruncateToInteger, TowardZero) {
    struct Case { double value; double whole; };
    const Case cases[] = {{2.7, 2}, {-2.7, -2}, {0.999, 0}, {5, 5}, {1e300, 1e300}, {-65535.5, -65535}};
    for (const auto& c : cases) EXPECT_EQ(TruncateToInteger(c.value), c.whole) << c.value;
}

}  // namespace
