// SPDX-License-Identifier: MIT
// The key-file lock behind the exported Lock and Unlock, and the key changes' form of it.
#ifndef KOVA_SRC_FILE_LOCK_H
#define KOVA_SRC_FILE_LOCK_H

#include <sys/types.h>

#include <chrono>

namespace kova {

// Lock and Unlock as the exported functions describe them: an exclusive
// flock on the file at path, whose descriptor goes to *fd, taken again on the
// file the path names when it was replaced meanwhile, then the process mutex;
// UnlockFile releases what LockFile took, whatever it returned, and closes fd.
// The mutex is never held across the wait for the file lock, and the lock of
// a file that others than its owner may have opened is awaited for
// kSharedKeyFileLockWait at most.
int LockFile(const char *path, int *fd);
int UnlockFile(int fd);

// How long a change of the key file waits for the lock of a key file that
// users other than its owner may have opened, before it goes ahead without it.
inline constexpr std::chrono::milliseconds kSharedKeyFileLockWait{2000};

enum class LockOutcome {
    kLocked,            // *fd names the file at the path, locked when only its owner may have opened it
    kAbsent,            // no file at the path: nothing taken, no UnlockFile
    kFailed,            // logged
    kHeldByThisThread,  // logged; the thread holds Lock: nothing taken, no UnlockFile
};

// The key-file lock of a registration. A file that only its owner can have
// opened is locked as LockFile locks it. Any other file is waited for at
// most kSharedKeyFileLockWait and then replaced by a private copy
// (ReplaceKeyFile), whose lock *fd then holds. When the copy cannot be made,
// the outcome is kLocked all the same and *fd names the shared file, possibly
// without its lock: the caller finds it not private and must write nothing
// there. Made when absent. Paired with UnlockFile unless kHeldByThisThread.
LockOutcome LockKeyFile(const char *path, int *fd);

// The key-file lock of a removal: as LockKeyFile, but a missing file is not
// made (kAbsent) and a shared one is not replaced here (the removal's own
// replacement makes it private); a file that only caller or root can have
// opened is waited for as long as it takes. Paired with UnlockFile when
// kLocked; any other outcome holds nothing.
LockOutcome LockKeyFileToChange(const char *path, int *fd, uid_t caller);

}  // namespace kova

#endif  // KOVA_SRC_FILE_LOCK_H
