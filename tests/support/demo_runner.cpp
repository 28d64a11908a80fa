// Child-process runner for the console tests: the program reads a scripted input from a
// temporary file and writes into another temporary file or into a pseudo-terminal, so that
// no pipe between parent and child can fill up and block either side.
#include "support/demo_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kalvex::test {

namespace {

// An unnamed temporary file holding text, positioned at its start.
int TemporaryFileWith(const std::string& text) {
    FILE* file = std::tmpfile();
    if (file == nullptr) throw std::runtime_error("tmpfile failed");
    const int handle = dup(fileno(file));
    std::fclose(file);
    if (!text.empty() && write(handle, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("writing the scripted input failed");
    lseek(handle, 0, SEEK_SET);
    return handle;
}

std::string ReadAll(int handle) {
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(handle, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // a pseudo-terminal master reports EIO once the child is gone
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}

// In the child: working directory, descriptors, environment, then the program itself.
[[noreturn]] void StartChild(const std::string& program, const std::string& directory,
                             int input, int output, const char* noColor) {
    if (chdir(directory.c_str()) != 0) _exit(126);
    dup2(input, 0);
    dup2(output, 1);
    if (noColor != nullptr)
        setenv("NO_COLOR", noColor, 1);
    else
        unsetenv("NO_COLOR");
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

int WaitFor(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProgramRun RunProgram(const std::string& program, const std::string& directory,
                      const std::string& input) {
    const int in = TemporaryFileWith(input);
    const int out = TemporaryFileWith("");
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) StartChild(program, directory, in, out, nullptr);
    ProgramRun run;
    run.exitStatus = WaitFor(child);
    lseek(out, 0, SEEK_SET);
    run.output = ReadAll(out);
    close(in);
    close(out);
    return run;
}

namespace {

// Starts the program with standard output on a new pseudo-terminal in raw mode, so bytes
// arrive untranslated, and standard input on the file `input` or (-1) on the terminal too.
// Gives the terminal's master side, which the caller reads and closes.
int StartOnTerminal(const std::string& program, const std::string& directory, int input,
                    const std::vector<std::pair<std::string, std::string>>& environment,
                    const char* noColor, pid_t& child) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    const std::string slaveName = ptsname(master);
    child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        close(master);
        setsid();
        const int slave = open(slaveName.c_str(), O_RDWR);
        if (slave < 0) _exit(125);
        termios mode{};
        tcgetattr(slave, &mode);
        cfmakeraw(&mode);
        tcsetattr(slave, TCSANOW, &mode);
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        StartChild(program, directory, input < 0 ? slave : input, slave, noColor);
    }
    return master;
}

}  // namespace

ProgramRun RunProgramOnTerminal(const std::string& program, const std::string& directory,
                                const std::string& input, const char* noColor) {
    const int in = TemporaryFileWith(input);
    pid_t child = 0;
    const int master = StartOnTerminal(program, directory, in, {}, noColor, child);
    ProgramRun run;
    run.output = ReadAll(master);
    run.exitStatus = WaitFor(child);
    close(master);
    close(in);
    return run;
}

ProgramRun RunProgramTyping(const std::string& program, const std::string& directory,
                            const std::vector<std::string>& answers,
                            const std::vector<std::pair<std::string, std::string>>& environment) {
    pid_t child = 0;
    const int master = StartOnTerminal(program, directory, -1, environment, "1", child);
    constexpr int QuietMilliseconds = 250;
    constexpr int GiveUpMilliseconds = 30000;
    ProgramRun run;
    size_t next = 0;
    for (int waited = 0; waited < GiveUpMilliseconds;) {
        pollfd poll_master{master, POLLIN, 0};
        const int ready = poll(&poll_master, 1, QuietMilliseconds);
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0) {
            char chunk[4096];
            const ssize_t got = read(master, chunk, sizeof chunk);
            if (got <= 0) break;  // EIO: the program has ended
            run.output.append(chunk, static_cast<size_t>(got));
            continue;
        }
        waited += QuietMilliseconds;
        if (next < answers.size()) {
            const std::string typed = answers[next++] + "\n";
            if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) break;
        }
    }
    // The program has ended or has had its time: a moment to exit, then it is stopped.
    for (int tries = 0; tries < 200; ++tries) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            close(master);
            return run;
        }
        usleep(10000);
    }
    kill(child, SIGKILL);
    WaitFor(child);
    close(master);
    return run;
}

std::string MakeTemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kalvex-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void RemoveDirectory(const std::string& directory) {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace kalvex::test
