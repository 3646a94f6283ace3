// SPDX-License-Identifier: MIT
// kovacloud doctor and the causes of failed exchanges, against real failures made on loopback; the --root
// ownership check.
#include <arpa/inet.h>
#include <fcntl.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kovacloudservice.h"
#include "settings.h"
#include "support/plain_user.h"
#include "support/platform_fake.h"
#include "support/program_run.h"
#include "support/temp_root.h"
#include "support/test_helpers.h"
#include "support/test_server.h"

namespace {

using kova::test::Answer;
using kova::test::Contains;
using kova::test::Describe;
using kova::test::HttpsTestServer;
using kova::test::Outcome;
using kova::test::RootPrefix;
using kova::test::RunProgram;
using kova::test::SharedTestCertificates;
using kova::test::TempRoot;
using kova::test::TestCertificates;

// Runs the built command-line tool as a child process against a temporary device tree and a
// loopback HTTPS server, and checks its exit status, text and JSON. SetUp writes a healthy tree
// and starts the server, a case then breaks one thing, and Run or Doctor starts the tool on the
// result. Tables of cases call SetUp again to repair the tree between entries, so it has to
// rewrite whatever a case may have changed. SplitDoctor and ParseJson turn the two output forms
// into something that can be compared. The last test is different: it calls the library inside
// this process, with a fake platform.
constexpr char kToolPath[] = KOVA_TOOL_PATH;
// SetUp stores this key and the tests search the tool's output for it. The healthy doctor is
// expected to show its first four characters and never the whole.
constexpr char kStoredKey[] = "0123456789abcdef0123456789abcdef01234567";

// Gives nullopt when the text does not parse, so callers assert on the result before they use it
// and print the raw output themselves.
std::optional<Json::Value> ParseJson(const std::string &text) {
    Json::CharReaderBuilder builder;
    Json::Value value;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &value, &errors)) {
        return std::nullopt;
    }
    return value;
}

// A loopback port that nothing listens on: bound, then closed.
int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port stays zero, which lets the kernel pick a free one; getsockname then tells which it
    // was.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    // Stays 0 if the socket, the bind or the lookup fails.
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

// Forwards the connections made to its loopback port to its targets in
// turn, so that two connections in a row reach two different servers: one
// thread per connection, each bounded in time, all joined when it ends.
class AlternatingForwarder {
public:
    explicit AlternatingForwarder(std::vector<int> targets) : targets_(std::move(targets)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        socklen_t size = sizeof(address);
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            ::listen(listen_, 8) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
            throw std::runtime_error("the forwarder cannot listen");
        }
        port_ = ntohs(address.sin_port);
        accepting_ = std::thread([this] { Accept(); });
    }
    ~AlternatingForwarder() {
        stop_ = true;
        accepting_.join();
        for (std::thread &pump : pumps_) {
            pump.join();
        }
        ::close(listen_);
    }
    AlternatingForwarder(const AlternatingForwarder &) = delete;
    AlternatingForwarder &operator=(const AlternatingForwarder &) = delete;

    int port() const { return port_; }

private:
    static sockaddr_in Loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        return address;
    }

    void Accept() {
        // Bounded: 60 s at most, in steps of 50 ms.
        for (int step = 0; step < 1200 && !stop_; ++step) {
            pollfd ready{listen_, POLLIN, 0};
            if (::poll(&ready, 1, 50) != 1) {
                continue;
            }
            const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in target = Loopback(targets_[next_++ % targets_.size()]);
            if (server < 0 ||
                ::connect(server, reinterpret_cast<const sockaddr *>(&target), sizeof(target)) != 0) {
                ::close(client);
                if (server >= 0) {
                    ::close(server);
                }
                continue;
            }
            pumps_.emplace_back([this, client, server] { Pump(client, server); });
        }
    }

    // Copies bytes both ways until either side closes; 30 s at most.
    void Pump(int client, int server) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool open = true;
        while (open && !stop_ && std::chrono::steady_clock::now() < deadline) {
            pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(ends, 2, 50) <= 0) {
                continue;
            }
            for (int i = 0; i < 2 && open; ++i) {
                if (ends[i].revents == 0) {
                    continue;
                }
                char chunk[4096];
                const ssize_t n = ::read(ends[i].fd, chunk, sizeof(chunk));
                open = n > 0 && ::write(ends[1 - i].fd, chunk, static_cast<size_t>(n)) == n;
            }
        }
        ::close(client);
        ::close(server);
    }

    std::vector<int> targets_;
    int listen_ = -1;
    int port_ = 0;
    size_t next_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accepting_;
    std::vector<std::thread> pumps_;
};

// Whether text opens a parenthesis inside another: the tool's sentences
// never do.
bool NestedParentheses(const std::string &text) {
    int depth = 0;
    for (const char c : text) {
        // The depth rises at an opening and falls at a closing parenthesis. "(a) (b)" never gets
        // past 1, while "(a (b))" reaches 2 and is reported.
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        if (depth > 1) {
            return true;
        }
    }
    return false;
}

// The doctor's lines by check name, in the order printed.
struct DoctorLines {
    std::vector<std::string> names;
    std::map<std::string, std::string> lines;
};

DoctorLines SplitDoctor(const std::string &out) {
    DoctorLines parsed;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(": ");
        // The verdict takes five columns, "ok   " or "FAIL ", and the name runs from there to the
        // first ": ". In "ok   key file: mode" the colon is at 13, so 8 characters from column 5
        // give "key file". A line without that shape is filed under its whole text, so a stray
        // line breaks the comparison of names.
        const std::string name = line.size() > 5 && colon != std::string::npos ? line.substr(5, colon - 5) : line;
        parsed.names.push_back(name);
        parsed.lines[name] = line;
    }
    return parsed;
}

// A sandbox appliance whose server is a loopback test server.
class DoctorTest : public ::testing::Test {
public:  // the case tables below change the fixture from outside
    // Also called by hand between the cases of a table, to put back the files and the server. It
    // overwrites what it knows about and does not clear the tree, so anything extra that a case
    // adds stays behind.
    void SetUp() override {
        // An empty prefix means the process is root already; otherwise the prefix makes it root in
        // a namespace of its own. Run puts it in front of the tool, so it has to be stored before
        // the first Run below.
        const auto prefix = RootPrefix();
        if (!prefix) {
            GTEST_SKIP() << "the key file needs root, and this process can neither be root nor use unshare -r";
        }
        prefix_ = *prefix;
        root_.WriteFile("etc.defaults/kovainfo.conf", "upnpmodelname=\"KV-TEST\"\n");
        root_.WriteFile("etc/application_key.conf", std::string("key=\"") + kStoredKey + "\"\n", 0600);
        root_.WriteFile("usr/kova/bin/veviredar", "#!/bin/sh\nexit 0\n", 0755);
        Serve(certs().serverCert, certs().serverKey);
        // A trial run: without a serial number the doctor could not pass on a healthy tree either,
        // so the tests are skipped instead of failing.
        const Outcome device = Run({"token", "device"});
        if (device.status != 0) {
            GTEST_SKIP() << "the platform stand-ins find no serial number here: " << device.err;
        }
    }

    // Does not reset the process id, so a test that calls this by hand sets it back to -1 before
    // going on.
    void TearDown() override {
        if (lockHolder_ > 0) {
            // flock and the command it holds the lock for.
            kova::test::KillGroup(lockHolder_);
        }
    }

    // Static, so the case lambdas can reach the certificates without capturing the fixture.
    static const TestCertificates &certs() { return SharedTestCertificates(); }

    void Serve(const std::string &cert, const std::string &key) {
        // The old server is stopped before the new one starts. The host setting is written last,
        // because it has to name the server now running.
        server_.reset();
        server_ = std::make_unique<HttpsTestServer>(cert, key);
        SetHost(server_->host());
    }

