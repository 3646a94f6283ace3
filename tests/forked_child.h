// SPDX-License-Identifier: MIT
// What the id-changing tests do inside their forked children: collect findings and switch to the ids under test.
#ifndef KOVA_TESTS_FORKED_CHILD_H
#define KOVA_TESTS_FORKED_CHILD_H

#include <grp.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/child_process.h"
#include "support/process_state.h"

namespace kova::test {

// What a child found, one line per failed check; empty when all held.
class Findings {
public:
    void Expect(bool held, const std::string &what) {
        if (!held)
            text_ += what + "\n";
    }
    // Marks the whole child run as not applicable on this machine.
    void Skip(const std::string &why) { text_ = kSkipMark + why; }
    const std::string &text() const { return text_; }

    static constexpr const char *kSkipMark = "skip: ";

private:
    std::string text_;
};

// Runs checks in a forked child (bounded as RunInChild is) and reports what
// they found.
inline ChildOutcome RunChecksInChild(const std::function<void(Findings &)> &checks) {
    return RunInChild([&checks] {
        Findings findings;
        checks(findings);
        return findings.text();
    });
}

// The child found that it could not set up the ids it needs here.
inline bool Skipped(const ChildOutcome &outcome) { return outcome.report.rfind(Findings::kSkipMark, 0) == 0; }

// The unprivileged account the children switch to.
inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

// For a child that starts as root: a root daemon running with lowered
// effective ids; real and saved ids stay 0.
inline bool LowerEffectiveIds() {
    return ::setresgid(static_cast<gid_t>(-1), kNobodyGid, static_cast<gid_t>(-1)) == 0 &&
           ::setresuid(static_cast<uid_t>(-1), kNobodyUid, static_cast<uid_t>(-1)) == 0;
}

// For a child that starts as root: a plain unprivileged process, with no id 0 left.
inline bool BecomeNobody() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobodyGid, kNobodyGid, kNobodyGid) == 0 &&
           ::setresuid(kNobodyUid, kNobodyUid, kNobodyUid) == 0;
}

// For a child: removes the calling thread's capability to set arbitrary
// group ids, so that only the real and saved group ids can be taken there.
// Capabilities, like ids, belong to a thread; the run-as-root scope changes
// the ids of its own thread alone, so the other threads of the process
// (ThreadSanitizer's, an emulator's) keep theirs and change nothing.
inline bool DropSetgidCapability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    const __u32 bit = 1u << CAP_SETGID;
    data[0].effective &= ~bit;
    data[0].permitted &= ~bit;
    data[0].inheritable &= ~bit;
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace kova::test

#endif  // KOVA_TESTS_FORKED_CHILD_H
