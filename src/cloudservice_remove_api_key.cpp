// SPDX-License-Identifier: MIT
// Removes the stored API key, unconditionally or when validation rejects it.
#include "api_key.h"
#include "entry_point.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "log.h"
#include "run_as.h"
#include "settings.h"

namespace kova {
namespace {

constexpr char kSourceName[] = "cloudservice_remove_api_key";

}  // namespace

void RemoveApiKey(const Settings &settings, int force) {
    if (force != kForceRemoval) {
        ScopedKeyBuffer key;
        if (ValidateApiKey(settings, key.data) >= 0) {
            return;
        }
    }
    int result = -1;
    {
        RunAsGuard scope(0, 0, kSourceName, __LINE__, kRunAsScopeName);
        if (scope.entered()) {
            result = HLIBCFileRemoveKey(settings.keyFile.c_str(), kKeyEntryName);
        }
    }
    if (result == -1) {
        KOVA_LOG(kLogError, "%s:%d remove api key failed");
    }
}

}  // namespace kova

extern "C" KOVACLOUDSERVICE_API void KOVACloudServiceRemoveApiKey(int force) {
    // Nothing to report a failure through: the key stays as it was. Only the
    // validation can throw, and the code is the one a validation that ran
    // out of memory gives.
    kova::RunExported([] { kova::SetErrorCode(CLOUD_ERR_UNKNOWN); },
                      [force](const kova::Settings &settings) { kova::RemoveApiKey(settings, force); });
}
