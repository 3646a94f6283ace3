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
// The sweep judges our code. When blocks outlive a failed call, the attempt is
// replayed in a copy of the process made just before it, with the allocation
// stack of every block recorded: a block of our code fails the sweep; one that
// a dependency lost on its own failure path (allocated inside the same call
// into libcurl, OpenSSL or jsoncpp as the failed allocation) is counted apart,
// with its stack, when the reviewed list below names it, and fails until then.
//
// The program replaces the C allocator (support/allocation_fault.cpp), so it
// does not link the common test support: its syslog capture and platform
// recorder allocate on the library's thread and would be failed in its place.
// The platform calls go straight to the stand-ins, whose own allocations fail
// like the library's.
#undef _FORTIFY_SOURCE  // the fortified syslog is an inline wrapper we could not define over

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include <utility>
#include <vector>

#include "connection_share.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "kovasdk.h"
#include "api_key.h"
#include "support/allocation_fault.h"
#include "support/api_sandbox.h"
#include "support/call_invariants.h"
#include "support/needs_root.h"
#include "support/leak_attribution.h"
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
    // The call itself; by default the catalogue's entry of that name.
    std::optional<CatalogueOperation> own = std::nullopt;

    const CatalogueOperation &operation() const { return own ? *own : CatalogueEntry(name); }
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
    const std::int64_t kBudget = 1000;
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

// Blocks that a dependency loses on its own failure path when an allocation
// inside it fails, each seen in a sweep and read in the dependency's source.
// They are the dependency's to mend, not ours to work around; a sweep counts
// them apart and prints their stacks. A loss that is the dependency's but not
// listed here still fails, with its stack, until it has been reviewed.
const std::vector<KnownDependencyLeak> &KnownDependencyLeaks() {
    static const std::vector<KnownDependencyLeak> known = {
        // A failed allocation inside SSL_CTX_new_ex (libcurl's connect) leaves
        // the context half made; the handshake that libcurl still completes
        // then fetches the key exchange anew (EVP_PKEY_derive_init_ex, which
        // on x86-64 calls EVP_KEYEXCH_fetch, inlined on arm64), and OpenSSL's
        // method store keeps two more entries in its fetch cache
        // (OPENSSL_LH_insert) for good. They are OpenSSL's, freed at its
        // clean-up, and grow once.
        {"libcrypto.so.3", "EVP_PKEY_derive_init_ex",
         "OpenSSL 3.0.22-1~deb12u2, libcurl 7.88.1-10+deb12u15 (Debian 12; amd64, arm64)"},
    };
    return known;
}

std::string Versions() {
    return std::string(OpenSSL_version(OPENSSL_VERSION)) + ", libcurl " +
           curl_version_info(CURLVERSION_NOW)->version;
}

// Why the blocks that one failed allocation left behind fail the sweep (no
// reason when they do not), with the blocks that are a dependency's own,
// listed loss counted and their stacks.
struct LeakVerdict {
    std::string why;
    int dependencyLeaks = 0;
    std::vector<std::string> stacks;

    // One string through a pipe: the count, then NUL-separated texts.
    std::string Serialized() const {
        std::string text = std::to_string(dependencyLeaks) + '\0' + why;
        for (const std::string &stack : stacks) {
            text += '\0' + stack;
        }
        return text;
    }
    static LeakVerdict Parse(const std::string &text) {
        LeakVerdict verdict;
        std::vector<std::string> fields;
        std::size_t begin = 0;
        for (std::size_t end; (end = text.find('\0', begin)) != std::string::npos; begin = end + 1) {
            fields.push_back(text.substr(begin, end - begin));
        }
        fields.push_back(text.substr(begin));
        if (fields.size() < 2) {
            verdict.why = "the replay of a leak gave no verdict; ";
            return verdict;
        }
        verdict.dependencyLeaks = std::atoi(fields[0].c_str());
        verdict.why = fields[1];
        verdict.stacks.assign(fields.begin() + 2, fields.end());
        return verdict;
    }
};

