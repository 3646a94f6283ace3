// SPDX-License-Identifier: MIT
// The benchmarks' temporary files, loopback HTTPS server process and memory probe.
#include "bench_support.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kovacloudservice.h"
#include "owners.h"
#include "settings.h"

extern char **environ;

namespace kova::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kServerReadyTimeout = std::chrono::seconds(10);
constexpr auto kServerStopTimeout = std::chrono::seconds(5);
constexpr long kControlTimeoutSeconds = 10;

std::string ReadWholeFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

size_t CollectText(char *chunk, size_t size, size_t count, void *context) {
    static_cast<std::string *>(context)->append(chunk, size * count);
    return size * count;
}

// One plain-HTTP call to the server's control port; true on status 200.
bool Control(int port, const char *method, const std::string &path, std::string *answer) {
    kova::CurlOwner handle(curl_easy_init());
    if (!handle) {
        return false;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    std::string received;
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, kControlTimeoutSeconds);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, CollectText);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &received);
    if (std::strcmp(method, "POST") == 0) {
        curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, "{}");
    }
    long status = 0;
    if (curl_easy_perform(handle.get()) != CURLE_OK ||
        curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
        return false;
    }
    if (answer != nullptr) {
        *answer = std::move(received);
    }
    return true;
}

bool WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

TempDirectory::TempDirectory(const std::string &prefix) : owner_(::getpid()) {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
}

TempDirectory::~TempDirectory() {
    if (::getpid() != owner_) {
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void TempDirectory::Write(const std::string &rel, const std::string &text) const {
    const std::filesystem::path file = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

// The server child and the read end of its stdout: it ends by itself when
// that pipe closes, so it never outlives the benchmark program.
struct ValidationEnvironment::Server {
    pid_t pid = -1;
    kova::UniqueFd stdoutFd;
    int port = 0;
    int controlPort = 0;

    ~Server() {
        if (pid > 0) {
            Control(controlPort, "POST", "/shutdown", nullptr);
        }
        // Closed before the wait: the server ends when its stdout closes.
        stdoutFd.reset();
        if (pid > 0 && !WaitForExit(pid, kServerStopTimeout)) {
            ::kill(pid, SIGKILL);
            WaitForExit(pid, kServerStopTimeout);
        }
    }

    bool Start(const std::string &program, const std::string &certDir, std::string *error) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            *error = std::string("pipe2: ") + std::strerror(errno);
            return false;
        }
        stdoutFd.reset(pipeFds[0]);
        std::vector<std::string> words{program, "--make-certs", certDir, "--listen", "127.0.0.1",
                                       "--exit-when-stdout-closes"};
        std::vector<char *> argv;
        for (std::string &word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // It logs a line per request: kept out of the benchmark's output.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (spawned != 0) {
            pid = -1;
            *error = "cannot start " + program + ": " + std::strerror(spawned);
            return false;
        }

        std::string output;
        const Clock::time_point deadline = Clock::now() + kServerReadyTimeout;
        while (output.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                *error = "the HTTPS test server was not ready within 10 s";
                return false;
            }
            pollfd readable{stdoutFd.get(), POLLIN, 0};
            if (::poll(&readable, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            char chunk[256];
            const ssize_t n = ::read(stdoutFd.get(), chunk, sizeof chunk);
            if (n <= 0) {
                *error = "the HTTPS test server ended before it was ready";
                return false;
            }
            output.append(chunk, static_cast<size_t>(n));
        }
        if (std::sscanf(output.c_str(), "ready https=%d control=%d", &port, &controlPort) != 2) {
            *error = "unexpected first line from the HTTPS test server: " + output;
            return false;
        }
        return true;
    }
};

ValidationEnvironment *ValidationEnvironment::Get(std::string *error) {
    static std::string failure;
    static std::unique_ptr<ValidationEnvironment> environment = [] {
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

ValidationEnvironment::~ValidationEnvironment() {
    kova::ResetSettings();
    server_.reset();
}

bool ValidationEnvironment::SetUp(std::string *error) {
    directory_ = std::make_unique<TempDirectory>("kova-bench");
    const std::string certDir = directory_->path() + "/certs";
    server_ = std::make_unique<Server>();
    if (!server_->Start(KOVA_BENCH_SERVER_PATH, certDir, error)) {
        return false;
    }
    host_ = "127.0.0.1:" + std::to_string(server_->port);
    url_ = "https://" + host_ + "/api.php";
    testCaFile_ = certDir + "/ca.pem";

    // What a daemon on the appliance verifies against: the system's bundle,
    // here with the test CA appended so that the loopback server passes.
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    const std::string systemBundle =
        info->cainfo != nullptr ? info->cainfo : "/etc/ssl/certs/ca-certificates.crt";
    const std::string system = ReadWholeFile(systemBundle);
    const std::string testCa = ReadWholeFile(testCaFile_);
    if (system.empty() || testCa.empty()) {
        *error = "cannot read " + systemBundle + " or " + testCaFile_;
        return false;
    }
    bundleFile_ = directory_->path() + "/bundle.pem";
    directory_->Write("bundle.pem", system + "\n" + testCa);

    directory_->Write("etc/application_key.conf", "key=\"bench-0123456789abcdef0123456789abcdef\"\n");
    directory_->Write("etc.defaults/kovainfo.conf", "upnpmodelname=\"KV-Bench\"\n");
    directory_->Write("etc/kovainfo.conf", "cloudservice_apiauth_url=\"" + host_ + "\"\n");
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
    const Json::Value requests = Requests();
    if (!requests.isArray() || requests.empty()) {
        *error = "cannot read the server's records";
        return false;
    }
    formBody_ = requests[0]["body"].asString();
    userAgent_ = requests[0]["userAgent"].asString();
    Prepare();
    return true;
}

Json::Value ValidationEnvironment::Requests() const {
    std::string recorded;
    Json::Value requests;
    if (!Control(server_->controlPort, "GET", "/requests", &recorded)) {
        return requests;
    }
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string ignored;
    if (!reader->parse(recorded.data(), recorded.data() + recorded.size(), &requests, &ignored)) {
        requests = Json::Value();
    }
    return requests;
}

long ValidationEnvironment::AnsweredRequests() const {
    const Json::Value requests = Requests();
    return requests.isArray() ? static_cast<long>(requests.size()) : -1;
}

void ValidationEnvironment::Prepare() const {
    kova::SetSettings(settings_);
    Control(server_->controlPort, "POST", "/reset", nullptr);
}

double WallNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

double ThreadCpuNanos() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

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
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

}  // namespace kova::bench