    // Writes etc/kovainfo.conf, a different file from etc.defaults/kovainfo.conf, which holds the
    // model name. Breaking one leaves the other intact.
    void SetHost(const std::string &host) {
        root_.WriteFile("etc/kovainfo.conf", "cloudservice_apiauth_url=\"" + host + "\"\n");
    }

    // flock(1) holding the key file's lock while its sleep runs, both in the
    // process group that TearDown kills.
    void HoldLock() {
        const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        // The process id kept here is that of flock itself, the one the kernel lists as the holder
        // and the one the tool is expected to name. The 60 seconds outlast the waits in the tests
        // that use it.
        lockHolder_ = kova::test::Spawn({"flock", "-x", root_.Path("etc/application_key.conf"), "sleep", "60"},
                                        devNull, devNull, devNull);
        ::close(devNull);
        // Bounded wait for the lock to show in the kernel's table.
        for (int i = 0; i < 500; ++i) {
            // Opened anew on each try, because the table has to be read afresh to show a new lock.
            std::ifstream locks("/proc/locks");
            std::stringstream text;
            text << locks.rdbuf();
            // The spaces on both sides keep process 123 from matching an entry for 1234.
            if (text.str().find(" " + std::to_string(lockHolder_) + " ") != std::string::npos) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "flock did not take the lock";
    }

    // Started by a command of its own (as another user, who may not read the
    // test CA), the tool runs without --cacert.
    Outcome Run(const std::vector<std::string> &args, const std::vector<std::string> &command = {}) const {
        std::vector<std::string> argv = command;
        if (command.empty()) {
            argv = prefix_;
            argv.push_back(kToolPath);
        }
        argv.insert(argv.end(), {"--root", root_.path()});
        if (command.empty()) {
            argv.insert(argv.end(), {"--cacert", certs().caFile});
        }
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome outcome = RunProgram(argv);
        EXPECT_TRUE(outcome.finished) << Describe(argv, outcome);
        return outcome;
    }

    Outcome Doctor(const std::vector<std::string> &extra = {}) const {
        // Two seconds keep the stalled-answer case short, and that case expects this very number
        // in the message.
        std::vector<std::string> args = {"doctor", "--timeout", "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        return Run(args);
    }

    TempRoot root_;
    std::vector<std::string> prefix_;
    std::unique_ptr<HttpsTestServer> server_;
    // -1 means that no lock is held.
    pid_t lockHolder_ = -1;
};

TEST_F(DoctorTest, HealthySandboxPassesEveryCheckWithoutShowingOrChangingTheKey) {
    const std::string before = root_.ReadFile("etc/application_key.conf");
    const Outcome text = Doctor();
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    const DoctorLines lines = SplitDoctor(text.out);
    // The network checks come in the order of a connection: name, TCP, TLS, then the answer. The
    // exact comparison also catches a missing, extra or repeated line.
    EXPECT_EQ(lines.names, (std::vector<std::string>{"model", "host", "serial", "mac", "resolve", "connect", "tls",
                                                     "answer", "key file", "lock", "account tool"}));
    for (const auto &[name, line] : lines.lines) {
        // rfind with position 0 can match only at the start, so this asks whether the line begins
        // with the text.
        EXPECT_EQ(line.rfind("ok   " + name + ": ", 0), 0u) << line;
        EXPECT_FALSE(Contains(line, " | cause: ")) << line;
    }
    EXPECT_TRUE(Contains(lines.lines.at("model"), "KV-TEST (upnpmodelname in " + root_.Path("etc.defaults")));
    EXPECT_TRUE(Contains(lines.lines.at("host"), server_->host() + " (cloudservice_apiauth_url in "));
    // Left open after the dot so that either TLS 1.2 or 1.3 passes, whichever the two sides agree
    // on.
    EXPECT_TRUE(Contains(lines.lines.at("tls"), "TLSv1."));
    EXPECT_TRUE(Contains(lines.lines.at("answer"), "HTTP 200, JSON, errno 0"));
    EXPECT_TRUE(Contains(lines.lines.at("key file"), "mode 0600, owner root, key 0123"));
    EXPECT_FALSE(Contains(text.out + text.err, kStoredKey));
    // The validation the doctor sent carried the stored key.
    const auto requests = server_->Requests();
    // One request for the whole run: the resolve, connect and TLS checks send none of their own,
    // and neither did the trial run in SetUp.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(Contains(requests[0].body, "action=validate"));

    const Outcome json = Doctor({"--json"});
    EXPECT_EQ(json.status, 0);
    const auto value = ParseJson(json.out);
    ASSERT_TRUE(value) << json.out;
    EXPECT_EQ((*value)["failed"].asInt(), 0);
    EXPECT_EQ((*value)["warnings"].asInt(), 0);
    // The JSON must list the same checks in the same order as the text, so the names are compared
    // index by index.
    ASSERT_EQ((*value)["checks"].size(), lines.names.size());
    for (Json::ArrayIndex i = 0; i < (*value)["checks"].size(); ++i) {
        const Json::Value &check = (*value)["checks"][i];
        EXPECT_EQ(check["name"].asString(), lines.names[i]);
        EXPECT_EQ(check["verdict"].asString(), "ok");
        for (const char *member : {"found", "cause", "action"}) {
            EXPECT_TRUE(check[member].isString()) << member;
        }
    }
    EXPECT_FALSE(Contains(json.out, kStoredKey));
    // Compared after both runs, so neither output form may touch the key file.
    EXPECT_EQ(root_.ReadFile("etc/application_key.conf"), before);
}

TEST_F(DoctorTest, NamesEachFailureInWordsAndInJson) {
    const int closed = ClosedPort();
    struct Case {
        const char *what;
        std::function<void(DoctorTest &)> make;
        const char *check;
        std::vector<std::string> said;  // in the line and in the JSON cause or action
    };
    const std::vector<Case> cases = {
        {"refused port",
         [closed](DoctorTest &t) { t.SetHost("localhost:" + std::to_string(closed)); },
         "connect",
         {"connection refused at localhost:" + std::to_string(closed)}},
        {"unknown host",
         [](DoctorTest &t) { t.SetHost("nowhere.invalid:443"); },
         "resolve",
         {"host not found: nowhere.invalid does not resolve"}},
        {"untrusted certificate",
         [](DoctorTest &t) { t.Serve(certs().untrustedCert, certs().untrustedKey); },
         "tls",
         {"the certificate is not trusted", "--cacert"}},
        {"certificate for another host",
         [](DoctorTest &t) { t.Serve(certs().otherHostCert, certs().otherHostKey); },
         "tls",
         {"unverified, on a second connection: TLSv1.", "the certificate is for another name", "other.invalid"}},
        {"expired certificate",
         [](DoctorTest &t) { t.Serve(certs().expiredCert, certs().expiredKey); },
         "tls",
         {"the certificate expired on", "the local clock says"}},
        {"status 500",
         [](DoctorTest &t) {
             Answer answer;
             answer.status = 500;
             t.server_->SetAnswer(answer);
         },
         "answer",
         {"HTTP status 500"}},
        {"not JSON",
         [](DoctorTest &t) {
             Answer answer;
             answer.body = "<html>busy</html>";
             answer.contentType = "text/html";
             t.server_->SetAnswer(answer);
         },
         "answer",
         {"the server's answer is not JSON"}},
        {"not JSON, with a key in it",
         [](DoctorTest &t) {
             Answer answer;
             answer.body = "{\"errno\":0,\"key\":\"SECRETKEY-0123456789abcdef0123456789abcdef";
             t.server_->SetAnswer(answer);
         },
         "answer",
         {"not JSON: {\"errno\":0,\"key\":\"***"}},
        {"stalled answer",
         [](DoctorTest &t) {
             Answer answer;
             answer.action = Answer::Action::NoAnswer;
             t.server_->SetAnswer(answer);
         },
         "answer",
         {"timed out after 2 s"}},
        {"rejected key",
         [](DoctorTest &t) {
             Answer answer;
             answer.body = "{\"errno\":6,\"errmsg\":\"revoked\"}";
             t.server_->SetAnswer(answer);
         },
         "answer",
         {"errno 6, errmsg \"revoked\"", "the server rejects the stored key", "kovacloud key register"}},
        {"port out of range",
         [](DoctorTest &t) { t.SetHost("localhost:99999"); },
         "host",
         {"the port '99999'", "outside 1-65535", "cloudservice_apiauth_url=\"localhost:PORT\""}},
        {"URL in the host setting",
         [](DoctorTest &t) { t.SetHost("https://" + t.server_->host() + "/api.php"); },
         "host",
         {"holds a URL", "write cloudservice_apiauth_url=\""}},
        {"empty model",
         [](DoctorTest &t) { t.root_.WriteFile("etc.defaults/kovainfo.conf", "upnpmodelname=\"\"\n"); },
         "model",
         {"the model name is empty"}},
        {"held lock", [](DoctorTest &t) { t.HoldLock(); }, "lock", {"held by process "}},
        {"account tool without a '#!' line",
         [](DoctorTest &t) { t.root_.WriteFile("usr/kova/bin/veviredar", "exit 0\n", 0755); },
         "account tool",
         {"the account tool cannot be started: it has no '#!' line", "Exec format error", "#!/bin/sh"}},
        {"account tool whose interpreter is missing",
         [](DoctorTest &t) { t.root_.WriteFile("usr/kova/bin/veviredar", "#!/nonexistent/sh\nexit 0\n", 0755); },
         "account tool",
         {"the interpreter /nonexistent/sh, which cannot be run"}},
        {"missing account tool",
         [](DoctorTest &t) { t.root_.Remove("usr/kova/bin/veviredar"); },
         "account tool",
         {"the account tool is missing"}},
        {"missing model",
         [](DoctorTest &t) { t.root_.Remove("etc.defaults/kovainfo.conf"); },
         "model",
         {"the model name is missing", "kovainfo.conf"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        lockHolder_ = -1;
        SetUp();
        c.make(*this);
        std::vector<std::string> said = c.said;
        if (std::string(c.check) == "lock") {
            said.push_back(std::to_string(lockHolder_));
        }
        const Outcome text = Doctor();
        EXPECT_EQ(text.status, 1) << text.out;
        const DoctorLines lines = SplitDoctor(text.out);
        EXPECT_EQ(lines.names.size(), 11u) << text.out;
        ASSERT_EQ(lines.lines.count(c.check), 1u) << text.out;
        const std::string &line = lines.lines.at(c.check);
        EXPECT_EQ(line.rfind(std::string("FAIL ") + c.check + ": ", 0), 0u) << line;
        EXPECT_TRUE(Contains(line, " | cause: "));
        for (const std::string &part : said) {
            EXPECT_TRUE(Contains(line, part));
        }
        for (const auto &[name, printed] : lines.lines) {
            EXPECT_FALSE(NestedParentheses(printed)) << printed;
        }

        const Outcome json = Doctor({"--json"});
        EXPECT_EQ(json.status, 1);
        const auto value = ParseJson(json.out);
        ASSERT_TRUE(value) << json.out;
        EXPECT_GE((*value)["failed"].asInt(), 1);
        bool found = false;
        for (const Json::Value &check : (*value)["checks"]) {
            if (check["name"].asString() == c.check) {
                found = true;
                EXPECT_EQ(check["verdict"].asString(), "FAIL");
                const std::string words =
                    check["found"].asString() + " " + check["cause"].asString() + " " + check["action"].asString();
                for (const std::string &part : said) {
                    EXPECT_TRUE(Contains(words, part));
                }
            }
        }
        EXPECT_TRUE(found) << json.out;
    }
}

TEST_F(DoctorTest, FailedKeyStatusNamesTheCauseAndPointsAtTheDoctor) {
    const int closed = ClosedPort();
    struct Case {
        const char *what;
        std::function<void(DoctorTest &)> make;
        std::vector<std::string> said;
    };
    // Exit status 5 means that the server gave no verdict, which is neither "valid" nor
    // "rejected". That holds for failures on the way to the server and for an HTTP error status
    // alike.
    const std::vector<Case> cases = {
        {"untrusted certificate",
         [](DoctorTest &t) { t.Serve(certs().untrustedCert, certs().untrustedKey); },
         {"the certificate is not trusted", "pass --cacert"}},
        {"refused port",
         [closed](DoctorTest &t) { t.SetHost("localhost:" + std::to_string(closed)); },
         {"connection refused at localhost:" + std::to_string(closed)}},
        {"other host",
         [](DoctorTest &t) { t.Serve(certs().otherHostCert, certs().otherHostKey); },
         {"the certificate is for another name"}},
        {"status 500",
         [](DoctorTest &t) {
             Answer answer;
             answer.status = 500;
             t.server_->SetAnswer(answer);
         },
         {"HTTP status 500"}},
        {"port out of range",
         [](DoctorTest &t) { t.SetHost("localhost:99999"); },
         {"the port '99999' in cloudservice_apiauth_url", "outside 1-65535"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The first case works on the tree GoogleTest has set up, and the SetUp at the end of the
        // loop repairs it for the next.
        c.make(*this);
        const Outcome status = Run({"key", "status"});
        EXPECT_EQ(status.status, 5) << status.err;
        EXPECT_TRUE(Contains(status.out, "no verdict from the server"));
        for (const std::string &part : c.said) {
            EXPECT_TRUE(Contains(status.err, part));
        }
        EXPECT_TRUE(Contains(status.err, "'kovacloud doctor' checks every step"));
        EXPECT_EQ(status.err.rfind("kovacloud: ", 0), 0u);

        const Outcome json = Run({"key", "status", "--json"});
        EXPECT_EQ(json.status, 5);
        const auto value = ParseJson(json.out);
        ASSERT_TRUE(value) << json.out;
        EXPECT_EQ((*value)["verdict"].asString(), "no-verdict");
        // The key is still reported as stored: the failed exchange says nothing about the file.
        EXPECT_TRUE((*value)["stored"].asBool());
        // Ties the number to its name. A connection, certificate or port problem is a send failure
        // with code 1, while the 500 answer did arrive and has the HTTP status code instead.
        EXPECT_EQ((*value)["code_name"].asString(),
                  (*value)["code"].asInt() == 1 ? "CLOUD_ERR_SEND" : "CLOUD_ERR_HTTP_STATUS");
        // Just the first phrase is looked for here. Advice such as "pass --cacert" is checked in
        // the text form above.
        EXPECT_TRUE(Contains((*value)["cause"].asString(), c.said.front()));
        EXPECT_FALSE(Contains(json.out, kStoredKey));
        // With --json the cause is inside the object, so nothing is repeated on standard error.
        EXPECT_EQ(json.err, "");
        SetUp();
    }
}

// Takes at least 30 seconds, because this command is left to run into the transfer limit itself.
TEST_F(DoctorTest, KeyStatusWaitsOutTheTransferTimeOutAndSaysSo) {
    Answer stall;
    stall.action = Answer::Action::NoAnswer;
    server_->SetAnswer(stall);
    const Outcome status = Run({"key", "status"});
    EXPECT_EQ(status.status, 5) << status.err;
    EXPECT_TRUE(Contains(
        status.err, "cause: timed out after 30 s: " + server_->host() + " took the request but did not answer"));
    // The other failures do point at the doctor. This one must not, as the advice would cost the
    // user a second wait.
    EXPECT_FALSE(Contains(status.err, "kovacloud doctor")) << "the doctor would wait as long again";
}

// The doctor describes the certificate that verified, even when a second
// connection would be shown another one.
TEST_F(DoctorTest, TlsLineDescribesTheCertificateThatVerified) {
    HttpsTestServer untrusted(certs().untrustedCert, certs().untrustedKey);
    AlternatingForwarder forwarder({server_->port(), untrusted.port()});
    SetHost("localhost:" + std::to_string(forwarder.port()));
    const Outcome doctor = Doctor();
    const std::string line = SplitDoctor(doctor.out).lines["tls"];
    EXPECT_EQ(line.rfind("ok   tls: TLSv1.", 0), 0u) << doctor.out;
    EXPECT_TRUE(Contains(line, "certificate CN=localhost")) << line;
    EXPECT_TRUE(Contains(line, "issued by CN=Kova Test CA")) << line;
    EXPECT_FALSE(Contains(line, "unverified")) << line;
}

// The advice for the host setting writes what the library's reader would
// take: it keeps blanks, single quotes and a trailing comment in the value,
// and never reads a line with blanks before the name or around '='.
TEST_F(DoctorTest, HostSettingAdviceFollowsHowTheLibraryReadsTheLine) {
    const std::string host = server_->host();
    const std::string advice = "do: write cloudservice_apiauth_url=\"" + host + "\"";
    struct Case {
        std::string line;
        std::string found;  // what the host line shows as in effect
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"cloudservice_apiauth_url=\" " + host + " \"", " " + host + " ", "keeps the blanks around the host"},
        {"cloudservice_apiauth_url='" + host + "'", "'" + host + "'", "keeps single quotes"},
        {"cloudservice_apiauth_url=\"" + host + "\" # the test server", "\"" + host + "\" # the test server",
         "the comment '# the test server' is part of it"},
        {"cloudservice_apiauth_url=" + host + "/", host + "/", "sends to https://" + host + "//api.php"},
        {"cloudservice_apiauth_url = \"" + host + "\"", "apiauth.kovacloud.com (the default; line 1 of ",
         "with nothing around '='"},
        {"  cloudservice_apiauth_url=\"" + host + "\"", "apiauth.kovacloud.com (the default; line 1 of ",
         "only at the start of a line"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        root_.WriteFile("etc/kovainfo.conf", c.line + "\n");
        const Outcome doctor = Doctor();
        const std::string line = SplitDoctor(doctor.out).lines["host"];
        EXPECT_EQ(line.rfind("FAIL host: " + c.found, 0), 0u) << doctor.out;
        EXPECT_TRUE(Contains(line, c.cause)) << line;
        EXPECT_TRUE(Contains(line, advice)) << line;
    }
}

// The library on the device takes no certificate store of its own: the
// advice names the store it uses and the usual causes there, and offers
// --cacert only for a staging server or the emulator.
TEST_F(DoctorTest, UntrustedCertificateAdviceAppliesOnTheDevice) {
    Serve(certs().untrustedCert, certs().untrustedKey);
    std::vector<std::string> withoutCacert = {"env"};
    withoutCacert.insert(withoutCacert.end(), prefix_.begin(), prefix_.end());
    withoutCacert.push_back(kToolPath);
    const Outcome device = Run({"doctor", "--timeout", "2"}, withoutCacert);
    const std::string line = SplitDoctor(device.out).lines["tls"];
    EXPECT_EQ(line.rfind("FAIL tls: ", 0), 0u) << device.out;
    EXPECT_TRUE(Contains(line, "the store the library verifies against"));
    EXPECT_TRUE(Contains(line, "ca-certificates"));
    EXPECT_TRUE(Contains(line, "a proxy that intercepts TLS"));
    EXPECT_TRUE(Contains(line, "--cacert FILE helps only with a staging server or the emulator"));

    const Outcome staging = Doctor();
    const std::string given = SplitDoctor(staging.out).lines["tls"];
    EXPECT_TRUE(Contains(given, "the store given with --cacert"));
    EXPECT_TRUE(Contains(given, "not " + certs().caFile));
}

// A key file that cannot be read is not reported as "no key stored".
TEST_F(DoctorTest, UnreadableKeyFileIsNotCalledEmpty) {
    root_.Remove("etc/application_key.conf");
    // A directory in place of the file cannot be read even by root, whom permission bits would not
    // stop.
    root_.MakeDirs("etc/application_key.conf");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"key", "status"}, {"key", "validate"}, {"key", "get"}}) {
        const Outcome outcome = Run(args);
        SCOPED_TRACE(Describe(args, outcome));
        EXPECT_EQ(outcome.status, 1);
        EXPECT_TRUE(Contains(outcome.err, "cannot be read as a key=value file, so whether a key is stored"));
        // The two phrases of the commands for an empty store must not appear, since nothing is
        // known about the key here.
        EXPECT_FALSE(Contains(outcome.out + outcome.err, "none stored"));
        EXPECT_FALSE(Contains(outcome.out + outcome.err, "no key is stored"));
    }
}

// The tool run in a mount namespace of its own, which ends with it, after
// the shell commands setUp ($r is the tree's root); with the test CA unless
// cacert is false.
Outcome RunAfterMounts(const DoctorTest &t, const std::string &setUp, const std::vector<std::string> &args,
                       bool cacert = true) {
    std::vector<std::string> argv = t.prefix_.empty() ? std::vector<std::string>{"unshare", "-m"}
                                                      : std::vector<std::string>{"unshare", "-r", "-m"};
    argv.insert(argv.end(), {"sh", "-c", "set -e; r=$1; shift; " + setUp + "; exec \"$@\"", "sh", t.root_.path(),
                             kToolPath, "--root", t.root_.path()});
    if (cacert) {
        argv.insert(argv.end(), {"--cacert", t.certs().caFile});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome outcome = RunProgram(argv);
    EXPECT_TRUE(outcome.finished) << Describe(argv, outcome);
    return outcome;
}

// The tool run with the tree's etc/ on a small file system that is full: a
// tmpfs, onto which what etc/ held is copied first.
Outcome RunOnFullDisk(const DoctorTest &t, const std::vector<std::string> &args) {
    return RunAfterMounts(t,
                          "cp -a \"$r/etc\" \"$r/etc-before\"; "
                          "mount -t tmpfs -o size=64k,mode=0755 tmpfs \"$r/etc\"; "
                          "cp -a \"$r/etc-before/.\" \"$r/etc/\"; rm -r \"$r/etc-before\"; "
                          "dd if=/dev/zero of=\"$r/etc/filler\" bs=4096 2>/dev/null || true",
                          args);
}

// A full file system is named, with the directory and ENOSPC, wherever it
// keeps a key from being stored, and the doctor does not advise the
// registration that it would fail again.
TEST_F(DoctorTest, FullFileSystemIsNamedWhereItKeepsAKeyFromBeingStored) {
    if (RunOnFullDisk(*this, {"--version"}).status != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here";
    }
    const std::string etc = root_.Path("etc");
    const std::string full = "the file system that holds " + etc + " is full, so no key can be written to " + etc +
                             "/application_key.conf: No space left on device (ENOSPC)";
    Answer issued;
    issued.body = "{\"errno\":0,\"key\":\"fedcba9876543210fedcba9876543210fedcba98\"}";
    server_->SetAnswer(issued);

    // No key stored yet.
    root_.Remove("etc/application_key.conf");
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"key", "register"}, std::vector<std::string>{"key", "get", "--register"}}) {
        const Outcome outcome = RunOnFullDisk(*this, command);
        SCOPED_TRACE(Describe(command, outcome));
        EXPECT_EQ(outcome.status, 1);
        EXPECT_TRUE(Contains(outcome.err, "cause: " + full));
    }
    Outcome doctor = RunOnFullDisk(*this, {"doctor", "--timeout", "2"});
    std::string line = SplitDoctor(doctor.out).lines["key file"];
    EXPECT_EQ(line.rfind("FAIL key file: ", 0), 0u) << doctor.out;
    EXPECT_TRUE(Contains(line, full)) << line;
    EXPECT_FALSE(Contains(line, "obtains and stores one")) << line;

    // A key that the server accepts, in a file that others can read: the
    // move into an owner-only file fails.
    root_.WriteFile("etc/application_key.conf", std::string("key=\"") + kStoredKey + "\"\n", 0644);
    server_->SetAnswer(Answer{});
    const Outcome kept = RunOnFullDisk(*this, {"key", "register"});
    EXPECT_EQ(kept.status, 1) << kept.out << kept.err;
    EXPECT_TRUE(Contains(kept.out, "kept the stored key"));
    EXPECT_TRUE(Contains(kept.err,
                         "the key file can still be read by users other than its owner, mode 0644: moving "
                         "the key into a new owner-only file failed, as " +
                             full))
        << kept.err;
    doctor = RunOnFullDisk(*this, {"doctor", "--timeout", "2"});
    line = SplitDoctor(doctor.out).lines["key file"];
    EXPECT_EQ(line.rfind("FAIL key file: ", 0), 0u) << doctor.out;
    EXPECT_TRUE(Contains(line, "can be read by users other than its owner, and " + full)) << line;
    EXPECT_FALSE(Contains(line, "moves the key into a new owner-only file")) << line;
}

// Without the system's certificate bundle (an empty directory mounted over
// the system's certificates), the cause names the missing file.
TEST_F(DoctorTest, MissingCertificateBundleIsNamed) {
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    if (info->cainfo == nullptr || RunAfterMounts(*this, "true", {"--version"}).status != 0) {
        GTEST_SKIP() << "needs libcurl's built-in bundle and a mount namespace";
    }
    const std::string bundle = info->cainfo;
    const std::string directory = bundle.substr(0, bundle.find_last_of('/'));
    const Outcome doctor =
        RunAfterMounts(*this, "mount -t tmpfs tmpfs '" + directory + "'", {"doctor", "--timeout", "2"}, false);
    const std::string line = SplitDoctor(doctor.out).lines["tls"];
    EXPECT_EQ(line.rfind("FAIL tls: ", 0), 0u) << doctor.out;
    EXPECT_TRUE(Contains(line, "cannot be loaded: " + bundle + ": No such file or directory")) << line;
    EXPECT_TRUE(Contains(line, "install the ca-certificates package, which provides " + bundle)) << line;
}

// A refusal by the proxy that the environment names is not the server's.
TEST_F(DoctorTest, RefusingProxyIsNamedWithTheVariableItCameFrom) {
    const int closed = ClosedPort();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(closed);
    const std::string cause = "connection refused by the proxy " + proxy + " that https_proxy names";
    std::vector<std::string> withProxy = {
        "env",      "-u", "no_proxy",    "-u",
        "NO_PROXY", "-u", "HTTPS_PROXY", "https_proxy=http://user:secret@127.0.0.1:" + std::to_string(closed)};
    withProxy.insert(withProxy.end(), prefix_.begin(), prefix_.end());
    withProxy.push_back(kToolPath);
    std::vector<std::string> cacert = {"--cacert", certs().caFile};
    struct Case {
        std::vector<std::string> args;
        const char *output;
    };
    for (const auto &[args, output] :
         std::vector<Case>{{{"doctor", "--timeout", "2"}, "out"}, {{"key", "status"}, "err"}}) {
        std::vector<std::string> all = cacert;
        all.insert(all.end(), args.begin(), args.end());
        const Outcome outcome = Run(all, withProxy);
        SCOPED_TRACE(Describe(all, outcome));
        const std::string &text = std::string(output) == "out" ? outcome.out : outcome.err;
        EXPECT_TRUE(Contains(text, cause)) << text;
        EXPECT_TRUE(Contains(text, "correct https_proxy")) << text;
        EXPECT_FALSE(Contains(text, "start the server")) << text;
        EXPECT_FALSE(Contains(outcome.out + outcome.err, "secret"));
    }
}

// A key file larger than the platform's reader takes is named with the limit.
TEST_F(DoctorTest, KeyFileTooLargeIsNamedWithTheReadersLimit) {
    root_.WriteFile("etc/application_key.conf",
                    std::string("key=\"") + kStoredKey + "\"\n# " + std::string(2 << 20, 'x') + "\n", 0600);
    const std::string limit = "more than the 1 MiB (1048576 bytes) that the platform's key=value reader takes";
    const Outcome status = Run({"key", "status"});
    EXPECT_EQ(status.status, 1);
    EXPECT_TRUE(
        Contains(status.err, "cannot be read as a key=value file, so whether a key is stored is unknown: it is "))
        << status.err;
    EXPECT_TRUE(Contains(status.err, limit)) << status.err;
    const std::string line = SplitDoctor(Doctor().out).lines["key file"];
    EXPECT_EQ(line.rfind("FAIL key file: ", 0), 0u) << line;
    EXPECT_TRUE(Contains(line, limit)) << line;
}

// A key kept or a device left signed in because no answer came is never
// reported as the server's approval.
TEST_F(DoctorTest, KeyCommandsSayTheServerCouldNotBeAskedAndNeverApprove) {
    const int closed = ClosedPort();
    // Read once, before any case runs, and compared after each case that must leave the key alone.
    const std::string stored = root_.ReadFile("etc/application_key.conf");
    struct Case {
        const char *what;
        std::function<void(DoctorTest &)> make;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::string refused = "cause: connection refused at localhost:" + std::to_string(closed);
    const std::vector<Case> cases = {
        {"register, server down",
         [closed](DoctorTest &t) { t.SetHost("localhost:" + std::to_string(closed)); },
         {"key", "register"},
         5,
         "the server could not be asked: CLOUD_ERR_SEND (1)",
         refused},
        {"register, no model file",
         [](DoctorTest &t) { t.root_.Remove("etc.defaults/kovainfo.conf"); },
         {"key", "register"},
         5,
         "the server could not be asked: CLOUD_ERR_DEVICE_INFO (2)",
         "cause: the model name is missing"},
        {"register, answer without errno",
         [](DoctorTest &t) {
             Answer answer;
             // Valid JSON from a server that did answer, but without the field that carries the
             // verdict, so the message says "gave no verdict" and not "could not be asked".
             answer.body = "{\"errmsg\":\"busy\"}";
             t.server_->SetAnswer(answer);
         },
         {"key", "register"},
         5,
         "the server gave no verdict: CLOUD_ERR_RESPONSE (4)",
         "has no \"errno\""},
        {"remove, server down",
         [closed](DoctorTest &t) { t.SetHost("localhost:" + std::to_string(closed)); },
         {"key", "remove"},
         5,
         "the server could not be asked: CLOUD_ERR_SEND (1)",
         refused},
        {"event, server down",
         [closed](DoctorTest &t) { t.SetHost("localhost:" + std::to_string(closed)); },
         {"event", "1"},
         5,
         "the server could not be asked, so the device stays signed in",
         refused},
        {"register, no key and server down",
         [closed](DoctorTest &t) {
             // With no key to fall back on, the same dead server makes registration an outright
             // failure with status 1, where a stored key gives status 5.
             t.root_.Remove("etc/application_key.conf");
             t.SetHost("localhost:" + std::to_string(closed));
         },
         {"key", "register"},
         1,
         "",
         "registration failed: CLOUD_ERR_SEND (1)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Puts back the key, the model file and the server's address, each of which some case
        // takes away.
        SetUp();
        c.make(*this);
        const Outcome outcome = Run(c.args);
        EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
        EXPECT_TRUE(Contains(outcome.out, c.out));
        EXPECT_TRUE(Contains(outcome.err, c.err));
        EXPECT_FALSE(Contains(outcome.out, "does not reject")) << "no approval without an answer";
        EXPECT_FALSE(Contains(outcome.out, "valid:"));
        // The case with status 1 removed the key itself, so there is nothing to compare.
        if (c.status == 5) {
            EXPECT_EQ(root_.ReadFile("etc/application_key.conf"), stored);
        }
    }

    // send --json prints its object on failure too, with the same cause,
    // also for a host given on the command line.
    const Outcome sent =
        Run({"send", "--json", "--device", "--host", "localhost:" + std::to_string(closed), "action=validate"});
    EXPECT_EQ(sent.status, 1);
    const auto value = ParseJson(sent.out);
    ASSERT_TRUE(value) << sent.out;
    // Zero stands for an exchange that never got an HTTP status, and the answer is null for the
    // same reason.
    EXPECT_EQ((*value)["status"].asInt(), 0);
    EXPECT_TRUE((*value)["answer"].isNull());
    EXPECT_TRUE(
        Contains((*value)["cause"].asString(), "connection refused at localhost:" + std::to_string(closed)));
    const Outcome badPort = Run({"send", "--device", "--host", "localhost:99999", "action=validate"});
    EXPECT_EQ(badPort.status, 1);
    // The message blames --host, where the bad port was given, and not the setting in the
    // configuration file.
    EXPECT_TRUE(Contains(badPort.err, "the port '99999' in --host is outside 1-65535"));
}

// The doctor's lines come as each check ends, not all after the slowest.
TEST_F(DoctorTest, PrintsEachCheckBeforeAStalledAnswerTimesOut) {
    Answer stall;
    stall.action = Answer::Action::NoAnswer;
    server_->SetAnswer(stall);
    // Built by hand, because Run returns only when the tool has ended and this test looks at the
    // output while it is still running. The limit of 20 s is longer than the 15 s the test waits,
    // so the doctor is still busy when its first line is due.
    std::vector<std::string> argv = prefix_;
    argv.insert(argv.end(),
                {kToolPath, "--root", root_.path(), "--cacert", certs().caFile, "doctor", "--timeout", "20"});
    kova::test::Pipe out;
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t doctor = kova::test::Spawn(argv, devNull, out.write(), devNull);
    ::close(devNull);
    // While this process held a write end, the read below would never see the end of the output.
    out.CloseWrite();
    std::string text;
    // Bounded: the first line, or 15 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Ends at the first complete line. Output to a pipe is usually held back until the buffer
    // fills, so a line arriving this early means that the tool flushed it.
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{out.read(), POLLIN, 0};
        char chunk[512];
        ssize_t n = 0;
        // Waits at most 100 ms at a time so that the deadline is looked at regularly. When poll
        // times out, n stays 0 and no event is set, which keeps the branch below from taking it
        // for the end of the output.
        if (::poll(&ready, 1, 100) == 1 && (n = ::read(out.read(), chunk, sizeof(chunk))) > 0) {
            text.append(chunk, static_cast<size_t>(n));
        } else if (n == 0 && ready.revents != 0) {
            break;  // the doctor ended
        }
    }
    int waitStatus = 0;
    // waitpid with WNOHANG returns 0 while the child is still running. Any other result means it
    // has ended, and then it must not be waited for again.
    const bool running = ::waitpid(doctor, &waitStatus, WNOHANG) == 0;
    ::kill(doctor, SIGKILL);
    // Collects the killed child, so that no zombie stays behind.
    if (running) {
        ::waitpid(doctor, &waitStatus, 0);
    }
    EXPECT_TRUE(running) << "the doctor was still waiting for the answer";
    EXPECT_EQ(text.rfind("ok   model: KV-TEST", 0), 0u) << text;
}

// A registration that waits for the lock says who holds it, and gives up
// at the limit without changing the key file.
TEST_F(DoctorTest, RegistrationWaitingForTheLockNamesTheHolderAndKeepsTheLimit) {
    const std::string stored = root_.ReadFile("etc/application_key.conf");
    HoldLock();
    // One second against a holder that sleeps for 60, so the limit has to be what ends the wait.
    const Outcome limited = Run({"--lock-timeout", "1", "key", "register"});
    EXPECT_EQ(limited.status, 1);
    EXPECT_TRUE(Contains(limited.err, "waiting for the key-file lock on " +
                                          root_.Path("etc/application_key.conf") + ": it is held by process " +
                                          std::to_string(lockHolder_)));
    EXPECT_TRUE(Contains(limited.err, "gave up waiting for the key-file lock after 1 s"));
    EXPECT_EQ(limited.out, "");
    EXPECT_EQ(root_.ReadFile("etc/application_key.conf"), stored);
    // The lock comes before the exchange: a registration that gave up must not have obtained a key
    // it could not store.
    EXPECT_TRUE(server_->Requests().empty()) << "nothing was sent while the lock was held";
}

TEST_F(DoctorTest, MissingDeviceFieldIsNamedWithTheFileItComesFrom) {
    // Without a stored key, "key get --register" has to register, and that is what needs the
    // device fields.
    root_.Remove("etc/application_key.conf");
    const std::string file = root_.Path("etc.defaults/kovainfo.conf");
    struct Case {
        const char *what;
        std::function<void(DoctorTest &)> make;
        std::string said;
    };
    // The second case writes the file that the first one removed, so no repair is needed between
    // them.
    const std::vector<Case> cases = {
        {"no model file", [](DoctorTest &t) { t.root_.Remove("etc.defaults/kovainfo.conf"); },
         "the model name is missing: " + file + " cannot be read; do: create " + file +
             " with a line upnpmodelname="},
        {"no model entry", [](DoctorTest &t) { t.root_.WriteFile("etc.defaults/kovainfo.conf", "other=\"x\"\n"); },
         "the model name is missing: " + file + " has no upnpmodelname"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.make(*this);
        const Outcome got = Run({"key", "get", "--register"});
        EXPECT_EQ(got.status, 1);
        EXPECT_TRUE(Contains(got.err, "CLOUD_ERR_DEVICE_INFO (2)"));
        EXPECT_TRUE(Contains(got.err, "cause: " + c.said));
        // The registration's lock may leave the key file, but never a key in it.
        EXPECT_EQ(root_.Exists("etc/application_key.conf") ? root_.ReadFile("etc/application_key.conf") : "", "");
    }
}

// ---------------------------------------------------------------------------
// A caller without rights, and a tree that another user controls

TEST_F(DoctorTest, PlainUserIsToldThatTheKeyNeedsRootAndNothingChanges) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start the tool as a plain user";
    }
    const kova::test::PlainUserProgram tool(kToolPath, KOVA_TOOL_FILE, KOVA_PLATFORM_LIBRARIES);
    if (!tool.unavailable().empty()) {
        GTEST_SKIP() << tool.unavailable();
    }
    // The tree can be searched, the key file read by root alone.
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    const std::string before = root_.ReadFile("etc/application_key.conf");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *said;
    };
    const std::vector<Case> cases = {
        {{"key", "status"}, 7, "which this process cannot become"},
        {{"key", "get"}, 7, "which this process cannot become"},
        {{"key", "validate"}, 7, "which this process cannot become"},
        {{"key", "register"}, 7, "which this process cannot become"},
        {{"key", "remove", "--force"}, 7, "whether the key is still stored is unknown"},
        {{"event", "1"}, 7, "nothing was done"},
        {{"doctor", "--timeout", "2"}, 1, "FAIL key file: "},
    };
    for (const Case &c : cases) {
        const Outcome outcome = Run(c.args, tool.Command());
        SCOPED_TRACE(Describe(c.args, outcome));
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_TRUE(Contains(outcome.out + outcome.err, c.said));
        EXPECT_FALSE(Contains(outcome.out, "removed"));
    }
    EXPECT_EQ(root_.ReadFile("etc/application_key.conf"), before);
    const auto json = ParseJson(Run({"key", "status", "--json"}, tool.Command()).out);
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["verdict"].asString(), "needs-root");
    EXPECT_EQ((*json)["exit"].asInt(), 7);
}

