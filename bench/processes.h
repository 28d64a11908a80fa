// Whole processes for the benchmark: a program run with its standard output in a file.
#pragma once

#include <string>
#include <vector>

namespace bench {

// Runs argv[0] with the arguments after it (spawned, as a shell starts a program), standard
// output into outPath, standard error to /dev/null; true when it exits with status 0.
bool RunToFile(const std::vector<std::string>& argv, const std::string& outPath);

}  // namespace bench
