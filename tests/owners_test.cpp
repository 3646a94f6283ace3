// SPDX-License-Identifier: MIT
// Checks the shared owners, the exception barrier and the platform error log line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "exception_barrier.h"
#include "owners.h"
#include "platform_error.h"
#include "support/log_capture.h"
#include "support/platform_fake.h"

namespace kova::test {
namespace {

// Drives the owners through each way of giving up what they hold and checks the effect from
// outside. Descriptors are real pipe ends, probed with fcntl after the owner is gone, while hash
// handles are made-up pointers whose frees are collected in gFreed. The barrier test compares
// results of throwing and normal bodies, and the log test sets a platform error record, logs it
// and compares both the captured line and the order of the platform calls.
constexpr char kSourceName[] = "owners_test";

// F_GETFD fails on a number that is not open. The answer holds only while the number has not been
// handed out again, so nothing may open a descriptor between a case's run and its checks.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends of a new pipe, each owned by the caller.
std::vector<int> TwoDescriptors() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2");
    return {fds[0], fds[1]};
}

TEST(UniqueFdTest, EachWayOfGivingUpADescriptorClosesExactlyTheOnesItShould) {
    struct Case {
        const char *what;
        // Runs with the two descriptors a and b; what stays open afterwards is
        // compared with the expectation.
        std::function<void(int a, int b)> run;
        // The expected state once run has returned, when the owners inside it are destroyed too.
        bool aOpen;
        bool bOpen;
    };
    const Case cases[] = {
        {"destruction closes", [](int a, int) { UniqueFd owner(a); }, false, true},
        {"release hands over without closing",
         [](int a, int) {
             UniqueFd owner(a);
             EXPECT_EQ(owner.release(), a);
             EXPECT_FALSE(owner.valid());
         },
         true, true},
        {"reset closes the old and takes the new",
         [](int a, int b) {
             UniqueFd owner(a);
             owner.reset(b);
             EXPECT_EQ(owner.get(), b);
             EXPECT_FALSE(IsOpen(a));
             // Released so that the owner's destructor does not close b, which the case expects to
             // find open.
             owner.release();
         },
         false, true},
        {"reset to the one held keeps it",
         [](int a, int) {
             UniqueFd owner(a);
             // Closing the old descriptor before comparing would leave the owner holding a closed
             // number.
             owner.reset(a);
             EXPECT_EQ(owner.get(), a);
             owner.release();
         },
         true, true},
        {"move assignment closes the target's and takes the source's",
         [](int a, int b) {
             UniqueFd target(a);
             UniqueFd source(b);
             // After the move only target may close b; a source that still held it would close the
             // same number a second time.
             target = std::move(source);
             EXPECT_FALSE(source.valid());
             EXPECT_EQ(target.get(), b);
             EXPECT_FALSE(IsOpen(a));
             target.release();
         },
         false, true},
        {"move construction leaves the source empty",
         [](int a, int) {
             UniqueFd source(a);
             UniqueFd target(std::move(source));
             EXPECT_FALSE(source.valid());
             EXPECT_EQ(target.get(), a);
         },
         false, true},
        {"Close reports the close and leaves none",
         [](int a, int) {
             UniqueFd owner(a);
             EXPECT_EQ(owner.Close(), 0);
             EXPECT_EQ(owner.get(), -1);
             EXPECT_EQ(owner.Close(), -1);  // nothing left to close
         },
         false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh pair for each case, since the cases before it have closed some of theirs.
        const std::vector<int> fds = TwoDescriptors();
        c.run(fds[0], fds[1]);
        EXPECT_EQ(IsOpen(fds[0]), c.aOpen);
        EXPECT_EQ(IsOpen(fds[1]), c.bOpen);
        for (int fd : fds) {
            // Closes just what the case left open, after the comparison, so that descriptors do
            // not pile up over the table.
            if (IsOpen(fd))
                ::close(fd);
        }
    }
}

// Global because the free function is a template argument and has no other place to record to.
// Each block clears it before its owners are built.
std::vector<const SzHash *> gFreed;
void RecordFree(SzHash *hash) { gFreed.push_back(hash); }
using RecordingHashOwner = BasicHashOwner<RecordFree>;

// Handles that are never dereferenced: the recording free only notes them.
SzHash *Handle(int n) { return reinterpret_cast<SzHash *>(static_cast<std::uintptr_t>(0x1000 * n)); }

TEST(HashOwnerTest, EveryHandleIsFreedOnceAlsoWhenNoneWasAllocated) {
    gFreed.clear();
    { RecordingHashOwner none(nullptr); }
    // The free function runs for a null handle as well, so it has to accept one.
    EXPECT_EQ(gFreed, std::vector<const SzHash *>{nullptr});

    gFreed.clear();
    {
        RecordingHashOwner owner(Handle(1));
        *owner.place() = Handle(2);  // as a set-value that moved the hash does
    }
    // The owner frees what place() holds at destruction. Handle(1) must not appear: whoever
    // replaced the handle has already dealt with the old one.
    EXPECT_EQ(gFreed, std::vector<const SzHash *>{Handle(2)});

    gFreed.clear();
    {
        // Locals are destroyed in reverse order, so target frees Handle(3) first and source
        // follows with its null handle.
        RecordingHashOwner source(Handle(3));
        RecordingHashOwner target(std::move(source));
        EXPECT_EQ(source.get(), nullptr);
    }
    // The moved-from owner frees its empty handle, the platform's free
    // accepts it; the hash itself is freed once.
    EXPECT_EQ(gFreed, (std::vector<const SzHash *>{Handle(3), nullptr}));

    gFreed.clear();
    {
        RecordingHashOwner owner(Handle(4));
        EXPECT_EQ(owner.release(), Handle(4));
    }
    // After release the owner holds null, and that null is the one free recorded; Handle(4) stays
    // with the caller.
    EXPECT_EQ(gFreed, std::vector<const SzHash *>{nullptr});
}

// The first argument supplies the fallback and runs only when the second throws. It may give any
// value, here -1 or 0, and both may return nothing, in which case the counter shows that one of
// the two calls fell back.
TEST(ExceptionBarrierTest, AThrowingBodyGivesTheFallbackAndAnyOtherItsOwnResult) {
    EXPECT_EQ(ExceptionBarrier([] { return -1; }, [] { return 7; }), 7);
    EXPECT_EQ(ExceptionBarrier([] { return -1; }, []() -> int { throw std::bad_alloc(); }), -1);
    EXPECT_EQ(ExceptionBarrier([] { return 0; }, []() -> int { throw std::runtime_error("x"); }), 0);

    int fallbacks = 0;
    ExceptionBarrier([&fallbacks] { ++fallbacks; }, [] { throw std::length_error("x"); });
    ExceptionBarrier([&fallbacks] { ++fallbacks; }, [] {});
    EXPECT_EQ(fallbacks, 1);
}

TEST(PlatformErrorLineTest, QuotesTheRecordInOrderOnTheCallersLine) {
    // Set through real:: before the fake exists, so that the fake's list holds only the calls made
    // by the log macro.
    real::HLIBCErrSetEx(0x0200, "core_list.c", 42);
    LogCapture log;
    PlatformFake fake;

    // Has to stay directly above the macro, as the expected line number is this one plus one.
    const int line = __LINE__ + 1;
    KOVA_LOG_PLATFORM_ERROR(LOG_ERR, "%s:%d out of memory, ERR=[0x%04X %s:%d]");

    const std::vector<LogLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << log.Dump();
    EXPECT_EQ(lines[0].priority, LOG_ERR);
    EXPECT_EQ(lines[0].source, kSourceName);
    EXPECT_EQ(lines[0].line, line);
    EXPECT_EQ(lines[0].message, "out of memory, ERR=[0x0200 core_list.c:42]");
    std::vector<std::string> order;
    for (const PlatformCall &call : fake.Calls())
        order.push_back(call.function);
    // The exact list also fails on a repeated or additional platform call.
    EXPECT_EQ(order, (std::vector<std::string>{"HLIBCErrGet", "HLIBCErrorGetFile", "HLIBCErrorGetLine"}));
}

}  // namespace
}  // namespace kova::test
