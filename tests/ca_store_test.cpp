// SPDX-License-Identifier: MIT
// Checks that the shared certificate store follows its bundle on disk and verifies as strictly as libcurl's own.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ca_store.h"
#include "kovacloudservice.h"
#include "owners.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/platform_fake.h"
#include "support/temp_root.h"
#include "support/test_server.h"
#include "support/untrustworthy_servers.h"

namespace kova::test {
namespace {

using StorePtr = std::unique_ptr<X509_STORE, FreeWith<X509_STORE_free>>;

std::string ReadFile(const std::string &path) {
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file)
        throw std::runtime_error("cannot read " + path);
    std::string text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;)
        text.append(chunk, n);
    return text;
}

// The name under which a hashed certificate directory holds the PEM
// certificate: its subject's hash, suffix 0.
std::string HashedName(const std::string &pem) {
    std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509, void (*)(X509 *)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                 X509_free);
    if (!cert)
        throw std::runtime_error("not a PEM certificate");
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
    return name;
}

size_t Discard(char *, size_t size, size_t count, void *) { return size * count; }

// What libcurl on its own makes of host with a new handle verifying against
// the bundle file and the directory (each libcurl's own when empty): its
// result code.
CURLcode PlainLibcurl(const std::string &host, const std::string &file = "", const std::string &directory = "") {
    CurlOwner handle(curl_easy_init());
    if (!handle)
        throw std::runtime_error("no libcurl handle");
    const std::string url = "https://" + host + "/api.php";
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, "x");
    if (!file.empty())
        curl_easy_setopt(handle.get(), CURLOPT_CAINFO, file.c_str());
    if (!directory.empty())
        curl_easy_setopt(handle.get(), CURLOPT_CAPATH, directory.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, Discard);
    return curl_easy_perform(handle.get());
}

