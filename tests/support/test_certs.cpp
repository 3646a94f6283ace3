// SPDX-License-Identifier: MIT
// Generates the test CA, server and deliberately broken certificates with OpenSSL.
#include "support/test_certs.h"

#include <openssl/err.h>

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "testkit/certificate_maker.h"

namespace kova::test {

using kova::certs::CertificateRequest;
using kova::certs::Issuer;
using kova::certs::kDay;

namespace {

constexpr char kOrganization[] = "Kova test";

}  // namespace

TestCertificates CreateTestCertificates(const std::string &dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        throw std::runtime_error("test certificates: cannot create " + dir + ": " + error.message());
    }

    TestCertificates certs;
    certs.dir = dir;
    certs.caFile = dir + "/ca.pem";
    certs.serverCert = dir + "/server.pem";
    certs.serverKey = dir + "/server.key";
    certs.otherHostCert = dir + "/otherhost.pem";
    certs.otherHostKey = dir + "/otherhost.key";
    certs.untrustedCaFile = dir + "/untrusted-ca.pem";
    certs.untrustedCert = dir + "/untrusted.pem";
    certs.untrustedKey = dir + "/untrusted.key";
    certs.expiredCert = dir + "/expired.pem";
    certs.expiredKey = dir + "/expired.key";

    // Empties this thread's OpenSSL error queue, so that an error left by earlier code is not
    // taken for one from the calls below.
    ERR_clear_error();
    try {
        // Ten years, or less where a 32-bit time_t ends sooner.
        const long validity = certs::LongestValidity(3650 * kDay);
        const Issuer ca = certs::MakeCa(kOrganization, "Kova Test CA", validity, certs.caFile);
        const Issuer untrustedCa =
            certs::MakeCa(kOrganization, "Kova Untrusted Test CA", validity, certs.untrustedCaFile);

        CertificateRequest localhost;
        localhost.notAfterOffset = validity;
        localhost.commonName = "localhost";
        // Names both ways of reaching the server, so a client's host check passes for localhost
        // and for 127.0.0.1.
        localhost.subjectAltName = "DNS:localhost,IP:127.0.0.1";
        certs::MakeLeaf(ca, kOrganization, localhost, certs.serverCert, certs.serverKey);
        // The same request under the other CA: a client that trusts only caFile refuses it for its
        // issuer, not for its name or dates.
        certs::MakeLeaf(untrustedCa, kOrganization, localhost, certs.untrustedCert, certs.untrustedKey);

        // A copy in which only the dates change: the period runs from day -30 to day -1, 29 days
        // long and already over, so nothing but the expiry is wrong.
        CertificateRequest expired = localhost;
        expired.notBeforeOffset = -30 * kDay;
        expired.notAfterOffset = -kDay;
        certs::MakeLeaf(ca, kOrganization, expired, certs.expiredCert, certs.expiredKey);

        // Copied from localhost, not from expired, so the dates hold and only the name fails to
        // match. The top-level name .invalid is reserved, so no real host has it.
        CertificateRequest otherHost = localhost;
        otherHost.commonName = "other.invalid";
        otherHost.subjectAltName = "DNS:other.invalid";
        certs::MakeLeaf(ca, kOrganization, otherHost, certs.otherHostCert, certs.otherHostKey);
    } catch (const std::exception &failure) {
        // The failure leaves as a runtime_error with the same prefix as above; files written
        // before it stay in dir.
        throw std::runtime_error(std::string("test certificates: ") + failure.what());
    }
    return certs;
}

}  // namespace kova::test
