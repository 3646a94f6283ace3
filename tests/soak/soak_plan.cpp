// SPDX-License-Identifier: MIT
// Draws an episode of the soak from its seed.
#include "soak/soak_plan.h"

#include <algorithm>
#include <random>

namespace kova::soak {

// The enumerator's value is the array index, so a new kind needs its name at the same position
// here. kCount is a bound for drawing, not a kind, and must not be passed in.
const char *FaultName(FaultKind kind) {
    static const char *const names[] = {"revoke", "new-key-twice", "status-500", "not-json",  "stall",    "close",
                                        "reset",  "trickle",       "kill",       "disk-full", "read-only"};
    return names[static_cast<int>(kind)];
}

const char *StartStateName(StartState state) {
    static const char *const names[] = {"no-file", "current-key", "revoked-key", "empty-key", "padded"};
    return names[static_cast<int>(state)];
}

std::string Plan::Describe() const {
    std::string text =
        std::string(sharedLibrary ? "shared library" : "archive") + ", " + std::to_string(processes) + "x" +
        std::to_string(threads) + " x " + std::to_string(opsPerThread) + " calls, start " + StartStateName(start) +
        ", tool " + ToolModeName(tool) +
        (signalEveryMs > 0 ? ", signals every <" + std::to_string(signalEveryMs) + " ms" : "") + ", faults:";
    for (const PlannedFault &fault : faults) {
        // A fault reads as name@start, then +duration, #process or (once) where they apply:
        // "close@120+80" lasts 80 ms from 120 ms, and "kill@300#1" hits process 1.
        text += std::string(" ") + FaultName(fault.kind) + "@" + std::to_string(fault.atMs);
        if (fault.forMs > 0)
            text += "+" + std::to_string(fault.forMs);
        if (fault.kind == FaultKind::kKill)
            text += "#" + std::to_string(fault.process);
        if (fault.once)
            text += "(once)";
    }
    if (faults.empty())
        text += " none";
    return text;
}

// All choices come from one generator in a fixed order, so the same seed and flags give the same
// plan. Adding, removing or moving a draw changes what existing seeds produce from that point on.
Plan DrawPlan(std::uint64_t seed, bool withRoot, bool libraryTool) {
    std::mt19937_64 random(seed);
    // Yields 0 to n - 1, and n must be positive. The standard fixes the output of mt19937_64 but
    // not that of its distributions, so the plain remainder keeps draws equal across standard
    // libraries.
    const auto below = [&random](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };
    Plan plan;
    plan.seed = seed;
    plan.sharedLibrary = below(2) == 0;
    // Mostly small, so that an episode takes about a second; now and then the
    // full 8 x 8.
    const auto size = [&below]() {
        const int roll = below(16);
        // Of 16 rolls, 0 gives 8, 1 and 2 give 4 to 7, and the other 13 give 1 to 3.
        return roll == 0 ? 8 : roll < 3 ? 4 + below(4) : 1 + below(3);
    };
    plan.processes = size();
    plan.threads = size();
    plan.opsPerThread = 2 + below(5);
    // Caps the total work: 5 x 4 is 20 threads, so each makes 2 or 3 calls instead of up to 6.
    if (plan.processes * plan.threads > 16)
        plan.opsPerThread = 2 + below(2);
    plan.signalEveryMs = below(3) == 0 ? 2 + below(20) : 0;
    plan.tool =
        libraryTool ? static_cast<ToolMode>(below(static_cast<int>(ToolMode::kCount))) : ToolMode::kLogoutOnly;
    plan.start = static_cast<StartState>(below(static_cast<int>(StartState::kCount)));
    if (!withRoot && plan.start == StartState::kPadded)
        plan.start = StartState::kNoFile;

    const int faultCount = below(4);
    for (int i = 0; i < faultCount; ++i) {
        PlannedFault fault;
        fault.kind = static_cast<FaultKind>(below(static_cast<int>(FaultKind::kCount)));
        // The shipped library waits 30 s for a silent server: no stall there.
        if (fault.kind == FaultKind::kStall && plan.sharedLibrary)
            fault.kind = FaultKind::kClose;
        // Replaced before the switch, so the substitute is treated as a revoke and gets no
        // duration.
        if (!withRoot && (fault.kind == FaultKind::kDiskFull || fault.kind == FaultKind::kReadOnly))
            fault.kind = FaultKind::kRevoke;
        fault.atMs = below(400);
        switch (fault.kind) {
            case FaultKind::kStatus500:
            case FaultKind::kNotJson:
            case FaultKind::kStall:
            case FaultKind::kClose:
            case FaultKind::kReset:
            case FaultKind::kTrickle:
                fault.once = below(2) == 0;
                // A fault has either the once flag or a duration of 50 to 299 ms, not both.
                fault.forMs = fault.once ? 0 : 50 + below(250);
                break;
            case FaultKind::kDiskFull:
            case FaultKind::kReadOnly:
                // Overrides the start drawn above with an earlier one, 0 to 149 ms.
                fault.atMs = below(150);
                fault.forMs = 100 + below(400);
                break;
            case FaultKind::kKill:
                // A zero-based index, which relies on the process count being drawn already.
                fault.process = below(plan.processes);
                break;
            default:
                break;
        }
        plan.faults.push_back(fault);
    }
    // A padded key file is there to meet a full disk at the first write.
    if (plan.start == StartState::kPadded && below(2) == 0)
        plan.faults.push_back({0, FaultKind::kDiskFull, 200 + below(300), 0, false});
    // The extra disk-full fault is appended last but starts at 0 ms, so sorting by start time is
    // what brings it forward.
    std::sort(plan.faults.begin(), plan.faults.end(),
              [](const PlannedFault &a, const PlannedFault &b) { return a.atMs < b.atMs; });
    return plan;
}

}  // namespace kova::soak
