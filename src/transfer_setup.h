// SPDX-License-Identifier: MIT
// The one way a transfer to the API server is configured, shared by the sender and the project's tools.
//
// The sender posts through it, and the support tool diagnoses through the
// very same options, certificate store and time-outs, so that what the tool
// finds is what a daemon on the device would get.
#ifndef KOVA_SRC_TRANSFER_SETUP_H
#define KOVA_SRC_TRANSFER_SETUP_H

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>

#include "ca_store.h"
#include "connection_share.h"
#include "https_request.h"
#include "owners.h"
#include "settings.h"

namespace kova {

// The client whose user agent the platform is asked for, and the size of the
// buffer that the user agent is read into.
inline constexpr char kUserAgentClient[] = "Apikey";
inline constexpr std::size_t kUserAgentSize = 1024;

// What libcurl tells about one transfer once curl_easy_perform returned.
struct TransferOutcome {
    CURLcode code = CURLE_OK;
    std::string url;
    std::string detail;     // libcurl's error buffer: empty when it wrote none
    long osErrno = 0;       // CURLINFO_OS_ERRNO of a failed connection
    long verifyResult = 0;  // CURLINFO_SSL_VERIFYRESULT: an X509_V_* code, 0 when it verified
    std::string primaryIp;  // the address the transfer reached, empty before a connection
    long primaryPort = 0;
    bool connected = false;  // the TCP connection was made
    bool tlsDone = false;    // the TLS handshake completed
    long status = 0;         // CURLINFO_RESPONSE_CODE: 0 without an answer
    double seconds = 0;      // CURLINFO_TOTAL_TIME
    // The received bytes, valid during the observer's call only: they may
    // carry a key, and are wiped afterwards.
    const char *received = nullptr;
    size_t receivedSize = 0;
};

// Told about every transfer the sender ran, on the sender's thread, before
// the sender returns. The project's tools set one to name the cause of a
// failed exchange from that very exchange; a daemon never has one.
using TransferObserver = void (*)(const TransferOutcome &outcome, void *context);

// Replaces the observer (nullptr: none). Tools and tests only.
void SetTransferObserver(TransferObserver observer, void *context);

// Whether a transfer may go over a kept connection. Only a request that can
// be sent twice without harm may: libcurl sends a request again, on a new
// connection, when a reused one ends before any answer, and the server may
// have acted on the first.
enum class ConnectionUse {
    kFresh,  // a new connection, closed after the transfer
    kReuse,  // the process's kept connection, verified with the store in force
};

// One transfer's handle and everything it refers to while it runs. The
// members are declared so that the header list is released first, then the
// received data, then the handle, then its membership of the share, and the
// certificate store last.
class Transfer {
public:
    Transfer() = default;
    Transfer(const Transfer &) = delete;
    Transfer &operator=(const Transfer &) = delete;

    // Makes the handle and sets the sender's options on it: POST of body (not
    // copied: it must live until the transfer has ended) to
    // "https://host/path", the platform's user agent, the Host header,
    // verification against the store of settings, no signals, HTTPS and TLS
    // 1.2 at the least, the verbose trace when verbose, the time-outs and the
    // collection of the answer, and the connection as use says. Logs each
    // failure as the sender's line under the source name
    // cloudservice_https_request; false when the transfer cannot run.
    bool Configure(const char *host, const char *path, const char *body, bool verbose, const Settings &settings,
                   ConnectionUse use = ConnectionUse::kFresh);

    CURL *handle() const { return handle_.get(); }
    const ReceiveBuffer &received() const { return receive_.buffer; }

    // What libcurl tells about the transfer that ended with code. The error
    // buffer is the handle's own from Configure on.
    TransferOutcome Outcome(CURLcode code) const;

    // Hands Outcome(code) to the observer, when one is set.
    void Notify(CURLcode code) const;

private:
    // Joins the share for kReuse when it can be had, else takes a fresh
    // connection.
    void ChooseConnection(CURL *curl, const Settings &settings, ConnectionUse use);

    CaStoreBinding caStore_;
    std::unique_ptr<ShareMembership> share_;
    CurlOwner handle_;
    ReceiveBufferOwner receive_;
    HeaderListOwner headers_;
    char url_[256] = {};
    char userAgent_[kUserAgentSize] = {};
    char hostLine_[128] = {};
    char errorText_[CURL_ERROR_SIZE] = {};
};

}  // namespace kova

#endif  // KOVA_SRC_TRANSFER_SETUP_H
