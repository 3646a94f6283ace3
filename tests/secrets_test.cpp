// SPDX-License-Identifier: MIT
// Checks that the API key stays secret: never in the log, never open to other users, never sent without verified
// TLS.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kovacloudservice.h"
#include "kovacore.h"
#include "support/api_sandbox.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/needs_root.h"
#include "support/secret_check.h"
#include "support/test_certs.h"
#include "support/test_helpers.h"
#include "support/test_server.h"

namespace kova::test {
namespace {

constexpr std::size_t kKeySize = 1024;
constexpr char kStoredKey[] = "sk-secret-3c9e41d07a5b";
constexpr char kIssuedKey[] = "sk-secret-b80f2e6619c4";
constexpr uid_t kOtherUid = 65534;
constexpr gid_t kOtherGid = 65534;

class SecretsTest : public ::testing::Test {
protected:
    void SetUp() override {
        KOVA_SKIP_UNLESS_ROOT();
        sandbox_.root().WriteFile("usr/kova/bin/veviredar", "#!/bin/sh\nexit 0\n", 0755);
    }

    ApiSandbox sandbox_;
};

// Every path that logs, success and failure alike, with a stored and an
// issued key in play: neither may show up in any line.
TEST_F(SecretsTest, NoLogLineOnAnyKeyPathShowsAKey) {
    const std::string issuing = std::string(R"({"errno":6,"errmsg":"revoked","key":")") + kIssuedKey + "\"}";
    struct Path {
        const char *name;
        bool stored;
        Answer answer;
        std::function<void(char *)> call;
    };
    Answer serverError = Body(issuing);
    serverError.status = 500;
    const std::vector<Path> paths = {
        {"validation accepted", true, Body(R"({"errno":0})"), [](char *k) { KOVACloudServiceValidateApiKey(k); }},
        {"validation rejected", true, Body(issuing), [](char *k) { KOVACloudServiceValidateApiKey(k); }},
        // The styled answer goes to the debug log: its keys are masked.
        {"validation without a verdict", true, Body(std::string(R"({"key":")") + kStoredKey + "\"}"),
         [](char *k) { KOVACloudServiceValidateApiKey(k); }},
        {"validation of an unparsable answer", true, Body(std::string(R"({"key":")") + kIssuedKey + "\",}"),
         [](char *k) { KOVACloudServiceValidateApiKey(k); }},
        // Unparsable answers that hide the member's name from a plain search.
        {"validation of an answer with a comment before the colon", true,
         Body(std::string(R"({"errno":0,"key"/**/:")") + kIssuedKey),
         [](char *k) { KOVACloudServiceValidateApiKey(k); }},
        {"registration of an answer with an escaped name", false,
         Body(std::string(R"({"k\u0065y":")") + kIssuedKey), [](char *k) { KOVACloudServiceRegisterApiKey(k); }},
        {"validation, server error", true, serverError, [](char *k) { KOVACloudServiceValidateApiKey(k); }},
        {"registration replacing a key", true, Body(issuing), [](char *k) { KOVACloudServiceRegisterApiKey(k); }},
        {"registration with a key nested in the answer", false,
         Body(std::string(R"({"result":{"key":")") + kIssuedKey + "\"}}"),
         [](char *k) { KOVACloudServiceRegisterApiKey(k); }},
        {"reading a stored key", true, Body(issuing), [](char *k) { KOVACloudServiceGetApiKey(k, 0); }},
        {"reading and registering", false, Body(issuing), [](char *k) { KOVACloudServiceGetApiKey(k, 1); }},
        {"removal after rejection", true, Body(issuing), [](char *) { KOVACloudServiceRemoveApiKey(0); }},
        {"signing out", true, Body(issuing), [](char *) { KOVACloudServiceActionHandler(1); }},
    };
    for (const Path &path : paths) {
        SCOPED_TRACE(path.name);
        if (path.stored) {
            sandbox_.StoreKey(kStoredKey);
        } else {
            sandbox_.root().Remove("etc/application_key.conf");
        }
        sandbox_.server().SetAnswer(path.answer);
        LogCapture log;
        char key[kKeySize];
        path.call(key);
        ExpectNoLogLineContains(log, {kStoredKey, kIssuedKey});
    }
}

// The key file is the library's to create: whatever the caller's umask, it
// is its owner's alone, also after the key is replaced and removed.
TEST_F(SecretsTest, KeyFileIsNeverOpenToGroupOrOthersWhateverTheUmask) {
    for (const mode_t mask : {mode_t{0000}, mode_t{0002}, mode_t{0022}, mode_t{0077}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        // The umask is the whole process's: set it in a child.
        const ChildOutcome child = RunInChild([&] {
            ::umask(mask);
            sandbox_.root().Remove("etc/application_key.conf");
            std::string problems;
            const auto check = [&](const char *step) {
                struct stat info {};
                if (::stat(sandbox_.keyFile().c_str(), &info) != 0) {
                    problems += std::string(step) + ": no key file; ";
                } else if ((info.st_mode & 07777) != 0600) {
                    problems += std::string(step) + ": mode " + std::to_string(info.st_mode & 07777) + "; ";
                }
            };
            char key[kKeySize];
            sandbox_.server().SetAnswer(Body(std::string(R"({"errno":6,"key":")") + kIssuedKey + "\"}"));
            if (KOVACloudServiceGetApiKey(key, 1) != 0) {
                problems += "no key was registered; ";
            }
            check("registered");
            if (KOVACloudServiceRegisterApiKey(key) != 0) {
                problems += "the rejected key was not replaced; ";
            }
            check("replaced");
            KOVACloudServiceRemoveApiKey(1);
            check("removed");
            return problems;
        });
        EXPECT_TRUE(ChildSucceeded(child));
    }
}

// A process that has given up root for good gets nothing through the library,
// though the file is reachable: its own mode is what protects it.
TEST_F(SecretsTest, CallerThatCannotRegainRootCannotReadTheKey) {
    sandbox_.StoreKey(kStoredKey);
    ASSERT_EQ(::chmod(sandbox_.root().path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(sandbox_.root().Path("etc").c_str(), 0755), 0);
    char key[kKeySize];
    ASSERT_EQ(KOVACloudServiceGetApiKey(key, 0), 0) << "root reads it";

    const ChildOutcome child = RunInChild([&] {
        // All three ids, so that the run-as scope has no 0 to return to.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
            ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
            return std::string("cannot drop the ids");
        }
        std::string problems;
        LogCapture log;
        char buffer[kKeySize];
        const auto expectNoKey = [&](const char *what, int result, int expectedCode) {
            if (result != -1 || gErrorCode != expectedCode || buffer[0] != '\0') {
                problems += std::string(what) + " gave " + std::to_string(result) + ", code " +
                            std::to_string(gErrorCode) + ", buffer \"" + BufferText(buffer) + "\"; ";
            }
        };
        expectNoKey("reading", KOVACloudServiceGetApiKey(buffer, 0), CLOUD_ERR_NO_KEY);
        expectNoKey("validation", KOVACloudServiceValidateApiKey(buffer), CLOUD_ERR_NO_KEY);
        // Registration cannot even open the file to lock it.
        expectNoKey("reading and registering", KOVACloudServiceGetApiKey(buffer, 1), CLOUD_ERR_LOCK);
        KOVACloudServiceRemoveApiKey(1);
        if (!log.Has(LOG_AUTH | LOG_ERR, "cloudservice_get_api_key", "ERROR: IF_RUN_AS(0, 0)")) {
            problems += "no failed run-as line: " + log.Dump();
        }
        if (!log.Has(LOG_ERR, "cloudservice_remove_api_key", "remove api key failed")) {
            problems += "the removal did not fail; ";
        }
        uid_t real = 0, effective = 0, saved = 0;
        ::getresuid(&real, &effective, &saved);
        if (real != kOtherUid || effective != kOtherUid || saved != kOtherUid) {
            problems += "the ids changed; ";
        }
        for (const std::string &line : LinesGivingAway(log, {kStoredKey})) {
            problems += line + "; ";
        }
        return problems;
    });
    EXPECT_TRUE(ChildSucceeded(child));
    EXPECT_EQ(sandbox_.KeyFileText(), KeyLine(kStoredKey));
}

// The sender on its own, against servers that must not be trusted.
class TransportSecurityTest : public ::testing::Test {
protected:
    struct Sent {
        int result;
        long status;
        int platformError;
    };

    static Sent Send(const std::string &host) {
        SzHash *form = HLIBCSzHashAlloc(16);
        for (const char *name : {"action", "serial", "token", "model", "mac"}) {
            HLIBCSzHashSetValue(&form, name, "value");
        }
        HLIBCSzHashSetValue(&form, "key", kStoredKey);
        CloudHttpsRequest request{};
        request.szHost = host.c_str();
        request.szPath = "api.php";
        request.pParams = form;
        CloudHttpsResponse response{};
        HLIBCErrSetEx(0, "", 0);
        Sent sent{KOVACloudServiceHttpsRequestSend(&request, &response), response.httpStatus, HLIBCErrGet()};
        KOVACloudServiceHttpsResponseFree(&response);
        HLIBCSzHashFree(form);
        return sent;
    }
};

// The server whose TLS 1.0 and 1.1 caps are among the untrustworthy servers
// is fine with TLS 1.2 and 1.3: the refusals are about the protocol, not the
// set-up.
TEST_F(TransportSecurityTest, TlsOnePointTwoAndAboveAreAccepted) {
    const TestCertificates &certs = SharedTestCertificates();
    for (const char *version : {"1.2", "1.3"}) {
        SCOPED_TRACE(version);
        ApiSandbox sandbox(
            {"--cert", certs.serverCert, "--key", certs.serverKey, "--listen", "127.0.0.1", "--tls-max", version});
        const Sent sent = Send(sandbox.server().host());
        EXPECT_EQ(sent.result, 0);
        EXPECT_EQ(sent.status, 200);
        EXPECT_EQ(sandbox.server().Requests().size(), 1u);
    }
}

}  // namespace
}  // namespace kova::test
