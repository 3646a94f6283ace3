// SPDX-License-Identifier: MIT
// Keeps exceptions inside the library: an exported function's body behind one barrier.
#ifndef KOVA_SRC_EXCEPTION_BARRIER_H
#define KOVA_SRC_EXCEPTION_BARRIER_H

#include <exception>

namespace kova {

// Runs body and returns its result; when it throws (out of memory in a
// string or inside jsoncpp), runs fallback instead and returns that. The
// fallback sets whatever result and code the caller documents for a failure
// without a more specific reason.
template <typename Fallback, typename Body>
auto ExceptionBarrier(Fallback fallback, Body body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception &) {
        return fallback();
    }
}

}  // namespace kova

#endif  // KOVA_SRC_EXCEPTION_BARRIER_H
