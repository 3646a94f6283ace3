// SPDX-License-Identifier: MIT
// Lock and Unlock: a process mutex for threads, an exclusive flock for processes.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "file_lock.h"
#include "kovacloudservice.h"
#include "log.h"

namespace kova {
namespace {

constexpr char kSourceName[] = "cloudservice_file_lock";

pthread_mutex_t gLockMutex = PTHREAD_MUTEX_INITIALIZER;

// The thread that holds gLockMutex, so that an Unlock paired with a Lock that
// never took the mutex does not release another thread's hold on it.
thread_local bool tHoldsMutex = false;

}  // namespace

int LockFile(const char *path, int *fd) {
    const int lockError = pthread_mutex_lock(&gLockMutex);
    if (lockError != 0) {
        KOVA_LOG(kLogError, "%s:%d mutex lock failed, errno: %d", lockError);
        return -1;
    }
    tHoldsMutex = true;
    if (fd == nullptr) {
        KOVA_LOG(kLogError, "%s:%d fd is null");
        return -1;
    }
    // Close-on-exec, so that the lock never leaks into a program the caller
    // runs while holding it. A file made here gets 0600 less the umask: never
    // more than its owner's.
    *fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (*fd < 0) {
        KOVA_LOG(kLogError, "%s:%d open file failed, errno: %d", errno);
        return -1;
    }
    int result;
    do {
        result = flock(*fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        KOVA_LOG(kLogError, "%s:%d lock file failed, errno: %d", errno);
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

}  // namespace kova

extern "C" KOVACLOUDSERVICE_API int Lock(const char *path, int *fd) { return kova::LockFile(path, fd); }

extern "C" KOVACLOUDSERVICE_API int Unlock(int fd) { return kova::UnlockFile(fd); }
