// SPDX-License-Identifier: MIT
// Sets up the temporary root, configuration files, test server and library settings of an ApiSandbox.
#include "support/api_sandbox.h"

#include <ftw.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "settings.h"

namespace kova::test {
namespace {

constexpr char kKeyFileRel[] = "etc/application_key.conf";

uid_t gOwnerUid = 0;
gid_t gOwnerGid = 0;

int ChownOne(const char *path, const struct stat * /*info*/, int /*type*/, struct FTW * /*walk*/) {
    return ::lchown(path, gOwnerUid, gOwnerGid) == 0 ? 0 : -1;
}

std::string ReadWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string KeyLine(const std::string &key) { return "key=\"" + key + "\"\n"; }

ApiSandbox::ApiSandbox() {
    const TestCertificates &certs = SharedTestCertificates();
    server_ = std::make_unique<HttpsTestServer>(certs.serverCert, certs.serverKey);
    Configure();
}

ApiSandbox::ApiSandbox(const std::vector<std::string> &serverArguments) {
    server_ = std::make_unique<HttpsTestServer>(serverArguments);
    Configure();
}

ApiSandbox::~ApiSandbox() { kova::ResetSettings(); }

void ApiSandbox::Configure() {
    keyFile_ = root_.Path(kKeyFileRel);
    root_.WriteFile("etc.defaults/kovainfo.conf", "upnpmodelname=\"KX-2100\"\n");
    root_.WriteFile("etc/kovainfo.conf", "cloudservice_apiauth_url=\"" + server_->host() + "\"\n");
    // A copy of the test CA inside the root, so that a test that hands the
    // root to an unprivileged owner can still verify the server.
    root_.WriteFile("etc/ssl/test-ca.pem", ReadWhole(SharedTestCertificates().caFile));
    kova::Settings settings = SettingsFor(root_);
    settings.caFile = root_.Path("etc/ssl/test-ca.pem");
    settings.defaultApiHost = server_->host();
    kova::SetSettings(settings);
}

void ApiSandbox::StoreKey(const std::string &key) const { root_.WriteFile(kKeyFileRel, KeyLine(key), 0600); }

std::optional<std::string> ApiSandbox::KeyFileText() const {
    if (!root_.Exists(kKeyFileRel)) {
        return std::nullopt;
    }
    return root_.ReadFile(kKeyFileRel);
}

std::optional<std::string> ApiSandbox::StoredKey() const {
    // Read here rather than through the platform, so that a test's record of
    // the library's platform calls stays the library's alone.
    const std::optional<std::string> text = KeyFileText();
    if (!text) {
        return std::nullopt;
    }
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) {
            end = text->size();
        }
        const std::string line = text->substr(start, end - start);
        if (line.rfind("key=", 0) == 0) {
            std::string value = line.substr(4);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            return value;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::size_t ApiSandbox::RequestsFor(const std::string &action) {
    const std::string field = "action=" + action;
    std::size_t count = 0;
    for (const RecordedRequest &request : server_->Requests()) {
        const std::string body = "&" + request.body + "&";
        if (body.find("&" + field + "&") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

void ApiSandbox::GiveRootTo(uid_t uid, gid_t gid) const {
    gOwnerUid = uid;
    gOwnerGid = gid;
    if (::nftw(root_.path().c_str(), ChownOne, 16, FTW_PHYS) != 0) {
        throw std::runtime_error("cannot hand " + root_.path() + " over: " + std::strerror(errno));
    }
}

}  // namespace kova::test
