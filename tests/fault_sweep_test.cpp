// SPDX-License-Identifier: MIT
// Fails each platform call that an exported operation makes, one at a time, and checks what the operation reports.
//
// A clean run of the operation records its platform calls. Then, for each
// recorded call that can fail, the operation runs again with exactly that
// call failing (the k-th call of its function): the result, gErrorCode and
// key file must be the ones documented for that failure, and nothing may be
// left behind: no descriptor, no lock, no raised id, no key in the log.
//
// The key operations run in a child that keeps 0 as its real and saved user
// id but works with an unprivileged effective uid and gid, the way a root
// daemon lowers its ids, so that every run-as-root scope really switches ids
// and must switch them back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kovacloudservice.h"
#include "kovacore.h"
#include "support/api_sandbox.h"
#include "support/call_invariants.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/needs_root.h"
#include "support/operation_catalogue.h"
#include "support/platform_fake.h"
#include "support/process_state.h"
#include "support/secret_check.h"

namespace kova::test {
namespace {

constexpr uid_t kWorkerUid = 65534;
constexpr gid_t kWorkerGid = 65534;
constexpr const char *kStoredKey = kCatalogueStoredKey;
constexpr const char *kIssuedKey = kCatalogueIssuedKey;

// One platform call of the clean run, as the sweep makes it fail.
struct Fault {
    std::string function;
    std::vector<std::string> args;
    int ordinal = 0;          // 1-based among the run's calls to function
    int exchange = 0;         // server exchange it belongs to (0: before the first)
    int exchangeOrdinal = 0;  // 1-based among function's calls in that exchange
};

std::string Describe(const Fault &fault) {
    std::string text = fault.function + " call " + std::to_string(fault.ordinal) + " (";
    for (std::size_t i = 0; i < fault.args.size(); ++i) {
        text += (i == 0 ? "" : ", ") + fault.args[i];
    }
    return text + ")";
}

// The key file after a call.
enum class KeyFile { Stored, Issued, Empty };

const char *Name(KeyFile state) {
    switch (state) {
        case KeyFile::Stored:
            return "the stored key";
        case KeyFile::Issued:
            return "the issued key";
        case KeyFile::Empty:
            return "no key";
    }
    return "?";
}

struct Expected {
    KeyFile file = KeyFile::Stored;
    bool checkResult = true;  // false for the operations that return nothing
    int result = 0;
    int code = CLOUD_ERR_NONE;
    std::string buffer;
};

// Where the operations find their files, for telling the platform calls apart.
struct Paths {
    std::string keyFile;
    std::string hostConfig;
    std::string modelConfig;
};

const std::set<std::string> kRequiredParameters = {"action", "serial", "token", "model", "mac"};

// How a failing platform call ends the sender: true when the send fails.
bool SendFails(const Fault &fault) {
    const std::string &f = fault.function;
    if (f == "HLIBCSzListAlloc" || f == "HLIBCSzHashEnumKey" || f == "HLIBHovinfoUserAgentGet") {
        return true;
    }
    // The first five look-ups fetch the required parameters; a missing one
    // ends the send. A later one misses a name from the list, which is skipped.
    if (f == "HLIBCSzHashGetValue") {
        return fault.exchangeOrdinal <= static_cast<int>(kRequiredParameters.size());
    }
    // A name the list cannot give is skipped; an untrimmed body is still the body.
    return false;
}

// How a failing platform call ends an exchange with the server: the code it
// sets, or nothing when the exchange completes all the same.
std::optional<int> ExchangeFailure(const Fault &fault, const Paths &paths) {
    const std::string &f = fault.function;
    if (f == "HLIBCSzHashAlloc") {
        return CLOUD_ERR_UNKNOWN;
    }
    if (f == "HLIBGetSerialNumber" || f == "KOVAHovinfoCloudServiceGetMacAddress") {
        return CLOUD_ERR_DEVICE_INFO;
    }
    if (f == "HLIBCFileGetKeyValue" && fault.args.at(0) == paths.modelConfig) {
        return CLOUD_ERR_DEVICE_INFO;
    }
    if (f == "HLIBCFileGetKeyValue" && fault.args.at(0) == paths.hostConfig) {
        return std::nullopt;  // the default host, which is the test server too
    }
    if (f == "HLIBCSzHashSetValue") {
        // Without a required parameter the sender refuses the request; without
        // the key the request is still sent.
        if (kRequiredParameters.count(fault.args.at(1)) != 0) {
            return CLOUD_ERR_SEND;
        }
        return std::nullopt;
    }
    if (SendFails(fault)) {
        return CLOUD_ERR_SEND;
    }
    return std::nullopt;
}

bool ReadsKeyFile(const Fault &fault, const Paths &paths) {
    return fault.function == "HLIBCFileGetKeyValue" && fault.args.at(0) == paths.keyFile;
}

// A change of the key file reads the copy it makes, under the key-file lock.
bool ReadsKeyFileCopy(const Fault &fault, const Paths &paths) {
    return fault.function == "HLIBCFileGetKeyValue" && fault.args.at(0) == paths.keyFile + ".new";
}

// What each fault makes of one operation of the catalogue.
struct Scenario {
    std::string name;  // the operation's name in the catalogue
    // nullptr: the clean run.
    std::function<Expected(const Fault *, const Paths &)> expect;
    // Platform answers the scenario needs in place of the stand-ins'.
    std::function<void(PlatformFake &)> platform = [](PlatformFake &) {};

