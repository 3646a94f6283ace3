// SPDX-License-Identifier: MIT
// Looks through the captured log lines for secrets that must never be written there.
#include "support/secret_check.h"

#include <gtest/gtest.h>

namespace kova::test {

void ExpectNoLogLineContains(const LogCapture& log, const std::vector<std::string>& secrets) {
    const std::vector<LogLine> lines = log.Lines();
    for (const std::string& secret : secrets) {
        if (secret.empty()) {
            continue;
        }
        for (const LogLine& line : lines) {
            // The line is named by priority and format only: printing it would
            // copy the secret into the test output too.
            if (line.text.find(secret) != std::string::npos) {
                ADD_FAILURE() << "a log line gives away a secret of " << secret.size()
                              << " bytes: priority " << line.priority << ", format \"" << line.format
                              << "\"";
            }
        }
    }
}

}  // namespace kova::test
