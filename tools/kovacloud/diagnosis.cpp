// SPDX-License-Identifier: MIT
// Judges the library's own transfers from what libcurl tells about them, and the device's identity from its
// reader.
#include "diagnosis.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "api_key.h"
#include "ca_store.h"
#include "cli_text.h"
#include "https_request.h"
#include "json_answer.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "kovasdk.h"
#include "owners.h"

namespace kovacloud {
namespace {

constexpr long kStatusOk = 200;
// Compared with the "errno" member of a server's answer, not with the system's errno.
// ValidationCodeOf turns this one value into CLOUD_ERR_KEY_REJECTED and reads every other number
// as no error.
constexpr std::int64_t kErrnoKeyRejected = 6;
// Counted in bytes, so a cut may fall inside a multi-byte character of the body; the writers in
// common.h then show the broken part as \xNN.
constexpr size_t kBodyShown = 60;
// The second look at a certificate waits no longer than this.
constexpr long kLookSeconds = 5;

// The members are filled by position: verdict, found, cause, action. waitedOut is not among them,
// so a caller that reports a timeout sets it on the returned Step.
Step Fail(std::string found, std::string cause, std::string action) {
    return {Verdict::kFail, std::move(found), std::move(cause), std::move(action)};
}

Step Ok(std::string found) { return {Verdict::kOk, std::move(found), "", ""}; }

// A step that was never reached is a warning and not a failure, so NetworkSteps::Failure passes
// over it and finds the step that really broke.
Step NotTried(const std::string &why) { return {Verdict::kWarn, "not tried", "needs " + why, ""}; }

// Describes the error the platform library holds at this moment, so it belongs right after the
// call that failed. The file and line are added only when a file is recorded, because a null
// pointer cannot be joined to a string. A code of 0x1F is shown as 0x001F.
std::string PlatformRecord() {
    const char *file = HLIBCErrorGetFile();
    char code[16];
    std::snprintf(code, sizeof(code), "0x%04X", static_cast<unsigned int>(HLIBCErrGet()));
    return std::string("platform error ") + code +
           (file != nullptr ? std::string(" at ") + file + ":" + std::to_string(HLIBCErrorGetLine())
                            : std::string());
}

using BioOwner = std::unique_ptr<BIO, kova::FreeWith<BIO_free>>;
using NamesOwner = std::unique_ptr<GENERAL_NAMES, kova::FreeWith<GENERAL_NAMES_free>>;
using UrlOwner = std::unique_ptr<CURLU, kova::FreeWith<curl_url_cleanup>>;
using CurlTextOwner = std::unique_ptr<char, kova::FreeWith<curl_free>>;

// Uses the same layout as TimeText, so that the local clock and a certificate's dates can be
// compared by eye within one message. A time that cannot be broken down gives an empty text.
std::string UtcText(std::time_t when) {
    std::tm parts{};
    char text[32] = {};
    if (gmtime_r(&when, &parts) != nullptr) {
        std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    }
    return text;
}

// ASN1_TIME_to_tm yields the time in GMT, hence the fixed UTC suffix. A time that OpenSSL cannot
// parse gives an empty text.
std::string TimeText(const ASN1_TIME *time) {
    std::tm parts{};
    char text[32] = {};
    if (ASN1_TIME_to_tm(time, &parts) == 1) {
        std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    }
    return text;
}

// Prints the name into a memory BIO in RFC 2253 form. A "?" stands in when there is no memory or
// the name cannot be printed, so the sentence built around it still reads.
std::string NameText(const X509_NAME *name) {
    BioOwner bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) {
        return "?";
    }
    char *data = nullptr;
    // The data belongs to the BIO and has no terminating NUL, so it is copied by its length while
    // the BIO is still alive.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// The names a certificate is valid for.
std::string AltNames(X509 *certificate) {
    // X509_get_ext_d2i returns a structure that the caller must free, or null when the extension
    // is absent or cannot be decoded. The loop condition tests for null, so such a certificate
    // ends as "no alternative names".
    NamesOwner names(
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    std::string text;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names.get(), i);
        std::string one;
        if (name->type == GEN_DNS) {
            // An ASN.1 string carries its own length and may contain a NUL, so the name is built
            // from pointer and length and not as a C string.
            one = std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(name->d.dNSName)),
                              static_cast<size_t>(ASN1_STRING_length(name->d.dNSName)));
        } else if (name->type == GEN_IPADD &&
                   (ASN1_STRING_length(name->d.iPAddress) == 4 || ASN1_STRING_length(name->d.iPAddress) == 16)) {
            char address[INET6_ADDRSTRLEN] = {};
            // The length alone tells the family: 4 bytes are IPv4 and 16 are IPv6. inet_ntop reads
            // exactly that many bytes, which is why the condition above lets no other length
            // through.
            const int family = ASN1_STRING_length(name->d.iPAddress) == 4 ? AF_INET : AF_INET6;
            ::inet_ntop(family, ASN1_STRING_get0_data(name->d.iPAddress), address, sizeof(address));
            one = address;
        }
        // Kinds of name other than DNS and IP leave this empty and are skipped, so no stray
        // separators appear in the list.
        if (!one.empty()) {
            text += (text.empty() ? "" : ", ") + one;
        }
    }
    return text.empty() ? "no alternative names" : text;
}

// The host and port of a host text as libcurl reads the URL, for messages;
// the text itself when libcurl cannot read it.
struct Endpoint {
    // Held without the brackets of an IPv6 address, since Judge passes it to inet_pton, which does
    // not take them.
    std::string host;
    std::string text;  // host:port
};

