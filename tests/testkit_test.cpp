// SPDX-License-Identifier: MIT
// The server library's own pieces: the answer and record formats of the control ports, log escaping, loopback
// addresses.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/answer_json.h"
#include "testkit/https_server.h"

namespace {

using kova::testkit::Answer;
using kova::testkit::AnswerFromJson;
using kova::testkit::AnswerToJson;
using kova::testkit::RecordedRequest;

// Checks the testkit's conversions by calling them directly, with no server running. Answers and
// records go to JSON and back and must return unchanged, while malformed input must throw
// invalid_argument with a telling message. This function supplies the 256 byte values, NUL and
// invalid UTF-8 included, as the body for both round trips. The remaining tests are tables of
// input and expected output for log escaping and loopback addresses.
std::string EveryByte() {
    std::string bytes;
    // The counter is an int because an 8-bit type could not reach 256 to end the loop.
    for (int code = 0; code < 256; ++code)
        bytes.push_back(static_cast<char>(code));
    return bytes;
}

TEST(AnswerJson, CarriesEveryFieldAndEveryByteOfTheBody) {
    Answer sent;
    sent.status = 302;
    sent.body = EveryByte() + "{n}";
    sent.contentType = "";
    sent.delayMs = 250;
    sent.headers = {{"Location", "https://other.invalid/api.php"}, {"X-Twice", "a"}, {"X-Twice", "b"}};
    sent.action = Answer::Action::Close;
    sent.chunkBytes = 3;
    sent.chunkDelayMs = 7;
    sent.resetAfterBytes = 0;
    sent.numbered = true;
    sent.closeAfterAnswer = true;
    const Answer got = AnswerFromJson(AnswerToJson(sent));
    EXPECT_EQ(got.status, sent.status);
    EXPECT_EQ(got.body, sent.body);
    EXPECT_EQ(got.contentType, sent.contentType);
    EXPECT_EQ(got.delayMs, sent.delayMs);
    EXPECT_EQ(got.headers, sent.headers);
    EXPECT_EQ(got.action, sent.action);
    EXPECT_EQ(got.chunkBytes, sent.chunkBytes);
    EXPECT_EQ(got.chunkDelayMs, sent.chunkDelayMs);
    EXPECT_EQ(got.resetAfterBytes, sent.resetAfterBytes);
    EXPECT_EQ(got.numbered, sent.numbered);
    EXPECT_EQ(got.closeAfterAnswer, sent.closeAfterAnswer);

    // An empty message is the default answer: a successful API answer at once.
    const Answer defaults = AnswerFromJson("");
    EXPECT_EQ(defaults.status, 200);
    EXPECT_EQ(defaults.body, "{\"errno\":0}");
    EXPECT_EQ(defaults.contentType, "application/json");
    EXPECT_EQ(defaults.action, Answer::Action::Answer);
    EXPECT_EQ(defaults.resetAfterBytes, -1);
}

TEST(AnswerJson, RefusesWhatNoServerCouldSend) {
    struct Case {
        const char *json;
        const char *error;
    };
    const std::vector<Case> cases = {
        {"{", "invalid JSON"},
        {"[]", "must be a JSON object"},
        {R"({"colour":1})", "unknown field \"colour\""},
        {R"({"body":"a","bodyLatin1":"b"})", "not both"},
        {R"({"status":99})", "\"status\" must be an integer from 100 to 999"},
        {R"({"status":"200"})", "\"status\" must be an integer"},
        {R"({"delayMs":600001})", "\"delayMs\" must be an integer from 0 to 600000"},
        {R"({"action":"vanish"})", "\"action\" must be answer, no-answer or close"},
        {R"({"bodyLatin1":"\u0100"})", "a character above 255"},
        {R"({"contentType":"text/plain\r\nX-Injected: 1"})", "\"contentType\" must be one line"},
        {R"({"headers":[["Location"]]})", "[name, value] pairs"},
        {R"({"headers":[["Bad:Name","v"]]})", "a name and a one-line value"},
        {R"({"headers":[["X","a\nb"]]})", "a name and a one-line value"},
        {R"({"numbered":1})", "\"numbered\" must be true or false"},
        {R"({"status":200} {})", "invalid JSON"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        try {
            AnswerFromJson(c.json);
            // Reached only if the parser did not throw. An exception of another type passes the
            // handler below and fails the test as well.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument &error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
}

TEST(RecordsJson, CarriesEveryRequestInOrderWithItsExactBytes) {
    const std::vector<RecordedRequest> sent = {
        {"POST", "/api.php?x=1", "localhost:1", "agent/1.0", "application/x-www-form-urlencoded", EveryByte()},
        {"GET", "/", "", "", "", ""},
    };
    const std::vector<RecordedRequest> got = kova::testkit::RecordsFromJson(kova::testkit::RecordsToJson(sent));
    // Fatal on purpose: the loop below indexes got by the size of sent.
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].method, sent[i].method);
        EXPECT_EQ(got[i].path, sent[i].path);
        EXPECT_EQ(got[i].host, sent[i].host);
        EXPECT_EQ(got[i].userAgent, sent[i].userAgent);
        EXPECT_EQ(got[i].contentType, sent[i].contentType);
        EXPECT_EQ(got[i].body, sent[i].body);
    }
    // The records must form an array, so even an empty object is refused; the next line repeats
    // the one-byte limit for a record's body.
    EXPECT_THROW(kova::testkit::RecordsFromJson("{}"), std::invalid_argument);
    EXPECT_THROW(kova::testkit::RecordsFromJson(R"([{"body":"\u0100"}])"), std::invalid_argument);
}

TEST(LogEscaping, WritesControlBytesBrokenUtf8AndTheBackslashAsHex) {
    // The backslash itself becomes \x5c, so a logged text "\x0a" cannot be mistaken for an escaped
    // newline. The NUL case passes its length, 7, because a plain literal would end at the NUL. C2
    // 9B is well-formed UTF-8 but encodes the control character U+009B, so it is escaped, while
    // the ellipsis E2 80 A6 stays. That literal is split because "\x9B2" would read the 2 as part
    // of the hex escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain text: 1/2", "plain text: 1/2"},
        {"a\nforged: line", "a\\x0aforged: line"},
        {"\r\t\x1b[2J", "\\x0d\\x09\\x1b[2J"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
        {"back\\x0a", "back\\x5cx0a"},
        {"\xE2\x80\xA6 masked", "\xE2\x80\xA6 masked"},
        {"\xC2\x9B"
         "2J \xFF",
         "\\xc2\\x9b2J \\xff"},
    };
    for (const auto &[text, escaped] : cases) {
        EXPECT_EQ(kova::testkit::EscapeControl(text), escaped);
    }
}

TEST(LoopbackAddress, AcceptsOnlyNumericLoopbackAndPutsIpv6InBrackets) {
    struct Case {
        const char *address;
        bool loopback;
        const char *urlHost;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true, "127.0.0.1"},
        {"127.255.0.9", true, "127.255.0.9"},
        {"::1", true, "[::1]"},
        {"192.0.2.1", false, "192.0.2.1"},
        {"0.0.0.0", false, "0.0.0.0"},
        {"::", false, "[::]"},
        {"::ffff:127.0.0.1", false, "[::ffff:127.0.0.1]"},
        {"localhost", false, "localhost"},
        {"", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        sockaddr_storage storage{};
        socklen_t length = 0;
        EXPECT_EQ(kova::testkit::ParseLoopbackAddress(c.address, 443, storage, length), c.loopback);
        EXPECT_EQ(kova::testkit::UrlHost(c.address), c.urlHost);
    }
}

}  // namespace
