// SPDX-License-Identifier: MIT
// Runs the HTTPS test server program as a child and talks to its control port.
#include "support/server_launcher.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// Starts a server program with a pipe as its stdout, waits for the one line that names its two
// ports, and ends it in steps of growing force. The constructor hands the pipe's read end and the
// pid to a Process as soon as it has them, so that Process's destructor also cleans up when a
// later step throws. Control requests go over plain HTTP to the second port on 127.0.0.1. A pid of
// -1 marks a child that is reaped or was not started, and stopping it again does nothing.
extern char **environ;

namespace kova::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReadyTimeout = std::chrono::seconds(10);
// Stop's waits add up: 5 s after an accepted /shutdown, then 3 s after SIGTERM, so SIGKILL comes
// about 8 s after the server agreed to end.
constexpr auto kShutdownWait = std::chrono::seconds(5);
constexpr auto kTerminateWait = std::chrono::seconds(3);
constexpr time_t kControlTimeoutSeconds = 10;

std::string DescribeStatus(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    return "wait status " + std::to_string(status);
}

// Reaps pid if it ends within timeout.
bool WaitForExit(pid_t pid, Clock::duration timeout, int &status) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        // Polls every 5 ms, as waitpid has no timeout of its own. The child is looked at before
        // the clock, so even a timeout of 0 notices one that has already ended.
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid) {
            return true;
        }
        if (result < 0 && errno != EINTR) {
            status = 0;
            return true;  // not ours to wait for any more
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class SpawnFileActions {
public:
    SpawnFileActions() {
        if (const int error = ::posix_spawn_file_actions_init(&actions_); error != 0) {
            throw std::system_error(error, std::generic_category(), "posix_spawn_file_actions_init");
        }
    }
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions &) = delete;
    SpawnFileActions &operator=(const SpawnFileActions &) = delete;
    posix_spawn_file_actions_t *get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() {
        if (const int error = ::posix_spawnattr_init(&attributes_); error != 0) {
            throw std::system_error(error, std::generic_category(), "posix_spawnattr_init");
        }
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes &) = delete;
    SpawnAttributes &operator=(const SpawnAttributes &) = delete;
    posix_spawnattr_t *get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

void CloseFd(int &fd) {
    if (fd >= 0) {
        ::close(fd);
    }
    fd = -1;
}

}  // namespace

struct ServerLauncher::Process {
    pid_t pid = -1;
    int stdoutFd = -1;
    int controlPort = 0;  // set once the server said it is ready

    Process() = default;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    ~Process() {
        if (pid > 0) {
            Stop();
        }
        // Comes after Stop: a closed pipe would tell the server to end by itself before it was
        // asked to.
        CloseFd(stdoutFd);
    }

    // Empty when the child ended cleanly on /shutdown.
    std::string Stop() {
        bool asked = false;
        // The port is 0 until the ready line was read, so a server that failed to start gets
        // SIGTERM without being asked first.
        if (controlPort > 0) {
            httplib::Client client("127.0.0.1", controlPort);
            client.set_connection_timeout(2);
            client.set_read_timeout(2);
            const httplib::Result result = client.Post("/shutdown", "", "application/json");
            asked = result && result->status == 200;
        }
        int status = 0;
        bool clean = asked && WaitForExit(pid, kShutdownWait, status);
        if (!clean) {
            ::kill(pid, SIGTERM);
            if (!WaitForExit(pid, kTerminateWait, status)) {
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }
        }
        // The number may be given to another process once the child is reaped, so no later kill
        // may use it.
        pid = -1;
        // The empty answer needs both an end after /shutdown and exit status 0. A server that
        // exits with 0 only after SIGTERM is reported as "exit status 0".
        if (clean && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            return std::string();
        }
        return DescribeStatus(status);
    }
};

