// SPDX-License-Identifier: MIT
// Looks through the captured log lines for secrets that must never be written there.
#include "support/secret_check.h"

#include <gtest/gtest.h>

namespace kova::test {

std::vector<std::string> LinesGivingAway(const LogCapture &log, const std::vector<std::string> &secrets) {
    std::vector<std::string> found;
    const std::vector<LogLine> lines = log.Lines();
    for (const std::string &secret : secrets) {
        if (secret.empty()) {
            continue;
        }
        for (const LogLine &line : lines) {
            // The line is named by priority and format only: printing it would
            // copy the secret into the test output too.
            if (line.text.find(secret) != std::string::npos) {
                found.push_back("a log line gives away a secret of " + std::to_string(secret.size()) +
                                " bytes: priority " + std::to_string(line.priority) + ", format \"" + line.format +
                                "\"");
            }
        }
    }
    return found;
}

void ExpectNoLogLineContains(const LogCapture &log, const std::vector<std::string> &secrets) {
    for (const std::string &finding : LinesGivingAway(log, secrets)) {
        ADD_FAILURE() << finding;
    }
}

}  // namespace kova::test
