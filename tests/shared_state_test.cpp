// The test environment: every test starts from the state of a fresh process, whatever the
// test before it left behind (a failed assertion returns before a test's own clean-up).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kalvex/cell_writer.h"
#include "kalvex/write_guards.h"
#include "kalvex/workbook.h"
#include "support/biff_builder.h"
#include "support/shared_state.h"

namespace kalvex::test {
namespace {

class ResetBeforeEachTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { ResetSharedState(); }
};

// Registered when the test program starts, before any test runs. A build with
// KALVEX_GUARD_SWITCHES switches off the write guard named by KALVEX_SWITCH_OFF_GUARD
// (tests/tools/switch_off_guards.sh), to show which tests need each guard.
const bool Registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ResetBeforeEachTest);
#ifdef KALVEX_GUARD_SWITCHES
    if (const char* name = std::getenv("KALVEX_SWITCH_OFF_GUARD"))
        for (int r = 0; r <= static_cast<int>(WriteRefusal::LastSheetCutBySave); ++r)
            if (std::string(WriteRefusalName(static_cast<WriteRefusal>(r))) == name) SwitchedOffGuard = static_cast<WriteRefusal>(r);
#endif
    return true;
}();

TEST(SharedState, EveryTestStartsFromAFreshProcesssState) {
    EXPECT_TRUE(Registered);
    EXPECT_EQ(ParseMode, 0);
    EXPECT_EQ(WorkbookStream.length, 0);
    EXPECT_EQ(SheetCount, 0);
    EXPECT_EQ(LastError, "");

    // What a test may leave behind: a setting, an open workbook, results of its operations.
    WorkbookBuilder book;
    book.sheet("S").row(0).rkInt(0, 1);
    ASSERT_GT(OpenStream(book.build().stream), 0);
    ParseMode = 1;
    Utf8Texts = true;
    GrowTables = true;
    xlsGetCell(1, 0, 5);
    EXPECT_EQ(xlsPutCell(1, 9, 0, "x"), -1);
    EXPECT_NE(LastWriteRefusal, WriteRefusal::None);
    ResetSharedState();
    EXPECT_EQ(ParseMode, 0);
    EXPECT_FALSE(Utf8Texts);
    EXPECT_FALSE(GrowTables);
    EXPECT_EQ(WorkbookStream.length, 0);
    EXPECT_EQ(SheetCount, 0);
    EXPECT_EQ(streamSize, 0);
    EXPECT_EQ(LastError, "");
    EXPECT_EQ(LastLookup.outcome, LookupOutcome::Refused);
    EXPECT_EQ(LastLookup.fault, LookupFault::None);
    EXPECT_EQ(LastWriteRefusal, WriteRefusal::None);
    EXPECT_EQ(CellLocation.CellRecordPos, 0);
    EXPECT_EQ(RecordBuffer[0], 0);
}

}  // namespace
}  // namespace kalvex::test
