// SPDX-License-Identifier: MIT
// Tests of the core stand-in's per-thread error record.
#include <cstring>
#include <string>
#include <thread>

#include "platform/platform_test_support.h"

namespace kova::platform_test {
namespace {

using namespace std::chrono_literals;

// ---- error record -----------------------------------------------------------

TEST(ErrorRecordTest, IsKeptPerThreadAndCopiesTheFileName) {
    // A writable array lets the test alter the name after the call; a record that kept just the
    // pointer would read back "Xaller.c".
    char file[] = "caller.c";
    HLIBCErrSetEx(0x1234, file, 42);
    file[0] = 'X';

    int otherCode = -1;
    std::string otherFile = "unset";
    int otherLine = -1;
    // Joined before the checks, so the 0x99 record set in the thread already exists when the main
    // thread must still read 0x1234.
    std::thread([&] {
        otherCode = HLIBCErrGet();
        otherFile = HLIBCErrorGetFile();
        otherLine = HLIBCErrorGetLine();
        HLIBCErrSetEx(0x99, "thread.c", 7);
    }).join();

    EXPECT_EQ(otherCode, 0);
    EXPECT_EQ(otherFile, "");
    EXPECT_EQ(otherLine, 0);
    EXPECT_EQ(HLIBCErrGet(), 0x1234);
    EXPECT_STREQ(HLIBCErrorGetFile(), "caller.c");
    EXPECT_EQ(HLIBCErrorGetLine(), 42);

    // Comparing just a prefix accepts a name cut at whatever length the record can hold.
    const std::string longName(1000, 'f');
    HLIBCErrSetEx(1, longName.c_str(), 1);
    EXPECT_EQ(longName.compare(0, strlen(HLIBCErrorGetFile()), HLIBCErrorGetFile()), 0);
    // A null file name must read back as an empty string, not as the name recorded before.
    HLIBCErrSetEx(1, nullptr, 1);
    EXPECT_STREQ(HLIBCErrorGetFile(), "");
}

}  // namespace
}  // namespace kova::platform_test
