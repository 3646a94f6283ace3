// SPDX-License-Identifier: MIT
// Registers an API key under the key-file lock, unless the stored one is still valid.
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include "api_exchange.h"
#include "api_key.h"
#include "error_code.h"
#include "exception_barrier.h"
#include "json_answer.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "log.h"
#include "secret_memory.h"
#include "settings.h"

namespace kova {
namespace {

constexpr char kSourceName[] = "cloudservice_register_api_key";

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
