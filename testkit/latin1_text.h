// SPDX-License-Identifier: MIT
// Carries arbitrary bytes through JSON control messages, one byte per character code 0-255.
#ifndef KOVA_TESTKIT_LATIN1_TEXT_H
#define KOVA_TESTKIT_LATIN1_TEXT_H

#include <optional>
#include <string>

namespace kova::testkit {

// Each byte becomes the character with the same code, encoded as UTF-8.
inline std::string Latin1ToUtf8(const std::string &bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto code = static_cast<unsigned char>(c);
        if (code < 0x80) {
            text.push_back(c);
        } else {
            text.push_back(static_cast<char>(0xC0 | (code >> 6)));
            text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return text;
}

// The inverse of Latin1ToUtf8; nothing when the text holds a character above 255 or is not UTF-8.
inline std::optional<std::string> Utf8ToLatin1(const std::string &text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            bytes.push_back(text[i]);
            continue;
        }
        // Only 0xC2 and 0xC3 start two-byte sequences for the codes 0x80-0xFF.
        if ((lead != 0xC2 && lead != 0xC3) || i + 1 >= text.size()) {
            return std::nullopt;
        }
        const auto trail = static_cast<unsigned char>(text[i + 1]);
        if ((trail & 0xC0) != 0x80) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<char>(((lead & 0x1F) << 6) | (trail & 0x3F)));
        ++i;
    }
    return bytes;
}

}  // namespace kova::testkit

#endif  // KOVA_TESTKIT_LATIN1_TEXT_H
