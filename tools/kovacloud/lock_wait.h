// SPDX-License-Identifier: MIT
// Who holds a lock on the key file, and a notice on stderr while a command waits for it.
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

// What a command does with the key file, and so which locks on it make the
// command wait.
enum class KeyFileUse {
    // Reads it: the platform reads under a shared record lock, which waits
    // for a record lock (POSIX or OFD) held for writing.
    kRead,
    // Also changes it: waits for the registration's flock and for any
    // record lock.
    kChange,
};

// A lock on a file, from the kernel's lock table.
struct LockHolder {
    std::string type;    // FLOCK, POSIX, OFDLCK
    std::string access;  // READ, WRITE
    // As the table gives it: -1 for an OFD lock; for a flock, the process
    // that took it, which may have exited while a process it passed the
    // descriptor on to keeps the lock.
    std::string pid;
    // The file, and the table's line without its ordinal, by which the lock
    // is found again in the descriptors of the processes that hold it.
    dev_t device = 0;
    ino_t inode = 0;
    std::string entry;

    // "process PID, NAME" for each live process that holds the lock through
    // a descriptor (as far as this caller may look into processes), else
    // what the table tells; a process that has exited is said to have.
    std::string Text() const;
    // The kind of lock in words: "a POSIX record lock for writing".
    std::string KindText() const;
};

// The holder of a lock on path, or nullopt when none is held (or path is
// missing). With waiter, a holder other than that process, among the locks
// that make a command with that use of the file wait: the lock is
// exclusive, so a process that wants it waits for that holder, whether the
// library blocks or retries for a bounded time.
std::optional<LockHolder> FindLockHolder(const std::string &path, pid_t waiter = 0,
                                         KeyFileUse use = KeyFileUse::kChange);

// While it lives, watches whether this process waits for a lock on the key
// file: after a moment of waiting, says on stderr once which process holds
// it, and, with GlobalOptions::lockTimeoutSeconds and bounded, ends the
// process with kExitFailed when the wait lasts longer, unless the process
// holds the registration's lock by then (its work is under way). A command
// creates one around the library calls that read or change the key file.
class LockWaitNotice {
public:
    LockWaitNotice(const Context &context, KeyFileUse use, bool bounded = true);
    ~LockWaitNotice();
    LockWaitNotice(const LockWaitNotice &) = delete;
    LockWaitNotice &operator=(const LockWaitNotice &) = delete;

private:
    void Watch(const std::string &path, KeyFileUse use, int limitSeconds);

    std::mutex mutex_;
    std::condition_variable stop_;
    bool done_ = false;
    std::thread watcher_;
};

}  // namespace kovacloud

#endif  // KOVA_TOOLS_KOVACLOUD_LOCK_WAIT_H
