// SPDX-License-Identifier: MIT
// Checks that no block the library frees and no dead stack frame still holds the API key, through validation and
// registration against the test server.
//
// This program replaces free and realloc (operator delete ends in free). Each
// block is looked through for the keys in play before it goes back to glibc,
// and every freed block is cleared afterwards, so that a new block never
// starts with what an earlier owner left in it and a finding always belongs
// to the block's last owner.
//
// Whose free it is decides whether a finding counts. The call stack of the
// free is walked past the C and C++ runtimes (operator delete, the
// out-of-line members of std::string) to the first frame of another object:
//  - this program itself, where the library's code is linked: ours;
//  - jsoncpp, when it releases the storage of a document we own: ours too,
//    since the library must wipe its strings first;
//  - libcurl's curl_free: passed through, to the code that called it;
//  - jsoncpp's reader, for the temporaries it parses into, libcurl and the
//    TLS library, the platform's libraries: out of scope. They are other
//    projects' internals, whose temporaries the library cannot reach.
// Telling them apart by the freeing code rather than by who allocated the
// block keeps in scope the blocks that a dependency allocates and hands over
// to us (a parsed string, a std::string result), which are exactly the ones
// the library has to wipe.
//
// Each call also runs on a thread of its own whose stack starts zeroed, and
// that stack is looked through once the thread has ended: what is left there
// lies in dead frames. The program binds its symbols at load (-z now): the
// dynamic linker's lazy binding saves the vector registers on the stack,
// and with them whatever text a copy routine last moved, which no code of
// ours wrote there (CTest also sets LD_BIND_NOW, for the libraries).
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kovacloudservice.h"
#include "kovacore.h"
#include "support/api_sandbox.h"
#include "support/log_capture.h"
#include "support/secret_check.h"
#include "support/test_helpers.h"
#include "support/test_server.h"
#include "support/needs_root.h"

extern "C" {
void *__libc_malloc(std::size_t size);
void __libc_free(void *block);
}

