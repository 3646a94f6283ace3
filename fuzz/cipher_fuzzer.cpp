// SPDX-License-Identifier: MIT
// Fuzzes the seeded cipher's decryption with arbitrary seeds, pass counts, lengths and data.
//
// Input: the pass counts (1 byte), the key seed and the IV seed (4 bytes each,
// little-endian), a length selector (2 bytes, giving -2 to 1097), a mode
// selector (1 byte: mostly decryption, sometimes a mode that does not exist),
// then the data. The properties: a refused call leaves the buffer untouched;
// a decryption never writes past length + 1 bytes, produces at most length
// bytes and terminates them; what it produced encrypts and decrypts back to
// itself; and a ciphertext whose padding was accepted is exactly the
// encryption of what it decrypted to.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "kovacloudservice.h"

namespace {

using kova::fuzz::Require;

constexpr int kModeEncrypt = 0;
constexpr int kModeDecrypt = 1;
constexpr int kMaxEncryptLength = 1023;
constexpr int kMaxDecryptLength = 1024;
constexpr int kBlockSize = 16;
constexpr int kLengthChoices = 1100;
constexpr int kSmallestLength = -2;
constexpr std::size_t kHeaderSize = 12;
constexpr unsigned char kUntouched = 0xA5;

std::int32_t ReadInt32(const std::uint8_t *bytes) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return static_cast<std::int32_t>(value);
}

int ModeOf(std::uint8_t selector) {
    if (selector < 0xF0) {
        return kModeDecrypt;
    }
    // 2 to 9 and -1 to -8: modes the cipher must refuse.
    return selector < 0xF8 ? selector - 0xF0 + 2 : -(selector - 0xF7);
}

struct Parameters {
    int passCounts;
    int keySeed;
    int ivSeed;
};

std::vector<unsigned char> Encrypt(const Parameters &p, const unsigned char *plain, int length) {
    const int produced = kBlockSize * (length / kBlockSize + 1);
    std::vector<unsigned char> buffer(static_cast<std::size_t>(produced) + 1, kUntouched);
    if (length > 0) {
        std::memcpy(buffer.data(), plain, static_cast<std::size_t>(length));
    }
    const int result =
        KOVACloudServiceDataCrypto(buffer.data(), length, p.passCounts, p.keySeed, p.ivSeed, kModeEncrypt);
    Require(result == produced, "encryption produced other than whole padded blocks");
    Require(buffer[static_cast<std::size_t>(produced)] == 0, "ciphertext not terminated");
    buffer.resize(static_cast<std::size_t>(produced));
    return buffer;
}

std::vector<unsigned char> Decrypt(const Parameters &p, const std::vector<unsigned char> &cipher) {
    const int length = static_cast<int>(cipher.size());
    std::vector<unsigned char> buffer(cipher);
    buffer.push_back(kUntouched);
    const int result =
        KOVACloudServiceDataCrypto(buffer.data(), length, p.passCounts, p.keySeed, p.ivSeed, kModeDecrypt);
    Require(result >= 0 && result <= length, "decryption produced a bad length");
    Require(buffer[static_cast<std::size_t>(result)] == 0, "plaintext not terminated");
    buffer.resize(static_cast<std::size_t>(result));
    return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < kHeaderSize) {
        return 0;
    }
    const Parameters p{data[0], ReadInt32(data + 1), ReadInt32(data + 5)};
    const int length = (data[9] | (data[10] << 8)) % kLengthChoices + kSmallestLength;
    const int mode = ModeOf(data[11]);
    const std::uint8_t *payload = data + kHeaderSize;
    const std::size_t payloadSize = size - kHeaderSize;

    // Exactly the length + 1 bytes a decryption may use, on the heap so that
    // AddressSanitizer sees a write past them.
    const std::size_t capacity = length < 0 ? 1 : static_cast<std::size_t>(length) + 1;
    std::vector<unsigned char> buffer(capacity, kUntouched);
    std::memcpy(buffer.data(), payload, std::min(payloadSize, capacity - 1));
    const std::vector<unsigned char> before = buffer;

    const int result = KOVACloudServiceDataCrypto(buffer.data(), length, p.passCounts, p.keySeed, p.ivSeed, mode);
    if (mode != kModeDecrypt || length < 0 || length > kMaxDecryptLength) {
        Require(result == -1, "a bad mode or length was not refused");
        Require(buffer == before, "a refused call changed the buffer");
        return 0;
    }
    Require(result >= 0 && result <= length, "decryption produced a bad length");
    Require(buffer[static_cast<std::size_t>(result)] == 0, "plaintext not terminated");
    if (result > kMaxEncryptLength) {
        return 0;
    }

    const std::vector<unsigned char> plain(buffer.begin(), buffer.begin() + result);
    const std::vector<unsigned char> cipher = Encrypt(p, plain.data(), result);
    Require(Decrypt(p, cipher) == plain, "encryption does not decrypt back");

    // The last block is held back until the padding is checked: more than
    // length - 16 bytes means the padding was accepted.
    if (length > 0 && length % kBlockSize == 0 && result > length - kBlockSize) {
        const std::vector<unsigned char> original(before.begin(), before.begin() + length);
        Require(cipher == original, "accepted ciphertext is not the encryption of its plaintext");
    }
    return 0;
}
