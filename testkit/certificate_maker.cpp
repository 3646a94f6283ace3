// SPDX-License-Identifier: MIT
// Makes certificate authorities and server certificates with OpenSSL.
#include "testkit/certificate_maker.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "free_with.h"
#include "unique_fd.h"

namespace kova::certs {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, FreeWith<X509_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, FreeWith<X509_EXTENSION_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;
using BioPtr = std::unique_ptr<BIO, FreeWith<BIO_free_all>>;

// Empties OpenSSL's error queue for this thread into the message, oldest error first. Taking them
// all also keeps stale errors out of the text of a later failure. With an empty queue the message
// is just what.
[[noreturn]] void Fail(const std::string &what) {
    std::string message = what;
    for (unsigned long error = ERR_get_error(); error != 0; error = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(error, text, sizeof text);
        message += "; ";
        message += text;
    }
    throw std::runtime_error(message);
}

// The curve name is the extra argument that this call takes for EC keys. Each call makes a new
// key, so a CA and its leaves never share one.
PkeyPtr NewKey() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) {
        Fail("EC P-256 key generation failed");
    }
    return key;
}

// The value uses OpenSSL's config syntax, in which a leading "critical," marks the extension as
// critical. Values such as "hash" are computed from the certificates that ctx refers to, so those
// must already hold their keys.
void AddExtension(X509 *cert, X509V3_CTX *ctx, int nid, const char *value) {
    ExtensionPtr extension(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
    if (!extension) {
        Fail(std::string("cannot build extension ") + OBJ_nid2sn(nid) + "=" + value);
    }
    // X509_add_ext stores a copy, so extension still frees its own. The -1 appends it after those
    // already there.
    if (X509_add_ext(cert, extension.get(), -1) != 1) {
        Fail(std::string("cannot add extension ") + OBJ_nid2sn(nid));
    }
}

void SetRandomSerial(X509 *cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        Fail("no random bytes for a serial number");
    }
    // With the top bit clear the number also fits sixteen bytes in DER, with no zero byte in
    // front: a first byte of ff becomes 7f.
    bytes[0] &= 0x7f;  // keep it positive
    BignumPtr serial(BN_bin2bn(bytes, sizeof bytes, nullptr));
    // The number is written into the certificate's own serial field, so there is no new object to
    // free.
    if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) {
        Fail("cannot set the serial number");
    }
}

// Makes a certificate for subjectKey; a null issuer makes it self-signed.
X509Ptr MakeCertificate(const std::string &organizationName, const CertificateRequest &request,
                        EVP_PKEY *subjectKey, X509 *issuer, EVP_PKEY *issuerKey) {
    // The order of the steps matters: the subject comes before the issuer name, the public key
    // before the extensions, and the signature last, since it covers all the rest.
    X509Ptr cert(X509_new());
    if (!cert) {
        Fail("X509_new failed");
    }
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1) {
        Fail("cannot set the version");
    }
    SetRandomSerial(cert.get());
    // The offsets are signed seconds from now. The default start of -86400 lies a day back, so a
    // peer whose clock runs somewhat behind still accepts the certificate.
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), request.notBeforeOffset) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), request.notAfterOffset) == nullptr) {
        Fail("cannot set the validity period");
    }

    X509_NAME *subject = X509_get_subject_name(cert.get());
    const auto *organization = reinterpret_cast<const unsigned char *>(organizationName.c_str());
    const auto *commonName = reinterpret_cast<const unsigned char *>(request.commonName.c_str());
    // A length of -1 makes OpenSSL measure the text up to its first NUL. It refuses a common name
    // of more than 64 characters, which ends in Fail.
    if (X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, organization, -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, commonName, -1, -1, 0) != 1) {
        Fail("cannot set the subject name");
    }
    // A self-signed certificate is its own signer, and its issuer name is copied from the subject
    // just set.
    X509 *signer = issuer != nullptr ? issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) {
        Fail("cannot set the issuer name");
    }
    if (X509_set_pubkey(cert.get(), subjectKey) != 1) {
        Fail("cannot set the public key");
    }

    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
    if (request.isCa) {
        AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    } else {
        // A leaf may not issue certificates. digitalSignature is enough for its EC key, which only
        // signs in a TLS handshake with ephemeral key exchange.
        AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
        AddExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
        AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
        // Copied from the signer's subject key identifier, which is why the CA branch adds one;
        // "always" turns its absence into an error.
        AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
        if (!request.subjectAltName.empty()) {
            AddExtension(cert.get(), &ctx, NID_subject_alt_name, request.subjectAltName.c_str());
        }
    }

    // Success is the signature's length, not 1, hence the test against zero. issuer and issuerKey
    // must be both given or both null, or the issuer name would not belong to the key that signs.
    if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : subjectKey, EVP_sha256()) <= 0) {
        Fail("cannot sign the certificate for " + request.commonName);
    }
    return cert;
}