// Both members start as the text itself, so each early return and each part libcurl cannot give
// still leaves something to show. "srv" becomes host "srv" and text "srv:443"; "[::1]:8443"
// becomes host "::1" and text "[::1]:8443".
Endpoint EndpointOf(const std::string &hostText) {
    Endpoint endpoint{hostText, hostText};
    UrlOwner url(curl_url());
    const std::string whole = "https://" + hostText + "/";
    if (!url || curl_url_set(url.get(), CURLUPART_URL, whole.c_str(), 0) != CURLUE_OK) {
        return endpoint;
    }
    char *host = nullptr;
    char *port = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        // curl_url_get hands over an allocated string, which has to go back through curl_free. The
        // owner takes it only after success, when the pointer is known to be set.
        CurlTextOwner owner(host);
        endpoint.host = host;
        if (!endpoint.host.empty() && endpoint.host.front() == '[') {
            // Drops the first and the last character: "[::1]" has 5, so 3 are taken from position
            // 1.
            endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
        }
        // Built from libcurl's host and not from endpoint.host, so the brackets stay and the
        // port's colon cannot be confused with those of the address.
        std::string shown = host;
        // CURLU_DEFAULT_PORT makes libcurl answer with the scheme's port, 443 for https, when the
        // text names none. Without the flag a plain host would give an error here and the message
        // would lack a port.
        if (curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            CurlTextOwner portOwner(port);
            shown += std::string(":") + port;
        }
        endpoint.text = shown;
    }
    return endpoint;
}

// Where the library looks for trusted authorities, as a phrase.
std::string StoreText(const kova::Settings &settings) {
    // Asks the same function for the locations with both settings, and names the file and the
    // directory together when both are in use, as in "FILE and DIRECTORY".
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

// The certificate libcurl was shown, from a second connection made with the
// library's set-up but without verification: names and dates for the reader,
// never a verdict.
struct CertificateDetail {
    // Set only once a handshake ended and a certificate was there. The other members are empty
    // until then, so readers test this one first.
    bool seen = false;
    std::string version;
    std::string subject;
    std::string issuer;
    std::string from;
    std::string until;
    std::string names;
};

// Fills the detail in an SSL_CTX's ex data from the handshake libcurl made.
int DetailIndex() {
    // The static makes the process take one index and share it among all contexts; a new index for
    // each call would make WatchHandshake store the pointer where RecordHandshake does not look.
    // It is negative when OpenSSL has none to give.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// OpenSSL calls this at many points of a connection. Only the end of the handshake matters,
// because the protocol version is settled and the peer's certificate is present by then.
void RecordHandshake(const SSL *ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) {
        return;
    }
    auto *detail = static_cast<CertificateDetail *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), DetailIndex()));
    // The get0 form lends the certificate without a new reference, so it must not be freed here.
    // Everything kept in the detail is therefore copied as text.
    X509 *certificate = SSL_get0_peer_certificate(ssl);
    if (detail == nullptr || certificate == nullptr) {
        return;
    }
    detail->seen = true;
    detail->version = SSL_get_version(ssl);
    detail->subject = NameText(X509_get_subject_name(certificate));
    detail->issuer = NameText(X509_get_issuer_name(certificate));
    detail->from = TimeText(X509_get0_notBefore(certificate));
    detail->until = TimeText(X509_get0_notAfter(certificate));
    detail->names = AltNames(certificate);
}

// libcurl calls this with the SSL_CTX before the handshake and passes the CURLOPT_SSL_CTX_DATA
// pointer as detail. It reports success even when the pointer cannot be attached: the connection
// then runs unwatched, and the detail stays unseen.
CURLcode WatchHandshake(CURL *, void *context, void *detail) {
    auto *sslContext = static_cast<SSL_CTX *>(context);
    if (DetailIndex() < 0 || SSL_CTX_set_ex_data(sslContext, DetailIndex(), detail) != 1) {
        return CURLE_OK;
    }
    SSL_CTX_set_info_callback(sslContext, RecordHandshake);
    return CURLE_OK;
}

// Verification is switched off because a certificate that fails it would end the handshake before
// RecordHandshake could note it, and that is the certificate a failure report has to describe. The
// detail is declared before the transfer, so it outlives the handle that holds its address.
CertificateDetail LookAtCertificate(const kova::Settings &settings, const std::string &host, int timeoutSeconds) {
    CertificateDetail detail;
    kova::Transfer transfer;
    if (!transfer.Configure(host.c_str(), kova::kApiPath, "", false, settings)) {
        return detail;
    }
    CURL *curl = transfer.handle();
    // The caller's limit counts only when it is the shorter: 30 seconds become 5, while 3 stay 3.
    const long limit = std::min<long>(timeoutSeconds, kLookSeconds);
    // Nothing is verified on this connection, so no store is needed: the
    // context callback watches the handshake instead.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, static_cast<void *>(&detail));
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, WatchHandshake);
    // libcurl stops once the connection and its handshake are done, so no HTTP request goes out
    // over this unverified connection.
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limit);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, limit);
    // The result is dropped on purpose: the outcome was judged from the real transfer, and
    // detail.seen already tells whether this look found something.
    curl_easy_perform(curl);
    return detail;
}

std::string CertificateText(const CertificateDetail &detail) {
    if (!detail.seen) {
        return "";
    }
    return detail.version + ", certificate " + detail.subject + " issued by " + detail.issuer + ", valid " +
           detail.from + " to " + detail.until;
}

// Codes that only the TLS layer gives: the connection was made.
bool IsTlsCode(CURLcode code) {
    switch (code) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return true;
        default:
            return false;
    }
}

