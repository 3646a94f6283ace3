// SPDX-License-Identifier: MIT
// The exchange with the API authentication server: the device's identity and a key sent, the JSON answer parsed.
#include "api_exchange.h"

#include <cstring>
#include <string>

#include "device_identity.h"
#include "error_code.h"
#include "https_request.h"
#include "json_answer.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "log.h"
#include "owners.h"
#include "platform_error.h"
#include "raw_answer_mask.h"
#include "settings.h"

namespace kova {
namespace {

// The exchange began beside validation and registration, and its log lines
// keep the name they have always carried.
constexpr char kSourceName[] = "cloudservice_register_api_key";

constexpr int kParameterHashSize = 1024;
constexpr long kStatusOk = 200;
constexpr char kActionValidate[] = "validate";

// Releases the response on every way out of the exchange.
class ResponseOwner {
public:
    ResponseOwner() = default;
    ~ResponseOwner() { ReleaseResponse(response); }
    ResponseOwner(const ResponseOwner &) = delete;
    ResponseOwner &operator=(const ResponseOwner &) = delete;

    CloudHttpsResponse response{};
};

void SetIfPresent(SzHash **hash, const char *name, const char *value) {
    if (value != nullptr && value[0] != '\0') {
        HLIBCSzHashSetValue(hash, name, value);
    }
}

}  // namespace

int CloudApiRequest(const Settings &settings, Json::Value &value, const char *key, const char *action) {
    DeviceIdentity identity;
    char host[kHostSize] = {};
    CloudHttpsRequest request{};
    ResponseOwner owner;

    HashOwner params(HLIBCSzHashAlloc(kParameterHashSize));
    if (params.get() == nullptr) {
        SetErrorCode(CLOUD_ERR_UNKNOWN);
        KOVA_LOG_PLATFORM_ERROR(kLogError, "%s:%d failed to alloc https request, err=[0x%04X %s:%d]");
        return -1;
    }
    switch (ReadDeviceIdentity(settings, identity)) {
        case IdentityGap::kNone:
            break;
        case IdentityGap::kSerial:
            SetErrorCode(CLOUD_ERR_DEVICE_INFO);
            KOVA_LOG(kLogError, "%s:%d Cannot get a serial number");
            return -1;
        case IdentityGap::kMac:
            SetErrorCode(CLOUD_ERR_DEVICE_INFO);
            KOVA_LOG(kLogError, "%s:%d Cannot get a mac address");
            return -1;
        case IdentityGap::kModelUnreadable:
            // A failed read is logged as it happens and again as the reason.
            KOVA_LOG(kLogError, "%s:%d Cannot get a model name");
            [[fallthrough]];
        case IdentityGap::kModelMissing:
        case IdentityGap::kModelEmpty:
            SetErrorCode(CLOUD_ERR_DEVICE_INFO);
            KOVA_LOG(kLogError, "%s:%d Cannot get a model name");
            return -1;
    }

    // Setting a value may replace the hash's handle: hand over its place.
    SetIfPresent(params.place(), kFormAction, action);
    SetIfPresent(params.place(), kFormSerial, identity.serial);
    SetIfPresent(params.place(), kFormToken, identity.token);
    SetIfPresent(params.place(), kFormModel, identity.model);
    SetIfPresent(params.place(), kFormMac, identity.mac);
    SetIfPresent(params.place(), kFormKey, key);
    ChooseApiHost(settings, host);

    request.szHost = host;
    request.szPath = kApiPath;
    request.pParams = params.get();
    request.isVerbose = 0;
    CloudHttpsResponse &response = owner.response;
    // A validation changes nothing at the server and may be resent over a
    // new connection when a kept one ends before the answer; a registration
    // must never reach the server twice.
    const bool reuse = action != nullptr && std::strcmp(action, kActionValidate) == 0;
    if (SendRequest(settings, &request, &response, reuse) < 0) {
        SetErrorCode(CLOUD_ERR_SEND);
        KOVA_LOG(kLogError, "%s:%d failed to send https request to [%s], code: %ld", request.szHost,
                 response.httpStatus);
        return -1;
    }
    if (response.httpStatus != kStatusOk) {
        SetErrorCode(CLOUD_ERR_HTTP_STATUS);
        KOVA_LOG(kLogError, "%s:%d Invalid http status %ld", response.httpStatus);
        return -1;
    }
    if (response.szBody == nullptr) {
        SetErrorCode(CLOUD_ERR_RESPONSE);
        KOVA_LOG(kLogError, "%s:%d Server response empty string");
        return -1;
    }
    // Parsed where it lies: the answer may be up to 1 MiB and carry a key,
    // and a copy would be one more to wipe.
    const char *body = response.szBody;
    const size_t length = std::strlen(body);
    if (!ParseAnswer(body, body + length, value)) {
        SetErrorCode(CLOUD_ERR_RESPONSE);
        KOVA_LOG(kLogDebug, "%s:%d Cannot parse response: %s", RawAnswerForLog(body, length).c_str());
        return -1;
    }
    return 0;
}

}  // namespace kova
