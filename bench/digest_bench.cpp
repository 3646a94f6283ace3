// SPDX-License-Identifier: MIT
// Device token and data cipher against bare OpenSSL loops that compute the same digests and ciphertext.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench_support.h"
#include "kovacloudservice.h"
#include "owners.h"

namespace kova::bench {
namespace {

// A serial number as the appliance has one, and an input long enough that
// the digest choosing the iteration count dominates.
const std::string kShortInput = "KV20A1B2C3D4E5F6";
const std::string kLongInput(4096, 'k');

constexpr char kHexDigits[] = "0123456789abcdef";

// MD5 of text as lowercase hex, cut to hexLength characters.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void BareMd5Hex(const char *text, size_t length, char *hex, int hexLength) {
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5_CTX context;
    MD5_Init(&context);
    MD5_Update(&context, text, length);
    MD5_Final(digest, &context);
    for (int i = 0; i < hexLength / 2; ++i) {
        hex[2 * i] = kHexDigits[digest[i] >> 4];
        hex[2 * i + 1] = kHexDigits[digest[i] & 0x0F];
    }
    hex[hexLength] = '\0';
}
#pragma GCC diagnostic pop

int HexValue(char digit) { return digit >= 'a' ? digit - 'a' + 10 : digit - '0'; }

// The token's digests without the library: the selector over the whole
// input, then per iteration the digest of the text and of the text joined
// with that digest.
void BareToken(const std::string &input, char (&token)[33]) {
    char selector[33];
    BareMd5Hex(input.data(), input.size(), selector, 32);
    const int iterations = HexValue(selector[0]) + 1;
    char joined[65];
    const size_t start = input.size() < 32 ? input.size() : 32;
    std::memcpy(token, input.data(), start);
    token[start] = '\0';
    size_t length = start;
    for (int i = 0; i < iterations; ++i) {
        std::memcpy(joined, token, length);
        BareMd5Hex(token, length, joined + length, 32);
        BareMd5Hex(joined, length + 32, token, 32);
        length = 32;
    }
}

// Batches of calls per turn: long enough to time, short enough to interleave.
constexpr int kTokenBatch = 200;
constexpr int kCipherBatch = 100;

void TokenPair(benchmark::State &state, const std::string &input) {
    char token[33];
    char expected[33];
    BareToken(input, token);
    if (KOVACloudServiceHovtokenGenerateToken(input.c_str(), expected, sizeof expected) != 0 ||
        std::strcmp(token, expected) != 0) {
        state.SkipWithError("the bare loop does not compute the library's token");
        return;
    }
    Alternate(
        state, kTokenBatch,
        [&] {
            const bool ok = KOVACloudServiceHovtokenGenerateToken(input.c_str(), token, sizeof token) == 0;
            benchmark::DoNotOptimize(token);
            return ok;
        },
        [&] {
            BareToken(input, token);
            benchmark::DoNotOptimize(token);
            return true;
        });
}

// The key or IV text: the seed as at least four hex digits, then passes of
// "first 16 hex digits of the MD5 of the text".
void BareDerive(int seed, int passes, char (&text)[17]) {
    char scratch[17];
    const int length = std::snprintf(text, sizeof text, "%04x", static_cast<unsigned int>(seed));
    size_t current = static_cast<size_t>(length);
    for (int i = 0; i < passes; ++i) {
        std::memcpy(scratch, text, sizeof scratch);
        BareMd5Hex(scratch, current, text, 16);
        current = 16;
    }
}

struct CipherCase {
    int bytes;
    int passCounts;
};

constexpr int kKeySeed = 0x5A17;
constexpr int kIvSeed = 0x00C3;
constexpr size_t kCipherBufferSize = 1024 + 16 + 1;

// Encrypts the first bytes of data into out; returns the ciphertext length.
int BareEncrypt(const unsigned char *data, int bytes, int passCounts, unsigned char *out) {
    char key[17];
    char iv[17];
    BareDerive(kKeySeed, (passCounts & 0x0F) + 1, key);
    BareDerive(kIvSeed, ((passCounts >> 4) & 0x0F) + 1, iv);
    kova::CipherContextOwner context(EVP_CIPHER_CTX_new());
    int updated = 0;
    int finished = 0;
    EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<unsigned char *>(key),
                       reinterpret_cast<unsigned char *>(iv));
    EVP_EncryptUpdate(context.get(), out, &updated, data, bytes);
    EVP_EncryptFinal_ex(context.get(), out + updated, &finished);
    return updated + finished;
}

void CipherPair(benchmark::State &state, CipherCase c) {
    unsigned char data[kCipherBufferSize] = {};
    unsigned char out[kCipherBufferSize];
    unsigned char expected[kCipherBufferSize] = {};
    const int produced = BareEncrypt(data, c.bytes, c.passCounts, out);
    if (KOVACloudServiceDataCrypto(expected, c.bytes, c.passCounts, kKeySeed, kIvSeed, 0) != produced ||
        std::memcmp(out, expected, static_cast<size_t>(produced)) != 0) {
        state.SkipWithError("the bare loop does not compute the library's ciphertext");
        return;
    }
    // Both sides encrypt their buffer in place over and over: each call
    // encrypts the previous ciphertext, with the same work every time.
    unsigned char mine[kCipherBufferSize] = {};
    Alternate(
        state, kCipherBatch,
        [&] {
            const bool ok = KOVACloudServiceDataCrypto(mine, c.bytes, c.passCounts, kKeySeed, kIvSeed, 0) >= 0;
            benchmark::DoNotOptimize(mine);
            return ok;
        },
        [&] {
            const int total = BareEncrypt(data, c.bytes, c.passCounts, out);
            std::memcpy(data, out, static_cast<size_t>(total));
            data[total] = 0;
            benchmark::DoNotOptimize(data);
            return true;
        });
}

}  // namespace

void RegisterDigestBenchmarks() {
    benchmark::RegisterBenchmark(names::kTokenShort, TokenPair, kShortInput)->MinTime(kMicroMinTime);
    benchmark::RegisterBenchmark(names::kTokenLong, TokenPair, kLongInput)->MinTime(kMicroMinTime);
    for (const CipherCase c :
         {CipherCase{16, 0x00}, CipherCase{16, 0xFF}, CipherCase{1023, 0x00}, CipherCase{1023, 0xFF}}) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "/%d/0x%02X", c.bytes, c.passCounts);
        benchmark::RegisterBenchmark((std::string(names::kCipher) + suffix).c_str(), CipherPair, c)
            ->MinTime(kMicroMinTime);
    }
}

}  // namespace kova::bench
