// SPDX-License-Identifier: MIT
// An answer as one JSON object, the form in which a control port is told how to answer.
#ifndef KOVA_TESTKIT_ANSWER_JSON_H
#define KOVA_TESTKIT_ANSWER_JSON_H

#include <string>

#include "testkit/https_server.h"

namespace kova::testkit {

// {"status":200,"bodyLatin1":"...","contentType":"...","delayMs":0,
//  "action":"answer|no-answer|close","headers":[["Name","value"]],
//  "chunkBytes":0,"chunkDelayMs":0,"resetAfterBytes":-1,"numbered":false}
// The body travels as "bodyLatin1", one character per byte (codes 0-255);
// members at their defaults may be left out.
std::string AnswerToJson(const Answer& answer);

// The inverse: omitted members take the defaults, and "body" (UTF-8 text
// taken as it is) may stand in place of "bodyLatin1". Throws
// std::invalid_argument saying what is wrong.
Answer AnswerFromJson(const std::string& text);

}  // namespace kova::testkit

#endif  // KOVA_TESTKIT_ANSWER_JSON_H
