// SPDX-License-Identifier: MIT
// Checks the debug log's text of an answer that could not be parsed: cut to its first 1,024 bytes, every key
// masked.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "json_answer.h"
#include "raw_answer_mask.h"

namespace kova::test {
namespace {

// What the log shows of an answer that could not be parsed: every value that
// the reader takes as the member "key" is masked, however the name is written
// and whatever surrounds its colon; other text stays as it was.
TEST(AnswerTest, TheRawDumpMasksWhatTheReaderTakesAsTheKey) {
    const struct {
        const char *what;
        std::string body;
        std::string logged;
    } cases[] = {
        {"comment before the colon", R"({"errno":0,"key"/**/:"SECRET-1)", R"({"errno":0,"key"/**/:"***)"},
        {"escaped name", R"({"k\u0065y":"SECRET-1)", R"({"k\u0065y":"***)"},
        {"name escaped whole, upper-case digits", R"({"\u006B\u0065\u0079":"SECRET-1",})",
         R"({"\u006B\u0065\u0079":"***",})"},
        {"escaped solidus", R"({"k\/ey":"x","\u006bey":"SECRET-1")", R"({"k\/ey":"x","\u006bey":"***")"},
        {"line comments around the colon", "{\"key\" // name\n : // value\r\"SECRET-1\" ,",
         "{\"key\" // name\\x0a : // value\\x0d\"***\" ,"},
        {"comments and space after the colon", R"({"key":/* a */ /* b */	"SECRET-1"})",
         R"({"key":/* a */ /* b */\x09"***"})"},
        {"escaped quote in the value", R"({"key":"SECRET\"-1","errmsg":"shown"})",
         R"({"key":"***","errmsg":"shown"})"},
        {"every duplicate", R"({"key":"SECRET-1","key":"SECRET-2")", R"({"key":"***","key":"***")"},
        {"nested", R"({"a":[{"key":"SECRET-1"}],"b":{"c":{"key" : "SECRET-2"}})",
         R"({"a":[{"key":"***"}],"b":{"c":{"key" : "***"}})"},
        {"a value that is no string", R"({"key":12345,"k":1)", R"({"key":***,"k":1)"},
        {"a value that is an array", R"({"key":["SECRET-1",{"x":"]"}],"errno":6,)", R"({"key":***,"errno":6,)"},
        {"unterminated comment before the value", R"({"key":/* "SECRET-1")", R"({"key":/* "SECRET-1")"},
        // Not the member "key": shown as it is.
        {"other names", R"({"keys":"shown","akey":"shown","KEY":"shown","k\u0065":"shown")",
         R"({"keys":"shown","akey":"shown","KEY":"shown","k\u0065":"shown")"},
        {"inside a string", R"({"errmsg":"\"key\":\"shown\"")", R"({"errmsg":"\"key\":\"shown\"")"},
        {"a name without a colon", R"(["key","shown"])", R"(["key","shown"])"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(RawAnswerForLog(c.body.data(), c.body.size()).get(), c.logged) << c.what;
    }

    // Whole documents in the same disguises: the reader takes their "key",
    // and the dump hides it all the same.
    for (const std::string body : {R"({"k\u0065y":"SECRET-1"})", R"({"\u006B\u0065\u0079" : "SECRET-1"})",
                                   R"({"key":/* a */ // b)"
                                   "\n"
                                   R"("SECRET-1"})",
                                   R"({"key":"decoy","key":"SECRET-1"})", R"({"a":{"k\u0065y":"SECRET-1"}})"}) {
        Json::Value value;
        ASSERT_TRUE(ParseAnswer(body, value)) << body;
        const Json::Value &key = value.isMember("a") ? value["a"]["key"] : value["key"];
        EXPECT_EQ(key.asString(), "SECRET-1") << body;
        EXPECT_EQ(RawAnswerForLog(body.data(), body.size()).get().find("SECRET"), std::string::npos) << body;
    }
}

TEST(AnswerTest, TheRawDumpShowsTheFirst1024BytesMaskedAndMarksTheCut) {
    const std::string mark = "\xE2\x80\xA6";
    const auto padded = [](const std::string &tail, size_t size) {
        const std::string head = "{\"pad\":\"";
        return head + std::string(size - head.size() - tail.size(), 'p') + tail;
    };
    const struct {
        const char *what;
        std::string body;
        std::string logged;
    } cases[] = {
        {"1024 bytes", padded("\"}", 1024), padded("\"}", 1024)},
        {"1025 bytes", padded("\"}", 1025), padded("\"}", 1025).substr(0, 1024) + mark},
        {"a key before the cut", padded("\",\"key\":\"SECRET-1\"}", 1024) + "tail",
         padded("\",\"key\":\"***\"}", 1024 - 8 + 3) + mark},
        {"the cut inside the key", padded("\",\"key\":\"SECRET-1", 1020) + "SECRET-1\"}",
         padded("\",\"key\":\"***", 1015) + mark},
        {"the cut inside the name", padded("\",\"ke", 1024) + "y\":\"SECRET-1\"}", padded("\",\"ke", 1024) + mark},
        // The cut counts the answer's bytes, the mask reads them unescaped,
        // and a character that the cut splits shows as its bytes.
        {"control bytes before the cut", "\x1b[2J" + padded("\"}", 1021) + "tail",
         "\\x1b[2J" + padded("\"}", 1021).substr(0, 1020) + mark},
        {"control bytes in the key", padded("\",\"key\":\"SE\x1b\r\nCRET\"}", 1024),
         padded("\",\"key\":\"***\"}", 1024 - 9 + 3)},
        {"the cut inside a character", padded("\xE2\x82\xAC", 1025), padded("", 1022) + "\\xe2\\x82" + mark},
    };
    for (const auto &c : cases) {
        const std::string logged = RawAnswerForLog(c.body.data(), c.body.size()).get();
        EXPECT_EQ(logged, c.logged) << c.what;
        EXPECT_EQ(logged.find("SECRET"), std::string::npos) << c.what;
    }
}

}  // namespace
}  // namespace kova::test
