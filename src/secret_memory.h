// SPDX-License-Identifier: MIT
// Overwrites memory that held a key, a form body or an answer before it is released.
//
// Freed blocks and dead stack frames keep their bytes until they are reused,
// and a core dump or a later allocation can show them. Every buffer that
// held such text is therefore overwritten with OPENSSL_cleanse, which the
// compiler cannot drop as a dead store, before it is freed or goes out of
// scope.
#ifndef KOVA_SRC_SECRET_MEMORY_H
#define KOVA_SRC_SECRET_MEMORY_H

#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <utility>

namespace kova {

// Overwrites text up to and including its terminator; NULL is ignored.
inline void WipeText(char *text) {
    if (text != nullptr) {
        OPENSSL_cleanse(text, std::strlen(text) + 1);
    }
}

// Overwrites all of text's storage, also the bytes past its current size
// that an earlier, longer content left there, and empties it.
inline void WipeString(std::string &text) {
    // Growing to the capacity never reallocates: the whole block becomes
    // addressable without a copy of it elsewhere.
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// A std::string that is wiped when it goes out of scope.
class WipedString {
public:
    WipedString() = default;
    explicit WipedString(std::string text) : text_(std::move(text)) {}
    // What a move leaves in other (a short text is copied, not moved) is
    // wiped with it.
    WipedString(WipedString &&other) noexcept : text_(std::move(other.text_)) {}
    ~WipedString() { WipeString(text_); }
    WipedString(const WipedString &) = delete;
    WipedString &operator=(const WipedString &) = delete;

    std::string &get() { return text_; }
    const std::string &get() const { return text_; }
    const char *c_str() const { return text_.c_str(); }
    operator const std::string &() const { return text_; }

private:
    std::string text_;
};

// A fixed-size character buffer that is wiped when it goes out of scope.
template <size_t Size>
class WipedBuffer {
public:
    WipedBuffer() = default;
    ~WipedBuffer() { OPENSSL_cleanse(data, sizeof(data)); }
    WipedBuffer(const WipedBuffer &) = delete;
    WipedBuffer &operator=(const WipedBuffer &) = delete;

    char data[Size] = {};
};

}  // namespace kova

#endif  // KOVA_SRC_SECRET_MEMORY_H
