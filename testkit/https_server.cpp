// SPDX-License-Identifier: MIT
// A loopback HTTPS/1.1 server on OpenSSL, one thread per connection, whose answers may also misbehave as a failing
// server would.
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
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "printable_text.h"

namespace kova::testkit {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kMaxConnections = 64;
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
constexpr int kIdleTimeoutMs = 30'000;  // a kept-alive connection waiting for its next request
constexpr int kIoTimeoutMs = 10'000;    // the handshake and the rest of a started request
constexpr int kNoAnswerLimitMs = 60'000;
constexpr int kLingerMs = 2'000;
constexpr int kResetPauseMs = 100;

std::string gLogName = "server";

std::string OpenSslErrors() {
    std::string text;
    for (unsigned long error = ERR_get_error(); error != 0; error = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(error, buffer, sizeof buffer);
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    return text.empty() ? "no OpenSSL error" : text;
}

[[noreturn]] void FailErrno(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Reads and drops what the peer sends until it closes, the server stops or
// limitMs pass.
void DrainUntilClosed(int fd, const StopEvent &stop, int limitMs) {
    const Clock::time_point deadline = Clock::now() + milliseconds(limitMs);
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return;
        const int ready = ::poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || fds[1].revents != 0)
            return;
        char scratch[4096];
        if (::recv(fd, scratch, sizeof scratch, 0) <= 0)
            return;
    }
}

// ---------------------------------------------------------------------------
// HTTP over one TLS connection

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Trim(const std::string &text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return "";
    const size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

bool HasToken(const std::string &list, const std::string &token) {
    std::istringstream items(Lower(list));
    std::string item;
    while (std::getline(items, item, ',')) {
        if (Trim(item) == token)
            return true;
    }
    return false;
}

std::optional<size_t> ParseSize(const std::string &text, int base) {
    if (text.empty() || text.size() > 16)
        return std::nullopt;
    size_t value = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return std::nullopt;
        value = value * static_cast<size_t>(base) + static_cast<size_t>(digit);
    }
    return value;
}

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
            return "Status";
    }
}

// A request the server refuses to read on; answered with status and closed.
struct BadRequest {
    int status;
    std::string reason;
};

class Connection {
public:
    Connection(int fd, SSL *ssl, const StopEvent &stop) : fd_(fd), ssl_(ssl), stop_(stop) {}

    // Serves requests until the client leaves, an answer closes, or the server stops.
    void Serve(const Handler &handler) {
        while (!stop_.IsSet()) {
            HttpRequest request;
            std::optional<BadRequest> bad;
            if (!ReadRequest(request, bad)) {
                if (bad) {
                    LogLine("https bad request: " + bad->reason + " -> " + std::to_string(bad->status));
                    Answer refusal;
                    refusal.status = bad->status;
                    refusal.body = bad->reason + "\n";
                    refusal.contentType = "text/plain";
                    if (WriteAnswer(request, refusal, false))
                        LingeringClose();
                }
                return;
            }
            const Answer answer = handler(request);
            if (!Respond(request, answer))
                return;
        }
    }

private:
    enum class Wait { Ready, Timeout, Stopped, Failed };