// libcurl records the connection time only once TLS is up as well, so a
// failed handshake shows as no connection: the code tells it apart.
bool Connected(const kova::TransferOutcome &outcome) {
    // Any one of these signs is enough. A TLS code proves that a connection existed even where
    // libcurl's own connection time is missing.
    if (outcome.connected || outcome.tlsDone || IsTlsCode(outcome.code)) {
        return true;
    }
    // These two codes, without the signs tested above, mean no connection, whatever address the
    // outcome carries. For the remaining codes a recorded peer address is taken as proof of one.
    switch (outcome.code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
            return false;
        default:
            return !outcome.primaryIp.empty();
    }
}

bool IsTlsFailure(const kova::TransferOutcome &outcome) {
    if (IsTlsCode(outcome.code)) {
        return true;
    }
    // These codes can come before or after the handshake. While TLS is not up they belong to the
    // TLS step; afterwards the same code is a matter for AnswerStep.
    switch (outcome.code) {
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return !outcome.tlsDone;
        default:
            return false;
    }
}

// Narrows the cause down in order: a store that cannot be loaded, a handshake that failed for
// another reason than verification, and then OpenSSL's verification result. Only the last group
// says something about the certificate itself, so the earlier ones must be ruled out first.
Step TlsFailure(const kova::Settings &settings, const kova::TransferOutcome &outcome, const Endpoint &endpoint,
                const CertificateDetail &certificate, int timeoutSeconds) {
    // The certificate comes from the second look, which may fail even though the first connection
    // got further. libcurl's own words take its place then.
    const std::string found = certificate.seen ? CertificateText(certificate) : outcome.detail;
    if (outcome.code == CURLE_SSL_CACERT_BADFILE) {
        return Fail(found, "the certificate store " + StoreText(settings) + " cannot be loaded",
                    "check that each file of it is PEM and readable");
    }
    if (outcome.code == CURLE_OPERATION_TIMEDOUT) {
        Step step = Fail(found,
                         "the TLS handshake with " + endpoint.text + " did not end within " +
                             std::to_string(timeoutSeconds) + " s",
                         "check that " + endpoint.text + " is an HTTPS server");
        step.waitedOut = true;
        return step;
    }
    if (outcome.code != CURLE_PEER_FAILED_VERIFICATION) {
        return Fail(found,
                    "the TLS handshake with " + endpoint.text +
                        " failed: " + (outcome.detail.empty() ? curl_easy_strerror(outcome.code) : outcome.detail),
                    "check that " + endpoint.text + " is an HTTPS server that offers TLS 1.2 or later");
    }
    // Quoted in the two date cases, because a wrong local clock makes a good certificate look
    // expired or not yet valid.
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
        // All of these say that the chain does not end at an authority in the store, so they share
        // a cause. The advice differs only by which store was in use.
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED: {
            const std::string issuer = certificate.seen ? " " + certificate.issuer : std::string();
            // A caFile in the settings is treated as the one given with --cacert, so the remedy is
            // another argument. Without it the store is the device's own, and the remedy lies in
            // the system.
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
        // Results without a case of their own leave the switch and are reported in OpenSSL's
        // words.
        default:
            break;
    }
    return Fail(
        found,
        std::string("the certificate does not verify: ") + X509_verify_cert_error_string(outcome.verifyResult),
        "give the server a certificate that verifies against " + StoreText(settings));
}

// Checks the transfer, then the HTTP status, then the body, then the errno, since each means
// something only if the one before it held. Ok says that the server gave a verdict, not a
// favourable one: an answer with errno 6 passes here as well.
Step AnswerStep(const kova::TransferOutcome &outcome, const AnswerFacts &facts, const Endpoint &endpoint,
                int timeoutSeconds) {
    switch (outcome.code) {
        case CURLE_OK:
            break;
        // Judge calls this only after the connection and TLS steps passed, so a timeout here is
        // time spent waiting for the answer.
        case CURLE_OPERATION_TIMEDOUT: {
            Step step = Fail("no answer",
                             "timed out after " + std::to_string(timeoutSeconds) + " s: " + endpoint.text +
                                 " took the request but did not answer",
                             "look at the server at " + endpoint.text + ": it holds requests without answering");
            step.waitedOut = true;
            return step;
        }
        case CURLE_GOT_NOTHING:
            return Fail("no answer", "the server at " + endpoint.text + " closed the connection without answering",
                        "look at the server's own log");
        case CURLE_WRITE_ERROR:
            return Fail("answer refused",
                        "the answer is longer than the library takes, or no memory was left for it",
                        "check that " + endpoint.text + " is the API authentication server");
        default:
            return Fail(
                std::string("curl: ") + curl_easy_strerror(outcome.code),
                "the exchange failed: " +
                    (outcome.detail.empty() ? std::string(curl_easy_strerror(outcome.code)) : outcome.detail),
                "look at the server's own log");
    }
    const std::string status = "HTTP " + std::to_string(outcome.status);
    // Tested before the body, because an error status often comes with an HTML page, and "not
    // JSON" would then hide the real cause.
    if (outcome.status != kStatusOk) {
        return Fail(status,
                    "the server answered with HTTP status " + std::to_string(outcome.status) + " instead of 200",
                    "look at the server's own log for the cause of status " + std::to_string(outcome.status));
    }
    if (facts.empty || !facts.json) {
        return Fail(status + ", " + (facts.empty ? "an empty body" : "not JSON: " + facts.shown),
                    facts.empty ? "the server's answer is empty" : "the server's answer is not JSON",
                    "check that " + endpoint.text + " is the API authentication server");
    }
    // Collects what was found piece by piece, as in: HTTP 200, JSON, errno 6, errmsg "text". The
    // errmsg is added before the missing errno is reported, so that failure shows it too.
    std::string found = status + ", JSON";
    if (facts.errnoValue) {
        found += ", errno " + std::to_string(*facts.errnoValue);
    }
    if (!facts.errmsg.empty()) {
        found += ", errmsg \"" + facts.errmsg + "\"";
    }
    if (!facts.errnoValue) {
        return Fail(found + ", no errno", "the server's answer has no \"errno\", so it gives no verdict",
                    "check that " + endpoint.text + " is the API authentication server");
    }
    return Ok(found);
}

