// SPDX-License-Identifier: MIT
// Runs the key operations from many processes and threads at once, and kills one in the middle of a registration.
//
// Every process is a forked child of the test, every thread a real thread,
// and all talk to the one loopback HTTPS server, which numbers the keys it
// issues so that two registrations could never go unnoticed. The children run
// as root, as the daemons that link the library do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kovacloudservice.h"
#include "owners.h"
#include "support/api_sandbox.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/needs_root.h"
#include "support/process_state.h"
#include "support/secret_check.h"
#include "support/test_helpers.h"

namespace kova::test {
namespace {

constexpr std::size_t kKeySize = 1024;
constexpr auto kChildLimit = std::chrono::seconds(90);

// The keys the server issues here: prefix, the request's number, suffix.
struct KeyPattern {
    std::string prefix;
    std::string suffix;

    bool Matches(const std::string &text) const {
        if (text.size() <= prefix.size() + suffix.size() || text.compare(0, prefix.size(), prefix) != 0 ||
            text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
            return false;
        }
        for (std::size_t i = prefix.size(); i < text.size() - suffix.size(); ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return false;
            }
        }
        return true;
    }
};

// A start line for processes and threads: everyone blocks reading the pipe
// until the test closes its end, then all go at once.
class StartGate {
public:
    StartGate() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        read_.reset(fds[0]);
        write_.reset(fds[1]);
    }
    StartGate(const StartGate &) = delete;
    StartGate &operator=(const StartGate &) = delete;

    // In a child, first thing: its copy of the write end would hold the gate shut.
    void JoinAsChild() { Open(); }
    void Wait() const {
        char byte;
        while (::read(read_.get(), &byte, 1) < 0 && errno == EINTR) {
        }
    }
    void Open() { write_.reset(); }

private:
    // The write end is declared last, so that it closes first: the gate
    // opens before its read end goes.
    UniqueFd read_;
    UniqueFd write_;
};

// Polls until condition holds, at most limit; whether it held.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::string> ReadLines(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class ConcurrencyTest : public RootOnlyTest {};

// What every caller thread does, by its number.
enum class Role { GetRegistering, Register, Validate, Read };
constexpr Role kRoles[] = {Role::GetRegistering, Role::Register, Role::Validate, Role::Read};

// How the key file is found when the callers start.
struct StartingKeyFile {
    const char *name;
    bool present;        // else absent
    bool lockedByOther;  // its lock held by a description of another process all along
};

// The registering callers of every process, against the key file as start finds it.
void RegisterFromManyProcessesAndThreads(const StartingKeyFile &start) {
    constexpr int kProcesses = 4;
    constexpr int kThreads = 8;
    constexpr int kRounds = 3;
    ApiSandbox sandbox;
    // A file that others may have opened: the registrations replace it, and
    // all of them at once when its lock is held.
    UniqueFd otherLock;
    if (start.present) {
        sandbox.root().WriteFile("etc/application_key.conf", "", 0644);
    }
    if (start.lockedByOther) {
        otherLock.reset(::open(sandbox.keyFile().c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(otherLock.get(), LOCK_EX), 0);
    }
    Answer answer;
    answer.body = R"({"errno":0,"key":"sk-shared-{n}-7e2a"})";
    answer.numbered = true;
    answer.delayMs = 20;  // widens the window in which registrations could overlap
    sandbox.server().SetAnswer(answer);
    const KeyPattern wellFormed{"sk-shared-", "-7e2a"};
    LogCapture log;
    StartGate gate;

    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int process = 0; process < kProcesses; ++process) {
        const std::string observed = sandbox.root().Path("observed-" + std::to_string(process));
        children.push_back(std::make_unique<ChildProcess>([&, observed] {
            gate.JoinAsChild();
            LogCapture childLog;  // this child's own lines
            std::mutex mutex;
            std::set<std::string> keys;
            std::string problems;
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    const Role role = kRoles[t % 4];
                    gate.Wait();
                    for (int round = 0; round < kRounds; ++round) {
                        char key[kKeySize];
                        int result = -1;
                        switch (role) {
                            case Role::GetRegistering:
                                result = KOVACloudServiceGetApiKey(key, 1);
                                break;
                            case Role::Register:
                                result = KOVACloudServiceRegisterApiKey(key);
                                break;
                            case Role::Validate:
                                result = KOVACloudServiceValidateApiKey(key);
                                break;
                            case Role::Read:
                                result = KOVACloudServiceGetApiKey(key, 0);
                                break;
                        }
                        const std::string text = BufferText(key);
                        std::lock_guard<std::mutex> lock(mutex);
                        // A reader or validator may come before the first key;
                        // a registering caller always ends with one.
                        const bool mustHaveKey = role == Role::GetRegistering || role == Role::Register;
                        if (mustHaveKey && (result != 0 || text.empty())) {
                            problems += "a registering call returned " + std::to_string(result) + " with code " +
                                        std::to_string(KOVACloudServiceGetErrorCode()) + "\n";
                        }
                        if (!text.empty()) {
                            if (!wellFormed.Matches(text)) {
                                problems += "a torn or foreign key: \"" + text + "\"\n";
                            }
                            keys.insert(text);
                        }
                    }
                });
            }
            for (std::thread &thread : threads) {
                thread.join();
            }
            std::ofstream out(observed);
            for (const std::string &key : keys) {
                out << key << "\n";
            }
            for (const std::string &line :
                 LinesGivingAway(childLog, std::vector<std::string>(keys.begin(), keys.end()))) {
                problems += line + "\n";
            }
            return problems;
        }));
    }
    gate.Open();
    for (auto &child : children) {
        EXPECT_TRUE(ChildSucceeded(child->Wait(kChildLimit)));
    }

    EXPECT_EQ(sandbox.RequestsFor("register"), 1u);
    const std::optional<std::string> stored = sandbox.StoredKey();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(sandbox.KeyFileText(), KeyLine(*stored));
    EXPECT_EQ(sandbox.root().Mode("etc/application_key.conf"), 0600u);
    EXPECT_FALSE(sandbox.root().Exists("etc/application_key.conf.new"));
    for (int process = 0; process < kProcesses; ++process) {
        EXPECT_EQ(ReadLines(sandbox.root().Path("observed-" + std::to_string(process))),
                  std::vector<std::string>{*stored})
            << "process " << process << " saw other keys than the stored one";
    }
    ExpectNoLogLineContains(log, {*stored});
}

