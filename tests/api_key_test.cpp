// SPDX-License-Identifier: MIT
// Checks validation, registration, reading and removal of the API key against the loopback API server and real key
// files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "file_lock.h"
#include "forked_child.h"
#include "connection_share.h"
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

// Log sources that the tests match lines against. Messages of validation and of registration are
// both looked up under kRegisterSource; reading and removal have a source of their own.
constexpr char kRegisterSource[] = "cloudservice_register_api_key";
constexpr char kGetSource[] = "cloudservice_get_api_key";
constexpr char kRemoveSource[] = "cloudservice_remove_api_key";

// Two distinct texts, so that a test can tell the key that was in the file beforehand from one the
// server has just handed out. TearDown searches the log for both; a test that uses another key
// text has to search for it itself.
constexpr char kStoredKey[] = "stored-key-5f2c0e";
constexpr char kIssuedKey[] = "issued-key-9a71d4";

// A caller's 1024-byte key buffer, filled with a mark so that a missing
// clear shows.
class KeyBuffer {
public:
    KeyBuffer() { data_.fill('#'); }
    char *get() { return data_.data(); }
    // The length is bounded by the buffer, so a buffer that was left without a terminator gives
    // all 1024 characters instead of a read past its end.
    std::string text() const { return std::string(data_.data(), ::strnlen(data_.data(), data_.size())); }
    // Stricter than an empty text(): a buffer whose first byte is NUL but whose remaining bytes
    // still hold the '#' mark has an empty text and yet fails here. Tests that expect no key use
    // this to see the whole buffer cleared.
    bool allZero() const {
        for (const char c : data_) {
            if (c != '\0')
                return false;
        }
        return true;
    }

private:
    std::array<char, 1024> data_;
};

// The body is valid JSON, so that the status is the one thing wrong with the answer and the code a
// test sees comes from the status, not from parsing.
Answer StatusAnswer(int status) {
    Answer answer;
    answer.status = status;
    answer.body = "{}";
    return answer;
}

// The server closes the connection instead of answering. The tests expect CLOUD_ERR_SEND for it,
// apart from a plain refusal (CLOUD_ERR_HTTP_STATUS) or an unreadable body (CLOUD_ERR_RESPONSE).
Answer DroppedConnection() {
    Answer answer;
    answer.action = Answer::Action::Close;
    return answer;
}

// The value of a field of a URL-encoded form, or none.
std::optional<std::string> FormField(const std::string &body, const std::string &name) {
    // Walks the parts between '&'. For "action=register&key=abc" the first part ends at 15 and the
    // next starts at 16; no further '&' is found, so that part ends at the body's size, 23, and
    // start becomes 24, which ends the loop.
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string::npos)
            end = body.size();
        const std::string pair = body.substr(start, end - start);
        // A prefix test: rfind from position 0 can match only at the start. The '=' belongs to the
        // prefix so that "key" does not match a field such as "keys=1". The first match wins and
        // its value is returned as sent, without URL decoding; the key constants here consist of
        // letters, digits and hyphens, which need none.
        if (pair.rfind(name + "=", 0) == 0)
            return pair.substr(name.size() + 1);
        start = end + 1;
    }
    return std::nullopt;
}

// Takes and releases the key-file lock on a thread of its own: false when
// that does not finish in time (the lock was left held) or Lock fails.
// While set, the flush of a directory fails as on a failing disk: the
// program's fsync stands in front of the C library's for the library too.
std::atomic<bool> gFailDirectorySync{false};

// The attempt runs on a detached thread because a lock left held could block it for good. The
// promise is shared with that thread, so that one still blocked when the wait below gives up does
// not write to a promise that has gone out of scope.
bool KeyFileLockIsFree(const std::string &path) {
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> result = done->get_future();
    std::thread([done, path] {
        int fd = -1;
        const bool locked = Lock(path.c_str(), &fd) == 0;
        Unlock(fd);
        // Set after Unlock, so that a true result also means that this probe has already called
        // Unlock and does not stand in the way of the test's next step.
        done->set_value(locked);
    }).detach();
    // get() is reached only once the future is ready; on a timeout it would block just as the lock
    // does.
    return result.wait_for(std::chrono::seconds(20)) == std::future_status::ready && result.get();
}

class ApiKeyTest : public ::testing::Test {
protected:
    // The error code starts at a value of the tests' own, so that a call which sets no code can be
    // told from one that reports CLOUD_ERR_NONE. The removal test depends on that difference.
    ApiKeyTest() {
        UseIdentity();
        gErrorCode = kUntouchedCode;
    }

    // Runs after the test body even when an ASSERT or a skip left it early, so the search for the
    // two keys in the captured lines does not depend on how the test ended.
    void TearDown() override { ExpectNoLogLineContains(log_, {kStoredKey, kIssuedKey}); }

    // The serial number, MAC address and agent the library is given for its requests. It is a
    // method of its own because a test that makes these lookups fail calls it again to restore
    // them.
    void UseIdentity() { fake_.UseDeviceIdentity("KX21SN000123", "02:11:22:33:44:55", "agent/1.0"); }

    HttpsTestServer &server() { return sandbox_.server(); }

    // The action of every request the server received, in order.
    std::vector<std::string> Actions() {
        std::vector<std::string> actions;
        for (const RecordedRequest &request : server().Requests()) {
            // A request without an action still takes its place in the list, so that comparing the
            // whole list shows it instead of passing over it.
            actions.push_back(FormField(request.body, "action").value_or("<none>"));
        }
        return actions;
    }

    // The "key" field of the request with this action, or none.
    std::optional<std::string> KeySentWith(const std::string &action) {
        for (const RecordedRequest &request : server().Requests()) {
            // The first request with the action decides. None comes back both when there was no
            // such request and when it carried no key, so a test that expects none also checks
            // Actions().
            if (FormField(request.body, "action") == action)
                return FormField(request.body, "key");
        }
        return std::nullopt;
    }

    // Lines from source at priority whose message begins with prefix.
    std::size_t LinesStartingWith(int priority, const std::string &source, const std::string &prefix) const {
        // Counts by prefix because the end of some messages, such as a dumped answer, is not
        // spelled out in the test. The prefix has to be matched at position 0; a message that
        // merely contains it does not count.
        std::size_t count = 0;
        for (const LogLine &line : log_.LinesFrom(source)) {
            if (line.priority == priority && line.message.rfind(prefix, 0) == 0)
                ++count;
        }
        return count;
    }

    // A fresh start for one case of a table.
    // Each case starts without a kept connection: over a kept one, a
    // connection the server drops is asked once more on a new one, and the
    // case counts what one call asks.
    void ResetCase() {
        CloseKeptConnections();
        server().Reset();
        log_.Clear();
        fake_.ClearCalls();
        // The key file is left alone here, so each case writes or removes its own. Hooks a case
        // puts on fake_ to make a call fail are taken off at the end of that case.
        gErrorCode = kUntouchedCode;
    }

    // Declared first and therefore destroyed last: the sandbox with its server and files outlives
    // the fake and the log capture.
    ApiSandbox sandbox_;
    PlatformFake fake_;
    LogCapture log_;
};

TEST_F(ApiKeyTest, ValidateWithoutAStoredKeyReportsNoKeyAndAsksNoServer) {
    KOVA_SKIP_UNLESS_ROOT();
    // Three states that must look the same to the caller: no file at all, a file with another
    // entry but no key, and a key entry with an empty value.
    const std::optional<std::string> files[] = {std::nullopt, "model=\"KX-2100\"\n", "key=\"\"\n"};
    for (const std::optional<std::string> &file : files) {
        SCOPED_TRACE(file.value_or("no key file"));
        ResetCase();
        // Clears away the file of the case before, so that the case without a file really starts
        // without one.
        sandbox_.root().Remove("etc/application_key.conf");
        if (file)
            sandbox_.root().WriteFile("etc/application_key.conf", *file, 0600);
        KeyBuffer key;
        EXPECT_EQ(KOVACloudServiceValidateApiKey(key.get()), -1);
        EXPECT_EQ(gErrorCode, CLOUD_ERR_NO_KEY);
        EXPECT_TRUE(key.allZero());
        EXPECT_TRUE(server().Requests().empty());
        // A missing key is an ordinary answer of validation, so it leaves no line in the log.
        // Reading a missing key, in contrast, logs one.
        EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
    }
}

