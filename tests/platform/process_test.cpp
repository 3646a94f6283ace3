// SPDX-License-Identifier: MIT
// Tests of the core stand-in's process start: exit status, arguments, signals and descriptors of the program.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

#include "platform/platform_test_support.h"
#include "support/emulation.h"

// A fork at the worst moment of a start: on the caller's thread, as the start
// blocks every signal before it makes its waiter, so that the copy holds
// whatever the start has opened by then. Armed by a test with the two ends of
// a pipe; the copy waits (at most 10 s) until the test closes the write end,
// and ends with 0 when let go, 1 when its wait ran out.
namespace {
std::atomic<int> gForkReleaseRead{-1};
std::atomic<int> gForkReleaseWrite{-1};
std::atomic<pid_t> gForkedDuringStart{0};
}  // namespace

extern "C" int pthread_sigmask(int how, const sigset_t *set, sigset_t *old) {
    using Real = int (*)(int, const sigset_t *, sigset_t *);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_sigmask"));
    const int rc = real(how, set, old);
    if (set != nullptr && how == SIG_SETMASK && sigismember(set, SIGTERM) == 1 && sigismember(set, SIGUSR2) == 1) {
        const int release = gForkReleaseRead.exchange(-1);
        if (release >= 0) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(gForkReleaseWrite.load());
                pollfd wait{release, POLLIN, 0};
                ::_exit(::poll(&wait, 1, 10000) == 1 ? 0 : 1);
            }
            gForkedDuringStart = pid;
        }
    }
    return rc;
}

