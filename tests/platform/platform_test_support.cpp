// SPDX-License-Identifier: MIT
// Temporary files, error-record checks, bounded programs and the made-up machine for the platform stand-ins'
// tests.
#include "platform/platform_test_support.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kova::platform_test {

using namespace std::chrono_literals;

// Gives the platform tests scratch directories, file helpers, checks of the library's error record
// and two ways to run something in another process. RunProgram spawns an executable and polls it
// against a deadline, while OnMadeUpMachine forks, rearranges the child's mounts and carries the
// body's string back through a pipe. The error record outlives a single call, so a test clears it
// before the call it checks, or an older record could satisfy ExpectRecord. The SIGCHLD handlers
// at the end share the counter gReaped, of which a forked child has its own copy.
TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kova-platform-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

Fd::~Fd() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void WriteFile(const fs::path &path, const std::string &content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::string> Get(const fs::path &path, const char *key, int size) {
    // The buffer starts full of 'Z' rather than zeros, so the terminator that ends the returned
    // string has to come from the call itself.
    std::vector<char> buf(static_cast<size_t>(size), 'Z');
    const int rc = HLIBCFileGetKeyValue(path.c_str(), key, buf.data(), size, 0);
    if (rc < 0) {
        return std::string("<error>");
    }
    if (rc == 0) {
        return std::nullopt;
    }
    return std::string(buf.data());
}

void ExpectRecord(int code, const char *file) {
    EXPECT_EQ(HLIBCErrGet(), code);
    EXPECT_STREQ(HLIBCErrorGetFile(), file);
    EXPECT_GT(HLIBCErrorGetLine(), 0);
}

void ClearRecord() { HLIBCErrSetEx(HLIBC_ERR_NONE, "", 0); }

fs::path KeyValueFileTest::File(const std::string &content, const char *name) {
    fs::path path = dir_.path() / name;
    WriteFile(path, content);
    return path;
}

int RunProgram(const std::vector<std::string> &args, std::chrono::milliseconds limit,
               const std::optional<fs::path> &output) {
    std::vector<char *> argv;
    for (const auto &arg : args) {
        // The pointers borrow from args, which outlives the spawn. args needs at least the
        // program's path, since argv[0] is also the file to run and PATH is not searched.
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        posix_spawn_file_actions_addopen(&actions, 1, output->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Collects the killed child, so that no zombie is left behind.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(2ms);
    }
    return status;
}

std::string Trimmed(std::string text) {
    HLIBCStrTrimSpace(text.data(), 0);
    // The trimming happens inside the buffer and cannot change the string's size, so the result is
    // rebuilt from c_str() and ends at the terminator.
    return text.c_str();
}

std::optional<std::string> OnMadeUpMachine(const std::map<std::string, std::string> &files,
                                           const std::string &machineId,
                                           const std::function<std::string()> &body) {
    int pipeFds[2];
    // With close-on-exec, a program that body leaves running cannot hold the write end open and
    // keep the parent from seeing end of file.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return std::string("<pipe failed>");
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        // Making every mount private first keeps the mounts below from propagating to the real
        // machine. Exit code 77 stands for a failed setup step and becomes nullopt in the parent.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(77);
        }
        for (const char *root : {"/proc", "/sys", "/run"}) {
            if (mount("none", root, "tmpfs", 0, "mode=0755") != 0) {
                _exit(77);
            }
        }
        // Written after the tmpfs mounts so that it lands in the covered /run; binding it then
        // hides the real /etc/machine-id without modifying it.
        WriteFile("/run/machine-id", machineId);
        if (mount("/run/machine-id", "/etc/machine-id", nullptr, MS_BIND, nullptr) != 0) {
            _exit(77);
        }
        for (const auto &[path, content] : files) {
            WriteFile(path, content);
            if (content.rfind("#!", 0) == 0) {
                chmod(path.c_str(), 0755);
            }
        }
        const std::string result = body();
        const ssize_t written = write(pipeFds[1], result.data(), result.size());
        // _exit skips destructors and exit handlers, so the child's copies of the parent's
        // objects, such as a TempDir, do not delete files the parent still uses.
        _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
    }
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return std::string("<fork failed>");
    }
    std::string result;
    char chunk[4096];
    // Reads to end of file before waiting, because a result larger than the pipe's capacity would
    // otherwise block the child in write while the parent waits for it.
    for (;;) {
        const ssize_t n = read(pipeFds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        result.append(chunk, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "<child failed, status " + std::to_string(status) + ">";
    }
    return result;
}

namespace {

std::atomic<int> gReaped{0};

void ReapEveryChild(int) {
    const int saved = errno;
    // Loops because several children ending close together may raise only one SIGCHLD. errno is
    // restored afterwards, since the interrupted code may be about to read it.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
        gReaped++;
    }
    errno = saved;
}

void CountSignal(int) {}

}  // namespace

// SIG_IGN and SA_NOCLDWAIT make the kernel discard a child's status, and a reaping handler may
// collect it first, so a plain waitpid in the library could lose the result.
const SigchldSetting kSigchldSettings[5] = {
    {"ignored", SIG_IGN, 0},
    {"default with SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT},
    {"a handler", CountSignal, SA_RESTART},
    {"a reaping handler", ReapEveryChild, 0},
    {"a reaping handler with SA_NOCLDWAIT", ReapEveryChild, SA_NOCLDWAIT | SA_RESTART},
};

int ReapedChildren() { return gReaped.load(); }

}  // namespace kova::platform_test
