// SPDX-License-Identifier: MIT
// Fixtures for the operations that must leave the error code alone.
#ifndef KOVA_TESTS_SUPPORT_ERROR_CODE_FIXTURE_H
#define KOVA_TESTS_SUPPORT_ERROR_CODE_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "kovacloudservice.h"
#include "support/log_capture.h"

namespace kova::test {

// A code no operation writes, so that a call that leaves the code alone shows.
constexpr int kUntouchedCode = 99;

// Sets gErrorCode to a value that none of the suite's operations may write,
// checks after each test that it is still there, and puts 0 back. Each test
// also gets its own log capture.
class ErrorCodeKeptTest : public ::testing::Test {
protected:
    // who: what the suite tests, for the failure message ("the digest").
    ErrorCodeKeptTest(int code, std::string who) : code_(code), who_(std::move(who)) {}

    void SetUp() override { gErrorCode = code_; }
    void TearDown() override {
        EXPECT_EQ(gErrorCode, code_) << who_ << " must not write the error code";
        gErrorCode = CLOUD_ERR_NONE;
    }

    LogCapture log_;

private:
    int code_;
    std::string who_;
};

}  // namespace kova::test

#endif  // KOVA_TESTS_SUPPORT_ERROR_CODE_FIXTURE_H
