// SPDX-License-Identifier: MIT
// Finds the processes this one started, notes one that keeps a command waiting, and ends them when told to stop.
#include "started_programs.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kovacloud {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
// A program that has run this long keeps the command waiting noticeably.
constexpr auto kNoteDelay = std::chrono::seconds(2);
// How long the programs have to end after SIGTERM before SIGKILL.
constexpr int kGraceMilliseconds = 1000;

// A process that this one started, directly or through another.
struct Descendant {
    pid_t pid;
    pid_t parent;
    bool clone;  // runs this program too: the library's waiter
    std::string name;
};

// The parent of pid and its name, from /proc/PID/stat; 0 when it is gone.
pid_t ParentOf(pid_t pid, std::string *name) {
    const std::optional<std::string> stat = ReadTextFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
        return 0;
    }
    const size_t open = stat->find('(');
    const size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat->size()) {
        return 0;
    }
    if (name != nullptr) {
        *name = stat->substr(open + 1, close - open - 1);
    }
    // After the name: " STATE PPID ..."
    return static_cast<pid_t>(std::atol(stat->c_str() + close + 4));
}

bool SameProgramAsThis(pid_t pid) {
    struct stat self {};
    struct stat other {};
    return ::stat("/proc/self/exe", &self) == 0 &&
           ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &other) == 0 && self.st_dev == other.st_dev &&
           self.st_ino == other.st_ino;
}

// Every live process below this one, parents before their children.
std::vector<Descendant> Descendants() {
    std::map<pid_t, std::vector<pid_t>> children;
    std::map<pid_t, std::string> names;
    const std::unique_ptr<DIR, int (*)(DIR *)> proc(::opendir("/proc"), ::closedir);
    if (!proc) {
        return {};
    }
    for (const dirent *entry = ::readdir(proc.get()); entry != nullptr; entry = ::readdir(proc.get())) {
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        std::string name;
        const pid_t parent = ParentOf(pid, &name);
        if (parent > 0) {
            children[parent].push_back(pid);
            names[pid] = name;
        }
    }
    std::vector<Descendant> found;
    std::vector<pid_t> parents = {::getpid()};
    for (size_t next = 0; next < parents.size(); ++next) {
        for (const pid_t child : children[parents[next]]) {
            found.push_back({child, parents[next], SameProgramAsThis(child), names[child]});
            parents.push_back(child);
        }
    }
    return found;
}

// Whether pid runs program: its path is the first argument, or the second
// after an interpreter.
bool Runs(pid_t pid, const std::string &program) {
    const std::string line = ReadTextFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    const size_t end = line.find('\0');
    if (line.substr(0, end) == program) {
        return true;
    }
    const size_t second = end == std::string::npos ? std::string::npos : line.find('\0', end + 1);
    return end != std::string::npos && line.substr(end + 1, second - end - 1) == program;
}

// The program the library started: the first descendant that is no clone
// of this one.
const Descendant *StartedProgram(const std::vector<Descendant> &descendants) {
    for (const Descendant &descendant : descendants) {
        if (!descendant.clone) {
            return &descendant;
        }
    }
    return nullptr;
}

// "PROGRAM (process N, NAME)", or without the path when the process runs
// another program.
std::string ProgramText(const Descendant &started, const std::string &program) {
    const std::string process = "process " + std::to_string(started.pid) + ", " + started.name;
    return Runs(started.pid, program) ? program + " (" + process + ")" : "the program of " + process;
}

// A descriptor for a process that stays bound to it, so that a signal never
// reaches another process that got the same number meanwhile.
class ProcessHandle {
public:
    ProcessHandle(pid_t pid, pid_t parent) : pid_(pid) {
#ifdef SYS_pidfd_open
        fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
        // Still the process that was found: the same parent as then.
        if (ParentOf(pid, nullptr) != parent) {
            Close();
            pid_ = -1;
        }
    }
    ~ProcessHandle() { Close(); }
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;
    ProcessHandle(ProcessHandle &&other) noexcept : pid_(other.pid_), fd_(other.fd_) { other.fd_ = -1; }
    ProcessHandle &operator=(ProcessHandle &&) = delete;

