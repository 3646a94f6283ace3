// SPDX-License-Identifier: MIT
// A scope in which the calling thread runs with effective user and group id 0.
#ifndef KOVA_SRC_RUN_AS_H
#define KOVA_SRC_RUN_AS_H

#include <signal.h>
#include <sys/types.h>

namespace kova {

inline constexpr char kRunAsScopeName[] = "IF_RUN_AS";

// Opens with a switch of the calling thread's effective ids to the target
// pair ((uid_t)-1 or (gid_t)-1 leaves that id as it is) and switches back to
// the ids it found when it closes, on every way out, a failed entry included.
// Real and saved ids are never touched, so entry succeeds only in a process
// that is root or keeps 0 as its real or saved user id.
//
// The kernel keeps credentials per thread, and the switch changes those of
// the calling thread alone: other threads, and the programs they start, keep
// their own ids while a scope is open, and each scope restores what its own
// thread had. A scope nested in an open one of the same thread finds the
// raised ids, so its close changes nothing.
//
// While the scope is open the thread's asynchronous signals are blocked, so
// that none of the caller's handlers runs with the raised ids (or jumps out
// of the scope and leaves them raised); the signal mask comes back together
// with the ids, and a signal that came meanwhile is delivered then. Only the
// signals of a fault in the thread itself stay open.
//
// Use: int result = -1; { RunAsGuard scope(0, 0, kSourceName, __LINE__,
// kRunAsScopeName); if (scope.entered()) result = Guarded(); }
class RunAsGuard {
public:
    RunAsGuard(uid_t uid, gid_t gid, const char *sourceFile, int sourceLine, const char *scopeName);
    ~RunAsGuard();

    RunAsGuard(const RunAsGuard &) = delete;
    RunAsGuard &operator=(const RunAsGuard &) = delete;

    bool entered() const { return entered_; }

private:
    sigset_t savedMask_;
    uid_t savedUid_;
    gid_t savedGid_;
    const char *sourceFile_;
    int sourceLine_;
    const char *scopeName_;
    bool entered_;
};

}  // namespace kova

#endif  // KOVA_SRC_RUN_AS_H
