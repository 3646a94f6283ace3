// SPDX-License-Identifier: MIT
// The value of one hexadecimal digit, for the decoders of escapes (JSON's \u, a form's %XX).
#ifndef KOVA_UTIL_HEX_DIGIT_H
#define KOVA_UTIL_HEX_DIGIT_H

namespace kova {

// 0 to 15 for a digit of either case, -1 for any other character.
inline int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace kova

#endif  // KOVA_UTIL_HEX_DIGIT_H
