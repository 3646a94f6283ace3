// SPDX-License-Identifier: MIT
// Checks the exchange with the API authentication server and the reading of its answers, against the loopback test
// server.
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
#include "json_answer.h"
#include "raw_answer_mask.h"
#include "kovacloudservice.h"
#include "settings.h"
#include "support/log_capture.h"
#include "support/platform_fake.h"
#include "support/temp_root.h"
#include "support/test_server.h"

namespace kova::test {
namespace {

constexpr char kSource[] = "cloudservice_register_api_key";
constexpr int kEarlierCode = 77;  // what the caller left in gErrorCode
const std::string kSerial = "SN0001";
const std::string kMac = "02:11:22:33:44:55";
const std::string kEncodedMac = "02%3A11%3A22%3A33%3A44%3A55";
const std::string kModelFile = "etc.defaults/kovainfo.conf";
const std::string kHostFile = "etc/kovainfo.conf";
// What follows an unparsable answer that was cut for the log: U+2026.
const std::string kCutMark = "\xE2\x80\xA6";

std::string TokenOf(const std::string &serial) {
    char token[33] = {};
    if (KOVACloudServiceHovtokenGenerateToken(serial.c_str(), token, sizeof token) != 0) {
        throw std::runtime_error("no token for " + serial);
    }
    return token;
}

Json::Value Parsed(const std::string &text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        throw std::runtime_error("not JSON: " + text);
    }
    return value;
}

const Json::Value kSentinel = Parsed("{\"sentinel\":1}");

class ExchangeTest : public ::testing::Test {
protected:
    ExchangeTest() { Arrange(); }

    // A fresh platform fake with the device's identity, the model file and
    // no host override, the server's default answer and the earlier code.
    void Arrange() {
        fake.reset();
        fake.emplace();
        fake->UseDeviceIdentity(kSerial, kMac, "Apikey test/1.0");
        root.WriteFile(kModelFile, "upnpmodelname=\"KV 100\"\n");
        root.Remove(kHostFile);
        server.Reset();
        log.Clear();
        value = kSentinel;
        SetErrorCode(kEarlierCode);
    }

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
        return five + "&" + five + (key.empty() ? "" : "&key=" + key);
    }

    const TestCertificates &certs = SharedTestCertificates();
    HttpsTestServer server{certs.serverCert, certs.serverKey};
    TempRoot root;
    ScopedSettings settings{ExchangeSettings(root, server)};
    LogCapture log;
    std::optional<PlatformFake> fake;
    Json::Value value;
};

