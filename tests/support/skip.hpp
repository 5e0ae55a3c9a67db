// Skipping a test that needs what the machine may lack (root, network
// namespaces, nft) without hiding that it did not run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace testsupport {

// A binary's exit status when it skipped a test and failed none: ctest's
// SKIP_RETURN_CODE for every test (support/skip_main.cpp).
inline constexpr int kSkipped = 77;

// True when the environment says this machine can build the namespace labs
// (TOVRIK_LAB=required: ./test.sh sets it when it runs as root with ip and
// nft): a test that then cannot build its lab fails instead of skipping.
inline bool LabRequired() {
  const char* v = std::getenv("TOVRIK_LAB");
  return v && std::strcmp(v, "required") == 0;
}

}  // namespace testsupport

// Skips the current test because its lab cannot be built (`why`), or fails
// it where the lab is required. Use where GTEST_SKIP() would go: in a test's
// body or SetUp().
#define TOVRIK_SKIP_LAB(why)                                                          \
  do {                                                                                \
    if (::testsupport::LabRequired()) {                                               \
      FAIL() << (why) << " (TOVRIK_LAB=required: this machine should build the lab)"; \
    }                                                                                 \
    GTEST_SKIP() << (why);                                                            \
  } while (0)
