// Command-line tool: reads the arguments and runs one of the commands on one workbook.
//   info  one line per sheet: number, name, used range, bytes of its substream; then one line
//         per other stream of the file that a save keeps
//   get   the text of each named cell, one per line
//   dump  a sheet's used range, tab-separated or as CSV
//   set   writes values in memory, then saves to a new file or over the input; a single
//         refused write means nothing is saved
// The whole command line is checked before the workbook is opened, so a usage error never
// touches a file.
#include "app/cli.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string_view>

#include "app/cli_dump_pieces.h"
#include "app/cli_file_lock.h"
#include "app/cli_references.h"
#include "app/cli_text.h"
#include "app/cli_values.h"
#include "kalvex/file_access.h"
#include "kalvex/workbook.h"
#include "numtext/utf8.h"

namespace kalvex::cli {

namespace {

constexpr const char* VersionText = "kalvex 1.3\n";

constexpr const char* HelpText =
    R"(Usage: kalvex COMMAND FILE [ARGUMENTS] [OPTIONS]
Reads and changes cells of .xls workbooks (BIFF8) from scripts.

Commands:
  kalvex info FILE                           one line per sheet: number, name, used range
                                             (A1:E32, empty for an empty sheet), bytes; then
                                             "stream", name, bytes for each other stream of
                                             the file (properties, macros, objects)
  kalvex get FILE CELL...                    the value of each cell, one per line
  kalvex dump FILE [SHEET] [--csv | --json]  the used range of a sheet (the first one unless
                                             named) as tab-separated lines, CSV or JSON
  kalvex set FILE CELL=VALUE... -o OUT       writes the values in order and saves to OUT
  kalvex set FILE CELL=VALUE... --in-place   writes the values and saves over FILE
  kalvex set FILE --from PATH -o OUT         writes the assignments of PATH (- for standard
                                             input), one CELL<TAB>VALUE a line, and saves
  kalvex --help | --version

CELL is A1 on the first sheet or SHEET!A1, where SHEET is a sheet's name, quoted as
'My sheet'!B2 when it has spaces (a quote inside doubled: 'It''s'!B2), or its number. A
name matches exactly or, failing that, in any letter case.
Columns run from A to IV, rows from 1 to 65536.

get and dump show each cell's value: numbers in their shortest exact form (3.5, 1e+20),
TRUE or FALSE, error values (#DIV/0!), dates and times in a date format as ISO 8601
(2024-01-15, 13:45:00, 2024-01-15T13:45:00), a formula by its cached result; an empty or
blank cell prints as empty. set takes the same: a number (42, -3.5, +5, 1e5, 1.5E+20), TRUE
or FALSE, anything else as a text; a value starting with ' is the text after it ('0042), and
CELL= writes a blank. With --from, each line of PATH is CELL, a tab and the VALUE (the rest
of the line as it is; a CR before the line feed is dropped), empty lines skipped, written
after the CELL=VALUE arguments, all in one batch. When any write is refused, set saves nothing. A save never leaves a
template file kalvex.dat behind, and keeps every other stream of the file (document
properties, macros, embedded objects) byte for byte; a stream whose sectors are damaged is
left out with a note on standard error.

Options:
  --csv                          dump: comma-separated output, quoted as in RFC 4180,
                                 lines ending in CR LF
  --json                         dump: one JSON document {"sheet": NAME, "range": "A1:C3",
                                 "rows": [[...], ...]}, each cell null, a number, a string,
                                 true/false, {"error": "#N/A"} or {"date": "2024-01-15T00:00:00",
                                 "serial": 45306}
  --markers                      get: a tab-separated column with the library's marker for
                                 the cell (#BLANK, #FORMULA, ...), empty for a plain value
  --types                        get: a tab-separated column with the cell's type: number,
                                 text, boolean, error, date, blank or empty ("formula:" in
                                 front for a formula); after the --markers column
  --dates iso|serial             get, dump: dates as ISO 8601 (the default) or as the
                                 spreadsheet's serial numbers
  --library-texts                get, dump: the library's own texts instead of typed values
                                 (numbers as 16 significant digits, 1.000000000000000E+0020,
                                 a boolean or error as the empty text, a formula's boolean as
                                 0/1); set: each value stored as the library classifies a
                                 typed text (a number of digits, '.' and a leading '-', or a
                                 text)
  --text                         set: every value stored as a text exactly as typed
  -o OUT, --output OUT           set: the file to save to
  --from PATH                    set: read assignments from PATH, - for standard input
  --in-place                     set: save over FILE (it holds the old or the new workbook,
                                 never a part of one), holding an exclusive lock on it from
                                 the read to the save
  --no-grow                      set: refuse cells of rows outside the sheet's used rows or
                                 without their ROW record, instead of adding the rows
  --no-keep-streams              save the Workbook stream alone, as the library does by
                                 default, and do not read the file's other streams
  --no-grow-tables               keep the library's fixed limits of 31 sheets and 255
                                 CONTINUE records in the shared-string table
  --encoding utf8|raw|latin1|cp1251
                                 utf8 (the default): texts, sheet names and values are
                                 exact Unicode in UTF-8, whatever the workbook's script;
                                 raw, latin1 and cp1251 use the library's 8-bit texts: raw
                                 passes their bytes through, latin1 and cp1251 convert them
                                 to UTF-8 on output and values and sheet names from UTF-8
  -h, --help                     this text
  --version                      the program's version
  --                             the arguments after it are not options

In tab-separated output, backslash, tab, line feed and carriage return inside a text are
written as \\, \t, \n and \r.

Messages go to standard error as "kalvex: FILE: CELL: message". Exit status: 0 on success,
1 when the workbook or a cell was refused, 2 for a usage error.
)";

struct CommandLine {
    std::string command;                // info, get, dump or set; empty when none was given
    std::vector<std::string> operands;  // the arguments after the command
    Encoding encoding = Encoding::Utf8;
    bool csv = false;
    bool json = false;
    bool markers = false;
    bool types = false;
    bool libraryTexts = false;
    bool serialDates = false;
    bool datesGiven = false;
    bool asText = false;
    bool inPlace = false;
    bool keepStreams = true;
    bool growTables = true;
    bool noGrow = false;
    std::optional<std::string> output;
    std::optional<std::string> from;
    bool help = false;
    bool version = false;
};

const char* Synopsis(std::string_view command) {
    if (command == "info") return "kalvex info FILE [--encoding E]";
    if (command == "get")
        return "kalvex get FILE CELL... [--markers] [--types] [--dates iso|serial] [--library-texts] [--encoding E]";
    if (command == "dump")
        return "kalvex dump FILE [SHEET] [--csv | --json] [--dates iso|serial] [--library-texts] [--encoding E]";
    if (command == "set")
        return "kalvex set FILE [CELL=VALUE...] [--from PATH] (-o OUT | --in-place) [--text | --library-texts] "
               "[--no-grow] [--encoding E]";
    return "kalvex info|get|dump|set FILE ...";
}

bool KnownCommand(std::string_view command) {
    return command == "info" || command == "get" || command == "dump" || command == "set";
}

int UsageError(std::ostream& err, std::string_view command, const std::string& message) {
    err << "kalvex: " << message << "\n"
        << "usage: " << Synopsis(KnownCommand(command) ? command : "") << "  (kalvex --help)\n";
    return ExitUsage;
}

// Splits the arguments into options and operands. Options may stand anywhere; "--" ends them.
// The first problem goes into problem, but the scan goes on so that --help still wins.
void ReadArguments(const std::vector<std::string>& args, CommandLine& line, std::string& problem) {
    auto note = [&problem](const std::string& text) {
        if (problem.empty()) problem = text;
    };
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        // An option's value: "-o OUT", "-oOUT", "--output OUT", "--output=OUT".
        auto value = [&](std::string_view shortName, std::string_view longName,
                         std::string& into) -> bool {
            if (arg == shortName || arg == longName) {
                if (i + 1 >= args.size()) {
                    note("option " + arg + " needs a value");
                    return true;
                }
                into = args[++i];
                return true;
            }
            const std::string longPrefix = std::string(longName) + "=";
            if (arg.starts_with(longPrefix)) {
                into = arg.substr(longPrefix.size());
                return true;
            }
            if (!shortName.empty() && arg.starts_with(shortName)) {
                into = arg.substr(shortName.size());
                return true;
            }
            return false;
        };
        std::string text;
        if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help" || arg == "-h") {
            line.help = true;
        } else if (arg == "--version") {
            line.version = true;
        } else if (arg == "--csv") {
            line.csv = true;
        } else if (arg == "--json") {
            line.json = true;
        } else if (arg == "--markers") {
            line.markers = true;
        } else if (arg == "--types") {
            line.types = true;
        } else if (arg == "--library-texts") {
            line.libraryTexts = true;
        } else if (arg == "--text") {
            line.asText = true;
        } else if (arg == "--in-place") {
            line.inPlace = true;
        } else if (arg == "--no-keep-streams") {
            line.keepStreams = false;
        } else if (arg == "--no-grow-tables") {
            line.growTables = false;
        } else if (arg == "--no-grow") {
            line.noGrow = true;
        } else if (value("-o", "--output", text)) {
            if (line.output) note("option -o given twice");
            else if (text.empty()) note("option -o needs a file name");
            line.output = text;
        } else if (value("", "--dates", text)) {
            line.datesGiven = true;
            if (text == "serial") line.serialDates = true;
            else if (text == "iso") line.serialDates = false;
            else note("unknown date form '" + text + "' (iso or serial)");
        } else if (value("", "--from", text)) {
            if (line.from) note("option --from given twice");
            else if (text.empty()) note("option --from needs a file name (- for standard input)");
            line.from = text;
        } else if (value("", "--encoding", text)) {
            if (!ParseEncoding(text, line.encoding))
                note("unknown encoding '" + text + "' (utf8, raw, latin1 or cp1251)");
        } else {
            note("unknown option '" + arg + "'");
        }
    }
    if (!positional.empty()) {
        line.command = positional.front();
        line.operands.assign(positional.begin() + 1, positional.end());
    }
}

