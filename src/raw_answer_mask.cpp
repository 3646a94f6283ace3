// SPDX-License-Identifier: MIT
// The raw text of an answer that could not be parsed, with every key masked, for the debug log.
#include "raw_answer_mask.h"

#include <string>
#include <utility>

#include "hex_digit.h"
#include "log.h"

namespace kova {
namespace {

constexpr char kMask[] = "***";
// U+2026 HORIZONTAL ELLIPSIS, after an answer that was cut for the log.
constexpr char kCutMark[] = "\xE2\x80\xA6";

// The raw text as the JSON reader tokenises it: white space, comments of
// both kinds between any two tokens, strings with backslash escapes.
class RawText {
public:
    RawText(const char *text, size_t length) : text_(text), length_(length) {}

    size_t length() const { return length_; }
    char at(size_t index) const { return text_[index]; }

    static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    // Just past the comment that starts at index, or index when none does.
    // An unterminated comment runs to the end.
    size_t CommentEnd(size_t index) const {
        if (index + 1 >= length_ || text_[index] != '/') {
            return index;
        }
        if (text_[index + 1] == '*') {
            for (size_t i = index + 2; i + 1 < length_; ++i) {
                if (text_[i] == '*' && text_[i + 1] == '/') {
                    return i + 2;
                }
            }
            return length_;
        }
        if (text_[index + 1] == '/') {
            size_t i = index + 2;
            while (i < length_ && text_[i] != '\n' && text_[i] != '\r') {
                ++i;
            }
            return i;
        }
        return index;
    }

    // The first index from index on that is neither white space nor comment.
    size_t SkipFiller(size_t index) const {
        while (index < length_) {
            if (IsSpace(text_[index])) {
                ++index;
                continue;
            }
            const size_t end = CommentEnd(index);
            if (end == index) {
                break;
            }
            index = end;
        }
        return index;
    }

    // Just past the closing quote of the string whose opening quote is at
    // index; the end of the text, closed false, when it is not closed.
    size_t StringEnd(size_t index, bool *closed = nullptr) const {
        size_t i = index + 1;
        while (i < length_) {
            if (text_[i] == '\\') {
                i += 2;
            } else if (text_[i] == '"') {
                if (closed != nullptr) {
                    *closed = true;
                }
                return i + 1;
            } else {
                ++i;
            }
        }
        if (closed != nullptr) {
            *closed = false;
        }
        return length_;
    }

    // Whether the string from index to end decodes to "key". Escapes count
    // as the reader decodes them (\u0065 is "e"); an unknown escape is taken
    // as the character it escapes, which can only mask more.
    bool NamesKey(size_t index, size_t end) const {
        static constexpr char kKey[] = "key";
        size_t decoded = 0;
        size_t i = index + 1;
        const size_t last = end - 1;  // the closing quote
        while (i < last) {
            char c = text_[i];
            if (c == '\\') {
                if (i + 1 >= last) {
                    return false;
                }
                const char escaped = text_[i + 1];
                if (escaped == 'u') {
                    if (i + 6 > last) {
                        return false;
                    }
                    unsigned code = 0;
                    for (size_t d = i + 2; d < i + 6; ++d) {
                        const int digit = HexDigitValue(text_[d]);
                        if (digit < 0) {
                            return false;
                        }
                        code = code * 16 + static_cast<unsigned>(digit);
                    }
                    if (code >= 0x80) {
                        return false;
                    }
                    c = static_cast<char>(code);
                    i += 6;
                } else {
                    c = escaped;
                    i += 2;
                }
            } else {
                ++i;
            }
            if (decoded >= 3 || c != kKey[decoded]) {
                return false;
            }
            ++decoded;
        }
        return decoded == 3;
    }

    // Just past the value that starts at index, which is no string: an
    // object or an array with everything nested in it, or a bare word (a
    // number or a literal).
    size_t ValueEnd(size_t index) const {
        const char first = text_[index];
        if (first == '{' || first == '[') {
            size_t depth = 0;
            size_t i = index;
            while (i < length_) {
                const char c = text_[i];
                if (c == '"') {
                    i = StringEnd(i);
                    continue;
                }
                const size_t comment = CommentEnd(i);
                if (comment != i) {
                    i = comment;
                    continue;
                }
                ++i;
                if (c == '{' || c == '[') {
                    ++depth;
                } else if ((c == '}' || c == ']') && --depth == 0) {
                    return i;
                }
            }
            return length_;
        }
        size_t i = index;
        while (i < length_ && !IsSpace(text_[i]) && text_[i] != ',' && text_[i] != '}' && text_[i] != ']' &&
               text_[i] != '/' && text_[i] != '"') {
            ++i;
        }
        return i;
    }

private:
    const char *text_;
    size_t length_;
};

}  // namespace

WipedString RawAnswerForLog(const char *text, size_t length) {
    const bool cut = length > kLoggedAnswerSize;
    const RawText raw(text, cut ? kLoggedAnswerSize : length);
    std::string masked;
    // Masking lengthens the text by at most three bytes for every eight
    // (an empty "key":""): with this much room the string never moves, and
    // no block with answer text in it is freed unwiped.
    masked.reserve(2 * raw.length() + sizeof(kCutMark));
    size_t copied = 0;
    size_t at = 0;
    while (at < raw.length()) {
        if (raw.at(at) != '"') {
            const size_t comment = raw.CommentEnd(at);
            at = comment != at ? comment : at + 1;
            continue;
        }
        bool nameClosed = false;
        const size_t nameEnd = raw.StringEnd(at, &nameClosed);
        if (!nameClosed || !raw.NamesKey(at, nameEnd)) {
            at = nameEnd;
            continue;
        }
        const size_t colon = raw.SkipFiller(nameEnd);
        if (colon >= raw.length() || raw.at(colon) != ':') {
            at = nameEnd;
            continue;
        }
        const size_t value = raw.SkipFiller(colon + 1);
        if (value >= raw.length()) {
            break;
        }
        if (raw.at(value) == '"') {
            // A string keeps its quotes, the closing one when the text has it.
            bool valueClosed = false;
            const size_t valueEnd = raw.StringEnd(value, &valueClosed);
            masked.append(text + copied, value + 1 - copied);
            masked += kMask;
            copied = valueClosed ? valueEnd - 1 : valueEnd;
            at = valueEnd;
            continue;
        }
        // Any other value is replaced whole, nested members and all.
        const size_t valueEnd = raw.ValueEnd(value);
        if (valueEnd == value) {
            at = value;
            continue;
        }
        masked.append(text + copied, value - copied);
        masked += kMask;
        copied = valueEnd;
        at = valueEnd;
    }
    masked.append(text + copied, raw.length() - copied);
    if (cut) {
        masked += kCutMark;
    }
    // Escaped after the mask, which must see the bytes as the reader would,
    // and after the cut, which counts the answer's own bytes.
    const WipedString unescaped(std::move(masked));
    return LogPeerText(unescaped.get());
}

}  // namespace kova
