// SPDX-License-Identifier: MIT
// How a fuzzer reports a broken property: a message, then an abort that libFuzzer records as a crash.
#ifndef KOVA_FUZZ_FUZZ_CHECK_H
#define KOVA_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

namespace kova::fuzz {

// Aborts with what when holds is false. An abort, not an exception, so that
// no handler in the code under test can swallow it.
inline void Require(bool holds, const char *what) {
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

}  // namespace kova::fuzz

#endif  // KOVA_FUZZ_FUZZ_CHECK_H