namespace kova::test {
namespace {

constexpr std::size_t kKeySize = 1024;
constexpr char kStoredKey[] = "sk-stored-9b1f6e03c2d4a8";
constexpr char kIssuedKey[] = "sk-issued-57e0a3b9d1f2c6";

constexpr std::size_t kMaxFrames = 24;
constexpr std::size_t kMaxFindings = 16;
constexpr std::size_t kMaxSecrets = 4;
constexpr std::size_t kMaxSecretSize = 128;

// A freed block of ours that held a secret: the call stack of its free.
struct Finding {
    void *frames[kMaxFrames];
    int frameCount;
    std::size_t secret;
};

// The scan's state. Only the thread inside a window scans, and the
// allocator must not allocate: plain arrays, filled before the window opens.
char gSecrets[kMaxSecrets][kMaxSecretSize];
std::size_t gSecretLengths[kMaxSecrets];
std::size_t gSecretCount = 0;
Finding gFindings[kMaxFindings];
std::atomic<std::size_t> gFindingCount{0};
thread_local bool tScanning = false;
thread_local bool tInsideFree = false;
// Set while the set-up checks that a walk from inside free gets past it.
thread_local bool tProbing = false;
thread_local bool tWalkPassesFree = false;

bool EndsWithName(const char *path, const char *name) {
    if (path == nullptr)
        return false;
    const char *base = std::strrchr(path, '/');
    base = base == nullptr ? path : base + 1;
    return std::strncmp(base, name, std::strlen(name)) == 0;
}

enum class Owner { Runtime, Ours, Elsewhere };

const void *ProgramBase() {
    static const void *base = [] {
        Dl_info info{};
        ::dladdr(reinterpret_cast<void *>(&ProgramBase), &info);
        return info.dli_fbase;
    }();
    return base;
}

Owner OwnerOf(void *frame) {
    Dl_info info{};
    // The return address may be one past the call's last byte.
    if (::dladdr(static_cast<char *>(frame) - 1, &info) == 0) {
        return Owner::Elsewhere;
    }
    if (info.dli_fbase == ProgramBase()) {
        return Owner::Ours;
    }
    if (EndsWithName(info.dli_fname, "libc.so") || EndsWithName(info.dli_fname, "libstdc++.so") ||
        EndsWithName(info.dli_fname, "libgcc_s.so")) {
        return Owner::Runtime;
    }
    // libcurl's release of a block it handed out (an escaped value) is
    // freed on the caller's behalf.
    if (EndsWithName(info.dli_fname, "libcurl.so")) {
        const bool release = info.dli_sname != nullptr && std::strcmp(info.dli_sname, "curl_free") == 0;
        return release ? Owner::Runtime : Owner::Elsewhere;
    }
    if (EndsWithName(info.dli_fname, "libjsoncpp.so")) {
        const bool reader = info.dli_sname != nullptr && std::strncmp(info.dli_sname, "_ZN4Json6Reader", 15) == 0;
        return reader ? Owner::Elsewhere : Owner::Ours;
    }
    return Owner::Elsewhere;
}

// The first frame past this program's free and realloc.
int FreeingFrame(void *const *frames, int count) {
    int first = 0;
    for (int i = 0; i < count && i < 8; ++i) {
        Dl_info info{};
        if (::dladdr(static_cast<char *>(frames[i]) - 1, &info) == 0) {
            continue;
        }
        // By name as well as by address: on 32-bit ARM a pointer to a Thumb
        // function carries the instruction set in its low bit, and the
        // symbol's address may not.
        const bool byAddress = info.dli_saddr == reinterpret_cast<void *>(&::free) ||
                               info.dli_saddr == reinterpret_cast<void *>(&::realloc);
        const bool byName = info.dli_sname != nullptr && (std::strcmp(info.dli_sname, "free") == 0 ||
                                                          std::strcmp(info.dli_sname, "realloc") == 0);
        if (byAddress || byName) {
            first = i + 1;
        }
    }
    return first;
}

void Scan(const void *block, std::size_t size) {
    for (std::size_t s = 0; s < gSecretCount; ++s) {
        if (::memmem(block, size, gSecrets[s], gSecretLengths[s]) == nullptr) {
            continue;
        }
        void *frames[kMaxFrames];
        const int count = ::backtrace(frames, static_cast<int>(kMaxFrames));
        Owner owner = Owner::Elsewhere;
        for (int i = FreeingFrame(frames, count); i < count; ++i) {
            owner = OwnerOf(frames[i]);
            if (owner != Owner::Runtime) {
                break;
            }
        }
        if (owner != Owner::Ours) {
            continue;
        }
        const std::size_t index = gFindingCount.fetch_add(1);
        if (index < kMaxFindings) {
            const int first = FreeingFrame(frames, count);
            std::memcpy(gFindings[index].frames, frames + first,
                        sizeof(void *) * static_cast<std::size_t>(count - first));
            gFindings[index].frameCount = count - first;
            gFindings[index].secret = s;
        }
    }
}

// Looks through a block that is about to be freed, then clears it.
void Release(void *block) {
    const std::size_t size = ::malloc_usable_size(block);
    if (tProbing && !tInsideFree) {
        tInsideFree = true;
        void *frames[kMaxFrames];
        const int count = ::backtrace(frames, static_cast<int>(kMaxFrames));
        const int first = FreeingFrame(frames, count);
        tWalkPassesFree = first > 0 && first < count;
        tInsideFree = false;
    }
    if (tScanning && !tInsideFree) {
        tInsideFree = true;
        Scan(block, size);
        tInsideFree = false;
    }
    ::explicit_bzero(block, size);
}

// backtrace loads its unwinder on first use, which allocates: done before
// any window opens.
[[maybe_unused]] const int gUnwinderLoaded = [] {
    void *frames[2];
    return ::backtrace(frames, 2);
}();

// Scans what the threads that Arm frees for secrets, until Close.
class ScanWindow {
public:
    // Copied into the scan's own arrays: a heap copy freed while the window
    // is open would be a finding of the test's own.
    explicit ScanWindow(std::initializer_list<const char *> secrets) {
        gSecretCount = 0;
        for (const char *secret : secrets) {
            const std::size_t length = std::strlen(secret);
            if (gSecretCount < kMaxSecrets && length > 0 && length < kMaxSecretSize) {
                std::memcpy(gSecrets[gSecretCount], secret, length);
                gSecretLengths[gSecretCount] = length;
                ++gSecretCount;
            }
        }
        gFindingCount = 0;
    }
    ~ScanWindow() { Close(); }
    ScanWindow(const ScanWindow &) = delete;
    ScanWindow &operator=(const ScanWindow &) = delete;

    // Starts and stops the scan on the calling thread; neither allocates or
    // takes stack beyond its own frame.
    static void Arm() { tScanning = true; }
    static void Disarm() { tScanning = false; }

