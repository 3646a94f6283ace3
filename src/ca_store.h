// SPDX-License-Identifier: MIT
// The trusted certificate store, parsed once per process and handed to every new transfer handle.
//
// Parsing a system-sized CA bundle costs far more than the TLS handshake it
// serves, and libcurl repeats it for every new handle. The sender makes a new
// handle per call, so the parsed store is kept here instead: the same files
// libcurl would read, loaded the same way, shared by reference count, and
// reloaded as soon as one of them changes on disk, so that a certificate
// update takes effect without restarting the daemons that use the library.
#ifndef KOVA_SRC_CA_STORE_H
#define KOVA_SRC_CA_STORE_H

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <string>

namespace kova {

// Where trusted authorities are read from: a bundle file and a hashed
// certificate directory; either may be empty (not used).
struct CaLocations {
    std::string file;
    std::string directory;

    bool operator==(const CaLocations &other) const {
        return file == other.file && directory == other.directory;
    }
};

// The locations libcurl verifies against for a handle whose CA bundle is
// caFile: caFile itself when set, else libcurl's built-in bundle; and
// libcurl's built-in directory in both cases, as libcurl keeps it beside an
// explicitly set bundle.
CaLocations CaLocationsFor(const std::string &caFile);

// A new reference to the parsed store for locations (release it with
// X509_STORE_free). Parsed on first use and again whenever the bundle or the
// directory differs on disk from what was parsed (device, inode, size,
// modification and change times to the nanosecond), or other locations are
// asked for. nullptr when the store cannot be loaded. Thread-safe.
X509_STORE *AcquireCaStore(const CaLocations &locations);

// The store one transfer verifies against, held for as long as its handle
// may need it. Declare it so that it outlives the handle.
class CaStoreBinding {
public:
    CaStoreBinding() = default;
    ~CaStoreBinding();
    CaStoreBinding(const CaStoreBinding &) = delete;
    CaStoreBinding &operator=(const CaStoreBinding &) = delete;

    // Makes handle verify against the shared store for caFile (see
    // CaLocationsFor): installs an SSL_CTX callback that hands the store to
    // the handle's TLS context, and stops libcurl from parsing the same files
    // itself. Peer and host verification settings are left as they are.
    // Returns false, leaving libcurl to load the locations on its own, when
    // the store cannot be loaded or libcurl's TLS library takes no SSL_CTX
    // callback. Call it once per binding.
    bool Bind(CURL *handle, const std::string &caFile);

private:
    X509_STORE *store_ = nullptr;
};

}  // namespace kova

#endif  // KOVA_SRC_CA_STORE_H
