// SPDX-License-Identifier: MIT
// Tests of the system stand-in's user-agent text.
#include <sys/utsname.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/platform_test_support.h"

namespace kova::platform_test {
namespace {

using namespace std::chrono_literals;

TEST(UserAgentTest, NamesTheClientThePlatformAndTheMachine) {
    struct utsname host {};
    // The expected machine name comes from the running kernel, so the pattern fits whatever
    // architecture runs the test.
    ASSERT_EQ(uname(&host), 0);
    char buf[256];
    ASSERT_EQ(HLIBHovinfoUserAgentGet("Apikey", buf, sizeof buf), 0);
    const std::string agent = buf;
    EXPECT_TRUE(std::regex_match(agent, std::regex("Apikey kovaplatform/[0-9]+\\.[0-9]+\\.[0-9]+ \\(Linux " +
                                                   std::string(host.machine) + "\\)")))
        << agent;

    // Every buffer too small fails without writing past its end.
    for (size_t size = 1; size <= agent.size() + 1; size++) {
        // Eight marker bytes follow the size that the function is told about, so a write past the
        // end changes them without leaving the vector.
        std::vector<char> guarded(size + 8, '#');
        const int rc = HLIBHovinfoUserAgentGet("Apikey", guarded.data(), static_cast<int>(size));
        EXPECT_EQ(std::string(guarded.data() + size, 8), "########") << size;
        // A text of n characters needs n + 1 bytes. Sizes 1 to n must fail and leave an empty
        // string, not a cut one; the last round, n + 1, fits exactly.
        if (size <= agent.size()) {
            EXPECT_NE(rc, 0) << size;
            EXPECT_EQ(guarded[0], '\0');
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(std::string(guarded.data()), agent);
        }
    }
    EXPECT_NE(HLIBHovinfoUserAgentGet(nullptr, buf, sizeof buf), 0);
    EXPECT_NE(HLIBHovinfoUserAgentGet("Apikey", nullptr, 16), 0);
    EXPECT_NE(HLIBHovinfoUserAgentGet("Apikey", buf, 0), 0);
}

}  // namespace
}  // namespace kova::platform_test
