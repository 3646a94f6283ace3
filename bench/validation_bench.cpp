// SPDX-License-Identifier: MIT
// Key validation over loopback HTTPS: the library against bare libcurl and the curl command, throughput, memory.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "api_key.h"
#include "ca_store.h"
#include "device_identity.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "kovasdk.h"
#include "owners.h"
#include "settings.h"
#include "transfer_setup.h"

extern char **environ;

namespace kova::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kTransferTimeoutSeconds = 30;
// A daemon validates on one thread; a busy program may validate on several
// at once, when all but one of them make a connection of their own.
constexpr int kDaemonThreads = 1;
constexpr int kBusyThreads = 4;
constexpr int kWarmUpValidations = 100;
constexpr int kEarlyValidations = 10;
constexpr int kLateValidations = 10000;
constexpr auto kMemoryTimeLimit = std::chrono::seconds(300);

ValidationEnvironment *PreparedEnvironment(benchmark::State &state) {
    std::string error;
    ValidationEnvironment *environment = ValidationEnvironment::Get(&error);
    if (environment == nullptr) {
        state.SkipWithError(("no loopback validation environment: " + error).c_str());
        return nullptr;
    }
    environment->Prepare();
    return environment;
}

bool ValidateOnce() {
    char key[1024];
    return KOVACloudServiceValidateApiKey(key) == 0;
}

void ValidateLibrary(benchmark::State &state) {
    if (PreparedEnvironment(state) == nullptr) {
        return;
    }
    for (auto _ : state) {
        // A validation that cannot reach the server returns 0 as well; the
        // error code tells.
        if (!ValidateOnce() || KOVACloudServiceGetErrorCode() != CLOUD_ERR_NONE) {
            state.SkipWithError("a validation failed");
            break;
        }
    }
}

size_t Discard(char *, size_t size, size_t count, void *) { return size * count; }

// The same POST as the library's, on a new handle like the library's, with
// the transport options the library sets, but verifying against a store that
// holds the test CA alone. With share, the handle takes its connection from
// the share's cache and leaves it there, as the library's validations do.
bool BarePost(const ValidationEnvironment &environment, CURLSH *share = nullptr) {
    kova::CurlOwner handle(curl_easy_init());
    if (!handle) {
        return false;
    }
    CURL *curl = handle.get();
    if (share != nullptr && curl_easy_setopt(curl, CURLOPT_SHARE, share) != CURLE_OK) {
        return false;
    }
    const std::string hostLine = "Host: " + environment.host();
    kova::HeaderListOwner headers(curl_slist_append(nullptr, hostLine.c_str()));
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, environment.formBody().c_str());
    curl_easy_setopt(curl, CURLOPT_URL, environment.url().c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, environment.userAgent().c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_CAINFO, environment.testCaFile().c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char *>(nullptr));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kTransferTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    long status = 0;
    return curl_easy_perform(curl) == CURLE_OK &&
           curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
}

// The platform's reads that a validation makes, in the library's order and
// into buffers of the library's sizes: the stored key, the serial number
// (the device token derived from it is the library's own work), the MAC
// address, the model and host entries, the user agent. The library must
// make them on every call, since any of them may change or fail between
// two calls, so their cost is the platform's, not the library's.
bool PlatformReads(const kova::Settings &settings) {
    char key[kova::kKeyBufferSize];
    char serial[kova::kDeviceFieldSize];
    char mac[kova::kDeviceFieldSize];
    char model[kova::kDeviceFieldSize];
    char host[kova::kHostSize];
    char userAgent[kova::kUserAgentSize];
    return HLIBCFileGetKeyValue(settings.keyFile.c_str(), kova::kKeyEntryName, key, sizeof key, 0) > 0 &&
           HLIBGetSerialNumber(serial, sizeof serial) > 0 &&
           KOVAHovinfoCloudServiceGetMacAddress(mac, sizeof mac) >= 0 &&
           HLIBCFileGetKeyValue(settings.modelConfigFile.c_str(), kova::kModelNameEntry, model, sizeof model, 0) >
               0 &&
           HLIBCFileGetKeyValue(settings.hostConfigFile.c_str(), kova::kHostEntry, host, sizeof host, 0) > 0 &&
           HLIBHovinfoUserAgentGet(kova::kUserAgentClient, userAgent, sizeof userAgent) == 0;
}

