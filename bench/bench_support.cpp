// SPDX-License-Identifier: MIT
// The benchmarks' validation environment around the loopback HTTPS test server, clocks and memory probe.
#include "bench_support.h"

#include <curl/curl.h>
#include <json/json.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kovacloudservice.h"
#include "owners.h"
#include "settings.h"

namespace kova::bench {
namespace {

// The stream's state reflects only whether the file opened, because the text is copied through its
// buffer. A missing file and an empty one both give an empty string, which SetUp treats as the
// same failure.
std::string ReadWholeFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

}  // namespace

// Both statics are set up on the first call, under the language's one-time initialisation, so
// concurrent callers wait for the one attempt. A failed attempt is not repeated: later calls
// return nullptr with the same stored reason.
ValidationEnvironment *ValidationEnvironment::Get(std::string *error) {
    static std::string failure;
    static std::unique_ptr<ValidationEnvironment> environment = [] {
        // Plain new, because the constructor is private and std::make_unique could not reach it.
        std::unique_ptr<ValidationEnvironment> made(new ValidationEnvironment());
        try {
            if (!made->SetUp(&failure)) {
                made.reset();
            }
        } catch (const std::exception &thrown) {
            failure = thrown.what();
            made.reset();
        }
        return made;
    }();
    if (!environment && error != nullptr) {
        *error = failure;
    }
    return environment.get();
}

// Also runs on a half-built environment when SetUp fails or throws, so server_ may still be null.
// Members go in reverse order of declaration, which keeps directory_ alive until server_, whose
// certificates lie in it, is gone.
ValidationEnvironment::~ValidationEnvironment() {
    kova::ResetSettings();
    if (server_) {
        server_->Stop();
    }
}

bool ValidationEnvironment::Control(const char *method, const std::string &path, std::string *answer,
                                    const std::string &body) const {
    try {
        std::string received = server_->Control(method, path, std::strcmp(method, "POST") == 0 ? body : "");
        if (answer != nullptr) {
            *answer = std::move(received);
        }
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

bool ValidationEnvironment::SetUp(std::string *error) {
    directory_ = std::make_unique<kova::test::TempRoot>();
    const std::string certDir = directory_->Path("certs");
    // It logs a line per request: kept out of the benchmark's output.
    server_ = std::make_unique<kova::test::ServerLauncher>(
        KOVA_BENCH_SERVER_PATH, std::vector<std::string>{"--make-certs", certDir, "--listen", "127.0.0.1"}, true);
    // The port is known only once the launcher has been constructed, so the host, the URL and the
    // configuration written below depend on this order.
    host_ = "127.0.0.1:" + std::to_string(server_->port());
    url_ = "https://" + host_ + "/api.php";
    testCaFile_ = certDir + "/ca.pem";

    // What a daemon on the appliance verifies against: the system's bundle,
    // here with the test CA appended so that the loopback server passes.
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    // cainfo is null when libcurl was built without a default bundle path.
    const std::string systemBundle = info->cainfo != nullptr ? info->cainfo : "/etc/ssl/certs/ca-certificates.crt";
    const std::string system = ReadWholeFile(systemBundle);
    const std::string testCa = ReadWholeFile(testCaFile_);
    if (system.empty() || testCa.empty()) {
        *error = "cannot read " + systemBundle + " or " + testCaFile_;
        return false;
    }
    bundleFile_ = directory_->path() + "/bundle.pem";
    // The newline keeps the test CA's first line on a line of its own even if the system bundle
    // does not end with one.
    directory_->WriteFile("bundle.pem", system + "\n" + testCa);

    directory_->WriteFile("etc/application_key.conf", "key=\"bench-0123456789abcdef0123456789abcdef\"\n");
    directory_->WriteFile("etc.defaults/kovainfo.conf", "upnpmodelname=\"KV-Bench\"\n");
    directory_->WriteFile("etc/kovainfo.conf", "cloudservice_apiauth_url=\"" + host_ + "\"\n");
    // A reference, not a copy: the paths stay in settings_, from which Prepare sets them again
    // later.
    kova::Settings &settings = settings_;
    settings.keyFile = directory_->path() + "/etc/application_key.conf";
    settings.modelConfigFile = directory_->path() + "/etc.defaults/kovainfo.conf";
    settings.hostConfigFile = directory_->path() + "/etc/kovainfo.conf";
    settings.accountTool = directory_->path() + "/usr/kova/bin/veviredar";
    settings.caFile = bundleFile_;
    kova::SetSettings(settings);

    // One validation through the library, and the form it posted: the bare
    // comparisons post exactly these bytes.
    char key[1024] = {};
    if (KOVACloudServiceValidateApiKey(key) != 0 || KOVACloudServiceGetErrorCode() != CLOUD_ERR_NONE) {
        *error = "the first validation against the loopback server failed, error code " +
                 std::to_string(KOVACloudServiceGetErrorCode());
        return false;
    }
    // A failed request or parse arrives here as a null value, which is not an array.
    const Json::Value requests = Requests();
    if (!requests.isArray() || requests.empty()) {
        *error = "cannot read the server's records";
        return false;
    }
    formBody_ = requests[0]["body"].asString();
    userAgent_ = requests[0]["userAgent"].asString();
    // Clears the record of the validation above, so that it does not count in AnsweredRequests.
    Prepare();
    return true;
}

Json::Value ValidationEnvironment::Requests() const {
    std::string recorded;
    Json::Value requests;
    if (!Control("GET", "/requests", &recorded)) {
        return requests;
    }
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string ignored;
    if (!reader->parse(recorded.data(), recorded.data() + recorded.size(), &requests, &ignored)) {
        // A failed parse may leave part of a document behind; callers get a null value instead.
        requests = Json::Value();
    }
    return requests;
}

long ValidationEnvironment::AnsweredRequests() const {
    const Json::Value requests = Requests();
    // The array check separates failure from zero: a null value also has size 0.
    return requests.isArray() ? static_cast<long>(requests.size()) : -1;
}

bool ValidationEnvironment::CloseEveryConnection() const {
    return Control("POST", "/mode", nullptr, R"({"closeAfterAnswer":true})");
}

void ValidationEnvironment::Prepare() const {
    kova::SetSettings(settings_);
    Control("POST", "/reset", nullptr);
}

// The monotonic clock does not jump when the system time is set. A double holds whole nanoseconds
// exactly up to 2^53, about 104 days of clock reading.
double WallNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Leaves out time spent waiting and work done by other threads or processes, such as the test
// server.
double ThreadCpuNanos() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Takes a copy, so sorting leaves the caller's samples in order. With an even count it returns the
// upper middle value: 1, 2, 3, 4 gives index 2, so 3.
double MedianOf(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

long ResidentKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // For "VmRSS:   5120 kB" this skips the six characters of the label; strtol then skips
            // the blanks and stops at the unit, giving 5120.
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

}  // namespace kova::bench
