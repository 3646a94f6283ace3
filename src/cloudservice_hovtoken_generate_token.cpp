// SPDX-License-Identifier: MIT
// Derives the device token of a string by iterated MD5.
#include <cstring>

#include "hovtoken.h"
#include "kovacloudservice.h"
#include "log.h"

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

}  // namespace

extern "C" KOVACLOUDSERVICE_API int KOVACloudServiceHovtokenGenerateToken(const char *input, char *token,
                                                                          int tokenSize) {
    if (input == nullptr) {
        KOVA_LOG(kova::kLogError, "%s:%d Parameter error");
        return -1;
    }

    // The iteration count comes from the digest of the whole input, while
    // the iterations start from at most its first 32 characters.
    char selector[kova::kTokenBufferSize] = {};
    if (GetMd5String(input, selector, sizeof(selector), kova::kTokenLength) != 0) {
        KOVA_LOG(kova::kLogError, "%s:%d Failed to get md5 string from \"%s\".", input);
        return -1;
    }
    const int iterations = HexDigitValue(selector[0]) + 1;

    char working[kova::kTokenBufferSize] = {};
    std::strncpy(working, input, kova::kTokenLength);
    char inner[kova::kTokenBufferSize] = {};
    char joined[2 * kova::kTokenLength + 1] = {};
    for (int i = 0; i < iterations; ++i) {
        if (GetMd5String(working, inner, sizeof(inner), kova::kTokenLength) != 0) {
            KOVA_LOG(kova::kLogError, "%s:%d Failed to get md5 string from \"%s\".", working);
            return -1;
        }
        // The working string holds at most 32 characters and the inner
        // digest exactly 32 with its NUL: the joined string is the two
        // copied end to end, without rescanning either.
        const size_t workingLength = std::strlen(working);
        std::memcpy(joined, working, workingLength);
        std::memcpy(joined + workingLength, inner, sizeof(inner));
        if (GetMd5String(joined, working, sizeof(working), kova::kTokenLength) != 0) {
            KOVA_LOG(kova::kLogError, "%s:%d Failed to get md5 string from \"%s\".", joined);
            return -1;
        }
    }

    kova::CopyCut(token, tokenSize, working);
    return 0;
}
