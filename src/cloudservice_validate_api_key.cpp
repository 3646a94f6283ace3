// SPDX-License-Identifier: MIT
// Asks the API authentication server whether the stored API key is still valid.
#include <cstring>
#include <new>
#include <string>

#include "api_exchange.h"
#include "api_key.h"
#include "error_code.h"
#include "entry_point.h"
#include "json_answer.h"
#include "kovacloudservice.h"
#include "log.h"
#include "secret_memory.h"
#include "settings.h"

namespace kova {
namespace {

// Validation shares its log lines' source name with registration, beside
// which it began; the names in the appliance's log stay as they were.
constexpr char kSourceName[] = "cloudservice_register_api_key";

constexpr std::int64_t kErrnoKeyRejected = 6;

}  // namespace

void LogErrorMessage(const Json::Value &answer) noexcept {
    // Copying and escaping the message allocate: out of memory, the line is
    // lost, never the verdict that the caller reads from the same answer.
    try {
        if (auto message = AnswerErrorMessage(answer)) {
            KOVA_LOG(kLogError, "%s:%d Validate api key failed: %s", LogPeerText(*message).c_str());
            WipeString(*message);
        }
    } catch (const std::bad_alloc &) {
    }
}

int ValidateApiKey(const Settings &settings, char *key) {
    WipedAnswer answer;
    SetErrorCode(CLOUD_ERR_NONE);

    const int read = ReadStoredKey(settings, key, kSourceName, __LINE__);
    // An entry with an empty value is no key either: validating it would send
    // no key at all, and a registration would then report an empty key as
    // stored and valid.
    if (read <= 0 || key[0] == '\0') {
        // Whatever a failed read left in the buffer is no key.
        std::memset(key, 0, kKeyBufferSize);
        SetErrorCode(CLOUD_ERR_NO_KEY);
        return -1;
    }

    if (CloudApiRequest(settings, answer, key, "validate") != 0) {
        return 0;
    }
    // The verdict first: the log line before it may fail to be made.
    const auto number = AnswerErrorNumber(answer);
    LogErrorMessage(answer);
    if (number) {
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

}  // namespace kova

extern "C" KOVACLOUDSERVICE_API int KOVACloudServiceValidateApiKey(char *key) {
    // Only allocation can throw, before any verdict: the key counts as
    // valid, as for any exchange that gave none.
    return kova::RunExportedOnKey(key, kova::UnknownReason(0), kova::ValidateApiKey);
}
