// SPDX-License-Identifier: MIT
// Owners of libcurl's, OpenSSL's and the platform's handles, for the library and the programs that link its
// internals.
#ifndef KOVA_SRC_OWNERS_H
#define KOVA_SRC_OWNERS_H

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "free_with.h"
#include "kovacore.h"
#include "secret_memory.h"
#include "unique_fd.h"

namespace kova {

// An escaped text may be the key: it is wiped before libcurl frees it.
struct WipeAndCurlFree {
    void operator()(char *text) const {
        WipeText(text);
        curl_free(text);
    }
};

using ListOwner = std::unique_ptr<SzList, FreeWith<HLIBCSzListFree>>;
using CurlOwner = std::unique_ptr<CURL, FreeWith<curl_easy_cleanup>>;
using HeaderListOwner = std::unique_ptr<curl_slist, FreeWith<curl_slist_free_all>>;
using CurlTextOwner = std::unique_ptr<char, WipeAndCurlFree>;
using CipherContextOwner = std::unique_ptr<EVP_CIPHER_CTX, FreeWith<EVP_CIPHER_CTX_free>>;
using SslOwner = std::unique_ptr<SSL, FreeWith<SSL_free>>;
using SslContextOwner = std::unique_ptr<SSL_CTX, FreeWith<SSL_CTX_free>>;

// Holds a platform hash and frees it on every way out, also when its
// allocation failed: the platform's free accepts a missing hash, and every
// allocation is paired with one free. Free is the platform's by default; a
// test that must keep its own calls out of a recorded call log passes the
// stand-in's directly.
template <void (*Free)(SzHash *) = HLIBCSzHashFree>
class BasicHashOwner {
public:
    explicit BasicHashOwner(SzHash *hash = nullptr) : hash_(hash) {}
    ~BasicHashOwner() { Free(hash_); }
    BasicHashOwner(BasicHashOwner &&other) noexcept : hash_(std::exchange(other.hash_, nullptr)) {}
    BasicHashOwner &operator=(BasicHashOwner &&other) noexcept {
        std::swap(hash_, other.hash_);
        return *this;
    }
    BasicHashOwner(const BasicHashOwner &) = delete;
    BasicHashOwner &operator=(const BasicHashOwner &) = delete;

    SzHash *get() const { return hash_; }
    // Where the handle is kept, for the operations that may replace it.
    SzHash **place() { return &hash_; }
    SzHash *release() { return std::exchange(hash_, nullptr); }

private:
    SzHash *hash_;
};
using HashOwner = BasicHashOwner<>;

}  // namespace kova

#endif  // KOVA_SRC_OWNERS_H
