// freexl-csv: FreeXL prints one worksheet's used range as CSV, the peer of `kalvex dump --csv`
// in the benchmark's whole-process case.
//   freexl-csv FILE [SHEET]     SHEET: the worksheet's number, from 1 (default 1)
// Fields are quoted as RFC 4180 does, lines end in CR LF; numbers in their shortest exact form,
// texts (and the dates FreeXL gives as texts) as they are, empty cells empty.
#include <freexl.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void AppendField(std::string& out, const char* text) {
    const size_t length = std::strlen(text);
    bool quote = false;
    for (size_t i = 0; i < length && !quote; ++i)
        quote = text[i] == ',' || text[i] == '"' || text[i] == '\r' || text[i] == '\n';
    if (!quote) {
        out.append(text, length);
        return;
    }
    out += '"';
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '"') out += '"';
        out += text[i];
    }
    out += '"';
}

void AppendNumber(std::string& out, double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: freexl-csv FILE [SHEET]\n");
        return 2;
    }
    const int sheet = argc == 3 ? std::atoi(argv[2]) : 1;
    const void* handle = nullptr;
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (freexl_open(argv[1], &handle) != FREEXL_OK || sheet < 1 ||
        freexl_select_active_worksheet(handle, static_cast<unsigned short>(sheet - 1)) != FREEXL_OK ||
        freexl_worksheet_dimensions(handle, &rows, &columns) != FREEXL_OK) {
        std::fprintf(stderr, "freexl-csv: %s: cannot read sheet %d\n", argv[1], sheet);
        freexl_close(handle);
        return 1;
    }
    std::string out;
    for (unsigned int row = 0; row < rows; ++row) {
        for (unsigned short col = 0; col < columns; ++col) {
            if (col > 0) out += ',';
            FreeXL_CellValue value;
            if (freexl_get_cell_value(handle, row, col, &value) != FREEXL_OK) continue;
            switch (value.type) {
                case FREEXL_CELL_INT: AppendNumber(out, value.value.int_value); break;
                case FREEXL_CELL_DOUBLE: AppendNumber(out, value.value.double_value); break;
                case FREEXL_CELL_TEXT:
                case FREEXL_CELL_SST_TEXT:
                case FREEXL_CELL_DATE:
                case FREEXL_CELL_DATETIME:
                case FREEXL_CELL_TIME: AppendField(out, value.value.text_value); break;
                default: break;
            }
        }
        out += "\r\n";
        if (out.size() >= (1 << 16)) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    freexl_close(handle);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
