// Shared state between tests: the library keeps one workbook and its settings at module level,
// so a test that fails half-way (or sets a setting and returns early) would leave them to the
// next test in the same process. ResetSharedState puts all of it back to what a fresh process
// has; the test environment calls it before every test.
#pragma once

namespace kalvex::test {

// Every setting at its default, no workbook open, the tables, the record buffer, the last
// lookup's and the last write's results and what lookups remembered all empty.
void ResetSharedState();

}  // namespace kalvex::test
