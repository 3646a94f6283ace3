// SPDX-License-Identifier: MIT
// Fuzzes the reading of the API server's answers: parsing, the members that decide validation and registration,
// and the masked log form.
//
// Input: an answer body as the server might send it. The properties: nothing
// throws (an escaping exception ends the fuzzer as a crash); "errno" is only
// ever a number; a key is only ever a non-empty text free of control
// characters, so that it cannot split the key file's entry; and the styled
// form for the log is printable text which, its \xNN escapes undone, reads
// back as JSON with no "key" member other than the mask.
#include <json/reader.h>
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "json_answer.h"

namespace {

using kova::fuzz::Require;

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The styled text with the log's escapes undone inside its strings, and
// checked to be printable throughout. The writer writes every backslash of
// a string as the start of a pair (\\\\, \\", \\n, \\uXXXX), so a backslash
// followed by x there is the log's escape. Comments, which the writer keeps
// as the server sent them, are left as they are: nothing in them is read.
std::string UndoLogEscapes(const std::string &logged) {
    enum class Place { kValue, kString, kLineComment, kBlockComment };
    Place place = Place::kValue;
    std::string text;
    for (std::size_t at = 0; at < logged.size(); ++at) {
        const char c = logged[at];
        const auto byte = static_cast<unsigned char>(c);
        Require(byte >= 0x20 || c == '\n' || c == '\t', "a control byte reached the log");
        Require(byte != 0x7f, "DEL reached the log");
        const char next = at + 1 < logged.size() ? logged[at + 1] : '\0';
        switch (place) {
            case Place::kValue:
                if (c == '"') {
                    place = Place::kString;
                } else if (c == '/' && next == '/') {
                    place = Place::kLineComment;
                } else if (c == '/' && next == '*') {
                    // Both characters at once: the star may not also end it.
                    place = Place::kBlockComment;
                    text += c;
                    text += next;
                    ++at;
                    continue;
                }
                break;
            case Place::kString:
                if (c == '"') {
                    place = Place::kValue;
                } else if (c == '\\') {
                    Require(next != '\0', "the log ends inside an escape");
                    if (next == 'x') {
                        Require(at + 3 < logged.size(), "a log escape cut short");
                        const int high = HexValue(logged[at + 2]);
                        const int low = HexValue(logged[at + 3]);
                        Require(high >= 0 && low >= 0, "a log escape without two hex digits");
                        text += static_cast<char>(high * 16 + low);
                        at += 3;
                        continue;
                    }
                    text += c;
                    text += next;
                    ++at;
                    continue;
                }
                break;
            case Place::kLineComment:
                if (c == '\n') {
                    place = Place::kValue;
                }
                break;
            case Place::kBlockComment:
                if (c == '*' && next == '/') {
                    place = Place::kValue;
                    text += c;
                    text += next;
                    ++at;
                    continue;
                }
                break;
        }
        text += c;
    }
    return text;
}

// Depth is bounded by the reader's own nesting limit, which ParseAnswer
// turns into a refusal, so the recursion here stays shallow.
void RequireKeysMasked(const Json::Value &value) {
    if (value.isObject()) {
        for (const std::string &name : value.getMemberNames()) {
            const Json::Value &member = value[name];
            if (name == "key") {
                Require(member.isString() && member.asString() == "***", "a key member escaped the mask");
            } else {
                RequireKeysMasked(member);
            }
        }
    } else if (value.isArray()) {
        for (const Json::Value &item : value) {
            RequireKeysMasked(item);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string body(reinterpret_cast<const char *>(data), size);
    Json::Value answer(Json::objectValue);
    if (!kova::ParseAnswer(body, answer)) {
        return 0;
    }

    const auto message = kova::AnswerErrorMessage(answer);
    const auto number = kova::AnswerErrorNumber(answer);
    const auto key = kova::AnswerKey(answer);
    if (!answer.isObject()) {
        Require(!message && !number && !key, "a member read from an answer that is not an object");
    }
    if (message) {
        Require(answer["errmsg"].isString(), "errmsg taken from a value that is not a text");
    }
    if (number) {
        const Json::Value &member = answer["errno"];
        Require(member.isNumeric() && !member.isBool(), "errno taken from a value that is not a number");
        Require(member.asDouble() == static_cast<double>(*number), "errno differs from the answer's number");
    }
    if (key) {
        Require(!key->empty(), "an empty key accepted");
        for (const char c : *key) {
            const auto byte = static_cast<unsigned char>(c);
            Require(byte >= 0x20 && byte != 0x7F, "a key with a control character accepted");
        }
        Require(answer["key"].asString() == *key, "key differs from the answer's key");
    }

    // The masked form is what reaches the log: read it back strictly.
    const std::string styled = UndoLogEscapes(kova::StyledAnswerForLog(answer).get());
    Json::CharReaderBuilder builder;
    // Above the parse's own nesting limit, so that the oracle never gives up
    // on an answer the library accepted.
    builder["stackLimit"] = 4096;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value logged;
    std::string errors;
    Require(reader->parse(styled.data(), styled.data() + styled.size(), &logged, &errors),
            "styled answer is not JSON");
    RequireKeysMasked(logged);
    return 0;
}
