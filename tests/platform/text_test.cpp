// SPDX-License-Identifier: MIT
// Tests of the core stand-in's trimming of white space.
#include <cstring>
#include <string>

#include "platform/platform_test_support.h"

namespace kova::platform_test {
namespace {

using namespace std::chrono_literals;

// ---- trimming ---------------------------------------------------------------

TEST(TrimSpaceTest, RemovesWhiteSpaceAtBothEndsOnly) {
    // The byte 0xa0 is a space in some single-byte character sets; the last case requires that it
    // stays.
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"abc", "abc"},
        {"  a  b  ", "a  b"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"x  ", "x"},
        {"  x", "x"},
        {"\xa0x\xa0", "\xa0x\xa0"},
    };
    for (const auto &c : cases) {
        std::string text = c.in;
        // Trimming works inside the buffer, so text keeps its old size and is compared through
        // c_str(). For "  a  b  " the return value is 4, as the two inner spaces survive.
        const int len = HLIBCStrTrimSpace(text.data(), 0);
        EXPECT_EQ(len, static_cast<int>(strlen(c.out))) << '"' << c.in << '"';
        EXPECT_STREQ(text.c_str(), c.out);
    }
    EXPECT_EQ(HLIBCStrTrimSpace(nullptr, 0), -1);
}

}  // namespace
}  // namespace kova::platform_test
