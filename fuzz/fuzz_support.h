// Fuzzing support shared by the libFuzzer targets: hands an input to the library as a file
// (the library opens workbooks by name only), knows the messages an open may end with, and
// stops the run loudly when the library breaks one of its promises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kalvex::fuzz {

// A folder of this process's own (in /dev/shm when it exists), removed at exit.
const std::string& ScratchFolder();

// Writes the bytes to path, replacing the file; aborts when that fails.
void WriteInputFile(const std::string& path, const uint8_t* data, size_t size);

// True for every message xlsOpen may leave: the compound reader's and the parser's.
bool IsOpenMessage(const std::string& message);

// Prints what was broken and aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] void Broken(const std::string& what);

// xlsOpen under a ParseMode, checked: a sheet count of 0..31 with LastError empty, or -1 with
// one of the open messages.
int32_t CheckedOpen(const std::string& path, uint16_t parseMode);

}  // namespace kalvex::fuzz
