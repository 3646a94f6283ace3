// SPDX-License-Identifier: MIT
// Checks the run-as-root scope in forked children with real id changes.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "forked_child.h"
#include "run_as.h"
#include "support/emulation.h"
#include "support/log_capture.h"
#include "support/needs_root.h"

namespace kova::test {
namespace {

constexpr char kSource[] = "run_as_test";

// What the body of one scope saw; ran stays false when the body was skipped.
struct BodyIds {
    bool ran = false;
    ProcessIds ids{};
};

BodyIds RunScope(int line) {
    BodyIds seen;
    RunAsGuard scope(0, 0, kSource, line, kRunAsScopeName);
    if (scope.entered()) {
        seen.ran = true;
        seen.ids = CurrentIds();
    }
    return seen;
}

// Expects exactly one captured line, with this priority, line and message.
void ExpectOnlyLine(Findings &findings, const LogCapture &log, int priority, int line,
                    const std::string &message) {
    const std::vector<LogLine> lines = log.Lines();
    const bool held = lines.size() == 1 && lines[0].priority == priority && lines[0].source == kSource &&
                      lines[0].line == line && lines[0].message == message;
    findings.Expect(held, "expected [" + std::to_string(priority) + "] " + kSource + ":" + std::to_string(line) +
                              " " + message + ", got:\n" + log.Dump());
}

class RunAsScopeTest : public RootOnlyTest {
protected:
    static void ExpectChild(const std::function<void(Findings &)> &checks) {
        const ChildOutcome outcome = RunChecksInChild(checks);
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
    const Case cases[] = {
        {"root with group 0", [] { return true; }},
        {"root with another group",
         [] { return ::setresgid(static_cast<gid_t>(-1), kNobodyGid, static_cast<gid_t>(-1)) == 0; }},
        {"root daemon with lowered effective ids", LowerEffectiveIds},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectChild([&c](Findings &findings) {
            if (!c.prepare())
                return findings.Skip("cannot set up the ids");
            const ProcessIds before = CurrentIds();
            LogCapture log;
            const BodyIds seen = RunScope(__LINE__);
            findings.Expect(seen.ran, "body skipped");
            findings.Expect(seen.ids.effectiveUid == 0 && seen.ids.effectiveGid == 0,
                            "body ran with " + seen.ids.Describe());
            findings.Expect(seen.ids.realUid == before.realUid && seen.ids.savedUid == before.savedUid &&
                                seen.ids.realGid == before.realGid && seen.ids.savedGid == before.savedGid,
                            "real or saved ids changed: " + seen.ids.Describe());
            findings.Expect(CurrentIds() == before, "after the scope: " + CurrentIds().Describe());
            findings.Expect(log.Count() == 0, "unexpected lines:\n" + log.Dump());
        });
    }
}

TEST_F(RunAsScopeTest, CallerWithoutRootSkipsTheBodyAndLogsTheEntryLine) {
    ExpectChild([](Findings &findings) {
        if (!BecomeNobody())
            return findings.Skip("cannot become an unprivileged user");
        const ProcessIds before = CurrentIds();
        LogCapture log;
        const int line = __LINE__;
        const BodyIds seen = RunScope(line);
        findings.Expect(!seen.ran, "body ran without root");
        findings.Expect(CurrentIds() == before, "ids changed: " + CurrentIds().Describe());
        ExpectOnlyLine(findings, log, LOG_AUTH | LOG_ERR, line, "ERROR: IF_RUN_AS(0, 0)");
    });
}

TEST_F(RunAsScopeTest, EntryThatRaisedTheUidButNotTheGroupSwitchesTheUidBack) {
    KOVA_SKIP_UNDER_EMULATION(
        "qemu-user runs threads of its own in every process, and the right to set "
        "group ids can only be dropped in a process of one thread");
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
        findings.Expect(CurrentIds() == before, "after the failed entry: " + CurrentIds().Describe());
        ExpectOnlyLine(findings, log, LOG_AUTH | LOG_ERR, line, "ERROR: IF_RUN_AS(0, 0)");
    });
}

TEST_F(RunAsScopeTest, ExitThatCannotRestoreTheGroupLogsTheExitLineWithTheSavedIds) {
    KOVA_SKIP_UNDER_EMULATION(
        "qemu-user runs threads of its own in every process, and the right to set "
        "group ids can only be dropped in a process of one thread");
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
        findings.Expect(::getegid() == 0, "the group changed although its restore failed");
        ExpectOnlyLine(findings, log, LOG_AUTH | LOG_CRIT, line,
                       "ERROR: ~IF_RUN_AS(0, " + std::to_string(kNobodyGid) + ")");
    });
}

