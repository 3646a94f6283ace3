// SPDX-License-Identifier: MIT
// Reads the stored API key, registering one on request when none is stored.
#include <cstring>

#include "api_key.h"
#include "error_code.h"
#include "entry_point.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "log.h"
#include "settings.h"

namespace kova {
namespace {

constexpr char kSourceName[] = "cloudservice_get_api_key";

int GetApiKey(const Settings &settings, char *key, int registerIfMissing) {
    SetErrorCode(CLOUD_ERR_UNKNOWN);

    const int read = ReadStoredKey(settings, key, kSourceName, __LINE__);

    if (read <= 0) {
        // Whatever a failed read left in the buffer is no key.
        std::memset(key, 0, kKeyBufferSize);
        KOVA_LOG(kLogError, "%s:%d Cannot get key");
        SetErrorCode(CLOUD_ERR_NO_KEY);
        if (registerIfMissing != 0 && RegisterApiKey(settings, key) < 0) {
            KOVA_LOG(kLogDebug, "%s:%d register api key failed");
            // A key that registration could not store, or one the server
            // rejected, is no key to hand out.
            std::memset(key, 0, kKeyBufferSize);
            return -1;
        }
    }
    if (key[0] != '\0') {
        SetErrorCode(CLOUD_ERR_NONE);
        return 0;
    }
    return -1;
}

}  // namespace
}  // namespace kova

extern "C" KOVACLOUDSERVICE_API int KOVACloudServiceGetApiKey(char *key, int registerIfMissing) {
    // A registration that ran out of memory may have left a key in the
    // buffer that was never stored: none is handed out.
    const auto fallback = [key] {
        std::memset(key, 0, kova::kKeyBufferSize);
        kova::SetErrorCode(CLOUD_ERR_UNKNOWN);
        return -1;
    };
    return kova::RunExportedOnKey(key, fallback,
                                  [registerIfMissing](const kova::Settings &settings, char *buffer) {
                                      return kova::GetApiKey(settings, buffer, registerIfMissing);
                                  });
}
