// SPDX-License-Identifier: MIT
// Checks Lock and Unlock across threads and processes on real files.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kovacloudservice.h"
#include "owners.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_root.h"

namespace kova::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kSource[] = "cloudservice_file_lock";
// Long enough for a thread that is free to go to get the lock.
constexpr milliseconds kGetsTheLock = seconds(20);
// How long a waiting Lock is watched to see that it keeps waiting.
constexpr milliseconds kKeepsWaiting = milliseconds(300);

// Calls Lock on a thread of its own and holds the lock until Release. A
// thread that never gets the lock is left behind when the test ends, so that
// a failing test cannot hang.
class Locker {
public:
    explicit Locker(std::string path) : state_(std::make_shared<State>()) {
        std::thread([state = state_, path = std::move(path)] {
            int fd = -1;
            const int result = ::Lock(path.c_str(), &fd);
            state->descriptor = fd;
            state->lockResult.set_value(result);
            state->release.get_future().wait();
            state->unlockResult.set_value(::Unlock(fd));
        }).detach();
        locked_ = state_->lockResult.get_future();
    }
    ~Locker() {
        if (!released_)
            Release();
    }

    // Waits at most timeout for Lock to return; its result, or none.
    std::optional<int> LockedWithin(milliseconds timeout) {
        if (!result_ && locked_.wait_for(timeout) == std::future_status::ready)
            result_ = locked_.get();
        return result_;
    }
    // The descriptor that the thread's Lock stored, once Lock has returned.
    int Descriptor() const { return state_->descriptor.load(); }
    // Lets the thread unlock; Unlock's result, once Lock has returned.
    std::optional<int> Release() {
        released_ = true;
        if (!LockedWithin(kGetsTheLock))
            return std::nullopt;
        state_->release.set_value();
        return state_->unlockResult.get_future().get();
    }

private:
    struct State {
        std::promise<int> lockResult;
        std::promise<void> release;
        std::promise<int> unlockResult;
        std::atomic<int> descriptor{-1};
    };
    std::shared_ptr<State> state_;
    std::future<int> locked_;
    std::optional<int> result_;
    bool released_ = false;
};

bool HasLine(const LogCapture &log, const std::string &message) { return log.Has(LOG_ERR, kSource, message); }

// What the calling thread's next calls of flock(fd, LOCK_EX) give, in turn:
// an errno value to fail with, or 0 to take the lock for real. Every other
// call, and every call of other threads, is the real flock.
thread_local std::vector<int> tScriptedLockResults;
thread_local std::size_t tScriptedCalls = 0;
thread_local std::vector<int> tScriptedDescriptors;  // what each scripted call got

class ScriptedFileLock {
public:
    explicit ScriptedFileLock(std::vector<int> results) {
        tScriptedLockResults = std::move(results);
        tScriptedCalls = 0;
        tScriptedDescriptors.clear();
    }
    ~ScriptedFileLock() { tScriptedLockResults.clear(); }
    ScriptedFileLock(const ScriptedFileLock &) = delete;
    ScriptedFileLock &operator=(const ScriptedFileLock &) = delete;

    const std::vector<int> &Descriptors() const { return tScriptedDescriptors; }
};

class FileLockTest : public ::testing::Test {
protected:
    std::string Path() const { return root_.Path("etc/application_key.conf"); }

    TempRoot root_;
    LogCapture log_;
};

TEST_F(FileLockTest, LockCreatesAnAbsentFileWithMode0600LessTheUmaskAndLeavesIt) {
    for (const mode_t mask : {0000, 0022, 0077, 0277, 0777}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        root_.Remove("etc/application_key.conf");
        const mode_t previous = ::umask(mask);
        int fd = -1;
        const int locked = Lock(Path().c_str(), &fd);
        ::umask(previous);
        EXPECT_EQ(locked, 0);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(Unlock(fd), 0);
        ASSERT_TRUE(root_.Exists("etc/application_key.conf"));
        // Never more than the owner's bits, whatever the umask allows.
        EXPECT_EQ(root_.Mode("etc/application_key.conf"), 0600u & ~mask);
    }
    EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
}

