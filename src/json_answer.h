// SPDX-License-Identifier: MIT
// Reading the API server's JSON answers without letting jsoncpp throw.
#ifndef KOVA_SRC_JSON_ANSWER_H
#define KOVA_SRC_JSON_ANSWER_H

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "secret_memory.h"

namespace kova {

// Parses the text from begin to end into value with Json::Reader, collecting
// comments, without copying it. false when the text is not JSON or the
// reader gives up (for instance on deep nesting).
bool ParseAnswer(const char *begin, const char *end, Json::Value &value);
bool ParseAnswer(const std::string &text, Json::Value &value);

// Overwrites the text of every string in value's tree (the values, not the
// member names), so that none stays in memory once the tree is released.
void WipeStrings(Json::Value &value);

// An answer document that wipes its strings when it goes out of scope.
class WipedAnswer : public Json::Value {
public:
    WipedAnswer() : Json::Value(Json::objectValue) {}
    // A deep copy of other, wiped in its turn.
    explicit WipedAnswer(const Json::Value &other) : Json::Value(other) {}
    ~WipedAnswer() { WipeStrings(*this); }
    WipedAnswer(const WipedAnswer &) = delete;
    WipedAnswer &operator=(const WipedAnswer &) = delete;
};

// The members the key life cycle reads, each only in the shape it can use;
// an answer that is not an object has none of them.
// "errmsg": a string.
std::optional<std::string> AnswerErrorMessage(const Json::Value &answer);
// "errno": an integral number within 64 bits (6 and 6.0 alike).
std::optional<std::int64_t> AnswerErrorNumber(const Json::Value &answer);
// "key": a non-empty string that is printable text (no control byte, C1
// included, and well-formed UTF-8), which could otherwise split the key
// file's entry or act on a terminal that shows it.
std::optional<std::string> AnswerKey(const Json::Value &answer);

// The answer in jsoncpp's styled form for the debug log, with the value of
// every "key" member masked: an answer may carry a key. The text is wiped
// when the result goes out of scope.
WipedString StyledAnswerForLog(const Json::Value &answer);

}  // namespace kova

#endif  // KOVA_SRC_JSON_ANSWER_H