// Reading drains the memory BIO, so a second call would return an empty string. An empty buffer is
// not read at all, because BIO_read would report that as a failure.
std::string TakeBioContents(BIO *bio) {
    std::string contents(BIO_ctrl_pending(bio), '\0');
    if (!contents.empty() &&
        BIO_read(bio, contents.data(), static_cast<int>(contents.size())) != static_cast<int>(contents.size())) {
        Fail("cannot read the PEM buffer");
    }
    return contents;
}

// Reads errno, so it has to follow the failed call directly. std::system_error derives from
// std::runtime_error, so a handler for that catches file errors too.
[[noreturn]] void FailErrno(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void WriteFile(const std::string &path, const std::string &contents, mode_t mode) {
    // Passing the mode here as well means that a new key file is never wider than 0600, and an old
    // file gets its mode before any content is written. O_NOFOLLOW refuses a path whose last part
    // is a symbolic link.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) {
        FailErrno("cannot create " + path);
    }
    // The umask may have narrowed the mode of a new file, and an old file keeps its own.
    if (::fchmod(fd.get(), mode) != 0) {
        FailErrno("cannot set the mode of " + path);
    }
    size_t written = 0;
    // write may take only part of the data, so the loop goes on from where it stopped. A signal
    // before the first byte is no failure and leads to another try.
    while (written < contents.size()) {
        const ssize_t n = ::write(fd.get(), contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            FailErrno("cannot write " + path);
        }
        written += static_cast<size_t>(n);
    }
    // Closed by hand because some file systems report a failed write only at this point.
    if (fd.Close() != 0) {
        FailErrno("cannot close " + path);
    }
}

void WriteCertificate(const std::string &path, X509 *cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
        Fail("cannot encode " + path);
    }
    WriteFile(path, TakeBioContents(bio.get()), 0644);
}

void WriteKey(const std::string &path, EVP_PKEY *key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is stored unencrypted and the file mode alone restricts who
    // can read it.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        Fail("cannot encode " + path);
    }
    WriteFile(path, TakeBioContents(bio.get()), 0600);
}

}  // namespace

long LongestValidity(long wanted) {
    // A day short of the limit, so that a clock that moves on meanwhile still fits.
    const std::intmax_t limit = static_cast<std::intmax_t>(std::numeric_limits<time_t>::max()) -
                                static_cast<std::intmax_t>(std::time(nullptr)) - kDay;
    // With a 32-bit time_t and a clock at 1900000000 the limit is 2147483647 - 1900000000 - 86400
    // = 247397247, so a wish for 315360000 seconds is cut to that. A limit below zero gives 0. The
    // result never exceeds a positive wanted, so it fits a long.
    return static_cast<long>(std::max<std::intmax_t>(0, std::min<std::intmax_t>(wanted, limit)));
}

Issuer MakeCa(const std::string &organization, const std::string &commonName, long notAfterOffset,
              const std::string &certPath) {
    PkeyPtr key = NewKey();
    CertificateRequest request;
    request.commonName = commonName;
    request.isCa = true;
    request.notAfterOffset = notAfterOffset;
    X509Ptr cert = MakeCertificate(organization, request, key.get(), nullptr, nullptr);
    WriteCertificate(certPath, cert.get());
    Issuer ca;
    // The shared_ptr takes over the key and needs its free function named, as the deleter of the
    // unique_ptr does not come along with release. Copies of the Issuer then share one key.
    ca.key.reset(key.release(), EVP_PKEY_free);
    ca.cert.reset(cert.release(), X509_free);
    return ca;
}

void MakeLeaf(const Issuer &ca, const std::string &organization, const CertificateRequest &request,
              const std::string &certPath, const std::string &keyPath) {
    PkeyPtr key = NewKey();
    X509Ptr cert = MakeCertificate(organization, request, key.get(), ca.cert.get(), ca.key.get());
    // Key and certificate both exist before either file is touched, so a failure in making them
    // leaves older files as they were.
    WriteKey(keyPath, key.get());
    WriteCertificate(certPath, cert.get());
}

}  // namespace kova::certs
