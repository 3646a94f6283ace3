// SPDX-License-Identifier: MIT
// A loopback HTTPS/1.1 server on OpenSSL, one thread per connection, whose answers may also misbehave as a failing
// server would.
#ifndef KOVA_TESTKIT_HTTPS_SERVER_H
#define KOVA_TESTKIT_HTTPS_SERVER_H

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "owners.h"

namespace kova::testkit {

// The program name that starts every log line; set once, before any thread starts.
void SetLogName(const std::string &name);

// One line on stderr, "NAME: line", written in one call so that lines of
// parallel connections never interleave. Control bytes, broken UTF-8 and
// the backslash are written as \xNN (EscapeControl), so that text a client
// sent can never start a line of its own.
void LogLine(const std::string &line);

// The line with its control bytes (C1 included), broken UTF-8 and
// backslashes written as \xNN.
std::string EscapeControl(const std::string &text);

// An eventfd that stays readable once set, so every poll that includes it wakes.
class StopEvent {
public:
    StopEvent();
    void Set();
    bool IsSet() const { return stopped_; }
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
    std::atomic<bool> stopped_{false};
};

struct HttpRequest {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    std::string Header(const std::string &lowerName) const;
    bool HasHeader(const std::string &lowerName) const;
    bool KeepAlive() const;
};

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
};

// The answer's action as the control messages and the logs name it.
const char *ActionName(Answer::Action action);

// Called on the connection's thread, for every request, possibly on many
// threads at once.
using Handler = std::function<Answer(const HttpRequest &)>;

// How the TLS side behaves.
struct TlsOptions {
    int maxVersion = 0;           // an OpenSSL TLS1_x_VERSION; 0: OpenSSL's highest
    bool stallHandshake = false;  // accept connections but never answer the handshake
};

// A numeric loopback address (127.0.0.0/8 or ::1) with its port; false for
// anything else.
bool ParseLoopbackAddress(const std::string &address, uint16_t port, sockaddr_storage &storage, socklen_t &length);

// The address as the host part of a URL: an IPv6 address in brackets.
std::string UrlHost(const std::string &address);

class HttpsServer {
public:
    HttpsServer(Handler handler, StopEvent &stop);
    // Sets the stop event and joins every thread.
    ~HttpsServer();
    HttpsServer(const HttpsServer &) = delete;
    HttpsServer &operator=(const HttpsServer &) = delete;

    // Binds a numeric loopback address (port 0: a free one) and returns the
    // port; throws std::runtime_error (std::system_error with the reason).
    int Listen(const std::string &address, uint16_t port);
    // Loads the certificate chain and its key; throws std::runtime_error.
    void UseCertificate(const std::string &certFile, const std::string &keyFile, const TlsOptions &options = {});
    // Accepts connections; Listen and UseCertificate come first.
    void Start();
    // Ends every connection and joins every thread; the stop event must be set.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kova::testkit

#endif  // KOVA_TESTKIT_HTTPS_SERVER_H
