// Runs a console program as a child process with scripted standard input, capturing its
// standard output either from a plain file or from a pseudo-terminal.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kalvex::test {

struct ProgramRun {
    std::string output;  // everything the program wrote to standard output
    int exitStatus = -1; // its exit status, or -1 when it did not exit normally
};

// Runs program in directory with input as its standard input (a file, not a terminal) and its
// standard output into a file.
ProgramRun RunProgram(const std::string& program, const std::string& directory,
                      const std::string& input);

// The same with standard output on a pseudo-terminal in raw mode, so bytes arrive untranslated.
// noColor is the value of NO_COLOR for the program, or nullptr to leave it unset.
ProgramRun RunProgramOnTerminal(const std::string& program, const std::string& directory,
                                const std::string& input, const char* noColor);

// The same with standard input and output both on a pseudo-terminal (raw mode, no echo), as a
// user at a terminal runs the program: each answer is typed once the program has been quiet
// for a moment, that is, waits at its prompt. environment holds variables set for the program
// (NO_COLOR is set, so the output has no colour sequences). Gives up after 30 seconds.
ProgramRun RunProgramTyping(const std::string& program, const std::string& directory,
                            const std::vector<std::string>& answers,
                            const std::vector<std::pair<std::string, std::string>>& environment);

// A fresh empty directory under the system's temporary directory.
std::string MakeTemporaryDirectory();
// Deletes a directory made by MakeTemporaryDirectory with everything in it.
void RemoveDirectory(const std::string& directory);

std::string ReadWholeFile(const std::string& path);  // empty when the file cannot be read

}  // namespace kalvex::test