// The checks of the command line that need no file. Empty when it is fine.
std::string CheckCommandLine(const CommandLine& line) {
    const std::string& c = line.command;
    if (c.empty()) return "no command given";
    if (!KnownCommand(c)) return "unknown command '" + c + "'";
    if (line.csv && c != "dump") return "--csv applies to dump only";
    if (line.json && c != "dump") return "--json applies to dump only";
    if (line.json && line.csv) return "dump: --csv and --json exclude each other";
    if (line.json && line.libraryTexts) return "dump: --json and --library-texts exclude each other";
    if (line.markers && c != "get") return "--markers applies to get only";
    if (line.types && c != "get") return "--types applies to get only";
    if (line.datesGiven && c != "get" && c != "dump") return "--dates applies to get and dump only";
    if (line.libraryTexts && c == "info") return "--library-texts applies to get, dump and set only";
    if (line.asText && c != "set") return "--text applies to set only";
    if (line.asText && line.libraryTexts) return "set: --text and --library-texts exclude each other";
    if ((line.output || line.inPlace || line.from) && c != "set")
        return std::string(line.output ? "-o" : line.inPlace ? "--in-place" : "--from") + " applies to set only";
    if (line.noGrow && c != "set") return "--no-grow applies to set only";
    const size_t n = line.operands.size();
    if (n == 0) return c + ": no FILE given";
    if (c == "info" && n > 1) return "info: unexpected argument '" + line.operands[1] + "'";
    if (c == "get" && n < 2) return "get: no CELL given";
    if (c == "dump" && n > 2) return "dump: unexpected argument '" + line.operands[2] + "'";
    if (c == "set") {
        if (n < 2 && !line.from) return "set: no CELL=VALUE given";
        if (!line.output && !line.inPlace) return "set: say where to save: -o OUT or --in-place";
        if (line.output && line.inPlace) return "set: -o and --in-place exclude each other";
    }
    return {};
}