// Result and error code say different things. With a key stored, -1 comes back just for errno 6;
// whatever leaves the question open gives 0, and gErrorCode then says whether the key was accepted
// (CLOUD_ERR_NONE) or why there was no verdict. A caller that looks at the result alone cannot
// tell these two apart.
TEST_F(ApiKeyTest, ValidateGivesAVerdictOnlyForAMissingOrRejectedKey) {
    KOVA_SKIP_UNLESS_ROOT();
    struct Case {
        const char *name;
        Answer answer;
        int result;
        int code;
        // Left empty, it demands that no line with the "Validate api key failed: " prefix was
        // logged at LOG_ERR, not merely that its text is unimportant.
        std::optional<std::string> loggedMessage;  // "errmsg" as logged at LOG_ERR
        // Expected for a body that parses as JSON but has no usable errno. A body that is no JSON,
        // an error status and a dropped connection leave no answer to dump.
        bool answerDumped;                         // the debug line with the styled answer
    };
    // The errno must be a whole number, whatever its JSON form: 6.0 is a rejection, 6.5 is no
    // errno. 4294967302 is 4294967296 + 6, so cutting it to 32 bits would turn an unrelated number
    // into a rejection. Control bytes of the server's message reach the log as \x escapes; U+009B
    // shows as its two UTF-8 bytes, c2 and 9b.
    const Case cases[] = {
        {"rejected, with a message", Body(R"({"errno":6,"errmsg":"key revoked"})"), -1, CLOUD_ERR_KEY_REJECTED,
         "key revoked", false},
        // ESC, CR, BEL, LF, DEL, a C1 control and a byte that is no UTF-8.
        {"rejected, with a message of control bytes",
         Body("{\"errno\":6,\"errmsg\":\"a\\u001b[2Jb\\r\\u0007\\nc\\u007fd\\u009be\xff!\"}"), -1,
         CLOUD_ERR_KEY_REJECTED, "a\\x1b[2Jb\\x0d\\x07\\x0ac\\x7fd\\xc2\\x9be\\xff!", false},
        {"rejected, errno as a real", Body(R"({"errno":6.0})"), -1, CLOUD_ERR_KEY_REJECTED, {}, false},
        {"accepted", Body(R"({"errno":0})"), 0, CLOUD_ERR_NONE, {}, false},
        {"another errno, with a message", Body(R"({"errno":3,"errmsg":"try later"})"), 0, CLOUD_ERR_NONE,
         "try later", false},
        {"errno 6 plus 2^32", Body(R"({"errno":4294967302})"), 0, CLOUD_ERR_NONE, {}, false},
        {"errmsg that is not text", Body(R"({"errno":0,"errmsg":{"text":"x"}})"), 0, CLOUD_ERR_NONE, {}, false},
        {"no errno", Body(R"({"errmsg":"odd answer"})"), 0, CLOUD_ERR_RESPONSE, "odd answer", true},
        {"errno with a fraction", Body(R"({"errno":6.5})"), 0, CLOUD_ERR_RESPONSE, {}, true},
        {"errno as text", Body(R"({"errno":"6"})"), 0, CLOUD_ERR_RESPONSE, {}, true},
        {"errno as a boolean", Body(R"({"errno":true})"), 0, CLOUD_ERR_RESPONSE, {}, true},
        {"answer is an array", Body(R"([{"errno":6}])"), 0, CLOUD_ERR_RESPONSE, {}, true},
        {"answer is a string", Body(R"("errno")"), 0, CLOUD_ERR_RESPONSE, {}, true},
        {"status 500", StatusAnswer(500), 0, CLOUD_ERR_HTTP_STATUS, {}, false},
        {"body that is not JSON", Body("errno=6"), 0, CLOUD_ERR_RESPONSE, {}, false},
        {"connection dropped", DroppedConnection(), 0, CLOUD_ERR_SEND, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetCase();
        sandbox_.StoreKey(kStoredKey);
        server().SetAnswer(c.answer);
        KeyBuffer key;
        EXPECT_EQ(KOVACloudServiceValidateApiKey(key.get()), c.result);
        EXPECT_EQ(gErrorCode, c.code);
        // The stored key is handed back whatever the verdict, a rejected one included, so a key in
        // the buffer does not mean that it was accepted.
        EXPECT_EQ(key.text(), kStoredKey);
        EXPECT_EQ(Actions(), std::vector<std::string>{"validate"});
        EXPECT_EQ(KeySentWith("validate"), kStoredKey);
        if (c.loggedMessage) {
            EXPECT_TRUE(log_.Has(LOG_ERR, kRegisterSource, "Validate api key failed: " + *c.loggedMessage))
                << log_.Dump();
        } else {
            EXPECT_EQ(LinesStartingWith(LOG_ERR, kRegisterSource, "Validate api key failed: "), 0u) << log_.Dump();
        }
        // The count is compared with 0 as well as 1, so a dump that appears where none belongs
        // fails the case too.
        EXPECT_EQ(LinesStartingWith(LOG_DEBUG, kRegisterSource, "Validate api key failed with response: "),
                  c.answerDumped ? 1u : 0u)
            << log_.Dump();
        // Validation changes nothing on disk: even a rejected key stays in the file. Replacing or
        // removing it is left to the calls for that.
        EXPECT_EQ(sandbox_.KeyFileText(), KeyLine(kStoredKey));
    }
}

// Without the device's identity or the parameter hash no request can be made, so the server is not
// asked. As nothing was learnt about the key, the result is 0 and not -1, and the stored key is
// still in the buffer.
TEST_F(ApiKeyTest, ValidateCountsMissingDeviceInformationAsNoVerdict) {
    KOVA_SKIP_UNLESS_ROOT();
    struct Case {
        const char *name;
        std::function<void(PlatformFake &)> fault;
        int code;
    };
    const Case cases[] = {
        {"no MAC address", [](PlatformFake &fake) { fake.FailMacAddress(-1, HLIBC_ERR_FILE_OPEN, "sdk.c", 1); },
         CLOUD_ERR_DEVICE_INFO},
        {"no serial number",
         [](PlatformFake &fake) { fake.FailSerialNumber(-1, HLIBC_ERR_FILE_OPEN, "sdk.c", 2); },
         CLOUD_ERR_DEVICE_INFO},
        {"no parameter hash", [](PlatformFake &fake) { fake.FailSzHashAlloc(); }, CLOUD_ERR_UNKNOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetCase();
        sandbox_.StoreKey(kStoredKey);
        c.fault(fake_);
        KeyBuffer key;
        EXPECT_EQ(KOVACloudServiceValidateApiKey(key.get()), 0);
        EXPECT_EQ(gErrorCode, c.code);
        EXPECT_EQ(key.text(), kStoredKey);
        EXPECT_TRUE(server().Requests().empty());
        // Undoes the faults by hand, both kinds after each case whichever was set, because
        // ResetCase does not restore them and the next case would otherwise start with the failure
        // of this one.
        fake_.OnSzHashAlloc({});
        UseIdentity();
    }
}

TEST_F(ApiKeyTest, DumpedAnswersShowNoKey) {
    KOVA_SKIP_UNLESS_ROOT();
    // A list of its own, since TearDown looks for kStoredKey and kIssuedKey and knows nothing of
    // keys that appear in an answer.
    const std::vector<std::string> secrets = {"answer-secret-1", "answer-secret-2", "answer-secret-3"};
    sandbox_.StoreKey(kStoredKey);
    // Without an errno the answer gives no verdict and is dumped to the debug log. One key stands
    // at the top and one inside an object in an array, so masking that looks at the outermost
    // level alone would let the second through.
    server().SetAnswer(Body(R"({"key":"answer-secret-1","detail":[{"key":"answer-secret-2"}]})"));
    KeyBuffer validated;
    EXPECT_EQ(KOVACloudServiceValidateApiKey(validated.get()), 0);
    EXPECT_EQ(gErrorCode, CLOUD_ERR_RESPONSE);

    // With no key stored, registration skips validation and goes straight to the register request,
    // whose answer is then the one dumped.
    sandbox_.root().Remove("etc/application_key.conf");
    // The \n is a JSON escape, so the key holds a real line break. Registration refuses such a key
    // and dumps the answer, which checks the masking on a value that is not a single line.
    server().SetAnswer(Body(R"({"errmsg":"refused","key":"bad\nanswer-secret-3"})"));
    KeyBuffer registered;
    EXPECT_EQ(KOVACloudServiceRegisterApiKey(registered.get()), -1);
    EXPECT_EQ(gErrorCode, CLOUD_ERR_RESPONSE);

    EXPECT_EQ(LinesStartingWith(LOG_DEBUG, kRegisterSource, "Validate api key failed with response: "), 1u);
    EXPECT_EQ(LinesStartingWith(LOG_DEBUG, kRegisterSource, "Register api key failed with response: "), 1u);
    EXPECT_TRUE(log_.Contains("\"key\" : \"***\"")) << log_.Dump();
    EXPECT_TRUE(log_.Contains("\"errmsg\" : \"refused\"")) << "the rest of the answer stays readable";
    ExpectNoLogLineContains(log_, secrets);
}

TEST_F(ApiKeyTest, RegisterStoresAnIssuedKeyInAKeyFileOfMode0600EvenUnderAnOpenUmask) {
    server().SetAnswer(Body(std::string(R"({"key":")") + kIssuedKey + "\"}"));
    KeyBuffer key;
    // With an umask of 0 no permission bit is taken away from a new file, so the 0600 checked
    // below has to come from the library's own choice of mode. The umask belongs to the whole
    // process; it is put back before the first check, so that nothing after the call runs under
    // it.
    const mode_t previous = ::umask(0);
    const int result = KOVACloudServiceRegisterApiKey(key.get());
    ::umask(previous);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(gErrorCode, CLOUD_ERR_NONE);
    EXPECT_EQ(key.text(), kIssuedKey);
    // The exact text is compared, so a stray entry or a second key line would show as well.
    EXPECT_EQ(sandbox_.KeyFileText(), KeyLine(kIssuedKey));
    EXPECT_EQ(sandbox_.root().Mode("etc/application_key.conf"), 0600u);
    EXPECT_EQ(Actions(), std::vector<std::string>{"register"});
    EXPECT_EQ(KeySentWith("register"), std::nullopt) << "no key was stored to send";
    EXPECT_TRUE(KeyFileLockIsFree(sandbox_.keyFile()));
}

TEST_F(ApiKeyTest, RegisterKeepsAStoredKeyThatIsNotRejected) {
    KOVA_SKIP_UNLESS_ROOT();
    // Four ways to end validation without a rejection: accepted, an answer without errno, an error
    // status and a dropped connection. In each the stored key is taken as good and no register
    // request may follow.
    const Answer answers[] = {Body(R"({"errno":0})"), Body(R"({"errmsg":"no verdict"})"), StatusAnswer(503),
                              DroppedConnection()};
    for (const Answer &answer : answers) {
        SCOPED_TRACE(answer.body + " status " + std::to_string(answer.status));
        ResetCase();
        sandbox_.StoreKey(kStoredKey);
        server().SetAnswer(answer);
        KeyBuffer key;
        EXPECT_EQ(KOVACloudServiceRegisterApiKey(key.get()), 0);
        // Validation alone would leave CLOUD_ERR_RESPONSE, CLOUD_ERR_HTTP_STATUS or CLOUD_ERR_SEND
        // for three of these answers. Registration that ends with a usable key reports
        // CLOUD_ERR_NONE instead, so the caller does not see the inner failure.
        EXPECT_EQ(gErrorCode, CLOUD_ERR_NONE);
        EXPECT_EQ(key.text(), kStoredKey);
        EXPECT_EQ(Actions(), std::vector<std::string>{"validate"});
        EXPECT_EQ(sandbox_.KeyFileText(), KeyLine(kStoredKey));
    }
}

TEST_F(ApiKeyTest, RegisterReplacesARejectedKeyAndSendsItAlong) {
    KOVA_SKIP_UNLESS_ROOT();
    sandbox_.StoreKey(kStoredKey);
    // Queued answers are used up in the order of the requests: the first rejects the stored key on
    // "validate", the second issues the new one on "register".
    server().EnqueueAnswer(Body(R"({"errno":6,"errmsg":"revoked"})"));
    server().EnqueueAnswer(Body(std::string(R"({"errmsg":"replaced","key":")") + kIssuedKey + "\"}"));
    KeyBuffer key;
    EXPECT_EQ(KOVACloudServiceRegisterApiKey(key.get()), 0);
    EXPECT_EQ(gErrorCode, CLOUD_ERR_NONE);
    EXPECT_EQ(key.text(), kIssuedKey);
    EXPECT_EQ(sandbox_.KeyFileText(), KeyLine(kIssuedKey));
    EXPECT_EQ(Actions(), (std::vector<std::string>{"validate", "register"}));
    // The old key goes along with the request for a new one, although the server has just rejected
    // it.
    EXPECT_EQ(KeySentWith("register"), kStoredKey);
    EXPECT_TRUE(log_.Has(LOG_ERR, kRegisterSource, "Validate api key failed: revoked")) << log_.Dump();
    // A message in the registration's answer is logged with the same prefix as one from
    // validation, and at LOG_ERR even though this registration succeeds.
    EXPECT_TRUE(log_.Has(LOG_ERR, kRegisterSource, "Validate api key failed: replaced")) << log_.Dump();
}

// Modes are compared as text where a failure should be readable: 0644 shows as "0644" and 04600 as
// "4600", while the bare number would be printed in decimal.
std::string Octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned int>(mode));
    return text;
}