TEST_F(FileLockTest, LockKeepsAnExistingFileAsItIs) {
    root_.WriteFile("etc/application_key.conf", "key=\"stored\"\n", 0644);
    int fd = -1;
    ASSERT_EQ(Lock(Path().c_str(), &fd), 0);
    EXPECT_EQ(Unlock(fd), 0);
    EXPECT_EQ(root_.Mode("etc/application_key.conf"), 0644u);
    EXPECT_EQ(root_.ReadFile("etc/application_key.conf"), "key=\"stored\"\n");
}

TEST_F(FileLockTest, LockDescriptorIsNotInheritedByAProgramRunMeanwhile) {
    int fd = -1;
    ASSERT_EQ(Lock(Path().c_str(), &fd), 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    const std::string command = "test ! -e /proc/self/fd/" + std::to_string(fd);
    EXPECT_EQ(std::system(command.c_str()), 0) << "the shell found descriptor " << fd;
    EXPECT_EQ(Unlock(fd), 0);
}

TEST_F(FileLockTest, SecondLockOnAnotherThreadWaitsUntilUnlock) {
    int fd = -1;
    ASSERT_EQ(Lock(Path().c_str(), &fd), 0);
    Locker other(Path());
    EXPECT_FALSE(other.LockedWithin(kKeepsWaiting)) << "got the lock while it was held";
    EXPECT_EQ(Unlock(fd), 0);
    EXPECT_EQ(other.LockedWithin(kGetsTheLock), 0);
    EXPECT_EQ(other.Release(), 0);
}

TEST_F(FileLockTest, LockInAnotherProcessWaitsUntilUnlock) {
    int go[2];
    int locked[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(locked, O_CLOEXEC), 0);
    const std::string path = Path();
    // The child is made before this process takes the mutex, which a fork
    // would otherwise copy as held.
    ChildProcess child([&] {
        ::close(go[1]);
        ::close(locked[0]);
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) {
            return std::string();  // the parent gave up before the lock
        }
        int fd = -1;
        const char result = ::Lock(path.c_str(), &fd) == 0 ? 'L' : 'F';
        if (::write(locked[1], &result, 1) != 1) {
            return std::string("cannot tell the parent about the lock");
        }
        ::Unlock(fd);
        return std::string();
    });
    ::close(go[0]);
    ::close(locked[1]);
    int fd = -1;
    ASSERT_EQ(Lock(path.c_str(), &fd), 0);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    pollfd entry{locked[0], POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, static_cast<int>(kKeepsWaiting.count())), 0)
        << "the other process got the lock while it was held";
    EXPECT_EQ(Unlock(fd), 0);
    char result = 0;
    ASSERT_EQ(::poll(&entry, 1, static_cast<int>(kGetsTheLock.count())), 1);
    EXPECT_EQ(::read(locked[0], &result, 1), 1);
    EXPECT_EQ(result, 'L');
    ::close(go[1]);
    ::close(locked[0]);
    EXPECT_TRUE(ChildSucceeded(child.Wait(kGetsTheLock)));
}

TEST_F(FileLockTest, UnopenablePathLeavesTheFailedResultAndUnlockStillReleasesTheMutex) {
    const std::string path = root_.Path("absent/application_key.conf");
    int fd = 1234;
    EXPECT_EQ(Lock(path.c_str(), &fd), -1);
    EXPECT_LT(fd, 0);
    EXPECT_TRUE(HasLine(log_, "open file failed, errno: " + std::to_string(ENOENT))) << log_.Dump();
    EXPECT_EQ(Unlock(fd), -1);
    EXPECT_TRUE(HasLine(log_, "lock file failed, errno: " + std::to_string(EBADF))) << log_.Dump();
    EXPECT_EQ(log_.Count(), 2u) << log_.Dump();

    Locker other(Path());
    EXPECT_EQ(other.LockedWithin(kGetsTheLock), 0) << "the mutex stayed held";
    EXPECT_EQ(other.Release(), 0);
}

