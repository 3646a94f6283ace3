// SPDX-License-Identifier: MIT
// Fuzzes the device token's derivation and check with arbitrary inputs and buffer sizes.
//
// Input: one byte that picks the token buffer's size (-2 to 37), then the
// text (cut at its first NUL, as a C caller passes it). The properties: a
// whole token is 32 lowercase hex digits and the same on every call; a
// smaller buffer gets exactly its prefix and nothing past its size; a size of
// 0 or less gets nothing; the check accepts the token and refuses every
// alteration of it.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kovacloudservice.h"

namespace {

using kova::fuzz::Require;

constexpr int kTokenLength = 32;
constexpr int kSizeChoices = 40;
constexpr int kSmallestSize = -2;
constexpr char kUntouched = 'x';

std::string Derive(const std::string &input) {
    // Heap blocks of exactly the size passed, so that AddressSanitizer sees
    // any write past it.
    std::vector<char> token(kTokenLength + 1, kUntouched);
    Require(KOVACloudServiceHovtokenGenerateToken(input.c_str(), token.data(), kTokenLength + 1) == 0,
            "derivation failed");
    Require(token[kTokenLength] == '\0', "token not terminated");
    return std::string(token.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const int tokenSize = data[0] % kSizeChoices + kSmallestSize;
    const std::string input = std::string(reinterpret_cast<const char *>(data + 1), size - 1).c_str();

    const std::string token = Derive(input);
    Require(token.size() == static_cast<std::size_t>(kTokenLength), "token is not 32 characters");
    for (const char c : token) {
        Require(std::isdigit(static_cast<unsigned char>(c)) != 0 || (c >= 'a' && c <= 'f'),
                "token is not lowercase hex");
    }
    Require(Derive(input) == token, "derivation is not repeatable");

    if (tokenSize > 0) {
        std::vector<char> small(static_cast<std::size_t>(tokenSize), kUntouched);
        Require(KOVACloudServiceHovtokenGenerateToken(input.c_str(), small.data(), tokenSize) == 0,
                "derivation into a small buffer failed");
        const std::size_t kept = std::min(static_cast<std::size_t>(tokenSize - 1), token.size());
        Require(small[kept] == '\0', "cut token not terminated at its size");
        Require(token.compare(0, kept, small.data(), kept) == 0, "cut token is not the token's prefix");
    } else {
        char guard = kUntouched;
        Require(KOVACloudServiceHovtokenGenerateToken(input.c_str(), &guard, tokenSize) == 0,
                "derivation with no room failed");
        Require(guard == kUntouched, "a buffer of no size was written");
    }

    Require(KOVACloudServiceHovtokenVerifyToken(input.c_str(), token.c_str()) == 1, "token refused");
    const std::size_t position = static_cast<std::size_t>(tokenSize - kSmallestSize) % token.size();
    std::string altered = token;
    altered[position] = altered[position] == '0' ? '1' : '0';
    Require(KOVACloudServiceHovtokenVerifyToken(input.c_str(), altered.c_str()) == 0, "altered token accepted");
    Require(KOVACloudServiceHovtokenVerifyToken(input.c_str(), token.substr(0, kTokenLength - 1).c_str()) == 0,
            "short token accepted");
    Require(KOVACloudServiceHovtokenVerifyToken(input.c_str(), (token + "0").c_str()) == 0, "long token accepted");
    std::string upper = token;
    bool changed = false;
    for (char &c : upper) {
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
            changed = true;
        }
    }
    if (changed) {
        Require(KOVACloudServiceHovtokenVerifyToken(input.c_str(), upper.c_str()) == 0,
                "uppercase token accepted");
    }
    Require(KOVACloudServiceHovtokenVerifyToken(input.c_str(), nullptr) == 0, "missing token accepted");
    return 0;
}
