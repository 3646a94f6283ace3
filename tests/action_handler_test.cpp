// SPDX-License-Identifier: MIT
// Checks the action handler's sign-out against the loopback API server, a real account tool script and recorded
// service calls.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "forked_child.h"
#include "kovacloudservice.h"
#include "settings.h"
#include "support/api_sandbox.h"
#include "support/error_code_fixture.h"
#include "support/log_capture.h"
#include "support/needs_root.h"
#include "support/platform_fake.h"
#include "support/secret_check.h"
#include "support/test_helpers.h"

namespace kova::test {
namespace {

constexpr char kSource[] = "cloudservice_action_handler";
constexpr char kStoredKey[] = "stored-key-77e0b1";

using namespace std::chrono_literals;

// Whether path exists within limit.
bool AppearsWithin(const std::string &path, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::access(path.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

Answer DroppedConnection() {
    Answer answer;
    answer.action = Answer::Action::Close;
    return answer;
}

class ActionHandlerTest : public ::testing::Test {
protected:
    ActionHandlerTest() {
        fake_.UseDeviceIdentity("KX21SN000123", "02:11:22:33:44:55", "agent/1.0");
        fake_.OnServiceIsEnabled([this](const char *) { return serviceEnabled_; });
        fake_.OnServiceStop([](const char *, int) { return 0; });
        WriteAccountTool(0);
        gErrorCode = kUntouchedCode;
    }

    void TearDown() override { ExpectNoLogLineContains(log_, {kStoredKey}); }

    // The account tool: a script that records each argument on a line of
    // its own and ends with exitStatus.
    void WriteAccountTool(int exitStatus) {
        sandbox_.root().WriteFile("usr/kova/bin/veviredar",
                                  "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" +
                                      sandbox_.root().Path("tool-arguments") + "'\nexit " +
                                      std::to_string(exitStatus) + "\n",
                                  0755);
    }

    // What the account tool was run with, or none when it did not run.
    std::optional<std::string> ToolArguments() {
        if (!sandbox_.root().Exists("tool-arguments"))
            return std::nullopt;
        return sandbox_.root().ReadFile("tool-arguments");
    }

    // The handler's own platform calls, as "function(args)", in order.
    std::vector<std::string> SignOutCalls() const {
        std::vector<std::string> calls;
        for (const PlatformCall &call : fake_.Calls()) {
            if (call.function != "HLIBServiceIsEnabled" && call.function != "HLIBServiceStop" &&
                call.function != "HLIBCExecl" && call.function != "HLIBCFileRemoveKey") {
                continue;
            }
            std::string text = call.function + "(";
            for (std::size_t i = 0; i < call.args.size(); ++i)
                text += (i ? ", " : "") + call.args[i];
            calls.push_back(text + ")");
        }
        return calls;
    }

    std::string ExeclCall() const {
        return "HLIBCExecl(" + kova::CurrentSettings()->accountTool + ", 187, --logout)";
    }
    // The removal changes a copy of the key file, which then takes its place.
    std::string RemoveCall() const { return "HLIBCFileRemoveKey(" + sandbox_.keyFile() + ".new, key)"; }

    // The handler's last line is its trace line for handle.
    void ExpectTraceLineLast(int handle) const {
        const std::vector<LogLine> lines = log_.Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().priority, LOG_DEBUG);
        EXPECT_EQ(lines.back().source, kSource);
        EXPECT_EQ(lines.back().message, "handle api service, handle: " + std::to_string(handle)) << log_.Dump();
    }

    ApiSandbox sandbox_;
    PlatformFake fake_;
    LogCapture log_;
    int serviceEnabled_ = 1;
};

TEST_F(ActionHandlerTest, OtherHandlesOnlyWriteTheTraceLine) {
    for (const int handle : {0, 3, -1, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(handle);
        log_.Clear();
        KOVACloudServiceActionHandler(handle);
        ASSERT_EQ(log_.Count(), 1u) << log_.Dump();
        ExpectTraceLineLast(handle);
    }
    EXPECT_TRUE(fake_.Calls().empty()) << fake_.Dump();
    EXPECT_TRUE(sandbox_.server().Requests().empty());
    EXPECT_EQ(gErrorCode, kUntouchedCode);
    EXPECT_FALSE(ToolArguments());
}

TEST_F(ActionHandlerTest, KeyWithoutARejectionKeepsTheDeviceSignedIn) {
    KOVA_SKIP_UNLESS_ROOT();
    struct Case {
        const char *name;
        Answer answer;
        int code;
    };
    const Case cases[] = {
        {"accepted", Body(R"({"errno":0})"), CLOUD_ERR_NONE},
        {"server unreachable", DroppedConnection(), CLOUD_ERR_SEND},
        {"answer without a verdict", Body(R"({"errmsg":"later"})"), CLOUD_ERR_RESPONSE},
    };
    sandbox_.StoreKey(kStoredKey);
    for (const int handle : {1, 2}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", handle " + std::to_string(handle));
            sandbox_.server().SetAnswer(c.answer);
            log_.Clear();
            fake_.ClearCalls();
            KOVACloudServiceActionHandler(handle);
            EXPECT_EQ(gErrorCode, c.code);
            EXPECT_TRUE(SignOutCalls().empty()) << fake_.Dump();
            ExpectTraceLineLast(handle);
        }
    }
    EXPECT_FALSE(ToolArguments());
    EXPECT_EQ(sandbox_.StoredKey(), kStoredKey);
}

TEST_F(ActionHandlerTest, MissingOrEmptyKeySignsTheDeviceOutWithoutAskingTheServer) {
    KOVA_SKIP_UNLESS_ROOT();
    struct Case {
        const char *name;
        std::optional<std::string> keyFile;  // none: no key file at all
        std::optional<std::string> left;     // the key file afterwards
    };
    const Case cases[] = {
        // Nothing to remove from: no change is made.
        {"no key file", std::nullopt, std::nullopt},
        {"no key entry", "model=\"KX-2100\"\n", "model=\"KX-2100\"\n"},
        // An empty key can authenticate nothing: the entry goes, and the next
        // reading with registration obtains a new key.
        {"empty key entry", "model=\"KX-2100\"\nkey=\"\"\n", "model=\"KX-2100\"\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_.root().Remove("etc/application_key.conf");
        sandbox_.root().Remove("tool-arguments");
        if (c.keyFile)
            sandbox_.root().WriteFile("etc/application_key.conf", *c.keyFile, 0600);
        fake_.ClearCalls();
        log_.Clear();
        KOVACloudServiceActionHandler(2);
        EXPECT_EQ(gErrorCode, CLOUD_ERR_NO_KEY);
        std::vector<std::string> expected = {"HLIBServiceIsEnabled(support-remote-access)",
                                             "HLIBServiceStop(support-remote-access, 0)", ExeclCall()};
        if (c.keyFile)
            expected.push_back(RemoveCall());
        EXPECT_EQ(SignOutCalls(), expected);
        EXPECT_EQ(ToolArguments(), "--logout\n");
        EXPECT_EQ(sandbox_.KeyFileText(), c.left);
        EXPECT_TRUE(log_.LinesFrom("cloudservice_file_lock").empty()) << log_.Dump();
        EXPECT_TRUE(sandbox_.server().Requests().empty());
        ExpectTraceLineLast(2);
    }
}

TEST_F(ActionHandlerTest, RejectedKeySignsOutAndStopsTheServiceOnlyWhenEnabled) {
    KOVA_SKIP_UNLESS_ROOT();
    struct Case {
        int enabled;  // what the platform reports for the service
        int toolExitStatus;
    };
    const Case cases[] = {{1, 0}, {0, 0}, {-1, 0}, {2, 0}, {1, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE("enabled " + std::to_string(c.enabled) + ", tool exit " + std::to_string(c.toolExitStatus));
        serviceEnabled_ = c.enabled;
        WriteAccountTool(c.toolExitStatus);
        sandbox_.root().Remove("tool-arguments");
        sandbox_.root().WriteFile("etc/application_key.conf", "model=\"KX-2100\"\n" + KeyLine(kStoredKey), 0600);
        sandbox_.server().SetAnswer(Body(R"({"errno":6})"));
        fake_.ClearCalls();
        log_.Clear();
        KOVACloudServiceActionHandler(1);
        EXPECT_EQ(gErrorCode, CLOUD_ERR_KEY_REJECTED);
        std::vector<std::string> expected = {"HLIBServiceIsEnabled(support-remote-access)"};
        if (c.enabled == 1)
            expected.push_back("HLIBServiceStop(support-remote-access, 0)");
        expected.push_back(ExeclCall());
        expected.push_back(RemoveCall());
        EXPECT_EQ(SignOutCalls(), expected);
        EXPECT_EQ(ToolArguments(), "--logout\n");
        EXPECT_EQ(sandbox_.KeyFileText(), "model=\"KX-2100\"\n");
        ExpectTraceLineLast(1);
    }
}

TEST_F(ActionHandlerTest, AccountToolThatCannotStartLeavesTheKeyInPlace) {
    KOVA_SKIP_UNLESS_ROOT();
    sandbox_.root().Remove("usr/kova/bin/veviredar");
    sandbox_.StoreKey(kStoredKey);
    sandbox_.server().SetAnswer(Body(R"({"errno":6})"));
    KOVACloudServiceActionHandler(1);
    EXPECT_EQ(gErrorCode, CLOUD_ERR_KEY_REJECTED);
    EXPECT_EQ(SignOutCalls(),
              (std::vector<std::string>{"HLIBServiceIsEnabled(support-remote-access)",
                                        "HLIBServiceStop(support-remote-access, 0)", ExeclCall()}));
    EXPECT_EQ(sandbox_.StoredKey(), kStoredKey);
    const std::vector<LogLine> lines = log_.LinesFrom(kSource);
    ASSERT_EQ(lines.size(), 2u) << log_.Dump();
    EXPECT_EQ(lines[0].priority, LOG_ERR);
    EXPECT_EQ(lines[0].message, "Failed to execute kovamyhov");
    ExpectTraceLineLast(1);
}

// An account tool that waits (at most its time limit) for a file, touching
// one when it starts and one when it ends, so that a test can order its own
// steps against the tool's run by events rather than by time.
std::string WaitingToolScript(const TempRoot &root, const std::string &limitTenths, const std::string &work) {
    return "#!/bin/sh\n"
           "touch '" +
           root.Path("tool-started") +
           "'\n"
           "i=0\n"
           "while [ ! -e '" +
           root.Path("go") + "' ] && [ $i -lt " + limitTenths + " ]; do sleep 0.1; i=$((i + 1)); done\n" + work +
           "touch '" + root.Path("tool-ended") + "'\n";
}

// A registration on one thread while another signs out, and the account tool
// that the sign-out runs registers a key through the library itself: each
// needs the key-file lock or the ids of the key file in turn, and none may
// wait for the others' end.
TEST_F(ActionHandlerTest, RegistrationDuringASignOutWhoseToolRegistersEndsWithTheToolsKeyStored) {
    KOVA_SKIP_UNLESS_ROOT();
#ifndef KOVA_TOOL_PATH
    GTEST_SKIP() << "built without the kovacloud tool";
#else
    TempRoot &root = sandbox_.root();
    // The tool waits at most 1 s for the registration on the other thread.
    root.WriteFile(
        "usr/kova/bin/veviredar",
        WaitingToolScript(root, "10",
                          "'" + std::string(KOVA_TOOL_PATH) + "' --root '" + root.path() + "' --cacert '" +
                              root.Path("etc/ssl/test-ca.pem") + "' key register >'" + root.Path("tool-output") +
                              "' 2>&1\n"
                              "echo $? >'" +
                              root.Path("tool-status") + "'\ncp '" + sandbox_.keyFile() + "' '" +
                              root.Path("tool-key") + "'\n"),
        0755);
    // The thread's registration; the tool's validation of that key; the
    // tool's registration.
    sandbox_.server().EnqueueAnswer(Body(R"({"errno":0,"key":"thread-key"})"));
    sandbox_.server().EnqueueAnswer(Body(R"({"errno":6})"));
    sandbox_.server().EnqueueAnswer(Body(R"({"errno":0,"key":"tool-key"})"));

    const ChildOutcome outcome = RunInChild(
        [&] {
            std::thread signOut([] { KOVACloudServiceActionHandler(1); });
            std::string findings;
            if (!AppearsWithin(root.Path("tool-started"), 20s))
                findings += "the account tool did not start\n";
            char key[kKeyBufferSize] = {};
            const int registered = KOVACloudServiceRegisterApiKey(key);
            root.WriteFile("go", "");
            signOut.join();
            if (registered != 0 || BufferText(key) != "thread-key")
                findings += "the thread's registration gave " + std::to_string(registered) + " and '" +
                            BufferText(key) + "'\n";
            return findings;
        },
        30s);
    ASSERT_TRUE(ChildSucceeded(outcome));
    EXPECT_EQ(root.ReadFile("tool-status"), "0\n") << root.ReadFile("tool-output");
    EXPECT_EQ(root.ReadFile("tool-key"), KeyLine("tool-key"));
    EXPECT_EQ(sandbox_.RequestsFor("register"), 2u);
    EXPECT_EQ(sandbox_.RequestsFor("validate"), 1u);
    // The tool stored its key after the sign-out judged the rejected one:
    // the removal leaves it.
    EXPECT_EQ(sandbox_.StoredKey(), "tool-key");
#endif
}

// A registration in another process that stores a key while the account tool
// runs, that is after the handler judged the stored key (or found none): the
// handler's removal leaves the new key, and logs nothing of it.
TEST_F(ActionHandlerTest, SignOutLeavesAKeyStoredAfterItsJudgement) {
    KOVA_SKIP_UNLESS_ROOT();
    const struct {
        const char *name;
        std::optional<std::string> judged;  // none: no key stored
    } cases[] = {{"rejected key", std::string(kStoredKey)}, {"no key", std::nullopt}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_.root().Remove("etc/application_key.conf");
        if (c.judged)
            sandbox_.StoreKey(*c.judged);
        sandbox_.server().SetAnswer(Body(R"({"errno":6})"));
        fake_.OnExecl([this](const std::string &, int, const std::vector<std::string> &) {
            sandbox_.StoreKey("key-stored-meanwhile");
            return 0;
        });
        log_.Clear();
        KOVACloudServiceActionHandler(1);
        fake_.OnExecl({});
        EXPECT_EQ(sandbox_.StoredKey(), "key-stored-meanwhile");
        EXPECT_FALSE(log_.Has(LOG_ERR, "cloudservice_remove_api_key", "remove api key failed")) << log_.Dump();
        EXPECT_FALSE(sandbox_.root().Exists("etc/application_key.conf.new"));
    }
}

TEST_F(ActionHandlerTest, KeyReadsOnOtherThreadsGoOnWhileTheAccountToolRuns) {
    KOVA_SKIP_UNLESS_ROOT();
    TempRoot &root = sandbox_.root();
    // The tool runs until it is told to end, 3 s at most.
    root.WriteFile("usr/kova/bin/veviredar", WaitingToolScript(root, "30", ""), 0755);
    sandbox_.StoreKey(kStoredKey);
    sandbox_.server().SetAnswer(Body(R"({"errno":6})"));

    std::thread signOut([] { KOVACloudServiceActionHandler(1); });
    const bool started = AppearsWithin(root.Path("tool-started"), 20s);
    char key[kKeyBufferSize] = {};
    const int read = KOVACloudServiceGetApiKey(key, 0);
    const bool toolStillRunning = !root.Exists("tool-ended");
    root.WriteFile("go", "");
    signOut.join();

    ASSERT_TRUE(started) << "the account tool did not start";
    EXPECT_EQ(read, 0);
    EXPECT_EQ(BufferText(key), kStoredKey);
    EXPECT_TRUE(toolStillRunning) << "the read waited for the account tool to end";
    EXPECT_TRUE(root.Exists("tool-ended"));
}

// A root daemon that dropped to an unprivileged user and group but kept 0 as
// its saved ids, so that the library can raise its effective ids again.
bool BecomeDaemonWithSavedRoot() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobodyGid, kNobodyGid, 0) == 0 &&
           ::setresuid(kNobodyUid, kNobodyUid, 0) == 0;
}

// While one thread reads the key as root, a program that another thread
// starts must begin with that thread's own ids: with root's it would keep
// root across exec as its saved id.
TEST_F(ActionHandlerTest, ProgramsNeverStartWithRootFromAnotherThreadsScope) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing ids needs a test process that runs as root";
    constexpr int kRounds = 200;
    constexpr int kMaxReads = 1000000;
    constexpr auto kTimeLimit = std::chrono::seconds(40);
    // The daemon's user has to reach the account tool, and the tool a file
    // of its own to write its ids to.
    TempRoot &root = sandbox_.root();
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    root.WriteFile("records/ids", "", 0644);
    ASSERT_EQ(::chown(root.Path("records").c_str(), kNobodyUid, kNobodyGid), 0);
    ASSERT_EQ(::chown(root.Path("records/ids").c_str(), kNobodyUid, kNobodyGid), 0);
    // -p: started with differing real and effective ids, the shell would
    // otherwise drop to the real ones and hide what it was started with.
    root.WriteFile("usr/kova/bin/veviredar",
                   "#!/bin/sh -p\n"
                   "while read -r field real effective saved rest; do\n"
                   "  case $field in Uid: | Gid:) echo \"$field $real $effective $saved\" ;; esac\n"
                   "done </proc/self/status >>'" +
                       root.Path("records/ids") + "'\n",
                   0755);
    root.WriteFile("etc/application_key.conf", "model=\"KX-2100\"\n", 0600);
    const std::string records = root.Path("records/ids");

