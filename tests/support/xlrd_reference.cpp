// Runs tests/tools/xlrd_cells.py with Debian's python3 and parses what it prints.
#include "support/xlrd_reference.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>

#include "numtext/numtext.h"

namespace kalvex::test {

namespace {

// Takes two digits at a time, so "4142" gives "AB". A digit left over at the end is dropped, and a
// pair that does not begin with a hex digit makes stoi throw.
std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Makes the text one shell word: a quote inside it closes the word, adds an escaped quote and
// opens the word again, so a'b becomes 'a'\''b'.
std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

// Lines starting with S open a sheet and lines starting with C add a cell to the sheet opened
// last, so a cell line before the first S is ignored. Names and texts come as hex, which keeps
// tabs and line ends inside them from breaking the split.
std::optional<std::vector<ReferenceSheet>> XlrdCells(const std::string& path, bool utf8, bool empties) {
    const std::string command = "/usr/bin/python3 " + Quoted(std::string(KALVEX_SOURCE_DIR) +
                                "/tests/tools/xlrd_cells.py") + " " + Quoted(path) +
                                (utf8 ? " --utf8" : "") + (empties ? "" : " --no-empty") + " 2>/dev/null";
    // The deleter closes the pipe if reading throws.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return std::nullopt;
    std::string output;
    char chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0;) output.append(chunk, n);
    // The pointer is released first so that the exit status can be read here without a second
    // pclose. A script that fails gives nothing, even after printing some cells.
    if (pclose(pipe.release()) != 0) return std::nullopt;

    std::vector<ReferenceSheet> sheets;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
        if (fields.size() >= 2 && fields[0] == "S") {
            sheets.push_back({FromHex(fields[1]), {}});
        } else if (fields.size() >= 4 && fields[0] == "C" && !sheets.empty()) {
            ReferenceCell cell;
            cell.kind = fields[3];
            // getline gives no field after a final tab, so a cell with an empty value has four
            // fields and reads as the empty text.
            const std::string value = fields.size() > 4 ? fields[4] : "";
            if (cell.kind == "number") cell.number = std::stod(value);
            if (cell.kind == "text") cell.text = FromHex(value);
            if (cell.kind == "bool") cell.text = value;
            sheets.back().cells[{std::stoi(fields[1]), std::stoi(fields[2])}] = cell;
        }
    }
    return sheets;
}

bool SameCell(const ReferenceCell& expected, const std::string& text, const std::string& lastError) {
    if (expected.kind == "number") {
        if (text.empty()) return false;
        const double value = TextToNumber(text);
        // 16 significant digits from 1 on; 15 decimals below 1.
        const double magnitude = std::fabs(expected.number);
        // Below 1 the allowance is just over half a unit of the 15th decimal; from 1 on it grows
        // with the number, so 45306.5 may be off by about 4.5e-11.
        const double tolerance = magnitude < 1 ? 5.01e-16 : 1e-15 * magnitude;
        return std::fabs(value - expected.number) <= tolerance;
    }
    if (expected.kind == "text") return text == expected.text;
    if (expected.kind == "bool")
        return (text.empty() && lastError == "#BOOLERR") || (text == expected.text && lastError == "#FORMULA");
    if (expected.kind == "error")
        return (text.empty() && lastError == "#BOOLERR") || (text == "ERROR" && lastError == "#FORMULA");
    return text.empty();  // empty or blank
}

}  // namespace kalvex::test
