// SPDX-License-Identifier: MIT
// The loopback HTTPS/1.1 server's listener: it accepts on a loopback address, one thread per connection.
//
// The HTTPS side is written on OpenSSL's SSL API and plain sockets rather
// than on cpp-httplib (which the control ports use), because a library
// server cannot produce what a failing peer does: close a connection before
// any status line, hold one silent and notice when the client gives up, send
// part of a body and then a TCP reset, trickle a body in timed pieces, or
// accept a connection and never answer its handshake.
#include "testkit/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "testkit/answer_writer.h"
#include "testkit/tls_context.h"
#include "testkit/tls_stream.h"
#include "unique_fd.h"

namespace kova::testkit {
namespace {

using std::chrono::milliseconds;

constexpr size_t kMaxConnections = 64;

[[noreturn]] void FailErrno(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Serves the requests of one connection until the client leaves, an answer
// closes, or the server stops.
void ServeRequests(TlsStream &stream, const Handler &handler) {
    RequestReader reader(stream);
    while (!stream.Stopped()) {
        HttpRequest request;
        std::optional<BadRequest> bad;
        if (!reader.Read(request, bad)) {
            if (bad) {
                LogLine("https bad request: " + bad->reason + " -> " + std::to_string(bad->status));
                Answer refusal;
                refusal.status = bad->status;
                refusal.body = bad->reason + "\n";
                refusal.contentType = "text/plain";
                if (WriteAnswer(stream, request, refusal, false)) {
                    stream.LingeringClose();
                }
            }
            return;
        }
        const Answer answer = handler(request);
        if (!Respond(stream, request, answer)) {
            return;
        }
    }
}

class Listener {
public:
    Listener(Handler handler, StopEvent &stop) : handler_(std::move(handler)), stop_(stop) {}
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    ~Listener() {
        stop_.Set();
        Stop();
    }

    // Binds and listens; returns the port.
    int Listen(const std::string &address, uint16_t port) {
        sockaddr_storage storage;
        socklen_t length = 0;
        if (!ParseLoopbackAddress(address, port, storage, length)) {
            throw std::runtime_error("refusing to listen on " + address +
                                     ": only numeric loopback addresses are allowed");
        }
        listener_ = UniqueFd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (listener_.get() < 0) {
            FailErrno("socket");
        }
        const int on = 1;
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(listener_.get(), reinterpret_cast<const sockaddr *>(&storage), length) != 0) {
            FailErrno("cannot bind " + address + ":" + std::to_string(port));
        }
        if (::listen(listener_.get(), 128) != 0) {
            FailErrno("listen");
        }
        socklen_t boundLength = sizeof storage;
        if (::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&storage), &boundLength) != 0) {
            FailErrno("getsockname");
        }
        return storage.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in *>(&storage)->sin_port)
                                            : ntohs(reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_port);
    }

    void UseCertificate(const std::string &certFile, const std::string &keyFile, const TlsOptions &options) {
        ctx_ = MakeTlsContext(certFile, keyFile, options.maxVersion);
        stallHandshake_ = options.stallHandshake;
    }

    void Start() {
        if (listener_.get() < 0 || !ctx_) {
            throw std::logic_error("the HTTPS server starts after Listen and UseCertificate");
        }
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }

    // Ends every connection and joins every thread; the stop event must be set.
    void Stop() {
        slotFree_.notify_all();
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        std::list<Worker> workers;
        {
            // Wakes reads and writes blocked inside OpenSSL.
            std::lock_guard<std::mutex> lock(mutex_);
            for (const int fd : open_) {
                ::shutdown(fd, SHUT_RDWR);
            }
            workers.swap(workers_);
        }
        for (Worker &worker : workers) {
            worker.thread.join();
        }
    }

    ConnectionCounts Counts() {
        ConnectionCounts counts;
        counts.accepted = accepted_;
        counts.fullHandshakes = fullHandshakes_;
        counts.resumed = resumed_;
        std::lock_guard<std::mutex> lock(mutex_);
        counts.open = open_.size();
        return counts;
    }

