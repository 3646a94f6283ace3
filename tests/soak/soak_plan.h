// SPDX-License-Identifier: MIT
// An episode of the soak as its seed draws it: the processes, threads and calls, the key file it starts from and
// the faults it meets, each at its moment.
#ifndef KOVA_TESTS_SOAK_SOAK_PLAN_H
#define KOVA_TESTS_SOAK_SOAK_PLAN_H

#include <cstdint>
#include <string>
#include <vector>

#include "soak/soak_journal.h"

namespace kova::soak {

enum class FaultKind {
    kRevoke,       // the server takes the key away
    kNewKeyTwice,  // the server issues the device a new key, twice
    kStatus500,    // answers 500 for a while
    kNotJson,      // answers what is not JSON for a while
    kStall,        // keeps silent past the exchange's time-out (short time-outs only)
    kClose,        // closes without answering for a while
    kReset,        // resets the connection in the middle of the body for a while
    kTrickle,      // trickles the body for a while
    kKill,         // SIGKILL of a worker process
    kDiskFull,     // the key file's file system is full for a while
    kReadOnly,     // the key file's file system is read-only for a while
    kCount
};

const char *FaultName(FaultKind kind);

struct PlannedFault {
    int atMs = 0;
    FaultKind kind = FaultKind::kRevoke;
    int forMs = 0;      // how long it lasts (0: a single event)
    int process = 0;    // the target of a kill
    bool once = false;  // a server fault for one request only
};

// The key file an episode starts from.
enum class StartState {
    kNoFile,
    kCurrentKey,  // a key the server accepts
    kRevokedKey,  // a key the server has revoked
    kEmptyKey,    // key=""
    kPadded,      // no key, but another entry that puts a new key line across a page boundary
    kCount
};

const char *StartStateName(StartState state);

struct Plan {
    std::uint64_t seed = 0;
    bool sharedLibrary = true;  // the shipped .so in its fixed paths; else the archive with short time-outs
    int processes = 1;
    int threads = 1;
    int opsPerThread = 4;
    int signalEveryMs = 0;
    ToolMode tool = ToolMode::kLogoutOnly;
    StartState start = StartState::kNoFile;
    std::vector<PlannedFault> faults;

    std::string Describe() const;
};

// The plan of the episode with this seed. withRoot: faults of the file
// system are possible. libraryTool: the account tool may use the library.
Plan DrawPlan(std::uint64_t seed, bool withRoot, bool libraryTool);

}  // namespace kova::soak

#endif  // KOVA_TESTS_SOAK_SOAK_PLAN_H