    Wait WaitReadable(int timeoutMs) {
        if (SSL_pending(ssl_) > 0)
            return Wait::Ready;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        int ready;
        do {
            ready = ::poll(fds, 2, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0)
            return Wait::Failed;
        if (fds[1].revents != 0)
            return Wait::Stopped;
        if (ready == 0)
            return Wait::Timeout;
        return Wait::Ready;  // readable, hung up or failed: SSL_read tells which
    }

    bool ReadSome(std::string &buffer, int timeoutMs) {
        if (WaitReadable(timeoutMs) != Wait::Ready)
            return false;
        char chunk[16 * 1024];
        const int n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }

    // Makes buffer_ hold at least size bytes.
    bool Fill(size_t size) {
        while (buffer_.size() < size) {
            if (!ReadSome(buffer_, kIoTimeoutMs))
                return false;
        }
        return true;
    }

    // Finds the CRLF that ends the line starting at from, reading more as needed.
    std::optional<size_t> FindLineEnd(size_t from, size_t limit, std::optional<BadRequest> &bad) {
        for (;;) {
            const size_t end = buffer_.find("\r\n", from);
            if (end != std::string::npos)
                return end;
            if (buffer_.size() - from > limit) {
                bad = BadRequest{400, "line too long"};
                return std::nullopt;
            }
            if (!ReadSome(buffer_, kIoTimeoutMs))
                return std::nullopt;
        }
    }

    bool ReadRequest(HttpRequest &request, std::optional<BadRequest> &bad) {
        size_t headerEnd;
        for (bool first = true;; first = false) {
            headerEnd = buffer_.find("\r\n\r\n");
            if (headerEnd != std::string::npos)
                break;
            if (buffer_.size() > kMaxHeaderBytes) {
                bad = BadRequest{431, "request header too large"};
                return false;
            }
            if (!ReadSome(buffer_, first && buffer_.empty() ? kIdleTimeoutMs : kIoTimeoutMs))
                return false;
        }
        if (!ParseHead(buffer_.substr(0, headerEnd), request, bad))
            return false;
        size_t position = headerEnd + 4;

        const std::string transferEncoding = Lower(Trim(request.Header("transfer-encoding")));
        const bool continueExpected = HasToken(request.Header("expect"), "100-continue");
        if (!transferEncoding.empty()) {
            if (transferEncoding != "chunked") {
                bad = BadRequest{501, "unsupported transfer coding " + transferEncoding};
                return false;
            }
            if (continueExpected && buffer_.size() == position && !WriteAll("HTTP/1.1 100 Continue\r\n\r\n"))
                return false;
            if (!ReadChunkedBody(position, request.body, bad))
                return false;
        } else if (request.HasHeader("content-length")) {
            const std::optional<size_t> length = ParseSize(Trim(request.Header("content-length")), 10);
            if (!length) {
                bad = BadRequest{400, "invalid Content-Length"};
                return false;
            }
            if (*length > kMaxBodyBytes) {
                bad = BadRequest{413, "body too large"};
                return false;
            }
            if (continueExpected && *length > 0 && buffer_.size() < position + *length &&
                !WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) {
                return false;
            }
            if (!Fill(position + *length))
                return false;
            request.body = buffer_.substr(position, *length);
            position += *length;
        }
        buffer_.erase(0, position);  // what remains is the start of a pipelined request
        return true;
    }

    bool ParseHead(const std::string &head, HttpRequest &request, std::optional<BadRequest> &bad) {
        std::istringstream lines(head);
        std::string line;
        std::getline(lines, line);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream requestLine(line);
        std::string extra;
        if (!(requestLine >> request.method >> request.target >> request.version) || (requestLine >> extra)) {
            bad = BadRequest{400, "malformed request line"};
            return false;
        }
        if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") {
            bad = BadRequest{505, "unsupported version " + request.version};
            return false;
        }
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const size_t colon = line.find(':');
            if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') {
                bad = BadRequest{400, "malformed header line"};
                return false;
            }
            request.headers.emplace_back(Lower(line.substr(0, colon)), Trim(line.substr(colon + 1)));
        }
        return true;
    }

    bool ReadChunkedBody(size_t &position, std::string &body, std::optional<BadRequest> &bad) {
        for (;;) {
            const std::optional<size_t> lineEnd = FindLineEnd(position, 1024, bad);
            if (!lineEnd)
                return false;
            std::string sizeText = buffer_.substr(position, *lineEnd - position);
            sizeText = Trim(sizeText.substr(0, sizeText.find(';')));
            const std::optional<size_t> size = ParseSize(sizeText, 16);
            if (!size) {
                bad = BadRequest{400, "invalid chunk size"};
                return false;
            }
            position = *lineEnd + 2;
            if (*size == 0)
                break;
            if (body.size() + *size > kMaxBodyBytes) {
                bad = BadRequest{413, "body too large"};
                return false;
            }
            if (!Fill(position + *size + 2))
                return false;
            if (buffer_.compare(position + *size, 2, "\r\n") != 0) {
                bad = BadRequest{400, "chunk not followed by CRLF"};
                return false;
            }
            body.append(buffer_, position, *size);
            position += *size + 2;
        }
        for (;;) {  // trailer fields, ignored, up to the empty line
            const std::optional<size_t> lineEnd = FindLineEnd(position, kMaxHeaderBytes, bad);
            if (!lineEnd)
                return false;
            const bool last = *lineEnd == position;
            position = *lineEnd + 2;
            if (last)
                return true;
        }
    }

    bool WriteAll(const std::string &data) {
        size_t written = 0;
        while (written < data.size()) {
            const int chunk = static_cast<int>(std::min<size_t>(data.size() - written, 1 << 20));
            const int n = SSL_write(ssl_, data.data() + written, chunk);
            if (n <= 0)
                return false;
            written += static_cast<size_t>(n);
        }
        return true;
    }

    bool WriteAnswer(const HttpRequest &request, const Answer &answer, bool keepAlive) {
        const bool bodyAllowed = answer.status >= 200 && answer.status != 204 && answer.status != 304;
        std::string response =
            "HTTP/1.1 " + std::to_string(answer.status) + " " + ReasonPhrase(answer.status) + "\r\n";
        for (const auto &[name, value] : answer.headers)
            response += name + ": " + value + "\r\n";
        if (bodyAllowed) {
            if (!answer.contentType.empty())
                response += "Content-Type: " + answer.contentType + "\r\n";
            response += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
        }
        response += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        const bool sendBody = bodyAllowed && request.method != "HEAD";
        if (answer.resetAfterBytes >= 0) {
            // Part of the body, then a reset in place of the rest.
            const size_t sent = std::min(answer.body.size(), static_cast<size_t>(answer.resetAfterBytes));
            if (!WriteAll(response + (sendBody ? answer.body.substr(0, sent) : std::string())))
                return false;
            Sleep(kResetPauseMs);  // lets the bytes reach the client before the reset
            const linger abort{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            return false;
        }
        if (answer.chunkBytes <= 0 || !sendBody) {
            if (sendBody)
                response += answer.body;
            return WriteAll(response);
        }
        if (!WriteAll(response))
            return false;
        const size_t piece = static_cast<size_t>(answer.chunkBytes);
        for (size_t at = 0; at < answer.body.size(); at += piece) {
            if (at > 0 && !Sleep(answer.chunkDelayMs))
                return false;
            if (!WriteAll(answer.body.substr(at, piece)))
                return false;
        }
        return true;
    }

    // Waits for the delay; false when the server stops meanwhile.
    bool Sleep(int delayMs) {
        if (delayMs <= 0)
            return true;
        pollfd stopFd{stop_.fd(), POLLIN, 0};
        const Clock::time_point deadline = Clock::now() + milliseconds(delayMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return true;
            const int ready = ::poll(&stopFd, 1, static_cast<int>(left));
            if (ready > 0)
                return false;
            if (ready < 0 && errno != EINTR)
                return false;
        }
    }

    // Holds the connection without writing until the client leaves, the server
    // stops or the limit passes; whatever the client still sends is dropped.
    void HoldSilently() {
        const Clock::time_point deadline = Clock::now() + milliseconds(kNoAnswerLimitMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                LogLine("https no-answer limit reached, closing");
                return;
            }
            if (WaitReadable(static_cast<int>(left)) != Wait::Ready)
                return;
            char scratch[4096];
            if (SSL_read(ssl_, scratch, sizeof scratch) <= 0)
                return;
        }
    }

    // close_notify, then FIN, then reading until the client closes: closing a
    // socket with unread input would send a reset that could overtake the
    // close_notify and turn the client's "empty reply" into a receive error.
    void LingeringClose() {
        SSL_shutdown(ssl_);
        ::shutdown(fd_, SHUT_WR);
        DrainUntilClosed(fd_, stop_, kLingerMs);
    }

    // Carries out the answer; true when the connection stays open for another request.
    bool Respond(const HttpRequest &request, const Answer &answer) {
        if (answer.action == Answer::Action::NoAnswer) {
            HoldSilently();
            return false;
        }
        if (!Sleep(answer.delayMs))
            return false;
        if (answer.action == Answer::Action::Close) {
            LingeringClose();
            return false;
        }
        const bool keepAlive = request.KeepAlive();
        if (!WriteAnswer(request, answer, keepAlive))
            return false;
        if (!keepAlive)
            LingeringClose();
        return keepAlive;
    }

    int fd_;
    SSL *ssl_;
    const StopEvent &stop_;
    std::string buffer_;
};

