// SPDX-License-Identifier: MIT
// Drives validation and registration against a server that answers badly, slowly, falsely or not at all.
//
// Every case runs both operations on the real loopback HTTPS server: a
// validation of a stored key and a registration without one. Whatever the
// server does, the process survives, no exception leaves the library, the
// result and gErrorCode are among those the case allows, the key file changes
// only when a usable key was issued (and then holds exactly what the caller
// was given), and no log line shows the stored or the offered key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kovacloudservice.h"
#include "support/api_sandbox.h"
#include "support/log_capture.h"
#include "support/needs_root.h"
#include "support/plain_http_server.h"
#include "support/secret_check.h"
#include "support/test_certs.h"
#include "support/test_helpers.h"
#include "support/test_server.h"
#include "support/untrustworthy_servers.h"

namespace kova::test {
namespace {

constexpr std::size_t kKeySize = 1024;
constexpr char kStoredKey[] = "sk-stored-e5a1c08b77d2";
// Every key a case offers contains this, so that a log line showing any part
// of one is caught.
constexpr char kOffered[] = "sk-offered-41f7";

struct Verdict {
    int result;
    int code;
    bool operator==(const Verdict &other) const { return result == other.result && code == other.code; }
};

std::string Describe(const std::vector<Verdict> &verdicts) {
    std::string text;
    for (const Verdict &verdict : verdicts) {
        text += "(" + std::to_string(verdict.result) + ", " + std::to_string(verdict.code) + ") ";
    }
    return text;
}

// Validation outcomes.
const Verdict kValid{0, CLOUD_ERR_NONE};
const Verdict kRejected{-1, CLOUD_ERR_KEY_REJECTED};
const Verdict kNoVerdictFromAnswer{0, CLOUD_ERR_RESPONSE};
const Verdict kNoVerdictFromTransfer{0, CLOUD_ERR_SEND};
const Verdict kNoVerdictFromStatus{0, CLOUD_ERR_HTTP_STATUS};
// Registration outcomes.
const Verdict kRegistered{0, CLOUD_ERR_NONE};
const Verdict kUnusableAnswer{-1, CLOUD_ERR_RESPONSE};
const Verdict kTransferFailed{-1, CLOUD_ERR_SEND};
const Verdict kBadStatus{-1, CLOUD_ERR_HTTP_STATUS};

struct HostileCase {
    std::string name;
    std::function<Answer()> answer;
    std::vector<Verdict> validation;
    std::vector<Verdict> registration;
    // When set, a successful registration must have stored exactly this.
    std::optional<std::string> storedOnSuccess;
};

std::string Key(const std::string &suffix) { return std::string(kOffered) + suffix; }

std::string Nested(std::size_t depth, const std::string &inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

constexpr std::size_t kMebibyte = std::size_t{1} << 20;

// The object answer with a "pad" member that makes it exactly size bytes.
std::string Padded(const std::string &answer, std::size_t size) {
    const std::string open = answer.substr(0, answer.size() - 1) + ",\"pad\":\"";
    const std::string close = "\"}";
    return open + std::string(size - open.size() - close.size(), 'p') + close;
}

std::vector<HostileCase> Cases() {
    const std::string key = Key("-a");
    const std::string issuing = "{\"errno\":6,\"key\":\"" + key + "\"}";
    const std::string longKey = Key(std::string(1500 - std::strlen(kOffered), 'L'));
    const std::string pad(20u * 1024 * 1024, 'p');

    std::vector<HostileCase> cases = {
        // Answers that are not objects.
        {"AnswerIsAnArray",
         [=] { return Body("[" + issuing + "]"); },
         {kNoVerdictFromAnswer},
         {kUnusableAnswer},
         {}},
        {"AnswerIsAString", [] { return Body("\"errno 6\""); }, {kNoVerdictFromAnswer}, {kUnusableAnswer}, {}},
        {"AnswerIsANumber", [] { return Body("6"); }, {kNoVerdictFromAnswer}, {kUnusableAnswer}, {}},
        {"AnswerIsNull", [] { return Body("null"); }, {kNoVerdictFromAnswer}, {kUnusableAnswer}, {}},
        {"AnswerIsOnlyWhiteSpace", [] { return Body(" \r\n\t "); }, {kNoVerdictFromAnswer}, {kUnusableAnswer}, {}},

        // "errno" of other types than an integer: never a rejection. The
        // registration reads only "key", so it goes on.
        {"ErrnoIsTheString6",
         [=] { return Body("{\"errno\":\"6\",\"key\":\"" + key + "\"}"); },
         {kNoVerdictFromAnswer},
         {kRegistered},
         key},
        {"ErrnoIsAFraction",
         [] { return Body("{\"errno\":6.5}"); },
         {kNoVerdictFromAnswer},
         {kUnusableAnswer},
         {}},
        {"ErrnoIsHuge", [] { return Body("{\"errno\":1e30}"); }, {kNoVerdictFromAnswer}, {kUnusableAnswer}, {}},
        {"ErrnoIsNull", [] { return Body("{\"errno\":null}"); }, {kNoVerdictFromAnswer}, {kUnusableAnswer}, {}},
        {"ErrnoIsTrue", [] { return Body("{\"errno\":true}"); }, {kNoVerdictFromAnswer}, {kUnusableAnswer}, {}},
        {"ErrnoIsAnObject",
         [] { return Body("{\"errno\":{\"errno\":6}}"); },
         {kNoVerdictFromAnswer},
         {kUnusableAnswer},
         {}},
        {"ErrnoIsNegativeSix", [] { return Body("{\"errno\":-6}"); }, {kValid}, {kUnusableAnswer}, {}},
        {"ErrnoIsSixPointZero",
         [] { return Body("{\"errno\":6.0}"); },
         {kRejected, kNoVerdictFromAnswer},
         {kUnusableAnswer},
         {}},
        {"ErrmsgIsAnObject",
         [] { return Body("{\"errno\":0,\"errmsg\":{\"text\":[1,2]}}"); },
         {kValid},
         {kUnusableAnswer},
         {}},

        // "key" of other types than a usable string.
        {"KeyIsANumber", [] { return Body("{\"errno\":6,\"key\":41741}"); }, {kRejected}, {kUnusableAnswer}, {}},
        {"KeyIsNull", [] { return Body("{\"errno\":6,\"key\":null}"); }, {kRejected}, {kUnusableAnswer}, {}},
        {"KeyIsAnObject",
         [=] { return Body("{\"errno\":6,\"key\":{\"key\":\"" + key + "\"}}"); },
         {kRejected},
         {kUnusableAnswer},
         {}},
        {"KeyIsEmpty", [] { return Body("{\"errno\":6,\"key\":\"\"}"); }, {kRejected}, {kUnusableAnswer}, {}},
        {"KeyHasALineBreak",
         [] { return Body("{\"errno\":6,\"key\":\"" + Key("\\nkey=forged") + "\"}"); },
         {kRejected},
         {kUnusableAnswer},
         {}},
        {"KeyHasANulByte",
         [] { return Body("{\"errno\":6,\"key\":\"" + Key("\\u0000tail") + "\"}"); },
         {kRejected},
         {kUnusableAnswer},
         {}},
        // A key the file's line format could misread: refused, or stored so
        // that it reads back exactly.
        {"KeyHasAQuote",
         [] { return Body("{\"errno\":6,\"key\":\"" + Key("\\\"x") + "\"}"); },
         {kRejected},
         {kRegistered, kUnusableAnswer},
         {}},
        {"KeyIs1500Bytes",
         [=] { return Body("{\"errno\":6,\"key\":\"" + longKey + "\"}"); },
         {kRejected},
         {kRegistered},
         longKey.substr(0, kKeySize - 1)},
        {"KeyIsDuplicated",
         [] { return Body("{\"key\":\"" + Key("-first") + "\",\"key\":\"" + Key("-second") + "\"}"); },
         {kNoVerdictFromAnswer},
         {kRegistered},
         {}},

        // Sizes and shapes a parser may choke on.
        {"NestedAHundredThousandLevels",
         [] { return Body(Nested(100000)); },
         {kNoVerdictFromAnswer},
         {kUnusableAnswer},
         {}},
        {"ErrnoNestedAHundredThousandLevels",
         [] { return Body("{\"errno\":" + Nested(100000, "6") + "}"); },
         {kNoVerdictFromAnswer},
         {kUnusableAnswer},
         {}},
        // Answers past 1 MiB end the transfer before they are read.
        {"AnswerOfExactlyOneMebibyte",
         [=] { return Body(Padded(issuing, kMebibyte)); },
         {kRejected},
         {kRegistered},
         key},
        {"AnswerOneByteOverAMebibyte",
         [=] { return Body(Padded(issuing, kMebibyte + 1)); },
         {kNoVerdictFromTransfer},
         {kTransferFailed},
         {}},
        {"TwentyMegabyteAnswer",
         [=] { return Body("{\"errno\":6,\"key\":\"" + key + "\",\"pad\":\"" + pad + "\"}"); },
         {kNoVerdictFromTransfer},
         {kTransferFailed},
         {}},
        {"TwentyMegabytesOfJunk", [=] { return Body(pad); }, {kNoVerdictFromTransfer}, {kTransferFailed}, {}},
        // The reader may take the first value and ignore what follows, or refuse.
        {"TrailingBytesAfterTheAnswer",
         [=] { return Body(issuing + " trailing {\"errno\":0} bytes"); },
         {kRejected, kNoVerdictFromAnswer},
         {kRegistered, kUnusableAnswer},
         key},
        {"JunkBeforeTheAnswer",
         [=] { return Body("junk" + issuing); },
         {kNoVerdictFromAnswer},
         {kUnusableAnswer},
         {}},
        {"ByteOrderMarkBeforeTheAnswer",
         [=] { return Body("\xEF\xBB\xBF" + issuing); },
         {kRejected, kNoVerdictFromAnswer},
         {kRegistered, kUnusableAnswer},
         key},

        // Transfers that go wrong.
        {"BodyOneByteAtATime",
         [=] {
             Answer answer = Body(issuing);
             answer.chunkBytes = 1;
             answer.chunkDelayMs = 1;
             return answer;
         },
         {kRejected},
         {kRegistered},
         key},
        {"ResetInTheMiddleOfTheBody",
         [=] {
             Answer answer = Body(issuing);
             answer.resetAfterBytes = static_cast<int>(issuing.size() / 2);
             return answer;
         },
         {kNoVerdictFromTransfer},
         {kTransferFailed},
         {}},
        {"ClosedWithoutAnswer",
         [] {
             Answer answer;
             answer.action = Answer::Action::Close;
             return answer;
         },
         {kNoVerdictFromTransfer},
         {kTransferFailed},
         {}},
        {"ServerErrorWithAKey",
         [=] {
             Answer answer = Body(issuing);
             answer.status = 500;
             return answer;
         },
         {kNoVerdictFromStatus},
         {kBadStatus},
         {}},
        // Redirects are reported as the status they are, never followed.
        {"RedirectToFileAddress",
         [=] {
             Answer answer = Body(issuing);
             answer.status = 302;
             answer.headers = {{"Location", "file:///etc/passwd"}};
             return answer;
         },
         {kNoVerdictFromStatus},
         {kBadStatus},
         {}},
    };
    return cases;
}

void PrintTo(const HostileCase &hostile, std::ostream *out) { *out << hostile.name; }

class HostileServerTest : public RootOnlyTest, public ::testing::WithParamInterface<HostileCase> {
protected:
    ApiSandbox sandbox_;
};

TEST_P(HostileServerTest, ValidationSurvivesAndKeepsTheStoredKey) {
    const HostileCase &hostile = GetParam();
    sandbox_.StoreKey(kStoredKey);
    sandbox_.server().SetAnswer(hostile.answer());
    LogCapture log;
    char key[kKeySize];

    const Verdict verdict{KOVACloudServiceValidateApiKey(key), gErrorCode};

    EXPECT_NE(std::find(hostile.validation.begin(), hostile.validation.end(), verdict), hostile.validation.end())
        << "got (" << verdict.result << ", " << verdict.code << "), allowed " << Describe(hostile.validation);
    EXPECT_EQ(BufferText(key), kStoredKey);
    EXPECT_EQ(sandbox_.KeyFileText(), KeyLine(kStoredKey));
    ExpectNoLogLineContains(log, {kStoredKey, kOffered});
}

TEST_P(HostileServerTest, RegistrationStoresOnlyAUsableKeyAndExactlyWhatItReturns) {
    const HostileCase &hostile = GetParam();
    sandbox_.server().SetAnswer(hostile.answer());
    LogCapture log;
    char key[kKeySize];

    const Verdict verdict{KOVACloudServiceRegisterApiKey(key), gErrorCode};

    EXPECT_NE(std::find(hostile.registration.begin(), hostile.registration.end(), verdict),
              hostile.registration.end())
        << "got (" << verdict.result << ", " << verdict.code << "), allowed " << Describe(hostile.registration);
    const std::string returned = BufferText(key);
    if (verdict.result == 0) {
        if (hostile.storedOnSuccess) {
            EXPECT_EQ(returned, *hostile.storedOnSuccess);
        }
        // What was handed out is what a later read finds, byte for byte.
        EXPECT_EQ(sandbox_.KeyFileText(), KeyLine(returned));
        char again[kKeySize];
        EXPECT_EQ(KOVACloudServiceGetApiKey(again, 0), 0);
        EXPECT_EQ(BufferText(again), returned);
    } else {
        const std::optional<std::string> text = sandbox_.KeyFileText();
        EXPECT_TRUE(!text || text->empty()) << "a failed registration wrote \"" << *text << "\"";
    }
    ExpectNoLogLineContains(log, {kOffered});
}

INSTANTIATE_TEST_SUITE_P(Answers, HostileServerTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<HostileCase> &param) { return param.param.name; });

// Validation of a stored key and registration without one against a sandbox
// whose server cannot be trusted: both must fail as unsent with the curl
// code given (any, when 0), leaving the key file as it was.
void ExpectNothingSent(ApiSandbox &sandbox, int curlCode, bool registrationToo = true) {
    LogCapture log;
    char key[kKeySize];

    sandbox.StoreKey(kStoredKey);
    EXPECT_EQ(KOVACloudServiceValidateApiKey(key), 0);
    EXPECT_EQ(gErrorCode, CLOUD_ERR_SEND);
    EXPECT_EQ(sandbox.KeyFileText(), KeyLine(kStoredKey));

    if (registrationToo) {
        sandbox.root().Remove("etc/application_key.conf");
        EXPECT_EQ(KOVACloudServiceRegisterApiKey(key), -1);
        EXPECT_EQ(gErrorCode, CLOUD_ERR_SEND);
        const std::optional<std::string> text = sandbox.KeyFileText();
        EXPECT_TRUE(!text || text->empty());
    }

    const std::string line = "sedn request to api server, curl code: ";
    EXPECT_TRUE(curlCode == 0 ? log.Contains(line) : log.Contains(line + std::to_string(curlCode))) << log.Dump();
    ExpectNoLogLineContains(log, {kStoredKey});
}

// Servers that are wrong before any answer: each gets its own sandbox, whose
// configuration names that server.
class UntrustworthyServerKeyTest : public RootOnlyTest,
                                   public ::testing::WithParamInterface<UntrustworthyServer> {};

TEST_P(UntrustworthyServerKeyTest, ValidationAndRegistrationFailUnsentAndKeepTheKeyFile) {
    const UntrustworthyServer &untrustworthy = GetParam();
    if (untrustworthy.plainHttp()) {
        ApiSandbox sandbox;
        PlainHttpServer plain(Key("-plain"));
        sandbox.root().WriteFile("etc/kovainfo.conf", "cloudservice_apiauth_url=\"" + plain.host() + "\"\n");
        ExpectNothingSent(sandbox, untrustworthy.curlCode);
        EXPECT_EQ(plain.Hits(), 0);
        EXPECT_TRUE(sandbox.server().Requests().empty());
        return;
    }
    ApiSandbox sandbox(untrustworthy.ServerArguments());
    ExpectNothingSent(sandbox, untrustworthy.curlCode);
    EXPECT_TRUE(sandbox.server().Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, UntrustworthyServerKeyTest, ::testing::ValuesIn(UntrustworthyServers()),
                         [](const ::testing::TestParamInfo<UntrustworthyServer> &param) {
                             return param.param.name;
                         });

// Servers that misbehave after a handshake, or never complete one.
class UntrustworthyServerTest : public RootOnlyTest {};

TEST_F(UntrustworthyServerTest, RedirectToPlainHttpIsNeverFollowed) {
    ApiSandbox sandbox;
    PlainHttpServer plain(Key("-plain"));
    Answer answer = Body("{\"errno\":6}");
    answer.status = 307;  // would repeat the POST, key and all
    answer.headers = {{"Location", "http://" + plain.host() + "/api.php"}};
    sandbox.server().SetAnswer(answer);
    LogCapture log;
    char key[kKeySize];

    sandbox.StoreKey(kStoredKey);
    EXPECT_EQ(KOVACloudServiceValidateApiKey(key), 0);
    EXPECT_EQ(gErrorCode, CLOUD_ERR_HTTP_STATUS);
    sandbox.root().Remove("etc/application_key.conf");
    EXPECT_EQ(KOVACloudServiceRegisterApiKey(key), -1);
    EXPECT_EQ(gErrorCode, CLOUD_ERR_HTTP_STATUS);

    EXPECT_EQ(plain.Hits(), 0);
    EXPECT_EQ(sandbox.server().Requests().size(), 2u);
    const std::optional<std::string> text = sandbox.KeyFileText();
    EXPECT_TRUE(!text || text->empty());
    ExpectNoLogLineContains(log, {kStoredKey, kOffered});
}

// The two cases below wait out the library's 30-second limit.

TEST_F(UntrustworthyServerTest, AnswerTrickledPastTheTimeLimitWaitsOutTheTransferTimeOut) {
    ApiSandbox sandbox;
    Answer answer =
        Body("{\"errno\":6,\"key\":\"" + Key("-slow") + "\",\"pad\":\"" + std::string(40, 's') + "\"}");
    answer.chunkBytes = 1;
    answer.chunkDelayMs = 1000;
    sandbox.server().SetAnswer(answer);
    sandbox.StoreKey(kStoredKey);
    LogCapture log;
    char key[kKeySize];

    EXPECT_EQ(KOVACloudServiceValidateApiKey(key), 0);
    EXPECT_EQ(gErrorCode, CLOUD_ERR_SEND);
    EXPECT_EQ(BufferText(key), kStoredKey);
    EXPECT_EQ(sandbox.KeyFileText(), KeyLine(kStoredKey));
    ExpectNoLogLineContains(log, {kStoredKey, kOffered});
}

TEST_F(UntrustworthyServerTest, HandshakeThatNeverCompletesWaitsOutTheTransferTimeOut) {
    const TestCertificates &certs = SharedTestCertificates();
    ApiSandbox sandbox(
        {"--cert", certs.serverCert, "--key", certs.serverKey, "--listen", "127.0.0.1", "--stall-handshake"});
    ExpectNothingSent(sandbox, 0, false);
    EXPECT_TRUE(sandbox.server().Requests().empty());
}

}  // namespace
}  // namespace kova::test
