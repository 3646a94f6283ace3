// SPDX-License-Identifier: MIT
// The loopback server's TLS context: its certificate and key, the protocol range asked of it, HTTP/1.1 by ALPN.
#include "testkit/tls_context.h"

#include <openssl/err.h>

#include <cstring>
#include <stdexcept>

namespace kova::testkit {
namespace {

int SelectHttp11(SSL *, const unsigned char **out, unsigned char *outLength, const unsigned char *in,
                 unsigned int inLength, void *) {
    static constexpr unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
    for (unsigned int i = 0; i < inLength;) {
        const unsigned int length = in[i];
        if (i + 1 + length > inLength) {
            break;
        }
        if (length == sizeof kHttp11 && std::memcmp(in + i + 1, kHttp11, sizeof kHttp11) == 0) {
            *out = in + i + 1;
            *outLength = static_cast<unsigned char>(length);
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + length;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

std::string OpenSslErrors() {
    std::string text;
    for (unsigned long error = ERR_get_error(); error != 0; error = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(error, buffer, sizeof buffer);
        if (!text.empty()) {
            text += "; ";
        }
        text += buffer;
    }
    return text.empty() ? "no OpenSSL error" : text;
}

// A maximum below TLS 1.2 also lowers the minimum and the security level,
// which would otherwise forbid those protocols on the server side before any
// client is asked.
SslContextOwner MakeTlsContext(const std::string &certFile, const std::string &keyFile, int maxVersion) {
    SslContextOwner ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        throw std::runtime_error("SSL_CTX_new: " + OpenSslErrors());
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    if (maxVersion != 0) {
        if (maxVersion < TLS1_2_VERSION) {
            SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
            SSL_CTX_set_security_level(ctx.get(), 0);
            SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
        }
        SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
    }
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1) {
        throw std::runtime_error("cannot load certificate " + certFile + ": " + OpenSslErrors());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("cannot load key " + keyFile + ": " + OpenSslErrors());
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
        throw std::runtime_error("key " + keyFile + " does not match " + certFile);
    }
    // Clients offering HTTP/2 are told to speak HTTP/1.1, the only thing served here.
    SSL_CTX_set_alpn_select_cb(ctx.get(), SelectHttp11, nullptr);
    return ctx;
}

}  // namespace kova::testkit
