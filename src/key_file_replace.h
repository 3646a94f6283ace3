// SPDX-License-Identifier: MIT
// Replacing a key file that users other than its owner may have opened by a private copy of it.
#ifndef KOVA_SRC_KEY_FILE_REPLACE_H
#define KOVA_SRC_KEY_FILE_REPLACE_H

#include <sys/stat.h>

namespace kova {

// Whether nobody but the effective user can have the file open: a regular
// file of that user, without permission bits for group or others, under one
// name. A descriptor opened while the file was wider keeps reading it, so a
// file that has ever been wider never holds a key.
bool OnlyOwnerMayHaveOpened(const struct stat &status);
bool OnlyOwnerMayHaveOpened(int fd);

enum class Replacement {
    kDone,               // the private copy is at the path, locked through *lockedFd
    kReplacedMeanwhile,  // path names another file by now: open it again
    kFailed,             // nothing changed at the path
};

// Puts a new file with the content of the regular file that sharedFd has open
// at path in its place: created under the fixed name path + ".new" with mode
// 0600, written and flushed in full, locked (exclusive flock), then renamed
// over path and its directory flushed. A full disk therefore leaves the old
// file as it was. Replacements of one path exclude each other through the
// lock of that fixed name, and each goes ahead only while path still names
// the shared file, so that two never stack up. Needs no lock on the shared
// file: whoever may have it open may also hold that.
Replacement ReplaceSharedFile(const char *path, int sharedFd, int *lockedFd);

}  // namespace kova

#endif  // KOVA_SRC_KEY_FILE_REPLACE_H
