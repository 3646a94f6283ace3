// SPDX-License-Identifier: MIT
// Removes the stored API key, unconditionally or when validation rejects it.
#include <exception>
#include <memory>

#include "api_key.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "log.h"
#include "run_as.h"
#include "settings.h"

namespace {

constexpr char kSourceName[] = "cloudservice_remove_api_key";
constexpr int kForceRemoval = 1;

void RemoveApiKey(int force) {
    if (force != kForceRemoval) {
        kova::ScopedKeyBuffer key;
        if (KOVACloudServiceValidateApiKey(key.data) >= 0) {
            return;
        }
    }
    const std::shared_ptr<const kova::Settings> settings = kova::CurrentSettings();
    int result = -1;
    {
        kova::RunAsGuard scope(0, 0, kSourceName, __LINE__, kova::kRunAsScopeName);
        if (scope.entered()) {
            result = HLIBCFileRemoveKey(settings->keyFile.c_str(), kova::kKeyEntryName);
        }
    }
    if (result == -1) {
        KOVA_LOG(kova::kLogError, "%s:%d remove api key failed");
    }
}

}  // namespace

extern "C" KOVACLOUDSERVICE_API void KOVACloudServiceRemoveApiKey(int force) {
    try {
        RemoveApiKey(force);
    } catch (const std::exception &) {
        // Nothing to report through: the key stays as it was.
    }
}
