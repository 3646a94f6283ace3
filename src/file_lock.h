// SPDX-License-Identifier: MIT
// The key-file lock behind the exported Lock and Unlock, and the key registration's form of it.
#ifndef KOVA_SRC_FILE_LOCK_H
#define KOVA_SRC_FILE_LOCK_H

#include <chrono>

namespace kova {

// Lock and Unlock as the exported functions describe them: the process mutex,
// then an exclusive flock on the file at path, whose descriptor goes to *fd,
// taken again on the file the path names when it was replaced meanwhile;
// UnlockFile releases what LockFile took, whatever it returned, and closes fd.
int LockFile(const char *path, int *fd);
int UnlockFile(int fd);

// How long the registration waits for the lock of a key file that users
// other than its owner may have opened, before it replaces the file.
inline constexpr std::chrono::milliseconds kSharedKeyFileLockWait{2000};

// LockFile, for the key file that a registration writes. A file that only its
// owner can have opened is locked as LockFile locks it. Any other file is
// waited for at most kSharedKeyFileLockWait (whoever may have it open may hold
// its lock for ever) and then replaced by a private copy (ReplaceSharedFile),
// whose lock *fd then holds. When the copy cannot be made, the result is 0
// all the same and *fd names the shared file, possibly without its lock: the
// caller finds it not private and must write nothing there. Paired with
// UnlockFile as LockFile is.
int LockKeyFile(const char *path, int *fd);

}  // namespace kova

#endif  // KOVA_SRC_FILE_LOCK_H
