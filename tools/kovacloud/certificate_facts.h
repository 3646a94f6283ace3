// SPDX-License-Identifier: MIT
// The facts of the server's certificate: its names and dates, and why it failed to verify.
#ifndef KOVA_TOOLS_KOVACLOUD_CERTIFICATE_FACTS_H
#define KOVA_TOOLS_KOVACLOUD_CERTIFICATE_FACTS_H

#include <string>

#include "check_step.h"
#include "host_setting.h"
#include "settings.h"
#include "transfer_setup.h"

namespace kovacloud {

// The certificate libcurl was shown, from a second connection made with the
// library's set-up but without verification: names and dates for the reader,
// never a verdict.
struct CertificateDetail {
    bool seen = false;
    std::string version;
    std::string subject;
    std::string issuer;
    std::string from;
    std::string until;
    std::string names;
};

// Looks at the certificate of host on a second connection, waiting no
// longer than timeoutSeconds (and at most a few seconds).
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
