// SPDX-License-Identifier: MIT
// Reads the server's certificate with OpenSSL and names why it failed to verify.
#include "certificate_facts.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "ca_store.h"
#include "device_identity.h"
#include "owners.h"

namespace kovacloud {
namespace {

// The second look at a certificate waits no longer than this.
constexpr long kLookSeconds = 5;

using BioOwner = std::unique_ptr<BIO, kova::FreeWith<BIO_free>>;
using NamesOwner = std::unique_ptr<GENERAL_NAMES, kova::FreeWith<GENERAL_NAMES_free>>;

// The text takes 23 characters, as in "2030-01-31 23:59:59 UTC", and fits the buffer with its
// terminator. A time that gmtime_r cannot convert gives an empty string.
std::string UtcText(std::time_t when) {
    std::tm parts{};
    char text[32] = {};
    if (gmtime_r(&when, &parts) != nullptr) {
        std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    }
    return text;
}

// Same form as UtcText, so that a certificate's dates and the local clock can be compared by eye
// in one message. Goes straight from ASN.1 to calendar fields, without a time_t whose range could
// be too small for a distant date. An unreadable time gives an empty string.
std::string TimeText(const ASN1_TIME *time) {
    std::tm parts{};
    char text[32] = {};
    if (ASN1_TIME_to_tm(time, &parts) == 1) {
        std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    }
    return text;
}

// Prints the name in RFC 2253 form, which puts the last component first, as in
// "CN=localhost,O=Test". Falls back to "?" so that the sentence around it still reads.
std::string NameText(const X509_NAME *name) {
    BioOwner bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) {
        return "?";
    }
    char *data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminator and goes away with the
    // BIO, so the bytes are copied by length before returning.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// The names a certificate is valid for.
std::string AltNames(X509 *certificate) {
    // The decoded list is a fresh allocation that NamesOwner frees. It is null when the
    // certificate has no such extension, which the loop condition checks before each use.
    NamesOwner names(
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    std::string text;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names.get(), i);
        std::string one;
        if (name->type == GEN_DNS) {
            one = std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(name->d.dNSName)),
                              static_cast<size_t>(ASN1_STRING_length(name->d.dNSName)));
        } else if (name->type == GEN_IPADD &&
                   (ASN1_STRING_length(name->d.iPAddress) == 4 || ASN1_STRING_length(name->d.iPAddress) == 16)) {
            char address[INET6_ADDRSTRLEN] = {};
            // The address is stored as raw bytes, and its length alone tells the family: 4 bytes
            // for IPv4, 16 for IPv6.
            const int family = ASN1_STRING_length(name->d.iPAddress) == 4 ? AF_INET : AF_INET6;
            ::inet_ntop(family, ASN1_STRING_get0_data(name->d.iPAddress), address, sizeof(address));
            one = address;
        }
        if (!one.empty()) {
            text += (text.empty() ? "" : ", ") + one;
        }
    }
    return text.empty() ? "no alternative names" : text;
}

// Fills the detail in an SSL_CTX's ex data from the handshake libcurl made.
int DetailIndex() {
    // The index is reserved once for the whole process, and the static makes that first call
    // thread-safe. No free function is registered, so the context does not own the detail stored
    // under it. A negative index means failure, which WatchHandshake checks.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Copies everything into strings, so the result outlives the connection. Without a peer
// certificate the detail comes back with seen unset, which callers test before they quote the
// other members.
CertificateDetail DetailOf(const SSL *ssl) {
    CertificateDetail detail;
    // A borrowed pointer: the SSL keeps ownership, so it must not be freed here.
    X509 *certificate = SSL_get0_peer_certificate(ssl);
    if (certificate == nullptr) {
        return detail;
    }
    detail.seen = true;
    detail.version = SSL_get_version(ssl);
    detail.subject = NameText(X509_get_subject_name(certificate));
    detail.issuer = NameText(X509_get_issuer_name(certificate));
    detail.from = TimeText(X509_get0_notBefore(certificate));
    detail.until = TimeText(X509_get0_notAfter(certificate));
    detail.names = AltNames(certificate);
    return detail;
}

// OpenSSL calls this at many points of a handshake; only its completion matters, when the
// certificate and the protocol version are both settled. The way back to the caller's detail is
// the ex data that WatchHandshake stored.
void RecordHandshake(const SSL *ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) {
        return;
    }
    auto *detail = static_cast<CertificateDetail *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), DetailIndex()));
    if (detail == nullptr) {
        return;
    }
    // No exception may leave a callback that OpenSSL calls.
    try {
        *detail = DetailOf(ssl);
    } catch (...) {
        // An exception can strike halfway through, so the detail is marked unseen.
        detail->seen = false;
    }
}

