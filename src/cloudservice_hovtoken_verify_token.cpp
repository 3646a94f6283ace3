// SPDX-License-Identifier: MIT
// Tells whether a token is the device token of a string.
#include <cstring>

#include "cancellation.h"
#include "hovtoken.h"
#include "kovacloudservice.h"
#include "log.h"

namespace kova {
namespace {

constexpr char kSourceName[] = "cloudservice_hovtoken_verify_token";

int VerifyToken(const char *input, const char *token) {
    char derived[kTokenBufferSize] = {};
    if (KOVACloudServiceHovtokenGenerateToken(input, derived, sizeof(derived)) < 0) {
        KOVA_LOG(kLogError, "%s:%d Failed to get hov token");
        return 0;
    }
    if (token == nullptr) {
        return 0;
    }
    return std::strcmp(token, derived) == 0 ? 1 : 0;
}

}  // namespace
}  // namespace kova

extern "C" KOVACLOUDSERVICE_API int KOVACloudServiceHovtokenVerifyToken(const char *input, const char *token) {
    const kova::CancellationOff noCancellation;
    return kova::VerifyToken(input, token);
}
