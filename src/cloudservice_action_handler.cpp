// SPDX-License-Identifier: MIT
// Numbered events of the cloud API service: signing out when the key is missing or rejected.
#include <memory>

#include "action_handler.h"
#include "api_key.h"
#include "exception_barrier.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "kovasdk.h"
#include "log.h"
#include "settings.h"

namespace kova {
namespace {

constexpr char kSourceName[] = "cloudservice_action_handler";
constexpr int kExeclForeground = 187;

void SignOutIfKeyUnusable() {
    {
        ScopedKeyBuffer key;
        // An unreachable server or an answer without a verdict leaves the
        // device signed in: only a missing or rejected key signs it out.
        if (KOVACloudServiceValidateApiKey(key.data) >= 0) {
            return;
        }
    }
    const std::shared_ptr<const Settings> settings = CurrentSettings();
    // The programs that the service operations and the account tool start
    // take this thread's ids, and no run-as-root scope is open on it here:
    // validation has closed its own, and the removal opens one only later.
    if (settings->controlServices && HLIBServiceIsEnabled(kRemoteAccessService) == 1) {
        HLIBServiceStop(kRemoteAccessService, 0);
    }
    const int executed = HLIBCExecl(settings->accountTool.c_str(), kExeclForeground, "--logout",
                                    static_cast<const char *>(nullptr));
    if (executed == -1) {
        KOVA_LOG(kLogError, "%s:%d Failed to execute kovamyhov");
        return;
    }
    KOVACloudServiceRemoveApiKey(kForceRemoval);
}

void HandleAction(int handle) {
    if (IsSignOutEvent(handle)) {
        // The trace line below still reports the event.
        ExceptionBarrier([] {}, [] { SignOutIfKeyUnusable(); });
    }
    KOVA_LOG(kLogDebug, "%s:%d handle api service, handle: %d", handle);
}

}  // namespace
}  // namespace kova

extern "C" KOVACLOUDSERVICE_API void KOVACloudServiceActionHandler(int handle) { kova::HandleAction(handle); }
