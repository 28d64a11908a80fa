// Cell values of the command-line tool: typed values, library texts and JSON values of the
// cells get and dump print, and the reading of the values set writes.
#include "app/cli_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "numtext/numtext.h"

namespace kalvex::cli {

namespace {

// Decimal exponents of the numbers written without an exponent.
constexpr int MinFixedExponent = -4;
// The lower bound is included and the upper one is not: exponent -4 and exponent 15 are written
// out, while 10^16 stays "1e+16".
constexpr int MaxFixedExponent = 16;

// A code for which the library has no text still gets a distinguishable name, such as "#ERR99" for
// 99.
std::string ErrorName(uint8_t code) {
    const std::string text = xlsErrorText(code);
    return text.empty() ? "#ERR" + std::to_string(code) : text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number as typed: [+-] digits [. digits] [e [+-] digits], at least one digit in the
// mantissa; read with correct rounding. False for anything else and for values beyond a double.
bool ReadNumber(const std::string& text, double& value) {
    // The form is checked by hand before the conversion because std::from_chars also accepts words
    // such as "inf" and "nan", which have to remain text here. ".5" and "5." pass, while "." and
    // "1e" do not.
    size_t i = 0;
    const size_t n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = 0;
    while (i < n && IsDigit(text[i])) ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && IsDigit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        size_t exponentDigits = 0;
        while (i < n && IsDigit(text[i])) ++i, ++exponentDigits;
        if (exponentDigits == 0) return false;
    }
    if (i != n) return false;
    // std::from_chars takes a leading minus but no plus, so the plus is skipped. Reading text[0]
    // is fine because at least one digit was found above.
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    const auto result = std::from_chars(begin, text.data() + n, value);
    // A well-formed number outside the range of a double, such as 1e999, fails here, and
    // ReadTypedValue then keeps it as text.
    return result.ec == std::errc{} && result.ptr == text.data() + n;
}

// Compares without regard to ASCII case; upper must already be in capitals. The final length check
// refuses a longer text that merely starts with the word, such as "TRUEX".
bool SameLetters(const std::string& text, const char* upper) {
    size_t i = 0;
    for (; upper[i] != '\0'; ++i) {
        if (i >= text.size()) return false;
        const char c = text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
        if (c != upper[i]) return false;
    }
    return i == text.size();
}

std::string TwoDigits(int32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", static_cast<int>(value));
    return text;
}

}  // namespace

namespace {

// A number from its shortest digits (no leading or trailing zeros, at most 17 of them, at
// `digits`, which may be read 33 bytes far) and the decimal exponent of the first one, from
// -4 to 15, without an exponent: 0.000123, 123000, 12.5. Written in pieces of fixed sizes
// (ShortestNumberMax leaves room for them).
int FixedNumberChars(bool negative, const char* digits, int count, int exponent, char* out) {
    int at = 0;
    if (negative) out[at++] = '-';
    if (exponent < 0) {
        std::memcpy(out + at, "0.0000", 6);  // the point and the zeros in front of the digits
        at += 1 - exponent;
        std::memcpy(out + at, digits, 17);
        return at + count;
    }
    std::memcpy(out + at, digits, 17);
    if (exponent + 1 >= count) {
        std::memset(out + at + count, '0', 16);  // zeros up to the point
        return at + exponent + 1;
    }
    out[at + exponent + 1] = '.';
    std::memcpy(out + at + exponent + 2, digits + exponent + 1, 16);
    return at + count + 1;
}

}  // namespace

int ShortestNumberChars(double value, char* out) {
    // The shortest digits that read back as the same double, "d.ddde+XX"; written without an
    // exponent from 10^-4 up to 10^16, as a reader of numbers expects to see 100000 and 0.0001.
    // Whole numbers below 2^53 (RK integers among them) are their integer digits.
    // (Below 2^53 the conversion to an integer is exact exactly for whole numbers.)
    if (std::fabs(value) < 9007199254740992.0 && static_cast<double>(static_cast<int64_t>(value)) == value &&
        !(value == 0 && std::signbit(value)))
        return static_cast<int>(std::to_chars(out, out + ShortestNumberMax, static_cast<int64_t>(value)).ptr - out);
    // Most other numbers have their digits decided in integer arithmetic; the rest come from
    // std::to_chars, which decides the same digits for every double.
    char digits[40] = {};
    int count = 0, exponent = 0;
    if (ShortestRealDigits(std::fabs(value), digits, count, exponent))
        return FixedNumberChars(value < 0, digits, count, exponent, out);
    char buffer[ShortestNumberMax];
    const char* text = buffer;
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    const char* e = std::find(text, end, 'e');
    if (e == end) {  // not finite
        std::memcpy(out, text, static_cast<size_t>(end - text));
        return static_cast<int>(end - text);
    }
    for (const char* p = e + 2; p < end; ++p) exponent = exponent * 10 + (*p - '0');
    if (e[1] == '-') exponent = -exponent;
    if (exponent < MinFixedExponent || exponent >= MaxFixedExponent) {
        std::memcpy(out, text, static_cast<size_t>(end - text));
        return static_cast<int>(end - text);
    }
    const bool negative = text[0] == '-';
    for (const char* p = text + (negative ? 1 : 0); p < e; ++p)
        if (*p != '.') digits[count++] = *p;
    return FixedNumberChars(negative, digits, count, exponent, out);
}

std::string ShortestNumber(double value) {
    char text[ShortestNumberMax];
    return std::string(text, static_cast<size_t>(ShortestNumberChars(value, text)));
}

// On false, text is left untouched and the callers print the plain serial number instead. With
// full set, a date carries its time even when the cell's format shows only the date.
bool IsoDate(double serial, DateType type, int32_t dateMode, bool full, std::string& text) {
    SerialDateParts parts;
    if (!xlsSerialToDate(serial, dateMode, parts)) return false;
    const std::string time = TwoDigits(parts.hour) + ":" + TwoDigits(parts.minute) + ":" + TwoDigits(parts.second);
    // Day 0 of the 1900 system (1900-01-00), and a time format's day 0 in either system, is
    // no day at all: a time of day.
    if (parts.days == 0 && (dateMode == 0 || type == DateType::Time)) {
        // Serial 0.5 in the 1900 system becomes "12:00:00". A time format with serial 1.5 is past
        // day 0, so it goes on to get a date as well.
        text = time;
        return true;
    }
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", static_cast<int>(parts.year), static_cast<int>(parts.month),
                  static_cast<int>(parts.day));
    text = date;
    // Without full, a pure date format drops any time of day that the serial holds.
    if (full || type != DateType::Date) text += "T" + time;
    return true;
}

