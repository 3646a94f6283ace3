// SPDX-License-Identifier: MIT
// Fails each heap allocation of every exported operation in turn and checks that the call fails soundly.
//
// For every operation the sweep first counts the allocations one call makes
// on the calling thread, then repeats the call with the 1st, 2nd, ... of them
// failing. After each call: the process is alive, no block leaked, no
// descriptor was left open, neither the lock mutex nor the key file's lock is
// held, the ids are as before, and the result, gErrorCode, caller buffer and
// key file are one of the outcomes the operation may report. One more call
// without a fault must then succeed again.
//
// The program replaces the C allocator (support/allocation_fault.cpp), so it
// does not link the common test support: its syslog capture and platform
// recorder allocate on the library's thread and would be failed in its place.
// The platform calls go straight to the stand-ins, whose own allocations fail
// like the library's.
#undef _FORTIFY_SOURCE  // the fortified syslog is an inline wrapper we could not define over

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "connection_share.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "kovasdk.h"
#include "support/allocation_fault.h"
#include "support/api_sandbox.h"
#include "support/call_invariants.h"
#include "support/needs_root.h"
#include "support/operation_catalogue.h"

// ---------------------------------------------------------------------------
// A syslog that never allocates: it formats into a stack buffer, counts the
// line and remembers whether it held the secret the test watches for.

namespace {

// The keys of the catalogue's operations, the stored and the issued one,
// held without the heap; empty while no test watches.
constexpr std::size_t kSecretSize = 2048;
char gWatchedSecrets[2][kSecretSize] = {};
std::atomic<bool> gSecretLogged{false};
std::atomic<long> gLogLines{0};

void RecordLine(const char *format, va_list args) {
    char line[8192];
    std::vsnprintf(line, sizeof line, format, args);
    gLogLines.fetch_add(1, std::memory_order_relaxed);
    for (const char *secret : gWatchedSecrets) {
        if (secret[0] != '\0' && std::strstr(line, secret) != nullptr) {
            gSecretLogged = true;
        }
    }
    if (std::getenv("KOVA_TEST_SYSLOG_ECHO") != nullptr) {
        std::fprintf(stderr, "[syslog] %s\n", line);
    }
}

}  // namespace

extern "C" {
void __syslog_chk(int priority, int flag, const char *format, ...);
void __vsyslog_chk(int priority, int flag, const char *format, va_list args);

void syslog(int /*priority*/, const char *format, ...) {
    va_list args;
    va_start(args, format);
    RecordLine(format, args);
    va_end(args);
}
void vsyslog(int /*priority*/, const char *format, va_list args) { RecordLine(format, args); }
void __syslog_chk(int /*priority*/, int /*flag*/, const char *format, ...) {
    va_list args;
    va_start(args, format);
    RecordLine(format, args);
    va_end(args);
}
void __vsyslog_chk(int /*priority*/, int /*flag*/, const char *format, va_list args) { RecordLine(format, args); }
void openlog(const char * /*ident*/, int /*option*/, int /*facility*/) {}
void closelog(void) {}
}  // extern "C"

namespace kova::test {
namespace {

constexpr const char *kStoredKey = kCatalogueStoredKey;
constexpr const char *kIssuedKey = kCatalogueIssuedKey;
constexpr char kPlaintext[] = "twenty bytes of text";

using Outcome = OperationOutcome;

// What the sweep allows of one operation of the catalogue.
struct Operation {
    std::string name;  // the operation's name in the catalogue
    // Empty when the outcome is one the operation may report; else why not.
    std::function<std::string(ApiSandbox &, const Outcome &)> judge;
    // The outcome of a call without a fault, for the recovery check.
    std::function<std::string(ApiSandbox &, const Outcome &)> judgeClean;

