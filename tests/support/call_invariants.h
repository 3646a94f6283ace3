// SPDX-License-Identifier: MIT
// What every library call must leave as it found it: descriptors, ids, the key-file lock, the lock mutex, secrets.
#ifndef KOVA_TESTS_SUPPORT_CALL_INVARIANTS_H
#define KOVA_TESTS_SUPPORT_CALL_INVARIANTS_H

#include <string>
#include <vector>

#include "support/process_state.h"

namespace kova::test {

// Made just before a call: it takes the snapshot of the open descriptors and
// of the ids that the call must give back unchanged. Both snapshots close
// the process's kept connection first (the programs that use this link the
// library's internals).
class CallInvariants {
public:
    // keyFile: the file whose flock must be free after the call; lockProbe: a
    // scratch path (not under test) for the check that the process's lock
    // mutex is free.
    CallInvariants(std::string keyFile, std::string lockProbe);

    // Every invariant the call broke, each as "what happened; ", or "" when
    // all hold. secretFindings are the caller's own findings of log lines
    // that gave a secret away (how it looks depends on how the program
    // captures its log); each becomes one entry.
    std::string Broken(const std::vector<std::string> &secretFindings = {}) const;

private:
    std::string keyFile_;
    std::string lockProbe_;
    std::vector<std::string> descriptors_;
    ProcessIds ids_;
};

}  // namespace kova::test

#endif  // KOVA_TESTS_SUPPORT_CALL_INVARIANTS_H
