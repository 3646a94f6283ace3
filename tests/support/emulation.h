// SPDX-License-Identifier: MIT
// Tells a test whether it runs under a user-mode emulator, as the cross builds' tests do.
#ifndef KOVA_TESTS_SUPPORT_EMULATION_H
#define KOVA_TESTS_SUPPORT_EMULATION_H

#include <cstdlib>

namespace kova::test {

// The emulator's machine name ("aarch64", "arm") that the cross builds' test
// runner sets in KOVA_UNDER_EMULATION, or nullptr when the program runs natively.
inline const char *EmulatedMachine() { return std::getenv("KOVA_UNDER_EMULATION"); }

}  // namespace kova::test

// Skips the current test under emulation, with the reason in the test's output.
#define KOVA_SKIP_UNDER_EMULATION(reason)                                 \
    do {                                                                  \
        if (const char *machine = ::kova::test::EmulatedMachine()) {      \
            GTEST_SKIP() << "under qemu-" << machine << ": " << (reason); \
        }                                                                 \
    } while (0)

#endif  // KOVA_TESTS_SUPPORT_EMULATION_H