// A copy of the process, made just before an allocation is failed and kept
// waiting, in which the attempt can be replayed from the very same state. A
// dependency may grow a cache once on a failure (a lookup table filled
// again), so a replay in this process, after the first attempt, could no
// longer see the blocks that the first one left behind.
class Checkpoint {
public:
    explicit Checkpoint(const std::function<std::string()> &replay) {
        int command[2];
        int result[2];
        if (pipe2(command, O_CLOEXEC) != 0) {
            return;
        }
        if (pipe2(result, O_CLOEXEC) != 0) {
            close(command[0]);
            close(command[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(command[1]);
            close(result[0]);
            char order = 0;
            if (read(command[0], &order, 1) == 1) {
                const std::string text = replay();
                WriteAll(result[1], text);
            }
            _exit(0);
        }
        close(command[0]);
        close(result[1]);
        if (pid_ < 0) {
            close(command[1]);
            close(result[0]);
            return;
        }
        command_ = command[1];
        result_ = result[0];
    }
    ~Checkpoint() {
        CloseCommand();
        if (result_ >= 0) {
            close(result_);
        }
        if (pid_ > 0) {
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    Checkpoint(const Checkpoint &) = delete;
    Checkpoint &operator=(const Checkpoint &) = delete;

    // The copy's replay, serialized; empty when the copy could not be made or ended early.
    std::string Replay() {
        std::string text;
        if (command_ < 0 || write(command_, "r", 1) != 1) {
            return text;
        }
        CloseCommand();
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(result_, buffer, sizeof buffer);
            if (got > 0) {
                text.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                break;
            }
        }
        return text;
    }

private:
    static void WriteAll(int fd, const std::string &text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t put = write(fd, text.data() + done, text.size() - done);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                return;
            }
            done += static_cast<std::size_t>(put);
        }
    }
    void CloseCommand() {
        if (command_ >= 0) {
            close(command_);
            command_ = -1;
        }
    }

    pid_t pid_ = -1;
    int command_ = -1;
    int result_ = -1;
};

// What the sweep of one operation found.
struct SweepReport {
    std::int64_t allocations = 0;  // a clean call's allocations on its thread
    std::size_t failedInTurn = 0;
    std::int64_t reached = 0;
    int unsound = 0;
    // Blocks lost inside a dependency on its own failure path, listed as known.
    int dependencyLeaks = 0;
    std::vector<std::string> problems;  // the first of them, each a line
    std::set<std::string> dependencyStacks;
};

class AllocationSweep {
public:
    AllocationSweep(const Operation &expectations, ApiSandbox &sandbox, std::string scratch)
        : expectations_(expectations),
          operation_(expectations.operation()),
          sandbox_(sandbox),
          scratch_(std::move(scratch)) {}

    // Warms the process up, counts one clean call's allocations, then fails
    // each chosen one in turn. Fatal problems of the clean calls end it early,
    // with them in the report.
    SweepReport Run() {
        SweepReport report;
        // Clean calls first: the process-wide set-up of OpenSSL, libcurl and
        // the certificate store happens once, and is not what is swept.
        for (int warmUp = 0; warmUp < 2; ++warmUp) {
            operation_.prepare(sandbox_);
            const Outcome outcome = operation_.call();
            if (const std::string why = expectations_.judgeClean(sandbox_, outcome); !why.empty()) {
                report.problems.push_back("a clean call: " + why + " (" + Describe(outcome) + ")");
                ++report.unsound;
                return report;
            }
        }

        operation_.prepare(sandbox_);
        {
            const CallInvariants invariants(sandbox_.keyFile(), scratch_);
            const std::int64_t liveBefore = SettledLiveAllocations();
            AllocationFailure counting(0);
            const Outcome outcome = operation_.call();
            report.allocations = counting.Finish().allocations;
            const std::int64_t leaked = SettledLiveAllocations() - liveBefore;
            std::string problems = expectations_.judgeClean(sandbox_, outcome) + Broken(invariants);
            if (leaked != 0) {
                problems += std::to_string(leaked) + " block(s) leaked; ";
            }
            if (!problems.empty()) {
                report.problems.push_back("a call without a fault: " + problems);
                ++report.unsound;
                return report;
            }
        }

        const std::vector<std::int64_t> picks = AllocationsToFail(report.allocations);
        report.failedInTurn = picks.size();
        for (const std::int64_t nth : picks) {
            operation_.prepare(sandbox_);
            Checkpoint checkpoint([this, nth] { return ReplayLeak(nth).Serialized(); });
            const CallInvariants invariants(sandbox_.keyFile(), scratch_);
            gSecretLogged = false;
            Outcome outcome;
            const std::int64_t liveBefore = SettledLiveAllocations();
            AllocationWindow window;
            {
                AllocationFailure fault(nth);
                outcome = operation_.call();
                window = fault.Finish();
            }
            // The leak count comes first, before the checks allocate.
            const std::int64_t leaked = SettledLiveAllocations() - liveBefore;
            report.reached += window.failed ? 1 : 0;
            std::string problems = expectations_.judge(sandbox_, outcome) + Broken(invariants);
            if (leaked != 0) {
                problems += JudgeLeak(LeakVerdict::Parse(checkpoint.Replay()), report);
            }
            if (!problems.empty()) {
                ++report.unsound;
                // Enough to act on without burying the report.
                if (report.problems.size() < 20) {
                    report.problems.push_back(operation_.name + ": allocation " + std::to_string(nth) + " of " +
                                              std::to_string(report.allocations) + " failed: " + problems + " (" +
                                              Describe(outcome) + ")");
                }
            }
        }

        operation_.prepare(sandbox_);
        const Outcome recovered = operation_.call();
        if (const std::string why = expectations_.judgeClean(sandbox_, recovered); !why.empty()) {
            ++report.unsound;
            report.problems.push_back("after the sweep: " + why + " (" + Describe(recovered) + ")");
        }
        return report;
    }

private:
    static std::string Broken(const CallInvariants &invariants) {
        std::vector<std::string> secretFindings;
        if (gSecretLogged.exchange(false)) {
            secretFindings.emplace_back("a log line holds the key");
        }
        return invariants.Broken(secretFindings);
    }

