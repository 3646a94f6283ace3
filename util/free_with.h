// SPDX-License-Identifier: MIT
// A deleter for std::unique_ptr that hands the pointer to the C function that releases it.
#ifndef KOVA_UTIL_FREE_WITH_H
#define KOVA_UTIL_FREE_WITH_H

namespace kova {

// std::unique_ptr never calls its deleter with a missing pointer, so Free
// needs to accept only real ones.
template <auto Free>
struct FreeWith {
    template <typename T>
    void operator()(T *pointer) const {
        Free(pointer);
    }
};

}  // namespace kova

#endif  // KOVA_UTIL_FREE_WITH_H