void Report(std::ostream& err, const std::string& file, const std::string& where,
            const std::string& message) {
    err << "kalvex: " << file;
    if (!where.empty()) err << ": " << where;
    err << ": " << message << "\n";
}

// Closes the workbook however the command ends.
struct OpenWorkbook {
    OpenWorkbook() = default;
    OpenWorkbook(const OpenWorkbook&) = delete;
    OpenWorkbook& operator=(const OpenWorkbook&) = delete;
    ~OpenWorkbook() { xlsClose(); }
};

// The library's settings as the tool uses them, in one place; the caller's come back when the
// command ends, so that a program running commands in-process keeps its own.
struct ToolSettings {
    bool writeTemplateFile = WriteTemplateFile;
    bool utf8Texts = Utf8Texts;
    bool keepStreams = KeepStreams;
    bool growTables = GrowTables;
    bool growSheets = GrowSheets;
    bool largeStreamPages = LargeStreamPages;
    ToolSettings() {
        WriteTemplateFile = false;  // a run leaves no "kalvex.dat" behind in the folder
    }
    // What the command line chose: texts in UTF-8 unless an 8-bit encoding was asked for; the
    // other streams kept (properties, macros, embedded objects) and tables that grow with the
    // workbook unless turned off; set writes any cell, adding the rows a sheet lacks, unless
    // --no-grow keeps the library's refusals.
    void use(const CommandLine& line) const {
        Utf8Texts = line.encoding == Encoding::Utf8;
        KeepStreams = line.keepStreams;
        GrowTables = line.growTables;
        GrowSheets = !line.noGrow;
        // dump only reads: the stream's room for writes is never touched.
        LargeStreamPages = line.command == "dump";
    }
    ToolSettings(const ToolSettings&) = delete;
    ToolSettings& operator=(const ToolSettings&) = delete;
    ~ToolSettings() {
        WriteTemplateFile = writeTemplateFile;
        Utf8Texts = utf8Texts;
        KeepStreams = keepStreams;
        GrowTables = growTables;
        GrowSheets = growSheets;
        LargeStreamPages = largeStreamPages;
    }
};

// True when a compound document's directory, somewhere in bytes, has a stream entry named
// "Book": the stream of a BIFF5 workbook, which a BIFF8 reader finds no "Workbook" in.
bool HasBookStream(const std::string& bytes) {
    constexpr size_t SectorBytes = 512, EntryBytes = 128, NameLengthField = 64, TypeField = 66;
    static const char name[] = {'B', 0, 'o', 0, 'o', 0, 'k', 0, 0, 0};
    for (size_t entry = SectorBytes; entry + EntryBytes <= bytes.size(); entry += EntryBytes) {
        if (bytes.compare(entry, sizeof name, name, sizeof name) == 0 &&
            bytes[entry + NameLengthField] == sizeof name && bytes[entry + NameLengthField + 1] == 0 &&
            bytes[entry + TypeField] == 2)
            return true;
    }
    return false;
}

// A plain hint after the library's message where the message alone leaves the user guessing.
std::string OpenHint(const std::string& file, const std::string& message) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (message == "File not found")
        return fs::is_directory(file, error) ? "is a directory" : "";
    constexpr size_t LargestLookedAt = 64 * 1024 * 1024;
    if (!fs::is_regular_file(file, error) || fs::file_size(file, error) > LargestLookedAt || error)
        return "";
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const char signature[] = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    if (bytes.compare(0, 8, signature, 8) != 0) return "not an .xls file";
    if (message == "Workbook OLE directory entry not found" && HasBookStream(bytes))
        return "an older BIFF5 workbook; Kalvex reads BIFF8 only";
    return "";
}

bool Open(const std::string& file, std::ostream& err) {
    if (xlsOpen(file) >= 0) return true;
    const std::string message = LastError.empty() ? "cannot open" : LastError;
    const std::string hint = OpenHint(file, message);
    Report(err, file, "", hint.empty() ? message : message + " (" + hint + ")");
    return false;
}