namespace kova::platform_test {
namespace {

using namespace std::chrono_literals;

// ---- processes --------------------------------------------------------------

TEST(ExeclTest, ReturnsTheProgramsExitStatus) {
    EXPECT_EQ(HLIBCExecl("/bin/true", 187, kEnd), 0);
    EXPECT_EQ(HLIBCExecl("/bin/false", 187, kEnd), 1);
    EXPECT_EQ(HLIBCExecl("/bin/sh", 187, "-c", "exit 7", kEnd), 7);
    EXPECT_EQ(HLIBCExecl("/bin/sh", 187, "-c", "kill -TERM $$", kEnd), 128 + SIGTERM);
}

TEST(ExeclTest, FailsWithTheRecordSetWhenTheProgramCannotRun) {
    TempDir dir;
    ClearRecord();
    EXPECT_EQ(HLIBCExecl((dir.path() / "missing").c_str(), 187, kEnd), -1);
    ExpectRecord(HLIBC_ERR_EXEC, "kovacore.c");

    const fs::path notExecutable = dir.path() / "script";
    WriteFile(notExecutable, "#!/bin/sh\nexit 0\n");
    ClearRecord();
    EXPECT_EQ(HLIBCExecl(notExecutable.c_str(), 187, kEnd), -1);
    ExpectRecord(HLIBC_ERR_EXEC, "kovacore.c");

    ClearRecord();
    EXPECT_EQ(HLIBCExecl(nullptr, 187, kEnd), -1);
    ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovacore.c");
}

TEST(ExeclTest, PassesArgumentsExactlyWithoutAShell) {
    TempDir dir;
    const std::string out = (dir.path() / "args").string();
    // The shell here is the program itself; the arguments reach it as data.
    const std::vector<std::string> args = {
        "a b", "", "$(touch " + (dir.path() / "x").string() + ")", "*", ";|&", "'\"", "line\nbreak", "-n"};
    // The output path travels in the environment, which the program inherits.
    ASSERT_EQ(setenv("OUT_FILE", out.c_str(), 1), 0);
    ASSERT_EQ(HLIBCExecl("/bin/sh", 187, "-c", "printf '%s\\0' \"$0\" \"$@\" > \"$OUT_FILE\"", "zero",
                         args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(), args[4].c_str(),
                         args[5].c_str(), args[6].c_str(), args[7].c_str(), kEnd),
              0);
    unsetenv("OUT_FILE");
    std::string expected = std::string("zero") + '\0';
    for (const auto &a : args) {
        expected += a + '\0';
    }
    EXPECT_EQ(ReadFile(out), expected);
    EXPECT_FALSE(fs::exists(dir.path() / "x"));

    const std::string literal = (dir.path() / "a;touch b").string();
    ASSERT_EQ(HLIBCExecl("/usr/bin/touch", 187, literal.c_str(), kEnd), 0);
    EXPECT_TRUE(fs::exists(literal));
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
    EXPECT_FALSE(fs::exists("b"));
}

TEST(ExeclTest, AcceptsSixtyFourArgumentsAndRefusesMore) {
    std::vector<const char *> args(66);
    auto run = [&](size_t count) {
        std::fill(args.begin(), args.end(), "x");
        args[count] = nullptr;
        return HLIBCExecl("/bin/true", 187, args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7],
                          args[8], args[9], args[10], args[11], args[12], args[13], args[14], args[15], args[16],
                          args[17], args[18], args[19], args[20], args[21], args[22], args[23], args[24], args[25],
                          args[26], args[27], args[28], args[29], args[30], args[31], args[32], args[33], args[34],
                          args[35], args[36], args[37], args[38], args[39], args[40], args[41], args[42], args[43],
                          args[44], args[45], args[46], args[47], args[48], args[49], args[50], args[51], args[52],
                          args[53], args[54], args[55], args[56], args[57], args[58], args[59], args[60], args[61],
                          args[62], args[63], args[64], args[65]);
    };
    EXPECT_EQ(run(64), 0);
    ClearRecord();
    EXPECT_EQ(run(65), -1);
    ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovacore.c");
}

TEST(ExeclTest, ObtainsTheExitStatusWhateverTheCallersSigchldSetting) {
    TempDir dir;
    for (const SigchldSetting &setting : kSigchldSettings) {
        for (const int threadCount : {1, 4}) {
            const auto outcome = kova::test::RunInChild([&] {
                struct sigaction wanted {};
                wanted.sa_handler = setting.handler;
                wanted.sa_flags = setting.flags;
                sigemptyset(&wanted.sa_mask);
                if (sigaction(SIGCHLD, &wanted, nullptr) != 0) {
                    return std::string("sigaction failed");
                }
                std::atomic<int> wrong{0};
                std::vector<std::thread> threads;
                for (int t = 0; t < threadCount; t++) {
                    threads.emplace_back([&, t] {
                        for (int round = 0; round < 10; round++) {
                            const fs::path made =
                                dir.path() / (std::to_string(getpid()) + "-" + std::to_string(t));
                            if (HLIBCExecl("/bin/sh", 187, "-c", "exit 7", kEnd) != 7 ||
                                HLIBCExecl("/usr/bin/touch", 187, made.c_str(), kEnd) != 0 || !fs::exists(made)) {
                                wrong++;
                            }
                        }
                    });
                }
                for (auto &thread : threads) {
                    thread.join();
                }
                struct sigaction after {};
                sigaction(SIGCHLD, nullptr, &after);
                std::string findings;
                if (wrong.load() != 0) {
                    findings += std::to_string(wrong.load()) + " runs reported wrongly\n";
                }
                if (after.sa_handler != setting.handler ||
                    (after.sa_flags & (SA_NOCLDWAIT | SA_RESTART)) != setting.flags) {
                    findings += "the SIGCHLD setting changed\n";
                }
                // qemu-user runs only fork-like clones, so there the waiter
                // ends with SIGCHLD and a reaping handler may take it; the
                // status still comes back, which the check above holds.
                if (ReapedChildren() != 0 && kova::test::EmulatedMachine() == nullptr) {
                    findings += "the caller's handler took " + std::to_string(ReapedChildren()) + " children\n";
                }
                return findings;
            });
            EXPECT_TRUE(kova::test::ChildSucceeded(outcome))
                << "SIGCHLD " << setting.name << ", " << threadCount << " thread(s)";
        }
    }
}

// Installs a seccomp filter on the calling thread: the system call refused
// fails with ENOSYS, as on a kernel that lacks it; the system call flagged
// gets flaggedVerdict when its argument at flagArgument has any bit of flag
// set. Everything else is allowed.
bool RefuseCalls(long refused, long flagged, unsigned int flagArgument, unsigned int flag,
                 unsigned int flaggedVerdict) {
    const unsigned int lowFlags = offsetof(struct seccomp_data, args[0]) + flagArgument * sizeof(std::uint64_t) +
                                  (__BYTE_ORDER == __BIG_ENDIAN ? 4 : 0);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(refused), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(flagged), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, lowFlags),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flag, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, flaggedVerdict),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Makes clone3 unknown to this process, as on an older kernel or in a
