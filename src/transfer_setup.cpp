// SPDX-License-Identifier: MIT
// Configures one transfer to the API server with the sender's options, and reports what libcurl says about it.
#include "transfer_setup.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "curl_global.h"
#include "kovasdk.h"
#include "log.h"
#include "observer_slot.h"
#include "printable_text.h"

namespace kova {
namespace {

// The lines logged here are the sender's: they carry its name.
constexpr char kSourceName[] = "cloudservice_https_request";

ObserverSlot<TransferObserver> &Slot() {
    static ObserverSlot<TransferObserver> slot;
    return slot;
}

// Settings that a multi-threaded caller and a secure transfer need beside the
// verification: no signals for time-outs, HTTPS alone (redirects are never
// followed, and would be refused off HTTPS), TLS 1.2 at the least, and the
// configured certificate store, handed over already parsed through caStore.
// Like the verification options, their results are not examined.
void ApplyTransportSecurity(CURL *handle, const Settings &settings, CaStoreBinding &caStore) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!settings.caFile.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, settings.caFile.c_str());
    }
    if (!settings.caDirectory.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAPATH, settings.caDirectory.c_str());
    }
    caStore.Bind(handle, CaLocationsFor(settings.caFile, settings.caDirectory));
}

// The verbose trace, as libcurl writes it to stderr ("* " for its notes,
// "< " and "> " for header lines), with every control byte and every byte
// that is no UTF-8 escaped: the server chooses its status line, its headers
// and its certificate's names, and a terminal would obey an escape sequence
// in them. The bodies stay out of the trace, as in libcurl's own.
int WriteTrace(CURL *, curl_infotype type, char *data, size_t size, void *) {
    const char *prefix = nullptr;
    switch (type) {
        case CURLINFO_TEXT:
            prefix = "* ";
            break;
        case CURLINFO_HEADER_IN:
            prefix = "< ";
            break;
        case CURLINFO_HEADER_OUT:
            prefix = "> ";
            break;
        default:
            return 0;
    }
    // No exception may leave a callback that libcurl calls: a line that
    // finds no memory is left out of the trace.
    try {
        std::string_view rest(data, size);
        std::string lines;
        while (!rest.empty()) {
            const size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            if (line.empty()) {
                continue;
            }
            lines += prefix;
            AppendPrintable(lines, line);
            lines += '\n';
        }
        std::fwrite(lines.data(), 1, lines.size(), stderr);
    } catch (...) {
    }
    return 0;
}

}  // namespace

void Transfer::ChooseConnection(CURL *curl, const Settings &settings, ConnectionUse use) {
    if (use == ConnectionUse::kReuse) {
        // The connections kept are those verified with the store in force;
        // a store that cannot be loaded fails the handshake of a new one.
        const std::uint64_t generation = CaStoreGeneration(CaLocationsFor(settings.caFile, settings.caDirectory));
        if (generation != 0) {
            share_ = JoinConnectionShare(curl, generation);
        }
        if (share_) {
            return;
        }
    }
    UseFreshConnection(curl);
}

void SetTransferObserver(TransferObserver observer, void *context) { Slot().Set(observer, context); }

bool Transfer::Configure(const char *host, const char *path, const char *body, bool verbose,
                         const Settings &settings, ConnectionUse use) {
    std::snprintf(url_, sizeof(url_), "https://%s/%s", host, path);
    EnsureCurlGlobalInit();
    handle_.reset(curl_easy_init());
    if (!handle_) {
        KOVA_LOG(kLogError, "%s:%d failed to init pCurl");
        return false;
    }
    CURL *curl = handle_.get();
    CURLcode code = curl_easy_setopt(curl, CURLOPT_POST, 1L);
    if (code != CURLE_OK) {
        KOVA_LOG(kLogError, "%s:%d failed to set request method to be POST");
        return false;
    }
    code = curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    if (code != CURLE_OK) {
        KOVA_LOG(kLogError, "%s:%d failed to set post field to be POST");
        return false;
    }
    code = curl_easy_setopt(curl, CURLOPT_URL, url_);
    if (code != CURLE_OK) {
        KOVA_LOG(kLogError, "%s:%d failed to set req=%s return value=%d", url_, static_cast<int>(code));
        return false;
    }
    if (HLIBHovinfoUserAgentGet(kUserAgentClient, userAgent_, sizeof(userAgent_)) != 0) {
        KOVA_LOG(kLogError, "%s:%d failed to get user agent");
        return false;
    }
    userAgent_[sizeof(userAgent_) - 1] = '\0';
    code = curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent_);
    if (code != CURLE_OK) {
        KOVA_LOG(kLogError, "%s:%d failed to set agent=%s, return value=%d", userAgent_, static_cast<int>(code));
        return false;
    }
    std::snprintf(hostLine_, sizeof(hostLine_), "Host: %s", host);
    // Should the append fail, the empty list is set all the same and libcurl
    // sends its own Host header for the URL.
    headers_.reset(curl_slist_append(nullptr, hostLine_));
    code = curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_.get());
    if (code != CURLE_OK) {
        KOVA_LOG(kLogError, "%s:%d failed to set req=%s, header=%s, return value=%d", host, hostLine_,
                 static_cast<int>(code));
        return false;
    }
    ApplyTransportSecurity(curl, settings, caStore_);
    ChooseConnection(curl, settings, use);
    if (verbose) {
        curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, WriteTrace);
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    }
    code = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, settings.connectTimeoutSeconds);
    if (code != CURLE_OK) {
        // The total time-out below bounds the connection phase as well.
        KOVA_LOG(kLogError, "%s:%d failed to set time-out, return value=%d", static_cast<int>(code));
    }
    code = curl_easy_setopt(curl, CURLOPT_TIMEOUT, settings.transferTimeoutSeconds);
    if (code != CURLE_OK) {
        KOVA_LOG(kLogError, "%s:%d failed to set time-out, return value=%d", static_cast<int>(code));
        return false;
    }
    code = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
    if (code != CURLE_OK) {
        KOVA_LOG(kLogError, "%s:%d failed to write function WriteMemoryCallback, return value=%d",
                 static_cast<int>(code));
        return false;
    }
    code = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &receive_.buffer);
    if (code != CURLE_OK) {
        KOVA_LOG(kLogError, "%s:%d failed to write data, return value=%d", static_cast<int>(code));
        return false;
    }
    // Only read back when someone asks why a transfer failed; a refusal
    // leaves the buffer empty.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText_);
    return true;
}

TransferOutcome Transfer::Outcome(CURLcode code) const {
    TransferOutcome outcome;
    outcome.code = code;
    outcome.url = url_;
    CURL *curl = handle_.get();
    if (curl == nullptr) {
        return outcome;
    }
    outcome.detail = errorText_;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &outcome.osErrno);
    curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &outcome.verifyResult);
    const char *ip = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) {
        outcome.primaryIp = ip;
    }
    curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &outcome.primaryPort);
    curl_off_t connectTime = 0;
    curl_off_t tlsTime = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connectTime);
    curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &tlsTime);
    outcome.connected = connectTime > 0;
    outcome.tlsDone = tlsTime > 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.status);
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &outcome.seconds);
    outcome.received = receive_.buffer.data;
    outcome.receivedSize = receive_.buffer.size;
    return outcome;
}

void Transfer::Notify(CURLcode code) const {
    // The outcome is gathered only for an observer that will read it.
    const auto [observer, context] = Slot().Get();
    if (observer != nullptr) {
        observer(Outcome(code), context);
    }
}

}  // namespace kova
