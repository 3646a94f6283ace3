// SPDX-License-Identifier: MIT
// Checks the reading of the server's answers: parsing, the typed members, and the masked dumps for the log.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "json_answer.h"
#include "support/parsed_json.h"

namespace kova::test {
namespace {

// Feeds short JSON texts to the answer readers and compares what each one gives back. In most
// tests Parsed turns the text into a Json::Value first, so a typed reader is judged on the value
// alone, and a member of the wrong kind, a missing member or a root that is no object must all end
// as an empty optional. The dump tests look at the text meant for the log, and the last test hands
// raw text to ParseAnswer itself.
TEST(AnswerTest, ErrnoCountsOnlyAsAnIntegralNumberWithin64Bits) {
    // 4294967302 is 2^32 + 6, so a reader that cut it to 32 bits would give 6.
    // 18446744073709551615 is 2^64 - 1, which would wrap to -1 in a signed 64-bit number.
    const struct {
        const char *answer;
        std::optional<std::int64_t> number;
    } cases[] = {
        {"{\"errno\":6}", 6},
        {"{\"errno\":6.0}", 6},
        {"{\"errno\":-1}", -1},
        {"{\"errno\":4294967302}", INT64_C(4294967302)},
        {"{\"errno\":6.5}", std::nullopt},
        {"{\"errno\":1e300}", std::nullopt},
        {"{\"errno\":18446744073709551615}", std::nullopt},
        {"{\"errno\":\"6\"}", std::nullopt},
        {"{\"errno\":true}", std::nullopt},
        {"{\"errno\":null}", std::nullopt},
        {"{\"errno\":[6]}", std::nullopt},
        {"{}", std::nullopt},
        {"[6]", std::nullopt},
        {"6", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(AnswerErrorNumber(Parsed(c.answer)), c.number) << c.answer;
    }
}

TEST(AnswerTest, KeyCountsOnlyAsANonEmptyPrintableString) {
    const struct {
        const char *answer;
        std::optional<std::string> key;
    } cases[] = {
        {"{\"key\":\"abc-123\"}", "abc-123"},
        {"{\"key\":\"cl\u00e9-1\"}", "cl\xc3\xa9-1"},
        {"{\"key\":\"\"}", std::nullopt},
        {"{\"key\":\"abc\\ndef\"}", std::nullopt},
        {"{\"key\":\"abc\\u007f\"}", std::nullopt},
        {"{\"key\":\"\\tabc\"}", std::nullopt},
        // A C1 control, and bytes that are no UTF-8, sent raw or escaped.
        {"{\"key\":\"abc\\u009bdef\"}", std::nullopt},
        {"{\"key\":\"abc\xc2\x9b\"}", std::nullopt},
        {"{\"key\":\"abc\xff\xfe\"}", std::nullopt},
        {"{\"key\":\"abc\xc3\"}", std::nullopt},
        {"{\"key\":123}", std::nullopt},
        {"{\"key\":null}", std::nullopt},
        {"[{\"key\":\"abc\"}]", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(AnswerKey(Parsed(c.answer)), c.key) << c.answer;
    }
}

TEST(AnswerTest, ErrmsgCountsOnlyAsAString) {
    EXPECT_EQ(AnswerErrorMessage(Parsed("{\"errmsg\":\"invalid key\"}")),
              std::optional<std::string>("invalid key"));
    EXPECT_EQ(AnswerErrorMessage(Parsed("{\"errmsg\":5}")), std::nullopt);
    // The root here is a bare JSON string that spells the member's name; looking up a member in it
    // without checking the type would make JsonCpp throw.
    EXPECT_EQ(AnswerErrorMessage(Parsed("\"errmsg\"")), std::nullopt);
}

TEST(AnswerTest, TheStyledDumpMasksEveryKey) {
    const Json::Value answer = Parsed(
        "{\"key\":\"secret-1\",\"errno\":3,\"nested\":{\"key\":\"secret-2\"},\"list\":[{\"key\":[\"secret-3\"]}]"
        "}");

    const std::string dump = StyledAnswerForLog(answer);

    EXPECT_EQ(dump.find("secret"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"key\" : \"***\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"errno\" : 3"), std::string::npos) << dump;
    // Masking must not reach the caller's value, whose key is still needed after logging.
    EXPECT_EQ(answer["key"].asString(), "secret-1");
}

// The writer escapes control characters in strings itself but for DEL, and
// passes broken UTF-8 on as U+FFFD; its own line breaks and tabs stay.
TEST(AnswerTest, TheStyledDumpShowsNoControlByteButItsOwnLayout) {
    // \xff is a raw byte that is not valid UTF-8, and one DEL sits in a member name, so names are
    // covered as well as values.
    const Json::Value answer = Parsed("{\"errmsg\":\"a\\u001b\\r\\n\\u007f\\u009b\xff\",\"del\x7f\":1}");

    const std::string dump = StyledAnswerForLog(answer);

    EXPECT_EQ(dump, "{\n\t\"del\\x7f\" : 1,\n\t\"errmsg\" : \"a\\u001b\\r\\n\\x7f\\u009b\\ufffd\"\n}\n");
}

TEST(AnswerTest, ParsingGivesUpOnDeepNestingWithoutThrowing) {
    Json::Value value;
    bool parsed = true;
    // JsonCpp throws once nesting passes its stack limit, so ParseAnswer has to turn that into a
    // false result.
    EXPECT_NO_THROW(parsed = ParseAnswer(std::string(100000, '[') + std::string(100000, ']'), value));
    EXPECT_FALSE(parsed);
    EXPECT_TRUE(ParseAnswer("{\"errno\":0} // trailing comment", value));
    EXPECT_EQ(value["errno"].asInt(), 0);
}

}  // namespace
}  // namespace kova::test
