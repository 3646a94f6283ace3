// SPDX-License-Identifier: MIT
// Forks test children, passes their reports through a pipe and reaps them within a time limit.
#include "support/child_process.h"

#include <fcntl.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#include <sys/prctl.h>
#endif
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kova::test {
namespace {

using Clock = std::chrono::steady_clock;

// A pipe can take less than was asked for, so the loop goes on from the bytes already written and
// retries after a signal. Any other failure ends it silently, and the reader then gets a shortened
// report.
void WriteAll(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

// Reaps pid if it ends before deadline.
bool Reap(pid_t pid, Clock::time_point deadline, int &status) {
    // The child is tried before the clock is looked at, so one that has already ended is reaped
    // even when the deadline has passed on entry.
    for (;;) {
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid) {
            return true;
        }
        if (result < 0 && errno != EINTR) {
            status = 0;
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Callers send SIGKILL first, so this wait has no deadline. Without the retry on EINTR a signal
// could leave the child as a zombie.
void ReapBlocking(pid_t pid, int &status) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool ChildOutcome::Succeeded() const {
    // WEXITSTATUS means something only when WIFEXITED holds, so the order of these tests matters.
    return finished && WIFEXITED(status) && WEXITSTATUS(status) == 0 && report.empty();
}

std::string ChildOutcome::Describe() const {
    std::string text;
    // Tested first because a child killed at the limit also carries a signal status, and would
    // otherwise be described as ended by signal 9.
    if (!finished) {
        text = "the child did not end in time and was killed";
    } else if (WIFEXITED(status)) {
        text = "the child exited with status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        text = "the child was ended by signal " + std::to_string(WTERMSIG(status));
    } else {
        text = "the child ended with wait status " + std::to_string(status);
    }
    if (!report.empty()) {
        text += "; it reported:\n" + report;
    }
    return text;
}

ChildProcess::ChildProcess(const std::function<std::string()> &body) {
    int fds[2];
    // Close-on-exec keeps the write end out of programs that are executed later. A stray copy
    // would hold back the end of file that Wait reads for.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    // Buffered output would otherwise be written twice, once by each process.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        // Saved before the two close calls, which may overwrite errno.
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::system_error(error, std::generic_category(), "fork");
    }
    if (pid == 0) {
        ::close(fds[0]);
        // Taken before body runs, since body may lower the effective ids. Only the
        // AddressSanitizer build uses them.
        [[maybe_unused]] const uid_t startUid = ::geteuid();
        [[maybe_unused]] const gid_t startGid = ::getegid();
        int code = 0;
        std::string report;
        // An exception must not leave this block, or the child would unwind into its copy of the
        // parent's test code and carry on as a second test run.
        try {
            report = body();
        } catch (const std::exception &error) {
            report = std::string("exception: ") + error.what();
            code = 1;
        } catch (...) {
            report = "an exception of unknown type";
            code = 1;
        }
#if defined(__SANITIZE_ADDRESS__)
        // _exit skips LeakSanitizer's check at exit: run it here, so that a
        // leak in the child's work is reported like one in the parent. The
        // checker stops the threads with ptrace, which a child that lowered
        // its effective ids no longer allows: take back the ids it started
        // with where it can, and make it dumpable again.
        ::setresuid(static_cast<uid_t>(-1), startUid, static_cast<uid_t>(-1));
        ::setresgid(static_cast<gid_t>(-1), startGid, static_cast<gid_t>(-1));
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        if (__lsan_do_recoverable_leak_check() != 0) {
            report += "\nLeakSanitizer found leaks in the child (details on stderr)";
        }
#endif
        // A report larger than the pipe's buffer blocks here until the parent reads, so the child
        // cannot exit before Wait has drained it.
        WriteAll(fds[1], report);
        ::_exit(code);
    }
    ::close(fds[1]);
    pid_ = pid;
    reportFd_.reset(fds[0]);
}

ChildProcess::~ChildProcess() {
    // Wait and Kill set pid_ to -1 once the child is reaped, so no signal goes to a process id
    // that the system may have given to another process.
    if (pid_ > 0) {
        Kill();
    }
}

ChildOutcome ChildProcess::Wait(std::chrono::milliseconds limit) {
    ChildOutcome outcome;
    if (pid_ <= 0) {
        outcome.finished = true;
        outcome.report = report_;
        return outcome;
    }
    // One deadline covers both reading and reaping: with a limit of 60 s and a report that ends
    // after 59 s, the child has 1 s left to exit.
    const Clock::time_point deadline = Clock::now() + limit;
    while (reportFd_.valid()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Less than a millisecond left is cut to 0 and ends the loop. A negative value must not
        // reach poll, which would take it as no time limit.
        if (left <= 0) {
            break;
        }
        pollfd readable{reportFd_.get(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        char chunk[4096];
        const ssize_t got = ::read(reportFd_.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 means that every write end is closed, normally because the child has ended,
        // so the report is complete.
        if (got <= 0) {
            reportFd_.reset();
            break;
        }
        report_.append(chunk, static_cast<std::size_t>(got));
    }
    int status = 0;
    if (Reap(pid_, deadline, status)) {
        outcome.finished = true;
        outcome.status = status;
        pid_ = -1;
    } else {
        ::kill(pid_, SIGKILL);
        // finished stays false here, which marks the timeout, while the part of the report read so
        // far is still returned.
        ReapBlocking(pid_, status);
        outcome.status = status;
        pid_ = -1;
    }
    outcome.report = report_;
    return outcome;
}

ChildOutcome ChildProcess::Kill() {
    ChildOutcome outcome;
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ReapBlocking(pid_, status);
        outcome.status = status;
        pid_ = -1;
    }
    // The end was asked for, so it does not count as a timeout. Kill reads nothing from the pipe:
    // the report holds only what an earlier Wait collected.
    outcome.finished = true;
    outcome.report = report_;
    return outcome;
}

ChildOutcome RunInChild(const std::function<std::string()> &body, std::chrono::milliseconds limit) {
    ChildProcess child(body);
    return child.Wait(limit);
}

::testing::AssertionResult ChildSucceeded(const ChildOutcome &outcome) {
    if (outcome.Succeeded()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << outcome.Describe();
}

}  // namespace kova::test
