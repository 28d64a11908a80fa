// Number texts: RealToText against the way it made the fixed form before, with std::to_chars
// and a precision (the correctly rounded conversion of the double's exact value), on the same
// doubles: numbers with two decimals, RK values and doubles of every magnitude below 10^16.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

// A fixed set of doubles, the same on every run.
std::vector<double> NumberTextValues(int count);

// The texts of every value; the bytes written go into `bytes` so that no work is dropped.
bool RealToTextAll(const std::vector<double>& values, int64_t& bytes);
bool ToCharsTextAll(const std::vector<double>& values, int64_t& bytes);

}  // namespace bench
