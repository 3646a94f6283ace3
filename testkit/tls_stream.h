// SPDX-License-Identifier: MIT
// One accepted TLS connection's reads, writes and waits, each bounded by a time limit and by the stop event.
#ifndef KOVA_TESTKIT_TLS_STREAM_H
#define KOVA_TESTKIT_TLS_STREAM_H

#include <openssl/ssl.h>

#include <string>

#include "testkit/stop_event.h"

namespace kova::testkit {

constexpr int kIdleTimeoutMs = 30'000;  // a kept-alive connection waiting for its next request
constexpr int kIoTimeoutMs = 10'000;    // the handshake and the rest of a started request
constexpr int kNoAnswerLimitMs = 60'000;

// Reads and drops what the peer sends until it closes, the server stops or
// limitMs pass.
void DrainUntilClosed(int fd, const StopEvent &stop, int limitMs);

class TlsStream {
public:
    TlsStream(int fd, SSL *ssl, const StopEvent &stop) : fd_(fd), ssl_(ssl), stop_(stop) {}

    int fd() const { return fd_; }
    bool Stopped() const { return stop_.IsSet(); }

    // Appends what one read gives; false when the peer closed, the read
    // failed, the server stops or timeoutMs pass first.
    bool ReadSome(std::string &buffer, int timeoutMs);
    bool WriteAll(const std::string &data);
    // Waits for the delay; false when the server stops meanwhile.
    bool Sleep(int delayMs);
    // Holds the connection without writing until the client leaves, the server
    // stops or the limit passes; whatever the client still sends is dropped.
    void HoldSilently();
    // close_notify, then FIN, then reading until the client closes.
    void LingeringClose();

private:
    enum class Wait { Ready, Timeout, Stopped, Failed };
    Wait WaitReadable(int timeoutMs);

    int fd_;
    SSL *ssl_;
    const StopEvent &stop_;
};

}  // namespace kova::testkit

#endif  // KOVA_TESTKIT_TLS_STREAM_H