// Knows the model name's gaps only. For the others it returns an empty text, which CauseText
// leaves out.
std::string IdentityAction(const kova::Settings &settings, kova::IdentityGap gap) {
    const std::string &file = settings.modelConfigFile;
    switch (gap) {
        case kova::IdentityGap::kModelUnreadable:
            return "make " + file + " a readable key=value file";
        case kova::IdentityGap::kModelMissing:
            return "add a line " + std::string(kova::kModelNameEntry) + "=\"MODEL\" to " + file;
        case kova::IdentityGap::kModelEmpty:
            return "give " + std::string(kova::kModelNameEntry) + " in " + file + " the model's name";
        default:
            break;
    }
    return "";
}

// The gap in words, for the model name.
Step ModelStep(const kova::Settings &settings, kova::IdentityGap gap, const char *model) {
    // Any gap that is not about the model falls through to Ok, so callers must deal with a missing
    // serial number or MAC address first. The model argument is read on that Ok path alone and may
    // be empty for the gaps.
    const std::string &file = settings.modelConfigFile;
    const std::string where = std::string(kova::kModelNameEntry) + " in " + file;
    switch (gap) {
        case kova::IdentityGap::kModelUnreadable: {
            struct stat info {};
            // Separates a file that the system cannot reach, explained by errno, from one that
            // exists but that the platform's reader refuses, explained by the platform's own error
            // record.
            if (::stat(file.c_str(), &info) != 0) {
                // Turned into text at once, before another call can change errno.
                const std::string error = std::strerror(errno);
                return Fail(file + ": " + error, "the model name is missing: " + file + " cannot be read",
                            "create " + file + " with a line " + kova::kModelNameEntry + "=\"MODEL\"");
            }
            return Fail(file + " unreadable, " + PlatformRecord(), "the model name cannot be read from " + file,
                        IdentityAction(settings, gap));
        }
        case kova::IdentityGap::kModelMissing:
            return Fail("no " + where, "the model name is missing: " + file + " has no " + kova::kModelNameEntry,
                        IdentityAction(settings, gap));
        case kova::IdentityGap::kModelEmpty:
            return Fail(where + " is empty",
                        "the model name is empty: " + file + " has " + kova::kModelNameEntry + "=\"\"",
                        IdentityAction(settings, gap));
        default:
            break;
    }
    return Ok(std::string(model) + " (" + where + ")");
}

// Shared by CheckSerial and IdentityProblem so both report alike. It reads the platform's error
// record, so it has to follow the failed lookup directly.
Step SerialFailure() {
    return Fail("none, " + PlatformRecord(), "the platform finds no serial number: HLIBGetSerialNumber failed",
                "give the device its serial number in the platform's serial source");
}

Step MacFailure() {
    return Fail("none, " + PlatformRecord(),
                "the platform finds no MAC address: no network interface other than lo has one",
                "bring up the device's network interface");
}

}  // namespace

// Joins the two with "; do: ", so cause "host not found" and action "check DNS" read "host not
// found; do: check DNS". A step without an action ends after its cause.
std::string CauseText(const Step &step) {
    return step.cause + (step.action.empty() ? "" : "; do: " + step.action);
}

// The second value tells whether the host was configured; false means that ChooseApiHost fell back
// to the default. The text is copied into the result before the local buffer goes away.
std::pair<std::string, bool> ApiHostOf(const kova::Settings &settings) {
    char host[kova::kHostSize] = {};
    const bool configured = kova::ChooseApiHost(settings, host);
    return {host, configured};
}

// Judges only the form of the text and contacts nothing; nullopt means that no problem was found
// in it. The order matters: the empty text goes first because front() is used further down, and a
// URL goes before the search for single bad characters because its useful part comes after the
// scheme.
std::optional<Step> HostTextProblem(const std::string &host, const kova::Settings &settings, bool fromOption) {
    const std::string entry = kova::kHostEntry;
    const std::string where = fromOption ? std::string("--host") : entry + " in " + settings.hostConfigFile;
    const std::string &found = host;
    // What to write instead, with value in place of the host text.
    const auto write = [&](const std::string &value) {
        return fromOption ? "give --host " + value : "write " + entry + "=\"" + value + "\"";
    };
    if (host.empty()) {
        return Fail("an empty host", where + " is empty",
                    fromOption ? "give --host the server's host name"
                               : "write the server's host name, or remove the line");
    }
    const size_t scheme = host.find("://");
    if (scheme != std::string::npos) {
        std::string rest = host.substr(scheme + 3);
        rest = rest.substr(0, rest.find_first_of("/?#"));
        return Fail(found,
                    where + " holds a URL, but the library takes the host and port alone and sends to https://" +
                        "HOST/" + kova::kApiPath,
                    write(rest));
    }
    const size_t bad = host.find_first_of("/?#@ \t");
    if (bad != std::string::npos) {
        // The position is counted from 1 for the reader: in "srv/api" the slash has index 3, is
        // reported at 4, and the text before it, "srv", is proposed.
        return Fail(found,
                    where + " holds more than a host and port: '" + host.substr(bad, 1) + "' at " +
                        std::to_string(bad + 1),
                    write(host.substr(0, bad)));
    }
    // The port: after "]" for a bracketed IPv6 address, else after the one colon.
    std::string name = host;
    std::string port;
    bool hasPort = false;
    if (host.front() == '[') {
        const size_t close = host.find(']');
        // A "[...]" that ends the text has no port and skips the port check. The test for npos
        // comes first, since close + 1 would otherwise wrap to 0.
        if (close != std::string::npos && close + 1 < host.size()) {
            if (host[close + 1] != ':') {
                return Fail(found, where + " has text after the IPv6 address",
                            write(host.substr(0, close + 1) + ":PORT"));
            }
            name = host.substr(0, close + 1);
            // Two characters are passed over, the bracket and the colon: in "[::1]:8443" the
            // bracket closes at index 4 and the port starts at 6.
            port = host.substr(close + 2);
            hasPort = true;
        }
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
        const size_t colon = host.find(':');
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        hasPort = true;
    } else if (std::count(host.begin(), host.end(), ':') > 1) {
        // With several colons and no brackets it cannot be told where the address ends and a port
        // begins, so brackets are asked for instead of guessing.
        return Fail(found, where + " holds an IPv6 address without brackets",
                    write("[" + host + "]") + ", with :PORT after the bracket when it is not 443");
    }
    if (hasPort) {
        // At most five digits are let through, which keeps std::stol within its range and away
        // from text it would throw on. "70000" passes this test and is then refused by the upper
        // bound; "123456" already fails here.
        const bool digits = !port.empty() && port.size() <= 5 &&
                            std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
        const long number = digits ? std::stol(port) : 0;
        if (!digits || number < 1 || number > 65535) {
            return Fail(
                found, "the port '" + port + "' in " + where + " is outside 1-65535",
                write(name + ":PORT") + " with a port from 1 to 65535, or " + write(name) + " for the port 443");
        }
    }
    return std::nullopt;
}