    // One description per freed block that held a secret, each with the
    // call stack of its free.
    std::vector<std::string> Close() {
        tScanning = false;
        std::vector<std::string> found;
        const std::size_t count = std::min(gFindingCount.load(), kMaxFindings);
        for (std::size_t i = 0; i < count; ++i) {
            std::string text = "a block freed by the library still held secret " +
                               std::to_string(gFindings[i].secret) + ", freed from:";
            for (int f = 0; f < gFindings[i].frameCount; ++f) {
                Dl_info info{};
                ::dladdr(static_cast<char *>(gFindings[i].frames[f]) - 1, &info);
                text += "\n    ";
                text += info.dli_sname != nullptr ? info.dli_sname : "?";
                text += " in ";
                text += info.dli_fname != nullptr ? info.dli_fname : "?";
            }
            found.push_back(text);
        }
        if (gFindingCount.load() > kMaxFindings) {
            found.push_back("and more blocks");
        }
        gFindingCount = 0;
        return found;
    }
};

}  // namespace
}  // namespace kova::test

extern "C" {

void free(void *block) {
    if (block == nullptr) {
        return;
    }
    kova::test::Release(block);
    __libc_free(block);
}

// A new block each time, so that the old one passes through the scan: an
// in-place realloc would keep it, a moving one would free it unseen.
void *realloc(void *block, std::size_t size) {
    if (block == nullptr) {
        return __libc_malloc(size);
    }
    if (size == 0) {
        free(block);
        return nullptr;
    }
    void *grown = __libc_malloc(size);
    if (grown == nullptr) {
        return nullptr;
    }
    std::memcpy(grown, block, std::min(size, ::malloc_usable_size(block)));
    free(block);
    return grown;
}

}  // extern "C"

namespace kova::test {
namespace {

constexpr std::size_t kThreadStackSize = std::size_t{1} << 20;

// Where secret lies in size bytes from block, up to a few places.
std::vector<std::size_t> Places(const char *block, std::size_t size, const std::string &secret) {
    std::vector<std::size_t> places;
    for (std::size_t at = 0; at < size && places.size() < 4;) {
        const void *hit = ::memmem(block + at, size - at, secret.data(), secret.size());
        if (hit == nullptr)
            break;
        places.push_back(static_cast<std::size_t>(static_cast<const char *>(hit) - block));
        at = places.back() + 1;
    }
    return places;
}

enum class Look { FreedBlocks, DeadStack };

// Runs call on a new thread with a zeroed stack of its own and looks through
// what the thread frees meanwhile, or its stack once it has ended: one
// description per finding. Not both in one run: walking the call stack of a
// free writes over the dead frames below it.
std::vector<std::string> RunOnCleanStack(const std::function<void()> &call, Look look) {
    ScanWindow window({kStoredKey, kIssuedKey});
    void *stack = ::mmap(nullptr, kThreadStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED)
        throw std::runtime_error("cannot map a thread stack");
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack, kThreadStackSize);
    pthread_t thread;
    std::pair<const std::function<void()> *, Look> job{&call, look};
    // Nothing but the call runs on the thread, so that no later frame
    // overwrites what the call's frames left.
    const int started = ::pthread_create(
        &thread, &attributes,
        [](void *argument) -> void * {
            const auto *running = static_cast<const std::pair<const std::function<void()> *, Look> *>(argument);
            if (running->second == Look::FreedBlocks) {
                ScanWindow::Arm();
            }
            (*running->first)();
            ScanWindow::Disarm();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (started != 0 || ::pthread_join(thread, nullptr) != 0) {
        ::munmap(stack, kThreadStackSize);
        throw std::runtime_error("cannot run the call on its own thread");
    }
    std::vector<std::string> found = window.Close();
    for (const std::string secret : {kStoredKey, kIssuedKey}) {
        for (const std::size_t place : Places(static_cast<const char *>(stack), kThreadStackSize, secret)) {
            found.push_back("a dead stack frame still holds a secret of " + std::to_string(secret.size()) +
                            " bytes, " + std::to_string(kThreadStackSize - place) + " bytes below the top");
        }
    }
    ::munmap(stack, kThreadStackSize);
    return found;
}

// Whether backtrace, called inside this program's free, walks past free to
// the code that freed the block. Where it cannot (32-bit ARM's unwinder
// stops there), no freed block can be traced to the code that freed it.
[[gnu::noinline]] bool WalkFromFreeReachesTheCaller() {
    void *volatile block = std::malloc(16);
    // Through a pointer, so that the free of this file is called rather than
    // inlined, as it is for the library's code.
    void (*volatile release)(void *) = &::free;
    tProbing = true;
    release(block);
    tProbing = false;
    return tWalkPassesFree;
}

class FreedMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        KOVA_SKIP_UNLESS_ROOT();
        if (!WalkFromFreeReachesTheCaller()) {
            GTEST_SKIP() << "backtrace cannot walk this program's stack here, so a freed block cannot be traced "
                            "to the code that freed it";
        }
        sandbox_.root().WriteFile("usr/kova/bin/veviredar", "#!/bin/sh\nexit 0\n", 0755);
    }

