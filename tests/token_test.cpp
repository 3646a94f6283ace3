// SPDX-License-Identifier: MIT
// Checks the device token: its derivation, its check, and the device's serial number with its token.
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "expected_log.h"
#include "kovacloudservice.h"
#include "md5_fault.h"
#include "support/error_code_fixture.h"
#include "support/log_capture.h"
#include "support/platform_fake.h"

namespace kova::test {
namespace {

// Holds the three token calls to values computed outside the library, and checks what each call
// returns, writes and logs. TokenTest feeds inputs straight to the derivation and the check.
// DeviceTokenTest puts a fake platform underneath, so the serial number comes from a scripted read
// and then runs through the same derivation. Output buffers start filled with a sentinel byte, so
// a test sees both the text written and the bytes left alone. Md5StepFailure makes a chosen digest
// fail, and the captured log then shows which layers reported it, innermost first.
constexpr char kGenerateSource[] = "cloudservice_hovtoken_generate_token";
constexpr char kGetSource[] = "cloudservice_hovtoken_get_token";
constexpr char kVerifySource[] = "cloudservice_hovtoken_verify_token";
constexpr char kDigestSource[] = "cloudservice_get_md5";
// This is the letter Z. Tokens are lowercase hex and no expected serial number holds a Z, so a
// sentinel byte cannot be mistaken for output.
constexpr char kSentinel = '\x5a';

// Seven characters fifteen times over, far more than the 32 that seed the rounds. The seed is
// therefore "serial-serial-serial-serial-seri", cut in the middle of a word.
const std::string kRepeatedSerial = [] {
    std::string text;
    for (int i = 0; i < 15; ++i) {
        text += "serial-";
    }
    return text;  // 105 characters
}();

// The input is a std::string because some entries are built at run time, while the token points at
// a literal and needs no owner.
struct TokenVector {
    std::string input;
    const char *token;
};

// Computed with coreutils, independently of the library:
//   sel=$(printf %s "$in" | md5sum | cut -c1-32); n=$((16#${sel:0:1})); w=${in:0:32}
//   for ((i = 0; i <= n; i++)); do inner=$(printf %s "$w" | md5sum | cut -c1-32)
//     w=$(printf %s "$w$inner" | md5sum | cut -c1-32); done; echo "$w"
const std::vector<TokenVector> &Vectors() {
    // Built on the first call, and the language makes that initialisation happen once even when
    // several threads arrive together, which the thread test relies on. The round count is the
    // first hex digit of the input's digest plus one: d is 13, so 14 rounds. The inputs of 32 and
    // 33 characters sit on either side of the cut to 32.
    static const std::vector<TokenVector> vectors = {
        {"", "231780665afb092bb852e3589bdc1ae1"},                                   // selector d41d...: 14 rounds
        {"KOVA00000014", "1bdd7b6a7a1e3ad130ce4228e66703b0"},                       // selector 0c7a...: 1 round
        {"KOVA00000002", "d736292d4494223ed0b17c853890a329"},                       // selector fdb9...: 16 rounds
        {"KOVA00000001", "8c9df31d0961d94dc0f29d73dccdd2a7"},                       // selector a2be...: 11 rounds
        {"0123456789abcdefghijklmnopqrstuv", "a76e48e1ea1a65d39694bd59e8808200"},   // aa4b...
        {"0123456789abcdefghijklmnopqrstuvA", "bee8beb1c4e18a7bfefe8f6eb55a3d9d"},  // 1086...
        {"0123456789abcdefghijklmnopqrstuvB", "9f31a6d7cf18ba270706e12c29f74cca"},  // 335c...
        {"SN0123456789ABCDEFGHIJKLMNOPQRSTUVW", "4d5d1851885c5e6b1fd16a31eb3b9983"},
        {std::string(35, 'A'), "4843cb4997555bd8b3ed57f322eef26d"},
        {kRepeatedSerial, "9d0a43b49b5d1f29fc23b875e08ad974"},  // selector 5a0a...: 6 rounds
    };
    return vectors;
}

// Looks the token up instead of deriving it, so an expected value never comes from the code under
// test. The input must be one of the recorded ones.
std::string TokenOf(const std::string &input) {
    for (const TokenVector &vector : Vectors()) {
        if (vector.input == input) {
            return vector.token;
        }
    }
    // FAIL() would return without a value, which a function returning a string cannot do, so the
    // failure is recorded and an empty string handed back.
    ADD_FAILURE() << "no recorded token for " << input;
    return std::string();
}

using Buffer = std::array<char, 64>;

// The buffer holds no NUL until a call writes one, so it may be read as a string only where the
// call must have written. Where nothing should be written, tests compare the whole array with
// another Fresh() instead.
Buffer Fresh() {
    Buffer buffer;
    buffer.fill(kSentinel);
    return buffer;
}

// None of these operations may write the error code: it is left at a value
// they never write and checked afterwards.
class TokenTest : public ErrorCodeKeptTest {
protected:
    // Both fixtures inherit this check, DeviceTokenTest by way of TokenTest.
    TokenTest() : ErrorCodeKeptTest(CLOUD_ERR_LOCK, "the token operations") {}
};

TEST_F(TokenTest, DerivesTheIndependentlyComputedTokens) {
    for (const TokenVector &vector : Vectors()) {
        SCOPED_TRACE("input \"" + vector.input + "\"");
        // 32 hex digits and the terminating NUL.
        char token[33];
        // Stops the test on failure, since the array is uninitialised and must not be compared
        // unless the call filled it.
        ASSERT_EQ(KOVACloudServiceHovtokenGenerateToken(vector.input.c_str(), token, sizeof(token)), 0);
        EXPECT_STREQ(token, vector.token);
        // The two calls have opposite conventions: the derivation returns 0 for success, the check
        // returns 1 for a match and 0 for a mismatch.
        EXPECT_EQ(KOVACloudServiceHovtokenVerifyToken(vector.input.c_str(), vector.token), 1);
    }
    EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
}

// The rounds start from the first 32 characters, but their number comes from
// the digest of the whole input.
TEST_F(TokenTest, RoundCountDependsOnTheWholeInput) {
    // Exactly 32 characters, so the letter added below lies just past the part that seeds the
    // rounds and can act only through the digest of the whole input.
    const std::string prefix = "0123456789abcdefghijklmnopqrstuv";
    char withA[33];
    char withB[33];
    char withC[33];
    ASSERT_EQ(KOVACloudServiceHovtokenGenerateToken((prefix + "A").c_str(), withA, 33), 0);
    ASSERT_EQ(KOVACloudServiceHovtokenGenerateToken((prefix + "B").c_str(), withB, 33), 0);
    // The digest of prefix + "C" also starts with 1: two rounds, as for "A".
    ASSERT_EQ(KOVACloudServiceHovtokenGenerateToken((prefix + "C").c_str(), withC, 33), 0);
    // Same seed but different counts: the digest for "A" starts with 1 and gives two rounds, the
    // one for "B" starts with 3 and gives four.
    EXPECT_STRNE(withA, withB);
    // With seed and count both equal the tokens are equal, although the inputs differ.
    EXPECT_STREQ(withA, withC);
}

TEST_F(TokenTest, CutsTheTokenToTheBufferSize) {
    const std::string token = TokenOf("KOVA00000001");
    // 64 and 34 leave room to spare, 33 fits exactly, 32 loses the last digit, and 1 has room for
    // the NUL alone.
    for (int size : {64, 34, 33, 32, 10, 2, 1}) {
        SCOPED_TRACE("size " + std::to_string(size));
        Buffer buffer = Fresh();
        ASSERT_EQ(KOVACloudServiceHovtokenGenerateToken("KOVA00000001", buffer.data(), size), 0);
        // One byte is kept back for the NUL: size 10 keeps min(32, 9) = 9 characters, size 64
        // keeps min(32, 63) = 32.
        const std::size_t kept = std::min<std::size_t>(token.size(), static_cast<std::size_t>(size) - 1);
        EXPECT_EQ(std::string(buffer.data()), token.substr(0, kept));
        // The NUL sits at index kept, so checking starts one past it. For size 10 that is bytes 10
        // to 63, and it also shows that the rest of a larger buffer is not padded with zeros.
        for (std::size_t i = kept + 1; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], kSentinel) << "byte " << i;
        }
    }
    // A size with no room even for the NUL still counts as success, but nothing is written. A
    // negative size must not turn into a huge unsigned one on the way.
    for (int size : {0, -1, -33}) {
        SCOPED_TRACE("size " + std::to_string(size));
        Buffer buffer = Fresh();
        EXPECT_EQ(KOVACloudServiceHovtokenGenerateToken("KOVA00000001", buffer.data(), size), 0);
        EXPECT_EQ(buffer, Fresh());
    }
    EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
}

