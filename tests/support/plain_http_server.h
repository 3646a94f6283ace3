// SPDX-License-Identifier: MIT
// A plain-HTTP loopback listener that counts what reaches it, for checks that the library never talks without TLS.
#ifndef KOVA_TESTS_SUPPORT_PLAIN_HTTP_SERVER_H
#define KOVA_TESTS_SUPPORT_PLAIN_HTTP_SERVER_H

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace kova::test {

// Serves plain HTTP on 127.0.0.1 (a free port) in a thread of the test
// process. Every request it can parse is counted and answered with an API
// answer that issues key, so that a request that reached it could only go
// unnoticed by a test that forgot to count.
class PlainHttpServer {
public:
    explicit PlainHttpServer(const std::string &key = "sk-plain-text-9d41");
    ~PlainHttpServer();
    PlainHttpServer(const PlainHttpServer &) = delete;
    PlainHttpServer &operator=(const PlainHttpServer &) = delete;

    int port() const { return port_; }
    // "127.0.0.1:<port>".
    std::string host() const;
    // Requests served so far.
    int Hits() const { return hits_->load(); }

private:
    std::unique_ptr<httplib::Server> server_;
    std::shared_ptr<std::atomic<int>> hits_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace kova::test

#endif  // KOVA_TESTS_SUPPORT_PLAIN_HTTP_SERVER_H