// The library's sheet number for a reference, checked against the open workbook.
bool ResolveSheet(const SheetReference& ref, Encoding encoding, int32_t& sheet,
                  std::string& problem) {
    const int32_t count = xlsSheetCount();
    if (!ref.given) {
        if (count < 1) {
            problem = "the workbook has no sheets";
            return false;
        }
        sheet = 1;
        return true;
    }
    if (ref.byNumber) {
        if (ref.number > count) {
            problem = "no sheet " + std::to_string(ref.number) + " (the workbook has " +
                      std::to_string(count) + (count == 1 ? " sheet)" : " sheets)");
            return false;
        }
        sheet = static_cast<int32_t>(ref.number);
        return true;
    }
    std::string name;
    if (!FromUtf8(ref.name, encoding, name, problem)) {
        problem = "sheet name: " + problem;
        return false;
    }
    // The name exactly, and failing that in any letter case, as spreadsheets match names.
    for (int32_t k = 1; k <= count; ++k) {
        if (xlsSheetName(k) == name) {
            sheet = k;
            return true;
        }
    }
    for (int32_t k = 1; k <= count; ++k) {
        if (EqualIgnoringCase(ToUtf8(xlsSheetName(k), encoding), ref.name)) {
            sheet = k;
            return true;
        }
    }
    problem = "no sheet named '" + ref.name + "' (the sheets:";
    for (int32_t k = 1; k <= count; ++k)
        problem += (k > 1 ? ", '" : " '") + ToUtf8(xlsSheetName(k), encoding) + "'";
    problem += ")";
    return false;
}

// What one lookup gave, as the commands treat it.
enum class CellKind {
    Value,      // a text, possibly with a "#" marker
    NoRecord,   // the cell has no record: it is empty
    NoRow,      // the cell's row has no record: the whole row is empty
    Refused,    // the lookup failed: message holds the library's text
};
struct CellRead {
    CellKind kind = CellKind::Value;
    std::string text;
    std::string marker;   // "#BLANK", "#FORMULA", ... or empty
    std::string message;  // Refused: the library's text
    CellContentState content;
};

// Sorts what the library left after reading a cell (its text, LastError, CellContent).
// How the lookup ended (LastLookup.fault) says whether the cell or its whole row has no record:
// an empty cell to anyone reading the sheet, not a fault of the file. A "#" marker is a value's.
void SortRead(CellRead& cell) {
    cell.content = CellContent;
    const LookupFault fault = LastLookup.fault;
    if (fault == LookupFault::None) {
        if (!LastError.empty()) cell.marker = LastError;
        return;
    }
    cell.text.clear();
    if (RowHasNoRecord(fault)) cell.kind = CellKind::NoRow;
    else if (CellHasNoRecord(fault)) cell.kind = CellKind::NoRecord;
    else cell.kind = CellKind::Refused, cell.message = LastError;
    // A cell without a readable value shows as empty whatever its record holds.
    if (cell.kind != CellKind::NoRecord || cell.content.type != CellType::Blank) cell.content = CellContentState{};
}

CellRead ReadCell(int32_t sheet, int32_t row, int32_t col) {
    CellRead cell;
    cell.text = xlsGetCell(sheet, row, col);
    SortRead(cell);
    return cell;
}

ValueStyle StyleOf(const CommandLine& line) {
    ValueStyle style;
    style.libraryTexts = line.libraryTexts;
    style.serialDates = line.serialDates;
    style.encoding = line.encoding;
    style.dateMode = xlsDateMode();
    return style;
}

// What the open could not keep of the file's other streams, one note a line on standard error.
void ReportKeptStreamsNote(std::ostream& err, const std::string& file) {
    size_t from = 0;
    while (from < KeptStreamsNote.size()) {
        const size_t end = std::min(KeptStreamsNote.find('\n', from), KeptStreamsNote.size());
        Report(err, file, "", "note: " + KeptStreamsNote.substr(from, end - from));
        from = end + 1;
    }
}

// A stream name as info shows it: a TSV field, with control characters (the \x05 that opens
// the names of property streams) as \xNN.
std::string StreamNameField(const std::string& name, Encoding encoding) {
    static const char digits[] = "0123456789ABCDEF";
    std::string field;
    for (const char ch : TsvField(ToUtf8(name, encoding))) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20) field += std::string("\\x") + digits[byte >> 4] + digits[byte & 15];
        else field += ch;
    }
    return field;
}

bool UsedRangeEmpty(int32_t sheet) {
    return xlsLastRow(sheet) < xlsFirstRow(sheet) || xlsLastCol(sheet) < xlsFirstCol(sheet);
}

int RunInfo(const CommandLine& line, std::ostream& out, std::ostream& err) {
    const std::string& file = line.operands[0];
    OpenWorkbook workbook;
    if (!Open(file, err)) return ExitRefused;
    for (int32_t sheet = 1; sheet <= xlsSheetCount(); ++sheet) {
        std::string range;
        if (!UsedRangeEmpty(sheet))
            range = CellName(xlsFirstRow(sheet), xlsFirstCol(sheet)) + ":" +
                    CellName(xlsLastRow(sheet), xlsLastCol(sheet));
        out << sheet << '\t' << TsvField(ToUtf8(xlsSheetName(sheet), line.encoding)) << '\t'
            << range << '\t' << xlsSheetLength(sheet) << '\n';
    }
    for (const KeptStream& stream : xlsKeptStreams())
        out << "stream\t" << StreamNameField(stream.name, line.encoding) << '\t' << stream.size << '\n';
    ReportKeptStreamsNote(err, file);
    return ExitSuccess;
}

