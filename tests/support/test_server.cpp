// SPDX-License-Identifier: MIT
// The HTTPS test server for a test: its answers, its records, and a failure when it does not stop cleanly.
#include "support/test_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "testkit/answer_json.h"
#include "testkit/json_text.h"

namespace kova::test {

// Runs the HTTPS server program through a ServerLauncher and turns each call that sets answers or
// reads records into one JSON exchange on its control port. Both constructors end in creating the
// launcher, and the destructor stops the child through it and reports a bad stop as a test
// failure. The second half makes one certificate set per process on first use, in a temporary
// directory owned by a static object.
HttpsTestServer::HttpsTestServer(const std::string &certFile, const std::string &keyFile)
    : HttpsTestServer(std::vector<std::string>{"--cert", certFile, "--key", keyFile, "--listen", "127.0.0.1"}) {}

// A throw while the launcher is created leaves no HttpsTestServer behind, so the destructor does
// not run with an empty launcher_.
HttpsTestServer::HttpsTestServer(const std::vector<std::string> &arguments)
    : launcher_(std::make_unique<ServerLauncher>(KOVA_TEST_SERVER_PATH, arguments)) {}

HttpsTestServer::~HttpsTestServer() {
    // Stop hands back its problem as text, empty after a clean stop. A destructor must not throw,
    // so the text becomes a non-fatal test failure.
    const std::string problem = launcher_->Stop();
    if (!problem.empty()) {
        ADD_FAILURE() << "the HTTPS test server did not stop cleanly on /shutdown: " << problem;
    }
}

pid_t HttpsTestServer::pid() const { return launcher_->pid(); }

std::string HttpsTestServer::host() const { return "localhost:" + std::to_string(port()); }

void HttpsTestServer::SetAnswer(const Answer &answer) {
    launcher_->Control("POST", "/mode", testkit::AnswerToJson(answer));
}

void HttpsTestServer::EnqueueAnswer(const Answer &answer) {
    launcher_->Control("POST", "/enqueue", testkit::AnswerToJson(answer));
}

void HttpsTestServer::Reset() { launcher_->Control("POST", "/reset", "{}"); }

std::vector<RecordedRequest> HttpsTestServer::Requests() {
    // The parser reports a malformed reply as invalid_argument. It is rethrown as runtime_error,
    // the type the constructor documents for server trouble, with the control path added.
    try {
        return testkit::RecordsFromJson(launcher_->Control("GET", "/requests", ""));
    } catch (const std::invalid_argument &error) {
        throw std::runtime_error(std::string("test server control /requests: ") + error.what());
    }
}

kova::testkit::ConnectionCounts HttpsTestServer::Connections() {
    const std::string text = launcher_->Control("GET", "/connections", "");
    Json::Value value;
    try {
        value = testkit::ParseStrictJson(text);
    } catch (const std::invalid_argument &error) {
        throw std::runtime_error(std::string("test server control /connections: ") + error.what());
    }
    kova::testkit::ConnectionCounts counts;
    counts.accepted = value["accepted"].asUInt64();
    counts.fullHandshakes = value["fullHandshakes"].asUInt64();
    counts.resumed = value["resumed"].asUInt64();
    counts.open = value["open"].asUInt64();
    return counts;
}

namespace {

class SharedCertificateDirectory {
public:
    SharedCertificateDirectory() : owner_(::getpid()) {
        const char *tmp = std::getenv("TMPDIR");
        // mkdtemp replaces the XXXXXX in place, so this must be a writable string, and afterwards
        // it holds the real directory name. An unset or empty TMPDIR falls back to /tmp.
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kova-test-certs-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        }
        dir_ = pattern;
        try {
            certificates_ = CreateTestCertificates(dir_);
        } catch (...) {
            // The destructor does not run for an object whose constructor throws, so a
            // half-written directory has to be removed here.
            Remove();
            throw;
        }
    }
    ~SharedCertificateDirectory() { Remove(); }
    SharedCertificateDirectory(const SharedCertificateDirectory &) = delete;
    SharedCertificateDirectory &operator=(const SharedCertificateDirectory &) = delete;

    const TestCertificates &certificates() const { return certificates_; }

private:
    void Remove() noexcept {
        // A forked child that exits normally must not take the parent's files with it.
        if (::getpid() != owner_) {
            return;
        }
        // The error_code overload keeps a failed removal from throwing, which would end the
        // process in this noexcept function.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    pid_t owner_;
    std::string dir_;
    TestCertificates certificates_;
};

}  // namespace

const TestCertificates &SharedTestCertificates() {
    // The first caller builds the set and concurrent callers wait for it. If building throws, the
    // next call tries again.
    static const SharedCertificateDirectory shared;
    return shared.certificates();
}

}  // namespace kova::test
