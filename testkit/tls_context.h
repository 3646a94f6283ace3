// SPDX-License-Identifier: MIT
// The loopback server's TLS context: its certificate and key, the protocol range asked of it, HTTP/1.1 by ALPN.
#ifndef KOVA_TESTKIT_TLS_CONTEXT_H
#define KOVA_TESTKIT_TLS_CONTEXT_H

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "free_with.h"

namespace kova::testkit {

using SslOwner = std::unique_ptr<SSL, FreeWith<SSL_free>>;
using SslContextOwner = std::unique_ptr<SSL_CTX, FreeWith<SSL_CTX_free>>;

// The texts of the thread's queued OpenSSL errors, which it empties.
std::string OpenSslErrors();

// A server context for the chain and its key; throws std::runtime_error.
// maxVersion is an OpenSSL TLS1_x_VERSION, 0 leaving the highest to OpenSSL.
SslContextOwner MakeTlsContext(const std::string &certFile, const std::string &keyFile, int maxVersion);

}  // namespace kova::testkit

#endif  // KOVA_TESTKIT_TLS_CONTEXT_H
