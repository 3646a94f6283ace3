// SPDX-License-Identifier: MIT
// Switches the calling thread's effective ids for the run-as-root scope.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include "log.h"
#include "run_as.h"

namespace kova {
namespace {

constexpr uid_t kKeepUid = static_cast<uid_t>(-1);
constexpr gid_t kKeepGid = static_cast<gid_t>(-1);

// The kernel keeps credentials per thread. The C library's setresuid and
// setresgid hand every change to all threads of the process; the system calls
// themselves change the calling thread alone. 32-bit ARM (and x86) keep the
// plain numbers for 16-bit ids: there the 32-bit calls are the ones that take
// every id.
int SetEffectiveUid(uid_t uid) {
#ifdef SYS_setresuid32
    return static_cast<int>(::syscall(SYS_setresuid32, kKeepUid, uid, kKeepUid));
#else
    return static_cast<int>(::syscall(SYS_setresuid, kKeepUid, uid, kKeepUid));
#endif
}

int SetEffectiveGid(gid_t gid) {
#ifdef SYS_setresgid32
    return static_cast<int>(::syscall(SYS_setresgid32, kKeepGid, gid, kKeepGid));
#else
    return static_cast<int>(::syscall(SYS_setresgid, kKeepGid, gid, kKeepGid));
#endif
}

// Moves the calling thread's effective ids from (currentUid, currentGid) to
// (uid, gid). The group changes before the user, so that on the way back the
// group is restored while still privileged and the user id is dropped last.
// Real and saved ids stay as they are.
bool SwitchEffectiveIds(uid_t uid, gid_t gid, uid_t currentUid, gid_t currentGid) {
    const bool changeUid = uid != kKeepUid && uid != currentUid;
    const bool changeGid = gid != kKeepGid && gid != currentGid;

    if (changeUid && currentUid != 0 && SetEffectiveUid(0) < 0) {
        return false;
    }
    if (changeGid && SetEffectiveGid(gid) != 0) {
        return false;
    }
    if (changeUid && SetEffectiveUid(uid) != 0) {
        return false;
    }
    return true;
}

// geteuid and getegid are plain system calls, which answer for the calling
// thread.
bool SwitchEffectiveIds(uid_t uid, gid_t gid) { return SwitchEffectiveIds(uid, gid, ::geteuid(), ::getegid()); }

// Blocks every signal of the calling thread but those a fault of its own
// raises, and returns the mask it had. The C library keeps its own internal
// signals open whatever the set asks.
sigset_t BlockAsynchronousSignals() {
    sigset_t blocked;
    sigfillset(&blocked);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
        sigdelset(&blocked, fault);
    }
    sigset_t previous;
    sigemptyset(&previous);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    return previous;
}

}  // namespace

RunAsGuard::RunAsGuard(uid_t uid, gid_t gid, const char *sourceFile, int sourceLine, const char *scopeName)
    : savedMask_(BlockAsynchronousSignals()),
      savedUid_(::geteuid()),
      savedGid_(::getegid()),
      sourceFile_(sourceFile),
      sourceLine_(sourceLine),
      scopeName_(scopeName),
      entered_(SwitchEffectiveIds(uid, gid, savedUid_, savedGid_)) {
    if (!entered_) {
        syslog(kLogAuthError, "%s:%d ERROR: %s(%d, %d)", sourceFile_, sourceLine_, scopeName_,
               static_cast<int>(uid), static_cast<int>(gid));
    }
}

RunAsGuard::~RunAsGuard() {
    // Also after a failed entry, which may have changed one id already.
    if (!SwitchEffectiveIds(savedUid_, savedGid_)) {
        syslog(kLogAuthCritical, "%s:%d ERROR: ~%s(%d, %d)", sourceFile_, sourceLine_, scopeName_,
               static_cast<int>(savedUid_), static_cast<int>(savedGid_));
    }
    pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
}

}  // namespace kova
