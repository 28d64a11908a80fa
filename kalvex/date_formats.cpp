// Number formats and dates: one walk over the workbook globals, made the first time a cell's
// format is asked for after an open, reads the DATEMODE record, the FORMAT records and the
// format number of each XF record (an XF record's index is its place among them). A format is
// a date or a time by its built-in number, or by the letters of its FORMAT code. Serial dates
// become years, months, days and times as spreadsheets count them.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "kalvex/cell_locator.h"
#include "kalvex/cell_types.h"
#include "kalvex/workbook.h"

namespace kalvex {

namespace {

constexpr uint16_t DatemodeRecord = 0x0022;
constexpr uint16_t FormatRecord = 0x041E;
constexpr uint16_t XfRecord = 0x00E0;
constexpr int32_t XfFormatField = 2;
// FORMAT data: format number (2), character count (2), option byte (1), then the run count (2)
// and extension size (4) when the option byte announces them, then the characters.
constexpr int32_t FormatCountField = 2;
constexpr int32_t FormatOptionField = 4;
constexpr int32_t FormatCharacters = 5;
constexpr uint8_t WideCharacters = 0x01;
constexpr uint8_t HasExtension = 0x04;
constexpr uint8_t HasRichRuns = 0x08;

// Serial 2958466 is 10000-01-01 in the 1900 system; the 1904 system counts 1462 days fewer.
constexpr int64_t FirstSerialTooLarge = 2958466;
constexpr int64_t Days1900To1904 = 1462;
constexpr int64_t Serial19700101 = 25569;  // in the 1900 system
constexpr int64_t FictitiousLeapDay = 60;  // 1900-02-29 in the 1900 system
constexpr double SecondsPerDay = 86400.0;

struct FormatEntry {
    std::string code;  // 8-bit, as the library gives texts
    DateType type = DateType::None;
};

struct GlobalsFormats {
    uint64_t generation = ~uint64_t{0};
    int32_t dateMode = 0;
    std::unordered_map<int32_t, FormatEntry> formats;  // by format number, from FORMAT records
    std::vector<uint16_t> xfFormats;                   // by XF index
    std::vector<DateType> xfDateTypes;
};
GlobalsFormats Globals;

// Built-in formats a workbook uses without a FORMAT record: their numbers are fixed, their
// codes depend on the locale (27-36 and 50-58 are East Asian dates and times, 71-81 Thai).
DateType BuiltInDateType(int32_t index) {
    switch (index) {
        case 14: case 15: case 16: case 17: case 27: case 28: case 29: case 30: case 31: case 36:
        case 50: case 51: case 54: case 57: case 58: case 71: case 72: case 73: case 74: case 81:
            return DateType::Date;
        case 18: case 19: case 20: case 21: case 32: case 33: case 34: case 35: case 45: case 46:
        case 47: case 52: case 53: case 55: case 56: case 75: case 76: case 78: case 79: case 80:
            return DateType::Time;
        case 22: case 77:
            return DateType::DateTime;
        default:
            return DateType::None;
    }
}

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool IsDateLetter(char16_t c) {
    const char16_t l = Lower(c);
    return l == u'y' || l == u'm' || l == u'd' || l == u'h' || l == u's';
}

bool StartsWithCaseless(std::u16string_view text, size_t at, std::u16string_view word) {
    if (text.size() - at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (Lower(text[at + i]) != word[i]) return false;
    return true;
}

void ReadFormatRecord(int32_t data, int32_t length) {
    if (length < FormatCharacters) return;
    const int32_t index = StreamU16At(data);
    const int32_t count = StreamU16At(data + FormatCountField);
    const uint8_t options = StreamU8At(data + FormatOptionField);
    int64_t at = int64_t{data} + FormatCharacters;
    if (options & HasRichRuns) at += 2;
    if (options & HasExtension) at += 4;
    const int32_t width = (options & WideCharacters) ? 2 : 1;
    const int64_t end = int64_t{data} + length;  // a code continued in a CONTINUE record ends here
    std::u16string code;
    for (int32_t i = 0; i < count && at + width <= end; ++i, at += width)
        code.push_back(width == 2 ? StreamU16At(Clamp32(at)) : StreamU8At(Clamp32(at)));
    FormatEntry entry;
    entry.type = FormatCodeDateType(code);
    for (const char16_t c : code) entry.code.push_back(static_cast<char>(CharacterByte(c)));
    Globals.formats[index] = std::move(entry);
}

// The walk over the globals, from their BOF to their EOF (or the first sheet's BOF).
void ReadGlobals() {
    Globals = GlobalsFormats{};
    Globals.generation = TablesGeneration;
    int64_t limit = WorkbookStream.length;
    if (SheetTable[0].length > 0) limit = std::min<int64_t>(limit, SheetTable[0].length);
    else if (SheetCount > 0 && SheetTable[1].bofOffset > 0) limit = std::min<int64_t>(limit, SheetTable[1].bofOffset);
    for (RecordStep r(0); r.headerBefore(limit); r.next()) {
        const uint16_t code = r.code;
        const uint16_t length = r.length;
        const int32_t data = Clamp32(r.data());
        if (code == DatemodeRecord && length >= 2) {
            Globals.dateMode = StreamU16At(data) == 1 ? 1 : 0;
        } else if (code == FormatRecord) {
            ReadFormatRecord(data, length);
        } else if (code == XfRecord && length >= XfFormatField + 2) {
            Globals.xfFormats.push_back(StreamU16At(data + XfFormatField));
        }
    }
    for (const uint16_t format : Globals.xfFormats) Globals.xfDateTypes.push_back(xlsFormatDateType(format));
}

const GlobalsFormats& Formats() {
    if (Globals.generation != TablesGeneration) ReadGlobals();
    return Globals;
}

// Days since 1970-01-01 as a proleptic Gregorian year, month and day.
void CivilFromDays(int64_t z, int32_t& year, int32_t& month, int32_t& day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int32_t>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

}  // namespace

DateType FormatCodeDateType(std::u16string_view code) {
    // The code without quoted texts, escaped characters (after \, _ and *) and bracketed parts
    // ([Red], [$-409], [>100]); an elapsed-time part ([h], [mm], [ss]) counts as a time.
    std::u16string letters;  // y m d h s, in order, lower case
    int32_t dateLetters = 0, placeholders = 0;
    bool elapsed = false, amPm = false;
    int32_t amPmLetters = 0;  // the m of each AM/PM marker
    std::u16string bare;  // the reduced code, for the formats that are no date by their name
    for (size_t i = 0; i < code.size(); ++i) {
        const char16_t c = code[i];
        if (c == u'"') {
            while (++i < code.size() && code[i] != u'"') {}
        } else if (c == u'\\' || c == u'_' || c == u'*') {
            ++i;
        } else if (c == u'[') {
            const size_t close = code.find(u']', i);
            if (close == std::u16string_view::npos) {
                bare.push_back(c);
                continue;
            }
            const std::u16string_view inside = code.substr(i + 1, close - i - 1);
            if (!inside.empty() && std::all_of(inside.begin(), inside.end(), [&](char16_t x) {
                    return Lower(x) == Lower(inside[0]);
                }) && (Lower(inside[0]) == u'h' || Lower(inside[0]) == u'm' || Lower(inside[0]) == u's')) {
                elapsed = true;
                letters.push_back(Lower(inside[0]));  // decides an m beside it, counts for no date
            }
            i = close;
        } else if (StartsWithCaseless(code, i, u"am/pm") || StartsWithCaseless(code, i, u"a/p")) {
            amPm = true;
            const bool full = StartsWithCaseless(code, i, u"am/pm");
            if (full) amPmLetters += 2;
            i += full ? 4 : 2;
        } else {
            if (std::u16string_view(u"$-+/(): ").find(c) == std::u16string_view::npos) bare.push_back(c);
            if (IsDateLetter(c)) {
                ++dateLetters;
                letters.push_back(Lower(c));
            } else if (c == u'0' || c == u'#' || c == u'?') {
                ++placeholders;
            }
        }
    }
    if (bare == u"General" || bare == u"GENERAL" || bare == u"general" || bare == u"@") return DateType::None;
    // The two m of an AM/PM marker count among the letters, as readers that count every m do.
    dateLetters += amPmLetters;
    if (dateLetters <= placeholders) return DateType::None;
    bool hasDate = false, hasTime = elapsed || amPm;
    for (size_t i = 0; i < letters.size(); ++i) {
        const char16_t l = letters[i];
        if (l == u'y' || l == u'd') {
            hasDate = true;
        } else if (l == u'h' || l == u's') {
            hasTime = true;
        } else {
            // m is minutes right after an hour or right before a second, else the month.
            size_t before = i, after = i;
            while (before > 0 && letters[before - 1] == u'm') --before;
            while (after + 1 < letters.size() && letters[after + 1] == u'm') ++after;
            const bool minutes = (before > 0 && letters[before - 1] == u'h') ||
                                 (after + 1 < letters.size() && letters[after + 1] == u's');
            (minutes ? hasTime : hasDate) = true;
        }
    }
    if (hasDate && hasTime) return DateType::DateTime;
    return hasTime ? DateType::Time : DateType::Date;
}

int32_t xlsDateMode() { return Formats().dateMode; }

DateType xlsFormatDateType(int32_t formatIndex) {
    const auto& formats = Formats().formats;
    const auto found = formats.find(formatIndex);
    return found != formats.end() ? found->second.type : BuiltInDateType(formatIndex);
}

std::string xlsFormatCode(int32_t formatIndex) {
    const auto& formats = Formats().formats;
    const auto found = formats.find(formatIndex);
    return found != formats.end() ? found->second.code : std::string();
}

int32_t XfFormat(int32_t xf, DateType* dateType) {
    const GlobalsFormats& g = Formats();
    if (xf < 0 || static_cast<size_t>(xf) >= g.xfFormats.size()) return 0;
    if (dateType != nullptr) *dateType = g.xfDateTypes[static_cast<size_t>(xf)];
    return g.xfFormats[static_cast<size_t>(xf)];
}

bool xlsSerialToDate(double serial, int32_t dateMode, SerialDateParts& parts) {
    parts = SerialDateParts{};
    if (!(serial >= 0) || serial >= static_cast<double>(FirstSerialTooLarge)) return false;
    const double whole = std::floor(serial);
    // The seconds of the fraction, to the nearest one, an exact half to the even neighbour;
    // a fraction that rounds to a whole day moves to the next day.
    const double scaled = (serial - whole) * SecondsPerDay;
    double seconds = std::floor(scaled);
    const double rest = scaled - seconds;
    if (rest > 0.5 || (rest == 0.5 && std::fmod(seconds, 2.0) != 0)) seconds += 1;
    auto days = static_cast<int64_t>(whole);
    auto secondOfDay = static_cast<int32_t>(seconds);
    if (secondOfDay >= static_cast<int32_t>(SecondsPerDay)) {
        ++days;
        secondOfDay = 0;
    }
    const int64_t serial1900 = dateMode == 1 ? days + Days1900To1904 : days;
    if (serial1900 >= FirstSerialTooLarge) return false;
    parts.days = days;
    parts.hour = secondOfDay / 3600;
    parts.minute = secondOfDay / 60 % 60;
    parts.second = secondOfDay % 60;
    if (serial1900 >= FictitiousLeapDay + 1) {
        CivilFromDays(serial1900 - Serial19700101, parts.year, parts.month, parts.day);
    } else if (serial1900 == FictitiousLeapDay) {
        parts.year = 1900, parts.month = 2, parts.day = 29;
    } else {
        // Serials 0 .. 59: 1900-01-00 .. 1900-02-28.
        parts.year = 1900;
        parts.month = serial1900 <= 31 ? 1 : 2;
        parts.day = static_cast<int32_t>(serial1900 <= 31 ? serial1900 : serial1900 - 31);
    }
    return true;
}

const char* xlsErrorText(uint8_t code) {
    switch (code) {
        case 0x00: return "#NULL!";
        case 0x07: return "#DIV/0!";
        case 0x0F: return "#VALUE!";
        case 0x17: return "#REF!";
        case 0x1D: return "#NAME?";
        case 0x24: return "#NUM!";
        case 0x2A: return "#N/A";
        default: return "";
    }
}

}  // namespace kalvex