TEST_F(FileLockTest, NullDescriptorPointerKeepsTheMutexUntilThePairedUnlock) {
    EXPECT_EQ(Lock(Path().c_str(), nullptr), -1);
    EXPECT_TRUE(HasLine(log_, "fd is null")) << log_.Dump();
    EXPECT_FALSE(root_.Exists("etc/application_key.conf"));

    Locker other(Path());
    EXPECT_FALSE(other.LockedWithin(kKeepsWaiting)) << "the mutex was not held";
    EXPECT_EQ(Unlock(-1), -1);
    EXPECT_EQ(other.LockedWithin(kGetsTheLock), 0);
    EXPECT_EQ(other.Release(), 0);
}

TEST_F(FileLockTest, UnlockOnAThreadWithoutTheMutexClosesTheDescriptorButLeavesTheMutexHeld) {
    int fd = -1;
    ASSERT_EQ(Lock(Path().c_str(), &fd), 0);
    int strangerResult = 0;
    std::thread([&] { strangerResult = Unlock(fd); }).join();
    EXPECT_EQ(strangerResult, -1);
    EXPECT_TRUE(HasLine(log_, "mutex unlock failed, errno: " + std::to_string(EPERM))) << log_.Dump();
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor stayed open";
    EXPECT_EQ(errno, EBADF);

    // The descriptor, and with it the file lock, is gone: what still keeps
    // the other thread waiting is the mutex this thread holds.
    Locker other(Path());
    EXPECT_FALSE(other.LockedWithin(kKeepsWaiting)) << "the mutex was released by a thread that did not hold it";
    Unlock(-1);
    EXPECT_EQ(other.LockedWithin(kGetsTheLock), 0);
    EXPECT_EQ(other.Release(), 0);
}

