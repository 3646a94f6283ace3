// SPDX-License-Identifier: MIT
// Checks the run-as-root scope in forked children with real id changes.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "forked_child.h"
#include "kovacore.h"
#include "owners.h"
#include "run_as.h"
#include "support/temp_root.h"
#include "support/log_capture.h"
#include "support/needs_root.h"

namespace kova::test {
namespace {

// Drives RunAsGuard through entry, refused entry, failed exit, unwinding, nesting and use by
// several threads, and compares ids and captured log lines with what each case calls for. Each
// test hands its checks to ExpectChild, so that changed ids and dropped capabilities end with a
// child process. Inside the child the order matters: set up the ids, take them as the baseline,
// run the scope, then compare. Two tests look at single threads, one through /proc and one by
// letting seccomp stop and report the id calls themselves.
constexpr char kSource[] = "run_as_test";

// What the body of one scope saw; ran stays false when the body was skipped.
struct BodyIds {
    // Check this before ids, which keeps its defaults when the body was skipped and then says
    // nothing about the process.
    bool ran = false;
    ProcessIds ids{};
};

// The caller passes the line in, so that a test can compare it with the line number in the
// captured message.
BodyIds RunScope(int line) {
    BodyIds seen;
    RunAsGuard scope(0, 0, kSource, line, kRunAsScopeName);
    if (scope.entered()) {
        seen.ran = true;
        seen.ids = CurrentIds();
    }
    // The guard closes as the function returns. The caller therefore sees the ids as they are
    // after the scope, and a line logged on exit is already captured.
    return seen;
}

// Expects exactly one captured line, with this priority, line and message.
void ExpectOnlyLine(Findings &findings, const LogCapture &log, int priority, int line,
                    const std::string &message) {
    const std::vector<LogLine> lines = log.Lines();
    // The size comes first in the condition, so lines[0] is not touched when nothing was logged.
    const bool held = lines.size() == 1 && lines[0].priority == priority && lines[0].source == kSource &&
                      lines[0].line == line && lines[0].message == message;
    findings.Expect(held, "expected [" + std::to_string(priority) + "] " + kSource + ":" + std::to_string(line) +
                              " " + message + ", got:\n" + log.Dump());
}

class RunAsScopeTest : public RootOnlyTest {
protected:
    // Runs the checks in a child and turns its outcome into a result of the running test. Id
    // changes made by the checks stay in the child, so each case of a table starts from the ids of
    // the test process.
    static void ExpectChild(const std::function<void(Findings &)> &checks) {
        const ChildOutcome outcome = RunChecksInChild(checks);
        // The skip returns from this helper, not from the test body, so a loop over cases goes on
        // with the next one after a case that could not be set up.
        if (Skipped(outcome)) {
            GTEST_SKIP() << outcome.report;
        }
        EXPECT_TRUE(ChildSucceeded(outcome));
    }
};

TEST_F(RunAsScopeTest, BodyRunsAsRootAndTheCallersIdsComeBackAfter) {
    struct Case {
        const char *name;
        bool (*prepare)();
    };
    // Each prepare runs inside the child and returns false when the kernel refuses the ids, which
    // becomes a skip and not a failure. The lambdas capture nothing, as they must to convert to a
    // plain function pointer.
    const Case cases[] = {
        {"root with group 0", [] { return true; }},
        {"root with another group",
         [] { return ::setresgid(static_cast<gid_t>(-1), kNobodyGid, static_cast<gid_t>(-1)) == 0; }},
        {"root daemon with lowered effective ids", LowerEffectiveIds},
        // Ids that 16 bits cannot hold, which 32-bit ARM's plain id calls
        // would cut.
        {"root daemon with ids above 65535",
         [] {
             // The group has to change first: once the effective uid is no longer 0, the thread
             // loses the right to take a foreign group.
             return ::setresgid(static_cast<gid_t>(-1), 100000, static_cast<gid_t>(-1)) == 0 &&
                    ::setresuid(static_cast<uid_t>(-1), 100000, static_cast<uid_t>(-1)) == 0;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectChild([&c](Findings &findings) {
            if (!c.prepare())
                return findings.Skip("cannot set up the ids");
            // Taken after prepare, so the baseline is the caller's lowered ids and not those the
            // child was started with.
            const ProcessIds before = CurrentIds();
            LogCapture log;
            const BodyIds seen = RunScope(__LINE__);
            findings.Expect(seen.ran, "body skipped");
            findings.Expect(seen.ids.effectiveUid == 0 && seen.ids.effectiveGid == 0,
                            "body ran with " + seen.ids.Describe());
            // The scope may change the effective pair alone. This is checked with the ids seen
            // inside the body, because a change that is undone on exit would not show in the
            // comparison after the scope.
            findings.Expect(seen.ids.realUid == before.realUid && seen.ids.savedUid == before.savedUid &&
                                seen.ids.realGid == before.realGid && seen.ids.savedGid == before.savedGid,
                            "real or saved ids changed: " + seen.ids.Describe());
            findings.Expect(CurrentIds() == before, "after the scope: " + CurrentIds().Describe());
            // A scope that opens and closes as it should writes nothing to the log.
            findings.Expect(log.Count() == 0, "unexpected lines:\n" + log.Dump());
        });
    }
}

TEST_F(RunAsScopeTest, CallerWithoutRootSkipsTheBodyAndLogsTheEntryLine) {
    ExpectChild([](Findings &findings) {
        // As nobody the process has no uid 0 to go back to, so the kernel refuses the first
        // switch.
        if (!BecomeNobody())
            return findings.Skip("cannot become an unprivileged user");
        const ProcessIds before = CurrentIds();
        LogCapture log;
        // Kept in a variable because RunScope and the expected log line must name the same number;
        // two uses of __LINE__ on different lines would differ.
        const int line = __LINE__;
        const BodyIds seen = RunScope(line);
        findings.Expect(!seen.ran, "body ran without root");
        findings.Expect(CurrentIds() == before, "ids changed: " + CurrentIds().Describe());
        // Exactly one line is expected, so a guard that was not entered must also stay silent when
        // it is destroyed. The numbers in the message are the ids asked for.
        ExpectOnlyLine(findings, log, LOG_AUTH | LOG_ERR, line, "ERROR: IF_RUN_AS(0, 0)");
    });
}

TEST_F(RunAsScopeTest, EntryThatRaisedTheUidButNotTheGroupSwitchesTheUidBack) {
    // The order of the setup matters: setting the groups needs the capability that is dropped
    // next, and the uid is lowered last. Without the drop, raising the effective uid to 0 would
    // bring the right to set groups back and the entry would succeed.
    ExpectChild([](Findings &findings) {
        // Real and saved uid 0, so the uid can be raised; no group 0 and no
        // right to take one, so the group switch fails.
        if (::setresgid(kNobodyGid, kNobodyGid, kNobodyGid) != 0 || !DropSetgidCapability() ||
            ::setresuid(static_cast<uid_t>(-1), kNobodyUid, static_cast<uid_t>(-1)) != 0) {
            return findings.Skip(std::string("cannot drop the right to set group ids: ") + std::strerror(errno));
        }
        const ProcessIds before = CurrentIds();
        LogCapture log;
        const int line = __LINE__;
        const BodyIds seen = RunScope(line);
        findings.Expect(!seen.ran, "body ran although the group stayed " + std::to_string(before.effectiveGid));
        // The entry got as far as uid 0 before the group failed. If that half were not undone, the
        // caller would go on with root's uid although it was told that the scope was not entered.
        findings.Expect(CurrentIds() == before, "after the failed entry: " + CurrentIds().Describe());
        ExpectOnlyLine(findings, log, LOG_AUTH | LOG_ERR, line, "ERROR: IF_RUN_AS(0, 0)");
    });
}

TEST_F(RunAsScopeTest, ExitThatCannotRestoreTheGroupLogsTheExitLineWithTheSavedIds) {
    ExpectChild([](Findings &findings) {
        // Group 0 is the real and saved group, so it can be taken; going back
        // to another group needs the right that is dropped here.
        if (::setresgid(0, kNobodyGid, 0) != 0 || !DropSetgidCapability()) {
            return findings.Skip(std::string("cannot drop the right to set group ids: ") + std::strerror(errno));
        }
        LogCapture log;
        const int line = __LINE__;
        const BodyIds seen = RunScope(line);
        findings.Expect(seen.ran && seen.ids.effectiveGid == 0, "body did not run with group 0");
        // Confirms that the setup really made the restore impossible; otherwise the log line
        // expected below would have no cause.
        findings.Expect(::getegid() == 0, "the group changed although its restore failed");
        // A failed exit is logged as LOG_CRIT, above the LOG_ERR of a failed entry, since the
        // process goes on with a group it should have given up. The message holds the ids to
        // return to, here uid 0 and nobody's group, not the ids asked for.
        ExpectOnlyLine(findings, log, LOG_AUTH | LOG_CRIT, line,
                       "ERROR: ~IF_RUN_AS(0, " + std::to_string(kNobodyGid) + ")");
    });
}

TEST_F(RunAsScopeTest, BodyLeftByAnExceptionRestoresTheIds) {
    ExpectChild([](Findings &findings) {
        if (!LowerEffectiveIds())
            return findings.Skip("cannot lower the effective ids");
        const ProcessIds before = CurrentIds();
        // Stays false when the scope is not entered, so a skipped body fails the last check
        // instead of passing unnoticed.
        bool thrown = false;
        try {
            // Declared inside the try block, so unwinding destroys the guard before the handler
            // starts. That is why the handler can already expect the old ids.
            RunAsGuard scope(0, 0, kSource, __LINE__, kRunAsScopeName);
            if (scope.entered())
                throw std::runtime_error("left the body");
        } catch (const std::runtime_error &) {
            thrown = true;
            findings.Expect(CurrentIds() == before, "while unwinding: " + CurrentIds().Describe());
        }
        findings.Expect(thrown, "body did not run");
    });
}

TEST_F(RunAsScopeTest, NestedScopesStayRaisedUntilTheOuterOneCloses) {
    ExpectChild([](Findings &findings) {
        if (!LowerEffectiveIds())
            return findings.Skip("cannot lower the effective ids");
        const ProcessIds before = CurrentIds();
        {
            RunAsGuard outer(0, 0, kSource, __LINE__, kRunAsScopeName);
            findings.Expect(outer.entered(), "outer scope not entered");
            {
                // The inner guard finds effective ids of 0, so 0 is also what it has to leave
                // behind. Were it to return to the ids from before the outer scope, the rest of
                // the outer body would run without root.
                RunAsGuard inner(0, 0, kSource, __LINE__, kRunAsScopeName);
                findings.Expect(inner.entered(), "inner scope not entered");
            }
            findings.Expect(::geteuid() == 0 && ::getegid() == 0,
                            "outer body lost root when the inner scope closed: " + CurrentIds().Describe());
        }
        findings.Expect(CurrentIds() == before, "after the outer scope: " + CurrentIds().Describe());
    });
}

TEST_F(RunAsScopeTest, ScopesOnManyThreadsAllRunAsRootAndTheProcessEndsWithItsOwnIds) {
    ExpectChild([](Findings &findings) {
        if (!LowerEffectiveIds())
            return findings.Skip("cannot lower the effective ids");
        const ProcessIds before = CurrentIds();
        LogCapture log;
        // 8 threads with 300 scopes each open 2,400 scopes, many of them overlapping, so a change
        // that reached the whole process would soon show in another thread's body.
        constexpr int kThreads = 8;
        constexpr int kScopesEach = 300;
        std::atomic<int> notEntered{0};
        // Counts failed checks, not scopes: a body checks twice, so one scope can add 2.
        std::atomic<int> bodiesWithoutRoot{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kScopesEach; ++i) {
                    RunAsGuard scope(0, 0, kSource, __LINE__, kRunAsScopeName);
                    if (!scope.entered()) {
                        ++notEntered;
                        continue;
                    }
                    if (::geteuid() != 0 || ::getegid() != 0)
                        ++bodiesWithoutRoot;
                    // Gives other threads a chance to open or close their scopes between the two
                    // checks. With ids shared by the process, another thread's exit would lower
                    // this body here.
                    std::this_thread::yield();
                    if (::geteuid() != 0 || ::getegid() != 0)
                        ++bodiesWithoutRoot;
                }
            });
        }
        // The counters and the final ids are read after all threads have ended, when no scope can
        // still be open.
        for (std::thread &thread : threads)
            thread.join();
        findings.Expect(notEntered == 0, std::to_string(notEntered.load()) + " scopes not entered");
        findings.Expect(bodiesWithoutRoot == 0,
                        std::to_string(bodiesWithoutRoot.load()) + " checks inside a body found other ids");
        // Compares the ids of the child's main thread, which opened no scope itself.
        findings.Expect(CurrentIds() == before, "after the last scope: " + CurrentIds().Describe());
        findings.Expect(log.Count() == 0, "unexpected lines:\n" + log.Dump());
    });
}

// The effective user and group id of one thread of this process, as the
// kernel shows them (-1 when it cannot tell).
struct ThreadIds {
    // Unlike any id in the tests, -1 makes a thread whose status could not be read fail the
    // comparison with both the raised and the lowered ids.
    long uid = -1;
    long gid = -1;
    bool operator==(const ThreadIds &other) const { return uid == other.uid && gid == other.gid; }
    std::string Describe() const {
        return "effective uid " + std::to_string(uid) + ", gid " + std::to_string(gid);
    }
};

// Reads the ids of another thread from outside, which geteuid cannot do. The Uid: and Gid: rows
// list the real id first and the effective one second, so "Uid: 0 1000 1000 1000" gives 1000.
ThreadIds EffectiveIdsOf(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    ThreadIds ids;
    for (std::string line; std::getline(status, line);) {
        // A fresh stream for each line, so that a row without numbers, which fails to parse, does
        // not spoil the rows after it.
        std::istringstream fields(line);
        std::string name;
        long real = -1, effective = -1;
        fields >> name >> real >> effective;
        if (name == "Uid:")
            ids.uid = effective;
        else if (name == "Gid:")
            ids.gid = effective;
    }
    return ids;
}

TEST_F(RunAsScopeTest, OtherThreadsAndTheProgramsTheyStartKeepTheirIdsWhileAScopeIsOpen) {
    // The program writes its own ids where the lowered ids may write.
    TempRoot root;
    // The lowered ids must be able to enter the directory to run the script, but 0755 gives them
    // no right to create files in it. The output file therefore has to exist beforehand, writable
    // by everyone.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    root.WriteFile("program-ids", "", 0666);
    // -p: started with differing real and effective ids, the shell would
    // otherwise switch to the real ones and hide what it was started with.
    root.WriteFile("record-ids",
                   "#!/bin/sh -p\n"
                   "while read -r field real effective saved rest; do\n"
                   "  case $field in Uid: | Gid:) echo \"$field $real $effective $saved\" ;; esac\n"
                   "done </proc/self/status >\"$1\"\n",
                   0755);
    ExpectChild([&root](Findings &findings) {
        if (!LowerEffectiveIds())
            return findings.Skip("cannot lower the effective ids");
        const ProcessIds before = CurrentIds();
        const ThreadIds lowered{kNobodyUid, kNobodyGid};
        const ThreadIds raised{0, 0};

        // A thread that started before the scope, and one that holds a scope
        // open until it is told to close it.
        std::promise<pid_t> idleTid;
        std::promise<void> stop;
        // Shared, because both threads below wait for the one stop signal and a plain future can
        // be waited on by one holder.
        std::shared_future<void> stopped = stop.get_future().share();
        std::thread idle([&] {
            idleTid.set_value(::gettid());
            stopped.wait();
        });
        std::promise<pid_t> holderTid;
        std::thread holder([&] {
            RunAsGuard scope(0, 0, kSource, __LINE__, kRunAsScopeName);
            // Sends 0 when the scope was not entered. A value has to come in either case, or the
            // main thread would wait for it without end.
            holderTid.set_value(scope.entered() ? ::gettid() : 0);
            stopped.wait();
        });
        // Once both values are here, the idle thread runs and the holder's scope is open, and it
        // stays open until stop is set.
        const pid_t other = idleTid.get_future().get();
        const pid_t inside = holderTid.get_future().get();
        findings.Expect(inside != 0, "the scope was not entered");

        if (inside != 0) {
            findings.Expect(EffectiveIdsOf(inside) == raised,
                            "the scope's own thread has " + EffectiveIdsOf(inside).Describe());
            // Covers the thread that will start the program and one that does nothing, both older
            // than the scope or unrelated to it.
            for (const pid_t tid : {::gettid(), other}) {
                findings.Expect(
                    EffectiveIdsOf(tid) == lowered,
                    "thread " + std::to_string(tid) + " outside the scope has " + EffectiveIdsOf(tid).Describe());
            }
            const std::string record = root.Path("program-ids");
            // Started from the main thread while the holder still has root. The program must take
            // the ids of the thread that starts it, and the script writes its own Uid: and Gid:
            // rows into the file.
            const int rc = HLIBCExecl(root.Path("record-ids").c_str(), 187, record.c_str(),
                                      static_cast<const char *>(nullptr));
            findings.Expect(rc == 0, "the program ended with " + std::to_string(rc));
            // The rows hold real, effective and saved id. Starting a program copies the effective
            // id to the saved one, so nobody is expected in the second and third place while the
            // real id stays 0.
            const std::string expected = "Uid: 0 " + std::to_string(kNobodyUid) + " " +
                                         std::to_string(kNobodyUid) + "\nGid: 0 " + std::to_string(kNobodyGid) +
                                         " " + std::to_string(kNobodyGid) + "\n";
            findings.Expect(root.ReadFile("program-ids") == expected,
                            "a program started outside the scope ran with\n" + root.ReadFile("program-ids"));
        }
        // Reached even when the scope was not entered, because both threads wait for it and the
        // joins below would otherwise hang.
        stop.set_value();
        holder.join();
        idle.join();
        findings.Expect(CurrentIds() == before, "after the scope: " + CurrentIds().Describe());
    });
}

// One id call as the kernel received it.
struct IdCall {
    pid_t tid;
    std::string text;  // "setresuid(-1, 0, -1)"
};

// Stops every setresuid and setresgid of the thread that installs it (and of
// the threads that thread starts afterwards), records it with the calling
// thread and lets it go on, through the kernel's user notification of
// seccomp. The supervising thread starts before the filter, so that its own
// calls are never stopped. A filter stays for the thread's life.
class IdCallRecorder {
public:
    IdCallRecorder() : supervisor_([this] { Supervise(); }) {}
    ~IdCallRecorder() {
        // The supervisor looks at the flag at least after each poll timeout of 50 ms. It is joined
        // before the listener is closed, so it cannot poll a descriptor that is gone or reused.
        stop_ = true;
        supervisor_.join();
        // Without a listener, a stopped call fails rather than waits.
        UniqueFd(listener_.load()).reset();
    }
    // The supervising thread holds a pointer to this object, so a copy would have no supervisor of
    // its own to serve it.
    IdCallRecorder(const IdCallRecorder &) = delete;
    IdCallRecorder &operator=(const IdCallRecorder &) = delete;