ServerLauncher::ServerLauncher(const std::string &program, const std::vector<std::string> &arguments, bool quiet)
    : process_(std::make_unique<Process>()) {
    std::vector<std::string> command{program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.emplace_back("--exit-when-stdout-closes");
    std::vector<char *> argv;
    for (std::string &word : command) {
        // argv points into command's strings, so command must not change from here until the
        // spawn.
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    process_->stdoutFd = pipeFds[0];
    int writeEnd = pipeFds[1];

    SpawnFileActions actions;
    SpawnAttributes attributes;
    // The child gets default dispositions and an empty mask whatever the test process set up.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    // The pipe ends are close-on-exec, but the copy that dup2 makes as stdout is not, so the child
    // keeps just that one. The posix_spawn functions return the error number instead of setting
    // errno; after the first failure the remaining steps are skipped.
    int error = ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd, STDOUT_FILENO);
    if (error == 0) {
        error = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (error == 0 && quiet) {
        error = ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (error == 0) {
        error = ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    }
    if (error == 0) {
        error = ::posix_spawnattr_setsigmask(attributes.get(), &none);
    }
    if (error == 0) {
        // Without these flags posix_spawn ignores the two signal sets given above.
        error = ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    pid_t pid = -1;
    if (error == 0) {
        error = ::posix_spawn(&pid, command[0].c_str(), actions.get(), attributes.get(), argv.data(), environ);
    }
    // Closed on success and failure alike, and before the reading starts: while the parent held a
    // write end, a server that died would not show as end of file.
    CloseFd(writeEnd);
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "cannot start " + command[0]);
    }
    process_->pid = pid;

    std::string output;
    const Clock::time_point deadline = Clock::now() + kReadyTimeout;
    while (output.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            throw std::runtime_error("the HTTPS test server was not ready within 10 s");
        }
        pollfd readable{process_->stdoutFd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (ready == 0) {
            continue;
        }
        char chunk[256];
        const ssize_t n = ::read(process_->stdoutFd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            int status = 0;
            const bool ended = WaitForExit(pid, kTerminateWait, status);
            if (ended) {
                // Already reaped, so Process's destructor must not signal this number. If the
                // child has closed its stdout but still runs, pid stays set and the destructor
                // stops it.
                process_->pid = -1;
            }
            throw std::runtime_error("the HTTPS test server ended before it was ready" +
                                     (ended ? ": " + DescribeStatus(status) : std::string()));
        }
        output.append(chunk, static_cast<size_t>(n));
    }
    const std::string line = output.substr(0, output.find('\n'));
    int httpsPort = 0;
    int controlPort = 0;
    char extra = 0;
    // The %c catches text after the second port: "ready https=4431 control=4432" converts 2 values
    // and passes, while the same line with a trailing x converts 3 and is refused.
    if (std::sscanf(line.c_str(), "ready https=%d control=%d%c", &httpsPort, &controlPort, &extra) != 2 ||
        httpsPort <= 0 || controlPort <= 0) {
        throw std::runtime_error("unexpected first line from the HTTPS test server: " + line);
    }
    port_ = httpsPort;
    controlPort_ = controlPort;
    process_->controlPort = controlPort;
}

// Defined here, where Process is complete, as unique_ptr needs for deleting it.
ServerLauncher::~ServerLauncher() = default;

pid_t ServerLauncher::pid() const { return process_->pid; }

// A second call finds pid at -1 and returns the empty string, whatever the first call reported.
std::string ServerLauncher::Stop() { return process_->pid > 0 ? process_->Stop() : std::string(); }

std::string ServerLauncher::Control(const std::string &method, const std::string &path,
                                    const std::string &body) const {
    httplib::Client client("127.0.0.1", controlPort_);
    client.set_connection_timeout(kControlTimeoutSeconds);
    client.set_read_timeout(kControlTimeoutSeconds);
    // Any method other than GET is sent as a POST; a GET drops body.
    const httplib::Result result =
        method == "GET" ? client.Get(path.c_str()) : client.Post(path.c_str(), body, "application/json");
    if (!result) {
        throw std::runtime_error("test server control " + path + ": " + httplib::to_string(result.error()));
    }
    if (result->status != 200) {
        throw std::runtime_error("test server control " + path + ": status " + std::to_string(result->status) +
                                 ": " + result->body);
    }
    return result->body;
}

}  // namespace kova::test