int RunGet(const CommandLine& line, std::ostream& out, std::ostream& err) {
    const std::string& file = line.operands[0];
    std::vector<CellReference> cells;
    for (size_t i = 1; i < line.operands.size(); ++i) {
        CellReference cell;
        std::string problem;
        if (!ParseCellReference(line.operands[i], cell, problem))
            return UsageError(err, "get", line.operands[i] + ": " + problem);
        cells.push_back(cell);
    }
    OpenWorkbook workbook;
    if (!Open(file, err)) return ExitRefused;
    const ValueStyle style = StyleOf(line);
    int status = ExitSuccess;
    for (size_t i = 0; i < cells.size(); ++i) {
        const std::string& typed = line.operands[i + 1];
        int32_t sheet = 0;
        std::string problem;
        CellRead cell;
        if (!ResolveSheet(cells[i].sheet, line.encoding, sheet, problem)) {
            cell.kind = CellKind::Refused, cell.message = problem;
        } else {
            cell = ReadCell(sheet, cells[i].row, cells[i].col);
        }
        if (cell.kind == CellKind::Refused) {
            Report(err, file, typed, cell.message);
            status = ExitRefused;
        }
        // A refused cell still has its line, so that line k always answers the k-th CELL.
        out << TsvField(ValueText({cell.text, cell.content}, style));
        if (line.markers) out << '\t' << TsvField(cell.marker);
        if (line.types) out << '\t' << (cell.kind == CellKind::Refused ? "" : TypeName(cell.content));
        out << '\n';
    }
    return status;
}

// The used range that dump prints: no BIFF8 cell lies outside 65536 rows and 256 columns,
// whatever DIMENSIONS claims.
struct DumpRange {
    int32_t firstRow, lastRow, firstCol, lastCol;
    bool contains(int32_t row, int32_t col) const {
        return row >= firstRow && row <= lastRow && col >= firstCol && col <= lastCol;
    }
};

// Where dump's cells go: tab-separated or CSV lines, or the rows of a JSON document; printed
// to `out` as they are made, or, without `out`, kept until take() (CSV and tab-separated only).
class DumpWriter {
public:
    DumpWriter(const CommandLine& line, const ValueStyle& style, const DumpRange& range, std::ostream& out)
        : line_(line), style_(style), range_(range), out_(&out) {
        buffer_.reserve(2 * FlushSize);  // a piece and the row that ends it
    }
    // The rows of `range` made into `storage`'s memory, emptied first.
    DumpWriter(const CommandLine& line, const ValueStyle& style, const DumpRange& range, std::string storage)
        : line_(line), style_(style), range_(range), out_(nullptr), buffer_(std::move(storage)) {
        buffer_.clear();
    }

    // The cell at (row, col); rows and columns come in increasing order.
    void cell(int32_t row, int32_t col, const CellShown& value) {
        if (row != row_) moveTo(row);  // most cells follow one in their own row
        for (; col_ < col; ++col_) emptyCell();
        if (!line_.json && ShownAsNumber(value.content)) {
            // A number's text (digits, sign, point, exponent) needs no quotes or escapes: its
            // separator and digits go into the buffer in one piece.
            char field[1 + ShortestNumberMax];
            size_t length = 0;
            if (col_ > range_.firstCol) field[length++] = line_.csv ? ',' : '\t';
            length += static_cast<size_t>(ShortestNumberChars(value.content.number, field + length));
            buffer_.append(field, length);
        } else if (line_.json) {
            separate();
            record_ += JsonValue(value, style_);
        } else {
            // CSV and tab-separated fields go straight into the output buffer.
            separate();
            char digits[ShortestNumberMax];
            std::string_view text;
            std::string made;
            if (!PlainValueText(value, style_, digits, text)) text = made = ValueText(value, style_);
            if (line_.csv) AppendCsvField(buffer_, text);
            else AppendTsvField(buffer_, text);
        }
        ++col_;
    }

    int status() const { return status_; }
    const ValueStyle& style() const { return style_; }
    void reserve(size_t bytes) { buffer_.reserve(bytes); }
    // The text made, without an output stream.
    std::string take() { return std::move(buffer_); }
    void setStatus(int status) { status_ = status; }

    void finish() {
        moveTo(range_.lastRow + 1);
        if (line_.json) buffer_ += started_ ? "\n]}\n" : "]}\n";
        flush();
    }

    // Prints the rows in front of `row`, where a refused cell ends the dump: the cells come in
    // row order, so those rows are whole (a JSON document that cannot be completed is not
    // printed further).
    void flushRowsBefore(int32_t row) {
        if (line_.json) return;
        moveTo(row);
        buffer_.resize(rowsEnd_);  // the cells of the refused cell's row
        flush();
    }

    void begin(const std::string& sheetName, const std::string& rangeName) {
        if (!line_.json) return;
        buffer_ += "{\"sheet\": " + JsonString(ToUtf8(sheetName, line_.encoding)) + ", \"range\": " +
                   (rangeName.empty() ? std::string("null") : JsonString(rangeName)) + ", \"rows\": [";
    }

private:
    // Whether the cell's field is its number's shortest text, as PlainValueText makes it.
    bool ShownAsNumber(const CellContentState& content) const {
        return !style_.libraryTexts && content.type == CellType::Number &&
               (content.dateType == DateType::None || style_.serialDates);
    }
    void separate() {
        if (col_ <= range_.firstCol) return;
        if (line_.json) record_ += ", ";
        else buffer_ += line_.csv ? ',' : '\t';
    }
    void emptyCell() {
        separate();
        if (line_.json) record_ += "null";
    }
    // Ends the rows before `row`, each padded to the range's last column.
    void moveTo(int32_t row) {
        if (row_ < range_.firstRow) {
            row_ = range_.firstRow;
            col_ = range_.firstCol;
        }
        while (row_ < row && row_ <= range_.lastRow) {
            for (; col_ <= range_.lastCol; ++col_) emptyCell();
            endRecord();
            ++row_;
            col_ = range_.firstCol;
        }
    }
    void endRecord() {
        if (line_.json) {
            buffer_ += (started_ ? ",\n  [" : "\n  [") + record_ + "]";
            started_ = true;
        } else {
            buffer_ += line_.csv ? "\r\n" : "\n";
        }
        if (out_ != nullptr && buffer_.size() >= (line_.json ? JsonFlushSize : FlushSize)) flush();
        rowsEnd_ = buffer_.size();
        record_.clear();
    }
    void flush() {
        if (out_ == nullptr) return;
        out_->write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        buffer_.clear();
        rowsEnd_ = 0;
    }