    const CatalogueOperation &operation() const { return CatalogueEntry(name); }
};

Expected Result(int result, int code, KeyFile file, const std::string &buffer) {
    Expected expected;
    expected.file = file;
    expected.result = result;
    expected.code = code;
    expected.buffer = buffer;
    return expected;
}

Expected FileOnly(KeyFile file) {
    Expected expected;
    expected.file = file;
    expected.checkResult = false;
    return expected;
}

// The action handler's view of the remote-access service: enabled, and it stops.
void ServiceThatStops(PlatformFake &fake) {
    fake.OnServiceIsEnabled([](const char *) { return 1; });
    fake.OnServiceStop([](const char *, int) { return 0; });
}

std::vector<Scenario> Scenarios() {
    std::vector<Scenario> scenarios;

    scenarios.push_back({"ValidateApiKey", [](const Fault *fault, const Paths &paths) {
                             if (fault != nullptr && ReadsKeyFile(*fault, paths)) {
                                 return Result(-1, CLOUD_ERR_NO_KEY, KeyFile::Stored, "");
                             }
                             // Without a verdict the key counts as valid.
                             const std::optional<int> code =
                                 fault == nullptr ? std::nullopt : ExchangeFailure(*fault, paths);
                             return Result(0, code.value_or(CLOUD_ERR_NONE), KeyFile::Stored, kStoredKey);
                         }});

    scenarios.push_back({"RegisterApiKeyWithoutStoredKey", [](const Fault *fault, const Paths &paths) {
                             if (fault != nullptr && fault->function == "HLIBCFileSetKeyValue") {
                                 return Result(-1, CLOUD_ERR_KEY_STORE, KeyFile::Empty, kIssuedKey);
                             }
                             const std::optional<int> code = fault == nullptr || fault->exchange == 0
                                                                 ? std::nullopt
                                                                 : ExchangeFailure(*fault, paths);
                             if (code) {
                                 return Result(-1, *code, KeyFile::Empty, "");
                             }
                             return Result(0, CLOUD_ERR_NONE, KeyFile::Issued, kIssuedKey);
                         }});

    scenarios.push_back({"RegisterApiKeyReplacingRejectedKey", [](const Fault *fault, const Paths &paths) {
                             if (fault != nullptr && fault->function == "HLIBCFileSetKeyValue") {
                                 return Result(-1, CLOUD_ERR_KEY_STORE, KeyFile::Stored, kIssuedKey);
                             }
                             // An unreadable key is no key: a new one is registered.
                             if (fault != nullptr && ReadsKeyFile(*fault, paths)) {
                                 return Result(0, CLOUD_ERR_NONE, KeyFile::Issued, kIssuedKey);
                             }
                             const std::optional<int> code = fault == nullptr || fault->exchange == 0
                                                                 ? std::nullopt
                                                                 : ExchangeFailure(*fault, paths);
                             if (code && fault->exchange == 1) {
                                 // No verdict on the stored key: it is kept.
                                 return Result(0, CLOUD_ERR_NONE, KeyFile::Stored, kStoredKey);
                             }
                             if (code) {
                                 // The buffer keeps the rejected key that validation read.
                                 return Result(-1, *code, KeyFile::Stored, kStoredKey);
                             }
                             return Result(0, CLOUD_ERR_NONE, KeyFile::Issued, kIssuedKey);
                         }});

    scenarios.push_back({"GetApiKeyRegisteringOne", [](const Fault *fault, const Paths &paths) {
                             // A key that could not be stored is not handed out.
                             if (fault != nullptr && fault->function == "HLIBCFileSetKeyValue") {
                                 return Result(-1, CLOUD_ERR_KEY_STORE, KeyFile::Empty, "");
                             }
                             const std::optional<int> code = fault == nullptr || fault->exchange == 0
                                                                 ? std::nullopt
                                                                 : ExchangeFailure(*fault, paths);
                             if (code) {
                                 return Result(-1, *code, KeyFile::Empty, "");
                             }
                             return Result(0, CLOUD_ERR_NONE, KeyFile::Issued, kIssuedKey);
                         }});

    scenarios.push_back({"GetApiKeyStored", [](const Fault *fault, const Paths &) {
                             if (fault != nullptr) {
                                 return Result(-1, CLOUD_ERR_NO_KEY, KeyFile::Stored, "");
                             }
                             return Result(0, CLOUD_ERR_NONE, KeyFile::Stored, kStoredKey);
                         }});

    scenarios.push_back({"RemoveApiKeyForced", [](const Fault *fault, const Paths &) {
                             return FileOnly(fault != nullptr ? KeyFile::Stored : KeyFile::Empty);
                         }});

    scenarios.push_back({"RemoveApiKeyRejected", [](const Fault *fault, const Paths &paths) {
                             if (fault == nullptr) {
                                 return FileOnly(KeyFile::Empty);
                             }
                             // A key that the validation could not read is not
                             // the one it judged (none), and stays.
                             if (fault->function == "HLIBCFileRemoveKey" || ReadsKeyFile(*fault, paths) ||
                                 ReadsKeyFileCopy(*fault, paths) || ExchangeFailure(*fault, paths)) {
                                 return FileOnly(KeyFile::Stored);
                             }
                             return FileOnly(KeyFile::Empty);
                         }});

    scenarios.push_back({"ActionHandlerSigningOut",
                         [](const Fault *fault, const Paths &paths) {
                             if (fault == nullptr) {
                                 return FileOnly(KeyFile::Empty);
                             }
                             // The account stays signed in, and the key stays,
                             // when the key is not known to be bad or the
                             // sign-out could not run. A key that the judgement
                             // did not read (it found none), or that the
                             // removal cannot read again in the copy it
                             // changes, is not the one judged: it stays too.
                             if (fault->function == "HLIBCExecl" || fault->function == "HLIBCFileRemoveKey" ||
                                 ReadsKeyFile(*fault, paths) || ReadsKeyFileCopy(*fault, paths) ||
                                 ExchangeFailure(*fault, paths)) {
                                 return FileOnly(KeyFile::Stored);
                             }
                             return FileOnly(KeyFile::Empty);
                         },
                         ServiceThatStops});

    scenarios.push_back({"HovtokenGetToken", [](const Fault *fault, const Paths &) {
                             // On failure neither buffer is written.
                             Expected expected = Result(-1, 0, KeyFile::Empty, "untouched/untouched");
                             expected.checkResult = fault != nullptr;
                             return expected;
                         }});

    scenarios.push_back({"HttpsRequestSend", [](const Fault *fault, const Paths &) {
                             if (fault != nullptr && SendFails(*fault)) {
                                 return Result(-1, 0, KeyFile::Empty, "");
                             }
                             if (fault != nullptr && fault->function == "HLIBCStrTrimSpace") {
                                 return Result(0, 200, KeyFile::Empty, " {\"errno\":0}\n");
                             }
                             return Result(0, 200, KeyFile::Empty, "{\"errno\":0}");
                         }});

    return scenarios;
}

void PrintTo(const Scenario &scenario, std::ostream *out) { *out << scenario.name; }

std::vector<Fault> FaultsOf(const std::vector<PlatformCall> &calls) {
    std::vector<Fault> faults;
    std::map<std::string, int> ordinals;
    std::map<std::string, int> inExchange;
    int exchange = 0;
    for (const PlatformCall &call : calls) {
        // Every exchange with the server starts by allocating its parameters.
        if (call.function == "HLIBCSzHashAlloc") {
            ++exchange;
            inExchange.clear();
        }
        Fault fault;
        fault.function = call.function;
        fault.args = call.args;
        fault.ordinal = ++ordinals[call.function];
        fault.exchange = exchange;
        fault.exchangeOrdinal = ++inExchange[call.function];
        if (PlatformFake::CanFail(call.function)) {
            faults.push_back(fault);
        }
    }
    return faults;
}

std::string KeyFileProblem(ApiSandbox &sandbox, KeyFile expected) {
    const std::optional<std::string> text = sandbox.KeyFileText();
    bool matches = false;
    switch (expected) {
        case KeyFile::Stored:
            matches = text == KeyLine(kStoredKey);
            break;
        case KeyFile::Issued:
            matches = text == KeyLine(kIssuedKey);
            break;
        case KeyFile::Empty:
            matches = !text || text->find("key=") == std::string::npos;
            break;
    }
    if (matches) {
        return "";
    }
    return std::string("the key file should hold ") + Name(expected) + " but holds \"" +
           text.value_or("<absent>") + "\"; ";
}

// Runs the scenario clean and with each fault; returns the findings.
std::string Sweep(const Scenario &scenario, ApiSandbox &sandbox, int &faultsTried) {
    const Paths paths{sandbox.keyFile(), sandbox.root().Path("etc/kovainfo.conf"),
                      sandbox.root().Path("etc.defaults/kovainfo.conf")};
    const std::string scratch = sandbox.root().Path("etc/lock-probe");
    std::string findings;

    const CatalogueOperation &operation = scenario.operation();
    const auto check = [&](const Fault *fault, const OperationOutcome &outcome, const CallInvariants &invariants,
                           const LogCapture &log) {
        const Expected expected = scenario.expect(fault, paths);
        std::string problems;
        if (expected.checkResult && (outcome.result != expected.result || outcome.code != expected.code ||
                                     outcome.Text() != expected.buffer)) {
            problems += "got result " + std::to_string(outcome.result) + ", code " + std::to_string(outcome.code) +
                        ", buffer \"" + outcome.Text() + "\"; expected " + std::to_string(expected.result) + ", " +
                        std::to_string(expected.code) + ", \"" + expected.buffer + "\"; ";
        }
        if (operation.needsRoot) {
            problems += KeyFileProblem(sandbox, expected.file);
        }
        problems += invariants.Broken(LinesGivingAway(log, {kStoredKey, kIssuedKey}));
        if (!problems.empty()) {
            findings += scenario.name +
                        (fault == nullptr ? std::string(" clean") : " with " + Describe(*fault) + " failing") +
                        ": " + problems + "\n";
        }
    };

    std::vector<PlatformCall> cleanCalls;
    {
        operation.prepare(sandbox);
        const CallInvariants invariants(sandbox.keyFile(), scratch);
        LogCapture log;
        PlatformFake fake;
        scenario.platform(fake);
        const OperationOutcome outcome = operation.call();
        cleanCalls = fake.Calls();
        check(nullptr, outcome, invariants, log);
    }
    for (const Fault &fault : FaultsOf(cleanCalls)) {
        operation.prepare(sandbox);
        const CallInvariants invariants(sandbox.keyFile(), scratch);
        LogCapture log;
        PlatformFake fake;
        scenario.platform(fake);
        // The calls other than the failing one keep the scenario's own answers.
        fake.FailNthCall(fault.function, fault.ordinal, HLIBC_ERR_FILE_IO, "platform_fault", 1);
        const OperationOutcome outcome = operation.call();
        check(&fault, outcome, invariants, log);
        ++faultsTried;
    }
    return findings;
}

class PlatformFaultSweepTest : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override { InstallAccountTool(sandbox_); }

