// SPDX-License-Identifier: MIT
// The key-file lock behind the exported Lock and Unlock.
#ifndef KOVA_SRC_FILE_LOCK_H
#define KOVA_SRC_FILE_LOCK_H

namespace kova {

// Lock and Unlock as the exported functions describe them: the process mutex,
// then an exclusive flock on the file at path, whose descriptor goes to *fd;
// UnlockFile releases what LockFile took, whatever it returned, and closes fd.
int LockFile(const char *path, int *fd);
int UnlockFile(int fd);

}  // namespace kova

#endif  // KOVA_SRC_FILE_LOCK_H
