// Texts of the command-line tool: the library's 8-bit texts to and from UTF-8 for a chosen
// code page, and fields of tab-separated and comma-separated output.
#pragma once

#include <string>
#include <string_view>

namespace kalvex::cli {

// How the library's texts meet the terminal: Utf8 has the library give and take UTF-8 (its
// Utf8Texts setting) and checks what goes in; Raw passes the library's 8-bit bytes through both
// ways; Latin1 (ISO 8859-1) and Cp1251 (Windows-1251) convert its 8-bit texts to UTF-8 on
// output and from UTF-8 on input.
enum class Encoding { Utf8, Raw, Latin1, Cp1251 };

// "utf8", "raw", "latin1", "cp1251", in any letter case. False for any other name.
bool ParseEncoding(std::string_view name, Encoding& encoding);

// The library's bytes as UTF-8. A Windows-1251 byte that names no character (0x98) becomes
// U+FFFD.
std::string ToUtf8(std::string_view bytes, Encoding encoding);

// UTF-8 text as the code page's bytes. False with the reason in problem when the text is not
// valid UTF-8 or holds a character the code page lacks; Raw always succeeds unchanged, Utf8
// gives a valid text unchanged.
bool FromUtf8(std::string_view text, Encoding encoding, std::string& bytes, std::string& problem);

// A field of tab-separated output: backslash, tab, line feed and carriage return become
// \\, \t, \n and \r, so that every record stays on one line and every field in its column.
std::string TsvField(std::string_view text);

// A field of comma-separated output as RFC 4180 quotes it: in double quotes, inner quotes
// doubled, when it holds a comma, a double quote, a carriage return or a line feed.
std::string CsvField(std::string_view text);

// The two fields appended to `out`.
void AppendTsvField(std::string& out, std::string_view text);
void AppendCsvField(std::string& out, std::string_view text);

}  // namespace kalvex::cli
