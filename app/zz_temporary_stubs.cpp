// TEMPORARY STUBS - DELETE THIS FILE once the library's own open, read, write and save and the
// number conversions are in the build. They exist only so that the demo links while those
// parts are being written; every library operation here fails with the marker "[stub]",
// which the transcript tests recognise in order to skip.
#include <cmath>
#include <cstdlib>

#include "kalvex/workbook.h"
#include "numtext/numtext.h"

namespace kalvex {

int32_t xlsOpen(const std::string&) { return fail("[stub]"); }
std::string xlsGetCell(int32_t, int32_t, int32_t) {
    LastError = "[stub]";
    return "[stub]";
}
int32_t xlsPutCell(int32_t, int32_t, int32_t, const std::string&) { return fail("[stub]"); }
int32_t xlsSave(const std::string&) { return fail("[stub]"); }

std::string IntegerToText(int32_t value) { return std::to_string(value); }
std::string HexText(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}
double TextToNumber(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    return (end != text.c_str() && *end == '\0') ? value : 0;
}
int32_t RoundToInteger(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(std::nearbyint(value));
}

}  // namespace kalvex
