// SPDX-License-Identifier: MIT
// Answers and received requests as JSON, the form in which a control port is told how to answer and tells what it
// was asked.
#ifndef KOVA_TESTKIT_ANSWER_JSON_H
#define KOVA_TESTKIT_ANSWER_JSON_H

#include <string>
#include <vector>

#include "testkit/https_server.h"

namespace kova::testkit {

// {"status":200,"bodyLatin1":"...","contentType":"...","delayMs":0,
//  "action":"answer|no-answer|close","headers":[["Name","value"]],
//  "chunkBytes":0,"chunkDelayMs":0,"resetAfterBytes":-1,"numbered":false}
// The body travels as "bodyLatin1", one character per byte (codes 0-255);
// members at their defaults may be left out.
std::string AnswerToJson(const Answer &answer);

// The inverse: omitted members take the defaults, and "body" (UTF-8 text
// taken as it is) may stand in place of "bodyLatin1". Throws
// std::invalid_argument saying what is wrong.
Answer AnswerFromJson(const std::string &text);

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string path;  // the request target, query included
    std::string host;  // the Host header
    std::string userAgent;
    std::string contentType;
    std::string body;  // the exact bytes
};

// [{"method","path","host","userAgent","contentType","body"}], each body one
// character per byte (codes 0-255).
std::string RecordsToJson(const std::vector<RecordedRequest> &records);

// The inverse; throws std::invalid_argument.
std::vector<RecordedRequest> RecordsFromJson(const std::string &text);

}  // namespace kova::testkit

#endif  // KOVA_TESTKIT_ANSWER_JSON_H
