// SPDX-License-Identifier: MIT
// Checks the seeded AES-128-CBC cipher: its key and IV derivation, its lengths, round trips and refusals.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "expected_log.h"
#include "kovacloudservice.h"
#include "md5_fault.h"
#include "owners.h"
#include "support/error_code_fixture.h"
#include "support/log_capture.h"

namespace kova::test {
namespace {

constexpr int kEncrypt = 0;
constexpr int kDecrypt = 1;
constexpr unsigned char kSentinel = 0xA5;

using Bytes = std::vector<unsigned char>;

Bytes FromHex(const std::string &hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

Bytes FromText(const std::string &text) { return Bytes(text.begin(), text.end()); }

// What encrypting length bytes produces: the next multiple of 16, a whole
// block more when length already is one.
int EncryptedLength(int length) { return 16 * (length / 16 + 1); }

// A caller's buffer: content, then sentinels up to room bytes and a guard
// tail, so that writes past the result and its zero byte show.
struct CallerBuffer {
    CallerBuffer(const Bytes &content, std::size_t room) : bytes(room + 16, kSentinel) {
        std::copy(content.begin(), content.end(), bytes.begin());
    }
    unsigned char *data() { return bytes.data(); }
    Bytes Prefix(int count) const { return Bytes(bytes.begin(), bytes.begin() + count); }
    // Bytes from index on are still the sentinel.
    bool UntouchedFrom(std::size_t index) const {
        for (std::size_t i = index; i < bytes.size(); ++i) {
            if (bytes[i] != kSentinel) {
                return false;
            }
        }
        return true;
    }
    Bytes bytes;
};

// Seeds and pass counts with the key and IV strings they give, computed with
// coreutils, independently of the library:
//   t=$(printf '%04x' $((seed & 0xffffffff)))
//   for ((i = 0; i < passes; i++)); do t=$(printf %s "$t" | md5sum | cut -c1-16); done
// with passes (passCounts & 0xF) + 1 for the key, ((passCounts >> 4) & 0xF) + 1 for the IV.
struct Derivation {
    int passCounts;
    int keySeed;
    int ivSeed;
    const char *key;
    const char *iv;
};

const Derivation kDerivations[] = {
    {0x00, 5, 5, "d39934ce111a864a", "d39934ce111a864a"},                // "0005", one pass each
    {0x0F, 0x12345678, 0x0ABC, "f723df09d4b53dfa", "e9113758e0ff881a"},  // key 16 passes, IV 1
    {0xF0, 0x12345678, 0x0ABC, "25d55ad283aa400a", "2487b97cee9faccb"},  // key 1 pass, IV 16
    {0x00, -1, 1, "3028879ab8d5c87d", "25bbdcd06c32d477"},               // "ffffffff", "0001"
    {0x100, -1, 1, "3028879ab8d5c87d", "25bbdcd06c32d477"},              // bit 8 is not used
    {0x37, -123456789, 0, "f2d9674a9857fc23", "f2a70bf5b719304f"},
    {-1, 7, 7, "2343aee2ed481993", "2343aee2ed481993"},  // low byte 0xFF: 16 passes each
    {0x5A, INT_MAX, INT_MIN, "e9d67b3d91ef7dbb", "a1667641465bc406"},
};

// AES-128-CBC with PKCS#7 padding through OpenSSL directly, for inputs too
// long to record.
Bytes EncryptDirectly(const Derivation &d, const Bytes &plain) {
    CipherContextOwner context(EVP_CIPHER_CTX_new());
    Bytes out(plain.size() + 16);
    int updateLength = 0;
    int finalLength = 0;
    const bool ok = context &&
                    EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr,
                                       reinterpret_cast<const unsigned char *>(d.key),
                                       reinterpret_cast<const unsigned char *>(d.iv)) == 1 &&
                    EVP_EncryptUpdate(context.get(), out.data(), &updateLength, plain.data(),
                                      static_cast<int>(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(context.get(), out.data() + updateLength, &finalLength) == 1;
    EXPECT_TRUE(ok) << "OpenSSL itself failed";
    out.resize(static_cast<std::size_t>(updateLength + finalLength));
    return out;
}

Bytes Pattern(int length) {
    Bytes bytes(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>((i * 37 + 11) & 0xFF);
    }
    return bytes;
}

std::string Describe(const Derivation &d) {
    return "passCounts " + std::to_string(d.passCounts) + ", seeds " + std::to_string(d.keySeed) + ", " +
           std::to_string(d.ivSeed);
}

// The OpenSSL steps that set up a cipher, which a test can make fail.
enum class CipherSetUp { kNone, kContext, kEncryptInit, kDecryptInit };

// While it lives, the calling thread's calls of the chosen step fail (no
// context, or an initialisation that reports 0 and does nothing); other
// threads and steps run OpenSSL's own functions.
thread_local CipherSetUp tFailingSetUp = CipherSetUp::kNone;
thread_local int tFailedSetUps = 0;

class CipherSetUpFailure {
public:
    explicit CipherSetUpFailure(CipherSetUp step) {
        tFailingSetUp = step;
        tFailedSetUps = 0;
    }
    ~CipherSetUpFailure() { tFailingSetUp = CipherSetUp::kNone; }
    CipherSetUpFailure(const CipherSetUpFailure &) = delete;
    CipherSetUpFailure &operator=(const CipherSetUpFailure &) = delete;

    int Failed() const { return tFailedSetUps; }
};

bool FailsHere(CipherSetUp step) {
    if (tFailingSetUp != step)
        return false;
    ++tFailedSetUps;
    return true;
}

template <typename Function>
Function *RealOpenSsl(const char *name) {
    void *symbol = ::dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "cipher_test: %s not found after this program\n", name);
        std::abort();
    }
    return reinterpret_cast<Function *>(symbol);
}

// The cipher writes no log line and never the error code.
class CipherTest : public ErrorCodeKeptTest {
protected:
    CipherTest() : ErrorCodeKeptTest(CLOUD_ERR_NO_KEY, "the cipher") {}
};

// Ciphertexts from the command line, with the key and IV strings above:
//   printf %s "$plain" |
//       openssl enc -aes-128-cbc -K $(printf %s "$key" | xxd -p) -iv $(printf %s "$iv" | xxd -p) |
//       xxd -p
TEST_F(CipherTest, EncryptsToTheIndependentlyComputedCiphertextAndBack) {
    const struct {
        std::size_t derivation;
        std::string plain;
        const char *cipher;
    } kVectors[] = {
        {0, "", "2c21944e84c7d380e1f669dec51c0218"},
        {0, "hello, appliance", "05ea66ad1c2d1d6676b095205e49f4dff93f76d12033a62b91a16454942738b4"},
        {1, "fifteen bytes..", "d1de3f1afe6eebae40c4e1481c2d6d6a"},
        {2, "fifteen bytes..", "f6e7d98717838efd02b80c97226f40f6"},
        {3, "seeded cipher of a caller buffer",
         "97a7417a49beb3344e6f546585cbb97d0530ad89c1776b04924a79e661be60f8"
         "152722450c0740ea63621443fbf63b74"},
        {4, "seeded cipher of a caller buffer",
         "97a7417a49beb3344e6f546585cbb97d0530ad89c1776b04924a79e661be60f8"
         "152722450c0740ea63621443fbf63b74"},
        {5, "x", "07b421d20420f23cae772ac4ad59305e"},
        {6, "0123456789abcdef0", "f3839843ea86f7574ba4189ba9576076fbd7967e454f32bb20a0fb5500318297"},
    };
    for (const auto &v : kVectors) {
        const Derivation &d = kDerivations[v.derivation];
        SCOPED_TRACE(Describe(d) + ", plain \"" + v.plain + "\"");
        const Bytes plain = FromText(v.plain);
        const Bytes cipher = FromHex(v.cipher);
        const int plainLength = static_cast<int>(plain.size());
        const int cipherLength = static_cast<int>(cipher.size());
        ASSERT_EQ(cipherLength, EncryptedLength(plainLength));

        CallerBuffer buffer(plain, cipher.size() + 1);
        ASSERT_EQ(
            KOVACloudServiceDataCrypto(buffer.data(), plainLength, d.passCounts, d.keySeed, d.ivSeed, kEncrypt),
            cipherLength);
        EXPECT_EQ(buffer.Prefix(cipherLength), cipher);
        EXPECT_EQ(buffer.bytes[cipher.size()], 0);
        EXPECT_TRUE(buffer.UntouchedFrom(cipher.size() + 1));

        ASSERT_EQ(
            KOVACloudServiceDataCrypto(buffer.data(), cipherLength, d.passCounts, d.keySeed, d.ivSeed, kDecrypt),
            plainLength);
        EXPECT_EQ(buffer.Prefix(plainLength), plain);
        EXPECT_EQ(buffer.bytes[plain.size()], 0);
    }
    EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
}

TEST_F(CipherTest, RoundTripsEveryLengthEdgeUpToTheLimit) {
    for (const Derivation &d : kDerivations) {
        for (int length : {0, 1, 15, 16, 17, 31, 32, 33, 255, 256, 1000, 1007, 1008, 1009, 1022, 1023}) {
            SCOPED_TRACE(Describe(d) + ", length " + std::to_string(length));
            const Bytes plain = Pattern(length);
            const int encryptedLength = EncryptedLength(length);
            CallerBuffer buffer(plain, static_cast<std::size_t>(encryptedLength) + 1);

            ASSERT_EQ(
                KOVACloudServiceDataCrypto(buffer.data(), length, d.passCounts, d.keySeed, d.ivSeed, kEncrypt),
                encryptedLength);
            ASSERT_EQ(buffer.Prefix(encryptedLength), EncryptDirectly(d, plain));
            ASSERT_EQ(buffer.bytes[static_cast<std::size_t>(encryptedLength)], 0);
            ASSERT_TRUE(buffer.UntouchedFrom(static_cast<std::size_t>(encryptedLength) + 1));

            ASSERT_EQ(KOVACloudServiceDataCrypto(buffer.data(), encryptedLength, d.passCounts, d.keySeed, d.ivSeed,
                                                 kDecrypt),
                      length);
            ASSERT_EQ(buffer.Prefix(length), plain);
            ASSERT_EQ(buffer.bytes[static_cast<std::size_t>(length)], 0);
        }
    }
    EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
}

// Decrypting what the same seeds did not produce is not an error: the result
// is what the cipher steps reported.
TEST_F(CipherTest, DecryptingForeignDataReportsOnlyWhatTheCipherProduced) {
    const Derivation &other = kDerivations[1];
    {
        // The first block decrypts; the last one has no valid padding and
        // gives nothing.
        CallerBuffer buffer(FromHex("05ea66ad1c2d1d6676b095205e49f4dff93f76d12033a62b91a16454942738b4"), 33);
        EXPECT_EQ(
            KOVACloudServiceDataCrypto(buffer.data(), 32, other.passCounts, other.keySeed, other.ivSeed, kDecrypt),
            16);
        EXPECT_EQ(buffer.Prefix(16), FromHex("9874f514a921d48dafba2e2a31d52a6a"));
        EXPECT_EQ(buffer.bytes[16], 0);
    }
    {
        // 20 bytes: one whole block comes out, the 4 left over make no block.
        CallerBuffer buffer(Pattern(20), 21);
        EXPECT_EQ(KOVACloudServiceDataCrypto(buffer.data(), 20, 0, 1, 2, kDecrypt), 16);
        EXPECT_EQ(buffer.bytes[16], 0);
        EXPECT_TRUE(buffer.UntouchedFrom(21));
    }
    {
        CallerBuffer buffer(Pattern(7), 8);
        EXPECT_EQ(KOVACloudServiceDataCrypto(buffer.data(), 7, 0, 1, 2, kDecrypt), 0);
        EXPECT_EQ(buffer.bytes[0], 0);
    }
    EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
}

TEST_F(CipherTest, RefusesAnUnknownModeOrAnInputOutsideTheLimitsWithoutWriting) {
    const struct {
        const char *label;
        bool nullData;
        int length;
        int mode;
    } kCases[] = {
        {"mode 2", false, 16, 2},
        {"mode -1", false, 16, -1},
        {"mode 256", false, 16, 256},
        {"NULL data, encrypt", true, 0, kEncrypt},
        {"NULL data, decrypt", true, 16, kDecrypt},
        {"negative length, encrypt", false, -1, kEncrypt},
        {"negative length, decrypt", false, -16, kDecrypt},
        {"1024 bytes to encrypt", false, 1024, kEncrypt},
        {"1025 bytes to decrypt", false, 1025, kDecrypt},
        {"INT_MAX bytes to decrypt", false, INT_MAX, kDecrypt},
        {"INT_MIN bytes to encrypt", false, INT_MIN, kEncrypt},
    };
    const Bytes content = Pattern(1030);
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.label);
        CallerBuffer buffer(content, content.size());
        EXPECT_EQ(KOVACloudServiceDataCrypto(c.nullData ? nullptr : buffer.data(), c.length, 0x21, 3, 4, c.mode),
                  -1);
        EXPECT_EQ(buffer.Prefix(static_cast<int>(content.size())), content);
        EXPECT_TRUE(buffer.UntouchedFrom(content.size()));
    }
    EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
}

