// SPDX-License-Identifier: MIT
// Reads ids and descriptors from the kernel and probes the key-file lock from outside the caller.
#include "support/process_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kovacloudservice.h"

namespace kova::test {

// Includes the saved ids, so a process that has dropped only its effective id and could still
// switch back compares unequal to one that dropped all three.
bool ProcessIds::operator==(const ProcessIds &other) const {
    return realUid == other.realUid && effectiveUid == other.effectiveUid && savedUid == other.savedUid &&
           realGid == other.realGid && effectiveGid == other.effectiveGid && savedGid == other.savedGid;
}

std::string ProcessIds::Describe() const {
    // Six 32-bit ids take at most 60 digits and the fixed text 36 characters, so the longest
    // result fits with its NUL.
    char text[160];
    std::snprintf(text, sizeof text, "uid %u/%u/%u gid %u/%u/%u (real/effective/saved)", realUid, effectiveUid,
                  savedUid, realGid, effectiveGid, savedGid);
    return text;
}

ProcessIds CurrentIds() {
    ProcessIds ids;
    ::getresuid(&ids.realUid, &ids.effectiveUid, &ids.savedUid);
    ::getresgid(&ids.realGid, &ids.effectiveGid, &ids.savedGid);
    return ids;
}

// An empty result can also mean that /proc/self/fd could not be opened.
std::vector<std::string> OpenDescriptors() {
    std::vector<std::string> entries;
    DIR *directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) {
        return entries;
    }
    // The listing itself holds a descriptor, which would otherwise show up as an extra entry.
    const int own = ::dirfd(directory);
    while (const dirent *entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const int fd = std::atoi(entry->d_name);
        if (fd == own) {
            continue;
        }
        char target[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink writes no NUL and returns the length, from which the string is built; a failed
        // call gives "?".
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        entries.push_back(std::string(entry->d_name) + " -> " +
                          (length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?"));
    }
    ::closedir(directory);
    // Makes snapshots comparable whatever the readdir order. The order is textual: "10 -> ..."
    // comes before "2 -> ...".
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Forks a child that inherits the mutex state and tries Lock and Unlock, while the parent polls
// until limit. A failed fork, a failed call in the child, a timeout or death by a signal all give
// false.
bool LockMutexIsFree(const std::string &scratchPath, std::chrono::milliseconds limit) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        // The child has only this thread: a mutex copied in the locked state
        // makes Lock wait for ever, and the parent's limit ends it.
        int fd = -1;
        const int locked = Lock(scratchPath.c_str(), &fd);
        const int unlocked = Unlock(fd);
        ::_exit(locked == 0 && unlocked == 0 ? 0 : 1);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (result < 0 && errno != EINTR) {
            return false;
        }
        // Checked after waitpid, so even a zero limit polls once.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // Reaps the killed child so that no zombie is left behind.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool FileLockIsFree(const std::string &path) {
    // flock belongs to the open file description, so this fresh open also conflicts with a lock
    // held by the calling process.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file counts as unlocked; any other open error counts as not free.
        return errno == ENOENT;
    }
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);  // drops the probe's own lock with the description
    return free;
}

}  // namespace kova::test
