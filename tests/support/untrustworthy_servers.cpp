// SPDX-License-Identifier: MIT
// The servers the library must never send a request to, and how to run each one.
#include "support/untrustworthy_servers.h"

#include <curl/curl.h>

namespace kova::test {

// Lists the servers that a client has to refuse, each with the libcurl code expected for the
// refusal, and starts one from its row. A row names its certificate by pointers to
// TestCertificates members, so the table exists without any file being made; the paths are looked
// up when the arguments are put together. Whether a row has a certificate decides between the
// HTTPS and the plain-HTTP server.
std::vector<std::string> UntrustworthyServer::ServerArguments() const {
    const TestCertificates &certs = SharedTestCertificates();
    // Needs a row with cert and key set, because applying a null member pointer is undefined.
    std::vector<std::string> arguments = {"--cert", certs.*cert, "--key", certs.*key, "--listen", "127.0.0.1"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

const std::vector<UntrustworthyServer> &UntrustworthyServers() {
    using C = TestCertificates;
    static const std::vector<UntrustworthyServer> servers = {
        {"UntrustedAuthority", &C::untrustedCert, &C::untrustedKey, {}, CURLE_PEER_FAILED_VERIFICATION, true},
        {"AnotherHostsCertificate", &C::otherHostCert, &C::otherHostKey, {}, CURLE_PEER_FAILED_VERIFICATION, true},
        {"ExpiredCertificate", &C::expiredCert, &C::expiredKey, {}, CURLE_PEER_FAILED_VERIFICATION, true},
        // The right certificate, but a protocol too old to be offered.
        {"TlsOnePointOneAtMost",
         &C::serverCert,
         &C::serverKey,
         {"--tls-max", "1.1"},
         CURLE_SSL_CONNECT_ERROR,
         false},
        {"TlsOnePointZeroAtMost",
         &C::serverCert,
         &C::serverKey,
         {"--tls-max", "1.0"},
         CURLE_SSL_CONNECT_ERROR,
         false},
        {"PlainHttp", nullptr, nullptr, {}, CURLE_SSL_CONNECT_ERROR, false},
    };
    return servers;
}

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const UntrustworthyServer &server, std::ostream *out) { *out << server.name; }

RunningUntrustworthyServer::RunningUntrustworthyServer(const UntrustworthyServer &server) {
    // Exactly one of the two pointers gets set here; host and Received test plain_ and otherwise
    // use https_ unchecked.
    if (server.plainHttp()) {
        plain_ = std::make_unique<PlainHttpServer>();
    } else {
        https_ = std::make_unique<HttpsTestServer>(server.ServerArguments());
    }
}

std::string RunningUntrustworthyServer::host() const { return plain_ ? plain_->host() : https_->host(); }

std::size_t RunningUntrustworthyServer::Received() {
    return plain_ ? static_cast<std::size_t>(plain_->Hits()) : https_->Requests().size();
}

}  // namespace kova::test