TEST_F(CipherTest, LeavesTheBufferUntouchedWhenTheCipherCannotBeSetUp) {
    const struct {
        const char *label;
        CipherSetUp step;
        int mode;
    } kCases[] = {
        {"no context, encrypt", CipherSetUp::kContext, kEncrypt},
        {"no context, decrypt", CipherSetUp::kContext, kDecrypt},
        {"encryption set-up fails", CipherSetUp::kEncryptInit, kEncrypt},
        {"decryption set-up fails", CipherSetUp::kDecryptInit, kDecrypt},
    };
    const Bytes content = Pattern(48);
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.label);
        CallerBuffer buffer(content, static_cast<std::size_t>(EncryptedLength(48)) + 1);
        {
            CipherSetUpFailure failure(c.step);
            EXPECT_EQ(KOVACloudServiceDataCrypto(buffer.data(), 48, 0x21, 3, 4, c.mode), -1);
            EXPECT_EQ(failure.Failed(), 1) << "the step never ran";
        }
        EXPECT_EQ(buffer.Prefix(static_cast<int>(content.size())), content);
        EXPECT_TRUE(buffer.UntouchedFrom(content.size()));
    }
    EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
}

// A failed digest pass is not reported by the cipher: the derivation goes on
// from the empty string it leaves. Ciphertexts from openssl enc as above.
TEST_F(CipherTest, AFailedDigestPassGoesOnFromTheEmptyString) {
    const struct {
        const char *label;
        int passCounts;
        const char *cipher;
    } kCases[] = {
        // Two key passes: the second digests "", giving md5("")'s "d41d8cd98f00b204".
        {"failed first of two key passes", 0x01,
         "3406e1c60fe65b9017fdefd567c537073aa3de86650aa5b74273d960b97145ca"},
        // One key pass: the key is the 16 zero bytes of the emptied buffer.
        {"failed only key pass", 0x00, "4515aed17182c3d737c153bf624f38a07a01f44867ccc32d44dca83ea016ed52"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.label);
        log_.Clear();
        const Bytes plain = FromText("after a failed pass");
        const Bytes cipher = FromHex(c.cipher);
        CallerBuffer buffer(plain, cipher.size() + 1);
        {
            // Key seed 8, IV seed 9: the IV is "29549a71a57f587d" either way.
            Md5StepFailure failure(Md5Step::kInit, 1);
            ASSERT_EQ(KOVACloudServiceDataCrypto(buffer.data(), static_cast<int>(plain.size()), c.passCounts, 8, 9,
                                                 kEncrypt),
                      static_cast<int>(cipher.size()));
        }
        EXPECT_EQ(buffer.Prefix(static_cast<int>(cipher.size())), cipher);
        // The digest's own line is the only one.
        ExpectLogLines(log_, {{LOG_ERR, "cloudservice_get_md5", "MD5_Init failed"}});
    }
}