TEST_F(ApiKeyTest, RegisterMakesAWiderKeyFileOwnerOnlyBeforeWritingAndLogsNothingMoreForIt) {
    KOVA_SKIP_UNLESS_ROOT();
    // Replaces a rejected key in a key file of this mode; the mode the file
    // had when the key was written goes to modeAtWrite, and the lines of the
    // registration come back.
    const auto registerIn = [this](mode_t mode, mode_t &modeAtWrite) {
        ResetCase();
        sandbox_.root().WriteFile("etc/application_key.conf", KeyLine(kStoredKey), mode);
        server().EnqueueAnswer(Body(R"({"errno":6,"errmsg":"revoked"})"));
        server().EnqueueAnswer(Body(std::string(R"({"key":")") + kIssuedKey + "\"}"));
        // Starts from 0, so that a registration that never wrote through the hook shows as mode 0
        // and not as the mode seen in the case before.
        modeAtWrite = 0;
        // Stands in front of the library's write to the key file. It notes the mode of the very
        // path being written, at that moment, and passes the call on to the real function, so the
        // write still happens. Checking the mode after the registration would not show whether the
        // key lay in a widely readable file for a while.
        fake_.OnFileSetKeyValue(
            [&modeAtWrite](const char *path, const char *name, const char *value, const char *format) {
                struct stat status {};
                // The mask 07777 keeps the permission bits together with setuid, setgid and
                // sticky, and drops the file type, so that the value can be compared with a plain
                // mode.
                if (::stat(path, &status) == 0)
                    modeAtWrite = status.st_mode & 07777;
                return real::HLIBCFileSetKeyValue(path, name, value, format);
            });
        KeyBuffer key;
        EXPECT_EQ(KOVACloudServiceRegisterApiKey(key.get()), 0);
        EXPECT_EQ(gErrorCode, CLOUD_ERR_NONE);
        EXPECT_EQ(sandbox_.KeyFileText(), KeyLine(kIssuedKey));
        // The hook holds a reference to modeAtWrite, so it is taken off before the lambda returns.
        fake_.OnFileSetKeyValue({});
        std::vector<std::string> lines;
        for (const LogLine &line : log_.Lines())
            lines.push_back("[" + std::to_string(line.priority) + "] " + line.text);
        return lines;
    };
    mode_t modeAtWrite = 0;
    // The lines of a registration over a file that is already 0600 are the measure: for the other
    // modes the list must be equal, so narrowing the mode may neither add a line nor drop one.
    const std::vector<std::string> ownerOnlyLines = registerIn(0600, modeAtWrite);
    EXPECT_EQ(modeAtWrite, 0600u);
    ASSERT_FALSE(ownerOnlyLines.empty()) << "the rejection's message is logged";
    // Not all of these are wider for others: 0400 lacks the owner's write bit, 0700 adds execute
    // and 04600 adds setuid. Whatever the bits were, the result has to be exactly 0600.
    for (const mode_t mode : {0644, 0666, 0640, 0604, 0400, 0700, 04600}) {
        SCOPED_TRACE("mode " + Octal(mode));
        EXPECT_EQ(registerIn(mode, modeAtWrite), ownerOnlyLines);
        EXPECT_EQ(Octal(modeAtWrite), "0600") << "the key was written before the mode was narrowed";
        EXPECT_EQ(Octal(sandbox_.root().Mode("etc/application_key.conf")), "0600");
    }
}

TEST_F(ApiKeyTest, RegisterAsksForNoKeyForAWiderKeyFileItCannotReplace) {
    KOVA_SKIP_UNLESS_ROOT();
    // Root's file in root's directory, open to everyone: another user can
    // lock and write it, but can neither change its mode nor put a private
    // file in its place.
    ASSERT_EQ(::chmod(sandbox_.root().path().c_str(), 0755), 0);
    // The file is empty, so there is no key to validate first and a request seen by the server
    // could only be one for a new key. The empty list of actions below thus shows that the file is
    // checked before a key is asked for.
    sandbox_.root().WriteFile("etc/application_key.conf", "", 0666);
    server().SetAnswer(Body(std::string(R"({"key":")") + kIssuedKey + "\"}"));
    // The child gives up root for good, which the test process itself must not do. Its checks come
    // back as an outcome, while the server and the file are examined afterwards in the parent,
    // which is still root.
    const ChildOutcome outcome = RunChecksInChild([this](Findings &findings) {
        if (!BecomeNobody())
            return findings.Skip("cannot become an unprivileged user");
        log_.Clear();
        KeyBuffer key;
        findings.Expect(KOVACloudServiceRegisterApiKey(key.get()) == -1 && gErrorCode == CLOUD_ERR_KEY_STORE,
                        "register: code " + std::to_string(gErrorCode));
        findings.Expect(log_.Has(LOG_ERR, kRegisterSource, "Cannot set key"), "no store failure:\n" + log_.Dump());
    });
    if (Skipped(outcome))
        GTEST_SKIP() << outcome.report;
    EXPECT_TRUE(ChildSucceeded(outcome));
    // Asking first would make the server issue a key that is then lost, because it could be stored
    // nowhere.
    EXPECT_EQ(Actions(), std::vector<std::string>{}) << "a key was asked for that could not be stored";
    EXPECT_EQ(sandbox_.KeyFileText(), "");
    EXPECT_EQ(Octal(sandbox_.root().Mode("etc/application_key.conf")), "0666");
}

struct stat StatusOf(const std::string &path) {
    struct stat status {};
    // Inode 0 marks a path that could not be examined.
    if (::stat(path.c_str(), &status) != 0)
        status.st_ino = 0;
    return status;
}

// How a plain user's process holds the key file it opened.
enum class Hold {
    kOpen,         // no lock
    kFlock,        // an exclusive flock
    kRecordRead,   // a POSIX shared record lock
    kRecordWrite,  // a POSIX exclusive record lock (lockf), on a file it may write
};

// Takes the record lock of hold on the whole file.
bool TakeRecordLock(int fd, Hold hold) {
    // Start and length stay 0, which for a record lock means the whole file, however long it
    // grows. F_SETLK returns at once instead of waiting when the lock is taken. The descriptor
    // must be open for reading for F_RDLCK and for writing for F_WRLCK, which is why EarlyOpener
    // picks its open mode by the kind of lock.
    struct flock whole {};
    whole.l_type = hold == Hold::kRecordRead ? F_RDLCK : F_WRLCK;
    whole.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLK, &whole) == 0;
}

// A plain user's process that opens the key file, and locks it as asked,
// before a change, and reads the file through that descriptor once the test
// lets it go: it reports when it finds the issued key there.
class EarlyOpener {
public:
    EarlyOpener(const std::string &path, bool lock) : EarlyOpener(path, lock ? Hold::kFlock : Hold::kOpen) {}
    EarlyOpener(const std::string &path, Hold hold) {
        int ready[2];
        int go[2];
        // Two pipes, one for each direction: the child writes a byte to "ready" once it has the
        // file, and the parent closes its end of "go" to let the child continue.
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        readyFd_.reset(ready[0]);
        goFd_.reset(go[1]);
        // The child closes its copies of the parent's ends first. If it kept the write end of
        // "go", its own read from that pipe would never see the end of file and it would wait for
        // ever.
        child_ = std::make_unique<ChildProcess>([&path, hold, ready, go] {
            ::close(ready[0]);
            ::close(go[1]);
            // Root would pass any permission check, so the ids are dropped before the open:
            // whether the file can be opened is then decided by its mode and owner, as for a plain
            // user.
            if (!BecomeNobody())
                return std::string(Findings::kSkipMark) + "cannot become an unprivileged user";
            const int fd = ::open(path.c_str(), (hold == Hold::kRecordWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC);
            if (fd < 0)
                return "the plain user cannot open the key file: errno " + std::to_string(errno);
            if ((hold == Hold::kFlock && ::flock(fd, LOCK_EX) != 0) ||
                ((hold == Hold::kRecordRead || hold == Hold::kRecordWrite) && !TakeRecordLock(fd, hold)))
                return std::string("the plain user cannot lock the key file");
            // Sent after both the open and the lock have succeeded, so the test may rely on both
            // once it has received the byte.
            if (::write(ready[1], "r", 1) != 1)
                return std::string("cannot tell the test");
            char byte = 0;
            // Nothing is ever written to this pipe. The read blocks until the parent closes its
            // end and then returns 0; it is repeated only when a signal interrupted it.
            while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
            }
            std::string text(64 * 1024, '\0');
            // Reads from offset 0 through the descriptor opened before the change, that is, from
            // the file which had the name then. A key written into that same file would be found
            // here; one written to a new file renamed over the path would not.
            const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
            text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            return text.find(kIssuedKey) == std::string::npos
                       ? std::string()
                       : "read the new key through a descriptor opened before the registration: " + text;
        });
        ::close(ready[1]);
        ::close(go[0]);
    }

    // Whether the file is open (and locked) in the child.
    bool Ready() {
        // Waits up to 20 seconds. If the child ended early, its end of the pipe is closed: poll
        // still returns 1, but the read returns 0 and the answer is false. The callers then take
        // the reason from Finish().
        pollfd entry{readyFd_.get(), POLLIN, 0};
        char byte = 0;
        return ::poll(&entry, 1, 20000) == 1 && ::read(readyFd_.get(), &byte, 1) == 1;
    }
    // Lets the child read and end; what it found.
    ChildOutcome Finish() {
        // Closing the pipe is the signal to go on, so it has to come before the wait; in the other
        // order the child would still be blocked when the time is up.
        goFd_.reset();
        return child_->Wait(std::chrono::seconds(20));
    }

private:
    UniqueFd readyFd_;
    UniqueFd goFd_;
    std::unique_ptr<ChildProcess> child_;
};

