// SPDX-License-Identifier: MIT
// The plain-HTTP control port on 127.0.0.1 through which a test or a developer steers a running server.
#ifndef KOVA_TESTKIT_CONTROL_PORT_H
#define KOVA_TESTKIT_CONTROL_PORT_H

#include <httplib.h>

#include <cstdint>
#include <string>
#include <thread>

namespace kova::testkit {

// The header field that carries the control token.
inline constexpr char kTokenHeader[] = "Authorization";

// The field's value for a token.
std::string BearerValue(const std::string &token);

class ControlPort {
public:
    // Logs one line per request ("control METHOD PATH -> STATUS").
    ControlPort();
    ~ControlPort() { Stop(); }
    ControlPort(const ControlPort &) = delete;
    ControlPort &operator=(const ControlPort &) = delete;

    // Where the routes are added, before Start.
    httplib::Server &routes() { return server_; }

    // Every request must then carry "Authorization: Bearer TOKEN"; any other is
    // answered 401 with unauthorized as its text.
    void RequireToken(std::string token, std::string unauthorized);

    // Binds 127.0.0.1:port (0: a free one) and returns the port; throws
    // std::runtime_error with the reason.
    int Listen(uint16_t port);
    void Start();
    void Stop();

private:
    httplib::Server server_;
    std::thread thread_;
    std::string token_;
    std::string unauthorized_;
};

}  // namespace kova::testkit

#endif  // KOVA_TESTKIT_CONTROL_PORT_H