// libcurl calls this with the new SSL_CTX before the handshake, and with the CURLOPT_SSL_CTX_DATA
// pointer as detail.
CURLcode WatchHandshake(CURL *, void *context, void *detail) {
    auto *sslContext = static_cast<SSL_CTX *>(context);
    if (DetailIndex() < 0 || SSL_CTX_set_ex_data(sslContext, DetailIndex(), detail) != 1) {
        // Still CURLE_OK: an error code would abort the connection, whereas without the callback
        // the detail merely stays unseen.
        return CURLE_OK;
    }
    SSL_CTX_set_info_callback(sslContext, RecordHandshake);
    return CURLE_OK;
}

// libcurl calls this once the connection is up and before it sends the request, so with
// verification on, the certificate has passed by then. The return value lets the request go ahead
// whatever Read found.
int ReadVerifiedConnection(void *watch, char *, char *, int, int) {
    static_cast<VerifiedCertificateWatch *>(watch)->Read();
    return CURL_PREREQFUNC_OK;
}

}  // namespace

// Works only while the connection is alive, since libcurl hands out its own SSL object. Any
// missing piece gives an unseen detail instead of an error.
CertificateDetail ConnectionCertificate(CURL *curl) {
    curl_tlssessioninfo *session = nullptr;
    // The backend must be checked before the cast below: internals points to a different type
    // under another TLS library.
    if (curl_easy_getinfo(curl, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || session == nullptr ||
        session->backend != CURLSSLBACKEND_OPENSSL || session->internals == nullptr) {
        return {};
    }
    return DetailOf(static_cast<const SSL *>(session->internals));
}

// The handle keeps a raw pointer to this object, so the object must stay at its address and
// outlive each transfer that runs with these options set.
VerifiedCertificateWatch::VerifiedCertificateWatch(CURL *curl) : curl_(curl) {
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, static_cast<void *>(this));
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, ReadVerifiedConnection);
}

void VerifiedCertificateWatch::Read() {
    // No exception may leave a callback that libcurl calls: without memory
    // the facts stay unknown, and the verdict is the transfer's all the same.
    try {
        detail_ = ConnectionCertificate(curl_);
    } catch (...) {
        detail_ = {};
    }
}

// Where the library looks for trusted authorities, as a phrase.
std::string StoreText(const kova::Settings &settings) {
    // Goes through the same settings the messages are about, so --cacert shows up here as well.
    // With both a file and a directory the phrase is "a.pem and certs".
    const kova::CaLocations locations = kova::CaLocationsFor(settings.caFile, settings.caDirectory);
    std::string text;
    if (!locations.file.empty()) {
        text = locations.file;
    }
    if (!locations.directory.empty()) {
        text += (text.empty() ? "" : " and ") + locations.directory;
    }
    return text.empty() ? std::string("no certificate store") : text;
}

// Makes a separate connection just to read a certificate, and reports through the detail alone: a
// failed setup or handshake leaves it unseen.
CertificateDetail LookAtCertificate(const kova::Settings &settings, const std::string &host, int timeoutSeconds) {
    // Declared before the transfer, and so destroyed after it, because the handle holds a pointer
    // to it.
    CertificateDetail detail;
    kova::Transfer transfer;
    if (!transfer.Configure(host.c_str(), kova::kApiPath, "", false, settings)) {
        return detail;
    }
    CURL *curl = transfer.handle();
    // The shorter of the two limits: a timeout of 30 gives 5 seconds, a timeout of 3 gives 3. It
    // bounds both the connecting and the whole look.
    const long limit = std::min<long>(timeoutSeconds, kLookSeconds);
    // Nothing is verified on this connection, so no store is needed: the
    // context callback watches the handshake instead.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    // Switched off along with the peer check, after Configure, so that a certificate for the wrong
    // name can be read too.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, static_cast<void *>(&detail));
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, WatchHandshake);
    // Stops once the connection and its handshake are done, so no request goes out over this
    // unverified connection.
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limit);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, limit);
    // The result is ignored on purpose: RecordHandshake has filled the detail if the handshake got
    // far enough, and seen tells whether it did.
    curl_easy_perform(curl);
    return detail;
}

// Reads like "TLSv1.3, certificate CN=localhost issued by CN=Test CA, valid ... to ...". Says
// nothing about trust; the caller adds that. Empty when no certificate was seen.
std::string CertificateText(const CertificateDetail &detail) {
    if (!detail.seen) {
        return "";
    }
    return detail.version + ", certificate " + detail.subject + " issued by " + detail.issuer + ", valid " +
           detail.from + " to " + detail.until;
}

