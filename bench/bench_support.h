// SPDX-License-Identifier: MIT
// Shared pieces of the benchmark program: benchmark names, the loopback server environment, process memory.
#ifndef KOVA_BENCH_BENCH_SUPPORT_H
#define KOVA_BENCH_BENCH_SUPPORT_H

#include <sys/types.h>

#include <memory>
#include <string>

#include <json/value.h>

#include "settings.h"

namespace kova::bench {

// Benchmark names, shared by the registrations and the summary of ratios.
namespace names {
inline constexpr char kTokenLibraryShort[] = "token/library/short";
inline constexpr char kTokenBareShort[] = "token/bare-md5/short";
inline constexpr char kTokenLibraryLong[] = "token/library/long";
inline constexpr char kTokenBareLong[] = "token/bare-md5/long";
// The cipher names take the suffix "/<bytes>/<passes>", e.g. "/16/0x00".
inline constexpr char kCipherLibrary[] = "cipher/library";
inline constexpr char kCipherBare[] = "cipher/bare-evp";
inline constexpr char kGetKeyLibrary[] = "get-key/library";
inline constexpr char kGetKeyBare[] = "get-key/bare-read";
inline constexpr char kGetKeyPlatform[] = "get-key/platform-read";
inline constexpr char kValidateLibrary[] = "validate/library";
inline constexpr char kValidateBare[] = "validate/bare-libcurl";
inline constexpr char kValidateCommandLine[] = "validate/curl-command";
// Library and bare libcurl call by call in turn, with counters for each side.
inline constexpr char kValidateAlternating[] = "validate/alternating-library-bare";
inline constexpr char kThroughput[] = "validate/throughput";
inline constexpr char kThroughputBare[] = "validate/throughput-bare-libcurl";
inline constexpr char kMemory[] = "validate/memory";
}  // namespace names

// Seconds per repetition: short for the calls of microseconds, so that many
// repetitions fit and interleave finely; longer for the network exchanges.
inline constexpr double kMicroMinTime = 0.2;
inline constexpr double kExchangeMinTime = 0.5;

// Counter names of the alternating pair: per-call medians in microseconds.
inline constexpr char kLibraryMicrosCounter[] = "library_us";
inline constexpr char kBareMicrosCounter[] = "bare_us";

// Counter names of the memory benchmark.
inline constexpr char kRssEarlyCounter[] = "rss_after_100_KiB";
inline constexpr char kRssLateCounter[] = "rss_after_10000_KiB";
inline constexpr char kValidationsCounter[] = "validations";

// Every benchmark family registers itself through one of these, called by main.
void RegisterDigestBenchmarks();
void RegisterKeyFileBenchmarks();
void RegisterValidationBenchmarks();

// A directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDirectory {
public:
    explicit TempDirectory(const std::string &prefix);
    ~TempDirectory();
    TempDirectory(const TempDirectory &) = delete;
    TempDirectory &operator=(const TempDirectory &) = delete;

    const std::string &path() const { return path_; }
    // Writes text to path()/rel, creating the parent directories.
    void Write(const std::string &rel, const std::string &text) const;

private:
    std::string path_;
    pid_t owner_;
};

// The world a validation runs in: the loopback HTTPS server (a child
// process, one thread per connection, with a fresh test certificate set),
// a sandbox root holding the key file and both configuration files, the CA
// bundle the size of the system's with the test CA appended, and the
// library's settings pointing at all of it. Made on first use, once.
class ValidationEnvironment {
public:
    // nullptr, with the reason in *error, when it cannot be set up.
    static ValidationEnvironment *Get(std::string *error);

    ~ValidationEnvironment();
    ValidationEnvironment(const ValidationEnvironment &) = delete;
    ValidationEnvironment &operator=(const ValidationEnvironment &) = delete;

    const std::string &host() const { return host_; }              // "127.0.0.1:<port>"
    const std::string &url() const { return url_; }                // https://<host>/api.php
    const std::string &bundleFile() const { return bundleFile_; }  // system bundle + test CA
    const std::string &testCaFile() const { return testCaFile_; }  // the test CA alone
    const std::string &formBody() const { return formBody_; }      // what the library posts
    const std::string &userAgent() const { return userAgent_; }    // what the library sends
    // Points the library at this environment again (other benchmarks point
    // it elsewhere) and makes the server forget the requests it recorded, so
    // that its memory stays flat.
    void Prepare() const;
    // How many requests the server answered since the last Prepare, or -1.
    long AnsweredRequests() const;

private:
    ValidationEnvironment() = default;
    bool SetUp(std::string *error);
    Json::Value Requests() const;

    struct Server;
    std::unique_ptr<TempDirectory> directory_;
    std::unique_ptr<Server> server_;
    std::string host_;
    std::string url_;
    std::string bundleFile_;
    std::string testCaFile_;
    std::string formBody_;
    std::string userAgent_;
    kova::Settings settings_;
};

// The process's resident set size in KiB (VmRSS), or -1.
long ResidentKib();

}  // namespace kova::bench

#endif  // KOVA_BENCH_BENCH_SUPPORT_H