    ApiSandbox sandbox_;
};

// A request record for the sender whose form carries the stored key.
class KeyRequest {
public:
    explicit KeyRequest(const std::string &host) : host_(host), params_(HLIBCSzHashAlloc(1024)) {
        const std::pair<const char *, const char *> fields[] = {
            {"action", "validate"}, {"serial", "KX21SN000123"},   {"token", "0123456789abcdef0123456789abcdef"},
            {"model", "KX-2100"},   {"mac", "02:11:22:33:44:55"}, {"key", kStoredKey}};
        for (const auto &[name, value] : fields) {
            if (params_ == nullptr || HLIBCSzHashSetValue(&params_, name, value) != 0)
                throw std::runtime_error("cannot fill the request's parameters");
        }
        request_.szHost = host_.c_str();
        request_.szPath = "api.php";
        request_.pParams = params_;
    }
    ~KeyRequest() { HLIBCSzHashFree(params_); }
    KeyRequest(const KeyRequest &) = delete;
    KeyRequest &operator=(const KeyRequest &) = delete;

    // One send and the release of its response, as the exchange makes them.
    void Send() const {
        CloudHttpsResponse response{};
        KOVACloudServiceHttpsRequestSend(&request_, &response);
        KOVACloudServiceHttpsResponseFree(&response);
    }

private:
    std::string host_;
    SzHash *params_;
    CloudHttpsRequest request_{};
};

// Every path on which the key or an answer carrying one passes through the
// library: the form body, the escaped values, the received bytes, the body
// copy, the parsed document, the issued key, and the log texts. The send on
// its own as well: inside an exchange, the frames of the parse that follows
// it overwrite the sender's dead frame, and with it a form body left there.
TEST_F(FreedMemoryTest, NoFreedBlockAndNoDeadFrameHoldsAKey) {
    const std::string issued = kIssuedKey;
    const std::string issuing = R"({"errno":6,"errmsg":"replaced","key":")" + issued + "\"}";
    const KeyRequest request(sandbox_.server().host());
    const struct {
        const char *what;
        bool stored;
        std::string answer;
        std::function<void(char *)> call;
    } paths[] = {
        {"validation accepted", true, R"({"errno":0})", [](char *k) { KOVACloudServiceValidateApiKey(k); }},
        {"validation rejected by an answer with a key", true, issuing,
         [](char *k) { KOVACloudServiceValidateApiKey(k); }},
        {"validation without a verdict, styled answer logged", true, R"({"key":")" + issued + "\"}",
         [](char *k) { KOVACloudServiceValidateApiKey(k); }},
        {"validation of an unparsable answer, raw answer logged", true, R"({"key":")" + issued + "\",",
         [](char *k) { KOVACloudServiceValidateApiKey(k); }},
        {"registration replacing a rejected key", true, issuing,
         [](char *k) { KOVACloudServiceRegisterApiKey(k); }},
        {"registration without a stored key", false, issuing, [](char *k) { KOVACloudServiceRegisterApiKey(k); }},
        {"reading with registration", false, issuing, [](char *k) { KOVACloudServiceGetApiKey(k, 1); }},
        {"removal of a rejected key", true, issuing, [](char *) { KOVACloudServiceRemoveApiKey(0); }},
        {"a send of a form with the key", false, issuing, [&request](char *) { request.Send(); }},
    };
    for (const auto &path : paths) {
        for (const Look look : {Look::FreedBlocks, Look::DeadStack}) {
            SCOPED_TRACE(std::string(path.what) + (look == Look::FreedBlocks ? ", freed blocks" : ", dead stack"));
            if (path.stored) {
                sandbox_.StoreKey(kStoredKey);
            } else {
                sandbox_.root().Remove("etc/application_key.conf");
            }
            sandbox_.server().Reset();
            sandbox_.server().SetAnswer(Body(path.answer));
            LogCapture log;
            // The caller's buffer holds the key by right: it stays off the
            // scanned stack.
            static char key[kKeySize];
            for (const std::string &finding : RunOnCleanStack([&path] { path.call(key); }, look)) {
                ADD_FAILURE() << finding;
            }
            ExpectNoLogLineContains(log, {kStoredKey, kIssuedKey});
            EXPECT_GT(sandbox_.server().Requests().size(), 0u);
        }
    }
}

}  // namespace
}  // namespace kova::test
