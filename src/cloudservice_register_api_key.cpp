// SPDX-License-Identifier: MIT
// The exchange with the API authentication server, key validation and key registration.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "api_key.h"
#include "device_identity.h"
#include "error_code.h"
#include "exception_barrier.h"
#include "json_answer.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "kovasdk.h"
#include "log.h"
#include "owners.h"
#include "platform_error.h"
#include "run_as.h"
#include "secret_memory.h"
#include "settings.h"

namespace kova {
namespace {

constexpr char kSourceName[] = "cloudservice_register_api_key";

constexpr int kParameterHashSize = 1024;
constexpr long kStatusOk = 200;
constexpr std::int64_t kErrnoKeyRejected = 6;

// Releases the response on every way out of the exchange.
class ResponseOwner {
public:
    ResponseOwner() = default;
    ~ResponseOwner() { KOVACloudServiceHttpsResponseFree(&response); }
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

int ReadStoredKey(const Settings &settings, char *key, const char *sourceName, int sourceLine) {
    int read = -1;
    {
        RunAsGuard scope(0, 0, sourceName, sourceLine, kRunAsScopeName);
        if (scope.entered()) {
            read = HLIBCFileGetKeyValue(settings.keyFile.c_str(), kKeyEntryName, key,
                                        static_cast<int>(kKeyBufferSize), 0);
        }
    }
    key[kKeyBufferSize - 1] = '\0';
    return read;
}

int CloudApiRequest(Json::Value &value, const char *key, const char *action) {
    const std::shared_ptr<const Settings> settings = CurrentSettings();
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
    switch (ReadDeviceIdentity(*settings, identity)) {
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
    ChooseApiHost(*settings, host);

    request.szHost = host;
    request.szPath = kApiPath;
    request.pParams = params.get();
    request.isVerbose = 0;
    CloudHttpsResponse &response = owner.response;
    if (KOVACloudServiceHttpsRequestSend(&request, &response) < 0) {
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

namespace {

// The exchange ends without a more specific reason when it runs out of memory.
int ExchangeOrUnknown(Json::Value &value, const char *key, const char *action) {
    return ExceptionBarrier(
        [] {
            SetErrorCode(CLOUD_ERR_UNKNOWN);
            return -1;
        },
        [&] { return CloudApiRequest(value, key, action); });
}

void LogErrorMessage(const Json::Value &answer) {
    if (auto message = AnswerErrorMessage(answer)) {
        KOVA_LOG(kLogError, "%s:%d Validate api key failed: %s", message->c_str());
        WipeString(*message);
    }
}

int ValidateApiKey(char *key) {
    const std::shared_ptr<const Settings> settings = CurrentSettings();
    WipedAnswer answer;
    SetErrorCode(CLOUD_ERR_NONE);
    std::memset(key, 0, kKeyBufferSize);

    const int read = ReadStoredKey(*settings, key, kSourceName, __LINE__);
    // An entry with an empty value is no key either: validating it would send
    // no key at all, and a registration would then report an empty key as
    // stored and valid.
    if (read <= 0 || key[0] == '\0') {
        // Whatever a failed read left in the buffer is no key.
        std::memset(key, 0, kKeyBufferSize);
        SetErrorCode(CLOUD_ERR_NO_KEY);
        return -1;
    }

    if (ExchangeOrUnknown(answer, key, "validate") != 0) {
        return 0;
    }
    LogErrorMessage(answer);
    if (const auto number = AnswerErrorNumber(answer)) {
        if (*number == kErrnoKeyRejected) {
            SetErrorCode(CLOUD_ERR_KEY_REJECTED);
            return -1;
        }
        return 0;
    }
    SetErrorCode(CLOUD_ERR_RESPONSE);
    KOVA_LOG(kLogDebug, "%s:%d Validate api key failed with response: %s", StyledAnswerForLog(answer).c_str());
    return 0;
}

// Makes the file behind fd readable and writable by its owner only. A key
// file that came with a wider mode would hand the key to other users, who
// could also hold a lock on it and so block every registration.
bool MakeOwnerOnly(int fd) {
    constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return false;
    }
    return (status.st_mode & 07777) == kOwnerOnly || fchmod(fd, kOwnerOnly) == 0;
}

// The part of registration that runs under the key-file lock, whose
// descriptor is lockFd.
int RegisterLocked(const Settings &settings, int lockFd, char *key) {
    if (KOVACloudServiceValidateApiKey(key) == 0) {
        // A validation that ran out of memory before it read the key gives 0
        // with an empty buffer: no key is known to be stored, so none can be
        // reported as kept, and a stored one must not be replaced blindly.
        if (key[0] == '\0') {
            SetErrorCode(CLOUD_ERR_UNKNOWN);
            return -1;
        }
        return 0;
    }
    WipedAnswer answer;
    if (ExchangeOrUnknown(answer, key, "register") != 0) {
        return -1;
    }
    LogErrorMessage(answer);
    auto issued = AnswerKey(answer);
    if (!issued) {
        SetErrorCode(CLOUD_ERR_RESPONSE);
        KOVA_LOG(kLogDebug, "%s:%d Register api key failed with response: %s", StyledAnswerForLog(answer).c_str());
        return -1;
    }
    // A key longer than the buffer is cut, and the cut key is what is stored.
    std::memset(key, 0, kKeyBufferSize);
    issued->copy(key, kKeyBufferSize - 1);
    WipeString(*issued);
    // Through the locked descriptor, so that the mode changed is that of the
    // file the lock holds. A file whose mode cannot be narrowed gets no key.
    if (!MakeOwnerOnly(lockFd) ||
        HLIBCFileSetKeyValue(settings.keyFile.c_str(), kKeyEntryName, key, kKeyLineFormat) < 0) {
        SetErrorCode(CLOUD_ERR_KEY_STORE);
        KOVA_LOG(kLogError, "%s:%d Cannot set key");
        return -1;
    }
    return 0;
}

int RegisterApiKey(char *key) {
    const std::shared_ptr<const Settings> settings = CurrentSettings();
    int fd = -1;
    SetErrorCode(CLOUD_ERR_UNKNOWN);
    std::memset(key, 0, kKeyBufferSize);

    int result;
    if (Lock(settings->keyFile.c_str(), &fd) < 0) {
        SetErrorCode(CLOUD_ERR_LOCK);
        KOVA_LOG(kLogError, "%s:%d lock failed");
        result = -1;
    } else {
        result = ExceptionBarrier(
            [] {
                SetErrorCode(CLOUD_ERR_UNKNOWN);
                return -1;
            },
            [&] { return RegisterLocked(*settings, fd, key); });
    }
    // Paired with Lock whatever it returned: it releases what Lock took.
    if (Unlock(fd) != 0) {
        KOVA_LOG(kLogError, "%s:%d unlock failed");
    }
    if (result == 0) {
        SetErrorCode(CLOUD_ERR_NONE);
    }
    return result;
}

}  // namespace
}  // namespace kova

extern "C" KOVACLOUDSERVICE_API int KOVACloudServiceValidateApiKey(char *key) {
    if (key == nullptr) {
        kova::SetErrorCode(CLOUD_ERR_UNKNOWN);
        return -1;
    }
    // Zeroed before anything that can throw, so that no way out leaves the
    // caller's old bytes in the buffer.
    std::memset(key, 0, kova::kKeyBufferSize);
    // Only allocation can throw here, before any verdict: the key counts as
    // valid, as for any exchange that gave none.
    return kova::ExceptionBarrier(
        [] {
            kova::SetErrorCode(CLOUD_ERR_UNKNOWN);
            return 0;
        },
        [&] { return kova::ValidateApiKey(key); });
}

extern "C" KOVACLOUDSERVICE_API int KOVACloudServiceRegisterApiKey(char *key) {
    if (key == nullptr) {
        kova::SetErrorCode(CLOUD_ERR_UNKNOWN);
        return -1;
    }
    std::memset(key, 0, kova::kKeyBufferSize);
    return kova::ExceptionBarrier(
        [] {
            kova::SetErrorCode(CLOUD_ERR_UNKNOWN);
            return -1;
        },
        [&] { return kova::RegisterApiKey(key); });
}
