// SPDX-License-Identifier: MIT
// Reading the API server's JSON answers without letting jsoncpp throw.
#ifndef KOVA_SRC_JSON_ANSWER_H
#define KOVA_SRC_JSON_ANSWER_H

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kova {

// Parses text into value with Json::Reader, collecting comments. false when
// the text is not JSON or the reader gives up (for instance on deep nesting).
bool ParseAnswer(const std::string &text, Json::Value &value);

// The members the key life cycle reads, each only in the shape it can use;
// an answer that is not an object has none of them.
// "errmsg": a string.
std::optional<std::string> AnswerErrorMessage(const Json::Value &answer);
// "errno": an integral number within 64 bits (6 and 6.0 alike).
std::optional<std::int64_t> AnswerErrorNumber(const Json::Value &answer);
// "key": a non-empty string without control characters, which could split
// the key file's entry.
std::optional<std::string> AnswerKey(const Json::Value &answer);

// The answer in jsoncpp's styled form for the debug log, with the value of
// every "key" member masked: an answer may carry a key.
std::string StyledAnswerForLog(const Json::Value &answer);

// The raw text of an answer that could not be parsed, for the debug log, with
// the string after every "key" member name masked: the text may still carry
// a key (a truncated answer, or one the reader had no memory left to parse).
std::string RawAnswerForLog(const std::string &text);

}  // namespace kova

#endif  // KOVA_SRC_JSON_ANSWER_H
