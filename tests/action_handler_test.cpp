// SPDX-License-Identifier: MIT
// Checks the action handler's sign-out against the loopback API server, a real account tool script and recorded service calls.
#include <gtest/gtest.h>
#include <syslog.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "kovacloudservice.h"
#include "settings.h"
#include "support/api_sandbox.h"
#include "support/emulation.h"
#include "support/log_capture.h"
#include "support/platform_fake.h"
#include "support/secret_check.h"

namespace kova::test {
namespace {

constexpr char kSource[] = "cloudservice_action_handler";
constexpr char kStoredKey[] = "stored-key-77e0b1";
constexpr int kUntouchedCode = 99;

Answer JsonAnswer(const std::string& body) {
    Answer answer;
    answer.body = body;
    return answer;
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
        fake_.OnServiceIsEnabled([this](const char*) { return serviceEnabled_; });
        fake_.OnServiceStop([](const char*, int) { return 0; });
        WriteAccountTool(0);
        gErrorCode = kUntouchedCode;
    }

    void TearDown() override { ExpectNoLogLineContains(log_, {kStoredKey}); }

    // The account tool: a script that records each argument on a line of
    // its own and ends with exitStatus.
    void WriteAccountTool(int exitStatus) {
        sandbox_.root().WriteFile("usr/kova/bin/veviredar",
                                  "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + sandbox_.root().Path("tool-arguments") +
                                      "'\nexit " + std::to_string(exitStatus) + "\n",
                                  0755);
    }

    // What the account tool was run with, or none when it did not run.
    std::optional<std::string> ToolArguments() {
        if (!sandbox_.root().Exists("tool-arguments")) return std::nullopt;
        return sandbox_.root().ReadFile("tool-arguments");
    }

    // The handler's own platform calls, as "function(args)", in order.
    std::vector<std::string> SignOutCalls() const {
        std::vector<std::string> calls;
        for (const PlatformCall& call : fake_.Calls()) {
            if (call.function != "HLIBServiceIsEnabled" && call.function != "HLIBServiceStop" &&
                call.function != "HLIBCExecl" && call.function != "HLIBCFileRemoveKey") {
                continue;
            }
            std::string text = call.function + "(";
            for (std::size_t i = 0; i < call.args.size(); ++i) text += (i ? ", " : "") + call.args[i];
            calls.push_back(text + ")");
        }
        return calls;
    }

    std::string ExeclCall() const {
        return "HLIBCExecl(" + kova::CurrentSettings()->accountTool + ", 187, --logout)";
    }
    std::string RemoveCall() const { return "HLIBCFileRemoveKey(" + sandbox_.keyFile() + ", key)"; }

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
    struct Case {
        const char* name;
        Answer answer;
        int code;
    };
    const Case cases[] = {
        {"accepted", JsonAnswer(R"({"errno":0})"), CLOUD_ERR_NONE},
        {"server unreachable", DroppedConnection(), CLOUD_ERR_SEND},
        {"answer without a verdict", JsonAnswer(R"({"errmsg":"later"})"), CLOUD_ERR_RESPONSE},
    };
    sandbox_.StoreKey(kStoredKey);
    for (const int handle : {1, 2}) {
        for (const Case& c : cases) {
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

TEST_F(ActionHandlerTest, MissingKeySignsTheDeviceOut) {
    KOVACloudServiceActionHandler(2);
    EXPECT_EQ(gErrorCode, CLOUD_ERR_NO_KEY);
    EXPECT_EQ(SignOutCalls(),
              (std::vector<std::string>{"HLIBServiceIsEnabled(support-remote-access)",
                                        "HLIBServiceStop(support-remote-access, 0)", ExeclCall(), RemoveCall()}));
    EXPECT_EQ(ToolArguments(), "--logout\n");
    EXPECT_TRUE(sandbox_.server().Requests().empty());
    ExpectTraceLineLast(2);
}

TEST_F(ActionHandlerTest, RejectedKeySignsOutAndStopsTheServiceOnlyWhenEnabled) {
    struct Case {
        int enabled;  // what the platform reports for the service
        int toolExitStatus;
    };
    const Case cases[] = {{1, 0}, {0, 0}, {-1, 0}, {2, 0}, {1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE("enabled " + std::to_string(c.enabled) + ", tool exit " + std::to_string(c.toolExitStatus));
        serviceEnabled_ = c.enabled;
        WriteAccountTool(c.toolExitStatus);
        sandbox_.root().Remove("tool-arguments");
        sandbox_.root().WriteFile("etc/application_key.conf", "model=\"KX-2100\"\n" + KeyLine(kStoredKey), 0600);
        sandbox_.server().SetAnswer(JsonAnswer(R"({"errno":6})"));
        fake_.ClearCalls();
        log_.Clear();
        KOVACloudServiceActionHandler(1);
        EXPECT_EQ(gErrorCode, CLOUD_ERR_KEY_REJECTED);
        std::vector<std::string> expected = {"HLIBServiceIsEnabled(support-remote-access)"};
        if (c.enabled == 1) expected.push_back("HLIBServiceStop(support-remote-access, 0)");
        expected.push_back(ExeclCall());
        expected.push_back(RemoveCall());
        EXPECT_EQ(SignOutCalls(), expected);
        EXPECT_EQ(ToolArguments(), "--logout\n");
        EXPECT_EQ(sandbox_.KeyFileText(), "model=\"KX-2100\"\n");
        ExpectTraceLineLast(1);
    }
}

TEST_F(ActionHandlerTest, AccountToolThatCannotStartLeavesTheKeyInPlace) {
    KOVA_SKIP_UNDER_EMULATION("qemu-user runs posix_spawn's vfork-style clone as a plain fork, so an account "
                              "tool that cannot be started shows as exit status 127, not as a posix_spawn error");
    sandbox_.root().Remove("usr/kova/bin/veviredar");
    sandbox_.StoreKey(kStoredKey);
    sandbox_.server().SetAnswer(JsonAnswer(R"({"errno":6})"));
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

}  // namespace
}  // namespace kova::test