// Null is refused before the buffer is touched, unlike the empty string, which is a valid input
// with a token of its own.
TEST_F(TokenTest, RefusesANullInput) {
    Buffer buffer = Fresh();
    EXPECT_EQ(KOVACloudServiceHovtokenGenerateToken(nullptr, buffer.data(), 33), -1);
    EXPECT_EQ(buffer, Fresh());
    ExpectLogLines(log_, {{LOG_ERR, kGenerateSource, "Parameter error"}});
}

// Each digest of the derivation can fail; the line names the string that was
// being digested: the whole input, the working string, the joined string.
TEST_F(TokenTest, AFailedDigestIsReportedWithTheStringBeingDigested) {
    const std::string working = kRepeatedSerial.substr(0, 32);
    // Digest 1 covers the whole input and picks the count. After that each round takes two, the
    // working string and then the joined string, so digest 4 opens round two. This input has 6
    // rounds and so 13 digests in all.
    const struct {
        int failingDigest;
        std::string digested;
    } kCases[] = {
        {1, kRepeatedSerial},
        {2, working},
        {3, working + "580d39de7ae7294cf8b56af13844fb13"},  // + md5 of the working string
        {4, "7a5c78635134ac9449f4610b1b57d4cc"},            // the working string of round two
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE("digest " + std::to_string(c.failingDigest));
        // Drops the lines of the previous case, so that the comparison below sees this case alone.
        log_.Clear();
        Buffer buffer = Fresh();
        {
            // Each digest starts with one init, so failing the nth init fails the nth digest. The
            // block limits the failure to the one call.
            Md5StepFailure failure(Md5Step::kInit, c.failingDigest);
            EXPECT_EQ(KOVACloudServiceHovtokenGenerateToken(kRepeatedSerial.c_str(), buffer.data(), 33), -1);
        }
        EXPECT_EQ(buffer, Fresh());
        // The digest helper logs first and its caller second; the caller's line is the one that
        // tells which step was reached.
        ExpectLogLines(log_,
                       {{LOG_ERR, kDigestSource, "MD5_Init failed"},
                        {LOG_ERR, kGenerateSource, "Failed to get md5 string from \"" + c.digested + "\"."}});
    }
}