// ---------------------------------------------------------------------------
// The TLS listener

int SelectHttp11(SSL *, const unsigned char **out, unsigned char *outLength, const unsigned char *in,
                 unsigned int inLength, void *) {
    static constexpr unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
    for (unsigned int i = 0; i < inLength;) {
        const unsigned int length = in[i];
        if (i + 1 + length > inLength)
            break;
        if (length == sizeof kHttp11 && std::memcmp(in + i + 1, kHttp11, sizeof kHttp11) == 0) {
            *out = in + i + 1;
            *outLength = static_cast<unsigned char>(length);
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + length;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

// maxVersion 0 leaves the highest protocol to OpenSSL. A maximum below TLS
// 1.2 also lowers the minimum and the security level, which would otherwise
// forbid those protocols on the server side before any client is asked.
SslContextOwner MakeTlsContext(const std::string &certFile, const std::string &keyFile, int maxVersion) {
    SslContextOwner ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx)
        throw std::runtime_error("SSL_CTX_new: " + OpenSslErrors());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    if (maxVersion != 0) {
        if (maxVersion < TLS1_2_VERSION) {
            SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
            SSL_CTX_set_security_level(ctx.get(), 0);
            SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
        }
        SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
    }
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1) {
        throw std::runtime_error("cannot load certificate " + certFile + ": " + OpenSslErrors());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("cannot load key " + keyFile + ": " + OpenSslErrors());
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
        throw std::runtime_error("key " + keyFile + " does not match " + certFile);
    }
    // Clients offering HTTP/2 are told to speak HTTP/1.1, the only thing served here.
    SSL_CTX_set_alpn_select_cb(ctx.get(), SelectHttp11, nullptr);
    return ctx;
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
        if (listener_.get() < 0)
            FailErrno("socket");
        const int on = 1;
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(listener_.get(), reinterpret_cast<const sockaddr *>(&storage), length) != 0) {
            FailErrno("cannot bind " + address + ":" + std::to_string(port));
        }
        if (::listen(listener_.get(), 128) != 0)
            FailErrno("listen");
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
        if (listener_.get() < 0 || !ctx_)
            throw std::logic_error("the HTTPS server starts after Listen and UseCertificate");
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }

    // Ends every connection and joins every thread; the stop event must be set.
    void Stop() {
        slotFree_.notify_all();
        if (acceptor_.joinable())
            acceptor_.join();
        std::list<Worker> workers;
        {
            // Wakes reads and writes blocked inside OpenSSL.
            std::lock_guard<std::mutex> lock(mutex_);
            for (const int fd : open_)
                ::shutdown(fd, SHUT_RDWR);
            workers.swap(workers_);
        }
        for (Worker &worker : workers)
            worker.thread.join();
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
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0) {
                LogLine(std::string("poll on the listener failed: ") + std::strerror(errno));
                return;
            }
            if (fds[1].revents != 0)
                return;
            UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.get() < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
                    std::this_thread::sleep_for(milliseconds(50));
                continue;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            ReapLocked();
            // Further clients wait in the listen backlog until a connection ends.
            slotFree_.wait(lock, [this] { return stop_.IsSet() || open_.size() < kMaxConnections; });
            if (stop_.IsSet())
                return;
            const int fd = client.release();
            open_.insert(fd);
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
        Connection connection(fd, ssl.get(), stop_);
        connection.Serve(handler_);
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
};

}  // namespace