Step CheckModel(const kova::Settings &settings) {
    kova::DeviceIdentity identity;
    // The reader reports the first gap it meets, with the serial number and the MAC address ahead
    // of the model. A gap in either says nothing about the model, hence the separate read below.
    const kova::IdentityGap gap = kova::ReadDeviceIdentity(settings, identity);
    if (gap == kova::IdentityGap::kSerial || gap == kova::IdentityGap::kMac) {
        // The reader stops before the model: read it as the reader would.
        char model[kova::kDeviceFieldSize] = {};
        const int read = HLIBCFileGetKeyValue(settings.modelConfigFile.c_str(), kova::kModelNameEntry, model,
                                              static_cast<int>(sizeof(model)), 0);
        // Ends the buffer whatever the read left in it, so that it can be used as a C string even
        // after a failure or a value that filled it.
        model[sizeof(model) - 1] = '\0';
        // A negative result means the file could not be read and zero means it has no such entry.
        // A positive one still needs a look at the text, because an entry may be present with an
        // empty value.
        const kova::IdentityGap modelGap = read < 0           ? kova::IdentityGap::kModelUnreadable
                                           : read == 0        ? kova::IdentityGap::kModelMissing
                                           : model[0] == '\0' ? kova::IdentityGap::kModelEmpty
                                                              : kova::IdentityGap::kNone;
        return ModelStep(settings, modelGap, model);
    }
    return ModelStep(settings, gap, identity.model);
}

Step CheckHostSetting(const kova::Settings &settings) {
    const auto [host, configured] = ApiHostOf(settings);
    if (configured) {
        // A configured host is checked for its form before it is reported as fine. The default
        // skips this check, as there is no entry the reader could correct.
        if (auto problem = HostTextProblem(host, settings, false)) {
            return *problem;
        }
        return Ok(host + " (" + kova::kHostEntry + " in " + settings.hostConfigFile + ")");
    }
    const std::string &file = settings.hostConfigFile;
    struct stat info {};
    // A missing file is normal: the default host applies, and the step stays Ok.
    if (::stat(file.c_str(), &info) != 0) {
        return Ok(host + " (the default; there is no " + file + ")");
    }
    char scratch[kova::kHostSize] = {};
    // Read again only to learn why no host was configured: a negative result is an unreadable
    // file, anything else a file without a usable entry. It is a warning and not a failure, since
    // the library can still work with the default.
    if (HLIBCFileGetKeyValue(file.c_str(), kova::kHostEntry, scratch, sizeof(scratch), 0) < 0) {
        return {Verdict::kWarn, host + " (the default)",
                file + " cannot be read, " + PlatformRecord() + ", so any override in it is ignored",
                "make " + file + " a readable key=value file"};
    }
    return Ok(host + " (the default; " + file + " names no " + kova::kHostEntry + ")");
}

Step CheckSerial() {
    char serial[kova::kDeviceFieldSize] = {};
    char token[kova::kDeviceFieldSize] = {};
    // The call fills the serial number and its token together, so a buffer is needed for both, but
    // only the serial number goes into the report.
    if (KOVACloudServiceHovtokenGetToken(serial, sizeof(serial), token, sizeof(token)) < 0) {
        return SerialFailure();
    }
    // A call that succeeds can still yield an empty text. The cause differs from a failed lookup,
    // so it has words of its own and no platform error record.
    if (serial[0] == '\0') {
        return Fail("empty", "the platform's serial number is empty, and the library sends no form without one",
                    "give the device its serial number in the platform's serial source");
    }
    return Ok(std::string(serial) + " (from the platform's HLIBGetSerialNumber)");
}