using ShareOwner = std::unique_ptr<CURLSH, kova::FreeWith<curl_share_cleanup>>;

// A share of connections and TLS sessions for one thread's handles.
ShareOwner ConnectionShare() {
    ShareOwner share(curl_share_init());
    if (share && (curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
                  curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)) {
        share.reset();
    }
    return share;
}

// Against a server that keeps connections alive, in turn: one library
// validation over its kept connection; the platform's reads it makes,
// alone; bare libcurl's POST on a new handle over a shared connection, the
// least that a transfer made as the library makes it costs; and bare
// libcurl with a new handle, connection and handshake per call, as the
// library did before it kept one.
void ValidateBarePair(benchmark::State &state) {
    const ValidationEnvironment *environment = PreparedEnvironment(state);
    if (environment == nullptr) {
        return;
    }
    const kova::Settings settings = *kova::CurrentSettings();
    if (!PlatformReads(settings)) {
        state.SkipWithError("the platform's reads fail in this environment");
        return;
    }
    const ShareOwner share = ConnectionShare();
    if (!share) {
        state.SkipWithError("libcurl made no share");
        return;
    }
    AlternateSides(
        state, 1,
        {SideCounters{kLibraryCounter, kLibraryCpuCounter},
         {kPlatformCounter, kPlatformCpuCounter},
         {kSharedCounter, kSharedCpuCounter},
         {kBareCounter, kBareCpuCounter}},
        [] { return ValidateOnce() && KOVACloudServiceGetErrorCode() == CLOUD_ERR_NONE; },
        [&] { return PlatformReads(settings); }, [&] { return BarePost(*environment, share.get()); },
        [&] { return BarePost(*environment); });
}

// The pair against a server that ends every connection after its answer:
// the library can keep none, and pays for each call what bare libcurl pays.
void ValidateClosingServerPair(benchmark::State &state) {
    const ValidationEnvironment *environment = PreparedEnvironment(state);
    if (environment == nullptr) {
        return;
    }
    if (!environment->CloseEveryConnection()) {
        state.SkipWithError("the server did not take the order to close its connections");
        return;
    }
    Alternate(
        state, 1, [] { return ValidateOnce() && KOVACloudServiceGetErrorCode() == CLOUD_ERR_NONE; },
        [&] { return BarePost(*environment); });
    environment->Prepare();
}

// The same request with the curl program, as a shell script on the
// appliance would make it: verified against the system-sized bundle.
bool CommandLinePost(const ValidationEnvironment &environment) {
    std::vector<std::string> words{"curl",           "-q",
                                   "--silent",       "--fail",
                                   "--output",       "/dev/null",
                                   "--max-time",     std::to_string(kTransferTimeoutSeconds),
                                   "--cacert",       environment.bundleFile(),
                                   "--user-agent",   environment.userAgent(),
                                   "--header",       "Host: " + environment.host(),
                                   "--data-binary",  environment.formBody(),
                                   environment.url()};
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ValidateCommandLine(benchmark::State &state) {
    const ValidationEnvironment *environment = PreparedEnvironment(state);
    if (environment == nullptr) {
        return;
    }
    for (auto _ : state) {
        if (!CommandLinePost(*environment)) {
            state.SkipWithError("the curl command failed (is curl installed?)");
            break;
        }
    }
}

// The test CA under its hashed name in a directory of its own, made once;
// empty when it cannot be made.
std::string HashedTestCaDirectory(const ValidationEnvironment &environment) {
    static kova::test::TempRoot directory;
    static const bool written = [&] {
        std::ifstream in(environment.testCaFile());
        std::stringstream text;
        text << in.rdbuf();
        const std::string pem = text.str();
        std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                 BIO_free);
        std::unique_ptr<X509, void (*)(X509 *)> ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
        if (!ca) {
            return false;
        }
        char name[32];
        std::snprintf(name, sizeof(name), "%08lx.0", X509_subject_name_hash(ca.get()));
        directory.WriteFile(std::string("certs/") + name, pem);
        return true;
    }();
    return written ? directory.Path("certs") : std::string();
}

