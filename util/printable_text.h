// SPDX-License-Identifier: MIT
// Text from a peer made safe to log or show: control bytes and broken UTF-8 written as \xNN.
//
// A server or client chooses every byte of what it sends. Written raw to
// syslog or a terminal, a line feed forges a log line, ESC and the C1
// controls move the cursor or set a window title, and a byte that is no
// UTF-8 makes a strict reader refuse the whole output. Each such byte is
// written as \xNN (two lowercase hex digits); printable text, well-formed
// UTF-8 beyond ASCII included, stays exactly as it is. Header-only, so that
// the library, the tools and the test servers share it without linking each
// other.
#ifndef KOVA_UTIL_PRINTABLE_TEXT_H
#define KOVA_UTIL_PRINTABLE_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace kova {

// Choices for PrintableText, combined with |.
enum PrintableFlags : unsigned {
    kPrintableLine = 0,
    // Line feeds and tabs stay: for text whose layout is the writer's own
    // (a JSON dump whose strings are already escaped, a multi-line body).
    kKeepLineBreaks = 1U << 0,
    // The backslash is written as \x5c too, so that every \x in the output
    // stands for an escaped byte and none can be forged.
    kEscapeBackslash = 1U << 1,
};

namespace printable_detail {

// The length of the well-formed UTF-8 sequence at text[at], 0 when the byte
// there starts none (a stray continuation byte, an overlong form, a
// surrogate, a code point past U+10FFFF, or a sequence cut short).
inline std::size_t SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xbf;
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (text.size() - at < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf) {
            return 0;
        }
    }
    return length;
}

inline bool ShownAsIs(unsigned char byte, unsigned flags) {
    if (byte == '\n' || byte == '\t') {
        return (flags & kKeepLineBreaks) != 0;
    }
    if (byte == '\\') {
        return (flags & kEscapeBackslash) == 0;
    }
    return byte >= 0x20 && byte != 0x7f;
}

// Calls piece(data, size) for each run of output, in order.
template <typename Piece>
void Walk(std::string_view text, unsigned flags, Piece &&piece) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto escape = [&](unsigned char byte) {
        const char escaped[4] = {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0x0f]};
        piece(escaped, sizeof escaped);
    };
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80) {
            if (ShownAsIs(lead, flags)) {
                piece(text.data() + at, 1);
            } else {
                escape(lead);
            }
            ++at;
            continue;
        }
        const std::size_t length = SequenceLength(text, at);
        // U+0080..U+009F, the C1 controls, are C2 80..C2 9F.
        const bool control = length == 2 && lead == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0;
        if (length == 0) {
            // A byte that starts no sequence is escaped alone; the next one
            // may start a sequence of its own.
            escape(lead);
            ++at;
        } else if (control) {
            escape(lead);
            escape(static_cast<unsigned char>(text[at + 1]));
            at += 2;
        } else {
            piece(text.data() + at, length);
            at += length;
        }
    }
}

}  // namespace printable_detail

// The size of PrintableText(text, flags), so that a caller can reserve it.
inline std::size_t PrintableSize(std::string_view text, unsigned flags = kPrintableLine) {
    std::size_t size = 0;
    printable_detail::Walk(text, flags, [&](const char *, std::size_t length) { size += length; });
    return size;
}

// Whether text is printable as it stands, so that PrintableText leaves it
// unchanged: every escape makes four bytes of one, and the rest is copied.
inline bool IsPrintable(std::string_view text) { return PrintableSize(text) == text.size(); }

// Appends text, escaped, to out.
inline void AppendPrintable(std::string &out, std::string_view text, unsigned flags = kPrintableLine) {
    printable_detail::Walk(text, flags, [&](const char *data, std::size_t length) { out.append(data, length); });
}

// text with every control byte (below 0x20, 0x7f and the C1 controls
// U+0080..U+009F) and every byte that is not part of well-formed UTF-8
// written as \xNN, and the rest as it is.
inline std::string PrintableText(std::string_view text, unsigned flags = kPrintableLine) {
    std::string out;
    out.reserve(PrintableSize(text, flags));
    AppendPrintable(out, text, flags);
    return out;
}

}  // namespace kova

#endif  // KOVA_UTIL_PRINTABLE_TEXT_H
