// SPDX-License-Identifier: MIT
// Compares the captured log lines with the exact lines a call should have written.
#ifndef KOVA_TESTS_EXPECTED_LOG_H
#define KOVA_TESTS_EXPECTED_LOG_H

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace kova::test {

struct ExpectedLine {
    int priority;
    std::string source;
    std::string message;
};

// Every captured line, in order, has the expected priority, source and
// message, and a positive line number; no other line was written.
inline void ExpectLogLines(const LogCapture &log, const std::vector<ExpectedLine> &expected) {
    const std::vector<LogLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), expected.size()) << log.Dump();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i].priority, expected[i].priority) << log.Dump();
        EXPECT_EQ(lines[i].source, expected[i].source) << log.Dump();
        EXPECT_EQ(lines[i].message, expected[i].message) << log.Dump();
        EXPECT_GT(lines[i].line, 0) << log.Dump();
    }
}

}  // namespace kova::test

#endif  // KOVA_TESTS_EXPECTED_LOG_H