    // On the thread to observe. False, with the reason, where the kernel or
    // an emulator offers no user notification.
    bool Install(std::string *why) {
        // The filter first loads the system call number. With two numbers to look for it has 6
        // instructions: the load, a compare and a return for each number, and the final allow.
        std::vector<sock_filter> filter = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr))};
        for (const long number : IdCallNumbers()) {
            // On a match the jump falls through to the notification; otherwise it skips that one
            // instruction and goes on to the next number.
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(number), 0, 1));
            filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
        }
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
        // Lowered effective ids have no right to install a filter without it.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
            *why = std::string("no_new_privs: ") + std::strerror(errno);
            return false;
        }
        // With this flag the call returns a listener descriptor. No flag spreads the filter to
        // threads that already run, so it holds for the calling thread and those it starts later.
        const long fd =
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
        if (fd < 0) {
            *why = std::string("no seccomp user notification here: ") + std::strerror(errno);
            return false;
        }
        // Storing the descriptor is what sets the supervisor to work. An id call made before that
        // waits in the kernel until it is picked up.
        listener_ = static_cast<int>(fd);
        return true;
    }

    // The calls recorded since the last Take.
    std::vector<IdCall> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Leaves an empty list behind, so two calls of Take split the record into what happened
        // before and after the first.
        return std::exchange(calls_, {});
    }

