// SPDX-License-Identifier: MIT
// The plain-HTTP control port on 127.0.0.1 through which a test or a developer steers a running server.
#include "testkit/control_port.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "testkit/https_server.h"

namespace kova::testkit {

std::string BearerValue(const std::string &token) { return "Bearer " + token; }

ControlPort::ControlPort() {
    // One request per connection: a kept-alive worker would delay stopping.
    server_.set_keep_alive_max_count(1);
    server_.set_logger([](const httplib::Request &request, const httplib::Response &response) {
        LogLine("control " + request.method + " " + request.path + " -> " + std::to_string(response.status));
    });
}

void ControlPort::RequireToken(std::string token, std::string unauthorized) {
    token_ = std::move(token);
    unauthorized_ = std::move(unauthorized);
    server_.set_pre_routing_handler([this](const httplib::Request &request, httplib::Response &response) {
        const std::string expected = BearerValue(token_);
        const std::string given = request.get_header_value(kTokenHeader);
        // Compared in constant time: the answer's timing must not reveal how much of a guess was right.
        if (given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        response.status = 401;
        response.set_content(unauthorized_ + "\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
}

int ControlPort::Listen(uint16_t port) {
    errno = 0;
    const int bound =
        port == 0 ? server_.bind_to_any_port("127.0.0.1") : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound < 0) {
        const int error = errno;
        throw std::runtime_error("cannot bind the control port 127.0.0.1:" + std::to_string(port) +
                                 (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
    }
    return bound;
}

void ControlPort::Start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing to a server that has not started running yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the control server did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ControlPort::Stop() {
    if (!thread_.joinable()) {
        return;
    }
    server_.stop();
    thread_.join();
}

}  // namespace kova::testkit