    // Replays, in a copy of the process made just before the attempt, a failed
    // allocation that leaked, with every block's allocation stack recorded,
    // and tells why the loss fails the sweep: no reason when every lost block
    // is a dependency's own, listed loss.
    LeakVerdict ReplayLeak(std::int64_t nth) {
        LeakVerdict verdict;
        // A clean call first: OpenSSL reseeds its generators once in a new
        // process, which would shift the count of allocations.
        operation_.prepare(sandbox_);
        operation_.call();
        operation_.prepare(sandbox_);
        // Started first: the first recording loads the unwinder, which
        // allocates for good.
        AllocationOrigins origins;
        const std::int64_t liveBefore = SettledLiveAllocations();
        {
            AllocationFailure fault(nth);
            operation_.call();
        }
        const std::int64_t leaked = SettledLiveAllocations() - liveBefore;
        origins.Stop();
        if (leaked == 0) {
            verdict.why = "a leak that did not recur when replayed with stacks recorded; ";
            return verdict;
        }
        const std::optional<AllocationStack> failed = origins.FailedAttempt();
        const AllocationSite failedSite = failed ? SiteOf(*failed) : AllocationSite{};
        int covered = 0;
        std::vector<AllocationSite> ours;
        std::vector<AllocationSite> unreviewed;
        const std::vector<AllocationStack> surviving = origins.Surviving();
        for (const AllocationStack &stack : surviving) {
            AllocationSite site = SiteOf(stack);
            if (!failed || !OnOwnFailurePath(site, failedSite)) {
                ours.push_back(std::move(site));
            } else if (const KnownDependencyLeak *known = Covering(site, KnownDependencyLeaks())) {
                ++covered;
                verdict.stacks.push_back(std::string(known->library) + " " + known->function + " (seen with " +
                                         known->seen + "); the block:\n" + site.stack +
                                         "the failed allocation:\n" + failedSite.stack);
            } else {
                unreviewed.push_back(std::move(site));
            }
        }
        // Blocks born in the call may outlive it for good reasons (a cache of
        // ours refilled); the loss is the dependency's only if its listed
        // blocks account for all of it.
        if (leaked <= covered && !origins.Overflowed()) {
            verdict.dependencyLeaks = static_cast<int>(leaked);
            return verdict;
        }
        verdict.stacks.clear();
        verdict.why = std::to_string(leaked) + " block(s) leaked (" + std::to_string(covered) +
                      " of them a dependency's known loss); ";
        if ((failed && !failed->reachedCaller) ||
            std::any_of(surviving.begin(), surviving.end(),
                        [](const AllocationStack &stack) { return !stack.reachedCaller; })) {
            verdict.why +=
                "the stacks end inside the allocator on this target (code without unwind tables on "
                "the way), so whose loss it is cannot be told; ";
        }
        for (const AllocationSite &site : unreviewed) {
            verdict.why += "\n  lost inside " + site.library +
                           " on its own failure path, not on the reviewed list (" + Versions() + "):\n" +
                           site.stack;
        }
        for (const AllocationSite &site : ours) {
            verdict.why += std::string("\n  allocated ") + (site.ours ? "by our code" : "inside " + site.library) +
                           " and outliving the call:\n" + site.stack;
        }
        if (failed) {
            verdict.why += "\n  the failed allocation:\n" + failedSite.stack;
        }
        return verdict;
    }

    static std::string JudgeLeak(const LeakVerdict &verdict, SweepReport &report) {
        report.dependencyLeaks += verdict.dependencyLeaks;
        report.dependencyStacks.insert(verdict.stacks.begin(), verdict.stacks.end());
        return verdict.why;
    }

    const Operation &expectations_;
    const CatalogueOperation &operation_;
    ApiSandbox &sandbox_;
    std::string scratch_;
};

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

    SweepReport Sweep(const Operation &expectations) {
        return AllocationSweep(expectations, sandbox_, scratch_).Run();
    }

    ApiSandbox sandbox_;
    std::string scratch_;
};

