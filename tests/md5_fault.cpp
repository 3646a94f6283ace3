// SPDX-License-Identifier: MIT
// Stands in front of OpenSSL's MD5 steps so that a test can make a chosen call fail.
#include "md5_fault.h"

#include <dlfcn.h>
#include <openssl/md5.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace kova::test {
namespace {

constexpr int kNoStep = -1;

std::atomic<int> gArmedStep{kNoStep};
std::atomic<int> gFailAt{0};
std::atomic<int> gCalls{0};

// True when this call of step is the one chosen to fail.
bool ChosenToFail(Md5Step step) {
    if (gArmedStep.load() != static_cast<int>(step)) {
        return false;
    }
    return gCalls.fetch_add(1) + 1 == gFailAt.load();
}

template <typename Function>
Function *Real(const char *name) {
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "md5_fault: %s not found after this program\n", name);
        std::abort();
    }
    return reinterpret_cast<Function *>(symbol);
}

}  // namespace

Md5StepFailure::Md5StepFailure(Md5Step step, int nth) {
    gCalls.store(0);
    gFailAt.store(nth);
    gArmedStep.store(static_cast<int>(step));
}

Md5StepFailure::~Md5StepFailure() { gArmedStep.store(kNoStep); }

int Md5StepFailure::Calls() const { return gCalls.load(); }

}  // namespace kova::test

// OpenSSL 3 declares these deprecated; the library under test calls them, so
// they are what has to be stood in front of.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
extern "C" {

int MD5_Init(MD5_CTX *context) {
    using kova::test::Md5Step;
    static auto *real = kova::test::Real<int(MD5_CTX *)>("MD5_Init");
    return kova::test::ChosenToFail(Md5Step::kInit) ? 0 : real(context);
}

int MD5_Update(MD5_CTX *context, const void *data, std::size_t length) {
    using kova::test::Md5Step;
    static auto *real = kova::test::Real<int(MD5_CTX *, const void *, std::size_t)>("MD5_Update");
    return kova::test::ChosenToFail(Md5Step::kUpdate) ? 0 : real(context, data, length);
}

int MD5_Final(unsigned char *digest, MD5_CTX *context) {
    using kova::test::Md5Step;
    static auto *real = kova::test::Real<int(unsigned char *, MD5_CTX *)>("MD5_Final");
    return kova::test::ChosenToFail(Md5Step::kFinal) ? 0 : real(digest, context);
}

}  // extern "C"
#pragma GCC diagnostic pop
