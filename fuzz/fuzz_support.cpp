// Fuzzing support: the scratch folder, the input file and the checks every target shares.
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include <unistd.h>

#include "kalvex/workbook.h"

namespace kalvex::fuzz {

namespace fs = std::filesystem;

// Gives the fuzz targets a place for their input and turns a broken expectation into an abort.
// ScratchFolder makes its folder on the first call and later calls return the same path.
// CheckedOpen opens a file and compares the result, LastError and the stream with what an open may
// leave behind. Failed checks go to Broken, which does not return, so code after a check can rely
// on it.
const std::string& ScratchFolder() {
    // Never destroyed, so that the exit handler that removes the folder can still name it.
    static const std::string* const folder = [] {
        std::error_code error;
        const fs::path base = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
        const fs::path path = base / ("kalvex-fuzz-" + std::to_string(getpid()));
        fs::create_directories(path, error);
        if (error) Broken("cannot create the scratch folder " + path.string());
        // The static is set by the time this runs, so the call inside only returns the path. An
        // abort skips exit handlers, so the folder stays after Broken.
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(ScratchFolder(), ignored);
        });
        return new std::string(path.string());
    }();
    return *folder;
}

void WriteInputFile(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing flushes what is still buffered, so the test after it also catches a write that fails
    // only then.
    out.close();
    if (!out) Broken("cannot write the input file " + path);
}

bool IsOpenMessage(const std::string& message) {
    static const std::set<std::string> messages = {
        // compound document reader
        "Cannot read file", "Bad sector size", "Workbook OLE directory entry not found",
        "Bad FAT index", "All BIFF8 data not loaded",
        // workbook stream parser
        "File not found", "BOF not found", "Not BIFF8 file", "Too many sheets",
        "File format read error", "File password required", "Password required",
        "Multiple SST records", "255 too small", "Unexpected end of file"};
    // This message goes on with varying text, so only its start is compared.
    return messages.count(message) != 0 || message.rfind("SST total mismatch ", 0) == 0;
}

void Broken(const std::string& what) {
    std::fprintf(stderr, "kalvex fuzz check failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

int32_t CheckedOpen(const std::string& path, uint16_t parseMode) {
    // The library's global ParseMode keeps this value after the call.
    ParseMode = parseMode;
    const int32_t result = xlsOpen(path);
    const std::string mode = " (ParseMode " + std::to_string(parseMode) + ")";
    if (result < 0) {
        // Both parts must hold: -2 with a known message is as broken as -1 with an unknown one.
        if (result != -1 || !IsOpenMessage(LastError))
            Broken("open failed with " + std::to_string(result) + " \"" + LastError + "\"" + mode);
        if (WorkbookStream.length != 0) Broken("a failed open kept a stream" + mode);
    } else {
        if (!LastError.empty()) Broken("open succeeded with \"" + LastError + "\"" + mode);
        // The limit follows GrowTables, so a caller must set it before this call and leave it
        // until the check is done.
        if (result > (GrowTables ? MaxGrownSheets : MaxSheets) || result != xlsSheetCount())
            Broken("open gave " + std::to_string(result) + " sheets" + mode);
        // The cell reading target copies this many bytes from the buffer, so the length must lie
        // between 0 and the buffer's size.
        if (WorkbookStream.length < 0 || static_cast<size_t>(WorkbookStream.length) > WorkbookStream.bytes.size())
            Broken("stream length outside its buffer" + mode);
    }
    return result;
}

}  // namespace kalvex::fuzz