TEST_F(RunAsScopeTest, BodyLeftByAnExceptionRestoresTheIds) {
    ExpectChild([](Findings &findings) {
        if (!LowerEffectiveIds())
            return findings.Skip("cannot lower the effective ids");
        const ProcessIds before = CurrentIds();
        bool thrown = false;
        try {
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
        constexpr int kThreads = 8;
        constexpr int kScopesEach = 300;
        std::atomic<int> notEntered{0};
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
                    std::this_thread::yield();
                    if (::geteuid() != 0 || ::getegid() != 0)
                        ++bodiesWithoutRoot;
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        findings.Expect(notEntered == 0, std::to_string(notEntered.load()) + " scopes not entered");
        findings.Expect(bodiesWithoutRoot == 0,
                        std::to_string(bodiesWithoutRoot.load()) + " checks inside a body found other ids");
        findings.Expect(CurrentIds() == before, "after the last scope: " + CurrentIds().Describe());
        findings.Expect(log.Count() == 0, "unexpected lines:\n" + log.Dump());
    });
}

TEST_F(RunAsScopeTest, ScopesClosedWaitsForOpenScopesAndHoldsNewOnesBack) {
    ExpectChild([](Findings &findings) {
        if (!LowerEffectiveIds())
            return findings.Skip("cannot lower the effective ids");
        const ProcessIds own = CurrentIds();
        constexpr auto kKeepsWaiting = std::chrono::milliseconds(300);
        constexpr auto kGoesOn = std::chrono::seconds(20);

        // A scope held open on one thread until it is told to close.
        std::promise<void> entered, close;
        std::thread holder([&] {
            RunAsGuard scope(0, 0, kSource, __LINE__, kRunAsScopeName);
            entered.set_value();
            close.get_future().wait();
        });
        entered.get_future().wait();

        std::promise<ProcessIds> closedWith;
        std::promise<void> release;
        std::thread starter([&] {
            RunAsScopesClosed closed;
            closedWith.set_value(CurrentIds());
            release.get_future().wait();
        });
        std::future<ProcessIds> closedIds = closedWith.get_future();
        findings.Expect(closedIds.wait_for(kKeepsWaiting) == std::future_status::timeout,
                        "the scopes counted as closed while one was open");
        close.set_value();
        holder.join();
        const bool closedInTime = closedIds.wait_for(kGoesOn) == std::future_status::ready;
        findings.Expect(closedInTime, "still waiting after the open scope closed");
        if (closedInTime)
            findings.Expect(closedIds.get() == own, "the scopes closed with other ids");

        // A scope opened now waits until the closed scopes are let go.
        std::promise<ProcessIds> scopeIds;
        std::thread opener([&] {
            const BodyIds seen = RunScope(__LINE__);
            scopeIds.set_value(seen.ids);
        });
        std::future<ProcessIds> opened = scopeIds.get_future();
        findings.Expect(opened.wait_for(kKeepsWaiting) == std::future_status::timeout,
                        "a scope opened while the scopes were held closed");
        release.set_value();
        starter.join();
        const bool openedInTime = opened.wait_for(kGoesOn) == std::future_status::ready;
        findings.Expect(openedInTime, "the scope never opened once the scopes were let go");
        if (openedInTime)
            findings.Expect(opened.get().effectiveUid == 0, "the scope did not run as root");
        opener.join();
        findings.Expect(CurrentIds() == own, "after the last scope: " + CurrentIds().Describe());
    });
}

}  // namespace
}  // namespace kova::test
