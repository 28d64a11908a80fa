// Writes on real workbooks: seeded random sequences of writes on the workbooks of tests/data
// and of the shared corpus, each checked by the independent offset walk and by reading every
// cell again; then the changed workbook saved and reopened in both parse modes. Also a stream
// grown by writes to exactly a whole number of sectors, whose EOF ends the stream.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "kalvex/cell_writer.h"
#include "kalvex/stream_parser.h"
#include "kalvex/cell_locator.h"
#include "kalvex/workbook.h"
#include "numtext/numtext.h"
#include "support/biff_builder.h"
#include "support/compound_builder.h"
#include "support/offset_checker.h"
#include "support/xlrd_reference.h"

namespace kalvex::test {
namespace {

namespace fs = std::filesystem;

std::string TempPath(const std::string& name) {
    return testing::TempDir() + "kalvex_write_" + std::to_string(getpid()) + "_" + name;
}

// What xlsGetCell gives for one cell: its text and the LastError it leaves.
struct Reading {
    std::string text, marker;
    bool operator==(const Reading&) const = default;
};
using CellKey = std::array<int32_t, 3>;  // sheet, row, column
using Snapshot = std::map<CellKey, Reading>;

// Every cell of the sheet's (0: every sheet's) used rows from `fromRow` to `toRow`, in the
// used columns and two beyond.
Snapshot ReadAll(int32_t only = 0, int32_t fromRow = 0, int32_t toRow = INT32_MAX) {
    Snapshot all;
    for (int32_t s = only != 0 ? only : 1; s <= (only != 0 ? only : xlsSheetCount()); ++s) {
        const int32_t lastCol = std::min(xlsLastCol(s) + 2, 255);
        for (int32_t r = std::max(xlsFirstRow(s), fromRow); r <= std::min(xlsLastRow(s), toRow); ++r)
            for (int32_t c = 0; c <= lastCol; ++c) {
                std::string text = xlsGetCell(s, r, c);
                all[{s, r, c}] = Reading{std::move(text), LastError};
            }
    }
    return all;
}

// Empty texts of cells without a record: which of these a lookup gives depends on what the
// scan meets behind the cell, and a write in the same block may change that.
bool NoRecord(const Reading& r) {
    return r.text.empty() && (r.marker.empty() || r.marker == "Col not found/defined" || r.marker == "Cell not found" ||
                              r.marker == "Row not defined" || r.marker == "Row record not found" ||
                              r.marker == "Row out of bounds");
}

// A cell other than the one written reads as before. A column of a split MULBLANK that
// becomes a BLANK record of its own reads "#BLANK" afterwards.
bool Unchanged(const CellKey& key, const Reading& before, const Reading& after, const CellKey& written) {
    if (before == after) return true;
    if (NoRecord(before) && NoRecord(after)) return true;
    return NoRecord(before) && after.text.empty() && after.marker == "#BLANK" && key[0] == written[0] &&
           key[1] == written[1];
}

// Whether the text read back says the value written.
bool ReadsAsWritten(const std::string& typed, const Reading& r) {
    const CellValue v = ClassifyValue(typed);
    switch (v.kind) {
        case ValueKind::Blank:
            return r.text.empty() && r.marker == "#BLANK";
        case ValueKind::Text:
            return r.text == typed && r.marker.empty();
        case ValueKind::RkInteger:
            return r.text == IntegerToText(RoundToInteger(v.number)) && r.marker.empty();
        default: {
            if (!r.marker.empty() || r.text.empty()) return false;
            const double expected = v.kind == ValueKind::RkHundredths ? RoundToInteger(v.number * 100) / 100.0 : v.number;
            const double read = std::strtod(r.text.c_str(), nullptr);
            return std::fabs(read - expected) <= 1e-12 * std::max(1.0, std::fabs(expected));
        }
    }
}

// Typed texts of every kind the writer knows, of many sizes.
std::string RandomValue(std::mt19937& rng) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    auto digits = [&](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += static_cast<char>('0' + pick(10));
        return out;
    };
    const std::string sign = pick(4) == 0 ? "-" : "";
    switch (pick(9)) {
        case 0: return "";
        case 1: return sign + digits(1 + pick(6));                            // RK integer
        case 2: return sign + digits(1 + pick(4)) + "." + digits(1 + pick(2));  // RK hundredths
        case 3: return sign + digits(1 + pick(2)) + "." + digits(3 + pick(3));  // float group
        case 4: return sign + digits(7 + pick(9));                             // NUMBER
        case 5: return std::vector<std::string>{"0.125", "2.5", "1-2", "1.2.3", "-", "."}[static_cast<size_t>(pick(6))];
        case 6: return std::string(static_cast<size_t>(1 + pick(12)), static_cast<char>('a' + pick(26)));
        case 7: return std::string(static_cast<size_t>(20 + pick(400)), static_cast<char>('A' + pick(26)));
        default: return std::string(static_cast<size_t>(500 + pick(3000)), 'w');
    }
}

struct RunCounts {
    int written = 0;
    int unreadable = 0;  // refused because the lookup cannot reach the cell at all
    std::map<CellKey, std::string> values;  // the last value written into each cell
    std::map<std::string, int> refused;
};

// The refusals an ordinary write may meet in a real file: rows without ROW records, shared
// formulas. Anything else is a fault.
bool IsOrdinaryRefusal(WriteRefusal why, LookupFault fault) {
    return why == WriteRefusal::NoRowRecord || why == WriteRefusal::SharedFormula ||
           (why == WriteRefusal::Lookup && (fault == LookupFault::RowNotDefined || fault == LookupFault::RowRecordNotFound));
}

// A write moves the records of its own row block and the offsets behind it; the offset walk
// checks the offsets, and the cells are read again around the written row after every write,
// in the whole workbook after every tenth write (for small workbooks) and after the last.
constexpr int32_t RowsReadAround = 64;
constexpr size_t SmallWorkbookCells = 20000;  // read whole every tenth write

// Runs `writes` seeded random writes on the open workbook, checking each.
// With `grow` (GrowSheets on) the writes go anywhere as well: every sheet, empty ones too, rows
// in gaps, above the first and past the last row, new blocks; the refusals left are those of
// rows the sheet cannot grow to (counted in `refused`).
RunCounts RandomWrites(uint32_t seed, int writes, bool grow = false) {
    std::mt19937 rng(seed);
    auto pick = [&](int32_t n) { return n <= 0 ? 0 : static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
    RunCounts counts;
    std::vector<int32_t> sheets;
    for (int32_t s = 1; s <= xlsSheetCount(); ++s)
        if (grow || xlsLastRow(s) >= xlsFirstRow(s)) sheets.push_back(s);
    if (sheets.empty()) return counts;

    Snapshot cells = ReadAll();
    int wrongRowOffsets = CheckOffsets().wrongRowOffsets;
    for (int i = 0; i < writes; ++i) {
        std::vector<CellKey> held;
        for (const auto& [key, reading] : cells)
            if (!reading.text.empty() || (!reading.marker.empty() && reading.marker[0] == '#')) held.push_back(key);
        int32_t s = sheets[static_cast<size_t>(pick(static_cast<int32_t>(sheets.size())))];
        int32_t r = xlsFirstRow(s) + pick(xlsLastRow(s) - xlsFirstRow(s) + 1);
        int32_t c = pick(std::min(xlsLastCol(s) + 4, 256));
        const int target = pick(4);
        if (target <= 1 && !held.empty()) {
            // A cell that has a record, or now and then a neighbour of one.
            const CellKey& k = held[static_cast<size_t>(pick(static_cast<int32_t>(held.size())))];
            s = k[0];
            r = k[1];
            c = std::clamp(k[2] + (pick(3) == 0 ? pick(3) - 1 : 0), 0, 255);
        } else if (target == 2) {
            // The first or last row of a 32-row block.
            const int32_t first = xlsFirstRow(s), last = xlsLastRow(s);
            r = std::min(last, first + 32 * pick((last - first) / 32 + 1) + (pick(2) ? 31 : 0));
        }
        if (grow && pick(2) == 0) {
            // Anywhere around the used range: above it, in it, past it, a block or two further;
            // now and then up to ten blocks past it.
            const int32_t first = std::max(xlsFirstRow(s), 0), last = std::max(xlsLastRow(s), 0);
            r = std::clamp(first - 40 + pick(last - first + 120), 0, 65535);
            if (pick(8) == 0) r = std::min(last + pick(320), 65535);
            c = pick(std::min(xlsLastCol(s) + 8, 256));
        }
        const std::string value = RandomValue(rng);
        const Bytes before = StreamBytes();
        const int32_t result = xlsPutCell(s, r, c, value);
        const std::string where = "write " + std::to_string(i) + " at " + std::to_string(s) + "," +
                                  std::to_string(r) + "," + std::to_string(c) + " of \"" + value.substr(0, 20) + "\"";
        if (result < 0) {
            // Beyond the ordinary refusals, only what the reader refuses for the cell as well
            // (a sheet whose INDEX and DIMENSIONS disagree, ...).
            const std::string refusal = LastError;
            const WriteRefusal why = LastWriteRefusal;
            const LookupFault fault = LastLookup.fault;  // of the write's own lookup
            xlsGetCell(s, r, c);
            const bool unreadable = why == WriteRefusal::Lookup && LastLookup.fault == fault;
            // (Rows a growth adds behind a long row of a block make the 2-byte offset of the
            // next row's cells overflow: "Row too long".)
            const bool ordinary = IsOrdinaryRefusal(why, fault) || (grow && why == WriteRefusal::RowBeyondSheet) ||
                                  (grow && why == WriteRefusal::RowTooLong) ||
                                  (grow && why == WriteRefusal::Lookup && fault == LookupFault::RowOutOfBounds);
            EXPECT_TRUE(ordinary || unreadable) << where << ": " << refusal;
            EXPECT_EQ(StreamBytes(), before) << where;
            ++counts.refused[refusal];
            counts.unreadable += unreadable && !ordinary;
            continue;
        }
        ++counts.written;
        counts.values[{s, r, c}] = value;
        // The row table of a sheet without INDEX, corrected for the write, is what a new walk finds.
        EXPECT_TRUE(RowTableMatchesAWalk(s)) << where;
        // So are the record-chain marks the writer keeps, of this sheet and of those it moved.
        for (int32_t sheet = 1; sheet <= xlsSheetCount(); ++sheet) EXPECT_TRUE(RecordChainMarksMatchAWalk(sheet)) << where;
        // And the walks over row blocks and the sheets' blocks of INDEX, followed through the write.
        EXPECT_TRUE(BlockChecksMatchAWalk()) << where;
        for (int32_t sheet = 1; sheet <= xlsSheetCount(); ++sheet) EXPECT_TRUE(IndexBlocksMatchAWalk(sheet)) << where;
        const OffsetReport report = CheckOffsets();
        EXPECT_TRUE(report.ok()) << where << "\n" << report.text();
        if (wrongRowOffsets == 0) {
            EXPECT_EQ(report.wrongRowOffsets, 0) << where;
        }
        wrongRowOffsets = report.wrongRowOffsets;

        const bool whole = (i % 10 == 9 && cells.size() <= SmallWorkbookCells) || i == writes - 1 || grow;
        Snapshot now = whole ? ReadAll() : ReadAll(s, r - RowsReadAround, r + RowsReadAround);
        const CellKey written{s, r, c};
        EXPECT_TRUE(ReadsAsWritten(value, now.at(written)))
            << where << " reads \"" << now.at(written).text.substr(0, 20) << "\" " << now.at(written).marker;
        int changed = 0;
        for (const auto& [key, reading] : now) {
            if (key == written) continue;
            // A column the sheet's range gained reads as the row's last column read before.
            auto old = cells.find(key);
            const auto rowEnd = cells.upper_bound({key[0], key[1], 255});
            const bool rowRead = rowEnd != cells.begin() && std::prev(rowEnd)->first[0] == key[0] &&
                                 std::prev(rowEnd)->first[1] == key[1];
            if (old == cells.end() && rowRead) old = std::prev(rowEnd);
            // A row the sheet's range gained holds no records but the written one's.
            const Reading previous = old != cells.end() ? old->second : Reading{};
            if (!Unchanged(key, previous, reading, written) && ++changed <= 3)
                ADD_FAILURE() << where << ": cell " << key[0] << "," << key[1] << "," << key[2] << " read \""
                              << previous.text.substr(0, 20) << "\" " << previous.marker << ", now \""
                              << reading.text.substr(0, 20) << "\" " << reading.marker;
        }
        if (whole) {
            cells = std::move(now);
        } else {
            std::erase_if(cells, [&](const auto& entry) {
                return entry.first[0] == s && std::abs(entry.first[1] - r) <= RowsReadAround;
            });
            cells.merge(now);
        }
        if (testing::Test::HasFailure()) break;
    }
    return counts;
}

// The .xls files of tests/data, of the corpus, or (by default) of both.
std::vector<std::string> RealWorkbooks(std::vector<const char*> dirs = {KALVEX_TEST_DATA, KALVEX_CORPUS_DIR}) {
    std::vector<std::string> files;
    for (const char* dir : dirs) {
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().extension() == ".xls") files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// python3-xlrd's reading of a saved workbook against what Kalvex read in it (every cell of
// `cells`); skipped without xlrd. Texts are compared as the library gives them, numbers to
// their 16 digits.
void ExpectXlrdReadsAsKalvex(const std::string& saved, const Snapshot& cells) {
    const auto reference = XlrdCells(saved, false, false);
    if (!reference) return;
    int differ = 0;
    for (const auto& [key, reading] : cells) {
        const auto& [sheet, row, col] = key;
        if (sheet < 1 || static_cast<size_t>(sheet) > reference->size()) continue;
        const auto& sheetCells = (*reference)[static_cast<size_t>(sheet - 1)].cells;
        const auto found = sheetCells.find({row, col});
        const ReferenceCell expected = found != sheetCells.end() ? found->second : ReferenceCell{"empty", 0, ""};
        // A FORMULA whose cached result is the empty string (result type 3) reads "ERROR".
        const bool emptyResult = expected.kind == "text" && expected.text.empty() && reading.text == "ERROR" &&
                                 reading.marker == "#FORMULA";
        if (!emptyResult && !SameCell(expected, reading.text, reading.marker) && ++differ <= 3)
            ADD_FAILURE() << saved << ": cell " << sheet << "," << row << "," << col << " reads \"" << reading.text.substr(0, 20)
                          << "\" " << reading.marker << " in Kalvex, " << expected.kind << " \"" << expected.text.substr(0, 20)
                          << "\" " << expected.number << " in xlrd";
    }
}

// Seeded random writes on each workbook, then saved and reopened; returns how many
// workbooks took part.
int RandomWritesSavedAndReopened(const std::vector<std::string>& paths, uint32_t seed, bool grow = false) {
    ParseMode = 0;
    struct GrowReset {
        ~GrowReset() { GrowSheets = false; }
    } reset;
    int workbooks = 0;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        // Damaged files, other formats: opening them is tested elsewhere. The saved workbook
        // must open in every parse mode the original opens in.
        std::vector<uint16_t> modes;
        for (uint16_t mode : {1, 0}) {
            ParseMode = mode;
            if (xlsOpen(path) >= 1) modes.push_back(mode);
        }
        if (modes.empty() || modes.back() != 0) continue;
        // A workbook whose offsets the walk finds wrong before any write (the damaged file of
        // the corpus, one whose DIMENSIONS record misses a cell) cannot show that writes keep
        // them true.
        const OffsetReport loaded = CheckOffsets();
        const bool ours = path.find(KALVEX_TEST_DATA) == 0;
        if (ours) {
            EXPECT_TRUE(loaded.ok()) << loaded.text();
        }
        if (!loaded.ok()) continue;
        ++workbooks;
#ifdef KALVEX_SANITIZED
        // Growing writes widen the range every check reads: under the sanitizers a shorter run
        // keeps CI in time, the plain build runs all 120.
        const int writes = grow ? 30 : 120;
#else
        const int writes = 120;
#endif
        GrowSheets = grow;
        const RunCounts counts = RandomWrites(seed++, writes, grow);
        GrowSheets = false;
        if (testing::Test::HasFailure()) return workbooks;
        // Growing, the rows a sheet with INDEX cannot grow to yet (a new row block, a row above
        // the first) stay refused: at least a quarter of the writes go through there.
        EXPECT_GT(counts.written + counts.unreadable, grow ? writes / 4 : writes / 2) << "most writes go through";
        if (std::getenv("KALVEX_SHOW_REFUSALS") != nullptr)
            for (const auto& [m, n] : counts.refused) std::cerr << path << ": " << m << " x" << n << "\n";
        if (ours && !grow) {
            EXPECT_EQ(counts.refused.count("Row too long"), 0u);
        }

        // Saved and reopened in both parse modes, the workbook reads as it did in memory.
        const Snapshot written = ReadAll();
        const std::string saved = TempPath("random.xls");
        EXPECT_GT(xlsSave(saved), 0) << LastError;
        for (uint16_t mode : modes) {
            ParseMode = mode;
            if (xlsOpen(saved) < 1) {
                ADD_FAILURE() << "mode " << mode << ": " << LastError;
                return workbooks;
            }
            EXPECT_TRUE(CheckOffsets().ok()) << "mode " << mode;
            EXPECT_TRUE(ReadAll() == written) << "mode " << mode;
        }
        ParseMode = 0;
        // Another reader sees every written and every untouched cell as Kalvex does.
        if (grow) ExpectXlrdReadsAsKalvex(saved, written);
        fs::remove(saved);
    }
    xlsClose();
    return workbooks;
}

TEST(WriteRoundTrip, RandomWritesOnOurWorkbooks) {
    EXPECT_GE(RandomWritesSavedAndReopened(RealWorkbooks({KALVEX_TEST_DATA}), 20261222), 5);
}

TEST(WriteRoundTrip, GrowingWritesOnOurWorkbooks) {
    EXPECT_GE(RandomWritesSavedAndReopened(RealWorkbooks({KALVEX_TEST_DATA}), 20261225, true), 5);
}

// 1,000 writes (150 under the sanitizers) into the first empty sheet of each workbook that has
// one, anywhere from A1 to IV65536 but mostly near each other; saved, reopened and read by xlrd.
TEST(WriteRoundTrip, GrowingThousandWritesIntoEmptySheets) {
#ifdef KALVEX_SANITIZED
    constexpr int Writes = 150;
#else
    constexpr int Writes = 1000;
#endif
    int sheetsFilled = 0;
    for (const std::string& path : RealWorkbooks()) {
        SCOPED_TRACE(path);
        if (xlsOpen(path) < 1 || !CheckOffsets().ok()) continue;
        int32_t empty = 0;
        for (int32_t s = 1; s <= xlsSheetCount() && empty == 0; ++s)
            if (xlsLastRow(s) < xlsFirstRow(s)) empty = s;
        if (empty == 0) continue;
        std::mt19937 rng(static_cast<uint32_t>(path.size()) * 7919u);
        GrowSheets = true;
        std::map<std::pair<int32_t, int32_t>, std::string> values;
        int refused = 0;
        for (int i = 0; i < Writes; ++i) {
            const int32_t row = rng() % 4 == 0 ? static_cast<int32_t>(rng() % 65536) : static_cast<int32_t>(rng() % 300);
            const int32_t col = rng() % 4 == 0 ? static_cast<int32_t>(rng() % 256) : static_cast<int32_t>(rng() % 12);
            const std::string value = rng() % 2 ? std::to_string(rng() % 100000) : "text " + std::to_string(i);
            if (xlsPutCell(empty, row, col, value) < 0) {
                ++refused;
                continue;
            }
            values[{row, col}] = value;
        }
        GrowSheets = false;
        // The first write of a sheet that cannot grow is refused, and so is every later one.
        if (refused == Writes) continue;
        EXPECT_EQ(refused, 0) << "sheet " << empty << ": " << LastError;
        ++sheetsFilled;
        const OffsetReport report = CheckOffsets();
        EXPECT_TRUE(report.ok()) << report.text();
        for (const auto& [cell, value] : values) EXPECT_EQ(xlsGetCell(empty, cell.first, cell.second), value);
        Snapshot written;
        for (const auto& [cell, value] : values) {
            std::string text = xlsGetCell(empty, cell.first, cell.second);
            written[{empty, cell.first, cell.second}] = Reading{std::move(text), LastError};
        }
        const std::string saved = TempPath("empty_filled.xls");
        ASSERT_GT(xlsSave(saved), 0) << LastError;
        for (uint16_t mode : {1, 0}) {
            ParseMode = mode;
            ASSERT_GE(xlsOpen(saved), 1) << "mode " << mode << ": " << LastError;
            EXPECT_TRUE(CheckOffsets().ok()) << "mode " << mode;
            for (const auto& [cell, value] : values)
                EXPECT_EQ(xlsGetCell(empty, cell.first, cell.second), value) << "mode " << mode;
        }
        ParseMode = 0;
        ExpectXlrdReadsAsKalvex(saved, written);
        fs::remove(saved);
    }
    xlsClose();
    EXPECT_GE(sheetsFilled, 2);  // tests/data alone has two (the corpus, when present, more)
}

TEST(WriteRoundTrip, GrowingWritesOnTheCorpus) {
    if (!fs::is_directory(KALVEX_CORPUS_DIR)) GTEST_SKIP() << "no corpus at " << KALVEX_CORPUS_DIR;
    EXPECT_GE(RandomWritesSavedAndReopened(RealWorkbooks({KALVEX_CORPUS_DIR}), 4242, true), 5);
}

TEST(WriteRoundTrip, RandomWritesOnTheCorpus) {
    if (!fs::is_directory(KALVEX_CORPUS_DIR)) GTEST_SKIP() << "no corpus at " << KALVEX_CORPUS_DIR;
    EXPECT_GE(RandomWritesSavedAndReopened(RealWorkbooks({KALVEX_CORPUS_DIR}), 31337), 5);
}

// What an independent reader must see in a cell after the typed text was written there.
bool XlrdSeesWritten(const std::string& typed, const ReferenceCell* cell) {
    const CellValue v = ClassifyValue(typed);
    if (v.kind == ValueKind::Blank) return cell == nullptr || cell->kind == "empty" || cell->kind == "blank";
    if (cell == nullptr) return false;
    if (v.kind == ValueKind::Text) return cell->kind == "text" && cell->text == typed;
    const double expected = v.kind == ValueKind::RkHundredths   ? RoundToInteger(v.number * 100) / 100.0
                            : v.kind == ValueKind::RkInteger ? RoundToInteger(v.number)
                                                             : v.number;
    return cell->kind == "number" && std::fabs(cell->number - expected) <= 1e-12 * std::max(1.0, std::fabs(expected));
}

bool SameReference(const ReferenceCell* a, const ReferenceCell* b) {
    auto empty = [](const ReferenceCell* c) { return c == nullptr || c->kind == "empty" || c->kind == "blank"; };
    if (empty(a) || empty(b)) return empty(a) && empty(b);
    return a->kind == b->kind && a->text == b->text && (a->kind != "number" || a->number == b->number);
}

const ReferenceCell* Find(const ReferenceSheet& sheet, int row, int col) {
    const auto it = sheet.cells.find({row, col});
    return it == sheet.cells.end() ? nullptr : &it->second;
}

// Written, saved and read by python3-xlrd: the written values are there, every other cell is
// what xlrd read in the original file, and Kalvex reads the saved file as xlrd does.
TEST(WriteRoundTrip, SavedWritesReadByAnotherReader) {
    ParseMode = 0;
    uint32_t seed = 7000;
    int workbooks = 0;
    for (const std::string& path : RealWorkbooks()) {
        SCOPED_TRACE(path);
        const auto original = XlrdCells(path);
        if (!original || xlsOpen(path) < 1) continue;
        if (!CheckOffsets().ok()) continue;
        const RunCounts counts = RandomWrites(seed++, 40);
        if (testing::Test::HasFailure()) return;
        const std::string saved = TempPath("xlrd.xls");
        ASSERT_GT(xlsSave(saved), 0) << LastError;
        const auto after = XlrdCells(saved);
        ASSERT_TRUE(after.has_value()) << "xlrd cannot read the saved workbook";
        ASSERT_EQ(after->size(), original->size());
        ASSERT_GE(xlsOpen(saved), 1) << LastError;
        ++workbooks;

        for (size_t i = 0; i < after->size(); ++i) {
            const ReferenceSheet& was = (*original)[i];
            const ReferenceSheet& now = (*after)[i];
            ASSERT_EQ(now.name, was.name);
            int32_t sheet = 0;
            for (int32_t s = 1; s <= xlsSheetCount(); ++s)
                if (xlsSheetName(s) == now.name) sheet = s;
            std::set<std::pair<int, int>> keys;
            for (const auto& [key, cell] : was.cells) keys.insert(key);
            for (const auto& [key, cell] : now.cells) keys.insert(key);
            for (const auto& [row, col] : keys) {
                const ReferenceCell* cell = Find(now, row, col);
                const std::string where = now.name + " " + std::to_string(row) + "," + std::to_string(col);
                const auto written = counts.values.find({sheet, row, col});
                if (sheet != 0 && written != counts.values.end()) {
                    EXPECT_TRUE(XlrdSeesWritten(written->second, cell)) << where << ": " << written->second;
                } else {
                    EXPECT_TRUE(SameReference(Find(was, row, col), cell)) << where;
                }
            }
            // Kalvex reads every written cell of the saved file as xlrd does.
            for (const auto& [key, value] : counts.values) {
                if (key[0] != sheet || Find(now, key[1], key[2]) == nullptr) continue;
                const std::string text = xlsGetCell(key[0], key[1], key[2]);
                EXPECT_TRUE(SameCell(*Find(now, key[1], key[2]), text, LastError)) << now.name << " " << key[1] << "," << key[2];
            }
        }
        fs::remove(saved);
    }
    xlsClose();
    EXPECT_GE(workbooks, 5);
}

// The first sheet of a workbook as a spreadsheet program exports it to CSV, row by row.
using Csv = std::vector<std::vector<std::string>>;

Csv ParseCsv(const std::string& text) {
    Csv rows(1);
    std::string field;
    bool quoted = false, any = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += text[++i];
            else if (c == '"') quoted = false;
            else field += c;
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == ',' || c == '\n') {
            rows.back().push_back(field);
            field.clear();
            if (c == '\n') rows.emplace_back();
        } else if (c != '\r') {
            field += c;
            any = true;
        }
    }
    if (!field.empty() || any) rows.back().push_back(field);
    if (rows.back().empty()) rows.pop_back();
    return rows;
}

