// SPDX-License-Identifier: MIT
// Skips a test that needs root when the process runs as a plain user, with the one reason every such test gives.
#ifndef KOVA_TESTS_SUPPORT_NEEDS_ROOT_H
#define KOVA_TESTS_SUPPORT_NEEDS_ROOT_H

#include <gtest/gtest.h>
#include <unistd.h>

// In a test body or a fixture's SetUp: unless the effective user is root,
// ends it there and marks the test skipped. Header-only, so that the programs
// without the common support (the platform and allocation suites) use it too;
// one reason for all, so that a plain user's run reports every root-only test
// the same way.
#define KOVA_SKIP_UNLESS_ROOT()           \
    do {                                  \
        if (::geteuid() != 0) {           \
            GTEST_SKIP() << "needs root"; \
        }                                 \
    } while (false)

namespace kova::test {

// A fixture whose every test needs root.
class RootOnlyTest : public ::testing::Test {
protected:
    void SetUp() override { KOVA_SKIP_UNLESS_ROOT(); }
};

}  // namespace kova::test

#endif  // KOVA_TESTS_SUPPORT_NEEDS_ROOT_H
