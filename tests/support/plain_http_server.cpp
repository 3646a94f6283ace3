// SPDX-License-Identifier: MIT
// Runs the counting plain-HTTP listener on cpp-httplib.
#include "support/plain_http_server.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace kova::test {

// Answers GET and POST requests on a loopback port from a worker thread and counts the ones it
// handles. The constructor registers the handlers, binds, starts the thread and waits until the
// server runs, so a finished object already accepts requests. The destructor stops the server
// before joining, since the thread returns only once listening ends.
PlainHttpServer::PlainHttpServer(const std::string &key)
    : server_(std::make_unique<httplib::Server>()), hits_(std::make_shared<std::atomic<int>>(0)) {
    const std::string body = "{\"errno\":0,\"key\":\"" + key + "\"}";
    auto hits = hits_;
    const auto answer = [hits, body](const httplib::Request &, httplib::Response &response) {
        ++*hits;
        response.set_content(body, "application/json");
    };
    server_->Get(".*", answer);
    server_->Post(".*", answer);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("cannot bind a plain HTTP port on 127.0.0.1");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing to a server that is not running yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            server_->stop();
            // The destructor does not run when a constructor throws, and destroying a joinable
            // std::thread ends the program, so join first.
            thread_.join();
            throw std::runtime_error("the plain HTTP server did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

PlainHttpServer::~PlainHttpServer() {
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string PlainHttpServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace kova::test