    bool valid() const { return pid_ > 0; }

    void Signal(int signal) const {
        if (pid_ <= 0) {
            return;
        }
#ifdef SYS_pidfd_send_signal
        if (fd_ >= 0) {
            ::syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0);
            return;
        }
#endif
        ::kill(pid_, signal);
    }

    // Whether the process has ended, waiting at most milliseconds.
    bool Ended(int milliseconds) const {
        if (pid_ <= 0) {
            return true;
        }
        if (fd_ >= 0) {
            pollfd ready{fd_, POLLIN, 0};
            return ::poll(&ready, 1, milliseconds) == 1;
        }
        ::usleep(static_cast<useconds_t>(milliseconds) * 1000U);
        return ::kill(pid_, 0) != 0;
    }

private:
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    pid_t pid_;
    int fd_ = -1;
};

// Ends every process below this one; returns the text that names the
// program the library started, empty when none ran.
std::string EndDescendants(const std::string &program) {
    const std::vector<Descendant> descendants = Descendants();
    const Descendant *started = StartedProgram(descendants);
    // Named while it still runs.
    const std::string named = started == nullptr ? std::string() : ProgramText(*started, program);
    std::vector<ProcessHandle> clones;
    std::vector<ProcessHandle> others;
    for (const Descendant &descendant : descendants) {
        ProcessHandle handle(descendant.pid, descendant.parent);
        if (handle.valid()) {
            (descendant.clone ? clones : others).push_back(std::move(handle));
        }
    }
    // The waiter first: the library then takes the program for one that
    // could not be run, and removes no key.
    for (const ProcessHandle &clone : clones) {
        clone.Signal(SIGKILL);
    }
    for (const ProcessHandle &other : others) {
        other.Signal(SIGTERM);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGraceMilliseconds);
    for (const ProcessHandle &other : others) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!other.Ended(static_cast<int>(std::max<long long>(left.count(), 0)))) {
            other.Signal(SIGKILL);
        }
    }
    if (started == nullptr) {
        return {};
    }
    const size_t more = others.size() - 1;
    return named + (more > 0 ? " and " + std::to_string(more) + " process" + (more > 1 ? "es" : "") + " it started"
                             : std::string());
}

}  // namespace

StartedPrograms::StartedPrograms(const Context &context, std::string program)
    : program_(std::move(program)), quiet_(context.options.quiet) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGHUP);
    // Blocked before the watcher starts, so that it inherits the mask and
    // every thread made later does too: only the watcher takes them.
    pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
    watcher_ = std::thread([this] { Watch(); });
}

StartedPrograms::~StartedPrograms() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    watcher_.join();
    // A signal that came after the watcher ended is delivered now, with its
    // default action.
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void StartedPrograms::Watch() {
    using Clock = std::chrono::steady_clock;
    const timespec interval{0, static_cast<long>(std::chrono::nanoseconds(kPollInterval).count())};
    pid_t running = 0;
    Clock::time_point since{};
    bool told = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (done_) {
                return;
            }
        }
        siginfo_t info{};
        const int signal = ::sigtimedwait(&signals_, &info, &interval);
        if (signal > 0) {
            const std::string ended = EndDescendants(program_);
            if (!ended.empty()) {
                Report(std::string("ended by SIG") + sigabbrev_np(signal) + ": first ended " + ended +
                       "; the sign-out went no further, and the key file stays as it was");
            }
            std::fflush(stdout);
            std::signal(signal, SIG_DFL);
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, signal);
            pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
            ::raise(signal);
            ::_exit(128 + signal);
        }
        if (told || quiet_) {
            continue;
        }
        const std::vector<Descendant> descendants = Descendants();
        const Descendant *started = StartedProgram(descendants);
        if (started == nullptr) {
            running = 0;
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (started->pid != running) {
            running = started->pid;
            since = now;
        }
        if (now - since >= kNoteDelay) {
            Report("waiting for " + ProgramText(*started, program_) +
                   " to end: the library waits for it without a limit; SIGTERM or Ctrl-C ends it, and this "
                   "command with it");
            told = true;
        }
    }
}

}  // namespace kovacloud
