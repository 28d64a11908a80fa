// kalvex-bench: measures Kalvex's open, cell reads, cell writes and save on real workbooks
// side by side with FreeXL and with the machine's limits (read, memmove, write of the same
// bytes), all in one run, and prints one table of medians and their ratios.
//
//   kalvex-bench [--iterations N] [--min-time SECONDS] [--scratch DIR] FILE.xls...
//
// --iterations N takes exactly N samples of every operation (1: a smoke run that only shows
// the program works); without it each pair of operations is sampled for --min-time seconds.
// Saves and limit writes go to the scratch directory (default: the current one), which also
// receives the template file a save creates.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "freexl_peer.h"
#include "kalvex/workbook.h"
#include "kalvex_side.h"
#include "machine_limits.h"
#include "number_texts.h"
#include "peak_memory.h"
#include "processes.h"
#include "timing.h"

namespace fs = std::filesystem;
using namespace bench;

namespace {

// Samples of the lookup and number cases run this many items each, and PairRow gets the same
// constant as perRun, so changing it keeps the printed times per item.
constexpr int LookupCount = 1000;
constexpr int NumberTextCount = 100000;
constexpr double MiB = 1024.0 * 1024.0;
constexpr long PeakAllowanceKiB = 8 * 1024;  // peak target: the stream's size + 8 MiB

// Set by failed operations and by results that disagree between the two sides, and turned into
// exit status 1 at the end of main. A missed target does not set it.
bool AnyFailure = false;

// Picks the largest unit in which the time is at least 1, so 0.00125 prints as "1.250 ms" and
// 4.2e-8 as "42.0 ns". The unit is chosen before rounding.
std::string TimeText(double seconds) {
    char text[32];
    if (seconds >= 1)
        std::snprintf(text, sizeof text, "%.3f s", seconds);
    else if (seconds >= 1e-3)
        std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
    else if (seconds >= 1e-6)
        std::snprintf(text, sizeof text, "%.3f us", seconds * 1e6);
    else
        std::snprintf(text, sizeof text, "%.1f ns", seconds * 1e9);
    return text;
}

// Keeps about three significant digits: 0.333 gives "0.33", 12.34 gives "12.3" and 250.4 gives
// "250".
std::string RatioText(double ratio) {
    char text[32];
    std::snprintf(text, sizeof text, ratio >= 100 ? "%.0f" : ratio >= 10 ? "%.1f" : "%.2f", ratio);
    return text;
}

std::string TargetText(double target) {
    char text[32];
    std::snprintf(text, sizeof text, "<= %.2f", target);
    return text;
}

// One line of the table.
void Row(const std::string& what, const std::string& file, const std::string& kalvex,
         const std::string& other, const std::string& ratio, const std::string& target,
         const std::string& verdict) {
    // The widths are minimums: a longer text is printed whole and pushes the rest of its line to
    // the right. main prints the heading through Row too, so one format string keeps heading and
    // figures aligned.
    std::printf("%-44s %-8s %12s %12s %7s %8s  %s\n", what.c_str(), file.c_str(), kalvex.c_str(),
                other.c_str(), ratio.c_str(), target.c_str(), verdict.c_str());
}

// A pair of operations, Kalvex's first; while Kalvex's side is not built yet only the other.
PairTiming MeasureCase(const Operation& kalvex, const Operation& other, bool pending,
                       const TimingSettings& settings) {
    // With pending set, the first timing stays a default Timing that measured nothing. The caller
    // must hand the same flag to PairRow, which then leaves that half unread.
    if (!pending) return MeasurePair(kalvex, other, settings);
    return {Timing{}, MeasureOne(other, settings)};
}

// A measured pair: Kalvex first, the peer or the limit second. perRun divides both times (for
// operations timed over many cells). target 0: a figure without a target.
void PairRow(const std::string& what, const std::string& file, const PairTiming& timing,
             double target, bool pending, double perRun = 1) {
    // Tested before anything else, because the first half of a pending pair holds no measurement
    // and neither a failure nor a ratio could be read from it.
    if (pending) {
        Row(what, file, "pending", TimeText(timing.second.seconds / perRun), "-",
            target > 0 ? TargetText(target) : "-", "not built yet");
        return;
    }
    // A side that succeeded still shows its time, but there is no ratio, and the row counts as a
    // failure of the whole run.
    if (timing.first.failed || timing.second.failed) {
        AnyFailure = true;
        Row(what, file, timing.first.failed ? "FAILED" : TimeText(timing.first.seconds / perRun),
            timing.second.failed ? "FAILED" : TimeText(timing.second.seconds / perRun), "-",
            target > 0 ? TargetText(target) : "-", kalvex::LastError);
        return;
    }
    // perRun would divide both times alike, so the ratio needs no such division.
    const double ratio = timing.ratio();
    // The verdict compares the unrounded ratio: 1.504 against a target of 1.5 prints as "1.50" and
    // is still MISSED.
    Row(what, file, TimeText(timing.first.seconds / perRun), TimeText(timing.second.seconds / perRun),
        RatioText(ratio), target > 0 ? TargetText(target) : "-",
        target > 0 ? (ratio <= target ? "met" : "MISSED") : "");
}

// Returns what follows the colon and its blanks in the first line starting with the prefix, so
// "model name : X" gives "X". A matching line without a colon is returned whole; a file that
// cannot be read, or has no such line, gives "unknown".
std::string FirstLine(const std::string& path, const std::string& prefix) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) {
            const size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(line.find_first_not_of(" \t", colon + 1));
        }
    return "unknown";
}