Step CheckMac() {
    char mac[kova::kDeviceFieldSize] = {};
    if (KOVAHovinfoCloudServiceGetMacAddress(mac, sizeof(mac)) < 0) {
        return MacFailure();
    }
    if (mac[0] == '\0') {
        return Fail("empty", "the platform's MAC address is empty, and the library sends no form without one",
                    "bring up the device's network interface");
    }
    // Which interface carries it, for the reader's sake.
    std::string interface;
    // A mere addition to the report: if the directory cannot be opened or no address matches, the
    // interface stays empty and the step is still Ok.
    if (DIR *dir = ::opendir("/sys/class/net")) {
        while (const dirent *entry = ::readdir(dir)) {
            const auto address = entry->d_name[0] != '.'
                                     ? ReadTextFile(std::string("/sys/class/net/") + entry->d_name + "/address")
                                     : std::nullopt;
            // The address file ends in a line break, so the comparison stops before it. It is an
            // exact match of text, and the first interface that matches is the one named.
            if (address && address->substr(0, address->find('\n')) == mac) {
                interface = entry->d_name;
                break;
            }
        }
        ::closedir(dir);
    }
    return Ok(std::string(mac) + (interface.empty() ? "" : " on " + interface));
}

// Returns the first thing that keeps the library from filling its form, or nullopt when the serial
// number, MAC address and model are all there.
std::optional<Step> IdentityProblem(const kova::Settings &settings) {
    kova::DeviceIdentity identity;
    const kova::IdentityGap gap = kova::ReadDeviceIdentity(settings, identity);
    switch (gap) {
        case kova::IdentityGap::kSerial:
            return SerialFailure();
        case kova::IdentityGap::kMac:
            return MacFailure();
        case kova::IdentityGap::kNone:
            break;
        default:
            return ModelStep(settings, gap, identity.model);
    }
    // The reader may report no gap although a value is empty. These two checks catch that, so a
    // form is not blamed on something else when the serial number or MAC address is blank.
    for (const Step &step : {CheckSerial(), CheckMac()}) {
        if (step.verdict == Verdict::kFail) {
            return step;
        }
    }
    return std::nullopt;
}

// An empty result means that the identity is incomplete, and ProbeServer then tests the way to the
// server without sending a request.
std::vector<std::pair<std::string, std::string>> DeviceForm(const kova::Settings &settings,
                                                            const std::string &action, const std::string &key) {
    kova::DeviceIdentity identity;
    if (kova::ReadDeviceIdentity(settings, identity) != kova::IdentityGap::kNone || identity.serial[0] == '\0' ||
        identity.mac[0] == '\0') {
        return {};
    }
    std::vector<std::pair<std::string, std::string>> form = {
        {kova::kFormAction, action},        {kova::kFormSerial, identity.serial},
        {kova::kFormToken, identity.token}, {kova::kFormModel, identity.model},
        {kova::kFormMac, identity.mac},
    };
    // The key is optional: when it is empty the field is left out altogether and not sent with an
    // empty value.
    if (!key.empty()) {
        form.emplace_back(kova::kFormKey, key);
    }
    return form;
}

// Takes what the judgement needs out of the body, so the caller may drop its pointer to the
// received bytes afterwards. Only a body that is not a JSON object is quoted; a parsed answer may
// hold a key and is reduced to its errno, its errmsg and whether a key came.
AnswerFacts FactsOf(const char *data, size_t size) {
    AnswerFacts facts;
    facts.empty = data == nullptr || size == 0;
    if (facts.empty) {
        return facts;
    }
    kova::WipedAnswer value;
    // Valid JSON of another kind, such as an array or a bare number, counts as not JSON here,
    // because an errno can only be looked up in an object.
    facts.json = kova::ParseAnswer(data, data + size, value) && value.isObject();
    if (!facts.json) {
        facts.shown = std::string(data, std::min(size, kBodyShown));
        // A body of 60 bytes is shown whole; one of 61 loses its last byte and gains the dots.
        if (size > kBodyShown) {
            facts.shown += "...";
        }
        return facts;
    }
    facts.errnoValue = kova::AnswerErrorNumber(value);
    if (auto message = kova::AnswerErrorMessage(value)) {
        facts.errmsg = *message;
        kova::WipeString(*message);
    }
    if (auto key = kova::AnswerKey(value)) {
        // Only the fact is recorded. The extracted copy of the key is wiped at once and never
        // enters the facts.
        facts.issuedKey = true;
        kova::WipeString(*key);
    }
    return facts;
}

// Goes through the steps in the order of an exchange, so the earliest failure is returned. The
// pointer leads into this object and must not be used after it is gone; ExchangeCause copies the
// step for that reason.
const Step *NetworkSteps::Failure() const {
    for (const Step *step : {&resolve, &connect, &tls, &answer}) {
        if (step->verdict == Verdict::kFail) {
            return step;
        }
    }
    return nullptr;
}