// Validation with the server's authority only in a hashed directory beside
// the system's bundle, as on a device whose own authority was installed
// there: the shared store takes it from the directory, and so is parsed
// again every kDirectoryStoreLifetime. A repetition spans two of those
// reparses; validate/library, where the bundle vouches for the server and
// the store is never reparsed, is the comparison.
void ValidateThroughDirectory(benchmark::State &state) {
    ValidationEnvironment *environment = PreparedEnvironment(state);
    if (environment == nullptr) {
        return;
    }
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    const std::string directory = HashedTestCaDirectory(*environment);
    if (info == nullptr || info->cainfo == nullptr || directory.empty()) {
        state.SkipWithError("no system bundle, or no directory for the test CA");
        return;
    }
    kova::Settings settings = *kova::CurrentSettings();
    settings.caFile = info->cainfo;
    settings.caDirectory = directory;
    kova::SetSettings(settings);
    for (auto _ : state) {
        if (!ValidateOnce() || KOVACloudServiceGetErrorCode() != CLOUD_ERR_NONE) {
            state.SkipWithError("a validation failed");
            break;
        }
    }
    // The other benchmarks verify against the environment's bundle.
    environment->Prepare();
}

// A validation that cannot reach the server still returns 0, so success is
// counted where it happens: at the server.
bool AllAnswered(const ValidationEnvironment &environment, long expected) {
    return environment.AnsweredRequests() == expected;
}

// One thread prepares the environment; the others wait for it at the start
// of the loop and take the same one.
ValidationEnvironment *ThreadEnvironment(benchmark::State &state) {
    if (state.thread_index() == 0) {
        return PreparedEnvironment(state);
    }
    std::string error;
    return ValidationEnvironment::Get(&error);
}

