// SPDX-License-Identifier: MIT
// Removes the stored API key, unconditionally or when validation rejects it.
#include <memory>

#include "api_key.h"
#include "exception_barrier.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "log.h"
#include "run_as.h"
#include "settings.h"

namespace kova {
namespace {

constexpr char kSourceName[] = "cloudservice_remove_api_key";

void RemoveApiKey(int force) {
    if (force != kForceRemoval) {
        ScopedKeyBuffer key;
        if (KOVACloudServiceValidateApiKey(key.data) >= 0) {
            return;
        }
    }
    const std::shared_ptr<const Settings> settings = CurrentSettings();
    int result = -1;
    {
        RunAsGuard scope(0, 0, kSourceName, __LINE__, kRunAsScopeName);
        if (scope.entered()) {
            result = HLIBCFileRemoveKey(settings->keyFile.c_str(), kKeyEntryName);
        }
    }
    if (result == -1) {
        KOVA_LOG(kLogError, "%s:%d remove api key failed");
    }
}

}  // namespace
}  // namespace kova

extern "C" KOVACLOUDSERVICE_API void KOVACloudServiceRemoveApiKey(int force) {
    // Nothing to report a failure through: the key stays as it was.
    kova::ExceptionBarrier([] {}, [force] { kova::RemoveApiKey(force); });
}
