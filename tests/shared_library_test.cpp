// SPDX-License-Identifier: MIT
// Checks that the shared library reaches its token generator, the digest, syslog and the platform through names a
// program can interpose.
#undef _FORTIFY_SOURCE  // the fortified syslog is an inline wrapper we could not define over

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kovacloudservice.h"
#include "support/child_process.h"
#include "support/needs_root.h"
#include "support/test_helpers.h"
#include "support/test_server.h"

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

void Record(int priority, const char *format, va_list args) {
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
std::string FakeTokenOf(const std::string &input) { return "fake<" + input + ">"; }

template <typename Function>
Function *Next(const char *name) {
    return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int KOVACloudServiceHovtokenGenerateToken(const char *input, char *token, int tokenSize) {
    ++gGenerateCalls;
    if (input == nullptr || token == nullptr || tokenSize <= 0) {
        return -1;
    }
    std::snprintf(token, static_cast<size_t>(tokenSize), "%s", FakeTokenOf(input).c_str());
    return 0;
}

int GetMd5String(const char *input, char *output, int bufferSize, int hexLength) {
    ++gDigestCalls;
    static auto *real = Next<int(const char *, char *, int, int)>("GetMd5String");
    return real(input, output, bufferSize, hexLength);
}

int HLIBGetSerialNumber(char *buffer, int size) {
    if (gSerialFails.load()) {
        return -1;
    }
    std::snprintf(buffer, static_cast<size_t>(size), "%s", kSerial);
    return static_cast<int>(std::strlen(buffer));
}

void syslog(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Record(priority, format, args);
    va_end(args);
}

void __syslog_chk(int priority, int /*flag*/, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Record(priority, format, args);
    va_end(args);
}

}  // extern "C"

namespace kova::test {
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
    auto *realGenerate = Next<int(const char *, char *, int)>("KOVACloudServiceHovtokenGenerateToken");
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
    for (const auto &c : cases) {
        SCOPED_TRACE(c.token);
        gGenerateCalls = 0;
        EXPECT_EQ(KOVACloudServiceHovtokenVerifyToken("KOVA00000014", c.token.c_str()), c.verdict);
        EXPECT_EQ(gGenerateCalls.load(), 1);
    }
}

TEST_F(SharedLibraryTest, DerivationsCallTheInterposedDigest) {
    auto *realGenerate = Next<int(const char *, char *, int)>("KOVACloudServiceHovtokenGenerateToken");
    ASSERT_NE(realGenerate, nullptr);
    const struct {
        const char *name;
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
    for (const auto &c : cases) {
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
    gSerialFails = false;

    const std::vector<LogLine> lines = TakeLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_ERR);
    EXPECT_EQ(lines[0].text.rfind("cloudservice_hovtoken_get_token:", 0), 0u) << lines[0].text;
    EXPECT_NE(lines[0].text.find("Failed to get serial number from flash."), std::string::npos) << lines[0].text;
}

// --- The key life cycle in a root of its own ---------------------------------

// The shared library has its paths fixed (/etc, /etc.defaults) and trusts the
// system's CA store, so the life cycle runs in a forked child with a private
// mount namespace and a root of its own: every top-level directory of the
// real root bound in, but /etc and /etc.defaults from the test's directory.
// Nothing of it is visible outside the child.

std::string ReadWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteWhole(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// Builds the root at newRoot and enters it; the reason on failure.
std::string EnterRootWith(const std::string &newRoot, const std::string &etc, const std::string &etcDefaults) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("private mount namespace: ") + std::strerror(errno);
    }
    if (::mount("tmpfs", newRoot.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        return std::string("tmpfs: ") + std::strerror(errno);
    }
    DIR *top = ::opendir("/");
    if (top == nullptr) {
        return std::string("opendir /: ") + std::strerror(errno);
    }
    std::string failure;
    while (const dirent *entry = ::readdir(top)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string from = "/" + name;
        const std::string to = newRoot + "/" + name;
        struct stat info;
        if (::lstat(from.c_str(), &info) != 0) {
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            char target[4096];
            const ssize_t length = ::readlink(from.c_str(), target, sizeof target - 1);
            if (length > 0) {
                target[length] = '\0';
                ::symlink(target, to.c_str());
            }
        } else if (S_ISDIR(info.st_mode)) {
            if (::mkdir(to.c_str(), 0755) != 0 ||
                ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                failure = "bind " + from + ": " + std::strerror(errno);
                break;
            }
        }
    }
    ::closedir(top);
    if (!failure.empty()) {
        return failure;
    }
    const std::string defaults = newRoot + "/etc.defaults";
    if ((::mkdir(defaults.c_str(), 0755) != 0 && errno != EEXIST) ||
        ::mount(etcDefaults.c_str(), defaults.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(etc.c_str(), (newRoot + "/etc").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return std::string("bind /etc or /etc.defaults: ") + std::strerror(errno);
    }
    if (::chroot(newRoot.c_str()) != 0 || ::chdir("/") != 0) {
        return std::string("chroot: ") + std::strerror(errno);
    }
    return std::string();
}

// The action field of a request's form.
std::string ActionOf(const RecordedRequest &request) {
    const std::string body = "&" + request.body + "&";
    const std::size_t start = body.find("&action=");
    if (start == std::string::npos)
        return "<none>";
    const std::size_t value = start + 8;
    return body.substr(value, body.find('&', value) - value);
}

// A directory removed with everything in it at the end of the scope.
struct ScratchDirectory {
    std::string path;
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

TEST_F(SharedLibraryTest, KeyLifeCycleRegistersReadsValidatesAndRemovesTheKeyInTheFixedPaths) {
    KOVA_SKIP_UNLESS_ROOT();
    char pattern[] = "/tmp/kova-shared-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const ScratchDirectory scratch{pattern};
    const std::string &dir = scratch.path;
    for (const char *sub : {"/root", "/etc", "/etc/ssl", "/etc/ssl/certs", "/etc.defaults"}) {
        ASSERT_EQ(::mkdir((dir + sub).c_str(), 0755), 0) << sub;
    }
    HttpsTestServer server(SharedTestCertificates().serverCert, SharedTestCertificates().serverKey);
    // What name resolution and the TLS check need, the test CA as the
    // system's whole store, and the appliance's two configuration files.
    for (const char *name : {"hosts", "nsswitch.conf", "host.conf"}) {
        WriteWhole(dir + "/etc/" + name, ReadWhole(std::string("/etc/") + name));
    }
    WriteWhole(dir + "/etc/ssl/certs/ca-certificates.crt", ReadWhole(SharedTestCertificates().caFile));
    WriteWhole(dir + "/etc/kovainfo.conf", "cloudservice_apiauth_url=\"" + server.host() + "\"\n");
    WriteWhole(dir + "/etc.defaults/kovainfo.conf", "upnpmodelname=\"KX-2100\"\n");
    server.EnqueueAnswer(Body("{\"key\":\"issued-key-3c41\"}"));

    const ChildOutcome outcome = RunInChild([&dir] {
        const std::string entered = EnterRootWith(dir + "/root", dir + "/etc", dir + "/etc.defaults");
        if (!entered.empty()) {
            return "cannot build the root: " + entered;
        }
        std::string findings;
        const auto expect = [&findings](bool held, const std::string &what) {
            if (!held)
                findings += what + "\n";
        };
        char key[1024] = {};
        expect(KOVACloudServiceGetApiKey(key, 0) == -1 && gErrorCode == CLOUD_ERR_NO_KEY,
               "read without a stored key: code " + std::to_string(gErrorCode) + ", " + BufferText(key));
        expect(KOVACloudServiceGetApiKey(key, 1) == 0, "no key registered, code " + std::to_string(gErrorCode));
        expect(BufferText(key) == "issued-key-3c41", "registered " + BufferText(key));
        expect(ReadWhole("/etc/application_key.conf") == "key=\"issued-key-3c41\"\n",
               "key file: " + ReadWhole("/etc/application_key.conf"));
        char read[1024] = {};
        expect(KOVACloudServiceGetApiKey(read, 0) == 0 && BufferText(read) == "issued-key-3c41",
               "read back " + BufferText(read));
        char validated[1024] = {};
        expect(KOVACloudServiceValidateApiKey(validated) == 0 && gErrorCode == CLOUD_ERR_NONE,
               "validation: code " + std::to_string(gErrorCode));
        KOVACloudServiceRemoveApiKey(1);
        expect(ReadWhole("/etc/application_key.conf").find("issued-key-3c41") == std::string::npos,
               "the key is still stored after a forced removal");
        return findings;
    });
    EXPECT_TRUE(ChildSucceeded(outcome));
    std::vector<std::string> actions;
    for (const RecordedRequest &request : server.Requests()) {
        actions.push_back(ActionOf(request));
    }
    EXPECT_EQ(actions, (std::vector<std::string>{"register", "validate"}));
}

}  // namespace
}  // namespace kova::test
