// SPDX-License-Identifier: MIT
// Makes one of OpenSSL's MD5 steps report failure, for the paths that handle a failed digest.
//
// md5_fault.cpp defines MD5_Init, MD5_Update and MD5_Final for the test
// program that links it; every call runs OpenSSL's own function unless a
// Md5StepFailure chose it.
#ifndef KOVA_TESTS_MD5_FAULT_H
#define KOVA_TESTS_MD5_FAULT_H

namespace kova::test {

enum class Md5Step { kInit, kUpdate, kFinal };

// While it lives, the nth call (1-based, counted from construction) of the
// chosen step returns 0 without doing anything; all other calls succeed as
// usual. One at a time, on one thread.
class Md5StepFailure {
public:
    Md5StepFailure(Md5Step step, int nth);
    ~Md5StepFailure();
    Md5StepFailure(const Md5StepFailure &) = delete;
    Md5StepFailure &operator=(const Md5StepFailure &) = delete;

    // Calls of the chosen step since construction, the failed one included.
    int Calls() const;
};

}  // namespace kova::test

#endif  // KOVA_TESTS_MD5_FAULT_H
