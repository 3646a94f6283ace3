// SPDX-License-Identifier: MIT
// One verified HTTPS POST of a URL-encoded form, and the response record's release.
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>

#include "device_identity.h"
#include "entry_point.h"
#include "https_request.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "log.h"
#include "owners.h"
#include "platform_error.h"
#include "secret_memory.h"
#include "settings.h"
#include "transfer_setup.h"

namespace kova {
namespace {

constexpr char kSourceName[] = "cloudservice_https_request";

constexpr int kNameListSize = 512;
constexpr long kStatusOk = 200;
constexpr int kErrorMissingRecord = 0x0D00;
constexpr int kErrorTransferFailed = 0x8100;

}  // namespace

int AppendFormParam(const char *name, const char *value, char *body, int first) {
    if (name == nullptr || value == nullptr) {
        return 0;
    }
    // An escaped value may be the key: its owner wipes it before the release.
    CurlTextOwner encoded(curl_easy_escape(nullptr, value, 0));
    if (!encoded) {
        KOVA_LOG(kLogError, "%s:%d URL encoding failed: %s", name);
        return -1;
    }
    // need counts the "=" and one separator, also for the first pair.
    const size_t need = std::strlen(name) + std::strlen(encoded.get()) + 2;
    const size_t used = std::strlen(body);
    if (used + 1 + need > kFormBodySize) {
        KOVA_LOG(kLogError, "%s:%d buffer size not enough: total: %zu, used: %zu, newly add; %zu", kFormBodySize,
                 used, need);
        return -1;
    }
    char *end = body + used;
    if (first == 0) {
        *end++ = '&';
    }
    const size_t nameLength = std::strlen(name);
    std::memcpy(end, name, nameLength);
    end += nameLength;
    *end++ = '=';
    const size_t encodedLength = std::strlen(encoded.get());
    std::memcpy(end, encoded.get(), encodedLength);
    end[encodedLength] = '\0';
    return 0;
}

int BuildFormBody(SzHash *params, char *body) {
    SzList *rawList = HLIBCSzListAlloc(kNameListSize);
    if (rawList == nullptr) {
        KOVA_LOG_PLATFORM_ERROR(kLogError, "%s:%d out of memory, ERR=[0x%04X %s:%d]");
        HLIBCSzListFree(nullptr);
        return -1;
    }
    // The enumeration may replace the list while it fills it: the handle is
    // read back from rawList afterwards.
    const int keyCount = HLIBCSzHashEnumKey(params, &rawList);
    ListOwner names(rawList);
    if (keyCount <= 0) {
        KOVA_LOG_PLATFORM_ERROR(kLogError, "%s:%d no key in the hash, ERR=[0x%04X %s:%d]");
        return -1;
    }

    bool first = true;
    for (const char *name : kRequiredFormNames) {
        const char *value = HLIBCSzHashGetValue(params, name);
        if (value == nullptr) {
            return -1;
        }
        if (AppendFormParam(name, value, body, first ? 1 : 0) < 0) {
            return -1;
        }
        first = false;
    }
    for (int i = 0; names && i < names->count; ++i) {
        const char *name = HLIBCSzListGet(names.get(), i);
        const char *value = HLIBCSzHashGetValue(params, name);
        if (AppendFormParam(name, value, body, 0) < 0) {
            return -1;
        }
    }
    return 0;
}

void ReleaseReceiveBuffer(ReceiveBuffer &receive) {
    if (receive.data != nullptr) {
        OPENSSL_cleanse(receive.data, receive.size + 1);
        std::free(receive.data);
    }
    receive.data = nullptr;
    receive.size = 0;
}

size_t WriteMemoryCallback(char *chunk, size_t size, size_t count, void *context) noexcept {
    auto *receive = static_cast<ReceiveBuffer *>(context);
    // An answer past the bound is refused like one that no memory is left
    // for: a peer must not make the process hold an answer of any size.
    if (count != 0 && size > kMaxAnswerSize / count) {
        ReleaseReceiveBuffer(*receive);
        return 0;
    }
    const size_t taken = size * count;
    if (taken > kMaxAnswerSize - receive->size) {
        ReleaseReceiveBuffer(*receive);
        return 0;
    }
    // A new block rather than realloc, which would free the old one with the
    // answer still in it: the old block is wiped before it is released.
    auto *grown = static_cast<char *>(std::malloc(receive->size + taken + 1));
    if (grown == nullptr) {
        ReleaseReceiveBuffer(*receive);
        return 0;
    }
    const size_t kept = receive->size;
    if (receive->data != nullptr) {
        std::memcpy(grown, receive->data, kept);
        ReleaseReceiveBuffer(*receive);
    }
    if (taken > 0) {
        std::memcpy(grown + kept, chunk, taken);
    }
    receive->data = grown;
    receive->size = kept + taken;
    receive->data[receive->size] = '\0';
    return taken;
}

int SendRequest(const Settings &settings, const CloudHttpsRequest *request, CloudHttpsResponse *response,
                bool reuse) {
    // The body carries the key: wiped on every way out, after the transfer
    // that refers to it has been released.
    WipedBuffer<kFormBodySize> formBody;
    char *body = formBody.data;
    if (BuildFormBody(request->pParams, body) != 0) {
        return -1;
    }

    Transfer transfer;
    if (!transfer.Configure(request->szHost, request->szPath, body, request->isVerbose != 0, settings,
                            reuse ? ConnectionUse::kReuse : ConnectionUse::kFresh)) {
        return -1;
    }
    CURL *curl = transfer.handle();
    const CURLcode code = curl_easy_perform(curl);
    transfer.Notify(code);
    if (code != CURLE_OK) {
        KOVA_LOG(kLogError, "%s:%d sedn request to api server, curl code: %d", static_cast<int>(code));
        HLIBCErrSetEx(kErrorTransferFailed, kSourceName, __LINE__);
        return -1;
    }

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response->httpStatus = status;
    if (status == kStatusOk && transfer.received().data != nullptr) {
        char *copy = strdup(transfer.received().data);
        if (copy != nullptr) {
            // Trimming moves the text to the front of the block: what it
            // leaves behind the new terminator is wiped now, so that the
            // release, which sees only the trimmed text, wipes the rest.
            const size_t copied = std::strlen(copy);
            HLIBCStrTrimSpace(copy, 0);
            const size_t trimmed = std::strlen(copy);
            OPENSSL_cleanse(copy + trimmed, copied - trimmed);
        }
        response->szBody = copy;
    }
    return 0;
}

void ReleaseResponse(CloudHttpsResponse &response) {
    if (response.szBody != nullptr) {
        WipeText(response.szBody);
        std::free(response.szBody);
        response.szBody = nullptr;
    }
    response.httpStatus = 0;
}

}  // namespace kova

extern "C" KOVACLOUDSERVICE_API int KOVACloudServiceHttpsRequestSend(const CloudHttpsRequest *request,
                                                                     CloudHttpsResponse *response) {
    // A record without host or path counts as missing: the URL and the Host
    // line cannot be formatted from it.
    if (request == nullptr || response == nullptr || request->szHost == nullptr || request->szPath == nullptr) {
        HLIBCErrSetEx(kova::kErrorMissingRecord, kova::kSourceName, __LINE__);
        return -1;
    }
    // What throws (out of memory while the certificate store is chosen, or
    // in a tool's transfer observer) does so before the response is written; the owners inside SendRequest
    // release what it took. The caller's request may be one that must not be
    // sent twice: it takes a fresh connection.
    return kova::RunExported(
        [] { return -1; },
        [&](const kova::Settings &settings) { return kova::SendRequest(settings, request, response); });
}

extern "C" KOVACLOUDSERVICE_API void KOVACloudServiceHttpsResponseFree(CloudHttpsResponse *response) {
    if (response == nullptr) {
        return;
    }
    const kova::CancellationOff noCancellation;
    kova::ReleaseResponse(*response);
}