private:
    static std::vector<long> IdCallNumbers() {
        std::vector<long> numbers = {SYS_setresuid, SYS_setresgid};
#ifdef SYS_setresuid32
        // Some 32-bit platforms have a second pair of calls for wide ids. Both pairs are watched,
        // whichever one the code under test uses.
        numbers.push_back(SYS_setresuid32);
        numbers.push_back(SYS_setresgid32);
#endif
        return numbers;
    }

    static std::string Render(const seccomp_data &data) {
        const bool user = data.nr == SYS_setresuid
#ifdef SYS_setresuid32
                          || data.nr == SYS_setresuid32
#endif
            ;
        std::string text = user ? "setresuid(" : "setresgid(";
        // The kernel passes arguments as 64-bit values. Cutting them to 32 bits and reading them
        // as signed turns 4294967295, which means "leave unchanged", back into -1.
        for (int i = 0; i < 3; ++i)
            text += (i ? ", " : "") + std::to_string(static_cast<int32_t>(static_cast<uint32_t>(data.args[i])));
        return text + ")";
    }

    void Supervise() {
        // Ends the thread after 30 seconds even if nobody sets the stop flag.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            const int fd = listener_.load();
            // No filter is installed yet, so there is nothing to wait on.
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 50) != 1)
                continue;
            seccomp_notif notification;
            // The kernel refuses to fill a notification structure that is not zeroed.
            std::memset(&notification, 0, sizeof notification);
            if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &notification) != 0)
                continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The pid in a notification is the id of the calling thread. The call is recorded
                // before the reply lets that thread go on, so a Take made after the call returns
                // is sure to find it.
                calls_.push_back({static_cast<pid_t>(notification.pid), Render(notification.data)});
            }
            seccomp_notif_resp response;
            std::memset(&response, 0, sizeof response);
            response.id = notification.id;
            // Lets the kernel carry out the original call with the thread's own rights, so
            // recording does not change its result. The flag requires the error and value fields
            // to be 0, which the memset provides.
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            ::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &response);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> listener_{-1};
    std::mutex mutex_;
    std::vector<IdCall> calls_;
    // Declared last, because members are built in this order and the thread uses all the others
    // from its first moment.
    std::thread supervisor_;
};

