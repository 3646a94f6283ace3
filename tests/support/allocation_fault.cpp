// SPDX-License-Identifier: MIT
// Replaces the C allocator of one test program with glibc's own, plus an armed failure and a live-block count.
#include "support/allocation_fault.h"

#include <execinfo.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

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
// Set while this thread unwinds, so that an allocation the unwinder makes is
// neither recorded nor counted twice.
thread_local bool tUnwinding = false;

std::atomic<std::int64_t> gLive{0};

void *Counted(void *block) {
    if (block != nullptr) {
        gLive.fetch_add(1, std::memory_order_relaxed);
    }
    return block;
}

// ---- where blocks were allocated ---------------------------------------------
//
// An open-addressing table from block address to allocation stack, in static
// memory and under a spin lock, so that the allocator can fill it from any
// thread without allocating. Freed entries become tombstones; one recording
// covers one call, far fewer blocks than the table holds.

constexpr std::size_t kSlots = 1 << 15;
// A freed entry: an address that no allocation can return.
char gTombstoneMark;
void *const kTombstone = &gTombstoneMark;

struct Origin {
    void *block = nullptr;
    AllocationStack stack;
};

Origin gOrigins[kSlots];
std::atomic<bool> gRecording{false};
std::atomic_flag gOriginsBusy = ATOMIC_FLAG_INIT;
bool gOverflowed = false;
AllocationStack gFailedStack;
bool gFailedRecorded = false;

