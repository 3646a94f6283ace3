// SPDX-License-Identifier: MIT
// JSON text in and out with jsoncpp, the same way for every control message, state file and ready line.
#ifndef KOVA_TESTKIT_JSON_TEXT_H
#define KOVA_TESTKIT_JSON_TEXT_H

#include <json/value.h>

#include <string>

namespace kova::testkit {

// One line, no indentation, UTF-8 as it is.
std::string WriteCompactJson(const Json::Value &value);

// Strict JSON (no comments, one value, nothing after it); throws
// std::invalid_argument with jsoncpp's account of what is wrong.
Json::Value ParseStrictJson(const std::string &text);

}  // namespace kova::testkit

#endif  // KOVA_TESTKIT_JSON_TEXT_H