// PlainValueText gives the same texts without building a string where it can, so a change to a
// case here has to be made there too.
std::string ValueText(const CellShown& cell, const ValueStyle& style) {
    const CellContentState& c = cell.content;
    // Library texts are wanted as they are, so this comes before any look at the cell's type.
    if (style.libraryTexts) return ToUtf8(cell.libraryText, style.encoding);
    switch (c.type) {
        case CellType::NoRecord:
        case CellType::Blank:
            return {};
        case CellType::Number: {
            std::string date;
            // A serial that IsoDate cannot turn into a date falls through to the number below.
            if (c.dateType != DateType::None && !style.serialDates &&
                IsoDate(c.number, c.dateType, style.dateMode, false, date))
                return date;
            return ShortestNumber(c.number);
        }
        case CellType::Text:
            return c.emptyText ? std::string() : ToUtf8(cell.libraryText, style.encoding);
        case CellType::Boolean:
            return c.boolean ? "TRUE" : "FALSE";
        case CellType::Error:
            return ErrorName(c.errorCode);
        case CellType::Other:
            break;
    }
    return ToUtf8(cell.libraryText, style.encoding);
}

// Gives the text as a view, to spare a string per cell. False means that the text has to be
// converted or composed, which ValueText does. The view may point into buffer or into the cell's
// libraryText, so it is valid only while those live unchanged. The buffer needs room for
// ShortestNumberMax characters.
bool PlainValueText(const CellShown& cell, const ValueStyle& style, char* buffer, std::string_view& text) {
    const CellContentState& c = cell.content;
    // ToUtf8 returns the bytes unchanged for these two encodings, so a view of the original is
    // enough.
    const bool sameBytes = style.encoding == Encoding::Raw || style.encoding == Encoding::Utf8;
    if (style.libraryTexts) {
        if (!sameBytes) return false;
        text = cell.libraryText;
        return true;
    }
    switch (c.type) {
        case CellType::NoRecord:
        case CellType::Blank:
            text = {};
            return true;
        case CellType::Number:
            // Dates are left to ValueText, including those whose serial turns out not to convert.
            if (c.dateType != DateType::None && !style.serialDates) return false;
            text = std::string_view(buffer, static_cast<size_t>(ShortestNumberChars(c.number, buffer)));
            return true;
        case CellType::Text:
            if (!sameBytes) return false;
            text = c.emptyText ? std::string_view() : std::string_view(cell.libraryText);
            return true;
        case CellType::Boolean:
            text = c.boolean ? "TRUE" : "FALSE";
            return true;
        // Error names and cells of type Other go through ValueText.
        default:
            return false;
    }
}

