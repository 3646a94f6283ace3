// SPDX-License-Identifier: MIT
// Checks the exchange with the API authentication server against the loopback test server.
#include <gtest/gtest.h>
#include <json/json.h>
#include <syslog.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_exchange.h"
#include "error_code.h"
#include "kovacloudservice.h"
#include "settings.h"
#include "support/log_capture.h"
#include "support/parsed_json.h"
#include "support/platform_fake.h"
#include "support/temp_root.h"
#include "support/test_server.h"

namespace kova::test {
namespace {

// Sends CloudApiRequest to a loopback HTTPS server over a faked platform layer, then compares the
// recorded request, the parsed answer, the error code, the log lines and the order of platform
// calls with what is expected. Arrange builds the starting state, and the fixture's constructor
// runs it once. Tests that walk a table call it again for each case, then apply the case's own
// change, then send the request; the other order would wipe the change. The name below is the log
// source whose lines the failure table compares.
constexpr char kSource[] = "cloudservice_register_api_key";
// A successful exchange must leave this value in place, so the success tests look for it again
// after the request.
constexpr int kEarlierCode = 77;  // what the caller left in gErrorCode
const std::string kSerial = "SN0001";
const std::string kMac = "02:11:22:33:44:55";
// kMac as it stands in the form body, with each of its five colons written as %3A.
const std::string kEncodedMac = "02%3A11%3A22%3A33%3A44%3A55";
const std::string kModelFile = "etc.defaults/kovainfo.conf";
const std::string kHostFile = "etc/kovainfo.conf";
// What follows an unparsable answer that was cut for the log: U+2026.
const std::string kCutMark = "\xE2\x80\xA6";

// Gets the token from the library's own generator, so the expected form follows the serial number
// without a fixed token in the test. The buffer has room for 32 characters and the terminator. A
// failure throws, since an empty token would otherwise slip into the expected body.
std::string TokenOf(const std::string &serial) {
    char token[33] = {};
    if (KOVACloudServiceHovtokenGenerateToken(serial.c_str(), token, sizeof token) != 0) {
        throw std::runtime_error("no token for " + serial);
    }
    return token;
}

// Put into value before each request. A failure that must not touch the caller's value is
// recognised by finding this object again afterwards.
const Json::Value kSentinel = Parsed("{\"sentinel\":1}");

class ExchangeTest : public ::testing::Test {
protected:
    ExchangeTest() { Arrange(); }

    // A fresh platform fake with the device's identity, the model file and
    // no host override, the server's default answer and the earlier code.
    void Arrange() {
        // Failures injected into the platform by one case live in the fake, so a new fake is what
        // ends them.
        fake.reset();
        fake.emplace();
        fake->UseDeviceIdentity(kSerial, kMac, "Apikey test/1.0");
        // The space in the name makes the form encoding visible: KV 100 has to arrive as KV%20100.
        root.WriteFile(kModelFile, "upnpmodelname=\"KV 100\"\n");
        // The temporary root outlives a single case, so an override written by the case before
        // would still redirect the next request.
        root.Remove(kHostFile);
        server.Reset();
        log.Clear();
        value = kSentinel;
        SetErrorCode(kEarlierCode);
    }

    // Static, with its inputs as parameters, because it runs while the fixture's members are still
    // being initialised. The CA file belongs to the certificates the server uses, and the default
    // host is the loopback server, so a request without an override ends up there.
    static kova::Settings ExchangeSettings(const TempRoot &root, const HttpsTestServer &server) {
        kova::Settings settings = kova::test::SettingsFor(root);
        settings.caFile = SharedTestCertificates().caFile;
        settings.defaultApiHost = server.host();
        return settings;
    }

    // The body of a request with these values in the fixed order, and the
    // same again in the order in which the exchange fills the hash.
    static std::string FormFor(const std::string &action, const std::string &key) {
        const std::string five = "action=" + action + "&serial=" + kSerial + "&token=" + TokenOf(kSerial) +
                                 "&model=KV%20100&mac=" + kEncodedMac;
        // The key comes once, after the second run of the five fields, and an empty key adds
        // nothing, not even "&key=". For "validate" and "KEY-1234" the body is action=validate
        // through mac=..., the same five again, then &key=KEY-1234.
        return five + "&" + five + (key.empty() ? "" : "&key=" + key);
    }

