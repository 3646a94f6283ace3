// SPDX-License-Identifier: MIT
// A scope in which the process runs with effective user and group id 0.
#ifndef KOVA_SRC_RUN_AS_H
#define KOVA_SRC_RUN_AS_H

#include <sys/types.h>

namespace kova {

inline constexpr char kRunAsScopeName[] = "IF_RUN_AS";

// Opens with a switch of the effective ids to the target pair ((uid_t)-1 or
// (gid_t)-1 leaves that id as it is) and switches back when it closes, on
// every way out. Real and saved ids are never touched, so entry succeeds only
// in a process that is root or keeps 0 as its real or saved user id.
//
// Effective ids belong to the whole process, and callers run scopes on many
// threads at once. The scopes therefore share one count under a mutex: the
// first scope to enter switches and saves the ids it found, later ones only
// join, and the last one to close switches back to the ids the first one
// saved. Every thread's body thus runs with the raised ids, and the process
// never stays raised after the last scope. A failed entry is not counted, and
// what it changed is switched back before its constructor returns.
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
    // Switches to the saved ids; logs the exit line when that fails.
    void SwitchBack() const;

    uid_t savedUid_;
    gid_t savedGid_;
    const char *sourceFile_;
    int sourceLine_;
    const char *scopeName_;
    bool entered_;
};

// While it lives, no run-as-root scope of the process is open: it waits for
// the open ones to close, and scopes opened meanwhile wait until it is gone.
// A program started by any thread while another thread is inside a scope
// would start with root's effective ids and keep them across exec, so every
// platform call that starts a program runs inside one of these. Several may
// live at once on different threads. Never open a RunAsGuard on a thread
// that holds one (that thread would wait for itself).
class RunAsScopesClosed {
public:
    RunAsScopesClosed();
    ~RunAsScopesClosed();

    RunAsScopesClosed(const RunAsScopesClosed &) = delete;
    RunAsScopesClosed &operator=(const RunAsScopesClosed &) = delete;
};

}  // namespace kova

#endif  // KOVA_SRC_RUN_AS_H
