// SPDX-License-Identifier: MIT
// A whole appliance in miniature for the API key tests: a temporary root, its configuration and a loopback API
// server.
#ifndef KOVA_TESTS_SUPPORT_API_SANDBOX_H
#define KOVA_TESTS_SUPPORT_API_SANDBOX_H

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_root.h"
#include "support/test_server.h"

namespace kova::test {

// Owns a TempRoot with a model name in etc.defaults/kovainfo.conf and the
// server's host in etc/kovainfo.conf, a running HttpsTestServer, and the
// library settings that point at both (the test CA trusted, the default host
// also the test server, so no request ever leaves the loopback interface).
// Settings are put back to the defaults on destruction.
class ApiSandbox {
public:
    // The server serves the shared test certificate for localhost.
    ApiSandbox();
    // The server program runs with exactly these arguments.
    explicit ApiSandbox(const std::vector<std::string> &serverArguments);
    ~ApiSandbox();
    ApiSandbox(const ApiSandbox &) = delete;
    ApiSandbox &operator=(const ApiSandbox &) = delete;

    TempRoot &root() { return root_; }
    HttpsTestServer &server() { return *server_; }
    const std::string &keyFile() const { return keyFile_; }

    // Writes the key file with the one entry, as the library writes it, mode 0600.
    void StoreKey(const std::string &key) const;
    // The key file's bytes, or nothing when it is absent.
    std::optional<std::string> KeyFileText() const;
    // The value of the "key" entry as the platform reads it, or nothing.
    std::optional<std::string> StoredKey() const;

    // Requests the server received whose form carries action=<action>.
    std::size_t RequestsFor(const std::string &action);

    // Makes every file and directory of the root belong to uid:gid, for tests
    // that run the library with lowered effective ids.
    void GiveRootTo(uid_t uid, gid_t gid) const;

private:
    void Configure();

    TempRoot root_;
    std::unique_ptr<HttpsTestServer> server_;
    std::string keyFile_;
};

// The line the library writes for key.
std::string KeyLine(const std::string &key);

}  // namespace kova::test

#endif  // KOVA_TESTS_SUPPORT_API_SANDBOX_H
