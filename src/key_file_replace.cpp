// SPDX-License-Identifier: MIT
// Replacing a key file that users other than its owner may have opened by a private copy of it.
#include "key_file_replace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "exception_barrier.h"
#include "owners.h"
#include "secret_memory.h"

namespace kova {
namespace {

// Far above any key file; a larger one is not copied.
constexpr off_t kMaxCopySize = off_t{1} << 20;
// Attempts to take the lock of the temporary name while others rename it away.
constexpr int kMaxTemporaryOpens = 8;

bool SameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool LockExclusive(int fd) {
    int result;
    do {
        result = flock(fd, LOCK_EX);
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

// Flushes the directory of path, so that a rename in it lasts.
bool SyncDirectoryOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    UniqueFd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && fsync(fd.get()) == 0;
}

// Opens and locks the temporary file at name, made with mode 0600 when
// absent. Once the lock is held, the name must still be that file's: a
// replacement that held it before has renamed it over the key file meanwhile.
UniqueFd LockTemporary(const std::string &name) {
    for (int opens = 0; opens < kMaxTemporaryOpens; ++opens) {
        // Never through a link, never waiting for a writer to come to a FIFO.
        UniqueFd fd(open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        // A file left there that others may have opened is not ours to use.
        if (!fd.valid() || !OnlyOwnerMayHaveOpened(fd.get()) || !LockExclusive(fd.get())) {
            return UniqueFd();
        }
        struct stat held {};
        struct stat named {};
        if (fstat(fd.get(), &held) == 0 && lstat(name.c_str(), &named) == 0 && SameFile(held, named)) {
            return fd;
        }
    }
    return UniqueFd();
}

// Drops a copy that will not be used, and the room it took on a full disk.
void Discard(int fd, const std::string &name) {
    if (ftruncate(fd, 0) != 0) {
        // The file goes with its name and its last descriptor all the same.
    }
    unlink(name.c_str());
}

Replacement Replace(const char *path, int sharedFd, int *lockedFd) {
    struct stat shared {};
    if (fstat(sharedFd, &shared) != 0 || !S_ISREG(shared.st_mode)) {
        return Replacement::kFailed;
    }
    const std::string temporary = std::string(path) + ".new";
    UniqueFd fresh = LockTemporary(temporary);
    if (!fresh.valid()) {
        return Replacement::kFailed;
    }
    // From here on no other replacement of path runs. One that ran while this
    // waited for the lock has put another file at path, which the caller then
    // opens anew.
    struct stat named {};
    if (stat(path, &named) != 0 || !SameFile(named, shared) || fstat(sharedFd, &shared) != 0 ||
        OnlyOwnerMayHaveOpened(shared)) {
        unlink(temporary.c_str());
        return Replacement::kReplacedMeanwhile;
    }
    // Whatever an interrupted replacement left in the file goes first. The
    // rename comes only after the whole content has reached the disk.
    int truncated;
    do {
        truncated = ftruncate(fresh.get(), 0);
    } while (truncated != 0 && errno == EINTR);
    if (truncated != 0 || !CopyContent(sharedFd, fresh.get()) || fsync(fresh.get()) != 0 ||
        rename(temporary.c_str(), path) != 0) {
        Discard(fresh.get(), temporary);
        return Replacement::kFailed;
    }
    // The copy is in place and holds the content; a rename that may not last
    // is still no place for the key.
    if (!SyncDirectoryOf(path)) {
        return Replacement::kFailed;
    }
    *lockedFd = fresh.release();
    return Replacement::kDone;
}

}  // namespace

bool OnlyOwnerMayHaveOpened(const struct stat &status) {
    return S_ISREG(status.st_mode) && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0 && status.st_uid == geteuid() &&
           status.st_nlink == 1;
}

bool OnlyOwnerMayHaveOpened(int fd) {
    struct stat status {};
    return fstat(fd, &status) == 0 && OnlyOwnerMayHaveOpened(status);
}

Replacement ReplaceSharedFile(const char *path, int sharedFd, int *lockedFd) {
    // Only the names can throw (out of memory); the lock must never be left
    // held by an exception.
    return ExceptionBarrier([] { return Replacement::kFailed; },
                            [&] { return Replace(path, sharedFd, lockedFd); });
}

}  // namespace kova
