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
#include "run_as.h"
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
    int executed;
    {
        // The service operations and the account tool start programs, which
        // must not inherit root from a scope another thread has open. The
        // scopes stay closed only for these calls: validation and removal
        // open scopes of their own on this thread.
        RunAsScopesClosed noScopeOpen;
        if (settings->controlServices && HLIBServiceIsEnabled(kRemoteAccessService) == 1) {
            HLIBServiceStop(kRemoteAccessService, 0);
        }
        executed = HLIBCExecl(settings->accountTool.c_str(), kExeclForeground, "--logout",
                              static_cast<const char *>(nullptr));
    }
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
