// Cell values of the command-line tool: the one place where what a cell holds becomes the text
// that get and dump print, as a typed value (numbers in their shortest exact form, TRUE and
// FALSE, error texts, ISO 8601 dates), as the library's own text, or as a JSON value; and the
// reading of a typed value that set writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/cli_text.h"
#include "kalvex/workbook.h"

namespace kalvex::cli {

// How cell values are shown.
struct ValueStyle {
    bool libraryTexts = false;  // the library's texts, as xlsGetCell gives them
    bool serialDates = false;   // dates as their serial numbers instead of ISO 8601
    Encoding encoding = Encoding::Raw;
    int32_t dateMode = 0;       // the workbook's date system (xlsDateMode)
};

// The cell just read: the library's text and CellContent as xlsGetCell or xlsNextCell left
// them (a cell whose lookup was refused has the empty text and type NoRecord).
struct CellShown {
    const std::string& libraryText;
    const CellContentState& content;
};

// The field text of a cell in get and dump (before tab-separated or CSV quoting), in UTF-8
// when the style converts texts.
std::string ValueText(const CellShown& cell, const ValueStyle& style);

// ValueText without building a string, for the usual cells: the text in `text` (the library's
// text itself, or digits written at `buffer`, which has room for ShortestNumberMax characters);
// false where ValueText must make it (dates, errors, texts converted to UTF-8, ...).
bool PlainValueText(const CellShown& cell, const ValueStyle& style, char* buffer, std::string_view& text);

// The cell as one JSON value: null, a number, a string, true/false, {"error": "#N/A"} or
// {"date": "2024-01-15T00:00:00", "serial": 45306}.
std::string JsonValue(const CellShown& cell, const ValueStyle& style);

// What --types prints: number, text, boolean, error, date, blank, empty or other, with
// "formula:" in front for a FORMULA.
std::string TypeName(const CellContentState& content);

// A JSON string literal of UTF-8 (or 8-bit) text: quotes, backslash and control characters
// escaped.
std::string JsonString(std::string_view text);

// The shortest text that reads back as exactly the same double: 3.5, 0.2, 100000, 1e+20,
// -0.125, 1e-05 (an exponent below 10^-4 and from 10^16 on).
std::string ShortestNumber(double value);
// The same text written at `out`, which has room for ShortestNumberMax characters; its length.
constexpr int ShortestNumberMax = 48;
int ShortestNumberChars(double value, char* out);

// A serial date in ISO 8601 for its format: 2024-01-15, 13:45:00, 2024-01-15T13:45:00, or
// always with date and time when `full` (JSON). False when the serial is no date (negative,
// past the year 9999).
bool IsoDate(double serial, DateType type, int32_t dateMode, bool full, std::string& text);

// How set takes a typed value.
enum class TypedKind { Blank, Number, Boolean, Text };
struct TypedValue {
    TypedKind kind = TypedKind::Blank;
    double number = 0;
    bool boolean = false;
    std::string text;
};
// The empty value is a blank; TRUE or FALSE (any letter case) a boolean; a decimal number with
// an optional sign, point and exponent (42, -3.5, +5, .5, 1e5, 1.5E+20) a number; a value
// starting with ' is the text after it; anything else, and everything when asText, a text.
TypedValue ReadTypedValue(const std::string& value, bool asText);

}  // namespace kalvex::cli