// A --cacert or --root that this user cannot reach is named with the reason,
// not as a missing path.
TEST_F(DoctorTest, OptionPathBehindADirectoryThatCannotBeEnteredSaysPermissionDenied) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start the tool as a plain user";
    }
    const kova::test::PlainUserProgram tool(kToolPath, KOVA_TOOL_FILE, KOVA_PLATFORM_LIBRARIES);
    if (!tool.unavailable().empty()) {
        GTEST_SKIP() << tool.unavailable();
    }
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    root_.MakeDirs("private/tree");
    root_.WriteFile("private/ca.pem", "", 0644);
    ASSERT_EQ(::chmod(root_.Path("private").c_str(), 0700), 0);
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{"--root", root_.path(), "--cacert", root_.Path("private/ca.pem")},
          std::vector<std::string>{"--root", root_.Path("private/tree")}}) {
        std::vector<std::string> argv = tool.Command();
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"key", "status"});
        const Outcome outcome = RunProgram(argv);
        SCOPED_TRACE(Describe(argv, outcome));
        EXPECT_EQ(outcome.status, 2);
        EXPECT_TRUE(
            Contains(outcome.err, options[options.size() - 2] + ": " + options.back() + ": Permission denied"));
        EXPECT_FALSE(Contains(outcome.err, "does not exist"));
    }
}