    const ChildOutcome outcome = RunChecksInChild([&](Findings &findings) {
        if (!BecomeDaemonWithSavedRoot())
            return findings.Skip("cannot lower the ids");
        // The service operations start programs too: what they would pass on
        // is what the process has at the call.
        std::mutex mutex;
        std::vector<std::string> serviceCallsWithRoot;
        const auto recordIds = [&](const char *operation) {
            if (::geteuid() == 0 || ::getegid() == 0) {
                std::lock_guard<std::mutex> lock(mutex);
                serviceCallsWithRoot.push_back(std::string(operation) + " with " + CurrentIds().Describe());
            }
        };
        fake_.OnServiceIsEnabled([&](const char *) {
            recordIds("HLIBServiceIsEnabled");
            return 1;
        });
        fake_.OnServiceStop([&](const char *, int) {
            recordIds("HLIBServiceStop");
            return 0;
        });

        const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
        std::atomic<bool> signingOut{true};
        std::atomic<int> reads{0};
        std::thread reader([&] {
            for (int i = 0; i < kMaxReads && signingOut; ++i) {
                char key[1024];
                KOVACloudServiceGetApiKey(key, 0);
                reads = i + 1;
                // Each read logs that no key is stored; keep the records small.
                if (i % 1000 == 999) {
                    log_.Clear();
                    fake_.ClearCalls();
                }
            }
        });
        int rounds = 0;
        for (; rounds < kRounds && std::chrono::steady_clock::now() < deadline; ++rounds) {
            KOVACloudServiceActionHandler(1);
        }
        signingOut = false;
        reader.join();

        int runs = 0;
        std::ifstream in(records);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string field, real, effective, saved;
            fields >> field >> real >> effective >> saved;
            if (field == "Uid:")
                ++runs;
            findings.Expect(effective != "0" && saved != "0", "the account tool ran with " + line);
        }
        findings.Expect(runs == rounds,
                        std::to_string(runs) + " tool runs recorded for " + std::to_string(rounds) + " sign-outs");
        findings.Expect(reads > 0, "the reading thread never read");
        for (const std::string &call : serviceCallsWithRoot)
            findings.Expect(false, call);
        findings.Expect(CurrentIds().effectiveUid == kNobodyUid,
                        "ids not lowered again: " + CurrentIds().Describe());
    });
    if (Skipped(outcome))
        GTEST_SKIP() << outcome.report;
    EXPECT_TRUE(ChildSucceeded(outcome));
}

}  // namespace
}  // namespace kova::test
