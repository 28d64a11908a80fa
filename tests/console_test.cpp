// Console primitives driven through pipes and a pseudo-terminal: line input with its cut at
// 126 characters and its end of input, fixed-width fields, colour and title sequences only on
// a terminal, and the fatal stop's message and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/console.h"

namespace kalvex {
namespace {

std::string ReadAvailable(int handle) {
    std::string text;
    char chunk[512];
    ssize_t got;
    while ((got = read(handle, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
    return text;
}

// Points the console at pipes: input fed from a string, output collected.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe(output_), 0);
        OutputHandle = output_[1];
        EndOfInput = false;
    }
    void TearDown() override {
        InputHandle = 0;
        OutputHandle = 1;
        EndOfInput = false;
        if (input_ >= 0) close(input_);
        if (output_[0] >= 0) close(output_[0]);
        if (output_[1] >= 0) close(output_[1]);
    }
    void Feed(const std::string& text) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(ends[1]);
        input_ = ends[0];
        InputHandle = input_;
    }
    std::string Output() {
        close(output_[1]);
        output_[1] = -1;
        return ReadAvailable(output_[0]);
    }
    int input_ = -1;
    int output_[2] = {-1, -1};
};

TEST_F(ConsoleTest, InputLineCutsEndsAndEchoes) {
    struct Case { std::string input; std::vector<std::string> lines; };
    const std::string x126(126, 'x');
    const Case cases[] = {
        {"  two  \r\nplain\n\n", {"  two  ", "plain", ""}},
        // The rest of an over-long line is discarded, the next line is read whole.
        {std::string(130, 'y') + "\nnext\n", {std::string(126, 'y'), "next"}},
        {x126 + "\r\n" + x126 + "z\n", {x126, x126}},
        // A CR not before the LF is part of the line.
        {"a\rb\n", {"a\rb"}},
        // A last line without its line end still counts; then the input has ended.
        {"last", {"last", "", ""}},
        {"", {"", ""}},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        Feed(c.input);
        std::string echo;
        for (const auto& expected : c.lines) {
            EXPECT_EQ(InputLine(), expected) << c.input.substr(0, 20);
            echo += expected + "\r\n";
        }
        EXPECT_EQ(Output(), echo) << c.input.substr(0, 20);
    }
}

TEST_F(ConsoleTest, EndOfInputStaysEnded) {
    Feed("");
    EXPECT_EQ(InputLine(), "");
    EXPECT_TRUE(EndOfInput);
    close(input_);
    Feed("later\n");  // the dialogue backs out of every level rather than read on
    EXPECT_EQ(InputLine(), "");
}

TEST_F(ConsoleTest, PrintPrimitivesWriteBytesAsTheyAre) {
    PrintText("");
    PrintText(std::string("\x00\xff\x80", 3));
    PrintLineEnd();
    struct Case { std::string text, field; };
    const Case cases[] = {
        {"abc", "abc        "},
        {"Exactly 11c", "Exactly 11c"},
        {"Twelve chars", "Twelve char"},
        {"twenty characters!!!", "twenty char"},
        {"", "           "},
    };
    std::string expected = std::string("\x00\xff\x80", 3) + "\r\n";
    for (const auto& c : cases) {
        PrintField(c.text);
        expected += c.field;
    }
    EXPECT_EQ(Output(), expected);
}

TEST_F(ConsoleTest, NoControlSequencesIntoAPipe) {
    ::unsetenv("NO_COLOR");
    SetTextColor(14, 0);
    SetWindowTitle("Kalvex 1.3");
    ResetTextColor();
    EXPECT_EQ(Output(), "");
}

// Output on a pseudo-terminal: colours as SGR sequences unless NO_COLOR is set, the title always.
class TerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave_, 0);
        OutputHandle = slave_;
        const char* old = std::getenv("NO_COLOR");
        hadNoColor_ = old != nullptr;
        if (hadNoColor_) oldNoColor_ = old;
    }
    void TearDown() override {
        OutputHandle = 1;
        if (hadNoColor_)
            ::setenv("NO_COLOR", oldNoColor_.c_str(), 1);
        else
            ::unsetenv("NO_COLOR");
        close(slave_);
        close(master_);
    }
    // What reached the terminal, up to a marker written after it.
    std::string Written() {
        PrintText("|");
        std::string text;
        char byte;
        while (read(master_, &byte, 1) == 1 && byte != '|') text += byte;
        return text;
    }
    int master_ = -1, slave_ = -1;
    bool hadNoColor_ = false;
    std::string oldNoColor_;
};

TEST_F(TerminalTest, ConsoleColoursBecomeSgrSequences) {
    struct Case { int foreground, background; const char* sequence; };
    const Case cases[] = {
        {7, 0, "\x1b[37;40m"},   {10, 0, "\x1b[92;40m"}, {11, 0, "\x1b[96;40m"},
        {14, 0, "\x1b[93;40m"},  {7, 1, "\x1b[37;44m"},  {12, 9, "\x1b[91;104m"},
        {1, 15, "\x1b[34;107m"}, {4, 6, "\x1b[31;43m"},
    };
    for (const char* noColor : {static_cast<const char*>(nullptr), ""}) {
        if (noColor)
            ::setenv("NO_COLOR", noColor, 1);
        else
            ::unsetenv("NO_COLOR");
        for (const auto& c : cases) {
            SetTextColor(c.foreground, c.background);
            EXPECT_EQ(Written(), c.sequence) << c.foreground << "," << c.background;
        }
    }
    ResetTextColor();
    EXPECT_EQ(Written(), "\x1b[0m");
}

TEST_F(TerminalTest, NoColorLeavesOnlyTheTitle) {
    ::setenv("NO_COLOR", "1", 1);
    SetTextColor(14, 0);
    ResetTextColor();
    SetWindowTitle("Kalvex 1.3");
    EXPECT_EQ(Written(), "\x1b]0;Kalvex 1.3\x07");
}

TEST(FatalErrorTest, MessageOnStandardErrorAndStatus) {
    const char* messages[] = {"Library not found  ", "Function not found ", "Insufficient memory",
                              "Array index error  ", "Resource not found "};
    for (int32_t n = 0; n < 5; ++n)
        EXPECT_EXIT(FatalError(n), ::testing::ExitedWithCode(n + 1),
                    std::string("^Kalvex: ") + messages[n] + "\n$")
            << n;
}

}  // namespace
}  // namespace kalvex