    // A JSON document is printed in the same pieces as before CSV and tab-separated output
    // became one buffer; those print whole rows only, in pieces of about 256 KiB, which stay
    // in the processor's cache while they are made.
    static constexpr size_t JsonFlushSize = 1 << 16;
    static constexpr size_t FlushSize = 1 << 18;
    const CommandLine& line_;
    const ValueStyle& style_;
    const DumpRange range_;
    std::ostream* out_;
    int32_t row_ = -1, col_ = 0;
    bool started_ = false;
    std::string record_;  // JSON: the row being made
    std::string buffer_;  // what is not printed yet; CSV and tab-separated: the row being made at its end
    size_t rowsEnd_ = 0;  // CSV and tab-separated: where the rows ended so far end in buffer_
    int status_ = ExitSuccess;
};

// The dump of a sheet through the one-pass reader. False, with nothing printed, when the sheet
// does not agree with lookups; true when done (writer.status() says how it ended). The walk
// that checks the agreement decodes nothing, so the output need not be held back until the
// sheet has agreed: it is printed in pieces as it is made.
// Walks the sheet's cells inside `range` as the one-pass reader gives them: `take(row, col,
// text, content)` gets each value, with its text where the value shows one (typed values need
// the text of texts only) as a view valid until the next cell. A cell the reader refuses ends
// the walk with false, its read in `cell` and its place in row and col.
template <typename Take>
bool WalkDumpCells(const CommandLine& line, int32_t sheet, const DumpRange& range, Take take, CellRead& cell,
                   int32_t& row, int32_t& col) {
    xlsScanSheet(sheet);
    std::string_view text;
    while (xlsNextCell(row, col, nullptr) > 0) {
        if (!range.contains(row, col)) continue;
        const CellType type = CellContent.type;
        text = {};
        // A cell read without its text leaves the lookup state as it was (an earlier cell's, or
        // the agreement check's last lookup): only a text read says how the cell's lookup ends.
        const bool withText = line.libraryTexts || type == CellType::Text || type == CellType::Other;
        if (withText) xlsScannedCellTextView(text);
        if (!withText || LastLookup.fault == LookupFault::None) {
            // A value as the reader left it: CellContent is read where it is, not copied.
            take(row, col, text, CellContent);
            continue;
        }
        cell.text.assign(text);
        cell.kind = CellKind::Value;
        cell.marker.clear();
        SortRead(cell);
        if (cell.kind == CellKind::Refused) return false;
        take(row, col, cell.text, cell.content);
    }
    return true;
}

bool ScanDump(const CommandLine& line, const std::string& file, int32_t sheet, const DumpRange& range,
              DumpWriter& writer, std::ostream& out, std::ostream& err) {
    if (xlsScanAgreesWithLookups(sheet) <= 0) return false;
    CellRead cell;
    int32_t row = 0, col = 0;
    std::string text;
    const auto take = [&writer, &text](int32_t r, int32_t c, std::string_view view, const CellContentState& content) {
        text.assign(view);
        writer.cell(r, c, {text, content});
    };
    if (!WalkDumpCells(line, sheet, range, take, cell, row, col)) {
        writer.flushRowsBefore(row);
        out << std::flush;
        Report(err, file, CellName(row, col), cell.message);
        writer.setStatus(ExitRefused);
        return true;
    }
    writer.finish();
    return true;
}

// The rows of one piece as DumpWriter writes them: a piece covers whole rows, and a row's text
// depends on its own cells only, so the pieces' texts in order are the dump's. Runs on a worker
// thread: it reads the piece, the command line and the style, and calls pure functions only.
void MakePiece(const CommandLine& line, const ValueStyle& style, const DumpRange& range, const DumpPiece& piece,
               std::string& output) {
    DumpWriter writer(line, style, {piece.firstRow, piece.lastRow, range.firstCol, range.lastCol}, std::move(output));
    // Room for the rows' separators and about twice the usual field, reserved once (the pages
    // that stay unused are never touched).
    const size_t rows = static_cast<size_t>(piece.lastRow - piece.firstRow + 1);
    writer.reserve(piece.size() * 24 + piece.textsSize + piece.moreTexts.size() + rows * static_cast<size_t>(range.lastCol - range.firstCol + 3));
    std::string text;
    for (size_t i = 0; i < piece.size(); ++i) {
        const DumpCell& cell = piece[i];
        text.assign(piece.textOf(cell));
        writer.cell(cell.row, cell.col, {text, piece.contentOf(cell)});
    }
    writer.finish();
    output = writer.take();
}

