// SPDX-License-Identifier: MIT
// Small pieces many suites share: the text of a caller's key buffer, a server answer with a body, a text check.
#ifndef KOVA_TESTS_SUPPORT_TEST_HELPERS_H
#define KOVA_TESTS_SUPPORT_TEST_HELPERS_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "support/test_server.h"

namespace kova::test {

// The size of the key buffer every key operation's caller hands in.
constexpr std::size_t kKeyBufferSize = 1024;

// What a caller's buffer holds up to its first NUL, never past its end, so
// that an unterminated buffer shows as the whole buffer.
inline std::string BufferText(const char *buffer, std::size_t size = kKeyBufferSize) {
    return std::string(buffer, ::strnlen(buffer, size));
}

// A status-200 answer with this body.
inline Answer Body(const std::string &body) {
    Answer answer;
    answer.body = body;
    return answer;
}

// Whether text contains part; a failure shows the whole text.
inline ::testing::AssertionResult Contains(const std::string &text, const std::string &part) {
    if (text.find(part) != std::string::npos) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "'" << part << "' not in:\n" << text;
}

}  // namespace kova::test

#endif  // KOVA_TESTS_SUPPORT_TEST_HELPERS_H