void SetLogName(const std::string &name) { gLogName = name; }

std::string EscapeControl(const std::string &text) { return kova::PrintableText(text, kova::kEscapeBackslash); }

void LogLine(const std::string &line) {
    const std::string text = gLogName + ": " + EscapeControl(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

const char *ActionName(Answer::Action action) {
    switch (action) {
        case Answer::Action::Answer:
            return "answer";
        case Answer::Action::NoAnswer:
            return "no-answer";
        case Answer::Action::Close:
            return "close";
    }
    return "answer";
}

StopEvent::StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_.get() < 0)
        FailErrno("eventfd");
}

void StopEvent::Set() {
    stopped_ = true;
    const uint64_t one = 1;
    if (::write(fd_.get(), &one, sizeof one) < 0 && errno != EAGAIN)
        LogLine("cannot signal the stop event");
}

std::string HttpRequest::Header(const std::string &lowerName) const {
    for (const auto &[name, value] : headers) {
        if (name == lowerName)
            return value;
    }
    return "";
}

bool HttpRequest::HasHeader(const std::string &lowerName) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto &header) { return header.first == lowerName; });
}

bool HttpRequest::KeepAlive() const {
    const std::string connection = Header("connection");
    if (version == "HTTP/1.0")
        return HasToken(connection, "keep-alive");
    return !HasToken(connection, "close");
}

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

}  // namespace kova::testkit