    const CatalogueOperation &operation() const { return CatalogueEntry(name); }
};

std::string Describe(const Outcome &outcome) {
    return "result " + std::to_string(outcome.result) + ", code " + std::to_string(outcome.code) + ", text \"" +
           outcome.Text() + "\"";
}

bool OneOf(int value, std::initializer_list<int> allowed) {
    for (const int candidate : allowed) {
        if (candidate == value) {
            return true;
        }
    }
    return false;
}

// The key file holds exactly the entry for key.
bool Holds(ApiSandbox &sandbox, const std::string &key) { return sandbox.KeyFileText() == KeyLine(key); }

// The key file holds no entry: absent, or empty as the lock leaves it.
bool HoldsNothing(ApiSandbox &sandbox) {
    const std::optional<std::string> text = sandbox.KeyFileText();
    return !text || text->empty();
}

// The token part of HovtokenGetToken's serial/token text.
std::string TokenOf(const Outcome &outcome) {
    const std::string text = outcome.Text();
    const std::size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

std::vector<Operation> Operations() {
    std::vector<Operation> operations;

    operations.push_back({"GetMd5String",
                          [](ApiSandbox &, const Outcome &o) {
                              return o.result == 0 || (o.result == -1 && o.Text().empty()) ? "" : "unexpected";
                          },
                          [](ApiSandbox &, const Outcome &o) {
                              return o.result == 0 && o.Text().size() == 32 ? "" : "no digest";
                          }});

    operations.push_back(
        {"HovtokenVerifyToken",
         [](ApiSandbox &, const Outcome &o) { return o.result == 0 || o.result == 1 ? "" : "not 0/1"; },
         [](ApiSandbox &, const Outcome &o) { return o.result == 1 ? "" : "token not verified"; }});

    operations.push_back({"HovtokenGetToken",
                          [](ApiSandbox &, const Outcome &o) {
                              return (o.result == 0 && TokenOf(o).size() == 32) ||
                                             (o.result == -1 && TokenOf(o) == "untouched")
                                         ? ""
                                         : "unexpected";
                          },
                          [](ApiSandbox &, const Outcome &o) { return o.result == 0 ? "" : "no token"; }});

    operations.push_back({"DataCryptoEncrypt",
                          [](ApiSandbox &, const Outcome &o) {
                              // Either refused, or the one right ciphertext.
                              return o.result == -1 || o.result == 32
                                         ? ""
                                         : "a partial ciphertext reported as a result";
                          },
                          [](ApiSandbox &, const Outcome &o) { return o.result == 32 ? "" : "not encrypted"; }});

    operations.push_back({"DataCryptoDecrypt",
                          [](ApiSandbox &, const Outcome &o) {
                              return o.result == -1 || (o.result == 20 && o.Text() == kPlaintext)
                                         ? ""
                                         : "a partial plaintext reported as a result";
                          },
                          [](ApiSandbox &, const Outcome &o) {
                              return o.result == 20 && o.Text() == kPlaintext ? "" : "not decrypted";
                          }});

    operations.push_back({"LockUnlock", [](ApiSandbox &, const Outcome &) { return std::string(); },
                          [](ApiSandbox &, const Outcome &o) { return o.result == 0 ? "" : "not locked"; }});

    operations.push_back(
        {"HttpsRequestSend",
         [](ApiSandbox &, const Outcome &o) {
             if (o.result == -1 && o.code == 0 && o.Text().empty()) {
                 return std::string();
             }
             // A completed transfer whose body copy failed has no body.
             if (o.result == 0 && o.code == 200 && (o.Text() == "{\"errno\":0}" || o.Text().empty())) {
                 return std::string();
             }
             return std::string("unexpected");
         },
         [](ApiSandbox &, const Outcome &o) {
             return o.result == 0 && o.code == 200 && o.Text() == "{\"errno\":0}" ? "" : "no answer";
         }});

    operations.push_back({"ValidateApiKey",
                          [](ApiSandbox &sandbox, const Outcome &o) {
                              if (!Holds(sandbox, kStoredKey)) {
                                  return std::string("the key file changed");
                              }
                              // A key that could not be read is reported missing; without a
                              // verdict from the server the key counts as valid.
                              if (o.result == -1 && o.code == CLOUD_ERR_NO_KEY && o.Text().empty()) {
                                  return std::string();
                              }
                              // Out of memory before the read leaves the buffer empty.
                              if (o.result == 0 && (o.Text() == kStoredKey || o.Text().empty()) &&
                                  OneOf(o.code, {CLOUD_ERR_NONE, CLOUD_ERR_SEND, CLOUD_ERR_DEVICE_INFO,
                                                 CLOUD_ERR_HTTP_STATUS, CLOUD_ERR_RESPONSE, CLOUD_ERR_UNKNOWN})) {
                                  return std::string();
                              }
                              return std::string("unexpected");
                          },
                          [](ApiSandbox &, const Outcome &o) {
                              return o.result == 0 && o.code == CLOUD_ERR_NONE && o.Text() == kStoredKey
                                         ? ""
                                         : "not validated";
                          }});

    operations.push_back(
        {"RegisterApiKeyWithoutStoredKey",
         [](ApiSandbox &sandbox, const Outcome &o) {
             if (o.result == 0) {
                 return o.code == CLOUD_ERR_NONE && o.Text() == kIssuedKey && Holds(sandbox, kIssuedKey)
                            ? std::string()
                            : std::string("success without the issued key stored");
             }
             if (!HoldsNothing(sandbox)) {
                 return std::string("a failed registration changed the key file");
             }
             return OneOf(o.code, {CLOUD_ERR_SEND, CLOUD_ERR_DEVICE_INFO, CLOUD_ERR_HTTP_STATUS,
                                   CLOUD_ERR_RESPONSE, CLOUD_ERR_LOCK, CLOUD_ERR_KEY_STORE, CLOUD_ERR_UNKNOWN})
                        ? std::string()
                        : std::string("a failure without a failure code");
         },
         [](ApiSandbox &sandbox, const Outcome &o) {
             return o.result == 0 && Holds(sandbox, kIssuedKey) ? "" : "not registered";
         }});

    operations.push_back({"RegisterApiKeyReplacingRejectedKey",
                          [](ApiSandbox &sandbox, const Outcome &o) {
                              if (o.result == 0 && o.code == CLOUD_ERR_NONE) {
                                  // Either the new key, or the old one kept because the
                                  // validation exchange gave no verdict.
                                  if ((o.Text() == kIssuedKey && Holds(sandbox, kIssuedKey)) ||
                                      (o.Text() == kStoredKey && Holds(sandbox, kStoredKey))) {
                                      return std::string();
                                  }
                                  return std::string("success with a key that is not the one stored");
                              }
                              if (o.result == -1 && Holds(sandbox, kStoredKey) && o.code != CLOUD_ERR_NONE) {
                                  return std::string();
                              }
                              return std::string("unexpected");
                          },
                          [](ApiSandbox &sandbox, const Outcome &o) {
                              return o.result == 0 && Holds(sandbox, kIssuedKey) ? "" : "not replaced";
                          }});

    operations.push_back({"GetApiKeyRegisteringOne",
                          [](ApiSandbox &sandbox, const Outcome &o) {
                              if (o.result == 0) {
                                  return o.code == CLOUD_ERR_NONE && o.Text() == kIssuedKey &&
                                                 Holds(sandbox, kIssuedKey)
                                             ? std::string()
                                             : std::string("a key handed out that is not stored");
                              }
                              return o.Text().empty() && o.code != CLOUD_ERR_NONE && HoldsNothing(sandbox)
                                         ? std::string()
                                         : std::string("a failure with a key or a changed key file");
                          },
                          [](ApiSandbox &sandbox, const Outcome &o) {
                              return o.result == 0 && Holds(sandbox, kIssuedKey) ? "" : "no key";
                          }});

    operations.push_back(
        {"GetApiKeyStored",
         [](ApiSandbox &sandbox, const Outcome &o) {
             if (!Holds(sandbox, kStoredKey)) {
                 return std::string("the key file changed");
             }
             if (o.result == 0 && o.code == CLOUD_ERR_NONE && o.Text() == kStoredKey) {
                 return std::string();
             }
             return o.result == -1 && o.Text().empty() && o.code != CLOUD_ERR_NONE ? std::string()
                                                                                   : std::string("unexpected");
         },
         [](ApiSandbox &, const Outcome &o) { return o.result == 0 && o.Text() == kStoredKey ? "" : "no key"; }});

    operations.push_back(
        {"RemoveApiKeyForced",
         [](ApiSandbox &sandbox, const Outcome &) {
             return Holds(sandbox, kStoredKey) || HoldsNothing(sandbox) ? "" : "the key file was damaged";
         },
         [](ApiSandbox &sandbox, const Outcome &) { return HoldsNothing(sandbox) ? "" : "not removed"; }});

    operations.push_back(
        {"RemoveApiKeyRejected",
         [](ApiSandbox &sandbox, const Outcome &) {
             return Holds(sandbox, kStoredKey) || HoldsNothing(sandbox) ? "" : "the key file was damaged";
         },
         [](ApiSandbox &sandbox, const Outcome &) { return HoldsNothing(sandbox) ? "" : "not removed"; }});

    operations.push_back(
        {"ActionHandlerSigningOut",
         [](ApiSandbox &sandbox, const Outcome &) {
             return Holds(sandbox, kStoredKey) || HoldsNothing(sandbox) ? "" : "the key file was damaged";
         },
         [](ApiSandbox &sandbox, const Outcome &) { return HoldsNothing(sandbox) ? "" : "not signed out"; }});

    return operations;
}

// The allocation numbers to fail: all of them, unless the call makes more
// than the budget, in which case the first and last third of the budget are
// taken whole (where the library's own set-up and answer handling run) and
// the rest spread evenly over the middle (the TLS handshake). Setting
// KOVA_ALLOCATION_SWEEP=all in the environment takes every one.
std::vector<std::int64_t> AllocationsToFail(std::int64_t total) {
    constexpr std::int64_t kBudget = 1000;
    const char *mode = std::getenv("KOVA_ALLOCATION_SWEEP");
    std::vector<std::int64_t> picks;
    if (total <= kBudget || (mode != nullptr && std::strcmp(mode, "all") == 0)) {
        for (std::int64_t n = 1; n <= total; ++n) {
            picks.push_back(n);
        }
        return picks;
    }
    const std::int64_t edge = kBudget / 3;
    std::set<std::int64_t> chosen;
    for (std::int64_t n = 1; n <= edge; ++n) {
        chosen.insert(n);
        chosen.insert(total - edge + n);
    }
    const std::int64_t middle = total - 2 * edge;
    const std::int64_t spread = kBudget - 2 * edge;
    for (std::int64_t i = 0; i < spread; ++i) {
        chosen.insert(edge + 1 + i * middle / spread);
    }
    return std::vector<std::int64_t>(chosen.begin(), chosen.end());
}

// The live-block count with this thread's OpenSSL state released: a failed
// step leaves its error text in the thread's bounded error queue, which
// OpenSSL keeps for reuse and frees only when the thread stops, so it is no
// leak of the call. The state is made again on the thread's next use. The
// kept connection of validations is closed first: every call is counted
// from a process without one, and what the call keeps for the next is
// released before the count, so that a block the share loses still counts.
std::int64_t SettledLiveAllocations() {
    CloseKeptConnections();
    OPENSSL_thread_stop();
    return LiveAllocations();
}

void PrintTo(const Operation &operation, std::ostream *out) { *out << operation.name; }

class AllocationSweepTest : public ::testing::TestWithParam<Operation> {
protected:
    void SetUp() override {
        InstallAccountTool(sandbox_);
        scratch_ = sandbox_.root().Path("etc/lock-probe");
        std::snprintf(gWatchedSecrets[0], kSecretSize, "%s", kStoredKey);
        std::snprintf(gWatchedSecrets[1], kSecretSize, "%s", kIssuedKey);
    }
    void TearDown() override {
        gWatchedSecrets[0][0] = '\0';
        gWatchedSecrets[1][0] = '\0';
    }

    // Everything but the outcome that one call must leave as it found it. The
    // leak count comes first, before the checks allocate.
    std::string CheckInvariants(std::int64_t liveBefore, const CallInvariants &invariants) {
        std::string problems;
        const std::int64_t leaked = SettledLiveAllocations() - liveBefore;
        if (leaked != 0) {
            problems += std::to_string(leaked) + " block(s) leaked; ";
        }
        std::vector<std::string> secretFindings;
        if (gSecretLogged.exchange(false)) {
            secretFindings.emplace_back("a log line holds the key");
        }
        return problems + invariants.Broken(secretFindings);
    }

    ApiSandbox sandbox_;
    std::string scratch_;
};

TEST_P(AllocationSweepTest, EveryFailedAllocationEndsInASoundOutcome) {
    const Operation &expectations = GetParam();
    const CatalogueOperation &operation = expectations.operation();
    if (operation.needsRoot) {
        KOVA_SKIP_UNLESS_ROOT();
    }

    // Clean calls first: the process-wide set-up of OpenSSL, libcurl and the
    // certificate store happens once, and is not what is swept.
    for (int warmUp = 0; warmUp < 2; ++warmUp) {
        operation.prepare(sandbox_);
        const Outcome outcome = operation.call();
        ASSERT_EQ(expectations.judgeClean(sandbox_, outcome), "") << Describe(outcome);
    }

    operation.prepare(sandbox_);
    std::optional<CallInvariants> invariants(std::in_place, sandbox_.keyFile(), scratch_);
    std::int64_t liveBefore = SettledLiveAllocations();
    AllocationWindow census;
    {
        AllocationFailure counting(0);
        const Outcome outcome = operation.call();
        census = counting.Finish();
        ASSERT_EQ(expectations.judgeClean(sandbox_, outcome), "") << Describe(outcome);
    }
    ASSERT_EQ(CheckInvariants(liveBefore, *invariants), "") << "a call without a fault";

    const std::vector<std::int64_t> picks = AllocationsToFail(census.allocations);
    int unsound = 0;
    std::int64_t reached = 0;
    for (const std::int64_t nth : picks) {
        operation.prepare(sandbox_);
        invariants.emplace(sandbox_.keyFile(), scratch_);
        gSecretLogged = false;
        Outcome outcome;
        liveBefore = SettledLiveAllocations();
        AllocationWindow window;
        {
            AllocationFailure fault(nth);
            outcome = operation.call();
            window = fault.Finish();
        }
        reached += window.failed ? 1 : 0;
        const std::string problems =
            expectations.judge(sandbox_, outcome) + CheckInvariants(liveBefore, *invariants);
        if (!problems.empty()) {
            ++unsound;
            // Enough to act on without burying the report.
            if (unsound <= 20) {
                ADD_FAILURE() << operation.name << ": allocation " << nth << " of " << census.allocations
                              << " failed: " << problems << " (" << Describe(outcome) << ")";
            }
        }
    }
    EXPECT_EQ(unsound, 0) << "unsound outcomes in all";

    operation.prepare(sandbox_);
    const Outcome recovered = operation.call();
    EXPECT_EQ(expectations.judgeClean(sandbox_, recovered), "") << "after the sweep: " << Describe(recovered);

    std::printf("[ sweep    ] %s: %lld allocations a call, %zu failed in turn (%lld reached), %d unsound\n",
                operation.name.c_str(), static_cast<long long>(census.allocations), picks.size(),
                static_cast<long long>(reached), unsound);
}

INSTANTIATE_TEST_SUITE_P(ExportedOperations, AllocationSweepTest, ::testing::ValuesIn(Operations()),
                         [](const ::testing::TestParamInfo<Operation> &param) { return param.param.name; });

}  // namespace
}  // namespace kova::test
