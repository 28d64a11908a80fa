// Whole processes: fork, redirect, exec, wait.
#include "processes.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

// Forks a child that points its standard output at the file and replaces itself with argv[0], a
// path used without a PATH search, while the parent waits; a failed open (126), a failed exec
// (127), a signal or a failed fork all give false.
bool RunToFile(const std::vector<std::string>& argv, const std::string& outPath) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open("/dev/null", O_WRONLY);
        if (out < 0 || err < 0) _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bench
