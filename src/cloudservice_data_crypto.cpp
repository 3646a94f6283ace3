// SPDX-License-Identifier: MIT
// AES-128-CBC of a caller's buffer in place, keyed by iterated MD5 of two seeds.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "cancellation.h"
#include "kovacloudservice.h"
#include "owners.h"

namespace kova {
namespace {

constexpr int kWorkAreaSize = 1024;
constexpr int kMaxEncryptLength = kWorkAreaSize - 1;  // padding adds up to one block
constexpr int kMaxDecryptLength = kWorkAreaSize;
constexpr int kDerivedLength = 16;
constexpr int kDerivedBufferSize = kDerivedLength + 1;
constexpr int kModeEncrypt = 0;
constexpr int kModeDecrypt = 1;

// Seed as at least four lowercase hex digits, then passes of "first 16 hex
// characters of the MD5 of the current text". A failed digest leaves an
// empty text, from which the next pass goes on.
void DeriveString(int seed, int passes, char (&text)[kDerivedBufferSize]) {
    char scratch[kDerivedBufferSize] = {};
    std::snprintf(text, sizeof(text), "%04x", static_cast<unsigned int>(seed));
    for (int i = 0; i < passes; ++i) {
        std::memcpy(scratch, text, sizeof(scratch));
        GetMd5String(scratch, text, sizeof(text), kDerivedLength);
    }
}

int DataCrypto(unsigned char *data, int length, int passCounts, int keySeed, int ivSeed, int mode) {
    unsigned char workArea[kWorkAreaSize] = {};
    char key[kDerivedBufferSize] = {};
    char iv[kDerivedBufferSize] = {};

    DeriveString(keySeed, (passCounts & 0x0F) + 1, key);
    DeriveString(ivSeed, ((passCounts >> 4) & 0x0F) + 1, iv);

    if (mode != kModeEncrypt && mode != kModeDecrypt) {
        return -1;
    }
    // The work area bounds what can be produced: refuse anything that would
    // run past it, and a buffer that is not there.
    const int limit = mode == kModeEncrypt ? kMaxEncryptLength : kMaxDecryptLength;
    if (data == nullptr || length < 0 || length > limit) {
        return -1;
    }
    CipherContextOwner context(EVP_CIPHER_CTX_new());
    if (!context) {
        return -1;
    }

    // The 16 hex characters themselves are the key and IV bytes.
    const auto *keyBytes = reinterpret_cast<const unsigned char *>(key);
    const auto *ivBytes = reinterpret_cast<const unsigned char *>(iv);
    int updateLength = 0;
    int finalLength = 0;
    // A context whose set-up failed (out of memory while OpenSSL fetches the
    // cipher) has no cipher to run: using it would crash, so it counts as no
    // context at all. Later results are not examined: a failed step reports
    // no output, and the total is what the steps produced.
    if (mode == kModeEncrypt) {
        if (EVP_EncryptInit(context.get(), EVP_aes_128_cbc(), keyBytes, ivBytes) != 1) {
            return -1;
        }
        EVP_EncryptUpdate(context.get(), workArea, &updateLength, data, length);
        EVP_EncryptFinal(context.get(), workArea + updateLength, &finalLength);
    } else {
        if (EVP_DecryptInit(context.get(), EVP_aes_128_cbc(), keyBytes, ivBytes) != 1) {
            return -1;
        }
        EVP_DecryptUpdate(context.get(), workArea, &updateLength, data, length);
        EVP_DecryptFinal(context.get(), workArea + updateLength, &finalLength);
    }
    if (updateLength < 0) {
        updateLength = 0;
    }
    if (finalLength < 0) {
        finalLength = 0;
    }
    const int total = updateLength + finalLength;
    std::memcpy(data, workArea, static_cast<size_t>(total));
    data[total] = 0;
    return total;
}

}  // namespace
}  // namespace kova

extern "C" KOVACLOUDSERVICE_API int KOVACloudServiceDataCrypto(unsigned char *data, int length, int passCounts,
                                                               int keySeed, int ivSeed, int mode) {
    const kova::CancellationOff noCancellation;
    return kova::DataCrypto(data, length, passCounts, keySeed, ivSeed, mode);
}
