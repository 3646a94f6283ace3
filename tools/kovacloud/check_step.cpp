// SPDX-License-Identifier: MIT
// Builds the outcomes of checks and their report text.
#include "check_step.h"

#include <cstdio>
#include <utility>

#include "kovacore.h"

namespace kovacloud {

// Takes its strings by value and moves them into the Step, so a caller can pass temporaries
// without a copy.
Step Fail(std::string found, std::string cause, std::string action) {
    return {Verdict::kFail, std::move(found), std::move(cause), std::move(action)};
}

Step Ok(std::string found) { return {Verdict::kOk, std::move(found), "", ""}; }

// A warning rather than a failure, so the doctor counts only the step that really broke, not those
// that depend on it.
Step NotTried(const std::string &why) { return {Verdict::kWarn, "not tried", "needs " + why, ""}; }

std::string PlatformRecord() {
    const char *file = HLIBCErrorGetFile();
    char code[16];
    // Pads to at least four hex digits: a code of 0x2A becomes "0x002A".
    std::snprintf(code, sizeof(code), "0x%04X", static_cast<unsigned int>(HLIBCErrGet()));
    // With no file in the record, the location is left out and only the code remains.
    return std::string("platform error ") + code +
           (file != nullptr ? std::string(" at ") + file + ":" + std::to_string(HLIBCErrorGetLine())
                            : std::string());
}

std::string CauseText(const Step &step) {
    return step.cause + (step.action.empty() ? "" : "; do: " + step.action);
}

}  // namespace kovacloud