struct DirectoryTimes {
    timespec modified;
    timespec changed;
    bool operator==(const DirectoryTimes &other) const {
        return modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

DirectoryTimes TimesOf(const std::string &path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        throw std::runtime_error("cannot stat " + path);
    return {status.st_mtim, status.st_ctim};
}

class CaStoreTest : public ::testing::Test {
protected:
    CaStoreTest() : scoped_(WithBundle()) {}

    kova::Settings WithBundle() {
        kova::Settings settings = SettingsFor(root_);
        settings.caFile = root_.Path(kBundle);
        return settings;
    }

    // Writes the bundle in place: the inode stays, the times and size move.
    void RewriteBundle(const std::string &text) { root_.WriteFile(kBundle, text); }

    // Puts a new file in the bundle's place, as a package update does.
    void ReplaceBundle(const std::string &text) {
        root_.WriteFile(kBundle + std::string(".new"), text);
        if (std::rename(root_.Path(kBundle + std::string(".new")).c_str(), root_.Path(kBundle).c_str()) != 0) {
            throw std::runtime_error("cannot rename the new bundle");
        }
    }

    std::string bundlePath() const { return root_.Path(kBundle); }
    std::string directoryPath() const { return root_.Path(kDirectory); }

    // Puts pem into the hashed directory under the name of certificate's
    // subject, rewriting an existing file in place.
    void WriteHashed(const std::string &certificate, const std::string &pem) {
        root_.WriteFile(std::string(kDirectory) + "/" + HashedName(certificate), pem);
    }

    // The bundle and the hashed directory of this test, as a daemon's
    // system store would be.
    kova::Settings WithDirectory() {
        kova::Settings settings = WithBundle();
        settings.caDirectory = directoryPath();
        return settings;
    }

    // One POST to host through the library's sender; its result.
    static int Send(const std::string &host) {
        BasicHashOwner<real::HLIBCSzHashFree> params(real::HLIBCSzHashAlloc(16));
        if (params.get() == nullptr)
            throw std::runtime_error("cannot allocate a hash");
        for (const char *name : {"action", "serial", "token", "model", "mac"}) {
            real::HLIBCSzHashSetValue(params.place(), name, "x");
        }
        CloudHttpsRequest request{};
        request.szHost = host.c_str();
        request.szPath = "api.php";
        request.pParams = params.get();
        CloudHttpsResponse response{};
        const int result = KOVACloudServiceHttpsRequestSend(&request, &response);
        KOVACloudServiceHttpsResponseFree(&response);
        return result;
    }

    static constexpr char kBundle[] = "etc/ssl/bundle.pem";
    static constexpr char kDirectory[] = "etc/ssl/certs";
    const TestCertificates &certs = SharedTestCertificates();
    const std::string testCa = ReadFile(certs.caFile);
    const std::string otherCa = ReadFile(certs.untrustedCaFile);

    TempRoot root_;

private:
    ScopedSettings scoped_;
};

TEST_F(CaStoreTest, ChangedBundleTakesEffectOnTheNextRequest) {
    // Served with a certificate from the second CA.
    HttpsTestServer server(certs.untrustedCert, certs.untrustedKey);
    LogCapture log;

    RewriteBundle(testCa);
    EXPECT_EQ(Send(server.host()), -1);
    ReplaceBundle(otherCa);
    EXPECT_EQ(Send(server.host()), 0) << log.Dump();
    RewriteBundle(testCa);
    EXPECT_EQ(Send(server.host()), -1);
    RewriteBundle(testCa + otherCa);
    EXPECT_EQ(Send(server.host()), 0) << log.Dump();
}

TEST_F(CaStoreTest, CachedStoreRefusesWhatItDoesNotVouchFor) {
    RewriteBundle(testCa);
    {
        HttpsTestServer trusted(certs.serverCert, certs.serverKey);
        ASSERT_EQ(Send(trusted.host()), 0);
    }
    // The servers whose certificate the store does not vouch for.
    for (const UntrustworthyServer &untrustworthy : UntrustworthyServers()) {
        if (!untrustworthy.certificateFault) {
            continue;
        }
        HttpsTestServer server(untrustworthy.ServerArguments());
        EXPECT_EQ(Send(server.host()), -1) << untrustworthy.name;
        EXPECT_TRUE(server.Requests().empty()) << untrustworthy.name;
    }
}

TEST_F(CaStoreTest, UnloadableBundleFailsTheTransferInsteadOfSkippingVerification) {
    HttpsTestServer server(certs.serverCert, certs.serverKey);
    const struct {
        const char *what;
        bool present;
        std::string text;
    } cases[] = {
        {"no bundle", false, ""},
        {"empty bundle", true, ""},
        {"bundle that is no PEM", true, "not a certificate\n"},
        {"bundle with a broken certificate", true,
         testCa.substr(0, testCa.size() / 2) + "\n" + testCa.substr(testCa.size() / 2 + 8)},
    };
    for (const auto &c : cases) {
        LogCapture log;
        if (c.present) {
            ReplaceBundle(c.text);
        } else {
            std::remove(bundlePath().c_str());
        }
        EXPECT_EQ(Send(server.host()), -1) << c.what;
        // libcurl's own loading of the bundle failed: CURLE_SSL_CACERT_BADFILE.
        EXPECT_TRUE(log.Contains("curl code: 77")) << c.what << "\n" << log.Dump();
        EXPECT_TRUE(server.Requests().empty()) << c.what;
    }
    ReplaceBundle(testCa);
    EXPECT_EQ(Send(server.host()), 0);
}

TEST_F(CaStoreTest, BundleIsParsedOnceUntilItChanges) {
    RewriteBundle(testCa);
    const CaLocations locations = CaLocationsFor(bundlePath(), "");
    const StorePtr first(AcquireCaStore(locations));
    const StorePtr again(AcquireCaStore(locations));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first.get(), again.get());

    ReplaceBundle(testCa + otherCa);
    const StorePtr changed(AcquireCaStore(locations));
    ASSERT_NE(changed, nullptr);
    EXPECT_NE(changed.get(), first.get());
    // The store a transfer still holds stays whole after the cache moved on.
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(first.get())), 1);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(changed.get())), 2);
}

TEST_F(CaStoreTest, ConcurrentRequestsShareTheStoreWhileTheBundleIsReplaced) {
    constexpr int kThreads = 8;
    constexpr int kRequestsPerThread = 6;
    constexpr int kReplacements = 20;
    RewriteBundle(testCa);
    HttpsTestServer server(certs.serverCert, certs.serverKey);
    const std::string host = server.host();

    std::atomic<int> failures{0};
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRequestsPerThread; ++i) {
                if (Send(host) != 0)
                    ++failures;
            }
            --running;
        });
    }
    // The same authority under a new inode each time: every replacement
    // makes the next request parse again while others still use the old store.
    for (int i = 0; i < kReplacements && running > 0; ++i) {
        ReplaceBundle(testCa + (i % 2 == 0 ? "\n" : ""));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (std::thread &thread : threads)
        thread.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(server.Requests().size(), static_cast<size_t>(kThreads * kRequestsPerThread));
}