    ApiSandbox sandbox_;
};

TEST_P(PlatformFaultSweepTest, EachFailedPlatformCallGivesTheDocumentedOutcome) {
    const Scenario &scenario = GetParam();
    int faultsTried = 0;
    if (!scenario.operation().needsRoot) {
        EXPECT_EQ(Sweep(scenario, sandbox_, faultsTried), "");
        std::printf("[ faults   ] %s: %d platform calls failed in turn\n", scenario.name.c_str(), faultsTried);
        return;
    }
    KOVA_SKIP_UNLESS_ROOT();
    sandbox_.GiveRootTo(kWorkerUid, kWorkerGid);
    const ChildOutcome child = RunInChild([&] {
        // Effective ids only: real and saved uid 0 let the run-as scope raise them.
        if (setresgid(static_cast<gid_t>(-1), kWorkerGid, static_cast<gid_t>(-1)) != 0 ||
            setresuid(static_cast<uid_t>(-1), kWorkerUid, static_cast<uid_t>(-1)) != 0) {
            return std::string("cannot lower the effective ids");
        }
        int tried = 0;
        std::string findings = Sweep(scenario, sandbox_, tried);
        std::printf("[ faults   ] %s: %d platform calls failed in turn, with ids %s\n", scenario.name.c_str(),
                    tried, CurrentIds().Describe().c_str());
        std::fflush(stdout);
        return findings;
    });
    EXPECT_TRUE(ChildSucceeded(child));
}

INSTANTIATE_TEST_SUITE_P(ExportedOperations, PlatformFaultSweepTest, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario> &param) { return param.param.name; });

}  // namespace
}  // namespace kova::test
