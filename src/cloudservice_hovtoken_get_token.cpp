// SPDX-License-Identifier: MIT
// Reads the device's serial number and derives its device token.
#include "cancellation.h"
#include "hovtoken.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "kovasdk.h"
#include "log.h"
#include "platform_error.h"

namespace kova {
namespace {

constexpr char kSourceName[] = "cloudservice_hovtoken_get_token";

}  // namespace

int GetToken(char *serial, int serialSize, char *token, int tokenSize) {
    char serialNumber[kSerialBufferSize] = {};
    if (HLIBGetSerialNumber(serialNumber, sizeof(serialNumber)) < 0) {
        KOVA_LOG_PLATFORM_ERROR(kLogError, "%s:%d Failed to get serial number from flash. [0x%04X %s:%d]");
        return -1;
    }
    // The platform fills at most size - 1 bytes; keep the text terminated
    // even if it filled them all.
    serialNumber[kSerialBufferSize - 1] = '\0';

    if (KOVACloudServiceHovtokenGenerateToken(serialNumber, token, tokenSize) == -1) {
        KOVA_LOG(kLogError, "%s:%d KOVACloudServiceHovtokenGenerateToken Failed");
        return -1;
    }
    CopyCut(serial, serialSize, serialNumber);
    return 0;
}

}  // namespace kova

extern "C" KOVACLOUDSERVICE_API int KOVACloudServiceHovtokenGetToken(char *serial, int serialSize, char *token,
                                                                     int tokenSize) {
    const kova::CancellationOff noCancellation;
    return kova::GetToken(serial, serialSize, token, tokenSize);
}