// sandbox, and with refusePidfds clone's CLONE_PIDFD too.
bool HideNewerClones(bool refusePidfds) {
    constexpr unsigned int kPidfdFlag = 0x00001000;  // CLONE_PIDFD
    return RefuseCalls(SYS_clone3, SYS_clone, 0, kPidfdFlag,
                       refusePidfds ? SECCOMP_RET_ERRNO | EINVAL : SECCOMP_RET_ALLOW);
}

TEST(ExeclTest, ObtainsTheExitStatusWithoutClone3AndWithoutPidfds) {
    for (const bool refusePidfds : {false, true}) {
        const auto outcome = kova::test::RunInChild([&] {
            if (!HideNewerClones(refusePidfds)) {
                return std::string("skip: no seccomp filter here");
            }
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigaction(SIGCHLD, &ignore, nullptr);
            std::atomic<int> wrong{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 2; t++) {
                threads.emplace_back([&] {
                    for (int round = 0; round < 5; round++) {
                        wrong += HLIBCExecl("/bin/sh", 187, "-c", "exit 7", kEnd) != 7;
                    }
                });
            }
            for (auto &thread : threads) {
                thread.join();
            }
            ClearRecord();
            const int missing = HLIBCExecl("/nonexistent/program", 187, kEnd);
            std::string findings;
            if (wrong.load() != 0) {
                findings += std::to_string(wrong.load()) + " runs reported wrongly\n";
            }
            if (missing != -1 || HLIBCErrGet() != HLIBC_ERR_EXEC) {
                findings += "a program that cannot start gave " + std::to_string(missing) + "\n";
            }
            return findings;
        });
        if (outcome.report.rfind("skip: ", 0) == 0) {
            GTEST_SKIP() << outcome.report.substr(6);
        }
        EXPECT_TRUE(kova::test::ChildSucceeded(outcome)) << (refusePidfds ? "without pidfds" : "without clone3");
    }
}

// Makes close_range unknown to this thread, as on kernels before 5.9 or in a
// sandbox; with hideFdListing, opening a directory fails too, so that
// /proc/self/fd cannot be listed either.
bool HideCloseRange(bool hideFdListing) {
#ifdef SYS_close_range
    return RefuseCalls(SYS_close_range, SYS_openat, 2, O_DIRECTORY,
                       hideFdListing ? SECCOMP_RET_ERRNO | ENOENT : SECCOMP_RET_ALLOW);
#else
    (void)hideFdListing;
    return false;
#endif
}

TEST(ExeclTest, ClosesDescriptorsAboveEveryLimitWithoutCloseRange) {
    constexpr int kHigh[] = {1500, 15000};
    // As high as this process may raise it (65536 with the right to raise
    // the hard limit, where the old loop stopped at 1024 as well).
    rlim_t hard = 65536;
    {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        const rlimit wanted{65536, 65536};
        if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
            hard = limit.rlim_max;
        }
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (hard <= static_cast<rlim_t>(kHigh[1])) {
        GTEST_SKIP() << "the hard limit (" << hard << ") keeps descriptors below 15000";
    }
    struct Case {
        rlim_t soft;  // the limits once the descriptors are open
        rlim_t hard;
        bool hideFdListing;
    };
    const Case cases[] = {
        {1024, 1024, false}, {4096, hard, false}, {hard, hard, false},
        {1024, 1024, true},  {4096, hard, true},  {hard, hard, true},
    };
    for (const Case &c : cases) {
        const auto outcome = kova::test::RunInChild([&] {
            const rlimit raised{hard, hard};
            const Fd null(open("/dev/null", O_RDONLY));
            if (setrlimit(RLIMIT_NOFILE, &raised) != 0 || dup2(null.get(), kHigh[0]) != kHigh[0] ||
                dup2(null.get(), kHigh[1]) != kHigh[1]) {
                return std::string("cannot open descriptors at 1500 and 15000");
            }
            const rlimit after{c.soft, c.hard};
            if (setrlimit(RLIMIT_NOFILE, &after) != 0) {
                return std::string("cannot set the limits");
            }
            if (!HideCloseRange(c.hideFdListing)) {
                return std::string("skip: no seccomp filter here");
            }
            // Bit 0: 1500 reached the program; bit 1: 15000 did.
            const int rc = HLIBCExecl("/bin/sh", 187, "-c",
                                      "s=0; [ -e /proc/self/fd/1500 ] && s=$((s + 1)); "
                                      "[ -e /proc/self/fd/15000 ] && s=$((s + 2)); exit $s",
                                      kEnd);
            if (rc == 0) {
                return std::string();
            }
            std::string findings = "the program ended with " + std::to_string(rc) + ":";
            for (int bit = 0; bit < 2; bit++) {
                if (rc > 0 && (rc & (1 << bit)) != 0) {
                    findings += " descriptor " + std::to_string(kHigh[bit]) + " reached it";
                }
            }
            return findings;
        });
        if (outcome.report.rfind("skip: ", 0) == 0) {
            GTEST_SKIP() << outcome.report.substr(6);
        }
        EXPECT_TRUE(kova::test::ChildSucceeded(outcome))
            << "limits " << c.soft << "/" << c.hard << (c.hideFdListing ? ", no /proc/self/fd" : "");
    }
}

