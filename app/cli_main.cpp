// Entry of the command-line tool `kalvex`: hands the arguments to RunCli and exits with its
// status; running out of memory is reported as a refusal.
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "app/cli.h"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    try {
        const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        return kalvex::cli::RunCli(args, std::cout, std::cerr);
    } catch (const std::bad_alloc&) {
        std::cout.flush();
        std::cerr << "kalvex: out of memory\n";
        return kalvex::cli::ExitRefused;
    }
}
