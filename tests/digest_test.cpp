// SPDX-License-Identifier: MIT
// Checks GetMd5String: published digests, the cut to the asked length, refusals and failed MD5 steps.
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <string>

#include "expected_log.h"
#include "kovacloudservice.h"
#include "md5_fault.h"
#include "support/error_code_fixture.h"
#include "support/log_capture.h"

namespace kova::test {
namespace {

constexpr char kSource[] = "cloudservice_get_md5";
constexpr char kSentinel = '\x5a';

// An output area larger than any buffer size used here, filled with a
// sentinel so that every byte written, and every byte not written, shows.
using Output = std::array<char, 256>;

Output Fresh() {
    Output out;
    out.fill(kSentinel);
    return out;
}

// Leaves gErrorCode at a value none of these calls may write, and puts 0 back.
class DigestTest : public ErrorCodeKeptTest {
protected:
    DigestTest() : ErrorCodeKeptTest(CLOUD_ERR_KEY_STORE, "the digest") {}
};

// RFC 1321, appendix A.5.
TEST_F(DigestTest, GivesThePublishedDigestsInLowercase) {
    static const struct {
        const char *input;
        const char *digest;
    } kVectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &vector : kVectors) {
        char out[33];
        ASSERT_EQ(GetMd5String(vector.input, out, sizeof(out), 32), 0) << vector.input;
        EXPECT_STREQ(out, vector.digest) << vector.input;
    }
    EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
}

// The text is 2 * (hexLength / 2) characters; every other byte of the buffer
// is zero and nothing past the buffer size is touched.
TEST_F(DigestTest, CutsTheTextToTheAskedLengthAndZeroesTheRestOfTheBuffer) {
    const std::string digest = "900150983cd24fb0d6963f7d28e17f72";  // MD5 of "abc"
    static const struct {
        int bufferSize;
        int hexLength;
        std::size_t textLength;
    } kCases[] = {
        {1, 0, 0},    {2, 1, 0},     {3, 2, 2},    {16, 15, 14}, {17, 16, 16},    {32, 31, 30},
        {33, 32, 32}, {100, 32, 32}, {34, 33, 32}, {41, 40, 40}, {129, 128, 128}, {200, 128, 128},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE("bufferSize " + std::to_string(c.bufferSize) + ", hexLength " + std::to_string(c.hexLength));
        Output out = Fresh();
        ASSERT_EQ(GetMd5String("abc", out.data(), c.bufferSize, c.hexLength), 0);

        std::string expected = digest.substr(0, std::min(c.textLength, digest.size()));
        expected.resize(c.textLength, '0');  // digits past the digest are zero digits
        EXPECT_EQ(std::string(out.data()), expected);
        for (int i = static_cast<int>(c.textLength); i < c.bufferSize; ++i) {
            ASSERT_EQ(out[i], '\0') << "byte " << i;
        }
        for (std::size_t i = static_cast<std::size_t>(c.bufferSize); i < out.size(); ++i) {
            ASSERT_EQ(out[i], kSentinel) << "byte " << i << " is past the buffer";
        }
    }
    EXPECT_EQ(log_.Count(), 0u) << log_.Dump();
}

TEST_F(DigestTest, RefusesALengthThatDoesNotFitOrIsOutOfRangeWithoutWriting) {
    static const struct {
        int bufferSize;
        int hexLength;
        const char *message;
    } kCases[] = {
        {32, 32, "Parameter error, buffer size is too small, 32 32 128"},
        {200, 129, "Parameter error, buffer size is too small, 200 129 128"},
        {10, -1, "Parameter error, buffer size is too small, 10 -1 128"},
        {0, 0, "Parameter error, buffer size is too small, 0 0 128"},
        {-4, 0, "Parameter error, buffer size is too small, -4 0 128"},
        {16, 40, "Parameter error, buffer size is too small, 16 40 128"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.message);
        log_.Clear();
        Output out = Fresh();
        EXPECT_EQ(GetMd5String("abc", out.data(), c.bufferSize, c.hexLength), -1);
        EXPECT_EQ(out, Fresh());
        ExpectLogLines(log_, {{LOG_ERR, kSource, c.message}});
    }
}

TEST_F(DigestTest, RefusesANullInputOrOutput) {
    Output out = Fresh();
    EXPECT_EQ(GetMd5String(nullptr, out.data(), 33, 32), -1);
    EXPECT_EQ(out, Fresh());
    EXPECT_EQ(GetMd5String("abc", nullptr, 33, 32), -1);
    ExpectLogLines(log_, {{LOG_ERR, kSource, "Parameter error, NULL parameter"},
                          {LOG_ERR, kSource, "Parameter error, NULL parameter"}});
}

// A failed step leaves an empty string: all buffer-size bytes zero.
TEST_F(DigestTest, AFailedMd5StepIsReportedAndLeavesTheBufferZeroed) {
    static const struct {
        Md5Step step;
        const char *message;
    } kCases[] = {
        {Md5Step::kInit, "MD5_Init failed"},
        {Md5Step::kUpdate, "MD5_Update failed"},
        {Md5Step::kFinal, "MD5_Final failed"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.message);
        log_.Clear();
        Output out = Fresh();
        {
            Md5StepFailure failure(c.step, 1);
            EXPECT_EQ(GetMd5String("abc", out.data(), 41, 40), -1);
            EXPECT_EQ(failure.Calls(), 1);
        }
        for (int i = 0; i < 41; ++i) {
            ASSERT_EQ(out[i], '\0') << "byte " << i;
        }
        EXPECT_EQ(out[41], kSentinel);
        ExpectLogLines(log_, {{LOG_ERR, kSource, c.message}});
    }
}

}  // namespace
}  // namespace kova::test
