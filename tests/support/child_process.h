// SPDX-License-Identifier: MIT
// Runs a piece of a test in a forked child, bounded in time, and brings its findings back to the parent.
#ifndef KOVA_TESTS_SUPPORT_CHILD_PROCESS_H
#define KOVA_TESTS_SUPPORT_CHILD_PROCESS_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "unique_fd.h"

namespace kova::test {

// How a child ended.
struct ChildOutcome {
    bool finished = false;  // ended within the limit (else it was killed)
    int status = 0;         // waitpid status
    std::string report;     // what the body returned, or why it failed

    // Ended with exit status 0 and an empty report.
    bool Succeeded() const;
    std::string Describe() const;
};

// A child forked from the test process. The child runs body and reports the
// text body returns (empty when all went well: write findings there, since
// GoogleTest assertions in a child never reach the parent); an exception
// escaping body is reported with exit status 1. The child ends with _exit, so
// no destructor or exit handler of the parent's objects runs in it.
class ChildProcess {
public:
    explicit ChildProcess(const std::function<std::string()> &body);
    // Kills and reaps a child that is still running.
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return pid_; }

    // Collects the report and waits for the end, at most limit; a child still
    // running then is killed with SIGKILL and reaped. Call it once.
    ChildOutcome Wait(std::chrono::milliseconds limit);

    // Sends SIGKILL and reaps the child.
    ChildOutcome Kill();

private:
    pid_t pid_ = -1;
    UniqueFd reportFd_;
    std::string report_;
};

// Forks, runs body in the child and waits at most limit.
ChildOutcome RunInChild(const std::function<std::string()> &body,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));

// For EXPECT_TRUE / ASSERT_TRUE: success when the child succeeded.
::testing::AssertionResult ChildSucceeded(const ChildOutcome &outcome);

}  // namespace kova::test

#endif  // KOVA_TESTS_SUPPORT_CHILD_PROCESS_H