// Nothing the start opens may keep the caller waiting after the waiter has
// ended: a copy of the caller made during the start holds what the caller
// held at that moment, for as long as it likes. A waiter that is killed
// tells nothing, which the caller must learn from its end.
TEST(ExeclTest, TheResultDoesNotWaitForACopyForkedDuringTheStart) {
    struct Case {
        const char *script;
        int result;
    };
    const Case cases[] = {{"exit 3", 3}, {"kill -KILL $PPID", -1}};
    for (const Case &c : cases) {
        const auto outcome = kova::test::RunInChild([&] {
            int release[2];
            if (pipe2(release, O_CLOEXEC) != 0) {
                return std::string("pipe2 failed");
            }
            gForkReleaseWrite = release[1];
            gForkReleaseRead = release[0];
            const int rc = HLIBCExecl("/bin/sh", 187, "-c", c.script, kEnd);
            // Lets the copy go: a copy still waiting here was not waited for.
            close(release[1]);
            close(release[0]);
            const pid_t copy = gForkedDuringStart.exchange(0);
            if (copy <= 0) {
                return std::string("the start made no fork happen (it no longer blocks the signals?)");
            }
            int status = 0;
            std::string findings;
            if (waitpid(copy, &status, 0) != copy || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                findings += "the start waited for the copy forked during it to end\n";
            }
            if (rc != c.result) {
                findings += "the start gave " + std::to_string(rc) + "\n";
            }
            return findings;
        });
        EXPECT_TRUE(kova::test::ChildSucceeded(outcome)) << c.script;
    }
}

void HandleNothing(int) {}

TEST(ExeclTest, TheProgramStartsWithDefaultSignalsExceptThoseTheCallerIgnores) {
    TempDir dir;
    const fs::path out = dir.path() / "status";
    const auto outcome = kova::test::RunInChild([&] {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction handle {};
        handle.sa_handler = HandleNothing;
        if (sigaction(SIGHUP, &ignore, nullptr) != 0 || sigaction(SIGPIPE, &ignore, nullptr) != 0 ||
            sigaction(SIGCHLD, &ignore, nullptr) != 0 || sigaction(SIGUSR1, &handle, nullptr) != 0) {
            return std::string("sigaction failed");
        }
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        sigaddset(&blocked, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        const int rc = HLIBCExecl("/bin/sh", 187, "-c", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status > \"$0\"",
                                  out.c_str(), kEnd);
        return rc == 0 ? std::string() : "the program ended with " + std::to_string(rc);
    });
    ASSERT_TRUE(kova::test::ChildSucceeded(outcome));
    // SIGHUP (bit 0) stays ignored, as a caller such as nohup intends.
    EXPECT_EQ(ReadFile(out),
              "SigBlk:\t0000000000000000\n"
              "SigIgn:\t0000000000000001\n");
}

TEST(ExeclTest, TheProgramGetsStandardInputOutputAndErrorOnly) {
    // Descriptors a caller left open across exec, low and high.
    const Fd low(open("/dev/null", O_RDONLY));
    ASSERT_GE(low.get(), 3);
    const Fd high(fcntl(low.get(), F_DUPFD, 200));
    ASSERT_GE(high.get(), 200);
    for (int fd : {low.get(), high.get()}) {
        ASSERT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    std::string script;
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0) {
            script += "[ -e /proc/self/fd/" + std::to_string(fd) + " ] && ";
        }
    }
    script += "[ ! -e /proc/self/fd/$0 ] && [ ! -e /proc/self/fd/$1 ]";
    EXPECT_EQ(HLIBCExecl("/bin/sh", 187, "-c", script.c_str(), std::to_string(low.get()).c_str(),
                         std::to_string(high.get()).c_str(), kEnd),
              0);
}

}  // namespace
}  // namespace kova::platform_test