    // The order of these members matters: server takes its certificate from certs, and the
    // initialiser of settings reads both root and server, so they have to be built before it.
    const TestCertificates &certs = SharedTestCertificates();
    HttpsTestServer server{certs.serverCert, certs.serverKey};
    TempRoot root;
    ScopedSettings settings{ExchangeSettings(root, server)};
    LogCapture log;
    // Optional so that Arrange can destroy the whole fake and build another within one test.
    std::optional<PlatformFake> fake;
    Json::Value value;
};

TEST_F(ExchangeTest, ValidationSendsTheIdentityAndKeyToTheDefaultHostAndParsesTheAnswer) {
    Answer answer;
    // The trailing newline checks that white space after the JSON text does not spoil the parse.
    answer.body = "{\"errno\":0,\"errmsg\":\"ok\"}\n";
    server.SetAnswer(answer);

    ASSERT_EQ(CloudApiRequest(*CurrentSettings(), value, "KEY-1234", "validate"), 0) << log.Dump();

    EXPECT_EQ(value, Parsed(answer.body));
    EXPECT_EQ(GetErrorCode(), kEarlierCode);
    EXPECT_EQ(log.Count(), 0u) << log.Dump();
    const std::vector<RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The default host has no path of its own, so the request path is just the script name.
    EXPECT_EQ(requests[0].path, "/api.php");
    EXPECT_EQ(requests[0].host, server.host());
    EXPECT_EQ(requests[0].userAgent, "Apikey test/1.0");
    EXPECT_EQ(requests[0].body, FormFor("validate", "KEY-1234"));
}

TEST_F(ExchangeTest, RegistrationWithAnEmptyKeySendsNoKey) {
    ASSERT_EQ(CloudApiRequest(*CurrentSettings(), value, "", "register"), 0) << log.Dump();

    const std::vector<RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, FormFor("register", ""));
}

// Turns the fake's record into short texts and compares them as one list, so a call that is moved,
// doubled or dropped shows up. Functions not named in the filter below are ignored.
TEST_F(ExchangeTest, PlatformCallsFollowTheExchangesOrder) {
    ASSERT_EQ(CloudApiRequest(*CurrentSettings(), value, "K", "validate"), 0) << log.Dump();

    std::vector<std::string> calls;
    for (const PlatformCall &call : fake->Calls()) {
        const std::string &f = call.function;
        // These two keep all their arguments, because the hash size, the file, the entry name and
        // the buffer size are part of the expectation.
        if (f == "HLIBCSzHashAlloc" || f == "HLIBCFileGetKeyValue") {
            std::string text = f + "(";
            for (size_t i = 0; i < call.args.size(); ++i)
                text += (i ? ", " : "") + call.args[i];
            calls.push_back(text + ")");
        } else if (f == "HLIBCSzHashSetValue") {
            // Argument 1 is the field's name; the value is left out here because the body
            // comparison in the other tests covers it.
            calls.push_back(f + "(" + call.args.at(1) + ")");
        } else if (f == "HLIBGetSerialNumber" || f == "KOVAHovinfoCloudServiceGetMacAddress" ||
                   f == "HLIBCSzHashFree") {
            calls.push_back(f);
        }
    }
    // Identity and model are read before the first field is set, and the host override only after
    // the last one. The failure table relies on this order when it lists functions that must not
    // have been called.
    const std::vector<std::string> expected = {
        "HLIBCSzHashAlloc(1024)",
        "HLIBGetSerialNumber",
        "KOVAHovinfoCloudServiceGetMacAddress",
        "HLIBCFileGetKeyValue(" + root.Path(kModelFile) + ", upnpmodelname, 2048, 0)",
        "HLIBCSzHashSetValue(action)",
        "HLIBCSzHashSetValue(serial)",
        "HLIBCSzHashSetValue(token)",
        "HLIBCSzHashSetValue(model)",
        "HLIBCSzHashSetValue(mac)",
        "HLIBCSzHashSetValue(key)",
        "HLIBCFileGetKeyValue(" + root.Path(kHostFile) + ", cloudservice_apiauth_url, 1024, 0)",
        "HLIBCSzHashFree",
    };
    EXPECT_EQ(calls, expected) << fake->Dump();
    // The list above names this call without arguments, so its buffer size is checked here.
    const std::vector<PlatformCall> macs = fake->CallsTo("KOVAHovinfoCloudServiceGetMacAddress");
    ASSERT_EQ(macs.size(), 1u);
    EXPECT_EQ(macs[0].args, std::vector<std::string>{"2048"});
}

// The exchange judges transport and syntax only. An answer with errno 6 is still a success at this
// level, and its meaning is left to the caller. The last body has a comment after the object,
// which the parser must accept.
TEST_F(ExchangeTest, AnyJsonAnswerWithStatus200IsASuccessWhateverItSays) {
    for (const char *body :
         {"{\"errno\":6,\"errmsg\":\"invalid key\"}", "[1,2]", "42", "\"text\"", "{\"key\":\"abc\"} // issued"}) {
        Arrange();
        Answer answer;
        answer.body = body;
        server.SetAnswer(answer);

        EXPECT_EQ(CloudApiRequest(*CurrentSettings(), value, "K", "validate"), 0) << body << "\n" << log.Dump();
        EXPECT_EQ(value, Parsed(body)) << body;
        EXPECT_EQ(GetErrorCode(), kEarlierCode) << body;
    }
}

TEST_F(ExchangeTest, EachFailureSetsItsCodeAndLogsItsLines) {
    // The server's control port, where the transfer fails: no request is recorded and the logged
    // code stays 0.
    const std::string plainHost = "localhost:" + std::to_string(server.controlPort());
    // The brackets balance, so this is well-formed JSON and only its depth makes the parser refuse
    // it.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    // The prefix has 9 bytes and 1015 follow, which makes exactly 1024, the longest answer logged
    // uncut. With one byte more the log shows the first 1024 bytes and the cut mark.
    const std::string junk1024 = "not json " + std::string(1024 - 9, 'j');
    // Builds a step that sets the server's answer later, inside the loop after Arrange. Status and
    // body are captured by value because the arguments are gone by then.
    auto answering = [this](int status, const std::string &body) {
        return [this, status, body] {
            Answer answer;
            answer.status = status;
            answer.body = body;
            server.SetAnswer(answer);
        };
    };
    using Lines = std::vector<std::pair<int, std::string>>;
    const struct {
        const char *what;
        std::function<void()> arrange;
        int code;
        // Repeats count: a failing read of the model file gives the same line twice, an absent or
        // empty name gives it once.
        Lines lines;  // every line of the exchange's source, in order
        size_t requests;
        // False means that value is not checked, not that it must have changed; the cases with an
        // unparsable body use it.
        bool valueKept;
        std::vector<std::string> notCalled;
    } cases[] = {
        {"hash not allocated",
         [this] {
             fake->FailSzHashAlloc();
             // The logged line ends with the last platform error, so it is set by hand here to
             // give the fixed text [0x0200 core_hash.c:7].
             real::HLIBCErrSetEx(HLIBC_ERR_OUT_OF_MEMORY, "core_hash.c", 7);
         },
         CLOUD_ERR_UNKNOWN,
         Lines{{LOG_ERR, "failed to alloc https request, err=[0x0200 core_hash.c:7]"}},
         0,
         true,
         {"HLIBGetSerialNumber"}},
        {"serial number unavailable",
         [this] { fake->FailSerialNumber(-1, HLIBC_ERR_FILE_OPEN, "flash.c", 3); },
         CLOUD_ERR_DEVICE_INFO,
         Lines{{LOG_ERR, "Cannot get a serial number"}},
         0,
         true,
         {"KOVAHovinfoCloudServiceGetMacAddress", "HLIBCFileGetKeyValue"}},
        {"mac address unavailable",
         [this] { fake->FailMacAddress(-1, HLIBC_ERR_NOT_FOUND, "net.c", 4); },
         CLOUD_ERR_DEVICE_INFO,
         Lines{{LOG_ERR, "Cannot get a mac address"}},
         0,
         true,
         {"HLIBCFileGetKeyValue"}},
        {"model name read fails",
         [this] { fake->FailFileGetKeyValue(root.Path(kModelFile), -1, HLIBC_ERR_FILE_IO, "core_file.c", 9); },
         CLOUD_ERR_DEVICE_INFO,
         Lines{{LOG_ERR, "Cannot get a model name"}, {LOG_ERR, "Cannot get a model name"}},
         0,
         true,
         {"HLIBCSzHashSetValue"}},
        {"model name absent",
         [this] { root.WriteFile(kModelFile, "other=\"x\"\n"); },
         CLOUD_ERR_DEVICE_INFO,
         Lines{{LOG_ERR, "Cannot get a model name"}},
         0,
         true,
         {"HLIBCSzHashSetValue"}},
        {"model name empty",
         [this] { root.WriteFile(kModelFile, "upnpmodelname=\"\"\n"); },
         CLOUD_ERR_DEVICE_INFO,
         Lines{{LOG_ERR, "Cannot get a model name"}},
         0,
         true,
         {"HLIBCSzHashSetValue"}},
        {"empty serial number leaves a required name out",
         [this] { fake->UseDeviceIdentity("", kMac, "Apikey test/1.0"); },
         CLOUD_ERR_SEND,
         Lines{{LOG_ERR, "failed to send https request to [" + server.host() + "], code: 0"}},
         0,
         true,
         {}},
        {"transfer fails",
         [this, plainHost] { root.WriteFile(kHostFile, "cloudservice_apiauth_url=\"" + plainHost + "\"\n"); },
         CLOUD_ERR_SEND,
         Lines{{LOG_ERR, "failed to send https request to [" + plainHost + "], code: 0"}},
         0,
         true,
         {}},
        {"status 404",
         answering(404, "{\"errno\":0}"),
         CLOUD_ERR_HTTP_STATUS,
         Lines{{LOG_ERR, "Invalid http status 404"}},
         1,
         true,
         {}},
        {"status 500",
         answering(500, ""),
         CLOUD_ERR_HTTP_STATUS,
         Lines{{LOG_ERR, "Invalid http status 500"}},
         1,
         true,
         {}},
        {"status 200 without a body",
         answering(200, ""),
         CLOUD_ERR_RESPONSE,
         Lines{{LOG_ERR, "Server response empty string"}},
         1,
         true,
         {}},
        {"body not JSON",
         answering(200, "not json\n"),
         CLOUD_ERR_RESPONSE,
         Lines{{LOG_DEBUG, "Cannot parse response: not json"}},
         1,
         false,
         {}},
        {"body nested too deep",
         answering(200, deep),
         CLOUD_ERR_RESPONSE,
         Lines{{LOG_DEBUG, "Cannot parse response: " + deep.substr(0, 1024) + kCutMark}},
         1,
         false,
         {}},
        {"body not JSON of 1024 bytes",
         answering(200, junk1024),
         CLOUD_ERR_RESPONSE,
         Lines{{LOG_DEBUG, "Cannot parse response: " + junk1024}},
         1,
         false,
         {}},
        {"body not JSON of 1025 bytes",
         answering(200, junk1024 + "z"),
         CLOUD_ERR_RESPONSE,
         Lines{{LOG_DEBUG, "Cannot parse response: " + junk1024 + kCutMark}},
         1,
         false,
         {}},
        {"mac address read but empty",
         [this] { fake->UseDeviceIdentity(kSerial, "", "Apikey test/1.0"); },
         CLOUD_ERR_SEND,
         Lines{{LOG_ERR, "failed to send https request to [" + server.host() + "], code: 0"}},
         0,
         true,
         {}},
    };
    for (const auto &c : cases) {
        Arrange();
        c.arrange();

        EXPECT_EQ(CloudApiRequest(*CurrentSettings(), value, "K", "validate"), -1) << c.what;

        EXPECT_EQ(GetErrorCode(), c.code) << c.what;
        Lines lines;
        for (const LogLine &line : log.LinesFrom(kSource))
            lines.emplace_back(line.priority, line.message);
        EXPECT_EQ(lines, c.lines) << c.what << "\n" << log.Dump();
        EXPECT_EQ(server.Requests().size(), c.requests) << c.what;
        if (c.valueKept) {
            EXPECT_EQ(value, kSentinel) << c.what;
        }
        // The hash is freed exactly once on each failing path; the call is expected even where the
        // allocation failed.
        EXPECT_EQ(fake->CountOf("HLIBCSzHashFree"), 1u) << c.what << "\n" << fake->Dump();
        for (const std::string &function : c.notCalled) {
            // Shows that the exchange stopped at the failing step and did not go on to later ones.
            EXPECT_EQ(fake->CountOf(function), 0u) << c.what << ": " << function;
        }
    }
}

TEST_F(ExchangeTest, TheHostOverrideIsTakenAsItStandsElseTheDefaultHost) {
    // Names the same server by its numeric address, so the request still arrives and the recorded
    // host can be compared with the override.
    const std::string override = "127.0.0.1:" + std::to_string(server.port());
    const struct {
        const char *what;
        std::function<void()> arrange;
        std::string host;
        std::string path;
    } cases[] = {
        {"no configuration file", [] {}, server.host(), "/api.php"},
        {"no override in the file", [this] { root.WriteFile(kHostFile, "other=\"x\"\n"); }, server.host(),
         "/api.php"},
        {"file unreadable",
         [this] { fake->FailFileGetKeyValue(root.Path(kHostFile), -1, HLIBC_ERR_FILE_OPEN, "core_file.c", 2); },
         server.host(), "/api.php"},
        {"override", [&] { root.WriteFile(kHostFile, "cloudservice_apiauth_url=\"" + override + "\"\n"); },
         override, "/api.php"},
        {"override with a path",
         [&] { root.WriteFile(kHostFile, "cloudservice_apiauth_url=\"" + override + "/auth\"\n"); },
         override + "/auth", "/auth/api.php"},
    };
    for (const auto &c : cases) {
        Arrange();
        c.arrange();

        EXPECT_EQ(CloudApiRequest(*CurrentSettings(), value, "K", "validate"), 0) << c.what << "\n" << log.Dump();

        // Falling back to the default host is silent, even when the configuration file cannot be
        // read.
        EXPECT_EQ(log.Count(), 0u) << c.what << "\n" << log.Dump();
        const std::vector<RecordedRequest> requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u) << c.what;
        EXPECT_EQ(requests[0].host, c.host) << c.what;
        EXPECT_EQ(requests[0].path, c.path) << c.what;
    }
}

}  // namespace
}  // namespace kova::test
