// The main of every GoogleTest binary here. It runs the tests as
// GoogleTest's own main does and tells ctest which runs were whole: a binary
// that skipped a test and failed none exits with kSkipped, and ctest
// (SKIP_RETURN_CODE) lists it as skipped rather than passed. The skips and
// their reasons are in its output ("[  SKIPPED ]"); scripts/skips.py lists
// them after a ctest run.
#include "support/skip.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (status == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) {
    return testsupport::kSkipped;
  }
  return status;
}
