// SPDX-License-Identifier: MIT
// Reads the kernel's lock table for the key file, and tells a waiting user who holds the lock.
#include "lock_wait.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

namespace kovacloud {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
// A lock held for less than this is an ordinary short read or write by
// another process, not worth a note.
constexpr auto kNoteDelay = std::chrono::milliseconds(1000);
// The holders a note names at most.
constexpr size_t kMaxNamed = 4;

// The kernel ends the name with a newline, which is cut off. A process that has gone or cannot be
// read shows as "?".
std::string ProcessName(const std::string &pid) {
    const std::string name = ReadTextFile("/proc/" + pid + "/comm").value_or("?");
    return name.substr(0, name.find('\n'));
}

// Whether pid names a process that has not exited: a zombie has.
bool Alive(const std::string &pid) {
    const std::optional<std::string> stat = ReadTextFile("/proc/" + pid + "/stat");
    if (!stat) {
        return false;
    }
    const size_t end = stat->rfind(')');
    return end != std::string::npos && end + 2 < stat->size() && (*stat)[end + 2] != 'Z';
}

// The fields of a lock-table line after its ordinal ("1:"), one space
// apart; empty for a line that shows a waiter ("->").
std::string EntryOf(const std::string &line) {
    std::istringstream fields(line);
    std::string ordinal;
    fields >> ordinal;
    std::string entry;
    for (std::string field; fields >> field;) {
        if (field == "->") {
            return {};
        }
        entry += (entry.empty() ? "" : " ") + field;
    }
    return entry;
}

using DirOwner = std::unique_ptr<DIR, int (*)(DIR *)>;

DirOwner OpenDir(const std::string &path) { return DirOwner(::opendir(path.c_str()), ::closedir); }

bool AllDigits(const char *name) {
    if (*name == '\0') {
        return false;
    }
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') {
            return false;
        }
    }
    return true;
}

// Whether process pid holds the lock through one of its descriptors:
// /proc/PID/fdinfo lists the locks of the open file (flock, OFD) or of the
// process (POSIX) on each descriptor. nullopt when this caller may not look.
std::optional<bool> HoldsThroughDescriptor(const std::string &pid, const LockHolder &holder) {
    const std::string fdDir = "/proc/" + pid + "/fd";
    const DirOwner fds = OpenDir(fdDir);
    if (!fds) {
        return std::nullopt;
    }
    for (const dirent *fd = ::readdir(fds.get()); fd != nullptr; fd = ::readdir(fds.get())) {
        struct stat info {};
        if (!AllDigits(fd->d_name) || ::stat((fdDir + "/" + fd->d_name).c_str(), &info) != 0 ||
            info.st_dev != holder.device || info.st_ino != holder.inode) {
            continue;
        }
        std::istringstream lines(ReadTextFile("/proc/" + pid + "/fdinfo/" + fd->d_name).value_or(""));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("lock:", 0) == 0 && EntryOf(line.substr(5)) == holder.entry) {
                return true;
            }
        }
    }
    return false;
}

// The live processes that hold the lock, as far as this caller may look.
std::vector<std::string> ProcessesHolding(const LockHolder &holder) {
    std::vector<std::string> holders;
    const DirOwner proc = OpenDir("/proc");
    if (!proc) {
        return holders;
    }
    for (const dirent *entry = ::readdir(proc.get()); entry != nullptr; entry = ::readdir(proc.get())) {
        if (AllDigits(entry->d_name) && HoldsThroughDescriptor(entry->d_name, holder).value_or(false) &&
            Alive(entry->d_name)) {
            holders.emplace_back(entry->d_name);
        }
    }
    return holders;
}

struct TableScan {
    std::optional<LockHolder> other;  // the first lock of another process that makes this one wait
    bool ownFlock = false;            // this process holds a flock on the file: the registration's
};

// Whether a lock of this kind and access makes a command with use wait.
bool MakesWait(const LockHolder &holder, KeyFileUse use) {
    if (use == KeyFileUse::kChange) {
        return true;
    }
    // The platform's reads take shared record locks, which no flock and no
    // other shared lock delays.
    return holder.type != "FLOCK" && holder.access == "WRITE";
}

TableScan ScanTable(const std::string &path, pid_t waiter, KeyFileUse use) {
    TableScan scan;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return scan;
    }
    char id[64];
    std::snprintf(id, sizeof(id), "%02x:%02x:%lu", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long>(info.st_ino));
    const std::string waiterPid = std::to_string(waiter);
    std::istringstream locks(ReadTextFile("/proc/locks", 1 << 20).value_or(""));
    for (std::string line; std::getline(locks, line);) {
        const std::string entry = EntryOf(line);
        std::istringstream fields(entry);
        LockHolder holder;
        std::string kind;
        std::string device;
        fields >> holder.type >> kind >> holder.access >> holder.pid >> device;
        if (entry.empty() || device != id) {
            continue;
        }
        holder.device = info.st_dev;
        holder.inode = info.st_ino;
        holder.entry = entry;
        if (waiter != 0) {
            // An OFD lock names no process: this one's own descriptors tell.
            const bool own = holder.pid == waiterPid ||
                             (holder.pid == "-1" && HoldsThroughDescriptor("self", holder).value_or(false));
            if (own) {
                scan.ownFlock = scan.ownFlock || holder.type == "FLOCK";
                continue;
            }
            if (!MakesWait(holder, use)) {
                continue;
            }
        }
        if (!scan.other) {
            scan.other = holder;
        }
    }
    return scan;
}

}  // namespace

