// SPDX-License-Identifier: MIT
// The facts of the server's certificate: its names and dates, and why it failed to verify.
#ifndef KOVA_TOOLS_KOVACLOUD_CERTIFICATE_FACTS_H
#define KOVA_TOOLS_KOVACLOUD_CERTIFICATE_FACTS_H

#include <curl/curl.h>

#include <string>

#include "check_step.h"
#include "host_setting.h"
#include "settings.h"
#include "transfer_setup.h"

namespace kovacloud {

// The certificate libcurl was shown: names and dates for the reader, never a
// verdict.
struct CertificateDetail {
    bool seen = false;
    std::string version;
    std::string subject;
    std::string issuer;
    std::string from;
    std::string until;
    std::string names;
};

// The certificate of the connection that curl holds, read from libcurl's
// TLS session; nothing seen without a connection, or when libcurl runs on
// a TLS library other than OpenSSL.
CertificateDetail ConnectionCertificate(CURL *curl);

// Keeps the facts of the certificate that verified on a transfer of curl:
// libcurl reads them once the handshake is done, before the request goes out
// (the connection may be closed when the transfer returns). The watch must
// outlive the transfer.
class VerifiedCertificateWatch {
public:
    explicit VerifiedCertificateWatch(CURL *curl);
    VerifiedCertificateWatch(const VerifiedCertificateWatch &) = delete;
    VerifiedCertificateWatch &operator=(const VerifiedCertificateWatch &) = delete;

    const CertificateDetail &detail() const { return detail_; }
    // Called by libcurl on the connection that verified.
    void Read();

private:
    CURL *curl_;
    CertificateDetail detail_;
};

// Looks at the certificate of host on a second connection made with the
// library's set-up but without verification, waiting no longer than
// timeoutSeconds (and at most a few seconds): for the cause of a failed
// handshake only.
CertificateDetail LookAtCertificate(const kova::Settings &settings, const std::string &host, int timeoutSeconds);

// "TLSv1.3, certificate SUBJECT issued by ISSUER, valid FROM to UNTIL", or
// empty when no certificate was seen.
std::string CertificateText(const CertificateDetail &detail);

// Where the library looks for trusted authorities, as a phrase.
std::string StoreText(const kova::Settings &settings);

// Why the handshake of outcome with endpoint failed, with the certificate's
// facts where they help.
Step TlsFailure(const kova::Settings &settings, const kova::TransferOutcome &outcome, const Endpoint &endpoint,
                const CertificateDetail &certificate, int timeoutSeconds);

}  // namespace kovacloud

#endif  // KOVA_TOOLS_KOVACLOUD_CERTIFICATE_FACTS_H