// Turns a failed handshake into a finding, a cause and a remedy. The tests go from the store to
// the timeout to other TLS errors, and only a verification failure reaches the switch, because
// OpenSSL's verify result explains nothing in the earlier cases.
Step TlsFailure(const kova::Settings &settings, const kova::TransferOutcome &outcome, const Endpoint &endpoint,
                const CertificateDetail &certificate, int timeoutSeconds) {
    // This certificate failed to verify: what is shown of it comes from the
    // second look, which verifies nothing, and says so.
    const std::string found =
        certificate.seen ? "unverified, on a second connection: " + CertificateText(certificate) : outcome.detail;
    if (outcome.code == CURLE_SSL_CACERT_BADFILE) {
        const kova::CaLocations locations = kova::CaLocationsFor(settings.caFile, settings.caDirectory);
        // Probes the file, then the directory, and blames the first one this process cannot read.
        // Empty parts are not in use and are skipped.
        for (const std::string &part : {locations.file, locations.directory}) {
            if (part.empty() || ::access(part.c_str(), R_OK) == 0) {
                continue;
            }
            // Saved at once, since building the strings below may change errno before it is tested
            // again.
            const int error = errno;
            const std::string cause = "the certificate store " + StoreText(settings) +
                                      " cannot be loaded: " + part + ": " + std::strerror(error);
            // With --cacert the remedy is another file. Otherwise the system's store is at fault,
            // and the advice depends on whether the part is absent or merely unreadable.
            if (!settings.caFile.empty()) {
                return Fail(found, cause, "pass --cacert with a PEM file that this caller can read");
            }
            return Fail(found, cause,
                        error == ENOENT ? "install the ca-certificates package, which provides " + part
                                        : "make " + part + " readable by the library's caller");
        }
        // Reached when access found no fault with either part, which leaves the contents as the
        // likely cause.
        return Fail(found, "the certificate store " + StoreText(settings) + " cannot be loaded",
                    "check that each file of it is PEM and readable");
    }
    if (outcome.code == CURLE_OPERATION_TIMEDOUT) {
        Step step = Fail(found,
                         "the TLS handshake with " + endpoint.text + " did not end within " +
                             std::to_string(timeoutSeconds) + " s",
                         "check that " + endpoint.text + " is an HTTPS server");
        // Set besides the failure itself so that the caller can tell a timeout from a handshake
        // that was refused.
        step.waitedOut = true;
        return step;
    }
    // For example a server that speaks plain HTTP on this port, or shares no protocol version.
    // libcurl's detailed message is preferred, with its general text for the code when there is
    // none.
    if (outcome.code != CURLE_PEER_FAILED_VERIFICATION) {
        return Fail(found,
                    "the TLS handshake with " + endpoint.text +
                        " failed: " + (outcome.detail.empty() ? curl_easy_strerror(outcome.code) : outcome.detail),
                    "check that " + endpoint.text + " is an HTTPS server that offers TLS 1.2 or later");
    }
    // Shown beside the certificate's dates below, so the reader can tell a certificate that is out
    // of date from a clock that is wrong.
    const std::string now = UtcText(std::time(nullptr));
    switch (outcome.verifyResult) {
        case X509_V_OK:
        case X509_V_ERR_UNSPECIFIED:
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            // libcurl checks the name itself once OpenSSL verified the chain,
            // and leaves no verification error of its own, or an unspecified one.
            return Fail(
                found,
                "the certificate is for another name: it names " +
                    (certificate.seen ? certificate.names : std::string("other names")) + ", not " + endpoint.host,
                "connect by a name the certificate names, or give the server a certificate for " + endpoint.host);
        // These codes share one meaning here: the chain does not end at an authority in the store,
        // be it a missing issuer or a self-signed certificate. For a self-signed server
        // certificate the issuer printed is its own subject.
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED: {
            // Carries its own leading space, so the sentence reads "its issuer CN=Test CA is not
            // in" when the certificate was seen and "its issuer is not in" when it was not.
            const std::string issuer = certificate.seen ? " " + certificate.issuer : std::string();
            // The remedy differs by who chose the store: a caller who passed --cacert can pass
            // another file, while the default store has to be mended on the device.
            if (!settings.caFile.empty()) {
                return Fail(found,
                            "the certificate is not trusted: its issuer" + issuer + " is not in " +
                                StoreText(settings) + ", the store given with --cacert",
                            "pass --cacert with the authority that signed it, not " + settings.caFile);
            }
            return Fail(found,
                        "the certificate is not trusted: its issuer" + issuer + " is not in " +
                            StoreText(settings) + ", the store the library verifies against",
                        "on the device, update the ca-certificates package, look for a proxy that intercepts "
                        "TLS, and check the clock; --cacert FILE helps only with a staging server or the "
                        "emulator, since the library itself takes no other store");
        }
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return Fail(found,
                        "the certificate expired" + (certificate.seen ? " on " + certificate.until : "") +
                            "; the local clock says " + now,
                        "renew the server's certificate, or set the clock right if it is wrong");
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return Fail(found,
                        "the certificate is not valid before" +
                            (certificate.seen ? " " + certificate.from : std::string(" its start date")) +
                            "; the local clock says " + now,
                        "set the clock right: the certificate is newer than the clock's time");
        // Other results, such as a revoked certificate or a bad signature, fall through to the
        // general message below, which quotes OpenSSL's own text for the code.
        default:
            break;
    }
    return Fail(
        found,
        std::string("the certificate does not verify: ") + X509_verify_cert_error_string(outcome.verifyResult),
        "give the server a certificate that verifies against " + StoreText(settings));
}

}  // namespace kovacloud