std::string CsvField(const Csv& csv, int row, int col) {
    if (row < 0 || row >= static_cast<int>(csv.size())) return "";
    const auto& fields = csv[static_cast<size_t>(row)];
    return col < static_cast<int>(fields.size()) ? fields[static_cast<size_t>(col)] : "";
}

// Exports with ssconvert (Gnumeric) or soffice (LibreOffice); nothing when the tool fails.
std::optional<Csv> ExportCsv(const std::string& tool, const std::string& path) {
    const std::string dir = TempPath("csv_" + tool);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string out = dir + "/" + fs::path(path).stem().string() + ".csv";
    const std::string command =
        tool == "ssconvert"
            ? "ssconvert '" + path + "' '" + out + "' >/dev/null 2>&1"
            : "soffice --headless -env:UserInstallation=file://" + dir + "/profile --convert-to csv --outdir '" + dir +
                  "' '" + path + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 || !fs::exists(out)) return std::nullopt;
    const Bytes bytes = ReadFileBytes(out);
    fs::remove_all(dir);
    return ParseCsv(std::string(bytes.begin(), bytes.end()));
}

bool CsvSaysWritten(const std::string& typed, const std::string& field) {
    const CellValue v = ClassifyValue(typed);
    if (v.kind == ValueKind::Blank) return field.empty();
    if (v.kind == ValueKind::Text) return field == typed;
    const double expected = v.kind == ValueKind::RkHundredths ? RoundToInteger(v.number * 100) / 100.0
                            : v.kind == ValueKind::RkInteger  ? RoundToInteger(v.number)
                                                              : v.number;
    char* end = nullptr;
    const double shown = std::strtod(field.c_str(), &end);
    // The General format shows about ten significant digits.
    return end != field.c_str() && *end == '\0' && std::fabs(shown - expected) <= 1e-9 * std::max(1.0, std::fabs(expected));
}

