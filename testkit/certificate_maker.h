// SPDX-License-Identifier: MIT
// Makes certificate authorities and server certificates with OpenSSL, for the emulator's throwaway CA and the
// tests.
#ifndef KOVA_TESTKIT_CERTIFICATE_MAKER_H
#define KOVA_TESTKIT_CERTIFICATE_MAKER_H

#include <openssl/types.h>

#include <memory>
#include <string>

namespace kova::certs {

inline constexpr long kDay = 24L * 60 * 60;

// What a certificate says; offsets are seconds from now. Lifetimes stay
// short, so that no certificate ends beyond what a 32-bit time_t holds.
struct CertificateRequest {
    std::string commonName;
    bool isCa = false;
    std::string subjectAltName;  // in OpenSSL's config syntax, empty for none
    long notBeforeOffset = -kDay;
    long notAfterOffset = 30 * kDay;
};

// The longest lifetime, at most wanted seconds from now, whose end this
// platform's time_t can still hold (on a 32-bit time_t, not past
// 2038-01-19).
long LongestValidity(long wanted);

// A CA that can sign: its key stays in memory only, so that nothing else can
// be signed with it once the process ends.
struct Issuer {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> cert;
};

// Each function throws std::runtime_error (std::system_error for file
// errors) saying what failed. Certificates are written with mode 0644, keys
// with 0600, whatever the umask.

// A self-signed CA with a fresh EC P-256 key; writes its certificate to certPath.
Issuer MakeCa(const std::string &organization, const std::string &commonName, long notAfterOffset,
              const std::string &certPath);

// A server certificate for request with a fresh key, signed by ca.
void MakeLeaf(const Issuer &ca, const std::string &organization, const CertificateRequest &request,
              const std::string &certPath, const std::string &keyPath);

}  // namespace kova::certs

#endif  // KOVA_TESTKIT_CERTIFICATE_MAKER_H
