// SPDX-License-Identifier: MIT
// kova_bench: runs the benchmark pairs in one process and prints each pair's ratio as a Markdown table.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace kova::bench {
namespace {

// The console output as usual, and every run kept for the summary.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    // Colours only for a terminal, so that a saved log stays readable.
    CollectingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

    // Called by the benchmark library as results come in. Only raw, successful repetitions are
    // kept: aggregate rows would be counted as extra samples in the medians. function_name leaves
    // out decorations such as the minimum time, so the keys match the constants in names.
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                runs_[Key(run.run_name.function_name, run.threads)].push_back(run);
            }
        }
    }

    // The thread count is part of the key because one throughput benchmark runs at several:
    // "validate/throughput" gives "validate/throughput@1" and "validate/throughput@16".
    static std::string Key(const std::string &name, int64_t threads) {
        return name + "@" + std::to_string(threads);
    }

    // Returns nullptr when the benchmark was filtered out or every run of it failed. The pointer
    // refers into runs_ and belongs to the reporter.
    const std::vector<Run> *Find(const std::string &name, int64_t threads = 1) const {
        const auto found = runs_.find(Key(name, threads));
        return found == runs_.end() ? nullptr : &found->second;
    }

private:
    // One vector per key, holding one Run per successful repetition.
    std::map<std::string, std::vector<Run>> runs_;
};

using Run = benchmark::BenchmarkReporter::Run;

// GetAdjustedRealTime gives a time in the run's own unit. Converting to seconds lets benchmarks
// reported in different units be compared.
double Seconds(double value, benchmark::TimeUnit unit) {
    switch (unit) {
        case benchmark::kNanosecond:
            return value * 1e-9;
        case benchmark::kMicrosecond:
            return value * 1e-6;
        case benchmark::kMillisecond:
            return value * 1e-3;
        case benchmark::kSecond:
            return value;
    }
    // Reached only with a value outside the four units; it is then passed through as seconds.
    return value;
}