// Written, saved, and exported to CSV by the spreadsheet programs that are installed: the
// first sheet shows the written values and every other cell as the original shows it.
TEST(WriteRoundTrip, SpreadsheetProgramsShowTheWrittenValues) {
    std::vector<std::string> tools;
    for (const char* tool : {"ssconvert", "soffice"})
        if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0) tools.push_back(tool);
    if (tools.empty()) GTEST_SKIP() << "neither ssconvert nor soffice is installed";
    ParseMode = 0;
    for (const char* name : {"three_sheets.xls", "lo_three_sheets.xls", "xlwt_book.xls"}) {
        const std::string path = std::string(KALVEX_TEST_DATA) + "/" + name;
        if (!fs::exists(path)) continue;
        SCOPED_TRACE(name);
        ASSERT_GE(xlsOpen(path), 1) << LastError;
        const RunCounts counts = RandomWrites(9100, 30);
        if (testing::Test::HasFailure()) return;
        const std::string saved = TempPath(std::string("csv_") + name);
        ASSERT_GT(xlsSave(saved), 0) << LastError;
        for (const std::string& tool : tools) {
            SCOPED_TRACE(tool);
            const auto before = ExportCsv(tool, path);
            const auto after = ExportCsv(tool, saved);
            ASSERT_TRUE(before && after) << "the export failed";
            const int rows = static_cast<int>(std::max(before->size(), after->size()));
            int shown = 0;
            for (int r = 0; r < rows; ++r) {
                const size_t cols = std::max(r < static_cast<int>(before->size()) ? (*before)[static_cast<size_t>(r)].size() : 0,
                                             r < static_cast<int>(after->size()) ? (*after)[static_cast<size_t>(r)].size() : 0);
                for (int c = 0; c < static_cast<int>(cols); ++c) {
                    const auto written = counts.values.find({1, r, c});
                    const std::string field = CsvField(*after, r, c);
                    if (written != counts.values.end()) {
                        EXPECT_TRUE(CsvSaysWritten(written->second, field)) << r << "," << c << ": " << field;
                        ++shown;
                    } else {
                        EXPECT_EQ(field, CsvField(*before, r, c)) << r << "," << c;
                    }
                }
            }
            EXPECT_GE(shown, 5) << "written cells of the first sheet compared";
        }
        fs::remove(saved);
    }
    xlsClose();
}

