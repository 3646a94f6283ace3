// SPDX-License-Identifier: MIT
// Sizes shared by the device token operations.
#ifndef KOVA_SRC_HOVTOKEN_H
#define KOVA_SRC_HOVTOKEN_H

#include <cstddef>
#include <cstring>

namespace kova {

inline constexpr int kTokenLength = 32;
inline constexpr int kTokenBufferSize = kTokenLength + 1;
inline constexpr int kSerialBufferSize = 36;

// Reads the device's serial number and derives its device token, as
// KOVACloudServiceHovtokenGetToken describes it. The token comes from the
// exported generator, which a program may interpose.
int GetToken(char *serial, int serialSize, char *token, int tokenSize);

// Copies text into a caller's buffer of the given size, cut to size - 1 and
// NUL-terminated; a size of 0 or less writes nothing.
inline void CopyCut(char *destination, int size, const char *text) {
    if (size <= 0) {
        return;
    }
    std::size_t length = std::strlen(text);
    if (length > static_cast<std::size_t>(size) - 1) {
        length = static_cast<std::size_t>(size) - 1;
    }
    std::memcpy(destination, text, length);
    destination[length] = '\0';
}

}  // namespace kova

#endif  // KOVA_SRC_HOVTOKEN_H
