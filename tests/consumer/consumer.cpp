// A program that uses the Kalvex library as any other project would, from outside its source
// tree: lists the sheets of a workbook, reads two cells, writes two, saves under a new name and
// reads the saved workbook back. The consumer check builds it with find_package, with
// add_subdirectory and with pkg-config, and compares what each prints.
//   consumer IN.xls OUT.xls
#include <cstdio>
#include <string>

#include "kalvex/workbook.h"

namespace {

int Refused(const char* what) {
    std::fprintf(stderr, "consumer: %s: %s\n", what, kalvex::LastError.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kalvex;
    if (argc != 3) {
        std::fprintf(stderr, "usage: consumer IN.xls OUT.xls\n");
        return 2;
    }
    const int32_t sheets = xlsOpen(argv[1]);
    if (sheets < 0) return Refused(argv[1]);
    for (int32_t sheet = 1; sheet <= sheets; ++sheet)
        std::printf("sheet %d '%s' rows %d-%d columns %d-%d\n", sheet, xlsSheetName(sheet).c_str(),
                    xlsFirstRow(sheet), xlsLastRow(sheet), xlsFirstCol(sheet), xlsLastCol(sheet));
    std::printf("C3 '%s', Text!B2 '%s'\n", xlsGetCell(1, 2, 2).c_str(), xlsGetCell(2, 1, 1).c_str());

    if (xlsPutCell(1, 2, 2, "42") < 0) return Refused("C3=42");
    if (xlsPutCell(2, 1, 1, "written by a consumer") < 0) return Refused("Text!B2");
    if (xlsSave(argv[2]) < 0) return Refused(argv[2]);
    xlsClose();

    if (xlsOpen(argv[2]) != sheets) return Refused(argv[2]);
    std::printf("saved: C3 '%s', Text!B2 '%s'\n", xlsGetCell(1, 2, 2).c_str(),
                xlsGetCell(2, 1, 1).c_str());
    xlsClose();
    return 0;
}
