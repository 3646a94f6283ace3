// SPDX-License-Identifier: MIT
// Runs part of a test in a forked child process (to change its ids, or to be a second process) and brings back what it found.
#ifndef KOVA_TESTS_FORKED_CHILD_H
#define KOVA_TESTS_FORKED_CHILD_H

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

namespace kova::test {

// What a child found, one line per failed check; empty when all held.
class Findings {
public:
    void Expect(bool held, const std::string& what) {
        if (!held) text_ += what + "\n";
    }
    // Marks the whole child run as not applicable on this machine.
    void Skip(const std::string& why) { text_ = kSkipMark + why; }
    const std::string& text() const { return text_; }

    static constexpr const char* kSkipMark = "skip: ";

private:
    std::string text_;
};

// The outcome of RunInChild.
struct ChildReport {
    std::string findings;  // what the child's body found, or how it ended abnormally
    bool skipped() const { return findings.rfind(Findings::kSkipMark, 0) == 0; }
};

// Forks; the child runs body and leaves with _exit, so that nothing of the
// parent (servers, fixtures, gtest state) is torn down a second time. The
// parent waits at most timeout for the child and kills it after that.
inline ChildReport RunInChild(const std::function<void(Findings&)>& body,
                              std::chrono::seconds timeout = std::chrono::seconds(60)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {std::string("pipe2: ") + std::strerror(errno)};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {std::string("fork: ") + std::strerror(errno)};
    }
    if (pid == 0) {
        ::close(fds[0]);
        Findings findings;
        try {
            body(findings);
        } catch (const std::exception& error) {
            findings.Expect(false, std::string("exception: ") + error.what());
        } catch (...) {
            findings.Expect(false, "unknown exception");
        }
        const std::string& text = findings.text();
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fds[1], text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    bool finished = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fds[0], POLLIN, 0};
        const int ready = ::poll(&entry, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char chunk[512];
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            finished = true;
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (!finished) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!finished) return {text + "child did not finish in time\n"};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {text + "child ended abnormally, wait status " + std::to_string(status) + "\n"};
    }
    return {text};
}

// For a child: real, effective and saved ids as they are now.
struct ProcessIds {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
};

inline ProcessIds CurrentIds() {
    ProcessIds ids{};
    ::getresuid(&ids.ruid, &ids.euid, &ids.suid);
    ::getresgid(&ids.rgid, &ids.egid, &ids.sgid);
    return ids;
}

// The unprivileged account the children switch to.
inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

// For a child that starts as root: a root daemon running with lowered
// effective ids; real and saved ids stay 0.
inline bool LowerEffectiveIds() {
    return ::setresgid(static_cast<gid_t>(-1), kNobodyGid, static_cast<gid_t>(-1)) == 0 &&
           ::setresuid(static_cast<uid_t>(-1), kNobodyUid, static_cast<uid_t>(-1)) == 0;
}

// For a child that starts as root: a plain unprivileged process, with no id 0 left.
inline bool BecomeNobody() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobodyGid, kNobodyGid, kNobodyGid) == 0 &&
           ::setresuid(kNobodyUid, kNobodyUid, kNobodyUid) == 0;
}

// For a child: removes the capability to set arbitrary group ids, so that
// only the real and saved group ids can be taken.
inline bool DropSetgidCapability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const __u32 bit = 1u << CAP_SETGID;
    data[0].effective &= ~bit;
    data[0].permitted &= ~bit;
    data[0].inheritable &= ~bit;
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace kova::test

#endif  // KOVA_TESTS_FORKED_CHILD_H
