// SPDX-License-Identifier: MIT
// Makes a chosen heap allocation of the calling thread fail, to walk a call through every out-of-memory path.
//
// allocation_fault.cpp replaces malloc, calloc, realloc, free and the aligned
// forms for the whole program (forwarding to glibc's own allocator), so it is
// linked only into a dedicated test program, never beside a sanitizer's
// allocator. libcurl, OpenSSL, jsoncpp, libstdc++'s operator new and the
// platform stand-ins all allocate through these functions.
//
// A failure is armed on one thread only and counts that thread's allocations
// from the moment it is armed; other threads are never failed. The live-block
// count, which the leak check compares, covers every thread.
//
// To tell whose code lost a block, a window can also record where each block
// was allocated (AllocationOrigins): a call stack per live block, kept in a
// fixed table so that recording never allocates. Unwinding costs far more than
// the allocation itself, so a sweep records only when it replays a failed
// allocation that leaked.
#ifndef KOVA_TESTS_SUPPORT_ALLOCATION_FAULT_H
#define KOVA_TESTS_SUPPORT_ALLOCATION_FAULT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kova::test {

// What one armed window saw on its thread.
struct AllocationWindow {
    std::int64_t allocations = 0;  // attempts on the armed thread while armed
    bool failed = false;           // the chosen attempt was reached and failed
};

// While alive, the nth allocation attempt (1-based) of the constructing thread
// returns NULL with errno ENOMEM; nth 0 fails none and only counts. With
// onlyOfSize, only attempts of exactly that many bytes count (and fail), to
// reach one allocation of a known size. Windows do not nest.
class AllocationFailure {
public:
    explicit AllocationFailure(std::int64_t nth, std::size_t onlyOfSize = 0);
    ~AllocationFailure();
    AllocationFailure(const AllocationFailure &) = delete;
    AllocationFailure &operator=(const AllocationFailure &) = delete;

    // Ends the window early and reports it; later calls return the same.
    AllocationWindow Finish();

private:
    bool open_ = true;
    AllocationWindow window_;
};

// The return addresses of one allocation, innermost first, starting with the
// allocator's caller (the allocator's own frames are left out).
struct AllocationStack {
    static constexpr int kFrames = 40;
    void *frames[kFrames] = {};
    int depth = 0;
    // Whether the unwinder got past the allocator to its caller: not where
    // the code on the way has no unwind tables (32-bit ARM's C libraries).
    bool reachedCaller = false;
};

// While alive, records the stack of every block that any thread allocates
// and that is not freed again, and the stack of the attempt that an armed
// window fails. Recordings do not nest; at most a few tens of thousands of
// blocks are tracked (beyond that, Overflowed() says the record is partial).
class AllocationOrigins {
public:
    AllocationOrigins();
    ~AllocationOrigins();
    AllocationOrigins(const AllocationOrigins &) = delete;
    AllocationOrigins &operator=(const AllocationOrigins &) = delete;

    // Ends the recording; what it saw stays readable.
    void Stop();
    // The stacks of the blocks allocated while recording and still live at Stop().
    std::vector<AllocationStack> Surviving() const;
    // The stack of the failed attempt, if the armed window failed one while recording.
    std::optional<AllocationStack> FailedAttempt() const;
    bool Overflowed() const;

private:
    bool recording_ = true;
};

// Blocks allocated and not yet freed in the whole process, counted from
// program start. Compare two readings around a call for its leaks.
std::int64_t LiveAllocations();

}  // namespace kova::test

#endif  // KOVA_TESTS_SUPPORT_ALLOCATION_FAULT_H
