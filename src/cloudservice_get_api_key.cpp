// SPDX-License-Identifier: MIT
// Reads the stored API key, registering one on request when none is stored.
#include <cstring>
#include <exception>
#include <memory>

#include "api_key.h"
#include "error_code.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "log.h"
#include "run_as.h"
#include "settings.h"

namespace {

constexpr char kSourceName[] = "cloudservice_get_api_key";

int GetApiKey(char *key, int registerIfMissing) {
    const std::shared_ptr<const kova::Settings> settings = kova::CurrentSettings();
    kova::SetErrorCode(CLOUD_ERR_UNKNOWN);
    std::memset(key, 0, kova::kKeyBufferSize);

    int read = -1;
    {
        kova::RunAsGuard scope(0, 0, kSourceName, __LINE__, kova::kRunAsScopeName);
        if (scope.entered()) {
            read = HLIBCFileGetKeyValue(settings->keyFile.c_str(), kova::kKeyEntryName, key,
                                        static_cast<int>(kova::kKeyBufferSize), 0);
        }
    }
    key[kova::kKeyBufferSize - 1] = '\0';

    if (read <= 0) {
        // Whatever a failed read left in the buffer is no key.
        std::memset(key, 0, kova::kKeyBufferSize);
        KOVA_LOG(kova::kLogError, "%s:%d Cannot get key");
        kova::SetErrorCode(CLOUD_ERR_NO_KEY);
        if (registerIfMissing != 0 && KOVACloudServiceRegisterApiKey(key) < 0) {
            KOVA_LOG(kova::kLogDebug, "%s:%d register api key failed");
            // A key that registration could not store, or one the server
            // rejected, is no key to hand out.
            std::memset(key, 0, kova::kKeyBufferSize);
            return -1;
        }
    }
    if (key[0] != '\0') {
        kova::SetErrorCode(CLOUD_ERR_NONE);
        return 0;
    }
    return -1;
}

}  // namespace

extern "C" KOVACLOUDSERVICE_API int KOVACloudServiceGetApiKey(char *key, int registerIfMissing) {
    if (key == nullptr) {
        kova::SetErrorCode(CLOUD_ERR_UNKNOWN);
        return -1;
    }
    try {
        return GetApiKey(key, registerIfMissing);
    } catch (const std::exception &) {
        std::memset(key, 0, kova::kKeyBufferSize);
        kova::SetErrorCode(CLOUD_ERR_UNKNOWN);
        return -1;
    }
}
