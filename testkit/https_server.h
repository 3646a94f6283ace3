// SPDX-License-Identifier: MIT
// A loopback HTTPS/1.1 server on OpenSSL, one thread per connection, whose answers may also misbehave as a failing
// server would.
#ifndef KOVA_TESTKIT_HTTPS_SERVER_H
#define KOVA_TESTKIT_HTTPS_SERVER_H

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "testkit/answer.h"
#include "testkit/http_request.h"
#include "testkit/log_line.h"
#include "testkit/stop_event.h"

namespace kova::testkit {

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

// What the server saw of its clients' connections so far.
struct ConnectionCounts {
    std::uint64_t accepted = 0;        // TCP connections accepted
    std::uint64_t fullHandshakes = 0;  // TLS handshakes that made a new session
    std::uint64_t resumed = 0;         // TLS handshakes that resumed one
    std::uint64_t open = 0;            // connections not yet ended
};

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
    // Thread-safe.
    ConnectionCounts Counts() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kova::testkit

#endif  // KOVA_TESTKIT_HTTPS_SERVER_H
