// SPDX-License-Identifier: MIT
// What the tests of the platform stand-ins share: temporary files, the error record, bounded programs and a
// made-up machine.
#ifndef KOVA_TESTS_PLATFORM_PLATFORM_TEST_SUPPORT_H
#define KOVA_TESTS_PLATFORM_PLATFORM_TEST_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovacore.h"
#include "kovasdk.h"

namespace kova::platform_test {

namespace fs = std::filesystem;

inline constexpr const char *kQuoted = "%s=\"%s\"\n";
inline constexpr const char *kPlain = "%s=%s\n";
inline const char *const kEnd = nullptr;

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void WriteFile(const fs::path &path, const std::string &content);
std::string ReadFile(const fs::path &path);

// Reads key from path; nullopt when absent, "<error>" on failure.
std::optional<std::string> Get(const fs::path &path, const char *key, int size = 4096);

void ExpectRecord(int code, const char *file);
void ClearRecord();

// Each test's own directory of key=value files.
class KeyValueFileTest : public ::testing::Test {
protected:
    void SetUp() override { ClearRecord(); }
    fs::path File(const std::string &content, const char *name = "settings.conf");
    TempDir dir_;
};

// Runs a program without a shell and waits at most limit; its wait status,
// or -1 when it could not be started or had to be killed at the limit. Its
// standard output goes to output when one is given.
int RunProgram(const std::vector<std::string> &args, std::chrono::milliseconds limit = std::chrono::seconds(30),
               const std::optional<fs::path> &output = std::nullopt);

// The text with white space around it removed by the stand-in.
std::string Trimmed(std::string text);

// Runs body in a child with a private mount namespace where empty file systems
// cover /proc, /sys and /run, and /etc/machine-id shows machineId; files fill
// them. Returns what body returned, or nullopt when namespaces are unavailable.
std::optional<std::string> OnMadeUpMachine(const std::map<std::string, std::string> &files,
                                           const std::string &machineId, const std::function<std::string()> &body);

#define SKIP_WITHOUT_NAMESPACES(result)                                       \
    if (!(result).has_value()) {                                              \
        GTEST_SKIP() << "mount namespaces are not available to this process"; \
    }

// What a caller may have done to SIGCHLD, a process-wide setting that belongs
// to it. The reaping handler is a common daemon's: it takes every child that
// has ended, and counts them in ReapedChildren.
struct SigchldSetting {
    const char *name;
    void (*handler)(int);
    int flags;
};
extern const SigchldSetting kSigchldSettings[5];
int ReapedChildren();

}  // namespace kova::platform_test

#endif  // KOVA_TESTS_PLATFORM_PLATFORM_TEST_SUPPORT_H