TEST_F(DoctorTest, RootRefusesATreeThatAnotherUserCouldChange) {
    // The check concerns a tool that runs with the machine's root rights, so a run through a
    // namespace does not qualify.
    if (::geteuid() != 0 || !RootPrefix() || !RootPrefix()->empty()) {
        GTEST_SKIP() << "the ownership check applies to the machine's root only";
    }
    // Stands for places beyond the device tree. Links point into it, and it is inspected
    // afterwards for traces of a write.
    TempRoot outside;
    outside.WriteFile("target.conf", "other=1\n", 0644);
    // Creates the directory, so that the planted script could write its log there if it were ever
    // run.
    root_.WriteFile("var/.keep", "");
    const std::string toolLog = root_.Path("var/account-tool.log");
    struct Case {
        const char *what;
        std::function<std::string(DoctorTest &)> make;  // returns the path the refusal names
        std::vector<std::vector<std::string>> commands;
        const char *problem;
    };
    const std::vector<Case> cases = {
        {"key file linked to a missing path",
         [&outside](DoctorTest &t) {
             // symlink does not replace an existing name, so the file has to go first.
             t.root_.Remove("etc/application_key.conf");
             // EXPECT and not ASSERT, since the lambda returns a path and a fatal assertion would
             // return without one.
             EXPECT_EQ(
                 ::symlink(outside.Path("created.conf").c_str(), t.root_.Path("etc/application_key.conf").c_str()),
                 0);
             return t.root_.Path("etc/application_key.conf");
         },
         {{"key", "get", "--register"}, {"key", "register"}},
         " is a symbolic link"},
        {"key file linked to an existing file",
         [&outside](DoctorTest &t) {
             // Here the link leads to a real file, so following it would change something that
             // already exists, where the case before would create a new file.
             t.root_.Remove("etc/application_key.conf");
             EXPECT_EQ(
                 ::symlink(outside.Path("target.conf").c_str(), t.root_.Path("etc/application_key.conf").c_str()),
                 0);
             return t.root_.Path("etc/application_key.conf");
         },
         {{"key", "register"}, {"key", "remove", "--force"}, {"event", "1"}},
         " is a symbolic link"},
        {"account tool owned by a user",
         [toolLog](DoctorTest &t) {
             // The script leaves a log behind if it runs, which makes a refusal that came too late
             // visible.
             t.root_.WriteFile("usr/kova/bin/veviredar", "#!/bin/sh\necho ran >'" + toolLog + "'\n", 0755);
             EXPECT_EQ(::chown(t.root_.Path("usr/kova/bin/veviredar").c_str(), 65534, 65534), 0);
             return t.root_.Path("usr/kova/bin/veviredar");
         },
         {{"event", "1"}, {"key", "status"}},
         " is owned by uid 65534, not by root"},
        {"group-writable directory on the way",
         [](DoctorTest &t) {
             // The key file still belongs to root, but whoever can write to its directory can
             // replace it. Every directory on the way therefore counts, not just the file.
             EXPECT_EQ(::chmod(t.root_.Path("etc").c_str(), 0775), 0);
             return t.root_.Path("etc");
         },
         {{"key", "remove", "--force"}, {"doctor"}},
         " is writable by its group"},
        {"a certificate file that others can write",
         [&outside](DoctorTest &) {
             // Works on a copy, because the real certificate file is shared with the other tests
             // and must keep its mode.
             std::ifstream ca(certs().caFile);
             std::stringstream pem;
             pem << ca.rdbuf();
             outside.WriteFile("ca.pem", pem.str(), 0666);
             // The umask may have taken the write bit for others away when the file was created,
             // so the mode is set again explicitly.
             EXPECT_EQ(::chmod(outside.Path("ca.pem").c_str(), 0666), 0);
             return outside.Path("ca.pem");
         },
         {{"key", "status"}, {"doctor"}},
         " is writable by others"},
        {"the root itself a link",
         [&outside](DoctorTest &t) {
             EXPECT_EQ(::symlink(t.root_.path().c_str(), outside.Path("link").c_str()), 0);
             return outside.Path("link");
         },
         {{"key", "status"}},
         " is a symbolic link"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        const std::string offending = c.make(*this);
        // Just one case reaches the tree through the link; the others name it directly and break
        // something inside or, for the certificate, outside it.
        const std::string rootArg = std::string(c.what) == "the root itself a link" ? offending : root_.path();
        for (const std::vector<std::string> &command : c.commands) {
            const std::string caArg =
                std::string(c.what) == "a certificate file that others can write" ? offending : certs().caFile;
            // Run always passes the fixture's own root and certificate file, and these cases have
            // to replace one or the other.
            std::vector<std::string> argv = {kToolPath, "--root", rootArg, "--cacert", caArg};
            argv.insert(argv.end(), command.begin(), command.end());
            const Outcome outcome = RunProgram(argv);
            SCOPED_TRACE(Describe(argv, outcome));
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.out, "");
            // The message names the root as it was given and then the very path at fault, which
            // may lie deeper or outside the tree.
            EXPECT_TRUE(Contains(outcome.err,
                                 "kovacloud: refusing --root " + rootArg + " as root: " + offending + c.problem));
        }
        // The status alone would not show that the refusal came in time. Nothing may have been
        // created or changed through the links, and the planted script may not have run.
        EXPECT_FALSE(outside.Exists("created.conf"));
        EXPECT_EQ(outside.ReadFile("target.conf"), "other=1\n");
        EXPECT_FALSE(root_.Exists("var/account-tool.log"));
        // The link is taken away before SetUp writes the key file again, so that the write cannot
        // go through it.
        root_.Remove("etc/application_key.conf");
        outside.Remove("link");
        // SetUp rewrites files but leaves the mode of this directory and the script's owner alone,
        // so they are put back here, or the next case would be refused for the wrong reason.
        ASSERT_EQ(::chmod(root_.Path("etc").c_str(), 0755), 0);
        ASSERT_EQ(::chown(root_.Path("usr/kova/bin/veviredar").c_str(), 0, 0), 0);
    }
}

