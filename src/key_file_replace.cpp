// SPDX-License-Identifier: MIT
// Changing the key file by a new file renamed over it, the one way it ever changes.
#include "key_file_replace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "exception_barrier.h"
#include "owners.h"
#include "run_as.h"
#include "secret_memory.h"

namespace kova {
namespace {

// Far above any key file; a larger one is not copied.
constexpr off_t kMaxCopySize = off_t{1} << 20;
// Attempts to take the lock of the temporary name while others rename it away.
constexpr int kMaxTemporaryOpens = 8;

bool SameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A regular file under one name that nobody but its owner, which is uid, can
// have opened.
bool PrivateTo(const struct stat &status, uid_t uid) {
    return S_ISREG(status.st_mode) && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0 && status.st_uid == uid &&
           status.st_nlink == 1;
}

bool LockExclusive(int fd, int flags) {
    int result;
    do {
        result = flock(fd, LOCK_EX | flags);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool WriteAll(int fd, const char *data, size_t length, off_t offset) {
    while (length > 0) {
        const ssize_t written = pwrite(fd, data, length, offset);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
        offset += written;
    }
    return true;
}

// Copies the content of from into to, which is empty.
bool CopyContent(int from, int to) {
    // The content holds the key.
    WipedBuffer<4096> chunk;
    off_t offset = 0;
    for (;;) {
        const ssize_t got = pread(from, chunk.data, sizeof(chunk.data), offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 || (got > 0 && offset + got > kMaxCopySize)) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (!WriteAll(to, chunk.data, static_cast<size_t>(got), offset)) {
            return false;
        }
        offset += got;
    }
}

bool Truncate(int fd) {
    int truncated;
    do {
        truncated = ftruncate(fd, 0);
    } while (truncated != 0 && errno == EINTR);
    return truncated == 0;
}

// Whether the calling thread may enter a run-as-root scope.
bool MayRaise() {
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    return getresuid(&real, &effective, &saved) == 0 && effective != 0 && (real == 0 || saved == 0);
}

// Runs step with the caller's ids and, when those may not do it, once more in
// a run-as-root scope: a daemon that lowered its ids may own the key file in
// a directory that only root may change.
template <typename Step>
bool WithDirectoryRights(const KeyFileOwner &owner, Step step) {
    if (step()) {
        return true;
    }
    if ((errno != EACCES && errno != EPERM) || !MayRaise()) {
        return false;
    }
    const RunAsGuard scope(0, 0, owner.sourceName, __LINE__, kRunAsScopeName);
    return scope.entered() && step();
}

std::string DirectoryOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Flushes the directory, so that a rename in it lasts.
bool SyncDirectory(const std::string &directory, const KeyFileOwner &owner) {
    UniqueFd fd;
    if (!WithDirectoryRights(owner, [&] {
            fd.reset(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            return fd.valid();
        })) {
        return false;
    }
    return fsync(fd.get()) == 0;
}

// Opens and locks the temporary file at name, made with mode 0600 when
// absent, and gives it to owner. Once the lock is held, the name must still
// be that file's: a change that held it before has renamed it over the key
// file meanwhile.
UniqueFd LockTemporary(const std::string &name, const KeyFileOwner &owner) {
    for (int opens = 0; opens < kMaxTemporaryOpens; ++opens) {
        UniqueFd fd;
        struct stat held {};
        bool usable = false;
        // Never through a link, never waiting for a writer to come to a FIFO.
        // A file left there that others may have opened is not ours to use;
        // one of root's, made by a change in a run-as-root scope, is, and
        // goes to owner with the ids it was opened with.
        if (!WithDirectoryRights(owner,
                                 [&] {
                                     fd.reset(open(name.c_str(),
                                                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
                                     if (!fd.valid() || fstat(fd.get(), &held) != 0) {
                                         return false;
                                     }
                                     usable = PrivateTo(held, owner.uid) || PrivateTo(held, 0);
                                     return !usable || (held.st_uid == owner.uid && held.st_gid == owner.gid) ||
                                            fchown(fd.get(), owner.uid, owner.gid) == 0;
                                 }) ||
            !usable || !LockExclusive(fd.get(), 0)) {
            return UniqueFd();
        }
        struct stat named {};
        if (lstat(name.c_str(), &named) == 0 && SameFile(held, named)) {
            return fd;
        }
    }
    return UniqueFd();
}

// Drops a copy that will not be used, and the room it took on a full disk.
void Discard(int fd, const std::string &name) {
    if (!Truncate(fd)) {
        // The file goes with its name and its last descriptor all the same.
    }
    unlink(name.c_str());
}

// The copy at name once the change has been applied to it: the platform may
// have written it in place or put a new file there. A new file must be as
// private as the one it replaced and is locked in its turn, so that no other
// change can take it over before it is renamed.
UniqueFd ChangedCopy(const std::string &name, int fresh, uid_t uid) {
    UniqueFd fd(open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat named {};
    struct stat made {};
    if (!fd.valid() || fstat(fd.get(), &named) != 0 || fstat(fresh, &made) != 0 || !PrivateTo(named, uid)) {
        return UniqueFd();
    }
    if (SameFile(named, made)) {
        // The descriptor that holds the lock.
        return UniqueFd(dup(fresh));
    }
    if (!LockExclusive(fd.get(), LOCK_NB)) {
        return UniqueFd();
    }
    return fd;
}

// Puts back at path the content of the file that oldFd has open, after a
// change whose rename may not last: whatever reaches the disk, the change is
// not what the path shows now.
void Restore(const std::string &path, const std::string &temporary, int oldFd, const KeyFileOwner &owner) {
    UniqueFd fd = LockTemporary(temporary, owner);
    if (!fd.valid()) {
        return;
    }
    if (!Truncate(fd.get()) || !CopyContent(oldFd, fd.get()) || fsync(fd.get()) != 0 ||
        !WithDirectoryRights(owner, [&] { return rename(temporary.c_str(), path.c_str()) == 0; })) {
        Discard(fd.get(), temporary);
    }
}

// Makes the copy under temporary and puts it at path. On kDone *lockedFd
// holds the new file.
Replacement Replace(const std::string &path, const std::string &temporary, int currentFd,
                    const ChangeOfCopy *change, const KeyFileOwner &owner, int *lockedFd) {
    struct stat current {};
    if (fstat(currentFd, &current) != 0 || !S_ISREG(current.st_mode)) {
        return Replacement::kFailed;
    }
    // A change that another caller made meanwhile is seen before the
    // temporary name is touched: many callers that waited for the same
    // shared file at once would otherwise make and unlink it under each
    // other until some gave up. The check after the lock is what counts.
    struct stat named {};
    if (stat(path.c_str(), &named) != 0 || !SameFile(named, current)) {
        return Replacement::kReplacedMeanwhile;
    }
    // Named now: nothing may fail for want of memory once the copy is renamed.
    const std::string directory = DirectoryOf(path);
    UniqueFd fresh = LockTemporary(temporary, owner);
    if (!fresh.valid()) {
        return Replacement::kFailed;
    }
    // From here on no other change of path runs. One that ran while this
    // waited for the lock has put another file at path, which the caller then
    // opens anew.
    if (stat(path.c_str(), &named) != 0 || !SameFile(named, current) ||
        (change == nullptr && (fstat(currentFd, &current) != 0 || OnlyOwnerMayHaveOpened(current)))) {
        unlink(temporary.c_str());
        return Replacement::kReplacedMeanwhile;
    }
    // Whatever an interrupted change left in the file goes first. The rename
    // comes only after the whole content has reached the disk.
    if (!Truncate(fresh.get()) || !CopyContent(currentFd, fresh.get())) {
        Discard(fresh.get(), temporary);
        return Replacement::kFailed;
    }
    UniqueFd changed;
    if (change != nullptr) {
        const CopyChange made = (*change)(temporary.c_str());
        if (made != CopyChange::kChanged) {
            Discard(fresh.get(), temporary);
            return made == CopyChange::kUnchanged ? Replacement::kUnchanged : Replacement::kFailed;
        }
        changed = ChangedCopy(temporary, fresh.get(), owner.uid);
    } else {
        changed.reset(dup(fresh.get()));
    }
    if (!changed.valid() || fsync(changed.get()) != 0 ||
        !WithDirectoryRights(owner, [&] { return rename(temporary.c_str(), path.c_str()) == 0; })) {
        Discard(fresh.get(), temporary);
        return Replacement::kFailed;
    }
    // A rename that may not last is no place for the key: the old content
    // goes back before the failure is reported.
    if (!SyncDirectory(directory, owner)) {
        // A copy of the same content needs no way back.
        if (change != nullptr) {
            Restore(path, temporary, currentFd, owner);
        }
        return Replacement::kFailed;
    }
    *lockedFd = changed.release();
    return Replacement::kDone;
}

}  // namespace

bool OnlyOwnerMayHaveOpened(const struct stat &status) { return PrivateTo(status, geteuid()); }

bool OnlyOwnerMayHaveOpened(int fd) { return OnlyUserMayHaveOpened(fd, geteuid()); }

bool OnlyUserMayHaveOpened(int fd, uid_t uid) {
    struct stat status {};
    return fstat(fd, &status) == 0 && PrivateTo(status, uid);
}

Replacement ReplaceKeyFile(const char *path, int currentFd, const ChangeOfCopy *change, const KeyFileOwner &owner,
                           int *lockedFd) {
    // Only the names and the change can throw (out of memory); the lock must
    // never be left held by an exception.
    return ExceptionBarrier([] { return Replacement::kFailed; },
                            [&] {
                                const std::string name(path);
                                return Replace(name, name + ".new", currentFd, change, owner, lockedFd);
                            });
}

Replacement ReplaceKeyFile(const char *path, int currentFd, const ChangeOfCopy *change, int *lockedFd) {
    return ReplaceKeyFile(path, currentFd, change,
                          KeyFileOwner{geteuid(), getegid(), "cloudservice_register_api_key"}, lockedFd);
}

}  // namespace kova
