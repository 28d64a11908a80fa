// Peak resident memory through a child process that reports its high-water mark.
#include "peak_memory.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "kalvex/workbook.h"
#include "kalvex_side.h"

// Measures memory by starting the program again as a child whose standard output is a pipe.
// MeasurePeak builds the arguments, spawns the child, drains the pipe to its end and then collects
// the exit status. In the child, RunPeakChild or RunIdleChild does the work and ends through
// Report, which prints the tagged figure. PeakTag and PendingStatus are the protocol between the
// two sides, so both must agree on them.
extern char** environ;

namespace bench {

namespace {

constexpr int PendingStatus = 3;
constexpr int WriteCount = 100;
constexpr int WriteGrid = 10;  // the writes go to the first 10 rows and columns

constexpr const char* PeakTag = "peak-kib ";

// The process's resident high-water mark in KiB, 0 when unknown.
long ResidentHighWaterKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // For a line such as "VmHWM:    5120 kB" the offset 6 skips the name, atol skips the blanks
    // and stops at the unit, giving 5120.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Ends the child: its high-water mark on standard output, then the status.
int Report(int status) {
    std::printf("%s%ld\n", PeakTag, ResidentHighWaterKiB());
    std::fflush(stdout);
    return status;
}

int Refuse(const char* step) {
    // Tested before the error is printed: a pending operation still reports its peak and exits
    // with 3, which the parent counts as a run.
    if (CellOperationPending()) return Report(PendingStatus);
    std::fprintf(stderr, "peak child: %s failed: %s\n", step, kalvex::LastError.c_str());
    return Report(1);
}

}  // namespace

int RunPeakChild(const std::string& file, const std::string& savePath) {
    if (!KalvexOpen(file)) return Refuse("xlsOpen");
    CellTally tally;
    if (!KalvexReadAll(tally)) return Refuse("xlsGetCell");
    const int32_t row0 = kalvex::xlsFirstRow(1);
    const int32_t col0 = kalvex::xlsFirstCol(1);
    for (int i = 0; i < WriteCount; ++i) {
        // Texts and numbers in turn, so that records change kind and size.
        const std::string value = i % 2 ? "written " + std::to_string(i) : std::to_string(i * 1.5);
        // Write 37 goes to row0 + 3 and col0 + 7 and, being odd, puts the text "written 37".
        if (kalvex::xlsPutCell(1, row0 + i / WriteGrid, col0 + i % WriteGrid, value) < 0)
            return Refuse("xlsPutCell");
    }
    if (kalvex::xlsSave(savePath) < 0) return Refuse("xlsSave");
    kalvex::xlsClose();
    return Report(0);
}

int RunIdleChild() { return Report(0); }

PeakResult MeasurePeak(const std::string& self, const std::string& file, const std::string& savePath) {
    PeakResult result;
    std::vector<std::string> args{self};
    if (file.empty()) {
        args.emplace_back("--peak-idle");
    } else {
        args.insert(args.end(), {"--peak-child", file, savePath});
    }
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        result.message = "pipe failed";
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must go before the loop below, or read would never see
    // the end of the pipe. Reading comes before waitpid so that a child with much output cannot
    // block on a full pipe.
    close(pipeEnds[1]);
    std::string output;
    char chunk[256];
    for (ssize_t got; spawned == 0 && (got = read(pipeEnds[0], chunk, sizeof chunk)) > 0;)
        output.append(chunk, static_cast<size_t>(got));
    close(pipeEnds[0]);
    if (spawned != 0) {
        result.message = "cannot start " + self;
        return result;
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) {
        result.message = "waitpid failed";
        return result;
    }
    // The last tag counts, so earlier output of the child does no harm. The figure is kept even
    // when the status then says the child failed.
    const size_t tag = output.rfind(PeakTag);
    if (tag != std::string::npos) result.maxResidentKiB = std::atol(output.c_str() + tag + std::strlen(PeakTag));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        result.ran = true;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == PendingStatus) {
        result.ran = true;
        result.pending = true;
    } else {
        result.message = "child failed";
    }
    return result;
}

}  // namespace bench