// The median wall time per call over repetitions, so that one disturbed
// repetition does not move the comparison.
std::optional<double> MedianRealTime(const std::vector<Run> *runs) {
    // Accepts Find's nullptr directly, so callers can chain the two without a check.
    if (runs == nullptr || runs->empty()) {
        return std::nullopt;
    }
    std::vector<double> values;
    for (const Run &run : *runs) {
        values.push_back(Seconds(run.GetAdjustedRealTime(), run.time_unit));
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs that lack the counter are skipped. The result is empty when there are no runs or none has
// the counter, so a caller can tell a missing figure from a measured zero.
std::optional<double> MedianCounter(const std::vector<Run> *runs, const std::string &counter) {
    if (runs == nullptr || runs->empty()) {
        return std::nullopt;
    }
    std::vector<double> values;
    for (const Run &run : *runs) {
        const auto found = run.counters.find(counter);
        if (found != run.counters.end()) {
            values.push_back(found->second.value);
        }
    }
    // Needed before the indexing below, since runs may exist without this counter.
    if (values.empty()) {
        return std::nullopt;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Takes seconds and picks the unit by size: 0.0000125 gives "12.500 us". Milliseconds are the
// largest unit, so two seconds reads "2000.000 ms".
std::string FormatTime(double seconds) {
    char text[32];
    if (seconds >= 1e-3) {
        std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
    } else if (seconds >= 1e-6) {
        std::snprintf(text, sizeof text, "%.3f us", seconds * 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.1f ns", seconds * 1e9);
    }
    return text;
}

// The format must consume exactly one double and its result fit in 63 characters; a longer one is
// cut. "<= %.2f" with 1.1 gives "<= 1.10".
std::string Format(const char *format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string CpuModel() {
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("model name", 0) == 0) {
            const size_t colon = line.find(':');
            // Skips the colon and the blank after it. The first matching line is enough; without
            // one, the name falls back to "unknown CPU".
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown CPU";
}

class Summary {
public:
    explicit Summary(const CollectingReporter &reporter) : reporter_(reporter) {}

    // A pair's per-call medians (see Alternate), by one of its clocks: the
    // library's time over the bare work's, at most limit.
    void Pair(const std::string &what, const std::string &name, bool cpuClock, double limit) {
        Ratio(what, name, cpuClock ? kLibraryCpuCounter : kLibraryCounter, nullptr,
              cpuClock ? kBareCpuCounter : kBareCounter, limit);
    }

    // The medians of two sides of an alternation (see AlternateSides), for
    // reference: side (less the side less, when given) over versus.
    void Sides(const std::string &what, const std::string &name, const char *side, const char *less,
               const char *versus) {
        Ratio(what, name, side, less, versus, std::nullopt);
    }

    // How many times faster the library is than an outside program.
    void SpeedupPair(const std::string &what, const std::string &library, const std::string &other) {
        // These are two separate benchmarks, not the two sides of an Alternate run, so their own
        // wall times are compared rather than pair counters.
        const std::optional<double> mine = MedianRealTime(reporter_.Find(library));
        const std::optional<double> theirs = MedianRealTime(reporter_.Find(other));
        if (!mine || !theirs) {
            Row(what, "not run", "not run", "-", "several times faster", "missing");
            return;
        }
        // The other program's time is on top, the reverse of Pair, so larger is better: 6 ms
        // against 2 ms reads "3.0x faster".
        const double times = *theirs / *mine;
        Row(what, FormatTime(*mine), FormatTime(*theirs), Format("%.1fx faster", times), "several times faster",
            times >= 2.0 ? "met" : "MISSED");
    }

    // Compares one benchmark with itself at two thread counts. A minimum of 0 makes the row a
    // reference only, with no target or verdict, yet it still counts as missing if either figure
    // is absent.
    void ThroughputPair(const std::string &name, const std::string &label, int threads, double minimum) {
        const std::optional<double> many = MedianCounter(reporter_.Find(name, threads), "items_per_second");
        const std::optional<double> one = MedianCounter(reporter_.Find(name, 1), "items_per_second");
        const std::string what = label + ", " + std::to_string(threads) + " threads against 1";
        const std::string target = minimum > 0 ? Format(">= %.2f", minimum) : "-";
        if (!many || !one) {
            Row(what, "not run", "not run", "-", target, "missing");
            return;
        }
        // Rates, not times, so the ratio has to reach the minimum: 8000/s against 1000/s gives
        // 8.00.
        const double ratio = *many / *one;
        Row(what, Format("%.0f/s", *many), Format("%.0f/s", *one), Format("%.2f", ratio), target,
            minimum <= 0 ? "-" : (ratio >= minimum ? "met" : "MISSED"));
    }

    // Growth of a memory counter between the early and the late mark of a
    // memory benchmark, at most limitKib when one is given.
    void MemoryRow(const std::string &what, const std::string &name, const char *earlyCounter,
                   const char *lateCounter, std::optional<double> limitKib) {
        const std::vector<Run> *runs = reporter_.Find(name);
        const std::optional<double> early = MedianCounter(runs, earlyCounter);
        const std::optional<double> late = MedianCounter(runs, lateCounter);
        const std::optional<double> count = MedianCounter(runs, kValidationsCounter);
        const std::string label =
            what + " after " + (count ? Format("%.0f", *count) : std::string("10000")) + " validations against 10";
        const std::string target = limitKib ? Format("<= %+.0f KiB", *limitKib) : "-";
        if (!early || !late) {
            Row(label, "not run", "not run", "-", target, "missing");
            return;
        }
        const double growth = *late - *early;
        Row(label, Format("%.0f KiB", *late), Format("%.0f KiB", *early), Format("%+.0f KiB", growth), target,
            !limitKib ? "-" : (growth <= *limitKib ? "met" : "MISSED"));
    }

    void Print(std::ostream &out) const {
        out << "\n## Pairs and ratios\n\n";
        const unsigned cores = std::thread::hardware_concurrency();
        out << "Machine: " << CpuModel() << ", " << cores << " cores (nproc " << sysconf(_SC_NPROCESSORS_ONLN)
            << "); " << curl_version_info(CURLVERSION_NOW)->version << " libcurl, "
            << OpenSSL_version(OPENSSL_VERSION) << ".\n\n";
        out << "| Pair | Library | Compared with | Ratio | Target | Result |\n";
        out << "|---|---|---|---|---|---|\n";
        for (const std::string &row : rows_) {
            out << row << "\n";
        }
        out << "\nTarget is what the project aims at, Result whether this run met it: a pair's ratio at most "
               "1.10 (the library costs at most 10 % more than the bare work it has to do; 1.05 in CPU time "
               "against a "
               "server that closes each connection, 0.05 over a kept connection), the curl command at "
               "least twice as slow, 16 threads at least 8 times the throughput of one on 16 cores or more "
               "(proportionally less on fewer), and at most 256 KiB more memory after the long run (resident on "
               "one thread, heap in use on four). A row whose target is - is there for reference. "
               "A MISSED target is a figure to look into, not a failure: the exit status is 1 only when a pair "
               "could not be computed.\n";
        if (missing_ > 0) {
            out << "\n" << missing_ << " pair(s) could not be computed: a benchmark was filtered out or failed.\n";
        }
    }

    int missing() const { return missing_; }

private:
    void Ratio(const std::string &what, const std::string &name, const char *side, const char *less,
               const char *versus, std::optional<double> limit) {
        const std::vector<Run> *runs = reporter_.Find(name);
        std::optional<double> mine = MedianCounter(runs, side);
        const std::optional<double> theirs = MedianCounter(runs, versus);
        if (less != nullptr && mine) {
            const std::optional<double> taken = MedianCounter(runs, less);
            mine = taken ? std::optional<double>(*mine - *taken) : std::nullopt;
        }
        const std::string target = limit ? Format("<= %.2f", *limit) : "-";
        if (!mine || !theirs || *theirs <= 0) {
            Row(what, "not run", "not run", "-", target, "missing");
            return;
        }
        const double ratio = *mine / *theirs;
        Row(what, FormatTime(*mine * 1e-9), FormatTime(*theirs * 1e-9), Format("%.2f", ratio), target,
            !limit ? "-" : (ratio <= *limit ? "met" : "MISSED"));
    }

    // The verdict is both the last cell's text and the signal for counting, so callers must spell
    // "missing" exactly so. Cells are joined as they are: a vertical bar inside one would split
    // it.
    void Row(const std::string &what, const std::string &mine, const std::string &theirs, const std::string &ratio,
             const std::string &target, const std::string &verdict) {
        if (verdict == "missing") {
            ++missing_;
        }
        rows_.push_back("| " + what + " | " + mine + " | " + theirs + " | " + ratio + " | " + target + " | " +
                        verdict + " |");
    }

    // Held by reference, so the reporter must outlive the summary.
    const CollectingReporter &reporter_;
    std::vector<std::string> rows_;
    int missing_ = 0;
};

}  // namespace
}  // namespace kova::bench

int main(int argc, char **argv) {
    using namespace kova::bench;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    RegisterDigestBenchmarks();
    RegisterKeyFileBenchmarks();
    RegisterValidationBenchmarks();
    RegisterProcessStartBenchmarks();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Work on the calling thread is compared by CPU time, which a busy
    // machine disturbs least; the network exchange by wall time as well,
    // since it waits for its peer.
    constexpr bool kCpu = true;
    constexpr bool kWall = false;
    constexpr double kCostLimit = 1.10;
    Summary summary(reporter);
    summary.Pair("device token, short input", names::kTokenShort, kCpu, kCostLimit);
    summary.Pair("device token, long input", names::kTokenLong, kCpu, kCostLimit);
    for (const char *suffix : {"/16/0x00", "/16/0xFF", "/1023/0x00", "/1023/0xFF"}) {
        std::string what = std::string("data cipher, ") + (suffix + 1);
        what.replace(what.find('/'), 1, " bytes, passes ");
        summary.Pair(what, std::string(names::kCipher) + suffix, kCpu, kCostLimit);
    }
    summary.Pair("stored key read against a bare read", names::kGetKeyBare, kCpu, kCostLimit);
    summary.Pair("stored key read against the platform's read alone", names::kGetKeyPlatform, kCpu, kCostLimit);
    // A daemon's repeated validation over the kept connection against bare
    // libcurl with a new handle per call; and, against a server that closes
    // every connection, the same work on both sides.
    constexpr double kKeptLimit = 0.05;
    summary.Pair("validation over a kept connection against bare libcurl with a new handle, wall time",
                 names::kValidateBare, kWall, kKeptLimit);
    summary.Pair("validation over a kept connection against bare libcurl with a new handle, CPU time",
                 names::kValidateBare, kCpu, kKeptLimit);
    // What that validation is made of: the platform's reads (key, serial
    // number, MAC address, model, host, user agent), made anew on every call;
    // libcurl's own cost for the same POST on a new handle over a shared
    // connection; and the library's own work, which is the rest.
    summary.Sides("the platform's reads of that validation alone, against the same, CPU time",
                  names::kValidateBare, kPlatformCpuCounter, nullptr, kBareCpuCounter);
    summary.Sides("bare libcurl, new handle over a shared connection, against the same, CPU time",
                  names::kValidateBare, kSharedCpuCounter, nullptr, kBareCpuCounter);
    summary.Sides(
        "that validation less the platform's reads, against bare libcurl over a shared connection, CPU time",
        names::kValidateBare, kLibraryCpuCounter, kPlatformCpuCounter, kSharedCpuCounter);
    summary.Pair("validation against bare libcurl, server closing each connection, wall time",
                 names::kValidateClosing, kWall, kCostLimit);
    summary.Pair("validation against bare libcurl, server closing each connection, CPU time",
                 names::kValidateClosing, kCpu, 1.05);
    summary.SpeedupPair("validation against the curl command", names::kValidateLibrary,
                        names::kValidateCommandLine);
    // Sixteen threads should do at least eight times the work of one on 16
    // cores or more, proportionally less on fewer.
    const double cores = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
    // Against a server that closes each connection, every validation makes a
    // new connection on any number of threads; over kept connections one
    // thread validates over the kept connection every time and more threads
    // mostly make their own, so the ratio there is not one of scaling.
    summary.ThroughputPair(names::kThroughputClosing, "validation throughput, server closing each connection", 4,
                           0);
    summary.ThroughputPair(names::kThroughputClosing, "validation throughput, server closing each connection", 16,
                           8.0 * std::min(cores, 16.0) / 16.0);
    summary.ThroughputPair(names::kThroughput, "validation throughput over kept connections, for reference", 4, 0);
    summary.ThroughputPair(names::kThroughput, "validation throughput over kept connections, for reference", 16,
                           0);
    summary.ThroughputPair(names::kThroughputBare, "bare libcurl throughput, for reference", 16, 0);
    // Within twice posix_spawn's time from a caller with gigabytes resident:
    // a start that copies the caller takes seconds there.
    summary.Pair("program start from a large caller against posix_spawn, wall time", names::kExeclLargeCaller,
                 kWall, 2.0);
    // A leak shows as growth. A daemon's validations on one thread go over
    // the kept connection; on four threads at once most make a connection of
    // their own, and the allocator's per-thread arenas keep the most their
    // handshakes took, which the resident size shows: the heap in use is
    // what a leak would move.
    constexpr double kGrowthLimitKib = 256;
    summary.MemoryRow("resident size, one thread over the kept connection,", names::kMemory, kRssEarlyCounter,
                      kRssLateCounter, kGrowthLimitKib);
    summary.MemoryRow("resident size, 4 threads at once,", names::kMemoryThreads, kRssEarlyCounter,
                      kRssLateCounter, std::nullopt);
    summary.MemoryRow("heap in use, 4 threads at once,", names::kMemoryThreads, kHeapEarlyCounter,
                      kHeapLateCounter, kGrowthLimitKib);
    summary.Print(std::cout);

    benchmark::Shutdown();
    return summary.missing() > 0 ? 1 : 0;
}