// The server's authority is only in the hashed directory, and its file there
// is then rewritten in place with another authority: the directory itself
// does not change, libcurl on its own refuses the server at once, and the
// library must follow within the store's lifetime.
TEST_F(CaStoreTest, AnAuthorityChangedInPlaceInTheDirectoryIsTrustedNoLongerThanTheStoresLifetime) {
    RewriteBundle(otherCa);
    WriteHashed(testCa, testCa);
    const ScopedSettings scoped(WithDirectory());
    HttpsTestServer server(certs.serverCert, certs.serverKey);
    ASSERT_EQ(PlainLibcurl(server.host(), bundlePath(), directoryPath()), CURLE_OK);
    ASSERT_EQ(Send(server.host()), 0);
    {
        // Within its lifetime the store, certificate from the directory and
        // all, is shared.
        const CaLocations locations = CaLocationsFor(bundlePath(), directoryPath());
        const StorePtr first(AcquireCaStore(locations));
        const StorePtr again(AcquireCaStore(locations));
        EXPECT_EQ(first.get(), again.get());
    }

    const DirectoryTimes before = TimesOf(directoryPath());
    WriteHashed(testCa, otherCa);
    ASSERT_EQ(TimesOf(directoryPath()), before) << "the rewrite must leave the directory as it was";
    ASSERT_EQ(PlainLibcurl(server.host(), bundlePath(), directoryPath()), CURLE_PEER_FAILED_VERIFICATION);

    std::this_thread::sleep_for(kDirectoryStoreLifetime + std::chrono::milliseconds(200));
    LogCapture log;
    EXPECT_EQ(Send(server.host()), -1);
    EXPECT_TRUE(log.Contains("curl code: 60")) << log.Dump();
    EXPECT_EQ(server.Requests().size(), 2u);
}

// The bound costs nothing while the bundle alone vouches for the server: the
// parsed store outlives the lifetime.
TEST_F(CaStoreTest, AStoreThatTookNothingFromTheDirectoryIsKeptPastTheLifetime) {
    RewriteBundle(testCa);
    WriteHashed(otherCa, otherCa);
    const ScopedSettings scoped(WithDirectory());
    HttpsTestServer server(certs.serverCert, certs.serverKey);
    const CaLocations locations = CaLocationsFor(bundlePath(), directoryPath());

    ASSERT_EQ(Send(server.host()), 0);
    const StorePtr first(AcquireCaStore(locations));
    std::this_thread::sleep_for(kDirectoryStoreLifetime + std::chrono::milliseconds(200));
    ASSERT_EQ(Send(server.host()), 0);
    const StorePtr again(AcquireCaStore(locations));

    EXPECT_EQ(first.get(), again.get());
}

// The same change in the system's own store, with the library's defaults: in
// a private mount namespace a directory of the test's takes the place of
// libcurl's built-in one, with the built-in bundle's name holding another
// authority.
TEST_F(CaStoreTest, TheSystemStoreFollowsAnAuthorityChangedInPlaceInItsDirectory) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a private mount namespace needs root";
    }
    const CaLocations system = CaLocationsFor("", "");
    if (system.directory.empty() || system.file.rfind(system.directory + "/", 0) != 0) {
        GTEST_SKIP() << "libcurl's built-in bundle does not lie in its built-in directory";
    }
    const std::string replacement = "etc/ssl/system";
    root_.WriteFile(replacement + system.file.substr(system.directory.size()), otherCa);
    const std::string hashed = replacement + "/" + HashedName(testCa);
    root_.WriteFile(hashed, testCa);
    HttpsTestServer server(certs.serverCert, certs.serverKey);
    const std::string host = server.host();

    const ChildOutcome child = RunInChild([&]() -> std::string {
        // The kernel ignores the source and type of these two calls; they are
        // given all the same, for memcheck's sake.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(root_.Path(replacement).c_str(), system.directory.c_str(), "none", MS_BIND, nullptr) != 0) {
            return "cannot put the test's directory in place of " + system.directory;
        }
        kova::SetSettings(kova::Settings{});
        if (PlainLibcurl(host) != CURLE_OK || Send(host) != 0) {
            return "the server is not trusted through the directory to begin with";
        }
        root_.WriteFile(hashed, otherCa);
        if (PlainLibcurl(host) != CURLE_PEER_FAILED_VERIFICATION) {
            return "libcurl on its own still trusts the server after the change";
        }
        std::this_thread::sleep_for(kDirectoryStoreLifetime + std::chrono::milliseconds(200));
        if (Send(host) != -1) {
            return "the library still trusts the server after the store's lifetime";
        }
        return "";
    });

    EXPECT_TRUE(ChildSucceeded(child));
    EXPECT_EQ(server.Requests().size(), 2u);
}

}  // namespace
}  // namespace kova::test
