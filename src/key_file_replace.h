// SPDX-License-Identifier: MIT
// Changing the key file by a new file renamed over it, the one way it ever changes.
#ifndef KOVA_SRC_KEY_FILE_REPLACE_H
#define KOVA_SRC_KEY_FILE_REPLACE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>

namespace kova {

// Whether nobody but the effective user can have the file open: a regular
// file of that user, without permission bits for group or others, under one
// name. A descriptor opened while the file was wider keeps reading it, so a
// file that has ever been wider never holds a key.
bool OnlyOwnerMayHaveOpened(const struct stat &status);
bool OnlyOwnerMayHaveOpened(int fd);
// The same for the user uid in place of the effective user.
bool OnlyUserMayHaveOpened(int fd, uid_t uid);

// What a change made of the copy that it was given.
enum class CopyChange {
    kChanged,    // the copy holds the new content
    kUnchanged,  // nothing to change: the key file stays as it is
    kFailed,
};
// Applies a change to the copy at copyPath, through the platform's key-value
// functions, with the effective ids of the caller of ReplaceKeyFile.
using ChangeOfCopy = std::function<CopyChange(const char *copyPath)>;

enum class Replacement {
    kDone,               // the new file is at the path, locked through *lockedFd
    kUnchanged,          // the change found nothing to change
    kReplacedMeanwhile,  // path names another file by now: open it again
    kFailed,             // the path holds the content it held
};

// Who the new file belongs to, and the source name of the log lines of the
// run-as-root scopes that a change may need.
struct KeyFileOwner {
    uid_t uid;
    gid_t gid;
    const char *sourceName;
};

// Puts a new file at path in place of the regular file that currentFd has
// open there: made under the fixed name path + ".new" (mode 0600, never
// through a link, locked with an exclusive flock before anything is written
// to it; a copy that an interrupted change left there is used again), given
// to owner, filled with the content of currentFd's file, changed by change
// (none: a private copy of the same content), flushed, renamed over path, and
// its directory flushed; only then is it done. A failure at any step leaves
// the content at path as it was. Where the caller's ids may not create or
// rename in the directory, those two steps run in a run-as-root scope when
// the process may enter one. Changes of one path exclude each other through
// the lock of the fixed name, and each goes ahead only while path still names
// currentFd's file. Needs no lock on currentFd's file: whoever may have it
// open may also hold that.
Replacement ReplaceKeyFile(const char *path, int currentFd, const ChangeOfCopy *change, const KeyFileOwner &owner,
                           int *lockedFd);

// The same for a change by the caller's effective ids, whose file it becomes.
Replacement ReplaceKeyFile(const char *path, int currentFd, const ChangeOfCopy *change, int *lockedFd);

}  // namespace kova

#endif  // KOVA_SRC_KEY_FILE_REPLACE_H
