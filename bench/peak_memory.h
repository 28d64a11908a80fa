// Peak resident memory of the whole life of one workbook (open, read every cell, 100 writes,
// save), measured in a fresh process of this program so that nothing the benchmark did before
// counts. The child reports its own high-water mark (VmHWM of /proc/self/status) on a pipe:
// the maxima of getrusage and wait4 also hold the resident size of the process image the
// child replaced at exec, here the whole benchmark's.
#pragma once

#include <string>

namespace bench {

struct PeakResult {
    bool ran = false;       // the child ran and ended normally
    bool pending = false;   // cell reading or writing is not built into the library yet
    long maxResidentKiB = 0;
    std::string message;    // why it did not run
};

// Starts this program (self) again with --peak-child FILE SAVEPATH, or with --peak-idle when
// file is empty (the floor: a process of this program that does nothing).
PeakResult MeasurePeak(const std::string& self, const std::string& file, const std::string& savePath);

// The child's work. Exit status 0 when done, 3 when a cell operation is pending, 1 otherwise.
int RunPeakChild(const std::string& file, const std::string& savePath);
// The floor: a child that reports at once.
int RunIdleChild();

}  // namespace bench
