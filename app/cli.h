// The command-line tool `kalvex` for scripts: info, get, dump and set on one workbook per run,
// a thin layer over the library's public operations. Results go to the output stream,
// messages to the error stream as "kalvex: FILE: CELL: message".
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kalvex::cli {

// Exit statuses.
constexpr int ExitSuccess = 0;
constexpr int ExitRefused = 1;  // the library (or the workbook) refused something
constexpr int ExitUsage = 2;    // the command line is wrong

// Runs one command; args are the program's arguments without the program name. Returns the
// exit status. Leaves no workbook open.
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kalvex::cli