private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void AcceptLoop() {
        for (;;) {
            pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);  // the stop event ends the wait
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0) {
                LogLine(std::string("poll on the listener failed: ") + std::strerror(errno));
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.get() < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
                    std::this_thread::sleep_for(milliseconds(50));
                }
                continue;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            ReapLocked();
            // Further clients wait in the listen backlog until a connection ends.
            slotFree_.wait(lock, [this] { return stop_.IsSet() || open_.size() < kMaxConnections; });
            if (stop_.IsSet()) {
                return;
            }
            const int fd = client.release();
            open_.insert(fd);
            ++accepted_;
            Worker &worker = workers_.emplace_back();
            worker.thread = std::thread([this, fd, &worker] {
                ServeConnection(fd);
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    open_.erase(fd);
                    ::close(fd);  // under the lock, so that Stop never shuts down a reused number
                }
                worker.done = true;
                slotFree_.notify_all();
            });
        }
    }

    void ReapLocked() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void ServeConnection(int fd) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Bounds every blocking read and write inside OpenSSL, the handshake included.
        timeval timeout{kIoTimeoutMs / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (stallHandshake_) {
            LogLine("https holding a connection without a handshake");
            // What the client sends (its ClientHello) is read and dropped.
            DrainUntilClosed(fd, stop_, kNoAnswerLimitMs);
            return;
        }
        SslOwner ssl(SSL_new(ctx_.get()));
        if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
            LogLine("cannot set up TLS: " + OpenSslErrors());
            return;
        }
        if (SSL_accept(ssl.get()) != 1) {
            LogLine("https TLS handshake failed: " + OpenSslErrors());
            return;
        }
        ++(SSL_session_reused(ssl.get()) == 1 ? resumed_ : fullHandshakes_);
        TlsStream stream(fd, ssl.get(), stop_);
        ServeRequests(stream, handler_);
        ERR_clear_error();
    }

    Handler handler_;
    StopEvent &stop_;
    SslContextOwner ctx_;
    bool stallHandshake_ = false;
    UniqueFd listener_;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable slotFree_;
    std::set<int> open_;
    std::list<Worker> workers_;
    std::atomic<std::uint64_t> accepted_{0};
    std::atomic<std::uint64_t> fullHandshakes_{0};
    std::atomic<std::uint64_t> resumed_{0};
};

}  // namespace

bool ParseLoopbackAddress(const std::string &address, uint16_t port, sockaddr_storage &storage,
                          socklen_t &length) {
    std::memset(&storage, 0, sizeof storage);
    sockaddr_in ipv4{};
    if (::inet_pton(AF_INET, address.c_str(), &ipv4.sin_addr) == 1) {
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(port);
        std::memcpy(&storage, &ipv4, sizeof ipv4);
        length = sizeof ipv4;
        return (ntohl(ipv4.sin_addr.s_addr) >> 24) == 127;
    }
    sockaddr_in6 ipv6{};
    if (::inet_pton(AF_INET6, address.c_str(), &ipv6.sin6_addr) == 1) {
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(port);
        std::memcpy(&storage, &ipv6, sizeof ipv6);
        length = sizeof ipv6;
        return IN6_IS_ADDR_LOOPBACK(&ipv6.sin6_addr);
    }
    return false;
}

std::string UrlHost(const std::string &address) {
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

struct HttpsServer::Impl {
    Impl(Handler handler, StopEvent &stop) : listener(std::move(handler), stop) {}
    Listener listener;
};

HttpsServer::HttpsServer(Handler handler, StopEvent &stop)
    : impl_(std::make_unique<Impl>(std::move(handler), stop)) {}

HttpsServer::~HttpsServer() = default;

int HttpsServer::Listen(const std::string &address, uint16_t port) {
    return impl_->listener.Listen(address, port);
}

void HttpsServer::UseCertificate(const std::string &certFile, const std::string &keyFile,
                                 const TlsOptions &options) {
    impl_->listener.UseCertificate(certFile, keyFile, options);
}

void HttpsServer::Start() { impl_->listener.Start(); }

void HttpsServer::Stop() { impl_->listener.Stop(); }

ConnectionCounts HttpsServer::Counts() const { return impl_->listener.Counts(); }

}  // namespace kova::testkit
