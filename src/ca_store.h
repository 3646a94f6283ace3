// SPDX-License-Identifier: MIT
// The trusted certificate store, parsed once per process and handed to every new transfer handle.
//
// Parsing a system-sized CA bundle costs far more than the TLS handshake it
// serves, and libcurl repeats it for every new handle. The sender makes a new
// handle per call, so the parsed store is kept here instead: the same files
// libcurl would read, loaded the same way, shared by reference count, and
// reloaded as soon as one of them changes on disk, so that a certificate
// update takes effect without restarting the daemons that use the library.
//
// The hashed directory is read on demand: OpenSSL looks an issuer up there
// during a handshake and keeps the certificate it found inside the store.
// A file of the directory can change without the directory changing (a
// rewrite in place, or a change of the file a link points to), and watching
// every file would cost a stat call per file and request. A store that has
// taken certificates from the directory is therefore used for at most
// kDirectoryStoreLifetime after it was parsed; one that has taken none is
// kept until its files change.
#ifndef KOVA_SRC_CA_STORE_H
#define KOVA_SRC_CA_STORE_H

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace kova {

// Where trusted authorities are read from: a bundle file and a hashed
// certificate directory; either may be empty (not used).
struct CaLocations {
    std::string file;
    std::string directory;

    bool operator==(const CaLocations &other) const { return file == other.file && directory == other.directory; }
};

// How long a store that has taken certificates from the hashed directory is
// handed out after its parse: so long at most can a certificate of the
// directory that was changed in place stay trusted. A few seconds keep that
// window shorter than anyone can act on a changed certificate, while a
// caller that verifies through the directory all the time reparses the
// system's bundle (tens of milliseconds) no more than once in that time.
inline constexpr std::chrono::seconds kDirectoryStoreLifetime{5};

// The locations libcurl verifies against for a handle whose CA bundle is
// caFile and whose CA directory is caDirectory: each itself when set, else
// libcurl's built-in one (libcurl keeps its built-in directory beside an
// explicitly set bundle).
CaLocations CaLocationsFor(const std::string &caFile, const std::string &caDirectory);

// A new reference to the parsed store for locations (release it with
// X509_STORE_free). Parsed on first use and again whenever the bundle or the
// directory differs on disk from what was parsed (device, inode, size,
// modification and change times to the nanosecond), other locations are
// asked for, or the store has taken certificates from the directory and was
// parsed kDirectoryStoreLifetime ago or longer. nullptr when the store
// cannot be loaded. Thread-safe.
X509_STORE *AcquireCaStore(const CaLocations &locations);

// Which parse of the store for locations is in force, after the same check
// for changes as AcquireCaStore: it grows with every parse, so connections
// verified under one number are verified with the store in force as long as
// the number stays. 0 when the store cannot be loaded. Thread-safe.
std::uint64_t CaStoreGeneration(const CaLocations &locations);

// The locations one transfer verifies against. Declare it so that it
// outlives the handle.
class CaStoreBinding {
public:
    CaStoreBinding() = default;
    CaStoreBinding(const CaStoreBinding &) = delete;
    CaStoreBinding &operator=(const CaStoreBinding &) = delete;

    // Makes handle verify against the shared store for locations: installs
    // an SSL_CTX callback that acquires the store when the handle's TLS
    // context is made, that is when the handshake starts, and hands it to
    // the context, and stops libcurl from parsing the same files itself. A
    // store that cannot be loaded then fails the transfer with
    // CURLE_SSL_CACERT_BADFILE, as libcurl's own loading would. Peer and host
    // verification settings are left as they are. Returns false, leaving
    // libcurl to load the locations on its own, when libcurl's TLS library
    // takes no SSL_CTX callback. Call it once per binding.
    bool Bind(CURL *handle, const CaLocations &locations);

private:
    CaLocations locations_;
    bool bound_ = false;
};

}  // namespace kova

#endif  // KOVA_SRC_CA_STORE_H
