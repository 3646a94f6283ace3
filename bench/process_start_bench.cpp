// SPDX-License-Identifier: MIT
// Starting a program through the platform from a caller with gigabytes resident, against posix_spawn from it.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "kovacore.h"

namespace kova::bench {
namespace {

constexpr char kProgram[] = "/bin/true";

// The caller's resident memory: 4 GiB, or KOVA_BENCH_RESIDENT_MIB MiB (on a
// machine that cannot spare 4 GiB for the run).
std::size_t ResidentBytes() {
    std::size_t mib = 4096;
    if (const char *wanted = std::getenv("KOVA_BENCH_RESIDENT_MIB")) {
        mib = std::strtoul(wanted, nullptr, 10);
    }
    return mib << 20;
}

// The caller's large memory: every page written, in small pages as a heap
// holds them, so that a copy of the caller would have every one of them to
// map. Held by one run of the pair only, so that the other benchmarks (the
// resident size among them) see the process as it is without it.
class ResidentMemory {
public:
    explicit ResidentMemory(std::size_t size) : size_(size) {
        void *memory = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            return;
        }
        memory_ = memory;
        ::madvise(memory_, size_, MADV_NOHUGEPAGE);
        std::memset(memory_, 0x5a, size_);
    }
    ~ResidentMemory() {
        if (memory_ != nullptr) {
            ::munmap(memory_, size_);
        }
    }
    ResidentMemory(const ResidentMemory &) = delete;
    ResidentMemory &operator=(const ResidentMemory &) = delete;

    bool held() const { return memory_ != nullptr; }

private:
    std::size_t size_;
    void *memory_ = nullptr;
};

bool StartThroughThePlatform() { return HLIBCExecl(kProgram, 187, static_cast<const char *>(nullptr)) == 0; }

bool StartWithPosixSpawn() {
    char program[sizeof kProgram];
    std::memcpy(program, kProgram, sizeof kProgram);
    char *const argv[] = {program, nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) {
        return false;
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ProgramStartPair(benchmark::State &state) {
    const ResidentMemory memory(ResidentBytes());
    if (!memory.held()) {
        state.SkipWithError("cannot make the caller's memory resident");
        return;
    }
    state.counters["resident_MiB"] = static_cast<double>(ResidentKib()) / 1024.0;
    Alternate(state, 5, StartThroughThePlatform, StartWithPosixSpawn);
}

}  // namespace

void RegisterProcessStartBenchmarks() {
    // A fixed count of iterations, so that each repetition makes the memory
    // resident once (about a second for 4 GiB), not once per calibration.
    benchmark::RegisterBenchmark(names::kExeclLargeCaller, ProgramStartPair)->Iterations(4)->UseRealTime();
}

}  // namespace kova::bench
