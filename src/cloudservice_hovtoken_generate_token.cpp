// SPDX-License-Identifier: MIT
// Derives the device token of a string by iterated MD5.
#include <cstring>

#include "cancellation.h"
#include "hovtoken.h"
#include "kovacloudservice.h"
#include "log.h"

namespace kova {
namespace {

constexpr char kSourceName[] = "cloudservice_hovtoken_generate_token";

int HexDigitValue(char digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + 10;
    }
    return 0;
}

int GenerateToken(const char *input, char *token, int tokenSize) {
    if (input == nullptr) {
        KOVA_LOG(kLogError, "%s:%d Parameter error");
        return -1;
    }

    // The iteration count comes from the digest of the whole input, while
    // the iterations start from at most its first 32 characters.
    char selector[kTokenBufferSize] = {};
    if (GetMd5String(input, selector, sizeof(selector), kTokenLength) != 0) {
        KOVA_LOG(kLogError, "%s:%d Failed to get md5 string from \"%s\".", input);
        return -1;
    }
    const int iterations = HexDigitValue(selector[0]) + 1;

    char working[kTokenBufferSize] = {};
    std::strncpy(working, input, kTokenLength);
    char inner[kTokenBufferSize] = {};
    char joined[2 * kTokenLength + 1] = {};
    for (int i = 0; i < iterations; ++i) {
        if (GetMd5String(working, inner, sizeof(inner), kTokenLength) != 0) {
            KOVA_LOG(kLogError, "%s:%d Failed to get md5 string from \"%s\".", working);
            return -1;
        }
        // The working string holds at most 32 characters and the inner
        // digest exactly 32 with its NUL: the joined string is the two
        // copied end to end, without rescanning either.
        const size_t workingLength = std::strlen(working);
        std::memcpy(joined, working, workingLength);
        std::memcpy(joined + workingLength, inner, sizeof(inner));
        if (GetMd5String(joined, working, sizeof(working), kTokenLength) != 0) {
            KOVA_LOG(kLogError, "%s:%d Failed to get md5 string from \"%s\".", joined);
            return -1;
        }
    }

    CopyCut(token, tokenSize, working);
    return 0;
}

}  // namespace
}  // namespace kova

extern "C" KOVACLOUDSERVICE_API int KOVACloudServiceHovtokenGenerateToken(const char *input, char *token,
                                                                          int tokenSize) {
    const kova::CancellationOff noCancellation;
    return kova::GenerateToken(input, token, tokenSize);
}
