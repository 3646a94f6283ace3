// SPDX-License-Identifier: MIT
// Reading the stored key through the library against a bare open, read and parse of the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "bench_support.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "settings.h"

namespace kova::bench {
namespace {

constexpr char kStoredKey[] = "bench-0123456789abcdef0123456789abcdef";
constexpr size_t kKeyBufferSize = 1024;

// A sandbox whose key file holds kStoredKey, made once.
class KeyFileSandbox {
public:
    static const KeyFileSandbox &Get() {
        static const KeyFileSandbox sandbox;
        return sandbox;
    }
    const std::string &keyFile() const { return keyFile_; }
    // The library reads the key file named in its settings, which the
    // validation benchmarks point elsewhere: every benchmark sets its own.
    void Apply() const {
        kova::Settings settings;
        settings.keyFile = keyFile_;
        kova::SetSettings(settings);
    }

private:
    KeyFileSandbox() {
        directory_.WriteFile("etc/application_key.conf", std::string("key=\"") + kStoredKey + "\"\n");
        keyFile_ = directory_.path() + "/etc/application_key.conf";
    }
    kova::test::TempRoot directory_;
    std::string keyFile_;
};

// The entry "key" of a key=value file, without its quotes, into key.
bool BareReadKey(const char *path, char *key, size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[4096];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) {
        return false;
    }
    text[n] = '\0';
    for (char *line = text; line != nullptr && *line != '\0';) {
        char *end = std::strchr(line, '\n');
        if (end != nullptr) {
            *end = '\0';
        }
        if (std::strncmp(line, "key=", 4) == 0) {
            const char *value = line + 4;
            size_t length = std::strlen(value);
            if (length >= 2 && value[0] == '"' && value[length - 1] == '"') {
                ++value;
                length -= 2;
            }
            if (length > size - 1) {
                length = size - 1;
            }
            std::memcpy(key, value, length);
            key[length] = '\0';
            return true;
        }
        line = end != nullptr ? end + 1 : nullptr;
    }
    return false;
}

constexpr int kKeyBatch = 20;

// The library's read, with its check that the key came back.
bool LibraryReadKey(char *key) { return KOVACloudServiceGetApiKey(key, 0) == 0; }

// Against the bare read of the file.
void GetKeyBarePair(benchmark::State &state) {
    const KeyFileSandbox &sandbox = KeyFileSandbox::Get();
    sandbox.Apply();
    char key[kKeyBufferSize];
    if (!LibraryReadKey(key) || std::strcmp(key, kStoredKey) != 0) {
        // Reading the key file takes the run-as-root scope.
        state.SkipWithError("KOVACloudServiceGetApiKey did not return the stored key (it needs root)");
        return;
    }
    if (!BareReadKey(sandbox.keyFile().c_str(), key, sizeof key) || std::strcmp(key, kStoredKey) != 0) {
        state.SkipWithError("the bare read does not find the stored key");
        return;
    }
    Alternate(
        state, kKeyBatch, [&] { return LibraryReadKey(key); },
        [&] { return BareReadKey(sandbox.keyFile().c_str(), key, sizeof key); });
}

// Against the platform's key=value read alone, which the library is bound
// to call: what is left between the two is the library's own cost.
void GetKeyPlatformPair(benchmark::State &state) {
    const KeyFileSandbox &sandbox = KeyFileSandbox::Get();
    sandbox.Apply();
    char key[kKeyBufferSize];
    if (!LibraryReadKey(key) || std::strcmp(key, kStoredKey) != 0) {
        state.SkipWithError("KOVACloudServiceGetApiKey did not return the stored key (it needs root)");
        return;
    }
    const auto platformRead = [&] {
        return HLIBCFileGetKeyValue(sandbox.keyFile().c_str(), "key", key, sizeof key, 0) > 0;
    };
    if (!platformRead() || std::strcmp(key, kStoredKey) != 0) {
        state.SkipWithError("the platform's read does not find the stored key");
        return;
    }
    Alternate(
        state, kKeyBatch, [&] { return LibraryReadKey(key); }, platformRead);
}

}  // namespace

void RegisterKeyFileBenchmarks() {
    benchmark::RegisterBenchmark(names::kGetKeyBare, GetKeyBarePair)->MinTime(kMicroMinTime);
    benchmark::RegisterBenchmark(names::kGetKeyPlatform, GetKeyPlatformPair)->MinTime(kMicroMinTime);
}

}  // namespace kova::bench