TEST_F(ConcurrencyTest, ManyProcessesAndThreadsRegisterExactlyOnceAndAgreeOnTheKey) {
    const StartingKeyFile starts[] = {
        {"no key file", false, false},
        {"a key file that others may read", true, false},
        {"a key file that others may read, its lock held elsewhere", true, true},
    };
    for (const StartingKeyFile &start : starts) {
        SCOPED_TRACE(start.name);
        RegisterFromManyProcessesAndThreads(start);
    }
}

TEST_F(ConcurrencyTest, ReadersNeverSeeATornEntryWhileTheKeyIsReplacedAgainAndAgain) {
    constexpr int kReplacements = 25;
    constexpr int kReaderProcesses = 3;
    constexpr int kReaderThreads = 4;
    constexpr int kMaxReadsPerThread = 4000;
    ApiSandbox sandbox;
    sandbox.StoreKey("sk-torn-0-e0");
    // Every key is rejected when validated, so each registration replaces it.
    Answer answer;
    answer.body = R"({"errno":6,"key":"sk-torn-{n}-e0"})";
    answer.numbered = true;
    sandbox.server().SetAnswer(answer);
    const std::string done = sandbox.root().Path("writer-done");
    StartGate gate;

    std::vector<std::unique_ptr<ChildProcess>> readers;
    for (int process = 0; process < kReaderProcesses; ++process) {
        readers.push_back(std::make_unique<ChildProcess>([&] {
            gate.JoinAsChild();
            const KeyPattern wellFormed{"sk-torn-", "-e0"};
            std::mutex mutex;
            std::string problems;
            std::vector<std::thread> threads;
            for (int t = 0; t < kReaderThreads; ++t) {
                threads.emplace_back([&] {
                    gate.Wait();
                    for (int read = 0; read < kMaxReadsPerThread && ::access(done.c_str(), F_OK) != 0; ++read) {
                        char key[kKeySize];
                        const int result = KOVACloudServiceGetApiKey(key, 0);
                        const std::string text = BufferText(key);
                        if (result != 0 || !wellFormed.Matches(text)) {
                            std::lock_guard<std::mutex> lock(mutex);
                            problems += "read " + std::to_string(result) + " \"" + text + "\"\n";
                        }
                    }
                });
            }
            for (std::thread &thread : threads) {
                thread.join();
            }
            return problems;
        }));
    }
    ChildProcess writer([&] {
        gate.JoinAsChild();
        gate.Wait();
        std::string problems;
        for (int i = 0; i < kReplacements; ++i) {
            char key[kKeySize];
            if (KOVACloudServiceRegisterApiKey(key) != 0) {
                problems +=
                    "replacement " + std::to_string(i) + " failed with " + std::to_string(gErrorCode) + "\n";
            }
        }
        std::ofstream(done) << "done\n";
        return problems;
    });
    gate.Open();
    EXPECT_TRUE(ChildSucceeded(writer.Wait(kChildLimit)));
    for (auto &reader : readers) {
        EXPECT_TRUE(ChildSucceeded(reader->Wait(kChildLimit)));
    }
    EXPECT_EQ(sandbox.RequestsFor("register"), static_cast<std::size_t>(kReplacements));
    const std::optional<std::string> stored = sandbox.StoredKey();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(sandbox.KeyFileText(), KeyLine(*stored));
}

