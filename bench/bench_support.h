// SPDX-License-Identifier: MIT
// Shared pieces of the benchmark program: benchmark names, the loopback server environment, process memory.
#ifndef KOVA_BENCH_BENCH_SUPPORT_H
#define KOVA_BENCH_BENCH_SUPPORT_H

#include <sys/types.h>

#include <benchmark/benchmark.h>
#include <json/value.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "settings.h"
#include "support/server_launcher.h"
#include "support/temp_root.h"

namespace kova::bench {

// Benchmark names, shared by the registrations and the summary of ratios.
// A pair is one benchmark that runs the library and the bare work in turn
// (see Alternate); the other benchmarks stand alone.
namespace names {
inline constexpr char kTokenShort[] = "pair/token/short";
inline constexpr char kTokenLong[] = "pair/token/long";
// The cipher pairs take the suffix "/<bytes>/<passes>", e.g. "/16/0x00".
inline constexpr char kCipher[] = "pair/cipher";
inline constexpr char kGetKeyBare[] = "pair/get-key/bare-read";
inline constexpr char kGetKeyPlatform[] = "pair/get-key/platform-read";
inline constexpr char kValidateBare[] = "pair/validate/bare-libcurl";
inline constexpr char kValidateClosing[] = "pair/validate/closing-server";
inline constexpr char kValidateLibrary[] = "validate/library";
inline constexpr char kValidateCommandLine[] = "validate/curl-command";
inline constexpr char kThroughput[] = "validate/throughput";
inline constexpr char kThroughputClosing[] = "validate/throughput-closing-server";
inline constexpr char kThroughputBare[] = "validate/throughput-bare-libcurl";
inline constexpr char kMemory[] = "validate/memory";
inline constexpr char kMemoryThreads[] = "validate/memory-4-threads";
inline constexpr char kExeclLargeCaller[] = "pair/execl/large-caller-posix-spawn";
}  // namespace names

// Seconds per repetition: short, so that many repetitions fit and
// interleave finely; longer for the network exchanges.
inline constexpr double kMicroMinTime = 0.2;
inline constexpr double kExchangeMinTime = 0.5;

// Counters of a pair: the median time of one call on each side, in
// nanoseconds, by the wall clock and by the calling thread's CPU clock.
inline constexpr char kLibraryCounter[] = "library_ns";
inline constexpr char kBareCounter[] = "bare_ns";
inline constexpr char kLibraryCpuCounter[] = "library_cpu_ns";
inline constexpr char kBareCpuCounter[] = "bare_cpu_ns";
// Further sides of the kept-connection pair: the platform's reads that the
// library's call makes, alone; and bare libcurl's POST on a new handle over
// a connection kept in a share, as the library sends.
inline constexpr char kPlatformCounter[] = "platform_ns";
inline constexpr char kPlatformCpuCounter[] = "platform_cpu_ns";
inline constexpr char kSharedCounter[] = "bare_shared_ns";
inline constexpr char kSharedCpuCounter[] = "bare_shared_cpu_ns";

// Counter names of the memory benchmark.
inline constexpr char kRssEarlyCounter[] = "rss_after_10_KiB";
inline constexpr char kRssLateCounter[] = "rss_after_10000_KiB";
inline constexpr char kHeapEarlyCounter[] = "heap_after_10_KiB";
inline constexpr char kHeapLateCounter[] = "heap_after_10000_KiB";
inline constexpr char kValidationsCounter[] = "validations";

// Nanoseconds of the wall clock and of the calling thread's CPU clock.
double WallNanos();
double ThreadCpuNanos();
double MedianOf(std::vector<double> values);

// The counters of one side of an alternation: its median time per call by
// the wall clock and by the calling thread's CPU clock.
struct SideCounters {
    const char *wall;
    const char *cpu;
};

// Runs the sides in turn: each iteration makes batch calls of the first
// side, then batch calls of the next, each batch timed on its own, so that
// every side meets the same moment of a busy machine (separate benchmarks
// seconds apart do not). Sets each side's counters to its per-call medians.
// A side returns false on a failure, which ends the benchmark with an error.
template <typename... Sides>
void AlternateSides(benchmark::State &state, int batch, const std::array<SideCounters, sizeof...(Sides)> &counters,
                    Sides... sides) {
    std::array<std::vector<double>, sizeof...(Sides)> wall, cpu;
    for (auto _ : state) {
        bool ok = true;
        std::size_t index = 0;
        const auto timeBatch = [&](auto &side) {
            const double wall0 = WallNanos(), cpu0 = ThreadCpuNanos();
            for (int i = 0; i < batch; ++i)
                ok = side() && ok;
            wall[index].push_back((WallNanos() - wall0) / batch);
            cpu[index].push_back((ThreadCpuNanos() - cpu0) / batch);
            ++index;
        };
        (timeBatch(sides), ...);
        if (!ok) {
            state.SkipWithError("a call of the pair failed");
            break;
        }
    }
    for (std::size_t i = 0; i < counters.size(); ++i) {
        state.counters[counters[i].wall] = MedianOf(wall[i]);
        state.counters[counters[i].cpu] = MedianOf(cpu[i]);
    }
}

// A pair: the library's side, then the bare work it has to do.
template <typename Library, typename Bare>
void Alternate(benchmark::State &state, int batch, Library library, Bare bare) {
    AlternateSides(state, batch,
                   {SideCounters{kLibraryCounter, kLibraryCpuCounter}, {kBareCounter, kBareCpuCounter}}, library,
                   bare);
}

// Every benchmark family registers itself through one of these, called by main.
void RegisterDigestBenchmarks();
void RegisterKeyFileBenchmarks();
void RegisterValidationBenchmarks();
void RegisterProcessStartBenchmarks();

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
    // Makes the server end every connection after its answer, until the
    // next Prepare; false when it did not take the order.
    bool CloseEveryConnection() const;

private:
    ValidationEnvironment() = default;
    bool SetUp(std::string *error);
    Json::Value Requests() const;
    // The server's control port, quietly: false when it did not answer 200.
    bool Control(const char *method, const std::string &path, std::string *answer,
                 const std::string &body = "{}") const;

    std::unique_ptr<kova::test::TempRoot> directory_;
    std::unique_ptr<kova::test::ServerLauncher> server_;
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
