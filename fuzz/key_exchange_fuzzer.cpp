// SPDX-License-Identifier: MIT
// Fuzzes validation and registration end to end, with the answers coming from a loopback HTTPS server.
//
// Input: one byte whose lowest bit says whether a key is stored beforehand,
// then the validation answer and, after a NUL, the registration answer (the
// same answer for both when there is no NUL). Each input runs
// KOVACloudServiceValidateApiKey and then KOVACloudServiceRegisterApiKey
// through the real sender, TLS and parser, against a key file in a temporary
// root. The properties, judged from the answers alone: validation rejects
// only on an integral "errno" of 6 and otherwise counts the key as valid;
// registration keeps a key the server did not reject, and stores an issued
// key only when the answer has a usable one, which then reads back exactly
// from the key file; a failed registration leaves the key file as it was;
// the server sees "register" only when a new key is needed.
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <json/value.h>

#include "answer_server.h"
#include "fuzz_check.h"
#include "json_answer.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "settings.h"
#include "support/test_certs.h"

namespace {

using kova::fuzz::Require;

constexpr char kSerial[] = "FZ0123456789";
constexpr char kMac[] = "00:11:32:aa:bb:cc";
constexpr char kStoredKey[] = "stored-key-0123456789";
constexpr std::size_t kKeyBufferSize = 1024;
constexpr std::int64_t kErrnoKeyRejected = 6;

struct Sandbox {
    std::string root;
    std::string keyFile;
    kova::fuzz::AnswerServer *server = nullptr;
    // The run-as-root scope needs root to read the key file; elsewhere a
    // stored key reads as none.
    bool canReadKeyFile = false;
};

Sandbox gSandbox;

void WriteText(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    Require(static_cast<bool>(out), "cannot write a sandbox file");
}

// The key file's bytes; an absent file reads as empty, as does the empty
// file that the key-file lock leaves behind.
std::string ReadText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void RemoveSandbox() {
    if (!gSandbox.root.empty()) {
        const std::string command = "rm -rf '" + gSandbox.root + "'";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "could not remove %s\n", gSandbox.root.c_str());
        }
    }
}

// What the library will make of an answer: the sender trims white space
// (isspace, as the platform does) before the parser sees it.
struct Judgement {
    bool parsed = false;
    std::optional<std::int64_t> number;
    std::optional<std::string> key;
};

Judgement Judge(const std::string &answer) {
    std::size_t begin = 0;
    std::size_t end = answer.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(answer[begin])) != 0) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(answer[end - 1])) != 0) {
        --end;
    }
    Judgement judgement;
    Json::Value value(Json::objectValue);
    if (begin == end || !kova::ParseAnswer(answer.substr(begin, end - begin), value)) {
        return judgement;
    }
    judgement.parsed = true;
    judgement.number = kova::AnswerErrorNumber(value);
    judgement.key = kova::AnswerKey(value);
    return judgement;
}

void PrepareKeyFile(bool stored) {
    if (stored) {
        WriteText(gSandbox.keyFile, std::string("key=\"") + kStoredKey + "\"\n");
    } else {
        ::unlink(gSandbox.keyFile.c_str());
    }
}

std::string StoredEntry() {
    std::vector<char> value(kKeyBufferSize, '\0');
    if (HLIBCFileGetKeyValue(gSandbox.keyFile.c_str(), "key", value.data(), static_cast<int>(value.size()), 0) <=
        0) {
        return std::string();
    }
    return std::string(value.data());
}

}  // namespace

// The device's identity, fixed, so that the exchange never depends on the
// machine the fuzzer runs on. These take the place of the platform's.
extern "C" int HLIBGetSerialNumber(char *buf, int size) {
    if (buf == nullptr || size <= static_cast<int>(sizeof(kSerial) - 1)) {
        return -1;
    }
    std::memcpy(buf, kSerial, sizeof(kSerial));
    return 0;
}