TEST_P(AllocationSweepTest, EveryFailedAllocationEndsInASoundOutcome) {
    const Operation &expectations = GetParam();
    if (expectations.operation().needsRoot) {
        KOVA_SKIP_UNLESS_ROOT();
    }
    const SweepReport report = Sweep(expectations);
    for (const std::string &problem : report.problems) {
        ADD_FAILURE() << problem;
    }
    EXPECT_EQ(report.unsound, 0) << "unsound outcomes in all";
    for (const std::string &stack : report.dependencyStacks) {
        std::printf("[ sweep    ] %s: a dependency's own loss: %s", expectations.name.c_str(), stack.c_str());
    }
    std::printf(
        "[ sweep    ] %s: %lld allocations a call, %zu failed in turn (%lld reached), %d unsound, "
        "%d block(s) lost inside a dependency on its own failure path (%s)\n",
        expectations.name.c_str(), static_cast<long long>(report.allocations), report.failedInTurn,
        static_cast<long long>(report.reached), report.unsound, report.dependencyLeaks, Versions().c_str());
}

INSTANTIATE_TEST_SUITE_P(ExportedOperations, AllocationSweepTest, ::testing::ValuesIn(Operations()),
                         [](const ::testing::TestParamInfo<Operation> &param) { return param.param.name; });

// The "errmsg" line of a rejection is made after the verdict is read: a
// failed allocation while copying or escaping the message may cost the line,
// never the rejection that the caller acts on (a sign-out).
TEST(ErrorMessageLineTest, AFailedAllocationCostsTheLineNeverTheCaller) {
    Json::Value answer;
    answer["errno"] = 6;
    answer["errmsg"] = "invalid key \x1b[31m for this device";
    std::int64_t allocations = 0;
    {
        AllocationFailure counting(0);
        LogErrorMessage(answer);
        allocations = counting.Finish().allocations;
    }
    ASSERT_GT(allocations, 0);
    const long linesBefore = gLogLines.load();
    for (std::int64_t nth = 1; nth <= allocations; ++nth) {
        AllocationFailure fault(nth);
        EXPECT_NO_THROW(LogErrorMessage(answer)) << "allocation " << nth;
    }
    // Every failure cost its line; no half-made line was logged instead.
    EXPECT_EQ(gLogLines.load(), linesBefore);
}

// ---------------------------------------------------------------------------
// The sweep's own check: leaks planted in code of ours still fail it, also
// when the lost block was allocated inside a dependency.

OperationOutcome Refused() {
    OperationOutcome outcome;
    outcome.result = -1;
    return outcome;
}

// Keeps a block of its own across a second allocation, and loses it when that one fails.
OperationOutcome LoseOwnBlockWhenTheNextAllocationFails() {
    // Through a volatile pointer, so that the compiler keeps both allocations.
    void *(*volatile allocate)(std::size_t) = std::malloc;
    void *kept = allocate(64);
    void *next = allocate(32);
    if (next == nullptr) {
        return Refused();
    }
    std::free(next);
    std::free(kept);
    return OperationOutcome{};
}

// Loses a libcurl handle when a later libcurl call fails: the block is
// libcurl's, the loss ours.
OperationOutcome LoseCurlHandleWhenASetOptionFails() {
    CURL *handle = curl_easy_init();
    if (handle == nullptr) {
        return Refused();
    }
    if (curl_easy_setopt(handle, CURLOPT_URL, "https://127.0.0.1:1/planted") != CURLE_OK) {
        return Refused();
    }
    curl_easy_cleanup(handle);
    return OperationOutcome{};
}

void NothingToPrepare(ApiSandbox &) {}

std::string AnyOutcome(ApiSandbox &, const Outcome &) { return ""; }

TEST_F(AllocationSweepTest, FailsOnALeakOfOurOwnCode) {
    const std::vector<Operation> planted = {
        {"LoseOwnBlockWhenTheNextAllocationFails", AnyOutcome, AnyOutcome,
         CatalogueOperation{"LoseOwnBlockWhenTheNextAllocationFails", false, NothingToPrepare,
                            LoseOwnBlockWhenTheNextAllocationFails}},
        {"LoseCurlHandleWhenASetOptionFails", AnyOutcome, AnyOutcome,
         CatalogueOperation{"LoseCurlHandleWhenASetOptionFails", false, NothingToPrepare,
                            LoseCurlHandleWhenASetOptionFails}},
    };
    for (const Operation &operation : planted) {
        const SweepReport report = Sweep(operation);
        EXPECT_GT(report.unsound, 0) << operation.name;
        EXPECT_EQ(report.dependencyLeaks, 0) << operation.name;
        const bool namesTheLeak = !report.problems.empty() &&
                                  report.problems.front().find("leaked") != std::string::npos &&
                                  report.problems.front().find("outliving the call") != std::string::npos;
        EXPECT_TRUE(namesTheLeak) << operation.name << ": "
                                  << (report.problems.empty() ? "no problem" : report.problems.front());
    }
}

}  // namespace
}  // namespace kova::test
