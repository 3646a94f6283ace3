// SPDX-License-Identifier: MIT
// Switches the process's effective ids for the run-as-root scope.
#include <syslog.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "log.h"
#include "run_as.h"

namespace kova {
namespace {

constexpr uid_t kKeepUid = static_cast<uid_t>(-1);
constexpr gid_t kKeepGid = static_cast<gid_t>(-1);

// Moves the effective ids from (currentUid, currentGid) to (uid, gid). The
// group changes before the user, so that on the way back the group is
// restored while still privileged and the user id is dropped last. Real and
// saved ids stay as they are.
bool SwitchEffectiveIds(uid_t uid, gid_t gid, uid_t currentUid, gid_t currentGid) {
    const bool changeUid = uid != kKeepUid && uid != currentUid;
    const bool changeGid = gid != kKeepGid && gid != currentGid;

    if (changeUid && currentUid != 0 && setresuid(kKeepUid, 0, kKeepUid) < 0) {
        return false;
    }
    if (changeGid && setresgid(kKeepGid, gid, kKeepGid) != 0) {
        return false;
    }
    if (changeUid && setresuid(kKeepUid, uid, kKeepUid) != 0) {
        return false;
    }
    return true;
}

bool SwitchEffectiveIds(uid_t uid, gid_t gid) { return SwitchEffectiveIds(uid, gid, geteuid(), getegid()); }

struct SharedScope {
    std::mutex mutex;
    std::condition_variable changed;  // openScopes fell to 0, or closedHolds did
    int openScopes = 0;               // entered scopes not yet closed
    int closedHolds = 0;              // RunAsScopesClosed waiting or holding the scopes closed
    uid_t savedUid = 0;               // ids found by the first of them
    gid_t savedGid = 0;
};

SharedScope &Shared() {
    static SharedScope shared;
    return shared;
}

}  // namespace

RunAsGuard::RunAsGuard(uid_t uid, gid_t gid, const char *sourceFile, int sourceLine, const char *scopeName)
    : savedUid_(0),
      savedGid_(0),
      sourceFile_(sourceFile),
      sourceLine_(sourceLine),
      scopeName_(scopeName),
      entered_(false) {
    SharedScope &shared = Shared();
    std::unique_lock<std::mutex> lock(shared.mutex);
    // A program start that is waiting goes first, also while other scopes are
    // open: joining them would keep the process raised for as long as
    // threads keep reading.
    shared.changed.wait(lock, [&shared] { return shared.closedHolds == 0; });
    if (shared.openScopes > 0) {
        // Another thread's scope already switched; the ids it saved are the
        // ones to go back to.
        savedUid_ = shared.savedUid;
        savedGid_ = shared.savedGid;
        entered_ = true;
        ++shared.openScopes;
        return;
    }
    // Read under the lock, so that no other scope is between its switch and
    // its record of the ids.
    savedUid_ = geteuid();
    savedGid_ = getegid();
    entered_ = SwitchEffectiveIds(uid, gid, savedUid_, savedGid_);
    if (entered_) {
        shared.savedUid = savedUid_;
        shared.savedGid = savedGid_;
        shared.openScopes = 1;
        return;
    }
    syslog(kLogAuthError, "%s:%d ERROR: %s(%d, %d)", sourceFile_, sourceLine_, scopeName_, static_cast<int>(uid),
           static_cast<int>(gid));
    // A failed entry may have changed one id already. It is undone here,
    // still under the lock: a scope opened by another thread in between would
    // otherwise save the half-raised ids as the ones to return to.
    SwitchBack();
}

RunAsGuard::~RunAsGuard() {
    if (!entered_) {
        return;  // the failed entry was undone when it failed
    }
    SharedScope &shared = Shared();
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (--shared.openScopes > 0) {
        return;  // other scopes still run their bodies with the raised ids
    }
    SwitchBack();
    shared.changed.notify_all();
}

void RunAsGuard::SwitchBack() const {
    if (!SwitchEffectiveIds(savedUid_, savedGid_)) {
        syslog(kLogAuthCritical, "%s:%d ERROR: ~%s(%d, %d)", sourceFile_, sourceLine_, scopeName_,
               static_cast<int>(savedUid_), static_cast<int>(savedGid_));
    }
}

RunAsScopesClosed::RunAsScopesClosed() {
    SharedScope &shared = Shared();
    std::unique_lock<std::mutex> lock(shared.mutex);
    ++shared.closedHolds;
    // The last scope to close switched back under the mutex before it
    // notified, so from here on the ids are the ones the process had before
    // (unless that switch failed, which it logged).
    shared.changed.wait(lock, [&shared] { return shared.openScopes == 0; });
}

RunAsScopesClosed::~RunAsScopesClosed() {
    SharedScope &shared = Shared();
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (--shared.closedHolds == 0) {
        shared.changed.notify_all();
    }
}

}  // namespace kova