// Follows the exchange from the host name to the answer and returns at the first step that failed.
// With a failed TLS step or showCertificate set, it also opens a second connection through
// LookAtCertificate, so a call can take some seconds longer.
NetworkSteps Judge(const kova::Settings &settings, const SeenTransfer &seen, int timeoutSeconds, bool sentForm,
                   bool showCertificate) {
    NetworkSteps steps;
    const kova::TransferOutcome &outcome = seen.outcome;
    const Endpoint endpoint = EndpointOf(seen.host);
    const std::optional<Step> hostProblem = HostTextProblem(seen.host, settings, seen.hostFromOption);
    // The later steps are filled in beforehand, so each early return leaves them as not tried,
    // with the condition they lacked.
    steps.connect = NotTried("a resolved host");
    steps.tls = NotTried("a connection");
    steps.answer = NotTried("a TLS connection");

    // A badly written host can show up as a malformed URL or as a name that does not resolve. For
    // the latter the host text is blamed only if HostTextProblem objects to it; a well-formed name
    // goes on to the lookup failure below.
    if (outcome.code == CURLE_URL_MALFORMAT || outcome.code == CURLE_UNSUPPORTED_PROTOCOL ||
        (outcome.code == CURLE_COULDNT_RESOLVE_HOST && hostProblem)) {
        const std::string found =
            "libcurl: " +
            (outcome.detail.empty() ? std::string(curl_easy_strerror(outcome.code)) : outcome.detail);
        steps.resolve = hostProblem
                            ? Fail(found, hostProblem->cause, hostProblem->action)
                            : Fail(found, "libcurl cannot use the address " + outcome.url,
                                   "correct " + std::string(kova::kHostEntry) + " in " + settings.hostConfigFile);
        return steps;
    }
    if (outcome.code == CURLE_COULDNT_RESOLVE_HOST) {
        steps.resolve =
            Fail(endpoint.host + ": " + outcome.detail, "host not found: " + endpoint.host + " does not resolve",
                 "correct " + std::string(kova::kHostEntry) + " in " + settings.hostConfigFile +
                     ", or the name service: /etc/hosts, DNS");
        return steps;
    }
    // Only the return value of inet_pton is wanted. The 16 bytes of an IPv6 address also have room
    // for the 4 of an IPv4 one, so one scratch buffer serves both calls.
    in6_addr scratch{};
    const bool numeric = ::inet_pton(AF_INET, endpoint.host.c_str(), &scratch) == 1 ||
                         ::inet_pton(AF_INET6, endpoint.host.c_str(), &scratch) == 1;
    steps.resolve = Ok(endpoint.host + (numeric ? " is an address: nothing to resolve" : " resolved"));

    if (!Connected(outcome)) {
        const bool refused = outcome.code == CURLE_COULDNT_CONNECT && outcome.osErrno == ECONNREFUSED;
        const bool timedOut = outcome.code == CURLE_OPERATION_TIMEDOUT;
        const std::string found = outcome.detail.empty() ? curl_easy_strerror(outcome.code) : outcome.detail;
        if (refused) {
            steps.connect =
                Fail(found, "connection refused at " + endpoint.text + ": nothing listens there",
                     "start the server, or correct the host and port in " + std::string(kova::kHostEntry));
        } else if (timedOut) {
            steps.connect = Fail(found,
                                 "no connection with a TLS handshake to " + endpoint.text + " within " +
                                     std::to_string(timeoutSeconds) + " s",
                                 "check the network path and any firewall to " + endpoint.text);
            steps.connect.waitedOut = true;
        } else {
            // The system's error is more exact than libcurl's text and is preferred when there is
            // one; 0 means none was recorded.
            const std::string reason =
                outcome.osErrno != 0 ? std::string(std::strerror(static_cast<int>(outcome.osErrno))) : found;
            steps.connect = Fail(found, "cannot connect to " + endpoint.text + ": " + reason,
                                 "check the network path and any firewall to " + endpoint.text);
        }
        return steps;
    }
    steps.connect = Ok("connected to " + outcome.primaryIp + " port " + std::to_string(outcome.primaryPort));

    // Settled before the certificate is fetched, since a failed handshake needs those details even
    // when the caller did not ask to see them.
    const bool tlsFailed = IsTlsFailure(outcome);
    // The doctor shows the certificate on every run; a command's cause
    // needs it only when the certificate is the cause.
    const CertificateDetail certificate = tlsFailed || showCertificate
                                              ? LookAtCertificate(settings, seen.host, timeoutSeconds)
                                              : CertificateDetail{};
    if (tlsFailed) {
        steps.tls = TlsFailure(settings, outcome, endpoint, certificate, timeoutSeconds);
        return steps;
    }
    steps.tls = Ok(certificate.seen ? CertificateText(certificate) : "verified");
    // Without a form the transfer ended at the handshake, so there is no answer to judge, and its
    // absence must not look like a server failure.
    if (!sentForm) {
        steps.answer = NotTried("the device's identity");
        return steps;
    }
    steps.answer = AnswerStep(outcome, seen.answer, endpoint, timeoutSeconds);
    steps.answerErrno = seen.answer.errnoValue;
    return steps;
}

// Builds and sends the form with the library's own pieces, so that the probe meets the same
// obstacles as a real command. A form that is empty or cannot be built turns it into a check of
// the connection and the handshake.
NetworkSteps ProbeServer(const Context &context, const std::vector<std::pair<std::string, std::string>> &form,
                         int timeoutSeconds) {
    const kova::Settings &settings = context.settings;
    SeenTransfer seen;
    seen.host = ApiHostOf(settings).first;
    kova::HashOwner hash(HLIBCSzHashAlloc(static_cast<int>(kova::kHostSize)));
    for (const auto &[name, value] : form) {
        HLIBCSzHashSetValue(hash.place(), name.c_str(), value.c_str());
    }
    kova::WipedBuffer<kova::kFormBodySize> body;
    const bool sendForm =
        !form.empty() && hash.get() != nullptr && kova::BuildFormBody(hash.get(), body.data) == 0;
    kova::Transfer transfer;
    if (!transfer.Configure(seen.host.c_str(), kova::kApiPath, body.data, context.options.verbose, settings)) {
        NetworkSteps steps;
        steps.resolve = Fail("", "the transfer cannot be set up", "run with --verbose for the library's reason");
        steps.connect = NotTried("a resolved host");
        steps.tls = NotTried("a connection");
        steps.answer = NotTried("a TLS connection");
        return steps;
    }
    CURL *curl = transfer.handle();
    // Set after Configure, because the last value given to libcurl counts: the caller's limit
    // replaces any that the set-up chose.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
    if (!sendForm) {
        // Without a form the library would not connect at all: the way to
        // the server is still checked, up to the end of the handshake.
        curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    }
    const CURLcode code = curl_easy_perform(curl);
    seen.outcome = transfer.Outcome(code);
    // The facts are taken while the transfer still holds the received bytes. The pointer and size
    // are cleared right after, so that what is passed on cannot refer to that buffer.
    seen.answer = FactsOf(seen.outcome.received, seen.outcome.receivedSize);
    seen.outcome.received = nullptr;
    seen.outcome.receivedSize = 0;
    NetworkSteps steps = Judge(settings, seen, timeoutSeconds, sendForm, true);
    if (!sendForm && steps.tls.verdict == Verdict::kOk) {
        steps.answer = NotTried("the device's identity");
    }
    return steps;
}

