// SPDX-License-Identifier: MIT
// Numbered events of the cloud API service: signing out when the key is missing or rejected.
#include "action_handler.h"

#include "api_key.h"
#include "entry_point.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "kovasdk.h"
#include "log.h"
#include "observer_slot.h"
#include "settings.h"

namespace kova {
namespace {

constexpr char kSourceName[] = "cloudservice_action_handler";
constexpr int kExeclForeground = 187;

ObserverSlot<AccountToolObserver> &Slot() {
    static ObserverSlot<AccountToolObserver> slot;
    return slot;
}

// Writes the trace line that ends every call of the handler when it goes out
// of scope, also after a check that ran out of memory.
class TraceLine {
public:
    explicit TraceLine(int handle) : handle_(handle) {}
    ~TraceLine() { KOVA_LOG(kLogDebug, "%s:%d handle api service, handle: %d", handle_); }
    TraceLine(const TraceLine &) = delete;
    TraceLine &operator=(const TraceLine &) = delete;

private:
    int handle_;
};

void SignOutIfKeyUnusable(const Settings &settings) {
    // The key judged, kept for the removal: a key that another process stored
    // after this judgement is not the one to remove.
    ScopedKeyBuffer key;
    // An unreachable server or an answer without a verdict leaves the device
    // signed in: only a missing or rejected key signs it out.
    if (ValidateApiKey(settings, key.data) >= 0) {
        return;
    }
    // The programs that the service operations and the account tool start
    // take this thread's ids, and no run-as-root scope is open on it here:
    // validation has closed its own, and the removal opens one only later.
    if (settings.controlServices && HLIBServiceIsEnabled(kRemoteAccessService) == 1) {
        HLIBServiceStop(kRemoteAccessService, 0);
    }
    const int executed =
        HLIBCExecl(settings.accountTool.c_str(), kExeclForeground, "--logout", static_cast<const char *>(nullptr));
    Slot().Tell(executed);
    if (executed == -1) {
        KOVA_LOG(kLogError, "%s:%d Failed to execute kovamyhov");
        return;
    }
    RemoveJudgedApiKey(settings, key.data);
}

void HandleAction(const Settings &settings, int handle) {
    const TraceLine trace(handle);
    if (IsSignOutEvent(handle)) {
        SignOutIfKeyUnusable(settings);
    }
}

}  // namespace

void SetAccountToolObserver(AccountToolObserver observer, void *context) { Slot().Set(observer, context); }

}  // namespace kova

extern "C" KOVACLOUDSERVICE_API void KOVACloudServiceActionHandler(int handle) {
    // Only the validation can throw: the device stays signed in, with the
    // code that a validation that ran out of memory gives.
    kova::RunExported([] { kova::SetErrorCode(CLOUD_ERR_UNKNOWN); },
                      [handle](const kova::Settings &settings) { kova::HandleAction(settings, handle); });
}