// Whether text is well-formed UTF-8 holding no control character (C0, DEL
// or C1) but the line feed.
bool InertUtf8(const std::string &text) {
    for (size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        // The lead byte tells the length: 0x41 gives 1, 0xc2 gives 2, 0xed gives 3 and 0xf0 gives
        // 4. A byte from 0x80 to 0xbf can only continue a character, so as a lead it gives 0 and
        // the text is rejected.
        const size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
        if (length == 0 || at + length > text.size()) {
            return false;
        }
        // Takes the lead byte's own bits, masked by 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4. The
        // pair c2 9b gives 2, then (2 << 6) | 0x1b = 0x9b, a C1 control, which the range check
        // below turns down.
        unsigned long point = length == 1 ? lead : lead & (0x7fu >> length);
        for (size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            point = (point << 6) | (next & 0x3fu);
        }
        // The smallest value that needs each length. The pair c0 8a would decode to a line feed,
        // but it is below 0x80 and so is rejected as an overlong form.
        const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
        // Surrogates are not characters in UTF-8: ed b2 80 decodes to 0xdc80 and fails here,
        // although its bytes are well formed one by one.
        if (point < least[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff) ||
            (point < 0x20 && point != '\n') || (point >= 0x7f && point < 0xa0)) {
            return false;
        }
        at += length;
    }
    return true;
}

