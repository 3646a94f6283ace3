// SPDX-License-Identifier: MIT
// One check's outcome, as the doctor reports it and a command names a cause.
#ifndef KOVA_TOOLS_KOVACLOUD_CHECK_STEP_H
#define KOVA_TOOLS_KOVACLOUD_CHECK_STEP_H

#include <string>

namespace kovacloud {

enum class Verdict { kOk, kWarn, kFail };

// One check's outcome: what was found and, for a failure or a warning, the
// cause in a sentence and what to do.
struct Step {
    Verdict verdict = Verdict::kOk;
    std::string found;
    std::string cause;
    std::string action;
    // The cause is a time-out: running the doctor would wait as long again.
    bool waitedOut = false;
};

// "cause; do: action" for a report line, or the cause alone.
std::string CauseText(const Step &step);

Step Fail(std::string found, std::string cause, std::string action);
Step Ok(std::string found);
// A step that could not run before the one it needs succeeded.
Step NotTried(const std::string &why);

// The platform's last error record ("platform error 0x.... at FILE:LINE").
std::string PlatformRecord();

}  // namespace kovacloud

#endif  // KOVA_TOOLS_KOVACLOUD_CHECK_STEP_H