void PrintMachine(const TimingSettings& settings) {
    char date[64];
    const std::time_t now = std::time(nullptr);
    // gmtime, not localtime, because the format string states UTC.
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::printf("Kalvex benchmark, %s\n", date);
    std::printf("machine: %s, %ld cores online\n", FirstLine("/proc/cpuinfo", "model name").c_str(),
                sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("compiler: g++ %s, build type %s\n", __VERSION__, KALVEX_BENCH_BUILD_TYPE);
    if (settings.iterations > 0)
        std::printf("samples: %d per operation (times are single runs, not medians)\n", settings.iterations);
    else
        std::printf("samples: medians of at least %d samples per operation, pairs alternated, >= %.1f s a pair\n",
                    settings.minSamples, settings.minSeconds);
}

// The open workbook's stream in a buffer of the given size, zeros after the stream.
AlignedBuffer CopyOfStream(int64_t size) {
    // The size may lie on either side of the stream's length: a larger one leaves room behind the
    // copy, a smaller one cuts the copy short, and 0 copies nothing. It must not be negative,
    // since it is converted to size_t, and a workbook must be open.
    AlignedBuffer buffer;
    buffer.resize(static_cast<size_t>(size));
    const int64_t copied = std::min<int64_t>(size, kalvex::WorkbookStream.length);
    std::memcpy(buffer.data(), kalvex::WorkbookStream.bytes.data(), static_cast<size_t>(copied));
    std::memset(buffer.data() + copied, 0, static_cast<size_t>(size - copied));
    return buffer;
}

// Every case for one workbook.
void BenchFile(const std::string& path, const std::string& self, const TimingSettings& settings) {
    const std::string label = fs::path(path).stem().string();
    AlignedBuffer fileBytes;
    if (!KalvexOpen(path) || !ReadWholeFile(path, fileBytes)) {
        std::printf("%s: cannot open: %s\n", path.c_str(), kalvex::LastError.c_str());
        AnyFailure = true;
        return;
    }
    const int32_t stream = kalvex::streamSize;
    std::printf("\n%s: file %.2f MB, Workbook stream %d bytes (%.2f MiB), %d sheets, first sheet %d x %d cells\n",
                label.c_str(), fileBytes.size() / 1e6, stream, stream / MiB, kalvex::xlsSheetCount(),
                kalvex::xlsLastRow(1) - kalvex::xlsFirstRow(1) + 1,
                kalvex::xlsLastCol(1) - kalvex::xlsFirstCol(1) + 1);

    // 1 and 2: open.
    const Operation open = [&] { return KalvexOpen(path); };
    PairRow("1 xlsOpen / read(2) of the file", label,
            MeasurePair(open, [&] { return ReadWholeFile(path, fileBytes); }, settings), 1.5, false);
    PairRow("2 xlsOpen / freexl_open", label, MeasurePair(open, [&] { return PeerOpen(path); }, settings),
            0.33, false);

    // 3: open and read every cell.
    CellTally mine, theirs;
    KalvexOpen(path);
    const bool readPending = !KalvexReadAll(mine) && CellOperationPending();
    if (!readPending) {
        PeerReadAll(path, theirs);
        if (mine.valued != theirs.valued) {
            std::printf("  cells with a value differ: Kalvex %lld, FreeXL %lld\n",
                        static_cast<long long>(mine.valued), static_cast<long long>(theirs.valued));
            AnyFailure = true;
        }
    }
    const PairTiming readAll = MeasureCase(
        [&] {
            CellTally tally;
            return KalvexOpen(path) && KalvexReadAll(tally);
        },
        [&] {
            CellTally tally;
            return PeerReadAll(path, tally);
        },
        readPending, settings);
    PairRow("3 open + read all cells / FreeXL same", label, readAll, 2.0, readPending);

    // 3s and 3t: open and every cell through the one-pass reader, with texts and typed only.
    for (const bool texts : {true, false}) {
        CellTally scanned;
        KalvexOpen(path);
        if (!KalvexScanAll(scanned, texts) || scanned.valued != theirs.valued) {
            std::printf("  the one-pass reader found %lld cells with a value, FreeXL %lld\n",
                        static_cast<long long>(scanned.valued), static_cast<long long>(theirs.valued));
            AnyFailure = true;
        }
        const PairTiming scan = MeasurePair(
            [&] {
                CellTally tally;
                return KalvexOpen(path) && KalvexScanAll(tally, texts);
            },
            [&] {
                CellTally tally;
                return PeerReadAll(path, tally);
            },
            settings);
        PairRow(texts ? "3s open + one-pass read, texts / FreeXL" : "3t open + one-pass read, typed / FreeXL", label,
                scan, texts ? 0.8 : 0.3, false);
    }

    // Single lookups of cells spread over the first sheet, per lookup, from an open workbook.
    KalvexOpen(path);
    const std::vector<CellAddress> cells = SpreadCells(LookupCount);
    PeerWorkbook peer(path);
    const PairTiming lookups = MeasureCase(
        [&] {
            CellTally tally;
            return KalvexLookUp(cells, tally);
        },
        [&] {
            CellTally tally;
            return peer.ok() && peer.lookUp(cells, tally);
        },
        readPending, settings);
    PairRow("  one lookup, spread cells / freexl_get_cell", label, lookups, 0, readPending, LookupCount);

    // 4: a size-changing write in the first sheet's first rows against a memmove of the tail.
    KalvexOpen(path);
    const int32_t row = kalvex::xlsFirstRow(1) + 1;
    const int32_t col = kalvex::xlsFirstCol(1) + 3;
    kalvex::xlsGetCell(1, row, col);
    const int32_t cellPos = CellOperationPending() ? kalvex::SheetTable[1].bofOffset : kalvex::CellLocation.CellRecordPos;
    AlternatingPut put(1, row, col);
    const bool writePending = !put() && CellOperationPending();
    if (!writePending && kalvex::xlsGetCell(1, row, col) != put.lastText()) {
        std::printf("  the written cell reads back as \"%s\": %s\n", kalvex::xlsGetCell(1, row, col).c_str(),
                    kalvex::LastError.c_str());
        AnyFailure = true;
    }
    AlignedBuffer moved = CopyOfStream(kalvex::WorkbookStream.length + 64);
    const int64_t tail = kalvex::WorkbookStream.length - cellPos;
    const auto Shift = static_cast<int64_t>(std::strlen(AlternatingPut::LongText) - std::strlen(AlternatingPut::ShortText));
    constexpr int64_t RowShift = 20 + 14;  // a ROW record and a NUMBER record
    bool grow = false;
    PairRow("4 size-changing xlsPutCell / memmove tail", label,
            MeasureCase(put,
                        [&] {
                            grow = !grow;
                            return grow ? MoveTail(moved, cellPos, tail, Shift)
                                        : MoveTail(moved, cellPos + Shift, tail, -Shift);
                        },
                        writePending, settings),
            1.5, writePending);

    // 4b: one column written on every row of the first sheet as one batch, against a memmove
    // of the whole stream and a lookup of every cell written.
    KalvexOpen(path);
    AlternatingBatch batch(1, col);
    const bool batchWritten = batch();
    if (!batchWritten) {
        std::printf("  the batch was refused: %s\n", kalvex::LastError.c_str());
        AnyFailure = true;
    }
    const int64_t wholeLength = kalvex::WorkbookStream.length;
    AlignedBuffer whole = CopyOfStream(wholeLength + 64);
    bool wholeGrows = false;
    const std::string batchCase = "4b " + std::to_string(batch.size()) + " writes as a batch / memmove+lookups";
    PairRow(batchCase, label,
            MeasureCase(batch,
                        [&] {
                            wholeGrows = !wholeGrows;
                            const bool moved = wholeGrows ? MoveTail(whole, 0, wholeLength, Shift)
                                                          : MoveTail(whole, Shift, wholeLength, -Shift);
                            CellTally tally;
                            return moved && KalvexLookUp(batch.cells(), tally);
                        },
                        !batchWritten, settings),
            2.0, !batchWritten);

    // 4g and 4r: writes that grow the first sheet. 4g: a batch of 10,000 new rows past the
    // used rows (fewer where the sheet reaches row 65535), each run on the workbook as it was
    // opened (both sides put it back first), against a memmove of the whole stream and a
    // lookup for each write; 4r: one write into the next new row, run after run, against a
    // memmove of the bytes behind the sheet's DIMENSIONS.
    KalvexOpen(path);
    const WorkbookCopy opened;
    GrowingWrites growing(opened, 10000);
    const bool grown = growing();
    if (!grown) {
        std::printf("  the growing batch was refused: %s\n", kalvex::LastError.c_str());
        AnyFailure = true;
    }
    opened.restore();
    const std::vector<CellAddress> growLookups = SpreadCells(static_cast<int>(growing.size()));
    PairRow("4g " + std::to_string(growing.size()) + " new rows as a batch / memmove+lookups", label,
            MeasureCase(growing,
                        [&] {
                            opened.restore();
                            wholeGrows = !wholeGrows;
                            const bool moved = wholeGrows ? MoveTail(whole, 0, wholeLength, Shift)
                                                          : MoveTail(whole, Shift, wholeLength, -Shift);
                            CellTally tally;
                            return moved && KalvexLookUp(growLookups, tally);
                        },
                        !grown, settings),
            2.0, !grown);
    opened.restore();  // the next new row of the sheet as it was opened
    GrowingWrites oneRow(opened, 1);
    const bool rowAdded = oneRow();
    opened.restore();
    const int32_t dimensions = kalvex::SheetTable[1].dimensionsOffset;
    const int64_t behind = kalvex::WorkbookStream.length - dimensions;
    PairRow("4r one write adding a row / memmove behind DIMENSIONS", label,
            MeasureCase(oneRow,
                        [&] {
                            grow = !grow;
                            return grow ? MoveTail(moved, dimensions, behind, RowShift)
                                        : MoveTail(moved, dimensions + RowShift, behind, -RowShift);
                        },
                        !rowAdded, settings),
            1.5, !rowAdded);

    // 5: save against one write of as many bytes to the same directory, flushed to disk: every
    // save is, so that a crash leaves the old file or the new one.
    KalvexOpen(path);
    const int32_t saved = kalvex::xlsSave("bench-save.xls");
    AlignedBuffer written = CopyOfStream(std::max(saved, 0));
    PairRow("5 xlsSave / write(2)+fsync of as many", label,
            MeasurePair([] { return kalvex::xlsSave("bench-save.xls") >= 0; },
                        [&] { return saved > 0 && WriteWholeFile("bench-write.bin", written.data(), saved); },
                        settings),
            1.5, false);
    kalvex::xlsClose();
    fs::remove("bench-save.xls");
    fs::remove("bench-write.bin");

    // 7: whole processes writing the first sheet as CSV into a file.
    const fs::path programs = fs::path(self).parent_path();
    const std::string kalvexTool = (programs.parent_path() / "kalvex").string();
    const std::string peerTool = (programs / "freexl-csv").string();
    const std::string what7 = "7 kalvex dump --csv / freexl-csv, processes";
    if (!fs::exists(kalvexTool) || !fs::exists(peerTool)) {
        Row(what7, label, "-", "-", "-", TargetText(0.4), "programs not built");
    } else {
        const std::vector<std::string> dump{kalvexTool, "dump", path, "1", "--csv"};
        const std::vector<std::string> peerDump{peerTool, path, "1"};
        if (!RunToFile(dump, "bench-dump.csv") || !RunToFile(peerDump, "bench-peer.csv")) {
            std::printf("  a CSV program failed\n");
            AnyFailure = true;
        } else {
            auto lines = [](const char* file) {
                std::ifstream in(file, std::ios::binary);
                return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
            };
            if (lines("bench-dump.csv") != lines("bench-peer.csv")) {
                std::printf("  the CSV programs wrote different numbers of lines\n");
                AnyFailure = true;
            }
        }
        // Each run writes a new file: the outputs of the runs before are removed outside the
        // time, so that neither side's time holds the freeing of the last run's output pages
        // (some milliseconds for the large files), which a program writing its output once
        // does not pay.
        const auto removeOutputs = [] {
            fs::remove("bench-dump.csv");
            fs::remove("bench-peer.csv");
        };
        PairRow(what7, label,
                MeasurePair([&] { return RunToFile(dump, "bench-dump.csv"); },
                            [&] { return RunToFile(peerDump, "bench-peer.csv"); }, settings, removeOutputs),
                0.4, false);
        fs::remove("bench-dump.csv");
        fs::remove("bench-peer.csv");
    }

    // 6: peak resident memory of a whole session in a fresh process.
    const PeakResult peak = MeasurePeak(self, path, "bench-peak.xls");
    const PeakResult idle = MeasurePeak(self, "", "");
    fs::remove("bench-peak.xls");
    const long limitKiB = stream / 1024 + PeakAllowanceKiB;
    char peakText[32], limitText[32], floorText[48];
    std::snprintf(peakText, sizeof peakText, "%.1f MiB", peak.maxResidentKiB / 1024.0);
    std::snprintf(limitText, sizeof limitText, "%.1f MiB", limitKiB / 1024.0);
    std::snprintf(floorText, sizeof floorText, "(idle process: %.1f MiB)", idle.maxResidentKiB / 1024.0);
    const std::string what = "6 peak RSS open+read+100 writes+save";
    if (!peak.ran) {
        AnyFailure = true;
        Row(what, label, "FAILED", limitText, "-", "", peak.message);
    } else if (peak.pending) {
        Row(what, label, peakText, limitText, "-", "<= limit",
            std::string("partial: cell operations not built yet ") + floorText);
    } else {
        Row(what, label, peakText, limitText, RatioText(double(peak.maxResidentKiB) / limitKiB), "<= 1.00",
            std::string(peak.maxResidentKiB <= limitKiB ? "met " : "MISSED ") + floorText);
    }
}

// Returns the exit status for a wrong command line, so that main can write return Usage(). Status
// 1 is kept for failures during the measurements.
int Usage() {
    std::fprintf(stderr, "usage: kalvex-bench [--iterations N] [--min-time SECONDS] [--scratch DIR] FILE.xls...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Resolved to an absolute path before the chdir below, since the program starts itself again
    // for the memory case and looks for the other tools relative to this path.
    const std::string self = fs::canonical("/proc/self/exe").string();
    // The child modes come before the option loop, which would reject both names as unknown
    // options.
    if (argc == 2 && std::strcmp(argv[1], "--peak-idle") == 0) return RunIdleChild();
    if (argc == 4 && std::strcmp(argv[1], "--peak-child") == 0) return RunPeakChild(argv[2], argv[3]);

    TimingSettings settings;
    std::string scratch = ".";
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last, without its value, fails this test and falls through to the "--"
        // branch, which prints the usage.
        if (arg == "--iterations" && i + 1 < argc) {
            settings.iterations = std::atoi(argv[++i]);
            // atoi gives 0 for a text that is no number, so such a text is refused together with 0
            // and negative counts.
            if (settings.iterations <= 0) return Usage();
        } else if (arg == "--min-time" && i + 1 < argc) {
            settings.minSeconds = std::atof(argv[++i]);
        } else if (arg == "--scratch" && i + 1 < argc) {
            scratch = argv[++i];
        } else if (arg.rfind("--", 0) == 0) {
            return Usage();
        } else {
            std::error_code error;
            // Made absolute here because the working directory changes to the scratch directory
            // before the file is opened.
            const fs::path file = fs::absolute(arg, error);
            if (error || !fs::is_regular_file(file)) {
                std::fprintf(stderr, "kalvex-bench: no such file: %s\n", arg.c_str());
                return 2;
            }
            files.push_back(file.string());
        }
    }
    if (files.empty()) return Usage();
    std::error_code error;
    // The error is not looked at: if the directory could not be made, the chdir that follows fails
    // and reports it.
    fs::create_directories(scratch, error);
    // From here on the bare names such as bench-save.xls refer to the scratch directory.
    if (chdir(scratch.c_str()) != 0) {
        std::fprintf(stderr, "kalvex-bench: cannot enter %s: %s\n", scratch.c_str(), std::strerror(errno));
        return 2;
    }

    PrintMachine(settings);
    std::printf("ratio = Kalvex / other, medians; Kalvex with ParseMode 0\n");
    Row("case", "file", "Kalvex", "other", "ratio", "target", "");
    for (const std::string& file : files) BenchFile(file, self, settings);

    // 8: number texts, the same doubles both ways, per value.
    std::printf("\nnumbers: %d doubles with two decimals, of RK values and of every magnitude below 10^16\n",
                NumberTextCount);
    const std::vector<double> values = NumberTextValues(NumberTextCount);
    int64_t bytesNew = 0, bytesOld = 0;
    // Both ways run once before the timing. Equal byte totals are a quick check that they wrote
    // texts of the same overall length, not a comparison of the texts themselves.
    RealToTextAll(values, bytesNew);
    ToCharsTextAll(values, bytesOld);
    if (bytesNew != bytesOld) {
        std::printf("  the two ways wrote %lld and %lld bytes\n", static_cast<long long>(bytesNew),
                    static_cast<long long>(bytesOld));
        AnyFailure = true;
    }
    // Dividing by NumberTextCount gives the time per value: 2 ms for the 100000 values is shown as
    // 20.0 ns.
    PairRow("8 RealToText / to_chars with a precision", "numbers",
            MeasurePair([&] { return RealToTextAll(values, bytesNew); }, [&] { return ToCharsTextAll(values, bytesOld); },
                        settings),
            0.5, false, NumberTextCount);
    return AnyFailure ? 1 : 0;
}
