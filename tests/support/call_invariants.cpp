// SPDX-License-Identifier: MIT
// What every library call must leave as it found it: descriptors, ids, the key-file lock, the lock mutex, secrets.
#include "support/call_invariants.h"

#include <utility>

#include "connection_share.h"

namespace kova::test {
namespace {

// The kept connection of validations is a descriptor that outlives a call by
// design: both snapshots are taken without it, so that the call is judged
// on a connection of its own, as it would be in a process's first call.
std::vector<std::string> DescriptorsWithoutKeptConnection() {
    CloseKeptConnections();
    return OpenDescriptors();
}

}  // namespace

CallInvariants::CallInvariants(std::string keyFile, std::string lockProbe)
    : keyFile_(std::move(keyFile)),
      lockProbe_(std::move(lockProbe)),
      descriptors_(DescriptorsWithoutKeptConnection()),
      ids_(CurrentIds()) {}

std::string CallInvariants::Broken(const std::vector<std::string> &secretFindings) const {
    std::string problems;
    if (DescriptorsWithoutKeptConnection() != descriptors_) {
        problems += "descriptors changed; ";
    }
    const ProcessIds ids = CurrentIds();
    if (ids != ids_) {
        problems += "ids are now " + ids.Describe() + "; ";
    }
    if (!FileLockIsFree(keyFile_)) {
        problems += "the key file is still locked; ";
    }
    if (!LockMutexIsFree(lockProbe_)) {
        problems += "the lock mutex is still held; ";
    }
    for (const std::string &finding : secretFindings) {
        problems += finding + "; ";
    }
    return problems;
}

}  // namespace kova::test
