// SPDX-License-Identifier: MIT
// Reads the kernel's lock table for the key file, and tells a waiting user who holds the lock.
#include "lock_wait.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>

namespace kovacloud {
namespace {

// Matches a file against the kernel's lock table by device and inode, and runs a thread that
// reports when another process holds the lock. The constructor of LockWaitNotice starts the thread
// and the destructor stops and joins it, with done_, guarded by mutex_, as the signal between
// them. In between, Watch calls FindLockHolder at each interval, reports the first holder it sees,
// and ends the whole process once the limit has passed.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// The kernel ends the name with a newline, which is cut off. A process that has gone or cannot be
// read shows as "?".
std::string ProcessName(const std::string &pid) {
    const std::string name = ReadTextFile("/proc/" + pid + "/comm").value_or("?");
    return name.substr(0, name.find('\n'));
}

}  // namespace

std::string LockHolder::Text() const {
    return pid == "-1" ? std::string("an open file description whose process is unknown")
                       : "process " + pid + ", " + ProcessName(pid);
}

std::optional<LockHolder> FindLockHolder(const std::string &path, pid_t waiter) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    char id[64];
    // Builds the text the table uses for a file: device numbers in hex, inode in decimal. Major 8,
    // minor 1 and inode 1234 give "08:01:1234".
    std::snprintf(id, sizeof(id), "%02x:%02x:%lu", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long>(info.st_ino));
    const std::string waiterPid = std::to_string(waiter);
    std::istringstream locks(ReadTextFile("/proc/locks", 1 << 20).value_or(""));
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number;
        std::string type;
        fields >> number >> type;
        if (type == "->") {
            continue;  // a waiter, listed under the holder
        }
        std::string kind;
        std::string access;
        std::string pid;
        std::string device;
        fields >> kind >> access >> pid >> device;
        // A waiter of 0 accepts any holder; otherwise the lines of that process are passed over,
        // so its own lock does not count.
        if (device == id && (waiter == 0 || pid != waiterPid)) {
            return LockHolder{type, access, pid};
        }
    }
    return std::nullopt;
}

LockWaitNotice::LockWaitNotice(const Context &context) {
    // The path and limit are copied into the closure, so the thread does not depend on the
    // context.
    watcher_ = std::thread([this, path = context.settings.keyFile, limit = context.options.lockTimeoutSeconds] {
        Watch(path, limit);
    });
}

LockWaitNotice::~LockWaitNotice() {
    {
        // Setting done_ under the mutex keeps the wake-up from falling between the watcher's test
        // of done_ and its sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    stop_.notify_all();
    watcher_.join();
}

void LockWaitNotice::Watch(const std::string &path, int limitSeconds) {
    using Clock = std::chrono::steady_clock;
    const pid_t self = ::getpid();
    const Clock::time_point start = Clock::now();
    bool told = false;
    std::unique_lock<std::mutex> lock(mutex_);
    // False means the interval passed without a stop, so the table is read. The first look comes
    // after 100 ms, and a shorter call reports nothing.
    while (!stop_.wait_for(lock, kPollInterval, [this] { return done_; })) {
        const std::optional<LockHolder> holder = FindLockHolder(path, self);
        if (!holder) {
            continue;
        }
        if (!told) {
            Report("waiting for the key-file lock on " + path + ": it is held by " + holder->Text() +
                   (limitSeconds > 0 ? "; giving up after " + std::to_string(limitSeconds) + " s"
                                     : "; --lock-timeout SECONDS bounds the wait"));
            told = true;
        }
        // Time runs from the start of the watch, not from the first sight of a holder. A limit of
        // 0 turns this off.
        if (limitSeconds > 0 && Clock::now() - start >= std::chrono::seconds(limitSeconds)) {
            // The library waits in flock and never gives up: the process
            // ends instead. It does not hold the lock, so nothing of the key
            // file is half done; the kernel drops the wait.
            Report("gave up waiting for the key-file lock after " + std::to_string(limitSeconds) +
                   " s: it is still held by " + holder->Text() + "; nothing was changed");
            // _exit does not flush stdio buffers, so output printed earlier would be lost without
            // this.
            std::fflush(stdout);
            ::_exit(kExitFailed);
        }
    }
}

}  // namespace kovacloud
