// SPDX-License-Identifier: MIT
// Who holds the key-file lock, and a notice on stderr while a command waits for it.
#ifndef KOVA_TOOLS_KOVACLOUD_LOCK_WAIT_H
#define KOVA_TOOLS_KOVACLOUD_LOCK_WAIT_H

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common.h"

namespace kovacloud {

// A lock on a file, from the kernel's lock table.
struct LockHolder {
    std::string type;    // FLOCK, POSIX, OFDLCK
    std::string access;  // READ, WRITE
    std::string pid;     // "-1" when the table does not know the process
    // "process PID, NAME", or what stands for an unknown process.
    std::string Text() const;
};

// The holder of a lock on path, or nullopt when none is held (or path is
// missing). With waiter, a holder other than that process: the lock is
// exclusive, so a process that wants it waits for that holder, whether the
// library blocks in flock or retries for a bounded time.
std::optional<LockHolder> FindLockHolder(const std::string &path, pid_t waiter = 0);

// While it lives, watches whether this process waits for the lock on the key
// file: says on stderr once which process holds it, and, with
// GlobalOptions::lockTimeoutSeconds, ends the process with kExitFailed when
// the wait lasts longer. A command creates one around a library call that
// may take the lock.
class LockWaitNotice {
public:
    explicit LockWaitNotice(const Context &context);
    ~LockWaitNotice();
    LockWaitNotice(const LockWaitNotice &) = delete;
    LockWaitNotice &operator=(const LockWaitNotice &) = delete;

private:
    void Watch(const std::string &path, int limitSeconds);

    std::mutex mutex_;
    std::condition_variable stop_;
    bool done_ = false;
    std::thread watcher_;
};

}  // namespace kovacloud

#endif  // KOVA_TOOLS_KOVACLOUD_LOCK_WAIT_H
