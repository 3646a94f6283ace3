// SPDX-License-Identifier: MIT
// Creates the set of TLS certificates that the HTTPS transport tests serve and verify against.
#pragma once

#include <string>

namespace kova::test {

// Paths of the files written by CreateTestCertificates, all inside dir.
struct TestCertificates {
    std::string dir;
    std::string caFile;           // ca.pem: the trusted test CA
    std::string serverCert;       // server.pem: localhost and 127.0.0.1, signed by ca.pem
    std::string serverKey;        // server.key
    std::string otherHostCert;    // otherhost.pem: only DNS:other.invalid, signed by ca.pem
    std::string otherHostKey;     // otherhost.key
    std::string untrustedCaFile;  // untrusted-ca.pem: a second CA that tests do not trust
    std::string untrustedCert;    // untrusted.pem: localhost and 127.0.0.1, signed by untrusted-ca.pem
    std::string untrustedKey;     // untrusted.key
    std::string expiredCert;      // expired.pem: localhost and 127.0.0.1, signed by ca.pem, notAfter in the past
    std::string expiredKey;       // expired.key
};

// Writes a fresh certificate set (new keys every call) into dir, creating it
// if needed. Key files get mode 0600. Throws std::runtime_error on failure.
TestCertificates CreateTestCertificates(const std::string &dir);

}  // namespace kova::test