// ScanDump's tab-separated or CSV output with the rows made into text on `workers` threads: this
// thread only walks the sheet and copies each cell's value, and the text of a cell that shows
// one, into the open piece. The same checks, cells and output as ScanDump.
bool ScanDumpInPieces(const CommandLine& line, const std::string& file, int32_t sheet, const DumpRange& range, int workers,
                      DumpWriter& writer, std::ostream& out, std::ostream& err) {
    if (xlsScanAgreesWithLookups(sheet) <= 0) return false;
    const ValueStyle& style = writer.style();
    DumpPieces pieces(
        workers,
        [&line, &style, &range](const DumpPiece& piece, std::string& output) { MakePiece(line, style, range, piece, output); },
        out);
    const size_t pieceCells = std::max<size_t>(DumpPieceCells, 1);
    DumpPiece* piece = &pieces.open(range.firstRow);
    // A full piece ends with the row before the next cell given (not before a refused one,
    // whose row is not printed).
    const auto add = [&](int32_t row, int32_t col, std::string_view text, const CellContentState& content) __attribute__((always_inline)) {
        if (piece->size() >= pieceCells && row > piece->back().row) [[unlikely]]
            piece = &pieces.next(row);
        const bool withText = line.libraryTexts || content.type == CellType::Text || content.type == CellType::Other;
        piece->add(row, col, withText, text, content);
    };
    CellRead cell;
    int32_t row = 0, col = 0;
    if (!WalkDumpCells(line, sheet, range, add, cell, row, col)) {
        // The pieces before this one whole, then this one's rows ended before the refused
        // cell, made and printed here.
        pieces.finish();
        DumpWriter rest(line, style, {piece->firstRow, range.lastRow, range.firstCol, range.lastCol}, out);
        std::string text;
        for (size_t i = 0; i < piece->size(); ++i) {
            const DumpCell& made = (*piece)[i];
            text.assign(piece->textOf(made));
            rest.cell(made.row, made.col, {text, piece->contentOf(made)});
        }
        rest.flushRowsBefore(row);
        out << std::flush;
        Report(err, file, CellName(row, col), cell.message);
        writer.setStatus(ExitRefused);
        return true;
    }
    pieces.close(range.lastRow);
    pieces.finish();
    return true;
}

int RunDump(const CommandLine& line, std::ostream& out, std::ostream& err) {
    const std::string& file = line.operands[0];
    SheetReference ref;
    if (line.operands.size() > 1) {
        std::string problem;
        if (!ParseSheetReference(line.operands[1], ref, problem))
            return UsageError(err, "dump", line.operands[1] + ": " + problem);
    }
    OpenWorkbook workbook;
    if (!Open(file, err)) return ExitRefused;
    int32_t sheet = 0;
    std::string problem;
    if (!ResolveSheet(ref, line.encoding, sheet, problem)) {
        Report(err, file, line.operands.size() > 1 ? line.operands[1] : "", problem);
        return ExitRefused;
    }
    const ValueStyle style = StyleOf(line);
    const DumpRange range{std::max(xlsFirstRow(sheet), 0), std::min(xlsLastRow(sheet), SheetRows - 1),
                          std::max(xlsFirstCol(sheet), 0), std::min(xlsLastCol(sheet), SheetColumns - 1)};
    std::optional<DumpWriter> writer;
    writer.emplace(line, style, range, out);
    if (UsedRangeEmpty(sheet) || range.firstRow > range.lastRow || range.firstCol > range.lastCol) {
        writer->begin(xlsSheetName(sheet), "");
        writer->finish();
        return ExitSuccess;
    }
    const std::string rangeName = CellName(range.firstRow, range.firstCol) + ":" + CellName(range.lastRow, range.lastCol);
    writer->begin(xlsSheetName(sheet), rangeName);
    // A sheet whose cells the one-pass reader gives as lookups find them (checked first, by a
    // walk that decodes nothing) is read in one walk; a damaged one cell by cell, exactly as
    // lookups see it.
    const uint64_t cells = static_cast<uint64_t>(range.lastRow - range.firstRow + 1) * static_cast<uint64_t>(range.lastCol - range.firstCol + 1);
    const int workers = line.json ? 0 : DumpPieces::WorkersFor(cells);
    if (workers > 0 ? ScanDumpInPieces(line, file, sheet, range, workers, *writer, out, err)
                    : ScanDump(line, file, sheet, range, *writer, out, err))
        return writer->status();
    writer.emplace(line, style, range, out);
    writer->begin(xlsSheetName(sheet), rangeName);
    for (int32_t row = range.firstRow; row <= range.lastRow; ++row) {
        for (int32_t col = range.firstCol; col <= range.lastCol; ++col) {
            const CellRead cell = ReadCell(sheet, row, col);
            if (cell.kind == CellKind::Refused) {
                writer->flushRowsBefore(row);
                out << std::flush;
                Report(err, file, CellName(row, col), cell.message);
                return ExitRefused;
            }
            if (cell.kind == CellKind::NoRow) break;  // the whole row is empty
            writer->cell(row, col, {cell.text, cell.content});
        }
    }
    writer->finish();
    return ExitSuccess;
}

struct Assignment {
    CellReference cell;
    std::string typed;  // the CELL=VALUE argument
    std::string value;  // as typed, before any conversion
};

// One write of set as the batch takes it: the library's sheet and the value, typed as set
// reads values, or the reason the assignment is refused before any write.
std::string Prepare(const Assignment& write, Encoding encoding, bool libraryTexts, bool asText, CellWrite& cell) {
    std::string value, problem;
    if (!ResolveSheet(write.cell.sheet, encoding, cell.sheet, problem)) return problem;
    if (!FromUtf8(write.value, encoding, value, problem)) return "value: " + problem;
    cell.row = write.cell.row;
    cell.col = write.cell.col;
    if (libraryTexts) {
        cell.kind = CellWriteKind::Typed;
        cell.value = value;
        return {};
    }
    const TypedValue typed = ReadTypedValue(value, asText);
    switch (typed.kind) {
        case TypedKind::Blank: cell.kind = CellWriteKind::Typed; cell.value.clear(); break;
        case TypedKind::Number: cell.kind = CellWriteKind::Number; cell.number = typed.number; break;
        case TypedKind::Boolean: cell.kind = CellWriteKind::Boolean; cell.boolean = typed.boolean; break;
        case TypedKind::Text: cell.kind = CellWriteKind::Text; cell.value = typed.text; break;
    }
    return {};
}