TEST_F(CipherTest, CallsOnSeveralThreadsAtOnceStayIndependent) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 40; ++i) {
                const Derivation &d = kDerivations[(t + static_cast<std::size_t>(i)) %
                                                   (sizeof(kDerivations) / sizeof(kDerivations[0]))];
                const int length = (i * 53 + static_cast<int>(t)) % 1024;
                const Bytes plain = Pattern(length);
                Bytes data(plain);
                data.resize(static_cast<std::size_t>(EncryptedLength(length)) + 1);
                const int encrypted =
                    KOVACloudServiceDataCrypto(data.data(), length, d.passCounts, d.keySeed, d.ivSeed, kEncrypt);
                const int decrypted = KOVACloudServiceDataCrypto(data.data(), encrypted, d.passCounts, d.keySeed,
                                                                 d.ivSeed, kDecrypt);
                if (encrypted != EncryptedLength(length) || decrypted != length ||
                    !std::equal(plain.begin(), plain.end(), data.begin())) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kova::test

// Stand in front of OpenSSL's cipher set-up for the whole test program.
extern "C" {

EVP_CIPHER_CTX *EVP_CIPHER_CTX_new(void) {
    using kova::test::CipherSetUp;
    static auto *real = kova::test::RealOpenSsl<EVP_CIPHER_CTX *()>("EVP_CIPHER_CTX_new");
    return kova::test::FailsHere(CipherSetUp::kContext) ? nullptr : real();
}

int EVP_EncryptInit(EVP_CIPHER_CTX *context, const EVP_CIPHER *cipher, const unsigned char *key,
                    const unsigned char *iv) {
    using kova::test::CipherSetUp;
    static auto *real = kova::test::RealOpenSsl<int(EVP_CIPHER_CTX *, const EVP_CIPHER *, const unsigned char *,
                                                    const unsigned char *)>("EVP_EncryptInit");
    return kova::test::FailsHere(CipherSetUp::kEncryptInit) ? 0 : real(context, cipher, key, iv);
}

int EVP_DecryptInit(EVP_CIPHER_CTX *context, const EVP_CIPHER *cipher, const unsigned char *key,
                    const unsigned char *iv) {
    using kova::test::CipherSetUp;
    static auto *real = kova::test::RealOpenSsl<int(EVP_CIPHER_CTX *, const EVP_CIPHER *, const unsigned char *,
                                                    const unsigned char *)>("EVP_DecryptInit");
    return kova::test::FailsHere(CipherSetUp::kDecryptInit) ? 0 : real(context, cipher, key, iv);
}

}  // extern "C"