TEST_F(DoctorTest, ServerTextIsShownWithItsControlBytesEscapedAndJsonStaysUtf8) {
    // ESC (a window title), BEL, CR, LF and a forged line, DEL, a C1 control,
    // a lone surrogate that the JSON reader turns into ED B2 80, and a byte
    // that is no UTF-8.
    Answer answer;
    answer.body = "{\"errno\":6,\"errmsg\":\"a\\u001b]0;x\\u0007\\r\\nok   lock: \\u007f\\u009b\\udc80\xff\"}";
    server_->SetAnswer(answer);
    // Escaping goes byte by byte, so U+009B shows as its two UTF-8 bytes, \xc2\x9b. The line feed
    // is escaped as well, which keeps the forged "ok   lock:" inside the answer line.
    const std::string escaped = "a\\x1b]0;x\\x07\\x0d\\x0aok   lock: \\x7f\\xc2\\x9b\\xed\\xb2\\x80\\xff";

    const Outcome doctor = Doctor();
    EXPECT_TRUE(InertUtf8(doctor.out + doctor.err)) << doctor.out;
    DoctorLines lines = SplitDoctor(doctor.out);
    // Still 11 lines, so the forged one did not become a twelfth.
    EXPECT_EQ(lines.names.size(), 11u) << doctor.out;
    EXPECT_TRUE(Contains(lines.lines["answer"], "errmsg \"" + escaped + "\"")) << doctor.out;

    // The library's own log line, as --verbose echoes it.
    const Outcome verbose = Run({"--verbose", "key", "validate"});
    EXPECT_TRUE(InertUtf8(verbose.out + verbose.err)) << verbose.err;
    EXPECT_TRUE(Contains(verbose.err, "Validate api key failed: " + escaped + "\n")) << verbose.err;

    const Outcome sent = Run({"send", "--device", "action=validate"});
    EXPECT_TRUE(InertUtf8(sent.out + sent.err)) << sent.out;
    EXPECT_TRUE(Contains(sent.out, "\\udc80\\xff\"}")) << sent.out;

    // In JSON the line breaks are the writer's \n, the rest as in the text.
    const std::string inJson = "a\\x1b]0;x\\x07\\x0d\nok   lock: \\x7f\\xc2\\x9b\\xed\\xb2\\x80\\xff";
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"doctor", "--timeout", "2", "--json"},
          std::vector<std::string>{"send", "--device", "--json", "action=validate"}}) {
        const Outcome json = Run(command);
        SCOPED_TRACE(command.front());
        EXPECT_TRUE(InertUtf8(json.out)) << json.out;
        const auto value = ParseJson(json.out);
        ASSERT_TRUE(value) << json.out;
        // send puts the parsed answer in an object of its own, while the doctor quotes the message
        // inside one of its findings, so that one has to be searched for.
        if (command.front() == "send") {
            EXPECT_EQ((*value)["answer"]["errmsg"].asString(), inJson);
        } else {
            bool found = false;
            for (const Json::Value &check : (*value)["checks"]) {
                found = found || Contains(check["found"].asString(), "errmsg \"" + inJson + "\"");
            }
            EXPECT_TRUE(found) << json.out;
        }
    }
}