std::string LockHolder::Text() const {
    const std::vector<std::string> holders = ProcessesHolding(*this);
    if (!holders.empty()) {
        std::string text;
        for (size_t i = 0; i < holders.size() && i < kMaxNamed; ++i) {
            text += (i == 0 ? "process " : " and process ") + holders[i] + ", " + ProcessName(holders[i]);
        }
        if (holders.size() > kMaxNamed) {
            text += " and " + std::to_string(holders.size() - kMaxNamed) + " more";
        }
        bool listed = false;
        for (const std::string &holder : holders) {
            listed = listed || holder == pid;
        }
        if (std::atoi(pid.c_str()) > 0 && !listed) {
            text += Alive(pid) ? ", to which process " + pid + " passed it on"
                               : ", to which process " + pid + " passed it on before it exited";
        }
        return text;
    }
    if (std::atoi(pid.c_str()) > 0) {
        if (!Alive(pid)) {
            return "a descriptor that process " + pid +
                   " passed on before it exited (to a child, for instance), in a process that this caller may "
                   "not look into";
        }
        if (!HoldsThroughDescriptor(pid, *this)) {
            // Its descriptors are closed to this caller: the table's word.
            return "process " + pid + ", " + ProcessName(pid);
        }
        return "a descriptor that process " + pid +
               " passed on (it holds the lock no longer), in a process that this caller may not look into";
    }
    return type == "OFDLCK"
               ? std::string("an open file description in a process that this caller may not look into")
               : "a process that this caller may not look into";
}

std::string LockHolder::KindText() const {
    const std::string kind = type == "FLOCK"    ? "a flock"
                             : type == "OFDLCK" ? "an OFD record lock"
                             : type == "POSIX"  ? "a POSIX record lock"
                                                : "a " + type + " lock";
    return kind + (access == "WRITE" ? " for writing" : access == "READ" ? " for reading" : "");
}

std::optional<LockHolder> FindLockHolder(const std::string &path, pid_t waiter, KeyFileUse use) {
    return ScanTable(path, waiter, use).other;
}

LockWaitNotice::LockWaitNotice(const Context &context, KeyFileUse use, bool bounded) {
    const int limit = bounded ? context.options.lockTimeoutSeconds : 0;
    watcher_ = std::thread([this, path = context.settings.keyFile, use, limit] { Watch(path, use, limit); });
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

void LockWaitNotice::Watch(const std::string &path, KeyFileUse use, int limitSeconds) {
    using Clock = std::chrono::steady_clock;
    const pid_t self = ::getpid();
    // When the present wait began; none while no lock makes this one wait.
    Clock::time_point since{};
    bool waiting = false;
    bool told = false;
    bool toldUnderWay = false;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_.wait_for(lock, kPollInterval, [this] { return done_; })) {
        const TableScan scan = ScanTable(path, self, use);
        if (!scan.other) {
            waiting = false;
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (!waiting) {
            since = now;
            waiting = true;
        }
        const auto waited = now - since;
        const bool givingUp = limitSeconds > 0 && waited >= std::chrono::seconds(limitSeconds);
        if (!told && (waited >= kNoteDelay || givingUp)) {
            Report("waiting for the key-file lock on " + path + ": it is held by " + scan.other->Text() + " (" +
                   scan.other->KindText() + ")" +
                   (limitSeconds > 0 ? "; giving up after " + std::to_string(limitSeconds) + " s"
                                     : "; --lock-timeout SECONDS bounds the wait"));
            told = true;
        }
        if (!givingUp) {
            continue;
        }
        if (scan.ownFlock) {
            // The registration holds its lock: the key may be issued by now,
            // and ending the process could lose it. The library's own bound
            // ends this wait.
            if (!toldUnderWay) {
                Report("the registration holds the key-file lock and is under way: it is not cut short");
                toldUnderWay = true;
            }
            continue;
        }
        // This process holds no lock on the key file, so nothing of it is
        // half done; the kernel drops the wait.
        Report("gave up waiting for the key-file lock after " + std::to_string(limitSeconds) +
               " s: it is still held by " + scan.other->Text() + "; nothing was changed");
        std::fflush(stdout);
        ::_exit(kExitFailed);
    }
}

}  // namespace kovacloud