// A registration is held up in its exchange with the server, with the key
// file locked, and its process is killed there.
class KilledRegistrationTest : public ConcurrencyTest {
protected:
    // Starts the victim and waits until its registration request is at the
    // server (which never answers it) and the key file is locked.
    std::unique_ptr<ChildProcess> StartVictim(ApiSandbox &sandbox, std::size_t requestsBefore) {
        auto victim = std::make_unique<ChildProcess>([] {
            char key[kKeySize];
            KOVACloudServiceRegisterApiKey(key);
            return std::string("the registration returned though the server never answered");
        });
        const bool held = Eventually([&] { return sandbox.RequestsFor("register") == requestsBefore + 1; });
        EXPECT_TRUE(held) << "the victim's registration never reached the server";
        EXPECT_FALSE(FileLockIsFree(sandbox.keyFile())) << "the victim does not hold the key-file lock";
        return victim;
    }
};

TEST_F(KilledRegistrationTest, OthersGoOnAndRegisterOnceTheHolderIsKilled) {
    constexpr int kWaiters = 3;
    ApiSandbox sandbox;
    Answer held;
    held.action = Answer::Action::NoAnswer;
    sandbox.server().EnqueueAnswer(held);
    Answer issuing;
    issuing.body = R"({"errno":0,"key":"sk-after-{n}-c4"})";
    issuing.numbered = true;
    sandbox.server().SetAnswer(issuing);

    std::unique_ptr<ChildProcess> victim = StartVictim(sandbox, 0);
    // Callers that queue behind the held lock.
    std::vector<std::unique_ptr<ChildProcess>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        const std::string observed = sandbox.root().Path("waiter-" + std::to_string(i));
        waiters.push_back(std::make_unique<ChildProcess>([observed] {
            char key[kKeySize];
            const int result = KOVACloudServiceGetApiKey(key, 1);
            std::ofstream(observed) << BufferText(key) << "\n";
            return result == 0 ? std::string() : "the waiting caller got " + std::to_string(result);
        }));
    }
    const ChildOutcome killed = victim->Kill();
    EXPECT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL);

    for (auto &waiter : waiters) {
        EXPECT_TRUE(ChildSucceeded(waiter->Wait(kChildLimit)));
    }
    // The victim's request and exactly one more.
    EXPECT_EQ(sandbox.RequestsFor("register"), 2u);
    EXPECT_EQ(sandbox.KeyFileText(), KeyLine("sk-after-2-c4"));
    for (int i = 0; i < kWaiters; ++i) {
        EXPECT_EQ(ReadLines(sandbox.root().Path("waiter-" + std::to_string(i))),
                  std::vector<std::string>{"sk-after-2-c4"});
    }
    EXPECT_TRUE(FileLockIsFree(sandbox.keyFile()));
}

TEST_F(KilledRegistrationTest, ReplacedKeyStaysIntactWhenTheHolderIsKilled) {
    ApiSandbox sandbox;
    sandbox.StoreKey("sk-old-91b3");
    // The stored key is rejected; the registration that follows is held.
    Answer rejecting;
    rejecting.body = R"({"errno":6,"errmsg":"revoked"})";
    sandbox.server().EnqueueAnswer(rejecting);
    Answer held;
    held.action = Answer::Action::NoAnswer;
    sandbox.server().EnqueueAnswer(held);

    std::unique_ptr<ChildProcess> victim = StartVictim(sandbox, 0);
    victim->Kill();

    EXPECT_EQ(sandbox.KeyFileText(), KeyLine("sk-old-91b3"));
    EXPECT_TRUE(FileLockIsFree(sandbox.keyFile()));
    // Lock and Unlock in a fresh process go through at once.
    EXPECT_TRUE(LockMutexIsFree(sandbox.keyFile()));
    EXPECT_EQ(sandbox.KeyFileText(), KeyLine("sk-old-91b3"));
}

}  // namespace
}  // namespace kova::test
