// SPDX-License-Identifier: MIT
// Fuzzes the reading of the API server's answers: parsing, the members that decide validation and registration,
// and the masked log form.
//
// Input: an answer body as the server might send it. The properties: nothing
// throws (an escaping exception ends the fuzzer as a crash); "errno" is only
// ever a number; a key is only ever a non-empty text free of control
// characters, so that it cannot split the key file's entry; and the styled
// form for the log, read back, holds no "key" member other than the mask.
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
    const std::string styled = kova::StyledAnswerForLog(answer);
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
