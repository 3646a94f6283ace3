// SPDX-License-Identifier: MIT
// Tells whose code allocated a block that a failed allocation left behind: ours, or a dependency's on its own
// failure path.
//
// A block's owner is the first code on its allocation stack that is neither
// the C library nor the C++ runtime: the test program (which holds the
// library's code) and the platform stand-ins are ours; any other shared
// object (libcurl, OpenSSL, jsoncpp and what they load) is a dependency.
#ifndef KOVA_TESTS_SUPPORT_LEAK_ATTRIBUTION_H
#define KOVA_TESTS_SUPPORT_LEAK_ATTRIBUTION_H

#include <string>
#include <vector>

#include "support/allocation_fault.h"

namespace kova::test {

struct AllocationSite {
    bool ours = true;
    // For a dependency: its file name ("libssl.so.3"), the exported functions
    // of it on the way, innermost first, and the return address into our code
    // where the dependency was entered (nullptr when none was found).
    std::string library;
    std::vector<std::string> functions;
    const void *entry = nullptr;
    // One frame a line: "  file!symbol+0xOFFSET".
    std::string stack;
};

AllocationSite SiteOf(const AllocationStack &stack);

// A block that a dependency is known to lose when an allocation inside the
// same call of it fails: the library, one of its functions on the block's
// stack, and the versions where it was seen. Reviewed by hand; each entry
// says why the loss is the dependency's, not ours.
struct KnownDependencyLeak {
    const char *library;
    const char *function;
    const char *seen;
};

// The dependency's own failure path: the block and the failed attempt were
// both allocated inside the same library, entered from the same place of our
// code.
bool OnOwnFailurePath(const AllocationSite &block, const AllocationSite &failedAttempt);

// The entry of the list that covers block, or nullptr.
const KnownDependencyLeak *Covering(const AllocationSite &block, const std::vector<KnownDependencyLeak> &known);

}  // namespace kova::test

#endif  // KOVA_TESTS_SUPPORT_LEAK_ATTRIBUTION_H