// Validations on every thread at once. Over kept connections, one thread
// validates over the kept connection every time, while several at once
// mostly make connections of their own, since one idle connection at most
// is kept; against a server that closes each connection, every validation
// makes a new one on any number of threads, so the threads' scaling shows
// whether anything in the library makes them wait for each other.
void ValidateThroughput(benchmark::State &state, bool closingServer) {
    ValidationEnvironment *environment = ThreadEnvironment(state);
    if (environment == nullptr) {
        state.SkipWithError("no loopback validation environment");
        return;
    }
    // The other threads wait at the start of the loop until this is done.
    if (state.thread_index() == 0 && closingServer && !environment->CloseEveryConnection()) {
        state.SkipWithError("the server did not take the order to close its connections");
        return;
    }
    for (auto _ : state) {
        if (!ValidateOnce()) {
            state.SkipWithError("a validation failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    // Every thread has left the loop here.
    if (state.thread_index() == 0 &&
        !AllAnswered(*environment, static_cast<long>(state.iterations()) * state.threads())) {
        state.SkipWithError("the server did not answer every validation");
    }
    if (state.thread_index() == 0 && closingServer) {
        environment->Prepare();
    }
}

// The same load through bare libcurl: how far libcurl, OpenSSL and the
// loopback server scale on this machine by themselves.
void BareThroughput(benchmark::State &state) {
    ValidationEnvironment *environment = ThreadEnvironment(state);
    if (environment == nullptr) {
        state.SkipWithError("no loopback validation environment");
        return;
    }
    for (auto _ : state) {
        if (!BarePost(*environment)) {
            state.SkipWithError("a bare POST failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Runs validations on threadCount threads until done reaches target or
// the deadline passes; false when one failed.
bool ValidateUntil(int threadCount, std::atomic<int> &done, int target, Clock::time_point deadline) {
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&] {
            while (!failed && Clock::now() < deadline && done.fetch_add(1) < target) {
                if (!ValidateOnce()) {
                    failed = true;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    // The last pass of each thread counted one it did not make.
    if (done > target) {
        done = target;
    }
    return !failed;
}

// The heap blocks in use, in KiB: what the allocator has handed out and not
// had back, whatever it keeps of the process's memory beside them.
double HeapInUseKib() {
    const struct mallinfo2 heap = mallinfo2();
    return static_cast<double>(heap.uordblks + heap.hblkhd) / 1024.0;
}

// The resident size and the heap in use after kEarlyValidations and after
// kLateValidations on threadCount threads, both counted after
// kWarmUpValidations that fill the allocator's arenas, the certificate store
// and the kept connection: a leak shows as growth between the two. On one
// thread every validation goes over the kept connection; on several, those
// that find it in use make and close connections of their own, and each
// thread's allocator arena keeps what their handshakes needed at most,
// which the resident size shows and the heap in use does not. One
// iteration; bounded in time.
void ValidateMemory(benchmark::State &state, int threadCount) {
    const ValidationEnvironment *environment = PreparedEnvironment(state);
    if (environment == nullptr) {
        return;
    }
    for (auto _ : state) {
        const Clock::time_point deadline = Clock::now() + kMemoryTimeLimit;
        std::atomic<int> warm{0};
        if (!ValidateUntil(threadCount, warm, kWarmUpValidations, deadline)) {
            state.SkipWithError("a validation failed");
            break;
        }
        environment->Prepare();
        std::atomic<int> done{0};
        if (!ValidateUntil(threadCount, done, kEarlyValidations, deadline)) {
            state.SkipWithError("a validation failed");
            break;
        }
        const long early = ResidentKib();
        const double earlyHeap = HeapInUseKib();
        const bool earlyAnswered = AllAnswered(*environment, done.load());
        environment->Prepare();
        const int before = done.load();
        if (!ValidateUntil(threadCount, done, kLateValidations, deadline)) {
            state.SkipWithError("a validation failed");
            break;
        }
        const long late = ResidentKib();
        const double lateHeap = HeapInUseKib();
        if (!earlyAnswered || !AllAnswered(*environment, done.load() - before)) {
            state.SkipWithError("the server did not answer every validation");
            break;
        }
        environment->Prepare();
        state.counters[kRssEarlyCounter] = static_cast<double>(early);
        state.counters[kRssLateCounter] = static_cast<double>(late);
        state.counters[kHeapEarlyCounter] = earlyHeap;
        state.counters[kHeapLateCounter] = lateHeap;
        state.counters[kValidationsCounter] = static_cast<double>(done.load());
    }
}

}  // namespace

void RegisterValidationBenchmarks() {
    benchmark::RegisterBenchmark(names::kValidateBare, ValidateBarePair)->UseRealTime()->MinTime(kExchangeMinTime);
    benchmark::RegisterBenchmark(names::kValidateClosing, ValidateClosingServerPair)
        ->UseRealTime()
        ->MinTime(kExchangeMinTime);
    benchmark::RegisterBenchmark(names::kValidateLibrary, ValidateLibrary)
        ->UseRealTime()
        ->MinTime(kExchangeMinTime);
    benchmark::RegisterBenchmark("validate/ca-directory", ValidateThroughDirectory)
        ->UseRealTime()
        ->MinTime(2.2 * static_cast<double>(kDirectoryStoreLifetime.count()));
    benchmark::RegisterBenchmark(names::kValidateCommandLine, ValidateCommandLine)
        ->UseRealTime()
        ->MinTime(kExchangeMinTime);
    for (const auto &[name, closingServer] :
         {std::pair{names::kThroughput, false}, std::pair{names::kThroughputClosing, true}}) {
        benchmark::RegisterBenchmark(name, ValidateThroughput, closingServer)
            ->Threads(1)
            ->Threads(4)
            ->Threads(16)
            ->UseRealTime()
            ->MinTime(kExchangeMinTime);
    }
    benchmark::RegisterBenchmark(names::kThroughputBare, BareThroughput)
        ->Threads(1)
        ->Threads(16)
        ->UseRealTime()
        ->MinTime(kExchangeMinTime);
    for (const auto &[name, threadCount] :
         {std::pair{names::kMemory, kDaemonThreads}, std::pair{names::kMemoryThreads, kBusyThreads}}) {
        benchmark::RegisterBenchmark(name, ValidateMemory, threadCount)
            ->Iterations(1)
            ->Repetitions(1)
            ->UseRealTime()
            ->Unit(benchmark::kSecond);
    }
}

}  // namespace kova::bench