class OriginsLock {
public:
    OriginsLock() {
        while (gOriginsBusy.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~OriginsLock() { gOriginsBusy.clear(std::memory_order_release); }
    OriginsLock(const OriginsLock &) = delete;
    OriginsLock &operator=(const OriginsLock &) = delete;
};

std::size_t SlotOf(const void *block) {
    // In 64 bits whatever the pointer's width, so that 32-bit targets hash alike.
    std::uint64_t value = reinterpret_cast<std::uintptr_t>(block);
    value ^= value >> 17;
    value *= 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(value >> 40) & (kSlots - 1);
}

// The stack of the allocator's caller: the frames inside the allocator (the
// unwinder's own and the replacement's) are cut off at the caller's return
// address.
void Unwind(void *caller, AllocationStack &stack) {
    tUnwinding = true;
    void *frames[AllocationStack::kFrames + 8];
    const int depth = backtrace(frames, static_cast<int>(sizeof frames / sizeof frames[0]));
    tUnwinding = false;
    int first = 0;
    while (first < depth && frames[first] != caller) {
        ++first;
    }
    stack.reachedCaller = first < depth;
    if (!stack.reachedCaller) {
        first = 0;
    }
    stack.depth = 0;
    for (int i = first; i < depth && stack.depth < AllocationStack::kFrames; ++i) {
        stack.frames[stack.depth++] = frames[i];
    }
}

bool Recording() { return gRecording.load(std::memory_order_acquire) && !tUnwinding; }

void RecordBirth(void *block, void *caller) {
    if (block == nullptr || !Recording()) {
        return;
    }
    AllocationStack stack;
    Unwind(caller, stack);
    const OriginsLock lock;
    std::size_t slot = SlotOf(block);
    for (std::size_t probe = 0; probe < kSlots; ++probe, slot = (slot + 1) & (kSlots - 1)) {
        if (gOrigins[slot].block == nullptr || gOrigins[slot].block == kTombstone) {
            gOrigins[slot].block = block;
            gOrigins[slot].stack = stack;
            return;
        }
    }
    gOverflowed = true;
}

void RecordDeath(void *block) {
    if (block == nullptr || !gRecording.load(std::memory_order_acquire)) {
        return;
    }
    const OriginsLock lock;
    std::size_t slot = SlotOf(block);
    for (std::size_t probe = 0; probe < kSlots; ++probe, slot = (slot + 1) & (kSlots - 1)) {
        if (gOrigins[slot].block == nullptr) {
            return;
        }
        if (gOrigins[slot].block == block) {
            gOrigins[slot].block = kTombstone;
            return;
        }
    }
}

// Counts an attempt on an armed thread and tells whether it is the one to fail.
bool FailThisAttempt(std::size_t size, void *caller) {
    if (!tArmed || tUnwinding || (tOnlySize != 0 && size != tOnlySize)) {
        return false;
    }
    ++tAttempts;
    if (tFailAt != 0 && tAttempts == tFailAt) {
        tFailed = true;
        if (Recording()) {
            Unwind(caller, gFailedStack);
            gFailedRecorded = true;
        }
        return true;
    }
    return false;
}

void *AllocateAligned(std::size_t alignment, std::size_t size, void *caller) {
    if (FailThisAttempt(size, caller)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *block = Counted(__libc_memalign(alignment, size));
    RecordBirth(block, caller);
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

AllocationOrigins::AllocationOrigins() {
    // The first unwind loads the unwinder, which allocates: done here, before
    // anything is recorded.
    void *frames[4];
    backtrace(frames, 4);
    const OriginsLock lock;
    for (Origin &origin : gOrigins) {
        origin.block = nullptr;
    }
    gOverflowed = false;
    gFailedRecorded = false;
    gRecording.store(true, std::memory_order_release);
}

AllocationOrigins::~AllocationOrigins() { Stop(); }

void AllocationOrigins::Stop() {
    if (recording_) {
        gRecording.store(false, std::memory_order_release);
        recording_ = false;
    }
}

std::vector<AllocationStack> AllocationOrigins::Surviving() const {
    std::vector<AllocationStack> stacks;
    const bool wasRecording = gRecording.exchange(false);
    for (const Origin &origin : gOrigins) {
        if (origin.block != nullptr && origin.block != kTombstone) {
            stacks.push_back(origin.stack);
        }
    }
    gRecording.store(wasRecording);
    return stacks;
}

std::optional<AllocationStack> AllocationOrigins::FailedAttempt() const {
    if (!gFailedRecorded) {
        return std::nullopt;
    }
    return gFailedStack;
}

bool AllocationOrigins::Overflowed() const { return gOverflowed; }

}  // namespace kova::test

using kova::test::AllocateAligned;
using kova::test::Counted;
using kova::test::FailThisAttempt;
using kova::test::RecordBirth;
using kova::test::RecordDeath;

// Each replacement passes its own caller on, so that a recorded stack begins
// where the program asked for memory.
#define KOVA_CALLER() __builtin_return_address(0)

extern "C" {

void *malloc(std::size_t size) {
    if (FailThisAttempt(size, KOVA_CALLER())) {
        errno = ENOMEM;
        return nullptr;
    }
    void *block = Counted(__libc_malloc(size));
    RecordBirth(block, KOVA_CALLER());
    return block;
}

void *calloc(std::size_t count, std::size_t size) {
    if (FailThisAttempt(count * size, KOVA_CALLER())) {
        errno = ENOMEM;
        return nullptr;
    }
    void *block = Counted(__libc_calloc(count, size));
    RecordBirth(block, KOVA_CALLER());
    return block;
}

void *realloc(void *block, std::size_t size) {
    if (FailThisAttempt(size, KOVA_CALLER())) {
        // As a real failure: the old block stays valid and owned by the caller.
        errno = ENOMEM;
        return nullptr;
    }
    void *grown = __libc_realloc(block, size);
    if (block == nullptr) {
        Counted(grown);
        RecordBirth(grown, KOVA_CALLER());
        return grown;
    }
    if (size == 0 && grown == nullptr) {
        // glibc frees the block for a size of 0.
        kova::test::gLive.fetch_sub(1, std::memory_order_relaxed);
        RecordDeath(block);
    } else if (grown != nullptr && grown != block) {
        // A moved block is a new one as far as its origin goes.
        RecordDeath(block);
        RecordBirth(grown, KOVA_CALLER());
    }
    return grown;
}

void free(void *block) {
    if (block != nullptr) {
        kova::test::gLive.fetch_sub(1, std::memory_order_relaxed);
        RecordDeath(block);
    }
    __libc_free(block);
}

void *memalign(std::size_t alignment, std::size_t size) { return AllocateAligned(alignment, size, KOVA_CALLER()); }

void *aligned_alloc(std::size_t alignment, std::size_t size) {
    return AllocateAligned(alignment, size, KOVA_CALLER());
}

int posix_memalign(void **result, std::size_t alignment, std::size_t size) {
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    void *block = AllocateAligned(alignment, size, KOVA_CALLER());
    if (block == nullptr) {
        return ENOMEM;
    }
    *result = block;
    return 0;
}

void *valloc(std::size_t size) {
    if (FailThisAttempt(size, KOVA_CALLER())) {
        errno = ENOMEM;
        return nullptr;
    }
    void *block = Counted(__libc_valloc(size));
    RecordBirth(block, KOVA_CALLER());
    return block;
}

void *pvalloc(std::size_t size) {
    if (FailThisAttempt(size, KOVA_CALLER())) {
        errno = ENOMEM;
        return nullptr;
    }
    void *block = Counted(__libc_pvalloc(size));
    RecordBirth(block, KOVA_CALLER());
    return block;
}

}  // extern "C"
