// SPDX-License-Identifier: MIT
// Fails a test when a captured log line gives away a secret such as an API key.
#ifndef KOVA_TESTS_SUPPORT_SECRET_CHECK_H
#define KOVA_TESTS_SUPPORT_SECRET_CHECK_H

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace kova::test {

// Adds a test failure for every line captured in log whose text contains one
// of secrets. Empty secrets are ignored: they would match every line.
void ExpectNoLogLineContains(const LogCapture &log, const std::vector<std::string> &secrets);

// The same check for code that cannot use GoogleTest assertions (a forked
// child): one description per offending line, without the secret itself.
std::vector<std::string> LinesGivingAway(const LogCapture &log, const std::vector<std::string> &secrets);

}  // namespace kova::test

#endif  // KOVA_TESTS_SUPPORT_SECRET_CHECK_H
