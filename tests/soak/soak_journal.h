// SPDX-License-Identifier: MIT
// What the soak's workers and account tool write down for the run that checks them: one line per event.
#ifndef KOVA_TESTS_SOAK_SOAK_JOURNAL_H
#define KOVA_TESTS_SOAK_SOAK_JOURNAL_H

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace kova::soak {

// The operations a worker thread draws from.
enum class Op : int {
    kGet0,
    kGet1,
    kValidate,
    kRegister,
    kRemove0,
    kRemove1,
    kRemove2,
    kAction1,
    kAction2,
    kCount
};

inline const char *OpName(Op op) {
    static const char *const names[] = {"get0",    "get1",    "validate", "register", "remove0",
                                        "remove1", "remove2", "action1",  "action2"};
    return names[static_cast<int>(op)];
}

// What the account tool does, besides recording its sign-out.
enum class ToolMode : int { kLogoutOnly, kRead, kReadOrRegister, kRegister, kCount };

inline const char *ToolModeName(ToolMode mode) {
    static const char *const names[] = {"logout", "read", "read-or-register", "register"};
    return names[static_cast<int>(mode)];
}

// Nanoseconds on the machine-wide monotonic clock, comparable across processes.
inline std::int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A key is never written down, only this digest of it (FNV-1a, 64 bits); "-"
// stands for an empty buffer.
inline std::string KeyDigest(const std::string &key) {
    if (key.empty())
        return "-";
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : key) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// One watchdog slot per worker thread, in a file the run maps too: the start
// of the call in progress (0: none) and its operation.
struct Slot {
    std::int64_t startNs;
    std::int32_t op;
    std::int32_t tid;
};
inline constexpr int kMaxThreads = 8;
inline constexpr int kMaxProcesses = 8;

}  // namespace kova::soak

#endif  // KOVA_TESTS_SOAK_SOAK_JOURNAL_H
