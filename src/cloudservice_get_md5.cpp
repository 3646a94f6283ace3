// SPDX-License-Identifier: MIT
// Lowercase MD5 hex text of a string, cut to the length the caller asks for.
#include <openssl/md5.h>

#include <cstdio>
#include <cstring>

#include "cancellation.h"
#include "kovacloudservice.h"
#include "log.h"

namespace kova {
namespace {

constexpr char kSourceName[] = "cloudservice_get_md5";
constexpr int kMaxHexLength = 128;

int Md5Hex(const char *input, char *output, int bufferSize, int hexLength) {
    if (input == nullptr || output == nullptr) {
        KOVA_LOG(kLogError, "%s:%d Parameter error, NULL parameter");
        return -1;
    }
    if (hexLength < 0 || hexLength >= bufferSize || hexLength > kMaxHexLength) {
        KOVA_LOG(kLogError, "%s:%d Parameter error, buffer size is too small, %d %d %d", bufferSize, hexLength,
                 kMaxHexLength);
        return -1;
    }
    std::memset(output, 0, static_cast<size_t>(bufferSize));

    // The digest bytes followed by zeros: lengths past 32 print zero digits.
    unsigned char digest[kMaxHexLength / 2] = {};
    MD5_CTX context;
    // These MD5 calls are the interface the digest is defined by; OpenSSL 3
    // marks them deprecated in favour of EVP, which computes the same bytes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (MD5_Init(&context) <= 0) {
        KOVA_LOG(kLogError, "%s:%d MD5_Init failed");
        return -1;
    }
    if (MD5_Update(&context, input, std::strlen(input)) <= 0) {
        KOVA_LOG(kLogError, "%s:%d MD5_Update failed");
        return -1;
    }
    if (MD5_Final(digest, &context) <= 0) {
        KOVA_LOG(kLogError, "%s:%d MD5_Final failed");
        return -1;
    }
#pragma GCC diagnostic pop

    static constexpr char kHexDigits[] = "0123456789abcdef";
    for (int i = 0; i < hexLength / 2; ++i) {
        output[2 * i] = kHexDigits[digest[i] >> 4];
        output[2 * i + 1] = kHexDigits[digest[i] & 0x0F];
    }
    output[hexLength] = '\0';
    return 0;
}

}  // namespace
}  // namespace kova

extern "C" KOVACLOUDSERVICE_API int GetMd5String(const char *input, char *output, int bufferSize, int hexLength) {
    const kova::CancellationOff noCancellation;
    return kova::Md5Hex(input, output, bufferSize, hexLength);
}
