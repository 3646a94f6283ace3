// SPDX-License-Identifier: MIT
// Writes an answer the way the answer asks: whole, delayed, trickled, cut by a reset, never, or not at all.
#ifndef KOVA_TESTKIT_ANSWER_WRITER_H
#define KOVA_TESTKIT_ANSWER_WRITER_H

#include "testkit/answer.h"
#include "testkit/http_request.h"
#include "testkit/tls_stream.h"

namespace kova::testkit {

// The status line, headers and body (when the status and method allow one);
// false when the connection cannot carry on (a write failed, or the answer
// ended in a reset).
bool WriteAnswer(TlsStream &stream, const HttpRequest &request, const Answer &answer, bool keepAlive);

// Carries out the answer's action; true when the connection stays open for
// another request.
bool Respond(TlsStream &stream, const HttpRequest &request, const Answer &answer);

}  // namespace kova::testkit

#endif  // KOVA_TESTKIT_ANSWER_WRITER_H
