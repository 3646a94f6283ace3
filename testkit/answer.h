// SPDX-License-Identifier: MIT
// What the loopback server answers to a request: a status, headers and body, or a failing server's behaviour.
#ifndef KOVA_TESTKIT_ANSWER_H
#define KOVA_TESTKIT_ANSWER_H

#include <string>
#include <utility>
#include <vector>

namespace kova::testkit {

// How the server answers a request. The defaults are a successful API answer.
struct Answer {
    int status = 200;
    std::string body = "{\"errno\":0}";            // any bytes
    std::string contentType = "application/json";  // empty: no Content-Type header
    int delayMs = 0;                               // waited before answering or closing
    // Further header fields of the answer, in this order (a Location, say).
    std::vector<std::pair<std::string, std::string>> headers;
    enum class Action {
        Answer,    // status, headers and body
        NoAnswer,  // keep the connection open and silent until the client gives up (at most 60 s)
        Close      // close the connection without answering
    } action = Action::Answer;
    // How the body goes out: in pieces of chunkBytes (0: at once) with
    // chunkDelayMs between them; or, with resetAfterBytes 0 or more, the header
    // and that many body bytes followed by a TCP reset.
    int chunkBytes = 0;
    int chunkDelayMs = 0;
    int resetAfterBytes = -1;
    // Every "{n}" in the body becomes the request's number (1-based), so that
    // each request gets an answer of its own; the handler applies it.
    bool numbered = false;
    // The answer says "Connection: close" and the connection ends after it,
    // whatever the request asked.
    bool closeAfterAnswer = false;
};

// The answer's action as the control messages and the logs name it.
const char *ActionName(Answer::Action action);

}  // namespace kova::testkit

#endif  // KOVA_TESTKIT_ANSWER_H
