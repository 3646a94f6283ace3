// SPDX-License-Identifier: MIT
// Replaces the C allocator of one test program with glibc's own, plus an armed failure and a live-block count.
#include "support/allocation_fault.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
// glibc's allocator under its own names, so that the replacements below can
// hand every request on without calling themselves.
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *block, std::size_t size);
void __libc_free(void *block);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void *__libc_valloc(std::size_t size);
void *__libc_pvalloc(std::size_t size);
}

namespace kova::test {
namespace {

// Plain thread-locals of the executable: reading them never allocates, so
// they are safe inside the allocator.
thread_local bool tArmed = false;
thread_local std::int64_t tAttempts = 0;
thread_local std::int64_t tFailAt = 0;
thread_local bool tFailed = false;
thread_local std::size_t tOnlySize = 0;

std::atomic<std::int64_t> gLive{0};

// Counts an attempt on an armed thread and tells whether it is the one to fail.
bool FailThisAttempt(std::size_t size) {
    if (!tArmed || (tOnlySize != 0 && size != tOnlySize)) {
        return false;
    }
    ++tAttempts;
    if (tFailAt != 0 && tAttempts == tFailAt) {
        tFailed = true;
        return true;
    }
    return false;
}

void *Counted(void *block) {
    if (block != nullptr) {
        gLive.fetch_add(1, std::memory_order_relaxed);
    }
    return block;
}

}  // namespace

AllocationFailure::AllocationFailure(std::int64_t nth, std::size_t onlyOfSize) {
    tOnlySize = onlyOfSize;
    tAttempts = 0;
    tFailed = false;
    tFailAt = nth;
    tArmed = true;
}

AllocationFailure::~AllocationFailure() { Finish(); }

AllocationWindow AllocationFailure::Finish() {
    if (open_) {
        tArmed = false;
        tOnlySize = 0;
        window_.allocations = tAttempts;
        window_.failed = tFailed;
        open_ = false;
    }
    return window_;
}

std::int64_t LiveAllocations() { return gLive.load(std::memory_order_relaxed); }

}  // namespace kova::test

using kova::test::Counted;
using kova::test::FailThisAttempt;

extern "C" {

void *malloc(std::size_t size) {
    if (FailThisAttempt(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return Counted(__libc_malloc(size));
}

void *calloc(std::size_t count, std::size_t size) {
    if (FailThisAttempt(count * size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return Counted(__libc_calloc(count, size));
}

void *realloc(void *block, std::size_t size) {
    if (FailThisAttempt(size)) {
        // As a real failure: the old block stays valid and owned by the caller.
        errno = ENOMEM;
        return nullptr;
    }
    void *grown = __libc_realloc(block, size);
    if (block == nullptr) {
        return Counted(grown);
    }
    if (size == 0 && grown == nullptr) {
        // glibc frees the block for a size of 0.
        kova::test::gLive.fetch_sub(1, std::memory_order_relaxed);
    }
    return grown;
}

void free(void *block) {
    if (block != nullptr) {
        kova::test::gLive.fetch_sub(1, std::memory_order_relaxed);
    }
    __libc_free(block);
}

void *memalign(std::size_t alignment, std::size_t size) {
    if (FailThisAttempt(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return Counted(__libc_memalign(alignment, size));
}

void *aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void **result, std::size_t alignment, std::size_t size) {
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    void *block = memalign(alignment, size);
    if (block == nullptr) {
        return ENOMEM;
    }
    *result = block;
    return 0;
}

void *valloc(std::size_t size) {
    if (FailThisAttempt(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return Counted(__libc_valloc(size));
}

void *pvalloc(std::size_t size) {
    if (FailThisAttempt(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return Counted(__libc_pvalloc(size));
}

}  // extern "C"
