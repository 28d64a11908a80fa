// Number texts side by side: the library's RealToText and the to_chars-with-a-precision form
// it replaced, both giving the same texts.
#include "number_texts.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <string>

#include "numtext/numtext.h"

namespace bench {

namespace {

// The fixed form as it was made before: 16 significant digits (15 decimals below 1) by
// std::to_chars with a precision, trailing zeros removed; whole numbers below 10^15 from their
// integer digits, magnitudes from 10^16 on as RealToText writes them.
std::string ToCharsText(double value) {
    if (!std::isfinite(value)) return "ERROR";
    if (value == 0) return "0";
    const double magnitude = std::fabs(value);
    if (magnitude >= 1e16) return kalvex::RealToText(value);
    std::string n;
    char text[64];
    if (magnitude < 1e15 && magnitude == std::floor(magnitude)) {
        const auto written = std::to_chars(text, text + sizeof text, static_cast<int64_t>(magnitude));
        n.assign(text, written.ptr);
    } else {
        int decimals = 15;
        if (magnitude >= 1) {
            int exponent = 0;
            for (double power = 10; exponent < 15 && magnitude >= power; power *= 10) ++exponent;
            decimals = 15 - exponent;
        }
        const auto result = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::fixed, decimals);
        n.assign(text, result.ptr);
        if (decimals > 0) {
            while (n.back() == '0') n.pop_back();
            if (n.back() == '.') n.pop_back();
        }
    }
    return value < 0 ? "-" + n : n;
}

}  // namespace

std::vector<double> NumberTextValues(int count) {
    std::vector<double> values;
    uint64_t state = 0x9E3779B97F4A7C15ull;  // a fixed xorshift sequence
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    while (static_cast<int>(values.size()) < count) {
        const uint64_t r = next();
        double value = 0;
        switch (values.size() % 3) {
            case 0: value = static_cast<double>(static_cast<int64_t>(r % 2000000)) / 100.0 - 5000; break;  // two decimals
            case 1: {  // an RK value's double, divided by 100 when its flag says so
                const auto rk = static_cast<uint32_t>(r) & ~2u;
                value = std::bit_cast<double>(uint64_t{rk & ~3u} << 32);
                if (rk & 1) value /= 100;
                break;
            }
            default: value = std::ldexp(static_cast<double>(r >> 11), -static_cast<int>(next() % 90)); break;
        }
        if (std::isfinite(value) && std::fabs(value) < 1e16 && value != std::floor(value)) values.push_back(value);
    }
    return values;
}

bool RealToTextAll(const std::vector<double>& values, int64_t& bytes) {
    for (const double value : values) bytes += static_cast<int64_t>(kalvex::RealToText(value).size());
    return true;
}

bool ToCharsTextAll(const std::vector<double>& values, int64_t& bytes) {
    for (const double value : values) bytes += static_cast<int64_t>(ToCharsText(value).size());
    return true;
}

}  // namespace bench