TEST_F(ExchangeTest, ValidationSendsTheIdentityAndKeyToTheDefaultHostAndParsesTheAnswer) {
    Answer answer;
    answer.body = "{\"errno\":0,\"errmsg\":\"ok\"}\n";
    server.SetAnswer(answer);

    ASSERT_EQ(CloudApiRequest(*CurrentSettings(), value, "KEY-1234", "validate"), 0) << log.Dump();

    EXPECT_EQ(value, Parsed(answer.body));
    EXPECT_EQ(GetErrorCode(), kEarlierCode);
    EXPECT_EQ(log.Count(), 0u) << log.Dump();
    const std::vector<RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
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

TEST_F(ExchangeTest, PlatformCallsFollowTheExchangesOrder) {
    ASSERT_EQ(CloudApiRequest(*CurrentSettings(), value, "K", "validate"), 0) << log.Dump();

    std::vector<std::string> calls;
    for (const PlatformCall &call : fake->Calls()) {
        const std::string &f = call.function;
        if (f == "HLIBCSzHashAlloc" || f == "HLIBCFileGetKeyValue") {
            std::string text = f + "(";
            for (size_t i = 0; i < call.args.size(); ++i)
                text += (i ? ", " : "") + call.args[i];
            calls.push_back(text + ")");
        } else if (f == "HLIBCSzHashSetValue") {
            calls.push_back(f + "(" + call.args.at(1) + ")");
        } else if (f == "HLIBGetSerialNumber" || f == "KOVAHovinfoCloudServiceGetMacAddress" ||
                   f == "HLIBCSzHashFree") {
            calls.push_back(f);
        }
    }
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
    const std::vector<PlatformCall> macs = fake->CallsTo("KOVAHovinfoCloudServiceGetMacAddress");
    ASSERT_EQ(macs.size(), 1u);
    EXPECT_EQ(macs[0].args, std::vector<std::string>{"2048"});
}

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
    const std::string plainHost = "localhost:" + std::to_string(server.controlPort());
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    const std::string junk1024 = "not json " + std::string(1024 - 9, 'j');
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
        Lines lines;  // every line of the exchange's source, in order
        size_t requests;
        bool valueKept;
        std::vector<std::string> notCalled;
    } cases[] = {
        {"hash not allocated",
         [this] {
             fake->FailSzHashAlloc();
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
        EXPECT_EQ(fake->CountOf("HLIBCSzHashFree"), 1u) << c.what << "\n" << fake->Dump();
        for (const std::string &function : c.notCalled) {
            EXPECT_EQ(fake->CountOf(function), 0u) << c.what << ": " << function;
        }
    }
}

TEST_F(ExchangeTest, TheHostOverrideIsTakenAsItStandsElseTheDefaultHost) {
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

        EXPECT_EQ(log.Count(), 0u) << c.what << "\n" << log.Dump();
        const std::vector<RecordedRequest> requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u) << c.what;
        EXPECT_EQ(requests[0].host, c.host) << c.what;
        EXPECT_EQ(requests[0].path, c.path) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Reading the answers

TEST(AnswerTest, ErrnoCountsOnlyAsAnIntegralNumberWithin64Bits) {
    const struct {
        const char *answer;
        std::optional<std::int64_t> number;
    } cases[] = {
        {"{\"errno\":6}", 6},
        {"{\"errno\":6.0}", 6},
        {"{\"errno\":-1}", -1},
        {"{\"errno\":4294967302}", INT64_C(4294967302)},
        {"{\"errno\":6.5}", std::nullopt},
        {"{\"errno\":1e300}", std::nullopt},
        {"{\"errno\":18446744073709551615}", std::nullopt},
        {"{\"errno\":\"6\"}", std::nullopt},
        {"{\"errno\":true}", std::nullopt},
        {"{\"errno\":null}", std::nullopt},
        {"{\"errno\":[6]}", std::nullopt},
        {"{}", std::nullopt},
        {"[6]", std::nullopt},
        {"6", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(AnswerErrorNumber(Parsed(c.answer)), c.number) << c.answer;
    }
}

TEST(AnswerTest, KeyCountsOnlyAsANonEmptyStringWithoutControlCharacters) {
    const struct {
        const char *answer;
        std::optional<std::string> key;
    } cases[] = {
        {"{\"key\":\"abc-123\"}", "abc-123"},      {"{\"key\":\"\"}", std::nullopt},
        {"{\"key\":\"abc\\ndef\"}", std::nullopt}, {"{\"key\":\"abc\\u007f\"}", std::nullopt},
        {"{\"key\":\"\\tabc\"}", std::nullopt},    {"{\"key\":123}", std::nullopt},
        {"{\"key\":null}", std::nullopt},          {"[{\"key\":\"abc\"}]", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(AnswerKey(Parsed(c.answer)), c.key) << c.answer;
    }
}

TEST(AnswerTest, ErrmsgCountsOnlyAsAString) {
    EXPECT_EQ(AnswerErrorMessage(Parsed("{\"errmsg\":\"invalid key\"}")),
              std::optional<std::string>("invalid key"));
    EXPECT_EQ(AnswerErrorMessage(Parsed("{\"errmsg\":5}")), std::nullopt);
    EXPECT_EQ(AnswerErrorMessage(Parsed("\"errmsg\"")), std::nullopt);
}

TEST(AnswerTest, TheStyledDumpMasksEveryKey) {
    const Json::Value answer = Parsed(
        "{\"key\":\"secret-1\",\"errno\":3,\"nested\":{\"key\":\"secret-2\"},\"list\":[{\"key\":[\"secret-3\"]}]"
        "}");

    const std::string dump = StyledAnswerForLog(answer);

    EXPECT_EQ(dump.find("secret"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"key\" : \"***\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"errno\" : 3"), std::string::npos) << dump;
    EXPECT_EQ(answer["key"].asString(), "secret-1");
}

// The writer escapes control characters in strings itself but for DEL, and
// passes broken UTF-8 on as U+FFFD; its own line breaks and tabs stay.
TEST(AnswerTest, TheStyledDumpShowsNoControlByteButItsOwnLayout) {
    const Json::Value answer = Parsed("{\"errmsg\":\"a\\u001b\\r\\n\\u007f\\u009b\xff\",\"del\x7f\":1}");

    const std::string dump = StyledAnswerForLog(answer);

    EXPECT_EQ(dump, "{\n\t\"del\\x7f\" : 1,\n\t\"errmsg\" : \"a\\u001b\\r\\n\\x7f\\u009b\\ufffd\"\n}\n");
}

// What the log shows of an answer that could not be parsed: every value that
// the reader takes as the member "key" is masked, however the name is written
// and whatever surrounds its colon; other text stays as it was.
TEST(AnswerTest, TheRawDumpMasksWhatTheReaderTakesAsTheKey) {
    const struct {
        const char *what;
        std::string body;
        std::string logged;
    } cases[] = {
        {"comment before the colon", R"({"errno":0,"key"/**/:"SECRET-1)", R"({"errno":0,"key"/**/:"***)"},
        {"escaped name", R"({"k\u0065y":"SECRET-1)", R"({"k\u0065y":"***)"},
        {"name escaped whole, upper-case digits", R"({"\u006B\u0065\u0079":"SECRET-1",})",
         R"({"\u006B\u0065\u0079":"***",})"},
        {"escaped solidus", R"({"k\/ey":"x","\u006bey":"SECRET-1")", R"({"k\/ey":"x","\u006bey":"***")"},
        {"line comments around the colon", "{\"key\" // name\n : // value\r\"SECRET-1\" ,",
         "{\"key\" // name\\x0a : // value\\x0d\"***\" ,"},
        {"comments and space after the colon", R"({"key":/* a */ /* b */	"SECRET-1"})",
         R"({"key":/* a */ /* b */\x09"***"})"},
        {"escaped quote in the value", R"({"key":"SECRET\"-1","errmsg":"shown"})",
         R"({"key":"***","errmsg":"shown"})"},
        {"every duplicate", R"({"key":"SECRET-1","key":"SECRET-2")", R"({"key":"***","key":"***")"},
        {"nested", R"({"a":[{"key":"SECRET-1"}],"b":{"c":{"key" : "SECRET-2"}})",
         R"({"a":[{"key":"***"}],"b":{"c":{"key" : "***"}})"},
        {"a value that is no string", R"({"key":12345,"k":1)", R"({"key":***,"k":1)"},
        {"a value that is an array", R"({"key":["SECRET-1",{"x":"]"}],"errno":6,)", R"({"key":***,"errno":6,)"},
        {"unterminated comment before the value", R"({"key":/* "SECRET-1")", R"({"key":/* "SECRET-1")"},
        // Not the member "key": shown as it is.
        {"other names", R"({"keys":"shown","akey":"shown","KEY":"shown","k\u0065":"shown")",
         R"({"keys":"shown","akey":"shown","KEY":"shown","k\u0065":"shown")"},
        {"inside a string", R"({"errmsg":"\"key\":\"shown\"")", R"({"errmsg":"\"key\":\"shown\"")"},
        {"a name without a colon", R"(["key","shown"])", R"(["key","shown"])"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(RawAnswerForLog(c.body.data(), c.body.size()).get(), c.logged) << c.what;
    }

    // Whole documents in the same disguises: the reader takes their "key",
    // and the dump hides it all the same.
    for (const std::string body : {R"({"k\u0065y":"SECRET-1"})", R"({"\u006B\u0065\u0079" : "SECRET-1"})",
                                   R"({"key":/* a */ // b)"
                                   "\n"
                                   R"("SECRET-1"})",
                                   R"({"key":"decoy","key":"SECRET-1"})", R"({"a":{"k\u0065y":"SECRET-1"}})"}) {
        Json::Value value;
        ASSERT_TRUE(ParseAnswer(body, value)) << body;
        const Json::Value &key = value.isMember("a") ? value["a"]["key"] : value["key"];
        EXPECT_EQ(key.asString(), "SECRET-1") << body;
        EXPECT_EQ(RawAnswerForLog(body.data(), body.size()).get().find("SECRET"), std::string::npos) << body;
    }
}

TEST(AnswerTest, TheRawDumpShowsTheFirst1024BytesMaskedAndMarksTheCut) {
    const std::string mark = "\xE2\x80\xA6";
    const auto padded = [](const std::string &tail, size_t size) {
        const std::string head = "{\"pad\":\"";
        return head + std::string(size - head.size() - tail.size(), 'p') + tail;
    };
    const struct {
        const char *what;
        std::string body;
        std::string logged;
    } cases[] = {
        {"1024 bytes", padded("\"}", 1024), padded("\"}", 1024)},
        {"1025 bytes", padded("\"}", 1025), padded("\"}", 1025).substr(0, 1024) + mark},
        {"a key before the cut", padded("\",\"key\":\"SECRET-1\"}", 1024) + "tail",
         padded("\",\"key\":\"***\"}", 1024 - 8 + 3) + mark},
        {"the cut inside the key", padded("\",\"key\":\"SECRET-1", 1020) + "SECRET-1\"}",
         padded("\",\"key\":\"***", 1015) + mark},
        {"the cut inside the name", padded("\",\"ke", 1024) + "y\":\"SECRET-1\"}", padded("\",\"ke", 1024) + mark},
        // The cut counts the answer's bytes, the mask reads them unescaped,
        // and a character that the cut splits shows as its bytes.
        {"control bytes before the cut", "\x1b[2J" + padded("\"}", 1021) + "tail",
         "\\x1b[2J" + padded("\"}", 1021).substr(0, 1020) + mark},
        {"control bytes in the key", padded("\",\"key\":\"SE\x1b\r\nCRET\"}", 1024),
         padded("\",\"key\":\"***\"}", 1024 - 9 + 3)},
        {"the cut inside a character", padded("\xE2\x82\xAC", 1025), padded("", 1022) + "\\xe2\\x82" + mark},
    };
    for (const auto &c : cases) {
        const std::string logged = RawAnswerForLog(c.body.data(), c.body.size()).get();
        EXPECT_EQ(logged, c.logged) << c.what;
        EXPECT_EQ(logged.find("SECRET"), std::string::npos) << c.what;
    }
}

TEST(AnswerTest, ParsingGivesUpOnDeepNestingWithoutThrowing) {
    Json::Value value;
    bool parsed = true;
    EXPECT_NO_THROW(parsed = ParseAnswer(std::string(100000, '[') + std::string(100000, ']'), value));
    EXPECT_FALSE(parsed);
    EXPECT_TRUE(ParseAnswer("{\"errno\":0} // trailing comment", value));
    EXPECT_EQ(value["errno"].asInt(), 0);
}

}  // namespace
}  // namespace kova::test