ExchangeWatch::ExchangeWatch(std::string host, bool fromOption)
    : host_(std::move(host)), hostFromOption_(fromOption) {
    // The library keeps this object's address until the destructor clears it, so a watch has to
    // stay where it was built while exchanges run.
    kova::SetTransferObserver(&ExchangeWatch::Observe, this);
}

// Without this the library would call Observe with the address of a destroyed object on its next
// transfer.
ExchangeWatch::~ExchangeWatch() { kova::SetTransferObserver(nullptr, nullptr); }

// Called by the library for a transfer, with the watch as its context. The received bytes are
// reduced to facts during the call and the pointer is dropped, since the record outlives the
// callback. Records are kept in the order of the transfers, on which ValidationCodeOf and
// ExchangeCause rely.
void ExchangeWatch::Observe(const kova::TransferOutcome &outcome, void *context) {
    auto *watch = static_cast<ExchangeWatch *>(context);
    SeenTransfer seen;
    seen.outcome = outcome;
    seen.answer = FactsOf(outcome.received, outcome.receivedSize);
    seen.outcome.received = nullptr;
    seen.outcome.receivedSize = 0;
    seen.host = watch->host_;
    seen.hostFromOption = watch->hostFromOption_;
    watch->seen_.push_back(std::move(seen));
}

bool ServerNotAsked(int code) { return code == CLOUD_ERR_SEND || code == CLOUD_ERR_DEVICE_INFO; }

// Finds the reason behind an error code of the library from the transfers that were watched,
// without repeating the exchange. nullopt means that there is nothing to add: the code is of
// another kind, or no step shows a fault.
std::optional<Step> ExchangeCause(const Context &context, int code, const ExchangeWatch &watch) {
    const kova::Settings &settings = context.settings;
    // The device's identity was incomplete, so the cause is looked for on the device and not in a
    // transfer.
    if (code == CLOUD_ERR_DEVICE_INFO) {
        return IdentityProblem(settings);
    }
    if (code != CLOUD_ERR_SEND && code != CLOUD_ERR_HTTP_STATUS && code != CLOUD_ERR_RESPONSE) {
        return std::nullopt;
    }
    if (watch.seen().empty()) {
        // The sender refused the form before any connection.
        if (auto problem = IdentityProblem(settings)) {
            return problem;
        }
        return Fail("", "the library did not send the form: it lacks a required parameter or is too long",
                    "run with --verbose for the library's reason");
    }
    // The last transfer is the one the code speaks of when a command made several.
    const SeenTransfer &last = watch.seen().back();
    // Judged with the library's own time limit, since that is the one which ran out if the
    // transfer timed out. The form counts as sent because the library does not connect without
    // one.
    const NetworkSteps steps = Judge(settings, last, static_cast<int>(kova::kTransferTimeoutSeconds), true, false);
    if (const Step *failure = steps.Failure()) {
        return *failure;
    }
    // Reached when every step passed and the library still could not use the answer. An errno then
    // means that the server decided and sent no key; without one the answer lacks both.
    if (code == CLOUD_ERR_RESPONSE && last.answer.json) {
        // A registration's answer with a verdict but no key: the refusal.
        if (last.answer.errnoValue) {
            return Fail(
                "",
                "the server issued no key: its answer has errno " + std::to_string(*last.answer.errnoValue) +
                    (last.answer.errmsg.empty() ? std::string() : ", errmsg \"" + last.answer.errmsg + "\""),
                "look at the server's own log for why it issued none");
        }
        return Fail("", "the server's answer has no usable \"key\" or \"errno\"",
                    "check that " + EndpointOf(last.host).text + " is the API authentication server");
    }
    return std::nullopt;
}

// Derives the result of a validation from the first transfer, where ExchangeCause looks at the
// last. The tests run from the transfer over the status to the body, so the first thing that went
// wrong decides the code.
int ValidationCodeOf(const Context &context, const ExchangeWatch &watch) {
    if (watch.seen().empty()) {
        kova::DeviceIdentity identity;
        // Nothing was sent, so the identity is read again to tell a device that lacks a value from
        // a form that was refused for another reason.
        return kova::ReadDeviceIdentity(context.settings, identity) != kova::IdentityGap::kNone
                   ? CLOUD_ERR_DEVICE_INFO
                   : CLOUD_ERR_SEND;
    }
    const SeenTransfer &first = watch.seen().front();
    if (first.outcome.code != CURLE_OK) {
        return CLOUD_ERR_SEND;
    }
    if (first.outcome.status != kStatusOk) {
        return CLOUD_ERR_HTTP_STATUS;
    }
    if (first.answer.empty || !first.answer.json || !first.answer.errnoValue) {
        return CLOUD_ERR_RESPONSE;
    }
    // The errno is known to be present here, as the test above returned otherwise. With 6 the key
    // was rejected; 0 or 3, say, both give CLOUD_ERR_NONE.
    return *first.answer.errnoValue == kErrnoKeyRejected ? CLOUD_ERR_KEY_REJECTED : CLOUD_ERR_NONE;
}

}  // namespace kovacloud
