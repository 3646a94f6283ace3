// SPDX-License-Identifier: MIT
// What every library call must leave as it found it: descriptors, ids, the key-file lock, the lock mutex, secrets.
#include "support/call_invariants.h"

#include <utility>

namespace kova::test {

CallInvariants::CallInvariants(std::string keyFile, std::string lockProbe)
    : keyFile_(std::move(keyFile)),
      lockProbe_(std::move(lockProbe)),
      descriptors_(OpenDescriptors()),
      ids_(CurrentIds()) {}

std::string CallInvariants::Broken(const std::vector<std::string> &secretFindings) const {
    std::string problems;
    if (OpenDescriptors() != descriptors_) {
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
