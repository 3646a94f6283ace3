// SPDX-License-Identifier: MIT
// Writes an answer the way the answer asks: whole, delayed, trickled, cut by a reset, never, or not at all.
#include "testkit/answer_writer.h"

#include <sys/socket.h>

#include <algorithm>
#include <string>

namespace kova::testkit {
namespace {

// Sends an Answer over a TlsStream in the manner its fields ask for. Respond chooses by the
// action: it holds the connection without a word, or waits out the delay and then closes or calls
// WriteAnswer. WriteAnswer builds the head as one string and sends the body with it, in timed
// pieces, or in part before a reset. False from either means that the connection is finished, and
// it passes from WriteAnswer through Respond to the caller.
constexpr int kResetPauseMs = 100;

const char *ReasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        default:
            // AnswerFromJson admits every status from 100 to 999, so those without a phrase here
            // still get a complete status line.
            return "Status";
    }
}

}  // namespace

const char *ActionName(Answer::Action action) {
    switch (action) {
        case Answer::Action::Answer:
            return "answer";
        case Answer::Action::NoAnswer:
            return "no-answer";
        case Answer::Action::Close:
            return "close";
    }
    // Reached only by a value outside the enumerators. With no default case above, compilers can
    // warn when a new action is not handled.
    return "answer";
}

bool WriteAnswer(TlsStream &stream, const HttpRequest &request, const Answer &answer, bool keepAlive) {
    // HTTP gives 1xx, 204 and 304 responses no body, so for them answer.body is ignored and the
    // type and length lines are left out.
    const bool bodyAllowed = answer.status >= 200 && answer.status != 204 && answer.status != 304;
    std::string response =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + ReasonPhrase(answer.status) + "\r\n";
    for (const auto &[name, value] : answer.headers) {
        response += name + ": " + value + "\r\n";
    }
    if (bodyAllowed) {
        if (!answer.contentType.empty()) {
            response += "Content-Type: " + answer.contentType + "\r\n";
        }
        // Counts the whole body even when less is sent. With 10 bytes and resetAfterBytes 4 the
        // client is promised 10 and gets 4; for HEAD it learns the length a GET would have.
        response += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    }
    response += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    const bool sendBody = bodyAllowed && request.method != "HEAD";
    if (answer.resetAfterBytes >= 0) {
        // Part of the body, then a reset in place of the rest.
        const size_t sent = std::min(answer.body.size(), static_cast<size_t>(answer.resetAfterBytes));
        if (!stream.WriteAll(response + (sendBody ? answer.body.substr(0, sent) : std::string()))) {
            return false;
        }
        stream.Sleep(kResetPauseMs);  // lets the bytes reach the client before the reset
        // Lingering switched on with a time of zero makes the later close of the socket send a
        // reset instead of an orderly end. The option closes nothing by itself.
        const linger abort{1, 0};
        ::setsockopt(stream.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return false;
    }
    // Without pieces to send, head and body go out in a single write.
    if (answer.chunkBytes <= 0 || !sendBody) {
        if (sendBody) {
            response += answer.body;
        }
        return stream.WriteAll(response);
    }
    if (!stream.WriteAll(response)) {
        return false;
    }
    const size_t piece = static_cast<size_t>(answer.chunkBytes);
    // A body of 10 bytes with chunkBytes 4 goes out as 4, 4 and 2 bytes from offsets 0, 4 and 8,
    // with two pauses between them; substr shortens the last piece.
    for (size_t at = 0; at < answer.body.size(); at += piece) {
        if (at > 0 && !stream.Sleep(answer.chunkDelayMs)) {
            return false;
        }
        if (!stream.WriteAll(answer.body.substr(at, piece))) {
            return false;
        }
    }
    return true;
}

bool Respond(TlsStream &stream, const HttpRequest &request, const Answer &answer) {
    if (answer.action == Answer::Action::NoAnswer) {
        stream.HoldSilently();
        return false;
    }
    if (!stream.Sleep(answer.delayMs)) {
        return false;
    }
    if (answer.action == Answer::Action::Close) {
        stream.LingeringClose();
        return false;
    }
    const bool keepAlive = request.KeepAlive() && !answer.closeAfterAnswer;
    if (!WriteAnswer(stream, request, answer, keepAlive)) {
        return false;
    }
    if (!keepAlive) {
        stream.LingeringClose();
    }
    return keepAlive;
}

}  // namespace kova::testkit