// Follows the cell's type even when style.libraryTexts is set. Empty cells become null, but a text
// cell with empty text becomes "", so the two remain distinct.
std::string JsonValue(const CellShown& cell, const ValueStyle& style) {
    const CellContentState& c = cell.content;
    switch (c.type) {
        case CellType::NoRecord:
        case CellType::Blank:
            return "null";
        case CellType::Number: {
            std::string date;
            // The serial goes beside the date so that a reader still has the stored number. The
            // date is asked for in full, so a time of day is not dropped.
            if (c.dateType != DateType::None && !style.serialDates &&
                IsoDate(c.number, c.dateType, style.dateMode, true, date))
                return "{\"date\": " + JsonString(date) + ", \"serial\": " + ShortestNumber(c.number) + "}";
            return ShortestNumber(c.number);
        }
        case CellType::Text:
            return JsonString(c.emptyText ? std::string() : ToUtf8(cell.libraryText, style.encoding));
        case CellType::Boolean:
            return c.boolean ? "true" : "false";
        case CellType::Error:
            return "{\"error\": " + JsonString(ErrorName(c.errorCode)) + "}";
        case CellType::Other:
            break;
    }
    // With no type to go by, an empty library text counts as no value.
    return cell.libraryText.empty() ? "null" : JsonString(ToUtf8(cell.libraryText, style.encoding));
}

// A number cell with a date format is called "date" whatever the style says about serial dates.
// Formula cells carry the type of their result after the prefix, such as "formula:date".
std::string TypeName(const CellContentState& content) {
    const char* name = "other";
    switch (content.type) {
        case CellType::NoRecord: name = "empty"; break;
        case CellType::Blank: name = "blank"; break;
        case CellType::Number: name = content.dateType != DateType::None ? "date" : "number"; break;
        case CellType::Text: name = "text"; break;
        case CellType::Boolean: name = "boolean"; break;
        case CellType::Error: name = "error"; break;
        case CellType::Other: break;
    }
    return content.formula ? std::string("formula:") + name : std::string(name);
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (const char ch : text) {
        // Without the unsigned type, bytes from 0x80 up would be negative where char is signed,
        // pass the test for control characters and be escaped. As it is, UTF-8 sequences are
        // copied unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

// The order of the tests decides the type. With asText the value is taken literally, including a
// leading apostrophe; otherwise what is neither a boolean nor a number ends as text.
TypedValue ReadTypedValue(const std::string& value, bool asText) {
    TypedValue typed;
    if (asText) {
        typed.kind = TypedKind::Text;
        typed.text = value;
        return typed;
    }
    // An empty value keeps the default kind of TypedValue; returning here also means that value[0]
    // below is a real character.
    if (value.empty()) return typed;
    if (value[0] == '\'') {
        typed.kind = TypedKind::Text;
        // The apostrophe forces text and is not stored: '007 gives the text 007, where 007 alone
        // gives the number 7. A lone apostrophe gives an empty text.
        typed.text = value.substr(1);
    } else if (SameLetters(value, "TRUE") || SameLetters(value, "FALSE")) {
        typed.kind = TypedKind::Boolean;
        typed.boolean = SameLetters(value, "TRUE");
    } else if (ReadNumber(value, typed.number)) {
        typed.kind = TypedKind::Number;
    } else {
        typed.kind = TypedKind::Text;
        typed.text = value;
    }
    return typed;
}

}  // namespace kalvex::cli
