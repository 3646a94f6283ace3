// SPDX-License-Identifier: MIT
// Lock and Unlock: a process mutex for threads, an exclusive flock for processes; and the key changes' lock.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "cancellation.h"
#include "file_lock.h"
#include "key_file_replace.h"
#include "kovacloudservice.h"
#include "log.h"

namespace kova {
namespace {

constexpr char kSourceName[] = "cloudservice_file_lock";

pthread_mutex_t gLockMutex = PTHREAD_MUTEX_INITIALIZER;

// The thread that holds gLockMutex, so that an Unlock paired with a Lock that
// never took the mutex does not release another thread's hold on it.
thread_local bool tHoldsMutex = false;

// Takes the process mutex. It is taken only once the file lock is held (or
// the lock failed), so that no thread holds it while it waits for a lock that
// others may hold.
bool TakeMutex() {
    const int lockError = pthread_mutex_lock(&gLockMutex);
    if (lockError != 0) {
        KOVA_LOG(kLogError, "%s:%d mutex lock failed, errno: %d", lockError);
        return false;
    }
    tHoldsMutex = true;
    return true;
}

enum class Opened { kOpen, kAbsent, kFailed };

// A missing file is made when create is set, else it is kAbsent.
Opened OpenInto(const char *path, int *fd, bool create) {
    // Close-on-exec, so that the lock never leaks into a program the caller
    // runs while holding it. A file made here gets 0600 less the umask: never
    // more than its owner's.
    *fd = open(path, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (*fd < 0) {
        if (!create && errno == ENOENT) {
            return Opened::kAbsent;
        }
        KOVA_LOG(kLogError, "%s:%d open file failed, errno: %d", errno);
        return Opened::kFailed;
    }
    return Opened::kOpen;
}

// Waits as long as it takes.
bool LockBlocking(const int *fd) {
    int result;
    do {
        result = flock(*fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        KOVA_LOG(kLogError, "%s:%d lock file failed, errno: %d", errno);
        return false;
    }
    return true;
}

// Takes the lock if it comes free within limit; *locked tells whether it
// did. False only when the lock fails otherwise than by being held elsewhere.
bool LockWithin(int fd, std::chrono::milliseconds limit, bool *locked) {
    constexpr std::chrono::milliseconds kRetryPause{20};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            *locked = true;
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            KOVA_LOG(kLogError, "%s:%d lock file failed, errno: %d", errno);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            *locked = false;
            return true;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

// A lock on a file that has been replaced at the path while this waited for
// it excludes nobody: the lock is taken again on the file the path names.
bool NamesFileAtPath(const char *path, int fd) {
    struct stat held {};
    struct stat named {};
    return fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// Replacements follow each other only while they race: a few of them.
constexpr int kMaxOpens = 8;

bool ReopenAfter(int opens, int *fd) {
    if (opens == kMaxOpens) {
        KOVA_LOG(kLogError, "%s:%d lock file failed, errno: %d", ESTALE);
        return false;
    }
    close(*fd);
    *fd = -1;
    return true;
}

// Locks the file at path, opened into *fd (created when create is set), and
// makes sure that the lock holds the file that the path names. A file that
// only its owner can have opened is waited for as long as it takes; any other
// for kSharedKeyFileLockWait at most, as whoever may have it open may hold
// its lock for ever: *locked tells whether the lock came.
// Root's own files count as the caller's: only root, or the caller, can hold
// their locks.
LockOutcome LockAtPath(const char *path, int *fd, bool create, uid_t caller, bool *locked) {
    for (int opens = 1;; ++opens) {
        const Opened opened = OpenInto(path, fd, create);
        if (opened != Opened::kOpen) {
            return opened == Opened::kAbsent ? LockOutcome::kAbsent : LockOutcome::kFailed;
        }
        *locked = true;
        if (OnlyUserMayHaveOpened(*fd, caller) || OnlyUserMayHaveOpened(*fd, 0)) {
            if (!LockBlocking(fd)) {
                return LockOutcome::kFailed;
            }
        } else if (!LockWithin(*fd, kSharedKeyFileLockWait, locked)) {
            return LockOutcome::kFailed;
        }
        // A wait that ran out ends here: waiting again on another file
        // would lengthen it.
        if (!*locked || NamesFileAtPath(path, *fd)) {
            return LockOutcome::kLocked;
        }
        if (!ReopenAfter(opens, fd)) {
            return LockOutcome::kFailed;
        }
    }
}

// Takes the mutex, which goes with every outcome of a key-file lock but the
// one that finds this thread holding it already.
LockOutcome WithMutex(LockOutcome outcome) { return TakeMutex() ? outcome : LockOutcome::kFailed; }

}  // namespace

int LockFile(const char *path, int *fd) {
    if (fd == nullptr) {
        if (TakeMutex()) {
            KOVA_LOG(kLogError, "%s:%d fd is null");
        }
        return -1;
    }
    bool locked = false;
    const LockOutcome outcome = LockAtPath(path, fd, true, geteuid(), &locked);
    if (!TakeMutex() || outcome != LockOutcome::kLocked) {
        return -1;
    }
    if (!locked) {
        // The wait for a file that others may have opened ran out.
        KOVA_LOG(kLogError, "%s:%d lock file failed, errno: %d", EWOULDBLOCK);
        return -1;
    }
    return 0;
}

int UnlockFile(int fd) {
    int status = 0;
    // A thread that does not hold the mutex must not release it: that is the
    // failure an error-checking mutex would report.
    const int unlockError = tHoldsMutex ? pthread_mutex_unlock(&gLockMutex) : EPERM;
    if (unlockError != 0) {
        KOVA_LOG(kLogError, "%s:%d mutex unlock failed, errno: %d", unlockError);
        status = -1;
    } else {
        tHoldsMutex = false;
        int result;
        do {
            result = flock(fd, LOCK_UN);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            KOVA_LOG(kLogError, "%s:%d lock file failed, errno: %d", errno);
            status = -1;
        }
    }
    // Closing also drops the file lock, so this runs whatever failed above.
    if (fd >= 0) {
        close(fd);
    }
    return status;
}

LockOutcome LockKeyFile(const char *path, int *fd) {
    if (tHoldsMutex) {
        KOVA_LOG(kLogError, "%s:%d lock file failed, errno: %d", EDEADLK);
        return LockOutcome::kHeldByThisThread;
    }
    for (int opens = 1;; ++opens) {
        bool locked = false;
        const LockOutcome outcome = LockAtPath(path, fd, true, geteuid(), &locked);
        if (outcome != LockOutcome::kLocked || OnlyOwnerMayHaveOpened(*fd)) {
            return WithMutex(outcome);
        }
        // A file that others may have opened is replaced by a private copy
        // at once; the lock, when it came, kept callers of Lock out of the
        // copy, but the replacement does not depend on it. When the copy
        // cannot be made, *fd names the shared file, which then gets no key.
        int lockedFd = -1;
        switch (ReplaceKeyFile(path, *fd, nullptr, &lockedFd)) {
            case Replacement::kDone:
                close(*fd);
                *fd = lockedFd;
                return WithMutex(outcome);
            case Replacement::kReplacedMeanwhile:
                // Another change put a file there first: that one is locked.
                break;
            case Replacement::kUnchanged:
            case Replacement::kFailed:
                return WithMutex(outcome);
        }
        if (!ReopenAfter(opens, fd)) {
            return WithMutex(LockOutcome::kFailed);
        }
    }
}

LockOutcome LockKeyFileToChange(const char *path, int *fd, uid_t caller) {
    if (tHoldsMutex) {
        KOVA_LOG(kLogError, "%s:%d lock file failed, errno: %d", EDEADLK);
        return LockOutcome::kHeldByThisThread;
    }
    bool locked = false;
    LockOutcome outcome = LockAtPath(path, fd, false, caller, &locked);
    if (outcome == LockOutcome::kLocked) {
        outcome = WithMutex(outcome);
    }
    if (outcome != LockOutcome::kLocked && *fd >= 0) {
        close(*fd);
        *fd = -1;
    }
    return outcome;
}

}  // namespace kova

extern "C" KOVACLOUDSERVICE_API int Lock(const char *path, int *fd) {
    const kova::CancellationOff noCancellation;
    return kova::LockFile(path, fd);
}

extern "C" KOVACLOUDSERVICE_API int Unlock(int fd) {
    const kova::CancellationOff noCancellation;
    return kova::UnlockFile(fd);
}
