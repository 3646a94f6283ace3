// SPDX-License-Identifier: MIT
// One accepted TLS connection's reads, writes and waits, each bounded by a time limit and by the stop event.
#include "testkit/tls_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "testkit/log_line.h"

namespace kova::testkit {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Caps how long LingeringClose waits for a client that never closes its end.
constexpr int kLingerMs = 2'000;

}  // namespace

// Reads raw bytes off the socket, bypassing TLS, and leaves fd open. A limit of zero or less
// returns without reading.
void DrainUntilClosed(int fd, const StopEvent &stop, int limitMs) {
    const Clock::time_point deadline = Clock::now() + milliseconds(limitMs);
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    for (;;) {
        // Recomputed on each pass so that arriving data or signals can't extend the limit: 1500 ms
        // into a 2000 ms limit, the next poll gets at most 500.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // The stop event is tested before the socket, so a peer that keeps sending can't hold up a
        // stop.
        if (ready <= 0 || fds[1].revents != 0) {
            return;
        }
        char scratch[4096];
        if (::recv(fd, scratch, sizeof scratch, 0) <= 0) {
            return;
        }
    }
}

TlsStream::Wait TlsStream::WaitReadable(int timeoutMs) {
    // Bytes already decrypted inside the SSL object are invisible to poll; without this check the
    // wait could time out with data in hand.
    if (SSL_pending(ssl_) > 0) {
        return Wait::Ready;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    int ready;
    do {
        ready = ::poll(fds, 2, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return Wait::Failed;
    }
    if (fds[1].revents != 0) {
        return Wait::Stopped;
    }
    if (ready == 0) {
        return Wait::Timeout;
    }
    return Wait::Ready;  // readable, hung up or failed: SSL_read tells which
}

bool TlsStream::ReadSome(std::string &buffer, int timeoutMs) {
    if (WaitReadable(timeoutMs) != Wait::Ready) {
        return false;
    }
    char chunk[16 * 1024];
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) {
        return false;
    }
    // Reached only after a successful read, so a false return leaves buffer as it was.
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

// Empty data succeeds without touching the connection. After false, part of data may already have
// been sent.
bool TlsStream::WriteAll(const std::string &data) {
    size_t written = 0;
    while (written < data.size()) {
        // The cap keeps the length within SSL_write's int: 2.5 MiB goes out as 1, 1 and 0.5 MiB if
        // each write is complete.
        const int chunk = static_cast<int>(std::min<size_t>(data.size() - written, 1 << 20));
        const int n = SSL_write(ssl_, data.data() + written, chunk);
        if (n <= 0) {
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

bool TlsStream::Sleep(int delayMs) {
    // Without a delay the stop event is not consulted, so the result is true even during a stop.
    if (delayMs <= 0) {
        return true;
    }
    pollfd stopFd{stop_.fd(), POLLIN, 0};
    const Clock::time_point deadline = Clock::now() + milliseconds(delayMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return true;
        }
        const int ready = ::poll(&stopFd, 1, static_cast<int>(left));
        if (ready > 0) {
            return false;
        }
        // An interrupted poll goes round again for the time left; other errors end the sleep as a
        // stop would.
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

void TlsStream::HoldSilently() {
    const Clock::time_point deadline = Clock::now() + milliseconds(kNoAnswerLimitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            LogLine("https no-answer limit reached, closing");
            return;
        }
        if (WaitReadable(static_cast<int>(left)) != Wait::Ready) {
            return;
        }
        char scratch[4096];
        // Reading through TLS rather than recv lets the client's close_notify end the hold.
        if (SSL_read(ssl_, scratch, sizeof scratch) <= 0) {
            return;
        }
    }
}

// Closing a socket with unread input would send a reset that could overtake
// the close_notify and turn the client's "empty reply" into a receive error.
void TlsStream::LingeringClose() {
    // Has to precede the FIN, after which close_notify could no longer be sent.
    SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
    DrainUntilClosed(fd_, stop_, kLingerMs);
}

}  // namespace kova::testkit
