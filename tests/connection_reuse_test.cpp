// SPDX-License-Identifier: MIT
// The process's kept connection, seen from the server: which calls reuse it, for how long, across fork and
// threads.
//
// The loopback server counts the TCP connections it accepts and the TLS
// handshakes it completes, so each test reads from the server's side how
// many connections the library made.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "connection_share.h"
#include "kovacloudservice.h"
#include "support/api_sandbox.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/test_certs.h"

#if defined(__SANITIZE_THREAD__)
// The fork test's children validate, which starts the library's closing
// thread in the child of a process with threads: ThreadSanitizer supports
// that only when told to.
extern "C" const char *__tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace kova::test {
namespace {

constexpr std::size_t kKeySize = 1024;
constexpr char kKey[] = "sk-kept-0b51";

// Polls until condition holds, at most limit; whether it held.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string ReadWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test starts without a kept connection, and leaves none to the next.
class ConnectionReuseTest : public ::testing::Test {
protected:
    ConnectionReuseTest() { CloseKeptConnections(); }
    ~ConnectionReuseTest() override {
        CloseKeptConnections();
        SetIdleConnectionBoundForTesting(std::chrono::seconds(0));
    }

    // One validation of the stored key: its result, and gErrorCode after it.
    static std::pair<int, int> Validate() {
        char key[kKeySize] = {};
        const int result = KOVACloudServiceValidateApiKey(key);
        return {result, KOVACloudServiceGetErrorCode()};
    }

    ApiSandbox sandbox_;
};

TEST_F(ConnectionReuseTest, RepeatedValidationsShareOneConnectionAndSendTheSameRequest) {
    sandbox_.StoreKey(kKey);
    for (int call = 0; call < 5; ++call) {
        EXPECT_EQ(Validate(), std::make_pair(0, CLOUD_ERR_NONE)) << "call " << call;
    }
    const testkit::ConnectionCounts counts = sandbox_.server().Connections();
    EXPECT_EQ(counts.accepted, 1U);
    EXPECT_EQ(counts.fullHandshakes, 1U);
    // A request over the kept connection is the one a new connection carries.
    const std::vector<RecordedRequest> requests = sandbox_.server().Requests();
    ASSERT_EQ(requests.size(), 5U);
    for (const RecordedRequest &request : requests) {
        EXPECT_EQ(request.method, requests[0].method);
        EXPECT_EQ(request.path, requests[0].path);
        EXPECT_EQ(request.host, requests[0].host);
        EXPECT_EQ(request.userAgent, requests[0].userAgent);
        EXPECT_EQ(request.contentType, requests[0].contentType);
        EXPECT_EQ(request.body, requests[0].body);
    }
}

TEST_F(ConnectionReuseTest, ARegistrationTakesAConnectionOfItsOwnAndClosesIt) {
    sandbox_.StoreKey(kKey);
    ASSERT_EQ(Validate().first, 0);
    // The stored key is refused, over the kept connection; the registration
    // that follows must not go over it.
    Answer rejected;
    rejected.body = R"({"errno":6})";
    sandbox_.server().EnqueueAnswer(rejected);
    Answer issued;
    issued.body = R"({"errno":0,"key":"sk-issued-77c0"})";
    sandbox_.server().EnqueueAnswer(issued);
    char key[kKeySize] = {};
    ASSERT_EQ(KOVACloudServiceRegisterApiKey(key), 0);
    EXPECT_STREQ(key, "sk-issued-77c0");
    EXPECT_EQ(sandbox_.server().Connections().accepted, 2U);
    // Its connection is closed once it is done, and the kept one serves on.
    EXPECT_TRUE(Eventually([&] { return sandbox_.server().Connections().open == 1; }));
    ASSERT_EQ(Validate().first, 0);
    EXPECT_EQ(sandbox_.server().Connections().accepted, 2U);
}

// A server that reads a request on the kept connection and closes it without
// an answer: a validation is sent once more on a new connection and gets its
// answer; a registration is never sent twice, and fails as a failed send.
TEST_F(ConnectionReuseTest, AKeptConnectionClosedAfterTheRequestRetriesAValidationOnceAndNeverARegistration) {
    sandbox_.StoreKey(kKey);
    Answer dropped;
    dropped.action = Answer::Action::Close;

    ASSERT_EQ(Validate().first, 0);
    sandbox_.server().EnqueueAnswer(dropped);
    {
        LogCapture log;
        EXPECT_EQ(Validate(), std::make_pair(0, CLOUD_ERR_NONE));
        EXPECT_EQ(log.Count(), 0U) << log.Dump();
    }
    EXPECT_EQ(sandbox_.RequestsFor("validate"), 3U);
    EXPECT_EQ(sandbox_.server().Connections().accepted, 2U);

    Answer rejected;
    rejected.body = R"({"errno":6})";
    sandbox_.server().EnqueueAnswer(rejected);
    sandbox_.server().EnqueueAnswer(dropped);
    char key[kKeySize] = {};
    EXPECT_EQ(KOVACloudServiceRegisterApiKey(key), -1);
    EXPECT_EQ(KOVACloudServiceGetErrorCode(), CLOUD_ERR_SEND);
    EXPECT_EQ(sandbox_.RequestsFor("register"), 1U);
    EXPECT_EQ(sandbox_.StoredKey(), std::optional<std::string>(kKey));
}

TEST_F(ConnectionReuseTest, AValidationPastTheIdleBoundTakesANewConnectionAndResumesTheSession) {
    SetIdleConnectionBoundForTesting(std::chrono::seconds(1));
    sandbox_.StoreKey(kKey);
    ASSERT_EQ(Validate().first, 0);
    // The kept connection ends once it has been idle for the bound, with
    // no call to make the library look at it.
    EXPECT_TRUE(Eventually([&] { return sandbox_.server().Connections().open == 0; }));
    ASSERT_EQ(Validate(), std::make_pair(0, CLOUD_ERR_NONE));
    const testkit::ConnectionCounts counts = sandbox_.server().Connections();
    EXPECT_EQ(counts.accepted, 2U);
    EXPECT_EQ(counts.fullHandshakes, 1U);
    EXPECT_EQ(counts.resumed, 1U);
}

// The certificate store changes while the connection is idle: the next
// validation is verified against the new store, which does not trust the
// server, and fails as an unverified server fails; the old store back, the
// next one verifies again.
TEST_F(ConnectionReuseTest, AChangedStoreClosesTheConnectionsTheOldOneVerified) {
    sandbox_.StoreKey(kKey);
    const std::string caFile = sandbox_.root().Path("etc/ssl/test-ca.pem");
    const std::string trusted = ReadWhole(caFile);
    ASSERT_EQ(Validate().first, 0);
    sandbox_.root().WriteFile("etc/ssl/test-ca.pem", ReadWhole(SharedTestCertificates().untrustedCaFile));
    EXPECT_EQ(Validate(), std::make_pair(0, CLOUD_ERR_SEND));
    EXPECT_EQ(sandbox_.RequestsFor("validate"), 1U);
    sandbox_.root().WriteFile("etc/ssl/test-ca.pem", trusted);
    EXPECT_EQ(Validate(), std::make_pair(0, CLOUD_ERR_NONE));
    EXPECT_EQ(sandbox_.RequestsFor("validate"), 2U);
}

// Parent and child validate in turn: each call succeeds, the child makes a
// connection of its own, and the parent's kept connection serves the parent
// throughout, neither used nor ended by the child.
TEST_F(ConnectionReuseTest, AForkedChildMakesItsOwnConnectionAndLeavesTheParentsAlone) {
    sandbox_.StoreKey(kKey);
    ASSERT_EQ(Validate().first, 0);
    for (std::uint64_t turn = 0; turn < 2; ++turn) {
        const ChildOutcome child = RunInChild([] {
            for (int call = 0; call < 2; ++call) {
                if (Validate() != std::make_pair(0, CLOUD_ERR_NONE)) {
                    return std::string("a validation in the child failed");
                }
            }
            return std::string();
        });
        EXPECT_TRUE(child.Succeeded()) << child.Describe();
        // The child's two validations went over one connection of its own.
        EXPECT_EQ(sandbox_.server().Connections().accepted, 2 + turn) << "turn " << turn;
        // The parent's goes over the connection it kept before the fork.
        EXPECT_EQ(Validate(), std::make_pair(0, CLOUD_ERR_NONE)) << "turn " << turn;
        EXPECT_EQ(sandbox_.server().Connections().accepted, 2 + turn) << "turn " << turn;
    }
    EXPECT_EQ(sandbox_.RequestsFor("validate"), 7U);
}

// What the library does as it is unloaded or the process exits: the closing
// thread ends and the kept connection closes.
TEST_F(ConnectionReuseTest, TheEndOfTheLibraryEndsItsThreadAndItsConnection) {
    const auto threads = [] {
        std::size_t count = 0;
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
            count += entry.is_directory() ? 1 : 0;
        }
        return count;
    };
    sandbox_.StoreKey(kKey);
    ASSERT_EQ(Validate().first, 0);
    const std::size_t running = threads();
    EXPECT_EQ(sandbox_.server().Connections().open, 1U);
    EndConnectionShare();
    EXPECT_EQ(threads(), running - 1);
    EXPECT_TRUE(Eventually([&] { return sandbox_.server().Connections().open == 0; }));
}

// 16 threads validate at once while the server ends a connection after its
// answer now and then: every validation gets the server's answer.
TEST_F(ConnectionReuseTest, ThreadsValidatingAtOnceEachGetTheServersAnswer) {
    constexpr int kThreads = 16;
    constexpr int kRounds = 4;
    sandbox_.StoreKey(kKey);
    std::mt19937 random(2027);
    for (int i = 0; i < kThreads * kRounds; ++i) {
        Answer answer;
        answer.closeAfterAnswer = random() % 3 == 0;
        answer.delayMs = static_cast<int>(random() % 5);
        sandbox_.server().EnqueueAnswer(answer);
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                if (Validate() != std::make_pair(0, CLOUD_ERR_NONE)) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(sandbox_.RequestsFor("validate"), static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace kova::test