TEST_F(ApiKeyTest, AKeyFileOthersMayHaveOpenedIsReplacedSoThatTheirDescriptorsNeverReadTheNewKey) {
    KOVA_SKIP_UNLESS_ROOT();
    ASSERT_EQ(::chmod(sandbox_.root().path().c_str(), 0755), 0);
    const std::string other = "model=\"KX-2100\"\n";
    const std::string linkPath = sandbox_.root().Path("etc/second-name");
    // Three ways in which someone else may have a hold on the file even if its mode is narrowed
    // now: others could read it, another user owns it, or a second hard link leads to the same
    // content.
    const struct {
        const char *name;
        mode_t mode;
        bool nobodysFile;
        bool secondName;
    } cases[] = {
        {"readable by others", 0644, false, false},
        {"owned by another user", 0600, true, false},
        {"with a second name", 0600, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ResetCase();
        sandbox_.root().Remove("etc/second-name");
        sandbox_.root().WriteFile("etc/application_key.conf", other + KeyLine(kStoredKey), c.mode);
        if (c.nobodysFile) {
            ASSERT_EQ(::chown(sandbox_.keyFile().c_str(), kNobodyUid, kNobodyGid), 0);
        }
        if (c.secondName) {
            ASSERT_EQ(::link(sandbox_.keyFile().c_str(), linkPath.c_str()), 0);
        }
        // The inode is remembered because the path stays the same: a different number afterwards
        // is what tells a replaced file from one rewritten in place.
        const ino_t before = StatusOf(sandbox_.keyFile()).st_ino;
        server().EnqueueAnswer(Body(R"({"errno":6})"));
        server().EnqueueAnswer(Body(std::string(R"({"key":")") + kIssuedKey + "\"}"));
        std::unique_ptr<EarlyOpener> opener;
        // In the case with a second name the file is root's with mode 0600, so a plain user could
        // not open it. The link itself is examined instead.
        if (!c.secondName) {
            opener = std::make_unique<EarlyOpener>(sandbox_.keyFile(), false);
            ASSERT_TRUE(opener->Ready()) << ChildOutcome(opener->Finish()).Describe();
        }

        KeyBuffer key;
        EXPECT_EQ(KOVACloudServiceRegisterApiKey(key.get()), 0);
        EXPECT_EQ(gErrorCode, CLOUD_ERR_NONE);
        EXPECT_EQ(key.text(), kIssuedKey);
        EXPECT_EQ(Actions(), (std::vector<std::string>{"validate", "register"}));
        if (opener) {
            const ChildOutcome outcome = opener->Finish();
            if (Skipped(outcome))
                GTEST_SKIP() << outcome.report;
            EXPECT_TRUE(ChildSucceeded(outcome));
        }
        if (c.secondName) {
            // The second name still leads to the old file, which must hold its old text unchanged:
            // the new key went into another file and not through the shared one.
            EXPECT_EQ(sandbox_.root().ReadFile("etc/second-name"), other + KeyLine(kStoredKey));
        }
        // The content moved to a new file of root's, mode 0600, one name.
        EXPECT_EQ(sandbox_.KeyFileText(), other + KeyLine(kIssuedKey));
        const struct stat after = StatusOf(sandbox_.keyFile());
        EXPECT_NE(after.st_ino, before);
        EXPECT_EQ(Octal(after.st_mode & 07777), "0600");
        EXPECT_EQ(after.st_uid, 0u);
        // A single name shows that the new file is not reachable through a link, and the check
        // below that the temporary ".new" name did not stay behind.
        EXPECT_EQ(after.st_nlink, 1u);
        EXPECT_FALSE(sandbox_.root().Exists("etc/application_key.conf.new"));
        EXPECT_TRUE(KeyFileLockIsFree(sandbox_.keyFile()));
    }
}

TEST_F(ApiKeyTest, ALockThatAnotherUserHoldsOnAWiderKeyFileHoldsRegistrationUpOnlyForTheBoundedWait) {
    KOVA_SKIP_UNLESS_ROOT();
    ASSERT_EQ(::chmod(sandbox_.root().path().c_str(), 0755), 0);
    sandbox_.root().WriteFile("etc/application_key.conf", "", 0644);
    server().SetAnswer(Body(std::string(R"({"key":")") + kIssuedKey + "\"}"));
    // The holder keeps an exclusive flock until Finish() is called at the end, so it covers the
    // whole registration.
    EarlyOpener holder(sandbox_.keyFile(), true);
    ASSERT_TRUE(holder.Ready()) << ChildOutcome(holder.Finish()).Describe();

    // On a thread of its own, so that a registration that waits for the
    // holder cannot hang the test: the holder lets go only at the end.
    struct Registration {
        // The promise and the key buffer live in a shared object because the thread is detached:
        // if the ASSERT below ends the test early, the registration can still be running and must
        // not write to variables of a test that is gone.
        std::promise<int> result;
        std::array<char, 1024> key{};
    };
    auto registration = std::make_shared<Registration>();
    std::future<int> result = registration->result.get_future();
    const auto start = std::chrono::steady_clock::now();
    std::thread([registration] {
        registration->result.set_value(KOVACloudServiceRegisterApiKey(registration->key.data()));
    }).detach();
    // The library's own limit plus 20 seconds of slack. A registration that takes its full bounded
    // wait still passes on a slow machine, while one that waits for the holder does not.
    const bool ended =
        result.wait_for(kova::kSharedKeyFileLockWait + std::chrono::seconds(20)) == std::future_status::ready;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    RecordProperty("registration_ms", std::to_string(waited.count()));
    ASSERT_TRUE(ended) << "the registration waited for the other user's lock";
    EXPECT_EQ(result.get(), 0);
    // The code was set on the registration's thread. It is read after result.get(), which returns
    // only once that thread has finished the call.
    EXPECT_EQ(gErrorCode, CLOUD_ERR_NONE);
    EXPECT_EQ(sandbox_.KeyFileText(), KeyLine(kIssuedKey));
    EXPECT_EQ(Octal(sandbox_.root().Mode("etc/application_key.conf")), "0600");
    EXPECT_EQ(Actions(), std::vector<std::string>{"register"});
    // The holder still had its lock, on the file that is no longer there.
    const ChildOutcome outcome = holder.Finish();
    if (Skipped(outcome))
        GTEST_SKIP() << outcome.report;
    EXPECT_TRUE(ChildSucceeded(outcome));
    EXPECT_TRUE(KeyFileLockIsFree(sandbox_.keyFile()));
}

// Whether this process has a descriptor open on the file at path. Read from
// the links in /proc/self/fd rather than by fstat of each number, which a
// thread opening descriptors meanwhile would race with.
bool HasOpen(const std::string &path) {
    char wanted[4096] = {};
    // The links in /proc/self/fd show resolved paths, so the path is resolved as well; a symbolic
    // link in the directory above would otherwise keep the two texts from matching.
    if (::realpath(path.c_str(), wanted) == nullptr)
        return false;
    DIR *listing = ::opendir("/proc/self/fd");
    if (listing == nullptr)
        return false;
    bool found = false;
    while (const dirent *entry = ::readdir(listing)) {
        char target[4096] = {};
        // readlinkat adds no terminator. One byte less than the buffer is offered and the buffer
        // starts zeroed, so the text always ends in a NUL. For "." and "..", which are no links,
        // the call fails and the entry is passed over.
        const ssize_t size = ::readlinkat(::dirfd(listing), entry->d_name, target, sizeof target - 1);
        if (size > 0 && std::strcmp(target, wanted) == 0)
            found = true;
    }
    ::closedir(listing);
    return found;
}

// A record lock that a plain user holds on a key file it may open waits for
// no key read and no removal for ever: the read fails as that of an
// unreadable file, the removal replaces the file by a private copy. Each run
// is a child, so that a wait without end fails the test instead of hanging it.
TEST_F(ApiKeyTest, ARecordLockOfAnotherUserHoldsUpNoReadAndNoRemovalForEver) {
    KOVA_SKIP_UNLESS_ROOT();
    ASSERT_EQ(::chmod(sandbox_.root().path().c_str(), 0755), 0);
    // A shared record lock lets other readers in, so the key is still read in the first case. An
    // exclusive one keeps them out, and the read has to end without the key after a while instead
    // of waiting for the holder.
    const struct {
        const char *name;
        mode_t mode;
        bool nobodysFile;
        Hold hold;
        bool readable;  // whether the read still gets the key
    } cases[] = {
        {"readable by others, a shared lock", 0644, false, Hold::kRecordRead, true},
        {"the user's own file, an exclusive lock", 0600, true, Hold::kRecordWrite, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ResetCase();
        sandbox_.root().WriteFile("etc/application_key.conf", KeyLine(kStoredKey), c.mode);
        if (c.nobodysFile) {
            ASSERT_EQ(::chown(sandbox_.keyFile().c_str(), kNobodyUid, kNobodyGid), 0);
        }
        EarlyOpener holder(sandbox_.keyFile(), c.hold);
        ASSERT_TRUE(holder.Ready()) << ChildOutcome(holder.Finish()).Describe();
        const ChildOutcome outcome = RunChecksInChild([&](Findings &findings) {
            KeyBuffer key;
            const int read = KOVACloudServiceGetApiKey(key.get(), 0);
            if (c.readable) {
                findings.Expect(read == 0 && key.text() == kStoredKey, "the read failed: " + std::to_string(read));
            } else {
                // A read that gives up on the lock looks to the caller like a key that is not
                // there: -1, CLOUD_ERR_NO_KEY and a cleared buffer.
                findings.Expect(read == -1 && gErrorCode == CLOUD_ERR_NO_KEY && key.allZero(),
                                "the read gave " + std::to_string(read) + ", code " + std::to_string(gErrorCode));
            }
            KOVACloudServiceRemoveApiKey(1);
            findings.Expect(sandbox_.StoredKey() == std::nullopt, "the key stayed");
            // Examined by path, so this is the file that took the place of the locked one. It has
            // to be root's and 0600, also in the case where the file belonged to the other user
            // before.
            const struct stat after = StatusOf(sandbox_.keyFile());
            findings.Expect((after.st_mode & 07777) == 0600 && after.st_uid == 0, "the file was not made private");
        });
        // The holder is let go after the child has ended, so that its lock stood during both the
        // read and the removal.
        const ChildOutcome held = holder.Finish();
        if (Skipped(held))
            GTEST_SKIP() << held.report;
        EXPECT_TRUE(ChildSucceeded(outcome));
    }
}

// Lock on a file that another user holds locked waits a bounded time and
// fails, and never holds the process mutex while it waits: a registration on
// another thread goes ahead meanwhile.
TEST_F(ApiKeyTest, LockOnAFileAnotherUserHoldsFailsInTimeAndHoldsUpNoRegistration) {
    KOVA_SKIP_UNLESS_ROOT();
    ASSERT_EQ(::chmod(sandbox_.root().path().c_str(), 0755), 0);
    sandbox_.root().WriteFile("etc/application_key.conf", "", 0644);
    server().SetAnswer(Body(std::string(R"({"key":")") + kIssuedKey + "\"}"));
    EarlyOpener holder(sandbox_.keyFile(), Hold::kFlock);
    ASSERT_TRUE(holder.Ready()) << ChildOutcome(holder.Finish()).Describe();
    const std::string keyFile = sandbox_.keyFile();
    const ChildOutcome outcome = RunChecksInChild([&](Findings &findings) {
        // Locals captured by reference are enough here, because the thread is joined before the
        // function ends.
        std::promise<int> locked;
        std::future<int> lockResult = locked.get_future();
        std::thread locker([&locked, &keyFile] {
            int fd = -1;
            const int result = Lock(keyFile.c_str(), &fd);
            Unlock(fd);
            locked.set_value(result);
        });
        // The registration starts once Lock has the shared file open.
        for (int i = 0; i < 2000 && !HasOpen(keyFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        KeyBuffer key;
        const int registered = KOVACloudServiceRegisterApiKey(key.get());
        locker.join();
        findings.Expect(registered == 0 && key.text() == kIssuedKey,
                        "the registration gave " + std::to_string(registered));
        // The registration succeeds by replacing the file, while Lock stays with the file it
        // opened, which the other user still holds locked. On Linux the logged errno 11 is EAGAIN.
        findings.Expect(lockResult.get() == -1, "Lock took a lock that another user holds");
        findings.Expect(log_.Has(LOG_ERR, "cloudservice_file_lock", "lock file failed, errno: 11"), log_.Dump());
    });
    const ChildOutcome held = holder.Finish();
    if (Skipped(held))
        GTEST_SKIP() << held.report;
    EXPECT_TRUE(ChildSucceeded(outcome));
    EXPECT_EQ(sandbox_.KeyFileText(), KeyLine(kIssuedKey));
    EXPECT_EQ(Octal(sandbox_.root().Mode("etc/application_key.conf")), "0600");
}

// A change whose rename cannot be made to last (the directory's flush
// fails) fails as a failed store or removal does, with the key file's
// content as it was; a file that others may have opened gets no key asked for.
TEST_F(ApiKeyTest, AChangeWhoseDirectoryCannotBeFlushedFailsAndLeavesTheKeyFileAsItWas) {
    KOVA_SKIP_UNLESS_ROOT();
    const std::string content = "model=\"KX-2100\"\n" + KeyLine(kStoredKey);
    // The actions show when the failure comes. A private file with a rejected key is changed after
    // the server has issued a new one, so both requests are seen. A file that others may read has
    // to be replaced before a key is asked for, so the failure comes first and the server hears
    // nothing.
    const struct {
        const char *name;
        mode_t mode;
        std::string before;
        bool remove;
        std::vector<std::string> actions;
    } cases[] = {
        {"registration over a rejected key", 0600, content, false, {"validate", "register"}},
        {"registration into a file others may read", 0644, "model=\"KX-2100\"\n", false, {}},
        {"forced removal", 0600, content, true, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ResetCase();
        sandbox_.root().WriteFile("etc/application_key.conf", c.before, c.mode);
        server().EnqueueAnswer(Body(R"({"errno":6})"));
        server().SetAnswer(Body(std::string(R"({"key":")") + kIssuedKey + "\"}"));
        // Switched on after the case has written its own file and off again before the checks, so
        // that the failing flush covers the call under test and nothing else.
        gFailDirectorySync = true;
        KeyBuffer key;
        if (c.remove) {
            KOVACloudServiceRemoveApiKey(1);
        } else {
            EXPECT_EQ(KOVACloudServiceRegisterApiKey(key.get()), -1);
            EXPECT_EQ(gErrorCode, CLOUD_ERR_KEY_STORE);
        }
        gFailDirectorySync = false;
        // A failed removal has no result to check, so the log is what shows it; a failed
        // registration also reports it in its code.
        EXPECT_TRUE(c.remove ? log_.Has(LOG_ERR, kRemoveSource, "remove api key failed")
                             : log_.Has(LOG_ERR, kRegisterSource, "Cannot set key"))
            << log_.Dump();
        // The key file must read exactly as before, so a failed change may not leave the issued
        // key behind or lose the old one.
        EXPECT_EQ(sandbox_.KeyFileText(), c.before);
        EXPECT_EQ(Actions(), c.actions);
        EXPECT_FALSE(sandbox_.root().Exists("etc/application_key.conf.new"));
        EXPECT_TRUE(KeyFileLockIsFree(sandbox_.keyFile()));
    }
}

TEST_F(ApiKeyTest, AReplacementThatDoesNotFitOnTheDiskLeavesTheKeyFileAsItWasAndAsksForNoKey) {
    KOVA_SKIP_UNLESS_ROOT();
    sandbox_.root().MakeDirs("full");
    const std::string content = "model=\"KX-2100\"\n" + KeyLine(kStoredKey);
    // Rejected by each validation; the key comes only once there is room.
    server().EnqueueAnswer(Body(R"({"errno":6})"));
    server().EnqueueAnswer(Body(R"({"errno":6})"));
    server().EnqueueAnswer(Body(std::string(R"({"key":")") + kIssuedKey + "\"}"));
    const ChildOutcome outcome = RunChecksInChild([&](Findings &findings) {
        const std::string full = sandbox_.root().Path("full");
        // The size is counted in pages so that it fits the machine: with pages of 4096 bytes it is
        // 65536 bytes.
        const std::string size = "size=" + std::to_string(16 * ::sysconf(_SC_PAGESIZE));
        // The mount lives in a mount namespace of the child. Marking the tree private first keeps
        // the new tmpfs from spreading to the parent's namespace. Where the process may not do
        // this, the test is skipped.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", full.c_str(), "tmpfs", 0, size.c_str()) != 0)
            return findings.Skip("mounting a small tmpfs is not permitted here");
        // The settings are changed in the child's copy of the process, so the parent goes on with
        // the sandbox's usual key file.
        kova::Settings settings = *kova::CurrentSettings();
        settings.keyFile = full + "/application_key.conf";
        kova::SetSettings(settings);
        // Written before the disk is filled, since there would be no room for it afterwards. Mode
        // 0644 matters: a file that others can read has to be replaced by a copy, and the copy is
        // what needs the space.
        sandbox_.root().WriteFile("full/application_key.conf", content, 0644);
        const ino_t before = StatusOf(settings.keyFile).st_ino;
        {
            const UniqueFd filler(::open((full + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            const std::string chunk(4096, 'f');
            // Writes blocks until one fails. The limit of 1000 blocks of 4096 bytes is about 4 MB,
            // far more than the small tmpfs holds, and merely stops the loop if the disk should
            // not fill up.
            for (int i = 0; i < 1000 && ::write(filler.get(), chunk.data(), chunk.size()) > 0; ++i) {
            }
        }
        log_.Clear();
        KeyBuffer key;
        findings.Expect(KOVACloudServiceRegisterApiKey(key.get()) == -1 && gErrorCode == CLOUD_ERR_KEY_STORE,
                        "register on a full disk: code " + std::to_string(gErrorCode));
        findings.Expect(log_.Has(LOG_ERR, kRegisterSource, "Cannot set key"), "no store failure:\n" + log_.Dump());
        findings.Expect(sandbox_.root().ReadFile("full/application_key.conf") == content, "the content changed");
        // Same inode, mode and content together show that the attempt left the original file in
        // place, rather than restoring an equal one.
        findings.Expect(StatusOf(settings.keyFile).st_ino == before, "the file was replaced");
        findings.Expect(sandbox_.root().Mode("full/application_key.conf") == 0644, "the mode changed");
        findings.Expect(!sandbox_.root().Exists("full/application_key.conf.new"), "the partial copy stayed");

        // Gives the space back. The second registration runs into the second queued rejection and
        // then receives the key, this time with room for the copy.
        sandbox_.root().Remove("full/filler");
        findings.Expect(KOVACloudServiceRegisterApiKey(key.get()) == 0,
                        "register with room: code " + std::to_string(gErrorCode));
        findings.Expect(
            sandbox_.root().ReadFile("full/application_key.conf") == "model=\"KX-2100\"\n" + KeyLine(kIssuedKey),
            "stored: " + sandbox_.root().ReadFile("full/application_key.conf"));
        findings.Expect(sandbox_.root().Mode("full/application_key.conf") == 0600, "not made private");
    });
    if (Skipped(outcome))
        GTEST_SKIP() << outcome.report;
    EXPECT_TRUE(ChildSucceeded(outcome));
    // The failed attempt accounts for the first "validate" alone: with no room for the copy it
    // asked for no key.
    EXPECT_EQ(Actions(), (std::vector<std::string>{"validate", "validate", "register"}));
}

TEST_F(ApiKeyTest, RegisterThatCannotTakeTheLockReportsLockFailure) {
    kova::Settings settings = *kova::CurrentSettings();
    // A directory that does not exist makes opening the lock's file fail for root too, so the test
    // works under any user.
    settings.keyFile = sandbox_.root().Path("absent/application_key.conf");
    kova::SetSettings(settings);
    KeyBuffer key;
    EXPECT_EQ(KOVACloudServiceRegisterApiKey(key.get()), -1);
    EXPECT_EQ(gErrorCode, CLOUD_ERR_LOCK);
    EXPECT_TRUE(key.allZero());
    EXPECT_TRUE(server().Requests().empty());
    EXPECT_TRUE(log_.Has(LOG_ERR, kRegisterSource, "lock failed")) << log_.Dump();
    // The unlock is attempted and logged even though the lock was never taken, so one failure
    // leaves two lines.
    EXPECT_TRUE(log_.Has(LOG_ERR, kRegisterSource, "unlock failed")) << log_.Dump();
    EXPECT_TRUE(KeyFileLockIsFree(sandbox_.keyFile()));
}

// A thread that holds Lock and asks for a change of the key file would wait
// for itself: the change fails at once, the key file and the caller's lock
// as they were.
TEST_F(ApiKeyTest, AChangeOnAThreadThatHoldsLockFailsAtOnce) {
    KOVA_SKIP_UNLESS_ROOT();
    sandbox_.StoreKey(kStoredKey);
    // This answer would reject the stored key and so lead on to a new registration. As the lock is
    // refused first, it is never fetched.
    server().SetAnswer(Body(R"({"errno":6})"));
    const std::string keyFile = sandbox_.keyFile();
    const ChildOutcome outcome = RunChecksInChild([&](Findings &findings) {
        int fd = -1;
        findings.Expect(Lock(keyFile.c_str(), &fd) == 0, "Lock failed");
        KeyBuffer key;
        // The code is CLOUD_ERR_LOCK, the same as for a lock file that cannot be opened; a caller
        // cannot tell the two causes apart by it.
        findings.Expect(KOVACloudServiceRegisterApiKey(key.get()) == -1 && gErrorCode == CLOUD_ERR_LOCK,
                        "register: code " + std::to_string(gErrorCode));
        findings.Expect(log_.Has(LOG_ERR, kRegisterSource, "lock failed"), "no lock failure:\n" + log_.Dump());
        KOVACloudServiceRemoveApiKey(1);
        findings.Expect(log_.Has(LOG_ERR, kRemoveSource, "remove api key failed"), "no removal failure");
        findings.Expect(sandbox_.StoredKey() == std::optional<std::string>(kStoredKey), "the key changed");
        // Shows that the refused calls did not release the lock that this thread took itself.
        findings.Expect(Unlock(fd) == 0, "the caller's Unlock failed");
    });
    EXPECT_TRUE(ChildSucceeded(outcome));
    EXPECT_EQ(Actions(), std::vector<std::string>{});
    EXPECT_TRUE(KeyFileLockIsFree(sandbox_.keyFile()));
}

TEST_F(ApiKeyTest, RegisterFailureLeavesTheKeyFileAsItWasAndReleasesTheLock) {
    KOVA_SKIP_UNLESS_ROOT();
    struct Case {
        const char *name;
        Answer answer;
        int code;
    };
    // An answer is good only if it is an object with a "key" that is a text, not empty and free of
    // line breaks. The key file keeps one entry to a line, so a key with a break in it would end
    // its own line and start another entry, here one named def.
    const Case cases[] = {
        {"status 500", StatusAnswer(500), CLOUD_ERR_HTTP_STATUS},
        {"body that is not JSON", Body("<html>busy</html>"), CLOUD_ERR_RESPONSE},
        {"no key", Body(R"({"errno":0})"), CLOUD_ERR_RESPONSE},
        {"empty key", Body(R"({"key":""})"), CLOUD_ERR_RESPONSE},
        {"key that is not text", Body(R"({"key":12345})"), CLOUD_ERR_RESPONSE},
        {"key with a line break", Body(R"({"key":"abc\ndef=\"x\""})"), CLOUD_ERR_RESPONSE},
        {"answer is an array", Body(R"([{"key":"abc"}])"), CLOUD_ERR_RESPONSE},
        {"connection dropped", DroppedConnection(), CLOUD_ERR_SEND},
    };
    // The whole table runs twice: after a rejection, where the old key must survive the failure,
    // and with nothing stored, where the failure must not create a key.
    for (const bool rejectedKeyStored : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (rejectedKeyStored ? ", rejected key stored" : ", no key stored"));
            ResetCase();
            sandbox_.root().Remove("etc/application_key.conf");
            if (rejectedKeyStored) {
                sandbox_.StoreKey(kStoredKey);
                // Queued for the "validate" request, which is made only when a key is stored. The
                // case's own answer is then the one that "register" gets.
                server().EnqueueAnswer(Body(R"({"errno":6})"));
            }
            server().SetAnswer(c.answer);
            KeyBuffer key;
            EXPECT_EQ(KOVACloudServiceRegisterApiKey(key.get()), -1);
            EXPECT_EQ(gErrorCode, c.code);
            // After a rejection the buffer still holds the old, rejected key although the result
            // is -1, so a caller has to go by the result before using the buffer.
            EXPECT_EQ(key.text(), rejectedKeyStored ? kStoredKey : "");
            EXPECT_EQ(sandbox_.StoredKey(),
                      rejectedKeyStored ? std::optional<std::string>(kStoredKey) : std::nullopt);
            EXPECT_EQ(Actions().back(), "register");
            EXPECT_TRUE(KeyFileLockIsFree(sandbox_.keyFile()));
        }
    }
}

TEST_F(ApiKeyTest, RegisterWhoseKeyCannotBeStoredReportsKeyStoreWithTheKeyInTheBuffer) {
    server().SetAnswer(Body(std::string(R"({"key":")") + kIssuedKey + "\"}"));
    // The fault sits on the ".new" path because the key is first written to a copy beside the key
    // file. Failing the key file's own path would not touch that write.
    fake_.FailFileSetKeyValue(sandbox_.keyFile() + ".new", -1, HLIBC_ERR_FILE_IO, "core.c", 3);
    KeyBuffer key;
    EXPECT_EQ(KOVACloudServiceRegisterApiKey(key.get()), -1);
    EXPECT_EQ(gErrorCode, CLOUD_ERR_KEY_STORE);
    // The server has issued the key by now, so the caller still gets it although the result is -1.
    // Reading with registration does otherwise and clears the buffer in the same situation.
    EXPECT_EQ(key.text(), kIssuedKey);
    EXPECT_EQ(sandbox_.StoredKey(), std::nullopt);
    EXPECT_TRUE(log_.Has(LOG_ERR, kRegisterSource, "Cannot set key")) << log_.Dump();
    EXPECT_TRUE(KeyFileLockIsFree(sandbox_.keyFile()));
}

TEST_F(ApiKeyTest, RegisterCutsAnIssuedKeyToTheBuffer) {
    std::string longKey;
    // Each piece names its own offset, as in k0k2k4k6k8k10k13, so a key cut at the wrong place or
    // shifted does not compare equal by chance.
    while (longKey.size() < 1500)
        longKey += "k" + std::to_string(longKey.size());
    server().SetAnswer(Body("{\"key\":\"" + longKey + "\"}"));
    KeyBuffer key;
    EXPECT_EQ(KOVACloudServiceRegisterApiKey(key.get()), 0);
    // The buffer takes 1024 bytes, that is 1023 characters and the terminator. The file stores the
    // same shortened key, so what the caller got and what a later read returns agree.
    EXPECT_EQ(key.text(), longKey.substr(0, 1023));
    EXPECT_EQ(sandbox_.StoredKey(), longKey.substr(0, 1023));
    // The first 40 characters are searched for instead of the whole key, so that a line with just
    // a part of it fails too.
    ExpectNoLogLineContains(log_, {longKey.substr(0, 40)});
}

TEST_F(ApiKeyTest, GetReturnsAStoredKeyWithoutAskingTheServer) {
    KOVA_SKIP_UNLESS_ROOT();
    sandbox_.StoreKey(kStoredKey);
    // The server would reject this key if it were asked. Reading succeeds all the same, because a
    // stored key is returned as it is, even when registration is allowed.
    server().SetAnswer(Body(R"({"errno":6})"));
    KeyBuffer key;
    EXPECT_EQ(KOVACloudServiceGetApiKey(key.get(), 1), 0);
    EXPECT_EQ(gErrorCode, CLOUD_ERR_NONE);
    EXPECT_EQ(key.text(), kStoredKey);
    EXPECT_TRUE(server().Requests().empty());
    EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
}

TEST_F(ApiKeyTest, GetWithoutAKeyAndWithoutRegistrationReportsNoKey) {
    KOVA_SKIP_UNLESS_ROOT();
    KeyBuffer key;
    EXPECT_EQ(KOVACloudServiceGetApiKey(key.get(), 0), -1);
    EXPECT_EQ(gErrorCode, CLOUD_ERR_NO_KEY);
    EXPECT_TRUE(key.allZero());
    EXPECT_TRUE(server().Requests().empty());
    // The file is still missing afterwards: a read that may not register must not create an empty
    // one on its way.
    EXPECT_FALSE(sandbox_.KeyFileText());
    ASSERT_EQ(log_.Count(), 1u) << log_.Dump();
    EXPECT_TRUE(log_.Has(LOG_ERR, kGetSource, "Cannot get key")) << log_.Dump();
}

TEST_F(ApiKeyTest, GetRegistersAKeyWhenNoneIsStoredAndAskedTo) {
    server().SetAnswer(Body(std::string(R"({"key":")") + kIssuedKey + "\"}"));
    KeyBuffer key;
    EXPECT_EQ(KOVACloudServiceGetApiKey(key.get(), 1), 0);
    EXPECT_EQ(gErrorCode, CLOUD_ERR_NONE);
    EXPECT_EQ(key.text(), kIssuedKey);
    EXPECT_EQ(sandbox_.KeyFileText(), KeyLine(kIssuedKey));
    EXPECT_EQ(sandbox_.root().Mode("etc/application_key.conf"), 0600u);
    EXPECT_EQ(Actions(), std::vector<std::string>{"register"});
    // The read is tried first and logs its failure at LOG_ERR, even though the registration that
    // follows makes the whole call a success.
    EXPECT_TRUE(log_.Has(LOG_ERR, kGetSource, "Cannot get key")) << log_.Dump();
}

TEST_F(ApiKeyTest, GetWhoseRegistrationFailsHandsOutNoKeyAndKeepsTheRegistrationsCode) {
    struct Case {
        const char *name;
        Answer answer;
        bool failWrite;
        int code;
    };
    // The same issued answer serves the first case, where the server does its part and only the
    // write to the copy fails.
    const std::string issued = std::string(R"({"key":")") + kIssuedKey + "\"}";
    const Case cases[] = {
        {"issued key cannot be stored", Body(issued), true, CLOUD_ERR_KEY_STORE},
        {"status 500", StatusAnswer(500), false, CLOUD_ERR_HTTP_STATUS},
        {"answer without a key", Body(R"({"errno":0})"), false, CLOUD_ERR_RESPONSE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetCase();
        sandbox_.root().Remove("etc/application_key.conf");
        server().SetAnswer(c.answer);
        if (c.failWrite)
            fake_.FailFileSetKeyValue(sandbox_.keyFile() + ".new", -1, HLIBC_ERR_FILE_IO, "core.c", 4);
        KeyBuffer key;
        EXPECT_EQ(KOVACloudServiceGetApiKey(key.get(), 1), -1);
        EXPECT_EQ(gErrorCode, c.code);
        // Registration leaves the issued key in its buffer when storing fails; here the buffer has
        // to be cleared, so that a caller never works with a key that no later read would find.
        EXPECT_TRUE(key.allZero()) << "got " << key.text();
        EXPECT_EQ(sandbox_.StoredKey(), std::nullopt);
        EXPECT_TRUE(log_.Has(LOG_DEBUG, kGetSource, "register api key failed")) << log_.Dump();
        fake_.OnFileSetKeyValue({});
    }
}

TEST_F(ApiKeyTest, GetOfAnEmptyStoredKeyReportsUnknown) {
    KOVA_SKIP_UNLESS_ROOT();
    // An entry that exists but is empty does not count as missing for a read: the code is
    // CLOUD_ERR_UNKNOWN, not CLOUD_ERR_NO_KEY, and no registration is started even when it is
    // allowed.
    for (const int registerIfMissing : {0, 1}) {
        SCOPED_TRACE(registerIfMissing);
        ResetCase();
        sandbox_.root().WriteFile("etc/application_key.conf", "key=\"\"\n", 0600);
        KeyBuffer key;
        EXPECT_EQ(KOVACloudServiceGetApiKey(key.get(), registerIfMissing), -1);
        EXPECT_EQ(gErrorCode, CLOUD_ERR_UNKNOWN);
        EXPECT_TRUE(key.allZero());
        EXPECT_TRUE(server().Requests().empty());
    }
}

TEST_F(ApiKeyTest, AnEmptyStoredEntryIsNoKeyForValidationAndRegistrationReplacesIt) {
    sandbox_.root().WriteFile("etc/application_key.conf", "key=\"\"\n", 0600);
    KeyBuffer key;
    EXPECT_EQ(KOVACloudServiceValidateApiKey(key.get()), -1);
    EXPECT_EQ(gErrorCode, CLOUD_ERR_NO_KEY);
    EXPECT_TRUE(key.allZero());
    EXPECT_TRUE(server().Requests().empty()) << "an empty key is not worth asking about";

    // Validation treats the same empty entry as no key, and so does registration: it sends
    // "register" straight away, with no "validate" before it, and the issued key takes the place
    // of the empty value.
    server().SetAnswer(Body(std::string(R"({"key":")") + kIssuedKey + "\"}"));
    KeyBuffer issued;
    EXPECT_EQ(KOVACloudServiceRegisterApiKey(issued.get()), 0);
    EXPECT_EQ(gErrorCode, CLOUD_ERR_NONE);
    EXPECT_EQ(issued.text(), kIssuedKey);
    EXPECT_EQ(sandbox_.StoredKey(), std::optional<std::string>(kIssuedKey));
    EXPECT_EQ(Actions(), std::vector<std::string>{"register"});
}

TEST_F(ApiKeyTest, ForcedRemovalTakesOutOnlyTheKeyWithoutAskingTheServer) {
    KOVA_SKIP_UNLESS_ROOT();
    sandbox_.root().WriteFile("etc/application_key.conf", "model=\"KX-2100\"\n" + KeyLine(kStoredKey), 0600);
    KOVACloudServiceRemoveApiKey(1);
    EXPECT_EQ(sandbox_.KeyFileText(), "model=\"KX-2100\"\n");
    EXPECT_TRUE(server().Requests().empty());
    // Removal returns nothing and, on this path, does not touch the error code either, so a caller
    // must not read success or failure from gErrorCode.
    EXPECT_EQ(gErrorCode, kUntouchedCode);
    EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
}

TEST_F(ApiKeyTest, UnforcedRemovalRemovesOnlyAMissingOrRejectedKey) {
    KOVA_SKIP_UNLESS_ROOT();
    const std::string otherEntry = "model=\"KX-2100\"\n";
    struct Case {
        const char *name;
        std::string keyLine;
        Answer answer;
        bool removed;
        std::vector<std::string> actions;
    };
    const std::vector<std::string> validated = {"validate"};
    const Case cases[] = {
        {"accepted", KeyLine(kStoredKey), Body(R"({"errno":0})"), false, validated},
        {"server unreachable", KeyLine(kStoredKey), DroppedConnection(), false, validated},
        {"no verdict", KeyLine(kStoredKey), Body(R"({"errmsg":"no verdict"})"), false, validated},
        {"rejected", KeyLine(kStoredKey), Body(R"({"errno":6})"), true, validated},
        // An empty key counts as none: removed without asking the server.
        {"empty key", KeyLine(""), Body(R"({"errno":0})"), true, {}},
    };
    // Only the value 1 forces a removal. Other values, such as 2 and -1, act like 0 and leave the
    // decision to validation.
    for (const int flag : {0, 2, -1}) {
        for (const Case &c : cases) {
            SCOPED_TRACE("flag " + std::to_string(flag) + ", " + c.name);
            ResetCase();
            sandbox_.root().WriteFile("etc/application_key.conf", otherEntry + c.keyLine, 0600);
            server().SetAnswer(c.answer);
            KOVACloudServiceRemoveApiKey(flag);
            // When a key is removed, the other entry stays exactly as it was; when it is not,
            // neither line may change. An unreachable server and an unclear answer count as
            // reasons to keep the key.
            EXPECT_EQ(sandbox_.KeyFileText(), c.removed ? otherEntry : otherEntry + c.keyLine);
            EXPECT_EQ(Actions(), c.actions);
        }
    }
}

TEST_F(ApiKeyTest, RemovalFailureIsLoggedOnlyForTheResultMinusOne) {
    KOVA_SKIP_UNLESS_ROOT();
    // Both results leave the key in place, but only -1 is logged, so after -2 the log does not
    // show that the removal did nothing.
    for (const int result : {-1, -2}) {
        SCOPED_TRACE(result);
        ResetCase();
        sandbox_.StoreKey(kStoredKey);
        // As for storing, the entry is taken out of the ".new" copy, so that is the path on which
        // the fault has to sit.
        fake_.FailFileRemoveKey(sandbox_.keyFile() + ".new", result, HLIBC_ERR_FILE_IO, "core.c", 5);
        KOVACloudServiceRemoveApiKey(1);
        EXPECT_EQ(log_.Has(LOG_ERR, kRemoveSource, "remove api key failed"), result == -1) << log_.Dump();
        EXPECT_EQ(sandbox_.StoredKey(), kStoredKey);
        fake_.OnFileRemoveKey({});
    }
}

TEST_F(ApiKeyTest, RootDaemonWithLoweredIdsReadsARootOnlyKeyFile) {
    KOVA_SKIP_UNLESS_ROOT();
    sandbox_.StoreKey(kStoredKey);
    const std::string keyFile = sandbox_.keyFile();
    const ChildOutcome outcome = RunChecksInChild([&keyFile](Findings &findings) {
        if (!LowerEffectiveIds())
            return findings.Skip("cannot lower the effective ids");
        const ProcessIds before = CurrentIds();
        // Checks the setup: if the lowered ids could open the file directly, the read below would
        // prove nothing about regaining root.
        const int fd = ::open(keyFile.c_str(), O_RDONLY | O_CLOEXEC);
        findings.Expect(fd < 0, "the key file is readable without root");
        if (fd >= 0)
            ::close(fd);
        // A capture of the child's own, so that the count covers the read and not the lines from
        // before.
        LogCapture log;
        KeyBuffer key;
        findings.Expect(KOVACloudServiceGetApiKey(key.get(), 0) == 0, "no key read");
        findings.Expect(key.text() == kStoredKey, "read " + key.text());
        findings.Expect(gErrorCode == CLOUD_ERR_NONE, "code " + std::to_string(gErrorCode));
        const ProcessIds after = CurrentIds();
        // The library has to raise the ids for the read. If it left them raised, the rest of the
        // daemon would go on running as root without knowing it.
        findings.Expect(after == before, "ids not lowered again: " + after.Describe());
        findings.Expect(log.Count() == 0, "unexpected lines:\n" + log.Dump());
    });
    if (Skipped(outcome))
        GTEST_SKIP() << outcome.report;
    EXPECT_TRUE(ChildSucceeded(outcome));
}

// What the SIGUSR1 handler of the signal test saw: runs, and runs with euid 0.
std::atomic<int> gHandlerRuns{0};
std::atomic<int> gHandlerRunsAsRoot{0};

extern "C" void CountHandlerIds(int) {
    // A signal handler may use only a few functions safely. Atomic integers and geteuid are among
    // them, and as a plain C function it has no other way than global counters to report what it
    // saw.
    gHandlerRuns.fetch_add(1);
    if (::geteuid() == 0)
        gHandlerRunsAsRoot.fetch_add(1);
}

TEST_F(ApiKeyTest, SignalHandlersNeverRunWithTheRaisedIdsOfAKeyRead) {
    KOVA_SKIP_UNLESS_ROOT();
    sandbox_.StoreKey(kStoredKey);
    const ChildOutcome outcome = RunChecksInChild([](Findings &findings) {
        if (!LowerEffectiveIds())
            return findings.Skip("cannot lower the effective ids");
        struct sigaction action {};
        action.sa_handler = CountHandlerIds;
        sigemptyset(&action.sa_mask);
        findings.Expect(::sigaction(SIGUSR1, &action, nullptr) == 0, "no handler installed");
        std::atomic<bool> done{false};
        std::atomic<int> reads{0};
        std::atomic<int> failedReads{0};
        // The reads run on a thread of their own, so that the main thread can send signals to it
        // while a read is under way.
        std::thread reader([&] {
            for (int i = 0; i < 3000; ++i) {
                KeyBuffer key;
                if (KOVACloudServiceGetApiKey(key.get(), 0) != 0)
                    failedReads.fetch_add(1);
                reads.fetch_add(1);
            }
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Signals go to the reader every 20 microseconds or so, to hit the short time in which the
        // ids are raised. The deadline ends the sending; the reader still finishes its 3000 reads
        // and is joined.
        while (!done && std::chrono::steady_clock::now() < deadline) {
            ::pthread_kill(reader.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        reader.join();
        findings.Expect(failedReads == 0, std::to_string(failedReads) + " reads failed");
        // Without this check the next one would pass just as well if no signal had ever arrived.
        findings.Expect(gHandlerRuns > 0, "the handler never ran");
        findings.Expect(gHandlerRunsAsRoot == 0, std::to_string(gHandlerRunsAsRoot) + " of " +
                                                     std::to_string(gHandlerRuns) + " handler runs in " +
                                                     std::to_string(reads) + " reads saw euid 0");
    });
    if (Skipped(outcome))
        GTEST_SKIP() << outcome.report;
    EXPECT_TRUE(ChildSucceeded(outcome));
}

// A daemon that lowered its ids and owns the key file, in a directory that
// only root may change: its registration and removal change the file by a
// copy made and renamed as root, which stays the daemon's.
TEST_F(ApiKeyTest, RootDaemonWithLoweredIdsChangesItsKeyFileInARootOnlyDirectory) {
    KOVA_SKIP_UNLESS_ROOT();
    ASSERT_EQ(::chmod(sandbox_.root().path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(sandbox_.root().Path("etc").c_str(), 0755), 0);
    sandbox_.root().WriteFile("etc/application_key.conf", "model=\"KX-2100\"\n", 0600);
    // The file goes to the plain user while its directory stays root's, so that user could rewrite
    // the file but not create a copy beside it or rename one over it.
    ASSERT_EQ(::chown(sandbox_.keyFile().c_str(), kNobodyUid, kNobodyGid), 0);
    server().SetAnswer(Body(std::string(R"({"key":")") + kIssuedKey + "\"}"));
    const std::string keyFile = sandbox_.keyFile();
    const ChildOutcome outcome = RunChecksInChild([&](Findings &findings) {
        if (!LowerEffectiveIds())
            return findings.Skip("cannot lower the effective ids");
        // AT_EACCESS makes the check use the effective ids, which are the lowered ones; by default
        // faccessat goes by the real ids and would answer for the wrong user.
        findings.Expect(::faccessat(AT_FDCWD, sandbox_.root().Path("etc").c_str(), W_OK, AT_EACCESS) != 0,
                        "the directory is the daemon's");
        // Run after both changes, because each of them makes a new file as root, which would
        // belong to root unless its owner is set back to the daemon.
        const auto owned = [&](const std::string &what) {
            const struct stat status = StatusOf(keyFile);
            findings.Expect(
                status.st_uid == kNobodyUid && status.st_gid == kNobodyGid && (status.st_mode & 07777) == 0600,
                what + ": the key file is no longer the daemon's");
        };
        KeyBuffer key;
        const int registered = KOVACloudServiceRegisterApiKey(key.get());
        findings.Expect(registered == 0, "register: code " + std::to_string(gErrorCode) + "\n" + log_.Dump());
        findings.Expect(sandbox_.KeyFileText() == "model=\"KX-2100\"\n" + KeyLine(kIssuedKey), "not stored");
        owned("after the registration");
        KOVACloudServiceRemoveApiKey(1);
        findings.Expect(sandbox_.KeyFileText() == "model=\"KX-2100\"\n", "not removed");
        owned("after the removal");
        findings.Expect(!sandbox_.root().Exists("etc/application_key.conf.new"), "a copy stayed");
    });
    if (Skipped(outcome))
        GTEST_SKIP() << outcome.report;
    EXPECT_TRUE(ChildSucceeded(outcome));
}

// The descriptors the process has open.
int OpenDescriptors() {
    int count = 0;
    // Listing the directory opens a descriptor that is counted too. It is there in both counts
    // that the test compares, so the difference is not affected.
    DIR *directory = ::opendir("/proc/self/fd");
    if (directory == nullptr)
        return -1;
    while (const dirent *entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(directory);
    return count;
}

// The key buffer is the caller's, so that the cancellation unwinds no frame
// of this function's with a buffer in it (AddressSanitizer would take the
// unwound frame's guard bytes for an overflow later).
extern "C" void *ReadKeysUntilCancelled(void *buffer) {
    char *key = static_cast<char *>(buffer);
    // Bounded: a cancellation that the library left disabled ends the loop
    // with a normal return, which the test reports.
    for (int i = 0; i < 200000; ++i) {
        // The test call after each read is a point at which a pending cancellation takes effect,
        // so a read that holds cancellation off delays it only until here.
        KOVACloudServiceGetApiKey(key, 0);
        ::pthread_testcancel();
    }
    return nullptr;
}

TEST_F(ApiKeyTest, CancellingAThreadInsideKeyReadsLeaksNoDescriptor) {
    KOVA_SKIP_UNLESS_ROOT();
    sandbox_.StoreKey(kStoredKey);
    // In a child: a cancellation inside the library could end the process.
    const ChildOutcome outcome = RunChecksInChild([](Findings &findings) {
        const int before = OpenDescriptors();
        int notCancelled = 0;
        for (int round = 0; round < 200; ++round) {
            pthread_t reader;
            // The buffer belongs to the round and outlives the thread, because the thread is
            // joined before the round ends.
            std::vector<char> key(1024);
            if (::pthread_create(&reader, nullptr, ReadKeysUntilCancelled, key.data()) != 0)
                return findings.Expect(false, "no thread");
            // The delay runs through 16 steps from 50 to 605 microseconds (50 + 37 * 15), so that
            // the cancellations hit the reads at different points and not at the same one each
            // time.
            std::this_thread::sleep_for(std::chrono::microseconds(50 + 37 * (round % 16)));
            ::pthread_cancel(reader);
            void *result = nullptr;
            ::pthread_join(reader, &result);
            if (result != PTHREAD_CANCELED)
                ++notCancelled;
        }
        const int after = OpenDescriptors();
        // Compared after 200 rounds: a descriptor left open by even one cancelled read makes the
        // two counts differ.
        findings.Expect(after == before, "descriptors open before " + std::to_string(before) + ", after 200 " +
                                             "cancellations " + std::to_string(after));
        findings.Expect(notCancelled == 0, std::to_string(notCancelled) + " threads were never cancelled");
    });
    EXPECT_TRUE(ChildSucceeded(outcome));
}

TEST_F(ApiKeyTest, CallerThatCannotGainRootFindsNoKeyAndCannotRemoveIt) {
    KOVA_SKIP_UNLESS_ROOT();
    sandbox_.StoreKey(kStoredKey);
    const ChildOutcome outcome = RunChecksInChild([](Findings &findings) {
        if (!BecomeNobody())
            return findings.Skip("cannot become an unprivileged user");
        // Priority, source and message are joined into one text, so that comparing the lists also
        // checks the number of lines and their order.
        const auto lines = [](const LogCapture &log) {
            std::vector<std::string> texts;
            for (const LogLine &line : log.Lines()) {
                texts.push_back("[" + std::to_string(line.priority) + "] " + line.source + " " + line.message);
            }
            return texts;
        };
        // LOG_AUTH is 32 and LOG_ERR is 3, so the refused change of ids is expected as "[35] ",
        // while the library's ordinary errors come as "[3] " without a facility.
        const std::string entryLine = "[" + std::to_string(LOG_AUTH | LOG_ERR) + "] ";
        const std::string refused = "ERROR: IF_RUN_AS(0, 0)";
        {
            LogCapture log;
            KeyBuffer key;
            findings.Expect(KOVACloudServiceValidateApiKey(key.get()) == -1 && gErrorCode == CLOUD_ERR_NO_KEY,
                            "validate: code " + std::to_string(gErrorCode));
            findings.Expect(key.allZero(), "validate left " + key.text());
            findings.Expect(lines(log) == std::vector<std::string>{entryLine + kRegisterSource + " " + refused},
                            "validate wrote:\n" + log.Dump());
        }
        {
            LogCapture log;
            KeyBuffer key;
            findings.Expect(KOVACloudServiceGetApiKey(key.get(), 0) == -1 && gErrorCode == CLOUD_ERR_NO_KEY,
                            "get: code " + std::to_string(gErrorCode));
            findings.Expect(key.allZero(), "get left " + key.text());
            // The refusal comes first and the message of the read after it. Validation stays
            // silent about a missing key, so for it the refusal is the only line.
            findings.Expect(
                lines(log) == std::vector<std::string>{entryLine + kGetSource + " " + refused,
                                                       "[3] " + std::string(kGetSource) + " Cannot get key"},
                "get wrote:\n" + log.Dump());
        }
        {
            LogCapture log;
            KOVACloudServiceRemoveApiKey(1);
            findings.Expect(lines(log) == std::vector<std::string>{entryLine + kRemoveSource + " " + refused,
                                                                   "[3] " + std::string(kRemoveSource) +
                                                                       " remove api key failed"},
                            "remove wrote:\n" + log.Dump());
        }
    });
    if (Skipped(outcome))
        GTEST_SKIP() << outcome.report;
    EXPECT_TRUE(ChildSucceeded(outcome));
    // Checked by the parent, which is still root: the child's forced removal took nothing out.
    EXPECT_EQ(sandbox_.StoredKey(), kStoredKey);
}

TEST_F(ApiKeyTest, CallersInSeveralProcessesAndThreadsRegisterOneKeyAndAllGetIt) {
    KOVA_SKIP_UNLESS_ROOT();
    // Only the first registration may get this key; a second one would be
    // handed the other.
    server().EnqueueAnswer(Body(R"({"key":"first-issued-key"})"));
    // The standing answer has errno 0 as well, so a "validate" request would be accepted, while a
    // second "register" would bring a key that the checks can tell from the first.
    server().SetAnswer(Body(R"({"errno":0,"key":"second-issued-key"})"));
    constexpr int kProcesses = 3;
    constexpr int kThreads = 4;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int p = 0; p < kProcesses; ++p) {
        // Three processes of four threads each, 12 callers in all, so that the key file's lock has
        // to hold both between processes and between threads of one process.
        children.push_back(std::make_unique<ChildProcess>([] {
            std::array<int, kThreads> results{};
            std::array<std::string, kThreads> keys;
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                // t is captured by value because the loop goes on changing it while the thread
                // runs. Each thread writes only its own slots of the two arrays, and they are read
                // after all threads have been joined.
                threads.emplace_back([&, t] {
                    KeyBuffer key;
                    results[static_cast<std::size_t>(t)] = KOVACloudServiceGetApiKey(key.get(), 1);
                    keys[static_cast<std::size_t>(t)] = key.text();
                });
            }
            for (std::thread &thread : threads)
                thread.join();
            std::string findings;
            for (std::size_t t = 0; t < results.size(); ++t) {
                if (results[t] != 0 || keys[t] != "first-issued-key") {
                    findings += "a thread got " + std::to_string(results[t]) + " with key '" + keys[t] + "'\n";
                }
            }
            return findings;
        }));
    }
    for (const std::unique_ptr<ChildProcess> &child : children) {
        EXPECT_TRUE(ChildSucceeded(child->Wait(std::chrono::seconds(30))));
    }
    // Callers that waited for the lock have to look at the file again once they hold it. If they
    // acted on what they saw before waiting, each of them would register a key of its own.
    EXPECT_EQ(sandbox_.RequestsFor("register"), 1u);
    EXPECT_EQ(sandbox_.StoredKey(), "first-issued-key");
}

}  // namespace
}  // namespace kova::test

// Defined in the test program, this takes the place of the C library's fsync for calls from the
// library under test too. It fails directories alone, and only while the flag is set, so flushing
// a file's content still works and the failure comes at the step that makes the rename last.
extern "C" int fsync(int fd) {
    struct stat status {};
    if (kova::test::gFailDirectorySync.load() && ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        errno = EIO;
        return -1;
    }
    // Goes to the kernel directly, since a call to fsync would end up in this same function again.
    // syscall sets errno and returns -1 on failure, just as callers of fsync expect.
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