extern "C" int KOVAHovinfoCloudServiceGetMacAddress(char *buf, int size) {
    if (buf == nullptr || size <= static_cast<int>(sizeof(kMac) - 1)) {
        return -1;
    }
    std::memcpy(buf, kMac, sizeof(kMac));
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *temporary = std::getenv("TMPDIR");
    std::string pattern = std::string(temporary != nullptr && temporary[0] != '\0' ? temporary : "/tmp") +
                          "/kova-fuzz-exchange.XXXXXX";
    Require(::mkdtemp(pattern.data()) != nullptr, "cannot make the sandbox");
    gSandbox.root = pattern;
    std::atexit(RemoveSandbox);
    const kova::test::TestCertificates certificates = kova::test::CreateTestCertificates(gSandbox.root + "/certs");
    // Never destroyed: the fuzzer leaves through exit() at any moment, and a
    // server thread torn down then could only add noise.
    gSandbox.server = new kova::fuzz::AnswerServer(certificates.serverCert, certificates.serverKey);

    kova::Settings settings;
    gSandbox.keyFile = gSandbox.root + "/application_key.conf";
    settings.keyFile = gSandbox.keyFile;
    settings.modelConfigFile = gSandbox.root + "/kovainfo.defaults.conf";
    settings.hostConfigFile = gSandbox.root + "/kovainfo.conf";
    settings.defaultApiHost = "127.0.0.1:1";  // never used: the override below names the server
    settings.accountTool = gSandbox.root + "/no-account-tool";
    settings.caFile = certificates.caFile;
    WriteText(settings.modelConfigFile, "upnpmodelname=\"KX-FUZZ\"\n");
    WriteText(settings.hostConfigFile,
              "cloudservice_apiauth_url=\"127.0.0.1:" + std::to_string(gSandbox.server->port()) + "\"\n");
    kova::SetSettings(settings);

    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    gSandbox.canReadKeyFile =
        ::getresuid(&real, &effective, &saved) == 0 && (real == 0 || effective == 0 || saved == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool stored = (data[0] & 1) != 0;
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::size_t split = rest.find('\0');
    const std::string validation = rest.substr(0, split);
    // The sender keeps a body up to its first NUL, as a C string.
    const std::string registration =
        split == std::string::npos ? validation : std::string(rest.substr(split + 1).c_str());
    const Judgement validationJudged = Judge(validation);
    const Judgement registrationJudged = Judge(registration);
    const bool keyReadable = stored && gSandbox.canReadKeyFile;
    const bool rejected = validationJudged.number && *validationJudged.number == kErrnoKeyRejected;

    kova::fuzz::AnswerServer &server = *gSandbox.server;
    std::vector<char> key(kKeyBufferSize, 'x');

    // Validation.
    PrepareKeyFile(stored);
    server.SetAnswers(validation, registration);
    const int validated = KOVACloudServiceValidateApiKey(key.data());
    const int validationCode = KOVACloudServiceGetErrorCode();
    if (!keyReadable) {
        Require(validated == -1 && validationCode == CLOUD_ERR_NO_KEY,
                "validation without a key did not report 7");
        Require(server.Actions().empty(), "validation without a key asked the server");
    } else if (rejected) {
        Require(validated == -1 && validationCode == CLOUD_ERR_KEY_REJECTED, "errno 6 was not a rejection");
    } else {
        Require(validated == 0, "a key without a rejection was not counted as valid");
        const int expected = validationJudged.number ? CLOUD_ERR_NONE : CLOUD_ERR_RESPONSE;
        Require(validationCode == expected, "validation's code does not match its answer");
    }
    if (keyReadable) {
        Require(server.Actions() == std::vector<std::string>{"validate"}, "validation did not ask exactly once");
    }

    // Registration.
    PrepareKeyFile(stored);
    const std::string before = ReadText(gSandbox.keyFile);
    server.SetAnswers(validation, registration);
    std::fill(key.begin(), key.end(), 'x');
    const int registered = KOVACloudServiceRegisterApiKey(key.data());
    const int registrationCode = KOVACloudServiceGetErrorCode();
    const std::vector<std::string> actions = server.Actions();
    Require(std::memchr(key.data(), '\0', key.size()) != nullptr, "key buffer not terminated");
    const std::string held(key.data());

    if (keyReadable && !rejected) {
        Require(registered == 0 && registrationCode == CLOUD_ERR_NONE, "a key that was not rejected was not kept");
        Require(held == kStoredKey, "the kept key is not the stored one");
        Require(ReadText(gSandbox.keyFile) == before, "keeping the key changed the key file");
        Require(actions == std::vector<std::string>{"validate"}, "a kept key still went to registration");
        return 0;
    }
    const std::vector<std::string> expectedActions =
        keyReadable ? std::vector<std::string>{"validate", "register"} : std::vector<std::string>{"register"};
    Require(actions == expectedActions, "registration did not ask the server as it should");

    if (registrationJudged.key) {
        const std::string issued = registrationJudged.key->substr(0, kKeyBufferSize - 1);
        Require(registered == 0 && registrationCode == CLOUD_ERR_NONE, "an issued key was not taken");
        Require(held == issued, "the buffer does not hold the issued key");
        Require(StoredEntry() == issued, "the key file does not read back the issued key");
    } else {
        Require(registered == -1 && registrationCode == CLOUD_ERR_RESPONSE,
                "an answer without a usable key did not fail with 4");
        Require(ReadText(gSandbox.keyFile) == before, "a failed registration changed the key file");
    }
    OPENSSL_cleanse(key.data(), key.size());
    return 0;
}
