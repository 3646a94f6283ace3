// SPDX-License-Identifier: MIT
// Snapshots of what a library call must leave as it found it: ids, open descriptors and the key-file lock.
#ifndef KOVA_TESTS_SUPPORT_PROCESS_STATE_H
#define KOVA_TESTS_SUPPORT_PROCESS_STATE_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kova::test {

// Real, effective and saved user and group ids of the process.
struct ProcessIds {
    uid_t realUid = 0, effectiveUid = 0, savedUid = 0;
    gid_t realGid = 0, effectiveGid = 0, savedGid = 0;

    bool operator==(const ProcessIds &other) const;
    bool operator!=(const ProcessIds &other) const { return !(*this == other); }
    std::string Describe() const;
};
ProcessIds CurrentIds();

// The descriptors open in this process, as "number -> target" lines, sorted.
std::vector<std::string> OpenDescriptors();

// Whether Lock on scratchPath (any file path other than ones under test) and
// the paired Unlock complete in a forked child within limit: false when the
// process mutex was left held by one of this process's threads.
bool LockMutexIsFree(const std::string &scratchPath, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Whether a new open file description of path gets an exclusive flock at once
// (true also when path does not exist: nobody can hold a lock on it).
bool FileLockIsFree(const std::string &path);

}  // namespace kova::test

#endif  // KOVA_TESTS_SUPPORT_PROCESS_STATE_H