// The assignments of a --from file: CELL<TAB>VALUE a line. False with a usage message naming
// the line when one is not an assignment.
bool ReadAssignments(std::istream& in, const std::string& name, std::vector<Assignment>& writes, std::string& problem) {
    std::string text;
    for (size_t number = 1; std::getline(in, text); ++number) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty()) continue;
        const size_t tab = text.find('\t');
        const std::string where = name + ": line " + std::to_string(number);
        if (tab == std::string::npos) {
            problem = where + ": expected CELL<TAB>VALUE";
            return false;
        }
        Assignment write;
        const std::string cellPart = text.substr(0, tab);
        if (!ParseCellReference(cellPart, write.cell, problem)) {
            problem = where + ": " + cellPart + ": " + problem;
            return false;
        }
        write.typed = cellPart;
        write.value = text.substr(tab + 1);
        writes.push_back(std::move(write));
    }
    if (in.bad()) {
        problem = name + ": cannot be read";
        return false;
    }
    return true;
}

int RunSet(const CommandLine& line, std::ostream& err) {
    const std::string& file = line.operands[0];
    std::vector<Assignment> writes;
    for (size_t i = 1; i < line.operands.size(); ++i) {
        const std::string& arg = line.operands[i];
        const size_t split = AssignmentSplit(arg);
        if (split == std::string::npos)
            return UsageError(err, "set", arg + ": expected CELL=VALUE");
        Assignment write;
        std::string problem;
        const std::string cellPart = arg.substr(0, split);
        if (!ParseCellReference(cellPart, write.cell, problem))
            return UsageError(err, "set", cellPart + ": " + problem);
        write.typed = cellPart;
        write.value = arg.substr(split + 1);
        writes.push_back(write);
    }
    if (line.from) {
        std::string problem;
        bool read = false;
        if (*line.from == "-") {
            read = ReadAssignments(std::cin, "standard input", writes, problem);
        } else {
            std::ifstream in(*line.from, std::ios::binary);
            if (!in.is_open()) {
                Report(err, *line.from, "", "cannot be read");
                return ExitRefused;
            }
            read = ReadAssignments(in, *line.from, writes, problem);
        }
        if (!read) return UsageError(err, "set", problem);
    }
    const std::string target = line.inPlace ? file : *line.output;

    // Over the input, reading, changing and saving are one step under the file's lock; a save
    // to another file needs none, its temporary file being its own.
    FileLock lock;
    if (line.inPlace && !LockForUpdate(file, lock) && FileExists(file)) {
        Report(err, file, "", "cannot lock the file for the update");
        return ExitRefused;
    }
    OpenWorkbook workbook;
    if (!Open(file, err)) return ExitRefused;
    // Every write is made in memory, in order, as one batch; those refused before the batch
    // (an unknown sheet, a value the code page lacks) are left out of it.
    std::vector<std::string> problems(writes.size());
    std::vector<CellWrite> batch;
    std::vector<size_t> inBatch;
    for (size_t i = 0; i < writes.size(); ++i) {
        CellWrite cell;
        problems[i] = Prepare(writes[i], line.encoding, line.libraryTexts, line.asText, cell);
        if (!problems[i].empty()) continue;
        batch.push_back(std::move(cell));
        inBatch.push_back(i);
    }
    xlsPutCells(batch);
    for (size_t k = 0; k < batch.size(); ++k)
        if (batch[k].result < 0) problems[inBatch[k]] = batch[k].message.empty() ? "write refused" : batch[k].message;
    size_t refused = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
        if (problems[i].empty()) continue;
        Report(err, file, writes[i].typed, problems[i]);
        ++refused;
    }
    if (refused > 0) {
        Report(err, file, "",
               std::to_string(refused) + " of " + std::to_string(writes.size()) +
                   (writes.size() == 1 ? " write" : " writes") + " refused; nothing saved");
        return ExitRefused;
    }

    // The save writes a new file under a temporary name and renames it over the target (the
    // file a link names), so the target keeps its old contents until the new ones are complete,
    // and keeps its permission bits.
    ReportKeptStreamsNote(err, file);
    if (xlsSave(target) < 0) {
        Report(err, target, "", LastError.empty() ? "cannot save" : LastError);
        return ExitRefused;
    }
    return ExitSuccess;
}

}  // namespace

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const ToolSettings settings;
    CommandLine line;
    std::string problem;
    ReadArguments(args, line, problem);
    if (line.help) {
        out << HelpText;
        return out.flush() ? ExitSuccess : ExitRefused;
    }
    if (line.version) {
        out << VersionText;
        return out.flush() ? ExitSuccess : ExitRefused;
    }
    if (problem.empty()) problem = CheckCommandLine(line);
    if (!problem.empty()) return UsageError(err, line.command, problem);
    settings.use(line);

    int status = ExitSuccess;
    if (line.command == "info") status = RunInfo(line, out, err);
    else if (line.command == "get") status = RunGet(line, out, err);
    else if (line.command == "dump") status = RunDump(line, out, err);
    else status = RunSet(line, err);
    if (!out.flush()) {
        err << "kalvex: cannot write the output\n";
        return ExitRefused;
    }
    return status;
}

}  // namespace kalvex::cli
