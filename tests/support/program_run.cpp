// SPDX-License-Identifier: MIT
// Child programs for the tests of the project's command-line programs.
#include "support/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kova::test {
namespace {

using Clock = std::chrono::steady_clock;

// Leaves -1 behind, so closing the same end twice is harmless: the second call cannot close a
// descriptor that has since been given out again under the old number.
void Close(int &fd) {
    if (fd >= 0) {
        ::close(fd);
    }
    fd = -1;
}

int ExitStatusOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

}  // namespace

std::string Describe(const std::vector<std::string> &argv, const Outcome &outcome) {
    std::string text;
    for (const std::string &arg : argv) {
        text += arg + " ";
    }
    return text + "-> " + (outcome.finished ? "exit " + std::to_string(outcome.status) : "killed at the limit") +
           "\nstdout: " + outcome.out + "\nstderr: " + outcome.err;
}

Pipe::Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
}

Pipe::~Pipe() {
    CloseRead();
    CloseWrite();
}

void Pipe::CloseRead() { Close(fds_[0]); }

void Pipe::CloseWrite() { Close(fds_[1]); }

bool Pipe::ReadUntil(std::string &text, const std::string &wanted,
                     std::chrono::steady_clock::time_point deadline) {
    while (text.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{fds_[0], POLLIN, 0};
        char chunk[512];
        ssize_t n = 0;
        if (::poll(&fd, 1, 100) == 1 && (n = ::read(fds_[0], chunk, sizeof chunk)) > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 && fd.revents != 0) {
            break;
        }
    }
    return text.find(wanted) != std::string::npos;
}

pid_t Spawn(const std::vector<std::string> &argv, int in, int out, int err) {
    std::vector<char *> args;
    // The pointers lead into argv's own strings; the const_cast is there because execvp takes
    // pointers to non-const char. They are gathered before the fork because allocating memory in
    // the child would not be async-signal-safe.
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (::setpgid(0, 0) != 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
            ::dup2(err, STDERR_FILENO) < 0) {
            ::_exit(126);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // Also here, so that the group exists before the caller may kill it; the
    // child may have changed it by its exec already (EACCES).
    ::setpgid(pid, pid);
    return pid;
}

// The negative number addresses the whole group. The kill comes before the wait, since the
// unreaped child keeps its number from being reused.
void KillGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

Outcome RunProgram(const std::vector<std::string> &argv, const std::string &input,
                   std::chrono::milliseconds limit) {
    Pipe in;
    Pipe out;
    Pipe err;
    const pid_t pid = Spawn(argv, in.read(), out.write(), err.write());
    // The parent gives up the child's ends at once: while it held a write end of out or err
    // itself, read would not report end of file and the loop below would run to the limit.
    in.CloseRead();
    out.CloseWrite();
    err.CloseWrite();
    if (!input.empty() && ::write(in.write(), input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        ::kill(-pid, SIGKILL);
    }
    // Gives end of file on stdin, without which a program that reads all its input, such as cat,
    // would wait for more.
    in.CloseWrite();

    Outcome outcome;
    const Clock::time_point deadline = Clock::now() + limit;
    pollfd fds[2] = {{out.read(), POLLIN, 0}, {err.read(), POLLIN, 0}};
    std::string *sinks[2] = {&outcome.out, &outcome.err};
    int open = 2;
    bool killed = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            ::kill(-pid, SIGKILL);
            killed = true;
            break;
        }
        // Both outputs are polled together, so a program that fills one pipe while the other is
        // silent does not block. left is above 0 here; a negative timeout would make poll wait
        // without end.
        const int ready = ::poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof(chunk));
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of file or a read error retires the entry: poll skips a negative fd and sets
                // its revents to 0, so only the other output is read from then on.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // The ended program stays unreaped while its group is killed, so that no
    // other process can take its number as a group id meanwhile.
    siginfo_t ended{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    ::kill(-pid, SIGKILL);
    int waitStatus = 0;
    while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    outcome.finished = !killed;
    outcome.status = ExitStatusOf(waitStatus);
    return outcome;
}

std::optional<std::vector<std::string>> RootPrefix() {
    // The answer is found once and kept for the process. A failed unshare, also one absent from
    // PATH (127 from Spawn's child), gives nullopt, while root's empty vector means that no prefix
    // is needed.
    static const std::optional<std::vector<std::string>> prefix = []() -> std::optional<std::vector<std::string>> {
        if (::geteuid() == 0) {
            return std::vector<std::string>{};
        }
        if (RunProgram({"unshare", "-r", "true"}).status == 0) {
            return std::vector<std::string>{"unshare", "-r"};
        }
        return std::nullopt;
    }();
    return prefix;
}

}  // namespace kova::test
