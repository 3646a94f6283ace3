// SPDX-License-Identifier: MIT
// The servers the library must never send a request to: each one's set-up and the libcurl code the sender logs for
// it.
#ifndef KOVA_TESTS_SUPPORT_UNTRUSTWORTHY_SERVERS_H
#define KOVA_TESTS_SUPPORT_UNTRUSTWORTHY_SERVERS_H

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/plain_http_server.h"
#include "support/test_certs.h"
#include "support/test_server.h"

namespace kova::test {

struct UntrustworthyServer {
    std::string name;
    // What the HTTPS server program serves, from SharedTestCertificates(),
    // and its further arguments; without a certificate, a plain-HTTP server.
    std::string TestCertificates::*cert = nullptr;
    std::string TestCertificates::*key = nullptr;
    std::vector<std::string> extra;
    // The CURLcode in the sender's "curl code" line.
    int curlCode = 0;
    // The certificate is what cannot be trusted (not the protocol).
    bool certificateFault = false;

    bool plainHttp() const { return cert == nullptr; }
    // The HTTPS server program's arguments (an HTTPS server only).
    std::vector<std::string> ServerArguments() const;
};

// Every one, in a fixed order.
const std::vector<UntrustworthyServer> &UntrustworthyServers();

void PrintTo(const UntrustworthyServer &server, std::ostream *out);

// One of them running on the loopback interface, for a test's lifetime.
class RunningUntrustworthyServer {
public:
    explicit RunningUntrustworthyServer(const UntrustworthyServer &server);

    // The host text the library is given.
    std::string host() const;
    // How many requests reached it.
    std::size_t Received();

private:
    std::unique_ptr<HttpsTestServer> https_;
    std::unique_ptr<PlainHttpServer> plain_;
};

}  // namespace kova::test

#endif  // KOVA_TESTS_SUPPORT_UNTRUSTWORTHY_SERVERS_H