// libcurl's trace, which --verbose turns on for send and the doctor, carries
// what the server chose: its header lines reach the terminal escaped.
TEST_F(DoctorTest, VerboseTraceShowsTheServersHeadersWithTheirControlBytesEscaped) {
    Answer answer;
    answer.headers = {{"X-Evil", "\x1b]0;TITLE\x07\x1b[31m\xc2\x9b\xff"}};
    server_->SetAnswer(answer);
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"--verbose", "send", "--device", "action=validate"},
          std::vector<std::string>{"--verbose", "doctor", "--timeout", "2"}}) {
        const Outcome outcome = Run(command);
        SCOPED_TRACE(command[1]);
        EXPECT_TRUE(InertUtf8(outcome.err)) << outcome.err;
        EXPECT_TRUE(Contains(outcome.err, "< X-Evil: \\x1b]0;TITLE\\x07\\x1b[31m\\xc2\\x9b\\xff\n"))
            << outcome.err;
        EXPECT_TRUE(Contains(outcome.err, "> POST /api.php HTTP/1.1\n")) << outcome.err;
    }
}

// The switch that --root turns off: with it off, a sign-out never asks the
// init system about a service, and still runs the account tool.
TEST(SandboxSettings, KeepTheActionHandlerOffTheMachinesServices) {
    TempRoot root;
    // The same sign-out with the switch on and off, so the case with it on shows that the calls
    // counted below would otherwise happen.
    for (const bool control : {true, false}) {
        SCOPED_TRACE(control ? "machine" : "sandbox");
        kova::Settings settings = kova::SettingsUnderRoot(root.path());
        // Set explicitly in both directions, so the test does not depend on the value
        // SettingsUnderRoot chooses.
        settings.controlServices = control;
        kova::test::ScopedSettings scoped(settings);
        kova::test::PlatformFake fake;
        // The service is reported as enabled, so that with the switch on the handler has a reason
        // to go on and stop it.
        fake.OnServiceIsEnabled([](const char *) { return 1; });
        fake.OnServiceStop([](const char *, int) { return 0; });
        // Answers for the account tool with success, so no program is started and the call is
        // merely counted.
        fake.OnExecl([](const std::string &, int, const std::vector<std::string> &) { return 0; });
        KOVACloudServiceActionHandler(1);
        // The temporary root is empty and holds no key. The handler reports that and still signs
        // out, as the counts below show.
        EXPECT_EQ(KOVACloudServiceGetErrorCode(), CLOUD_ERR_NO_KEY);
        EXPECT_EQ(fake.CountOf("HLIBServiceIsEnabled"), control ? 1u : 0u) << fake.Dump();
        EXPECT_EQ(fake.CountOf("HLIBServiceStop"), control ? 1u : 0u) << fake.Dump();
        // The same count in both rounds: the switch covers the init system and leaves the account
        // tool alone.
        EXPECT_EQ(fake.CountOf("HLIBCExecl"), 1u) << fake.Dump();
    }
}

}  // namespace