TEST_F(TokenTest, VerificationAcceptsOnlyTheExactToken) {
    const std::string token = TokenOf("KOVA00000014");
    // The token contains letters, so its uppercase form really is a different string.
    std::string upper = token;
    for (char &c : upper) {
        // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
        // first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(KOVACloudServiceHovtokenVerifyToken("KOVA00000014", token.c_str()), 1);
    // The 31-character prefix and the tokens with a byte added would pass a comparison that
    // stopped at the shorter length. The last entry is a genuine token, but of another serial
    // number.
    for (const std::string &wrong : {upper, token + "\n", token + " ", " " + token, token.substr(0, 31),
                                     std::string(), TokenOf("KOVA00000002")}) {
        SCOPED_TRACE("token \"" + wrong + "\"");
        EXPECT_EQ(KOVACloudServiceHovtokenVerifyToken("KOVA00000014", wrong.c_str()), 0);
    }
    EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
}

TEST_F(TokenTest, VerificationOfANullInputOrTokenIsAMismatch) {
    // This is the right token for the empty string, so a null input treated as empty would wrongly
    // match.
    const std::string token = TokenOf("");
    EXPECT_EQ(KOVACloudServiceHovtokenVerifyToken(nullptr, token.c_str()), 0);
    ExpectLogLines(log_, {{LOG_ERR, kGenerateSource, "Parameter error"},
                          {LOG_ERR, kVerifySource, "Failed to get hov token"}});

    log_.Clear();
    // The input is valid here and only the token is null: a plain mismatch, which is not logged.
    EXPECT_EQ(KOVACloudServiceHovtokenVerifyToken("", nullptr), 0);
    EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
}

TEST_F(TokenTest, VerificationWhoseDerivationFailsIsAMismatch) {
    // The token is correct, so the 0 below can come only from the failed digest. A caller sees the
    // same result as for a wrong token and can tell the two apart only by the log.
    const std::string token = TokenOf("KOVA00000014");
    {
        Md5StepFailure failure(Md5Step::kUpdate, 1);
        EXPECT_EQ(KOVACloudServiceHovtokenVerifyToken("KOVA00000014", token.c_str()), 0);
    }
    ExpectLogLines(log_, {{LOG_ERR, kDigestSource, "MD5_Update failed"},
                          {LOG_ERR, kGenerateSource, "Failed to get md5 string from \"KOVA00000014\"."},
                          {LOG_ERR, kVerifySource, "Failed to get hov token"}});
}

TEST_F(TokenTest, DerivationsOnSeveralThreadsAtOnceAgree) {
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    // Four threads make 50 derivations each. Thread t starts at vector t, so different inputs are
    // in progress together, and state shared between calls would show up as a wrong token.
    for (std::size_t t = 0; t < 4; ++t) {
        // The index is copied because the loop goes on changing it, while the counter is shared
        // and outlives the threads, which are joined below.
        threads.emplace_back([t, &mismatches] {
            const std::vector<TokenVector> &vectors = Vectors();
            for (std::size_t i = 0; i < 50; ++i) {
                const TokenVector &vector = vectors[(t + i) % vectors.size()];
                char token[33] = {};
                if (KOVACloudServiceHovtokenGenerateToken(vector.input.c_str(), token, 33) != 0 ||
                    std::strcmp(token, vector.token) != 0) {
                    ++mismatches;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

// The device's serial number and its token, through the platform's read.
class DeviceTokenTest : public TokenTest {
protected:
    // GoogleTest builds a new fixture object for each test, so each starts with a fake of its own.
    PlatformFake platform_;
};

TEST_F(DeviceTokenTest, ReturnsTheSerialNumberAndItsToken) {
    platform_.UseDeviceIdentity("KOVA00000002", "00:11:32:aa:bb:cc", "agent");
    Buffer serial = Fresh();
    Buffer token = Fresh();
    ASSERT_EQ(KOVACloudServiceHovtokenGetToken(serial.data(), 64, token.data(), 64), 0);
    EXPECT_STREQ(serial.data(), "KOVA00000002");
    EXPECT_EQ(std::string(token.data()), TokenOf("KOVA00000002"));

    const std::vector<PlatformCall> reads = platform_.CallsTo("HLIBGetSerialNumber");
    ASSERT_EQ(reads.size(), 1u) << platform_.Dump();
    // The read is asked for 36 bytes although the caller offers 64, because it fills a buffer
    // inside the library and not the caller's.
    EXPECT_EQ(reads[0].args, std::vector<std::string>{"36"});
    EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
}

// Only a negative result of the read is a failure.
TEST_F(DeviceTokenTest, AnyReadResultThatIsNotNegativeIsSuccess) {
    // The serial number has 12 characters, yet results of 1 and 36 give the same text: the value
    // is not used as a length.
    for (int result : {0, 1, 12, 36}) {
        SCOPED_TRACE("result " + std::to_string(result));
        platform_.OnGetSerialNumber([result](char *buf, int size) {
            std::snprintf(buf, static_cast<std::size_t>(size), "%s", "KOVA00000014");
            return result;
        });
        char serial[64] = {};
        char token[33] = {};
        ASSERT_EQ(KOVACloudServiceHovtokenGetToken(serial, sizeof(serial), token, sizeof(token)), 0);
        EXPECT_STREQ(serial, "KOVA00000014");
        EXPECT_EQ(std::string(token), TokenOf("KOVA00000014"));
    }
}

// The platform gets a zero-filled buffer of 36 bytes and may write what it
// likes into it: at most 35 characters are kept, and what the caller's dirty
// buffers receive is exactly the serial number as read, terminated, and its
// token.
TEST_F(DeviceTokenTest, KeepsWhatThePlatformWroteUpToThirtyFiveCharactersAndTerminatesIt) {
    const struct {
        const char *label;
        // Plays the platform's part, with the buffer and the size it was given.
        std::function<void(char *, int)> write;
        std::string kept;
    } kCases[] = {
        {"a longer serial number, cut by the platform",
         [](char *buf, int size) {
             // The text has 40 characters. With a size of 36, snprintf keeps 35 of them and adds
             // the NUL.
             std::snprintf(buf, static_cast<std::size_t>(size), "%s", "SN0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZab");
         },
         "SN0123456789ABCDEFGHIJKLMNOPQRSTUVW"},
        {"every byte filled, no NUL",
         [](char *buf, int size) { std::memset(buf, 'A', static_cast<std::size_t>(size)); }, std::string(35, 'A')},
        {"a short serial number without a NUL", [](char *buf, int) { std::memcpy(buf, "KOVA00000014", 12); },
         "KOVA00000014"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.label);
        bool zeroFilled = false;
        platform_.OnGetSerialNumber([&](char *buf, int size) {
            // Must run before the write below. The zero fill is what ends the short serial number
            // copied in without a NUL.
            zeroFilled = std::all_of(buf, buf + size, [](char byte) { return byte == '\0'; });
            c.write(buf, size);
            return 0;
        });
        Buffer serial = Fresh();
        Buffer token = Fresh();
        ASSERT_EQ(KOVACloudServiceHovtokenGetToken(serial.data(), 64, token.data(), 64), 0);
        EXPECT_TRUE(zeroFilled) << "the platform was handed a dirty buffer";
        EXPECT_EQ(std::string(serial.data()), c.kept);
        // For "KOVA00000014" the NUL is at index 12 and index 13 must be untouched.
        EXPECT_EQ(serial[c.kept.size() + 1], kSentinel) << "written past the serial number and its NUL";
        // The token belongs to the text that was kept, not to the longer one the platform tried to
        // write.
        EXPECT_EQ(std::string(token.data()), TokenOf(c.kept));
        EXPECT_EQ(token[33], kSentinel) << "written past the token and its NUL";
    }
}

TEST_F(DeviceTokenTest, CutsBothTextsToTheirBufferSizes) {
    platform_.UseDeviceIdentity("KOVA00000002", "00:11:32:aa:bb:cc", "agent");
    const std::string token = TokenOf("KOVA00000002");
    // The two sizes act independently: one buffer may be cut or skipped while the other gets its
    // full text, and the call succeeds in each of these cases. Size 5 leaves "KOVA" and a NUL.
    static const struct {
        int serialSize;
        int tokenSize;
        const char *serial;  // nullptr: buffer untouched
        int tokenKept;       // -1: buffer untouched
    } kCases[] = {
        {5, 10, "KOVA", 9},   {13, 33, "KOVA00000002", 32}, {1, 1, "", 0},
        {0, 33, nullptr, 32}, {13, 0, "KOVA00000002", -1},  {-1, -1, nullptr, -1},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE("sizes " + std::to_string(c.serialSize) + ", " + std::to_string(c.tokenSize));
        Buffer serial = Fresh();
        Buffer tokenBuffer = Fresh();
        ASSERT_EQ(KOVACloudServiceHovtokenGetToken(serial.data(), c.serialSize, tokenBuffer.data(), c.tokenSize),
                  0);
        if (c.serial == nullptr) {
            EXPECT_EQ(serial, Fresh());
        } else {
            EXPECT_STREQ(serial.data(), c.serial);
            EXPECT_EQ(serial[std::strlen(c.serial) + 1], kSentinel);
        }
        if (c.tokenKept < 0) {
            EXPECT_EQ(tokenBuffer, Fresh());
        } else {
            // Compared with the token of the full serial number, even where the caller's copy was
            // cut to "KOVA": the cut comes after the derivation.
            EXPECT_EQ(std::string(tokenBuffer.data()), token.substr(0, static_cast<std::size_t>(c.tokenKept)));
            EXPECT_EQ(tokenBuffer[static_cast<std::size_t>(c.tokenKept) + 1], kSentinel);
        }
    }
}

TEST_F(DeviceTokenTest, AFailedReadQuotesThePlatformErrorAndWritesNoBuffer) {
    // The code is printed in uppercase hex with at least four digits, so 0x2A becomes 0x002A while
    // 0x1F2E3 keeps its five. An empty file name leaves just the space before the colon.
    static const struct {
        int result;
        int code;
        const char *file;
        int line;
        const char *message;
    } kCases[] = {
        {-1, 0x2A, "kovasdk_serial.c", 77, "Failed to get serial number from flash. [0x002A kovasdk_serial.c:77]"},
        {-5, 0x1F2E3, "flash.c", 1234, "Failed to get serial number from flash. [0x1F2E3 flash.c:1234]"},
        {-1, 0xBEEF, "", 9, "Failed to get serial number from flash. [0xBEEF :9]"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.message);
        log_.Clear();
        // The recorded calls are compared as a whole below, so those of the previous case must go.
        platform_.ClearCalls();
        platform_.FailSerialNumber(c.result, c.code, c.file, c.line);
        Buffer serial = Fresh();
        Buffer token = Fresh();
        EXPECT_EQ(KOVACloudServiceHovtokenGetToken(serial.data(), 64, token.data(), 64), -1);
        EXPECT_EQ(serial, Fresh());
        EXPECT_EQ(token, Fresh());
        ExpectLogLines(log_, {{LOG_ERR, kGetSource, c.message}});

        // The error record is read in this order, right before the line.
        std::vector<std::string> order;
        for (const PlatformCall &call : platform_.Calls()) {
            order.push_back(call.function);
        }
        // Exact equality also shows that the read is not tried again.
        EXPECT_EQ(order, (std::vector<std::string>{"HLIBGetSerialNumber", "HLIBCErrGet", "HLIBCErrorGetFile",
                                                   "HLIBCErrorGetLine"}))
            << platform_.Dump();
    }
}

TEST_F(DeviceTokenTest, AnErrorRecordWithoutAFileStillGivesTheLine) {
    platform_.FailSerialNumber(-1, 0x0001, "unused.c", 5);
    // A null name must print as an empty one, because passing null to a %s conversion is
    // undefined.
    platform_.OnErrorGetFile([]() -> const char * { return nullptr; });
    char serial[64] = {};
    char token[33] = {};
    EXPECT_EQ(KOVACloudServiceHovtokenGetToken(serial, sizeof(serial), token, sizeof(token)), -1);
    ExpectLogLines(log_, {{LOG_ERR, kGetSource, "Failed to get serial number from flash. [0x0001 :5]"}});
}

// The serial number was read successfully by then, but it is held back too: the caller gets both
// texts or neither.
TEST_F(DeviceTokenTest, AFailedDerivationWritesNoBuffer) {
    platform_.UseDeviceIdentity("KOVA00000002", "00:11:32:aa:bb:cc", "agent");
    Buffer serial = Fresh();
    Buffer token = Fresh();
    {
        Md5StepFailure failure(Md5Step::kFinal, 1);
        EXPECT_EQ(KOVACloudServiceHovtokenGetToken(serial.data(), 64, token.data(), 64), -1);
    }
    EXPECT_EQ(serial, Fresh());
    EXPECT_EQ(token, Fresh());
    ExpectLogLines(log_, {{LOG_ERR, kDigestSource, "MD5_Final failed"},
                          {LOG_ERR, kGenerateSource, "Failed to get md5 string from \"KOVA00000002\"."},
                          {LOG_ERR, kGetSource, "KOVACloudServiceHovtokenGenerateToken Failed"}});
}

}  // namespace
}  // namespace kova::test