// The calls as "setresuid(-1, 0, -1)" when the scope's thread made them,
// with the thread's id in front when another thread did.
std::vector<std::string> CallsAsSeenFrom(pid_t scopeThread, const std::vector<IdCall> &calls) {
    std::vector<std::string> texts;
    for (const IdCall &call : calls)
        texts.push_back(call.tid == scopeThread ? call.text
                                                : "thread " + std::to_string(call.tid) + ": " + call.text);
    return texts;
}

TEST_F(RunAsScopeTest, EachScopeMakesItsIdCallsOnItsOwnThreadOnly) {
    using Calls = std::vector<std::string>;
    struct Case {
        const char *name;
        bool (*prepare)();
        Calls entry;
        Calls exit;
    };
    const std::string nobodyUid = std::to_string(kNobodyUid);
    const std::string nobodyGid = std::to_string(kNobodyGid);
    // The lists fix the order as well as the calls. With lowered ids the uid is raised first,
    // since that brings the right to change the group; on exit the group goes back first, while
    // that right is still there. Root with group 0 needs no call at all, and a caller without root
    // gives up after one refused attempt.
    const Case cases[] = {
        {"root daemon with lowered effective ids",
         LowerEffectiveIds,
         {"setresuid(-1, 0, -1)", "setresgid(-1, 0, -1)", "setresuid(-1, 0, -1)"},
         {"setresgid(-1, " + nobodyGid + ", -1)", "setresuid(-1, " + nobodyUid + ", -1)"}},
        {"root with another group",
         [] { return ::setresgid(static_cast<gid_t>(-1), kNobodyGid, static_cast<gid_t>(-1)) == 0; },
         {"setresgid(-1, 0, -1)"},
         {"setresgid(-1, " + nobodyGid + ", -1)"}},
        {"root with group 0", [] { return true; }, {}, {}},
        {"caller without root", BecomeNobody, {"setresuid(-1, 0, -1)"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectChild([&c](Findings &findings) {
            if (!c.prepare())
                return findings.Skip("cannot set up the ids");
            // Built after prepare and before the observed thread, so the setup is not recorded and
            // the supervisor itself runs without the filter.
            IdCallRecorder recorder;
            std::string why;
            Calls entry, exit;
            // The scope runs on a thread of its own, the only one (with the
            // thread it starts) that the filter stops: the child's own later
            // id changes stay unobserved.
            std::thread observed([&] {
                if (!recorder.Install(&why))
                    return;
                // A thread of the same process that inherits the filter: a
                // change handed to every thread would show up from it.
                std::promise<void> stop;
                std::thread bystander([&] { stop.get_future().wait(); });
                {
                    RunAsGuard scope(0, 0, kSource, __LINE__, kRunAsScopeName);
                    // Taken while the scope is still open, which separates the calls of the entry
                    // from those of the exit.
                    entry = CallsAsSeenFrom(::gettid(), recorder.Take());
                }
                // The guard has closed by now, and the first Take emptied the record, so what is
                // left was made on exit.
                exit = CallsAsSeenFrom(::gettid(), recorder.Take());
                stop.set_value();
                bystander.join();
            });
            observed.join();
            // An empty text means that the filter was installed. Reading it, like the two lists,
            // has to wait for the join above, because the observed thread writes them.
            if (!why.empty())
                return findings.Skip(why);
            const auto show = [](const Calls &calls) {
                std::string text;
                for (const std::string &call : calls)
                    text += "\n  " + call;
                return text.empty() ? std::string(" none") : text;
            };
            // A call made by the bystander carries a "thread N: " prefix, so it breaks the
            // comparison even if its arguments are the expected ones.
            findings.Expect(entry == c.entry, "entry made:" + show(entry) + "\nexpected:" + show(c.entry));
            findings.Expect(exit == c.exit, "exit made:" + show(exit) + "\nexpected:" + show(c.exit));
        });
    }
}

}  // namespace
}  // namespace kova::test
