// SPDX-License-Identifier: MIT
// Checks that the shared library reaches its token generator, the digest, syslog and the platform through names a program can interpose.
#undef _FORTIFY_SOURCE  // the fortified syslog is an inline wrapper we could not define over

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kovacloudservice.h"

// This program links libkovacloudservice.so.1 and defines some of the names
// the library calls. The dynamic linker binds the library's calls to these
// definitions only while the library calls them through their exported (or
// libc's, or the platform's) names; a link that binds them inside the library
// would make these tests fail.

namespace {

constexpr char kSerial[] = "SN-INTERPOSED-0042";

struct LogLine {
    int priority;
    std::string text;
};

std::mutex gLogMutex;
std::vector<LogLine> gLog;
std::atomic<bool> gSerialFails{false};
std::atomic<int> gGenerateCalls{0};
std::atomic<int> gDigestCalls{0};

void Record(int priority, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> guard(gLogMutex);
    gLog.push_back({priority, text});
}

std::vector<LogLine> TakeLog() {
    std::lock_guard<std::mutex> guard(gLogMutex);
    std::vector<LogLine> lines;
    lines.swap(gLog);
    return lines;
}

// What the stand-in generator derives: a text no real token can be (not hex).
std::string FakeTokenOf(const std::string& input) { return "fake<" + input + ">"; }

template <typename Function>
Function* Next(const char* name) {
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int KOVACloudServiceHovtokenGenerateToken(const char* input, char* token, int tokenSize) {
    ++gGenerateCalls;
    if (input == nullptr || token == nullptr || tokenSize <= 0) {
        return -1;
    }
    std::snprintf(token, static_cast<size_t>(tokenSize), "%s", FakeTokenOf(input).c_str());
    return 0;
}

int GetMd5String(const char* input, char* output, int bufferSize, int hexLength) {
    ++gDigestCalls;
    static auto* real = Next<int(const char*, char*, int, int)>("GetMd5String");
    return real(input, output, bufferSize, hexLength);
}

int HLIBGetSerialNumber(char* buffer, int size) {
    if (gSerialFails.load()) {
        return -1;
    }
    std::snprintf(buffer, static_cast<size_t>(size), "%s", kSerial);
    return static_cast<int>(std::strlen(buffer));
}

void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Record(priority, format, args);
    va_end(args);
}

void __syslog_chk(int priority, int /*flag*/, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Record(priority, format, args);
    va_end(args);
}

}  // extern "C"

namespace {

class SharedLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        gSerialFails = false;
        gGenerateCalls = 0;
        gDigestCalls = 0;
        TakeLog();
    }
};

TEST_F(SharedLibraryTest, GetTokenDerivesThroughTheInterposedGeneratorFromTheInterposedSerial) {
    char serial[64] = {};
    char token[64] = {};
    ASSERT_EQ(KOVACloudServiceHovtokenGetToken(serial, sizeof serial, token, sizeof token), 0);
    EXPECT_STREQ(serial, kSerial);
    EXPECT_EQ(token, FakeTokenOf(kSerial));
    EXPECT_EQ(gGenerateCalls.load(), 1);
}

TEST_F(SharedLibraryTest, VerifyTokenComparesWithWhatTheInterposedGeneratorDerives) {
    char realToken[33] = {};
    auto* realGenerate = Next<int(const char*, char*, int)>("KOVACloudServiceHovtokenGenerateToken");
    ASSERT_NE(realGenerate, nullptr);
    ASSERT_EQ(realGenerate("KOVA00000014", realToken, sizeof realToken), 0);
    ASSERT_STREQ(realToken, "1bdd7b6a7a1e3ad130ce4228e66703b0");

    const struct {
        std::string token;
        int verdict;
    } cases[] = {
        {FakeTokenOf("KOVA00000014"), 1},
        {realToken, 0},
        {FakeTokenOf("KOVA00000002"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        gGenerateCalls = 0;
        EXPECT_EQ(KOVACloudServiceHovtokenVerifyToken("KOVA00000014", c.token.c_str()), c.verdict);
        EXPECT_EQ(gGenerateCalls.load(), 1);
    }
}

TEST_F(SharedLibraryTest, DerivationsCallTheInterposedDigest) {
    auto* realGenerate = Next<int(const char*, char*, int)>("KOVACloudServiceHovtokenGenerateToken");
    ASSERT_NE(realGenerate, nullptr);
    const struct {
        const char* name;
        std::function<bool()> call;
    } cases[] = {
        {"token generator",
         [realGenerate] {
             char token[33] = {};
             return realGenerate("KOVA00000014", token, sizeof token) == 0;
         }},
        {"cipher",
         [] {
             unsigned char data[64] = "sixteen bytes!!";
             return KOVACloudServiceDataCrypto(data, 15, 0x11, 7, 9, 0) > 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gDigestCalls = 0;
        EXPECT_TRUE(c.call());
        EXPECT_GT(gDigestCalls.load(), 0);
    }
}

TEST_F(SharedLibraryTest, FailuresAreLoggedThroughTheInterposedSyslog) {
    char serial[64] = {};
    char token[64] = {};
    gSerialFails = true;
    EXPECT_EQ(KOVACloudServiceHovtokenGetToken(serial, sizeof serial, token, sizeof token), -1);

    const std::vector<LogLine> lines = TakeLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_ERR);
    EXPECT_EQ(lines[0].text.rfind("cloudservice_hovtoken_get_token:", 0), 0u) << lines[0].text;
    EXPECT_NE(lines[0].text.find("Failed to get serial number from flash."), std::string::npos) << lines[0].text;
}

}  // namespace