// A workbook grown by writes until its stream is exactly 10 sectors of 512 bytes: its last
// EOF record fills the stream's last 4 bytes, and it reopens in both parse modes; one byte
// less and the EOF is cut.
TEST(WriteRoundTrip, StreamOfWholeSectorsReopens) {
    constexpr int32_t WholeSectors = 5120;
    WorkbookBuilder book;
    SheetBuilder& s = book.sheet("S");
    s.row(0).label(0, std::string(3000, 'a'));
    s.row(1).rkInt(0, 1);
    book.sheet("T").row(2).label(1, std::string(1200, 'b')).rkInt(3, 4);
    const Bytes stream = book.build().stream;
    ASSERT_LT(stream.size() + 2 * 13, static_cast<size_t>(WholeSectors));
    const std::string path = TempPath("sectors.xls");
    ASSERT_TRUE(kalvextest::WriteFile(path, kalvextest::CompoundFile::simple(stream).bytes()));

    ParseMode = 0;
    ASSERT_EQ(xlsOpen(path), 2) << LastError;
    ASSERT_EQ(xlsPutCell(1, 1, 4, "first"), 18);
    const int32_t missing = WholeSectors - (SheetTable[2].bofOffset + SheetTable[2].length);
    const std::string last(static_cast<size_t>(missing - 13), 'z');
    ASSERT_EQ(xlsPutCell(2, 2, 5, last), missing) << LastError;
    ASSERT_EQ(streamSize, WholeSectors);
    const std::string saved = TempPath("sectors_saved.xls");
    ASSERT_GT(xlsSave(saved), 0) << LastError;
    const Bytes full(WorkbookStream.bytes.begin(), WorkbookStream.bytes.begin() + WholeSectors);

    for (uint16_t mode : {0, 1}) {
        ParseMode = mode;
        EXPECT_EQ(xlsOpen(saved), 2) << "mode " << mode << ": " << LastError;
        EXPECT_EQ(WorkbookStream.length, WholeSectors);
        EXPECT_EQ(xlsGetCell(2, 2, 5), last);
        EXPECT_EQ(xlsGetCell(1, 1, 4), "first");

        ResetTables();
        LoadStreamIntoWorkbook(Bytes(full.begin(), full.end() - 1));
        EXPECT_EQ(ParseWorkbookStream(), -1) << "mode " << mode;
        EXPECT_EQ(LastError, "Unexpected end of file");
    }
    ParseMode = 0;
    xlsClose();
    fs::remove(path);
    fs::remove(saved);
}

}  // namespace
}  // namespace kalvex::test
