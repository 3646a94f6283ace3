// SPDX-License-Identifier: MIT
// Lock and Unlock: a process mutex for threads, an exclusive flock for processes; and the key registration's lock.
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

// Takes the process mutex; fd must be given.
bool TakeMutex(const int *fd) {
    const int lockError = pthread_mutex_lock(&gLockMutex);
    if (lockError != 0) {
        KOVA_LOG(kLogError, "%s:%d mutex lock failed, errno: %d", lockError);
        return false;
    }
    tHoldsMutex = true;
    if (fd == nullptr) {
        KOVA_LOG(kLogError, "%s:%d fd is null");
        return false;
    }
    return true;
}

bool OpenInto(const char *path, int *fd) {
    // Close-on-exec, so that the lock never leaks into a program the caller
    // runs while holding it. A file made here gets 0600 less the umask: never
    // more than its owner's.
    *fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (*fd < 0) {
        KOVA_LOG(kLogError, "%s:%d open file failed, errno: %d", errno);
        return false;
    }
    return true;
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

// Takes the lock if it comes free within limit. False only when the lock
// fails otherwise than by being held elsewhere.
bool LockWithin(int fd, std::chrono::milliseconds limit) {
    constexpr std::chrono::milliseconds kRetryPause{20};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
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

}  // namespace

int LockFile(const char *path, int *fd) {
    if (!TakeMutex(fd)) {
        return -1;
    }
    for (int opens = 1;; ++opens) {
        if (!OpenInto(path, fd) || !LockBlocking(fd)) {
            return -1;
        }
        if (NamesFileAtPath(path, *fd)) {
            return 0;
        }
        if (!ReopenAfter(opens, fd)) {
            return -1;
        }
    }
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

int LockKeyFile(const char *path, int *fd) {
    if (!TakeMutex(fd)) {
        return -1;
    }
    for (int opens = 1;; ++opens) {
        if (!OpenInto(path, fd)) {
            return -1;
        }
        if (OnlyOwnerMayHaveOpened(*fd)) {
            // Only the owner's own processes can hold this lock: it is waited
            // for as long as their registration takes.
            if (!LockBlocking(fd)) {
                return -1;
            }
            if (NamesFileAtPath(path, *fd)) {
                return 0;
            }
        } else {
            // The lock, when it comes, keeps callers of Lock out of the copy;
            // the replacement does not depend on it.
            if (!LockWithin(*fd, kSharedKeyFileLockWait)) {
                return -1;
            }
            int lockedFd = -1;
            switch (ReplaceSharedFile(path, *fd, &lockedFd)) {
                case Replacement::kDone:
                    close(*fd);
                    *fd = lockedFd;
                    return 0;
                case Replacement::kFailed:
                    return 0;
                case Replacement::kReplacedMeanwhile:
                    break;
            }
        }
        if (!ReopenAfter(opens, fd)) {
            return -1;
        }
    }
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