TEST_F(FileLockTest, FailedFileLockKeepsTheDescriptorAndTheMutexUntilUnlock) {
    struct Case {
        const char *name;
        std::vector<int> results;
        int locked;
        int loggedErrno;  // 0: no line
    };
    const Case cases[] = {
        {"refused", {ENOLCK}, -1, ENOLCK},
        {"interrupted, then refused", {EINTR, EINTR, EDEADLK}, -1, EDEADLK},
        {"interrupted, then taken", {EINTR, 0}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        int fd = -1;
        {
            ScriptedFileLock script(c.results);
            EXPECT_EQ(Lock(Path().c_str(), &fd), c.locked);
            ASSERT_GE(fd, 0);
            // Every attempt, retries included, is on the descriptor Lock stored.
            EXPECT_EQ(script.Descriptors(), std::vector<int>(c.results.size(), fd));
        }
        if (c.loggedErrno != 0) {
            const std::vector<LogLine> lines = log_.Lines();
            ASSERT_EQ(lines.size(), 1u) << log_.Dump();
            EXPECT_EQ(lines[0].priority, LOG_ERR);
            EXPECT_EQ(lines[0].source, kSource);
            EXPECT_EQ(lines[0].format, "%s:%d lock file failed, errno: %d");
            EXPECT_EQ(lines[0].message, "lock file failed, errno: " + std::to_string(c.loggedErrno));
        } else {
            EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
        }
        EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "Lock closed its descriptor";

        Locker other(Path());
        EXPECT_FALSE(other.LockedWithin(kKeepsWaiting)) << "the mutex was not held";
        EXPECT_EQ(Unlock(fd), 0);
        const bool closed = ::fcntl(fd, F_GETFD) == -1;
        EXPECT_EQ(other.LockedWithin(kGetsTheLock), 0);
        // Once the mutex is free the other thread opens the file, and may
        // be given the number Unlock has just closed.
        EXPECT_TRUE(closed || other.Descriptor() == fd) << "Unlock left the descriptor open";
        EXPECT_EQ(other.Release(), 0);
    }
}

// The file a descriptor has open and the file a path names.
bool SameFile(int fd, const std::string &path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

TEST_F(FileLockTest, LockWhoseFileIsReplacedDuringTheWaitLocksTheFileNowAtThePath) {
    root_.WriteFile("etc/application_key.conf", "old\n", 0644);
    // Held through descriptors of their own, as other processes hold them.
    UniqueFd oldHolder(::open(Path().c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(oldHolder.get(), LOCK_EX), 0);
    Locker other(Path());
    EXPECT_FALSE(other.LockedWithin(kKeepsWaiting)) << "got the lock while it was held";

    root_.WriteFile("etc/replacement", "new\n", 0600);
    ASSERT_EQ(::rename(root_.Path("etc/replacement").c_str(), Path().c_str()), 0);
    UniqueFd newHolder(::open(Path().c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(newHolder.get(), LOCK_EX), 0);
    // The old file's lock, once free, excludes nobody: Lock goes on to wait
    // for the file at the path.
    oldHolder.reset();
    EXPECT_FALSE(other.LockedWithin(kKeepsWaiting)) << "took the lock of a file no longer at the path";
    newHolder.reset();
    ASSERT_EQ(other.LockedWithin(kGetsTheLock), 0);
    EXPECT_TRUE(SameFile(other.Descriptor(), Path()));
    EXPECT_EQ(other.Release(), 0);
    EXPECT_EQ(root_.ReadFile("etc/application_key.conf"), "new\n");
    EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
}

void IgnoreSignal(int) {}

TEST_F(FileLockTest, SignalsDuringTheWaitForTheFileLockAreNeitherReportedNorFailures) {
    // Another process holds the file lock until told to let go.
    int held[2];
    int letGo[2];
    ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(letGo, O_CLOEXEC), 0);
    const std::string path = Path();
    ChildProcess holder([&] {
        ::close(held[0]);
        ::close(letGo[1]);  // so that the parent's close ends the wait below
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(held[1], "h", 1) != 1) {
            return std::string("cannot hold the file lock");
        }
        char byte = 0;
        while (::read(letGo[0], &byte, 1) < 0 && errno == EINTR) {
        }
        return std::string();
    });
    ::close(held[1]);
    ::close(letGo[0]);
    char byte = 0;
    pollfd holding{held[0], POLLIN, 0};
    ASSERT_EQ(::poll(&holding, 1, static_cast<int>(kGetsTheLock.count())), 1);
    ASSERT_EQ(::read(held[0], &byte, 1), 1);

    // A handler without SA_RESTART, so that the signals end the flock wait
    // with EINTR.
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = IgnoreSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    const pthread_t waiter = ::pthread_self();
    std::thread interrupter([&] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(milliseconds(60));
            ::pthread_kill(waiter, SIGUSR1);
        }
        ::close(letGo[1]);
    });
    int fd = -1;
    const int locked = Lock(path.c_str(), &fd);
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(locked, 0);
    EXPECT_EQ(Unlock(fd), 0);
    EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
    ::close(held[0]);
    EXPECT_TRUE(ChildSucceeded(holder.Wait(kGetsTheLock)));
}

}  // namespace
}  // namespace kova::test

// Stands in front of the C library's flock for the whole test program.
extern "C" int flock(int fd, int operation) noexcept {
    using kova::test::tScriptedCalls;
    using kova::test::tScriptedLockResults;
    static auto *real = reinterpret_cast<int (*)(int, int)>(::dlsym(RTLD_NEXT, "flock"));
    if (real == nullptr) {
        std::fprintf(stderr, "file_lock_test: no flock after this program\n");
        std::abort();
    }
    if (operation != LOCK_EX || tScriptedCalls >= tScriptedLockResults.size()) {
        return real(fd, operation);
    }
    kova::test::tScriptedDescriptors.push_back(fd);
    const int result = tScriptedLockResults[tScriptedCalls++];
    if (result == 0) {
        return real(fd, operation);
    }
    errno = result;
    return -1;
}
