// SPDX-License-Identifier: MIT
// Tests that the core stand-in leaves no copy of a secret in the memory it frees.
#include <sys/wait.h>

#include "platform/platform_test_support.h"

namespace kova::platform_test {
namespace {

using namespace std::chrono_literals;

TEST(SecretWipingTest, NoBlockTheStandInFreesHoldsACopyOfASecret) {
    // Key files, hash values and trimmed text, in a program whose free scans
    // every block it is given.
    TempDir dir;
    const fs::path report = dir.path() / "report";
    const int status = RunProgram(
        {KOVA_PLATFORM_KEY_VALUE_TOOL, "freed-copies", dir.path().string(), "SECRET-KEY-TEXT-0123456789"}, 30s,
        report);
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(report);
    if (ReadFile(report) == "unsupported\n") {
        GTEST_SKIP() << "a sanitizer's allocator takes the place of the scanning free";
    }
    EXPECT_EQ(ReadFile(report), "0\n") << "freed blocks that held the secret";
}

}  // namespace
}  // namespace kova::platform_test
