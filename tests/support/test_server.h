// SPDX-License-Identifier: MIT
// Test fixture that runs kova_https_test_server as a child process and drives it through its control port.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/server_launcher.h"
#include "support/test_certs.h"
#include "testkit/answer_json.h"
#include "testkit/https_server.h"

namespace kova::test {

// How the server answers a request; the defaults are a successful API answer.
using Answer = kova::testkit::Answer;

// One request as the server received it.
using RecordedRequest = kova::testkit::RecordedRequest;

class HttpsTestServer {
public:
    // Serves certFile/keyFile on 127.0.0.1 with a free port. Waits at most 10 s
    // for the server to be ready; throws std::runtime_error on failure.
    HttpsTestServer(const std::string &certFile, const std::string &keyFile);
    // Runs the server program with exactly these arguments (and
    // --exit-when-stdout-closes, so that it never outlives the test process).
    explicit HttpsTestServer(const std::vector<std::string> &arguments);
    // Stops it: POST /shutdown, then SIGTERM, then SIGKILL, each wait bounded.
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer &) = delete;
    HttpsTestServer &operator=(const HttpsTestServer &) = delete;

    int port() const { return launcher_->port(); }
    int controlPort() const { return launcher_->controlPort(); }
    pid_t pid() const;
    // "localhost:<port>", the host text the library is given.
    std::string host() const;

    // The answer for every following request, until changed.
    void SetAnswer(const Answer &answer);
    // A one-shot answer; queued answers are used, in order, before the mode.
    void EnqueueAnswer(const Answer &answer);
    // Clears the queue and the records and goes back to the default answer.
    void Reset();
    // Every request so far, in arrival order.
    std::vector<RecordedRequest> Requests();
    // The TCP connections and TLS handshakes the server saw so far.
    kova::testkit::ConnectionCounts Connections();

private:
    std::unique_ptr<ServerLauncher> launcher_;
};

// Certificates for the whole test process, made once (thread-safe) in a
// temporary directory that is removed at exit.
const TestCertificates &SharedTestCertificates();

}  // namespace kova::test
