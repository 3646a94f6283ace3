// SPDX-License-Identifier: MIT
// Keeps the parsed certificate store for the process and installs it in each transfer's TLS context.
#include "ca_store.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <mutex>

namespace kova {
namespace {

// What a file or directory is on disk, to tell whether it changed since it
// was parsed. An in-place rewrite keeps the inode but moves the times (and
// usually the size); a replacement by rename brings a new inode.
struct DiskIdentity {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const DiskIdentity &other) const {
        return present == other.present && device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
    bool operator!=(const DiskIdentity &other) const { return !(*this == other); }
};

DiskIdentity IdentityOf(const std::string &path) {
    DiskIdentity identity;
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0) {
        return identity;
    }
    identity.present = true;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.size = status.st_size;
    identity.modified = status.st_mtim;
    identity.changed = status.st_ctim;
    return identity;
}

// Parses the locations into a new store, as libcurl fills its own when it
// verifies the peer: the bundle, then the directory for issuers looked up
// on demand, and the same verification flags (trusted certificates first,
// and an intermediate in the store may anchor a chain). nullptr when a
// location cannot be loaded, which would fail libcurl's own loading too.
X509_STORE *LoadStore(const CaLocations &locations) {
    X509_STORE *store = X509_STORE_new();
    if (store == nullptr) {
        return nullptr;
    }
    bool loaded = !locations.file.empty() || !locations.directory.empty();
    if (loaded && !locations.file.empty()) {
        loaded = X509_STORE_load_file(store, locations.file.c_str()) == 1;
    }
    if (loaded && !locations.directory.empty()) {
        loaded = X509_STORE_load_path(store, locations.directory.c_str()) == 1;
    }
    if (loaded) {
        loaded = X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
    }
    if (!loaded) {
        X509_STORE_free(store);
        return nullptr;
    }
    return store;
}

// The one parsed store of the process and what it was parsed from. A
// function-local static: made after OpenSSL's own initialisation, so it is
// released (at exit or when the library is unloaded) before OpenSSL's
// clean-up runs.
class StoreCache {
public:
    StoreCache() = default;
    ~StoreCache() { X509_STORE_free(store_); }
    StoreCache(const StoreCache &) = delete;
    StoreCache &operator=(const StoreCache &) = delete;

    X509_STORE *Acquire(const CaLocations &locations, std::uint64_t *generation = nullptr) {
        // Read before parsing, and outside the lock so that concurrent
        // transfers do not queue behind each other's stat calls: should the
        // files change during a parse, the next call sees the difference and
        // parses again.
        const DiskIdentity file = IdentityOf(locations.file);
        const DiskIdentity directory = IdentityOf(locations.directory);
        // Parsing happens under the lock: threads that arrive meanwhile wait
        // for the one parse instead of each doing their own.
        std::lock_guard<std::mutex> lock(mutex_);
        const Clock::time_point now = Clock::now();
        if (store_ == nullptr || !(locations_ == locations) || file_ != file || directory_ != directory ||
            TookFromDirectoryLongAgo(now)) {
            X509_STORE *fresh = LoadStore(locations);
            // Transfers that still hold the old store keep their own
            // references to it.
            X509_STORE_free(store_);
            store_ = fresh;
            locations_ = locations;
            file_ = file;
            directory_ = directory;
            parsedAt_ = now;
            parsedObjects_ = ObjectCount(store_);
            ++generation_;
        }
        if (generation != nullptr) {
            *generation = generation_;
        }
        if (store_ == nullptr || X509_STORE_up_ref(store_) != 1) {
            return nullptr;
        }
        return store_;
    }

private:
    using Clock = std::chrono::steady_clock;

    // Certificates and revocation lists in store; those of the bundle are
    // all there after the parse, so any more came from the directory.
    static int ObjectCount(X509_STORE *store) {
        if (store == nullptr || X509_STORE_lock(store) != 1) {
            return 0;
        }
        const int count = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
        X509_STORE_unlock(store);
        return count;
    }

    bool TookFromDirectoryLongAgo(Clock::time_point now) const {
        return now - parsedAt_ >= kDirectoryStoreLifetime && ObjectCount(store_) > parsedObjects_;
    }

    std::mutex mutex_;
    X509_STORE *store_ = nullptr;
    CaLocations locations_;
    DiskIdentity file_;
    DiskIdentity directory_;
    Clock::time_point parsedAt_{};
    int parsedObjects_ = 0;
    std::uint64_t generation_ = 0;
};

StoreCache &Cache() {
    static StoreCache cache;
    return cache;
}

const CaLocations &BuiltInLocations() {
    static const CaLocations builtIn = [] {
        CaLocations locations;
        const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
        if (info != nullptr && info->age >= CURLVERSION_SEVENTH) {
            if (info->cainfo != nullptr) {
                locations.file = info->cainfo;
            }
            if (info->capath != nullptr) {
                locations.directory = info->capath;
            }
        }
        return locations;
    }();
    return builtIn;
}

// libcurl's SSL_CTX callback, run as the handshake starts: the context
// takes a reference to the store for the bound locations, as it stands at
// that moment, in place of the empty one libcurl made. It also takes back
// the key log that libcurl sets up when SSLKEYLOGFILE names a file: the
// secrets of an exchange that carries the key are never written out. Nothing
// thrown leaves it: libcurl's frames cannot pass an exception on, and a
// store that cannot be had fails the transfer like one that cannot be read.
CURLcode InstallStore(CURL *, void *sslContext, void *bound) noexcept {
    const auto *locations = static_cast<const CaLocations *>(bound);
    if (locations == nullptr || sslContext == nullptr) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    auto *context = static_cast<SSL_CTX *>(sslContext);
    SSL_CTX_set_keylog_callback(context, nullptr);
    // Without a store the peer could not be verified: the transfer fails
    // rather than going on with an empty one.
    X509_STORE *store = nullptr;
    try {
        store = AcquireCaStore(*locations);
    } catch (const std::exception &) {
        store = nullptr;
    }
    if (store == nullptr) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    // The context owns the reference from here on.
    SSL_CTX_set_cert_store(context, store);
    return CURLE_OK;
}

}  // namespace

CaLocations CaLocationsFor(const std::string &caFile, const std::string &caDirectory) {
    CaLocations locations = BuiltInLocations();
    if (!caFile.empty()) {
        locations.file = caFile;
    }
    if (!caDirectory.empty()) {
        locations.directory = caDirectory;
    }
    return locations;
}

X509_STORE *AcquireCaStore(const CaLocations &locations) { return Cache().Acquire(locations); }

std::uint64_t CaStoreGeneration(const CaLocations &locations) {
    std::uint64_t generation = 0;
    X509_STORE *store = Cache().Acquire(locations, &generation);
    if (store == nullptr) {
        return 0;
    }
    X509_STORE_free(store);
    return generation;
}

bool CaStoreBinding::Bind(CURL *handle, const CaLocations &locations) {
    if (bound_) {
        return false;
    }
    locations_ = locations;
    // The data first: the callback is never installed without its locations.
    if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, static_cast<void *>(&locations_)) != CURLE_OK ||
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, InstallStore) != CURLE_OK) {
        return false;
    }
    bound_ = true;
    // libcurl parses its locations before it calls the callback, and the
    // callback replaces what it parsed: clearing them saves that parse. Were
    // a clearing refused, libcurl would parse the same files redundantly,
    // and the result would be the same store.
    curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<const char *>(nullptr));
    curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char *>(nullptr));
    return true;
}

}  // namespace kova
