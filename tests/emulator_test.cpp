// SPDX-License-Identifier: MIT
// The emulator as a program: its control token, its log, its throwaway CA, its argument checks and its ready line.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kovacloudservice.h"
#include "owners.h"
#include "printable_text.h"
#include "support/temp_root.h"
#include "testkit/json_text.h"

// Runs the emulator binary as a separate process and judges it by its exit status, its ready line,
// its stderr log, the files it leaves and its answers over HTTPS and on the control port.
// EmulatorRun starts the process; the ready line then supplies the ports and file paths, which
// Field or ParseJson pick out for Post and PostTls. The order matters: ReadyLine has to come
// before Stop, which closes the pipe it reads, and Err holds the whole log only after Stop.
// RunToEnd and Control keep that order for runs that end by themselves, and each test works in a
// TempRoot of its own.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using kova::CurlOwner;
using kova::UniqueFd;
using kova::test::TempRoot;

constexpr char kEmulator[] = KOVA_EMULATOR_PATH;
// Bounds ReadyLine and Stop separately, so one run can take about twice this long before a test
// gives up on it.
constexpr auto kLimit = std::chrono::seconds(10);
constexpr long kDay = 24L * 60 * 60;

// A file that cannot be opened gives the same empty string as an empty file, so a caller that
// needs the file to exist has to check that in another way.
std::string ReadWhole(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// With position 0, rfind tries a match only at the start instead of searching the whole text.
bool StartsWith(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

// Splits at \n only. A \r stays inside its line, which the log test needs in order to find one,
// and a last line without a newline still counts.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// One run of the emulator: stdout through a pipe (closing it stops a serving
// emulator), stderr into a file, every wait bounded.
class EmulatorRun {
public:
    // serving: the emulator serves, and stops when the test closes its stdout.
    EmulatorRun(const TempRoot &dir, std::vector<std::string> args, bool serving = true)
        : errPath_(dir.Path("stderr." + std::to_string(++count_))) {
        // The list is the constructor's own copy, and the program path goes in front as argv[0].
        args.insert(args.begin(), kEmulator);
        if (serving)
            args.emplace_back("--exit-when-stdout-closes");
        // These pointers lead into the strings of args, so args must not change from here until
        // the spawn. The array has to end with a null pointer.
        std::vector<char *> argv;
        for (std::string &word : args)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        // With close-on-exec, neither end leaks into this or another spawned program. A leaked
        // read end would keep the pipe open after Stop closes its own, and a serving emulator
        // would not notice the close.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        out_.reset(fds[0]);
        const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // The copies made by dup2 do not inherit close-on-exec, so stdout and stderr survive the
        // exec while the original descriptors close.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
        // posix_spawn returns the error number itself and does not report through errno.
        const int error = ::posix_spawn(&pid_, kEmulator, &actions, nullptr, argv.data(), environ);
        // The child has its own copies by now. The parent's write end must go as well, because the
        // read in ReadyLine sees the end of output only when no writer is left.
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        ::close(err);
        // Tested only after the descriptors above are closed, so a failed start leaves none of
        // them open; out_ closes as the members are destroyed.
        if (error != 0)
            throw std::runtime_error("cannot start the emulator");
    }
    // A test that leaves early through a failed ASSERT still ends and reaps its emulator here.
    // After an explicit Stop this does nothing.
    ~EmulatorRun() { Stop(); }
    EmulatorRun(const EmulatorRun &) = delete;
    EmulatorRun &operator=(const EmulatorRun &) = delete;

    // The first line on stdout; empty when the emulator ended without one.
    std::string ReadyLine() {
        const Clock::time_point deadline = Clock::now() + kLimit;
        while (out_text_.find('\n') == std::string::npos && Clock::now() < deadline) {
            // Waits in slices of 100 ms, so the deadline is looked at even when the emulator stays
            // silent. A timeout or an interrupted poll just goes round again.
            pollfd readable{out_.get(), POLLIN, 0};
            if (::poll(&readable, 1, 100) <= 0)
                continue;
            char chunk[512];
            const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
            // Zero means that the emulator closed its stdout, usually by ending, so no further
            // line can come.
            if (n <= 0)
                break;
            out_text_.append(chunk, static_cast<size_t>(n));
        }
        // What was read beyond the first line stays in out_text_, so a second call returns the
        // same line without reading. With no newline, find gives npos and substr returns all the
        // text so far.
        return out_text_.substr(0, out_text_.find('\n'));
    }

    // Stops a serving emulator (by closing its stdout) and returns the exit status.
    int Stop() {
        // Makes repeated calls harmless: once the process is reaped, the stored status comes back.
        // Without this test, waitpid would get -1 and wait for any child of the test.
        if (pid_ <= 0)
            return status_;
        // Has to come before the wait, since a serving emulator runs on until its stdout closes
        // and would otherwise use up the whole limit.
        out_.reset();
        int status = 0;
        const Clock::time_point deadline = Clock::now() + kLimit;
        // WNOHANG returns 0 while the process still runs. Its pid, or -1 on an error, ends the
        // loop.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The system may reuse a reaped pid, so it is forgotten at once and can be neither waited
        // for nor killed again.
        pid_ = -1;
        // Follows the shell's convention: an exit with 2 gives 2, and a process killed by SIGKILL
        // (9) gives 137. An emulator that had to be killed therefore never looks like the 0, 1 or
        // 2 that the tests expect.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

    // Reads the file as it stands now. While the emulator runs, this is only what it has written
    // so far.
    std::string Err() const { return ReadWhole(errPath_); }

private:
    // Numbers the runs across the whole test program (stderr.1, stderr.2 and so on), so an
    // emulator and the control tools run beside it in one directory do not overwrite each other's
    // log.
    static inline int count_ = 0;
    std::string errPath_;
    UniqueFd out_;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_text_;
};

// A run that ends by itself: status and stderr.
struct Ended {
    int status;
    // Filled by RunToEnd; Control leaves it empty.
    std::string ready;
    std::string err;
};

// Meant for starts that should be refused. If the emulator serves after all, ReadyLine returns its
// line and Stop ends it, so the caller's checks fail instead of the test hanging.
Ended RunToEnd(const TempRoot &dir, const std::vector<std::string> &args) {
    EmulatorRun run(dir, args);
    const std::string ready = run.ReadyLine();
    const int status = run.Stop();
    return {status, ready, run.Err()};
}

// The members of "ready https=1 control=2 ca=F token=F".
std::string Field(const std::string &ready, const std::string &name) {
    std::istringstream words(ready);
    for (std::string word; words >> word;) {
        // The "=" is part of the comparison, so a longer name that merely begins with this one
        // does not match. For "control", the word "control=2" gives "2".
        if (StartsWith(word, name + "="))
            return word.substr(name.size() + 1);
    }
    return "";
}

// The ready line as JSON; null when it is not JSON.
Json::Value ParseJson(const std::string &text) {
    // A null value makes the caller's isObject check fail, and that check then prints the
    // emulator's stderr. Other exceptions pass through.
    try {
        return kova::testkit::ParseStrictJson(text);
    } catch (const std::invalid_argument &) {
        return Json::Value();
    }
}

// One POST over verified TLS with libcurl, the library's own client: the
// HTTP status, or 0 with curl's reason in error.
long PostTls(const std::string &url, const std::string &caFile, const std::string &body, std::string &error) {
    CurlOwner curl(curl_easy_init());
    if (!curl)
        return 0;
    // libcurl writes its reason here during the transfer, so the buffer has to live until
    // curl_easy_perform returns.
    char reason[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, caFile.c_str());
    // Turns off the default certificate directory, so the server is accepted on the strength of
    // caFile alone. Peer and host name checks stay at libcurl's defaults, which are on.
    curl_easy_setopt(curl.get(), CURLOPT_CAPATH, nullptr);
    // libcurl keeps this pointer without copying the text, so body must outlive the transfer.
    // Setting it also makes the request a POST.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 5L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, reason);
    // Swallows the response body, which libcurl would otherwise print to stdout. Returning the
    // full size reports it as consumed; any other count would abort the transfer. The plus sign
    // turns the lambda into the plain function pointer that a variadic call needs.
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION,
        +[](char *, size_t size, size_t count, void *) { return size * count; });
    long status = 0;
    // An HTTP error status still counts as a completed transfer here, so a 4xx or 5xx answer is
    // returned as its number and not as 0.
    if (curl_easy_perform(curl.get()) != CURLE_OK) {
        error = reason;
        return 0;
    }
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

httplib::Result Post(const std::string &ready, const std::string &path, const std::string &body,
                     const httplib::Headers &headers = {}) {
    // Works on the plain ready line only. With no control field in it, stoi throws and the test
    // fails there.
    httplib::Client client("127.0.0.1", std::stoi(Field(ready, "control")));
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    return client.Post(path.c_str(), headers, body, "text/plain");
}

// The emulator's tool for its control port, run to its end.
Ended Control(const TempRoot &dir, const std::vector<std::string> &args) {
    EmulatorRun run(dir, args, false);
    run.ReadyLine();  // to the end of its output
    // Braces evaluate their items from left to right, so Stop has reaped the tool before Err reads
    // its log. In a plain function call that order would not be guaranteed.
    return {run.Stop(), "", run.Err()};
}

// A loopback TCP port held for the test: bound only (connections are
// refused) or listening (the port is in use).
class HeldPort {
public:
    explicit HeldPort(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The address asks for port 0, so the kernel picks a free one, and getsockname then writes
        // the chosen port back into address. Listening is skipped for a port that should refuse
        // connections.
        if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            (listening && ::listen(fd_.get(), 1) != 0) ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            throw std::runtime_error("cannot hold a loopback port");
        }
        port_ = std::to_string(ntohs(address.sin_port));
    }
    HeldPort(const HeldPort &) = delete;
    HeldPort &operator=(const HeldPort &) = delete;
    const std::string &port() const { return port_; }

private:
    // Holds the port for as long as the object lives, so no other program can take it in the
    // middle of a test.
    UniqueFd fd_;
    std::string port_;
};

// ---------------------------------------------------------------------------
// The control port

TEST(EmulatorControl, RefusesEveryRequestWithoutTheTokenThatOnlyItsOwnerCanRead) {
    TempRoot dir;
    EmulatorRun emulator(dir, {"--make-ca", dir.Path("ca"), "--state", dir.Path("state.json")});
    const std::string ready = emulator.ReadyLine();
    ASSERT_FALSE(ready.empty()) << emulator.Err();
    const std::string tokenFile = Field(ready, "token");
    // With --state, the token file sits beside the state file under its name plus ".token".
    // Without it, the token goes into the CA directory, as the ready-line tests show.
    EXPECT_EQ(tokenFile, dir.Path("state.json.token"));
    struct stat status {};
    ASSERT_EQ(::stat(tokenFile.c_str(), &status), 0);
    // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0600.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, ::geteuid());
    std::string token = ReadWhole(tokenFile);
    // Drops the newline that ends the file, which is no part of the token.
    token.pop_back();
    EXPECT_GE(token.size(), 32u);

    struct Case {
        const char *what;
        httplib::Headers headers;
        int status;
    };
    // The wrong token has the right length and the prefix lacks just one character, so neither a
    // length check nor a partial comparison would be enough to refuse them all.
    const std::vector<Case> cases = {
        {"no token", {}, 401},
        {"a wrong token", {{"Authorization", "Bearer " + std::string(token.size(), '0')}}, 401},
        {"the token without its scheme", {{"Authorization", token}}, 401},
        {"a prefix of the token", {{"Authorization", "Bearer " + token.substr(0, token.size() - 1)}}, 401},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // If one of these shutdowns were obeyed, the emulator would stop and a later request would
        // get no result at all.
        for (const char *path : {"/shutdown", "/fault", "/revoke"}) {
            const httplib::Result result = Post(ready, path, "none", c.headers);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->status, c.status);
            EXPECT_NE(result->body.find(tokenFile), std::string::npos) << result->body;
        }
    }
    // Still serving after the refused shutdowns; the right token works.
    const httplib::Result fault = Post(ready, "/fault", "none", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->status, 200);
    EXPECT_EQ(emulator.Err().find(token), std::string::npos) << "the log shows the token";

    const std::string port = Field(ready, "control");
    const Ended listed = Control(dir, {"devices", "--control-port", port, "--control-token", tokenFile});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // Has the same length and layout as the real file, so the tool reads it without complaint and
    // the refusal comes from the server.
    dir.WriteFile("other.token", std::string(token.size(), 'f') + "\n", 0600);
    const Ended wrong =
        Control(dir, {"devices", "--control-port", port, "--control-token", dir.Path("other.token")});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "kovacloud-emulator: the control port needs the token from " + tokenFile +
                             " (the serving emulator names it; pass --control-token FILE)\n");

    EXPECT_EQ(emulator.Stop(), 0);
    EXPECT_FALSE(dir.Exists("state.json.token")) << "the token outlives the emulator";
}

TEST(EmulatorControl, ClientErrorsStartWithTheProgramNameAndGiveTheWholeReason) {
    TempRoot dir;
    // Bound but not listening: a connection is refused, and no other program can start serving on
    // the port during the test.
    const HeldPort held(false);
    const std::string &refusing = held.port();
    dir.WriteFile("token", "0123\n", 0600);

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Status 1 stands for a failure while running and 2 for a wrong command line. In the second
    // case the port would refuse as well, so its message shows that the token file is read before
    // connecting.
    const std::vector<Case> cases = {
        {{"devices", "--control-port", refusing, "--control-token", dir.Path("token")},
         1,
         "kovacloud-emulator: cannot reach the control port 127.0.0.1:" + refusing + ": Connection refused\n"},
        {{"devices", "--control-port", refusing, "--control-token", dir.Path("missing")},
         1,
         "kovacloud-emulator: cannot read the control token " + dir.Path("missing") +
             ": No such file or directory\n"},
        {{"devices", "--control-port", refusing},
         2,
         "kovacloud-emulator: --control-token is required\nRun 'kovacloud-emulator devices --help' for the "
         "usage.\n"},
        {{"--bogus"},
         2,
         "kovacloud-emulator: unknown option '--bogus' for 'kovacloud-emulator'\nRun 'kovacloud-emulator --help' "
         "for the usage.\n"},
        {{"revok"},
         2,
         "kovacloud-emulator: unknown subcommand 'revok' for 'kovacloud-emulator'; did you mean 'revoke'?\nRun "
         "'kovacloud-emulator --help' for the usage.\n"},
    };
    for (const Case &c : cases) {
        const Ended ended = Control(dir, c.args);
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        EXPECT_EQ(ended.status, c.status);
        EXPECT_EQ(ended.err, c.err);
    }
}

// ---------------------------------------------------------------------------
// The log

TEST(EmulatorLog, ControlCharactersInAnyFieldCannotForgeALine) {
    TempRoot dir;
    EmulatorRun emulator(dir, {"--make-ca", dir.Path("ca"), "--json"});
    const Json::Value ready = ParseJson(emulator.ReadyLine());
    ASSERT_TRUE(ready.isObject()) << emulator.Err();

    // Percent-encoded, this decodes to a newline, a fake log line, a carriage return and the
    // terminal sequence that clears the screen.
    const std::string forged = "%0Akovacloud-emulator: forged%0D%1B[2J";
    std::string error;
    EXPECT_EQ(
        PostTls(ready["url"].asString(), ready["ca"].asString(),
                "action=validate%0Aforged&serial=X" + forged + "&key=K" + forged + "&token=T" + forged, error),
        200)
        << error;

    // A header value must not carry the newline that ends the file, so only the first 64
    // characters are sent. This relies on the token having exactly that length.
    const std::string token = ReadWhole(ready["control_token"].asString());
    httplib::Client control("127.0.0.1", ready["control_port"].asInt());
    const httplib::Result revoked = control.Post("/revoke", {{"Authorization", "Bearer " + token.substr(0, 64)}},
                                                 "X\nkovacloud-emulator: forged", "text/plain");
    ASSERT_TRUE(revoked);
    EXPECT_EQ(revoked->body, "no key is issued to 'X\\x0akovacloud-emulator: forged'\n");

    // Stopping first makes the log complete before it is searched.
    ASSERT_EQ(emulator.Stop(), 0);
    const std::string log = emulator.Err();
    // Shows that the field was logged in escaped form. Without this check, the loop below would
    // also pass on a log that left the field out.
    EXPECT_NE(log.find("serial=X\\x0akovacloud-emulator: forged\\x0d\\x1b[2J"), std::string::npos) << log;
    for (const std::string &line : Lines(log)) {
        EXPECT_TRUE(StartsWith(line, "kovacloud-emulator: ")) << line;
        EXPECT_FALSE(StartsWith(line, "kovacloud-emulator: forged")) << line;
        EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
    }
}

// The device list is JSON that a strict reader takes and a terminal shows
// inertly, whatever bytes a client chose for its serial, model and MAC.
TEST(EmulatorControl, DeviceListIsValidUtf8WhateverBytesAClientChose) {
    TempRoot dir;
    EmulatorRun emulator(dir, {"--make-ca", dir.Path("ca"), "--json"});
    const Json::Value ready = ParseJson(emulator.ReadyLine());
    ASSERT_TRUE(ready.isObject()) << emulator.Err();
    const std::string serial = "X\xff\x1b[2J";
    char token[33] = {};
    ASSERT_EQ(KOVACloudServiceHovtokenGenerateToken(serial.c_str(), token, sizeof(token)), 0);
    std::string error;
    ASSERT_EQ(
        PostTls(ready["url"].asString(), ready["ca"].asString(),
                "action=register&serial=X%FF%1B[2J&token=" + std::string(token) + "&model=M%C2%9B&mac=%FE", error),
        200)
        << error;

    const std::string controlToken = ReadWhole(ready["control_token"].asString());
    httplib::Client control("127.0.0.1", ready["control_port"].asInt());
    const httplib::Result listed =
        control.Get("/devices", {{"Authorization", "Bearer " + controlToken.substr(0, controlToken.size() - 1)}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200);
    EXPECT_EQ(kova::PrintableText(listed->body, kova::kKeepLineBreaks), listed->body)
        << "the list holds control bytes or bytes that are not UTF-8";
    const Json::Value devices = ParseJson(listed->body);
    ASSERT_TRUE(devices.isArray()) << listed->body;
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["serial"].asString(), "X\\xff\\x1b[2J");
    EXPECT_EQ(devices[0]["model"].asString(), "M\\xc2\\x9b");
    EXPECT_EQ(devices[0]["mac"].asString(), "\\xfe");
    EXPECT_EQ(emulator.Stop(), 0);
}

// ---------------------------------------------------------------------------
// The throwaway CA

X509 *ReadCertificate(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "re");
    if (file == nullptr)
        return nullptr;
    // Null when the file holds no readable certificate. Otherwise the caller owns the result and
    // has to free it, as SecondsLeft does through its unique_ptr.
    X509 *cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return cert;
}

// Seconds from now to the certificate's end.
long long SecondsLeft(const std::string &path) {
    std::unique_ptr<X509, void (*)(X509 *)> cert(ReadCertificate(path), X509_free);
    // The -1 for an unreadable certificate falls below the lower bound that the lifetime test
    // expects, so it fails there.
    if (!cert)
        return -1;
    int days = 0;
    int seconds = 0;
    // A null start time stands for now. The difference comes in two parts: 2 days and 3600 seconds
    // add up to 176400.
    if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert.get())) != 1)
        return -1;
    return static_cast<long long>(days) * kDay + seconds;
}

TEST(EmulatorCa, IsMadeOnceAndServedAgainAtTheNextStart) {
    TempRoot dir;
    std::string firstCa;
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first start" : "second start");
        // Lives inside the loop, so the first emulator has ended before the second starts on the
        // same CA directory.
        EmulatorRun emulator(dir, {"--make-ca", dir.Path("ca"), "--json"});
        const Json::Value ready = ParseJson(emulator.ReadyLine());
        ASSERT_TRUE(ready.isObject()) << emulator.Err();
        if (start == 0)
            firstCa = ReadWhole(dir.Path("ca/ca.pem"));
        // Holds trivially at the first start; at the second it proves that the CA file was not
        // made anew.
        EXPECT_EQ(ReadWhole(dir.Path("ca/ca.pem")), firstCa);

        // A client that trusts the first start's CA file accepts the server.
        if (start == 0)
            dir.WriteFile("first-ca.pem", firstCa, 0644);
        std::string error;
        // The port can differ between starts, so the address is built from the ready line. It uses
        // the name localhost, which the server certificate therefore has to cover.
        EXPECT_EQ(PostTls("https://localhost:" + std::to_string(ready["https_port"].asInt()) + "/api.php",
                          dir.Path("first-ca.pem"), "action=validate", error),
                  200)
            << error;
        ASSERT_EQ(emulator.Stop(), 0);
        EXPECT_NE(emulator.Err().find(start == 0 ? "made a throwaway CA" : "reusing the throwaway CA"),
                  std::string::npos)
            << emulator.Err();
    }
    EXPECT_EQ(dir.Mode("ca"), 0700u);
    EXPECT_EQ(dir.Mode("ca/server.key"), 0600u);
}

TEST(EmulatorCa, LastsTenYearsAtMostAndNoLongerThanTimeTCanHold) {
    TempRoot dir;
    ASSERT_EQ(RunToEnd(dir, {"--make-ca", dir.Path("ca"), "--listen", "192.0.2.1"}).status, 2);
    ASSERT_FALSE(dir.Exists("ca")) << "a refused start wrote the CA";
    EmulatorRun emulator(dir, {"--make-ca", dir.Path("ca")});
    ASSERT_FALSE(emulator.ReadyLine().empty()) << emulator.Err();
    // The seconds left until the largest time_t. Where time_t has 64 bits this is far beyond ten
    // years; with 32 bits it ends in January 2038 and can become the tighter limit.
    const long long limit = static_cast<long long>(std::numeric_limits<time_t>::max()) - std::time(nullptr);
    for (const char *file : {"ca/ca.pem", "ca/server.pem"}) {
        SCOPED_TRACE(file);
        const long long left = SecondsLeft(dir.Path(file));
        EXPECT_LE(left, 3650 * kDay);
        EXPECT_LE(left, limit);
        // Allows two days of slack below the expected end: with the ten-year limit in force, at
        // least 3648 of the 3650 days must be left.
        EXPECT_GE(left, std::min<long long>(3650 * kDay, limit) - 2 * kDay);
    }
}

TEST(EmulatorCa, RefusesADirectoryThatOthersCouldWriteOrThatIsNotTheCallers) {
    TempRoot dir;
    // The chmod after each of these makes the mode exact whatever the umask is.
    dir.MakeDirs("open", 0777);
    ::chmod(dir.Path("open").c_str(), 0777);
    dir.MakeDirs("group", 0770);
    ::chmod(dir.Path("group").c_str(), 0770);
    dir.MakeDirs("mine", 0700);
    // The link leads to a directory that would itself be accepted, so being a link is the only
    // ground for refusing it.
    ASSERT_EQ(::symlink(dir.Path("mine").c_str(), dir.Path("link").c_str()), 0);
    dir.WriteFile("file", "", 0600);
    // Someone else's directory: as root, one given away; otherwise the root directory.
    std::string foreign = "/";
    // Only root can give a directory away. Its mode 0755 is otherwise acceptable, so ownership
    // alone decides this case.
    if (::geteuid() == 0) {
        dir.MakeDirs("foreign", 0755);
        ASSERT_EQ(::chown(dir.Path("foreign").c_str(), 65534, 65534), 0);
        foreign = dir.Path("foreign");
    }
    struct Case {
        std::string dir;
        std::string message;
    };
    const std::vector<Case> cases = {
        {dir.Path("open"), "is writable by its group or others, who could swap the CA"},
        {dir.Path("group"), "is writable by its group or others, who could swap the CA"},
        {foreign, "belongs to another user"},
        {dir.Path("link"), "is not a directory"},
        {dir.Path("file"), "is not a directory"},
        {dir.Path("absent/ca"), "its parent " + dir.Path("absent") + " is not an existing directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        const Ended ended = RunToEnd(dir, {"--make-ca", c.dir});
        EXPECT_EQ(ended.status, 1);
        EXPECT_EQ(ended.ready, "");
        EXPECT_TRUE(StartsWith(ended.err, "kovacloud-emulator: --make-ca: ")) << ended.err;
        EXPECT_NE(ended.err.find(c.dir), std::string::npos) << ended.err;
        EXPECT_NE(ended.err.find(c.message), std::string::npos) << ended.err;
        // Asks by absolute path, since the foreign directory may be "/" and so lie outside the
        // temporary root.
        struct stat written {};
        EXPECT_NE(::lstat((c.dir + "/ca.pem").c_str(), &written), 0) << "the CA was written";
    }
    // The case with the link must not have written through to its target.
    EXPECT_FALSE(dir.Exists("mine/ca.pem"));
    EXPECT_FALSE(dir.Exists("absent"));
}

// ---------------------------------------------------------------------------
// Starting

TEST(EmulatorStart, ChecksEveryArgumentBeforeItWritesAnything) {
    TempRoot dir;
    // Valid JSON with a format number, but the key is a number and not a string, so the refusal
    // has to come from checking the contents and not just the syntax.
    dir.WriteFile("state.json", "{\"format\":1,\"devices\":{\"X\":{\"key\":7}}}\n", 0600);
    const HeldPort busy(true);
    const std::string &busyPort = busy.port();

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Status 2 marks arguments that are wrong in themselves, 1 those that fail against the
    // machine: a foreign state file, a port in use, a missing directory.
    const std::vector<Case> cases = {
        {{"--listen", "192.0.2.1"}, 2, "--listen: '192.0.2.1' is not a loopback address; give a numeric loopback"},
        {{"--listen", "0.0.0.0"},
         2,
         "--listen: '0.0.0.0' is the wildcard address, which would serve every network"},
        {{"--listen", "::"}, 2, "--listen: '::' is the wildcard address"},
        {{"--listen", "localhost"}, 2, "--listen: 'localhost' is not a numeric address (names are not looked up)"},
        {{"--state", dir.Path("state.json")}, 1, "is not one this emulator wrote"},
        {{"--control-port", busyPort},
         1,
         "cannot bind the control port 127.0.0.1:" + busyPort + ": Address already in use"},
        {{"--port", busyPort}, 1, "cannot bind 127.0.0.1:" + busyPort + ": Address already in use"},
        {{"--fault", "status=500,bogus"}, 2, "unknown fault item 'bogus'"},
        {{"--control-token", dir.Path("absent/token")}, 1, dir.Path("absent") + " is not an existing directory"},
        {{"--state", dir.Path("absent/state.json")}, 1, dir.Path("absent") + " is not an existing directory"},
    };
    for (const Case &c : cases) {
        // Every case also asks for a CA in a usable place, so the emulator could have written it
        // before reaching the bad argument. No case may create it, which lets all of them share
        // one directory.
        std::vector<std::string> args = {"--make-ca", dir.Path("ca")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const Ended ended = RunToEnd(dir, args);
        EXPECT_EQ(ended.status, c.status);
        EXPECT_TRUE(StartsWith(ended.err, "kovacloud-emulator: ")) << ended.err;
        EXPECT_NE(ended.err.find(c.message), std::string::npos) << ended.err;
        EXPECT_FALSE(dir.Exists("ca")) << "the CA was written before the refusal";
        EXPECT_FALSE(dir.Exists("state.json.token"));
        EXPECT_FALSE(dir.Exists("ca/control.token"));
    }
    EXPECT_EQ(dir.ReadFile("state.json"), "{\"format\":1,\"devices\":{\"X\":{\"key\":7}}}\n");
}

bool HasIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // Creating an IPv6 socket can succeed on a machine without the ::1 address, so only the bind
    // tells. Port 0 avoids a clash with a port in use.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

TEST(EmulatorStart, ReadyLineInJsonNamesTheAddressPortsCaAndTokenWithIpv6InBrackets) {
    if (!HasIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback address on this machine";
    TempRoot dir;
    EmulatorRun emulator(dir, {"--make-ca", dir.Path("ca"), "--listen", "::1", "--json"});
    const std::string line = emulator.ReadyLine();
    const Json::Value ready = ParseJson(line);
    ASSERT_TRUE(ready.isObject()) << line << emulator.Err();
    // JsonCpp returns member names in sorted order, so this checks the exact set of members and
    // not their order in the line.
    EXPECT_EQ(ready.getMemberNames(),
              (std::vector<std::string>{"address", "ca", "control_port", "control_token", "https_port", "url"}));
    EXPECT_EQ(ready["address"].asString(), "::1");
    ASSERT_TRUE(ready["https_port"].isInt());
    ASSERT_TRUE(ready["control_port"].isInt());
    const std::string port = std::to_string(ready["https_port"].asInt());
    EXPECT_EQ(ready["url"].asString(), "https://[::1]:" + port + "/api.php");
    EXPECT_EQ(ready["ca"].asString(), dir.Path("ca/ca.pem"));
    EXPECT_EQ(ready["control_token"].asString(), dir.Path("ca/control.token"));

    std::string error;
    EXPECT_EQ(PostTls(ready["url"].asString(), dir.Path("ca/ca.pem"), "action=validate", error), 200) << error;
    ASSERT_EQ(emulator.Stop(), 0);
    EXPECT_NE(emulator.Err().find("serving https://[::1]:" + port + "/api.php"), std::string::npos)
        << emulator.Err();
}

TEST(EmulatorStart, ReadyLineWithoutJsonKeepsItsWordsAndAddsTheToken) {
    TempRoot dir;
    EmulatorRun emulator(dir, {"--make-ca", dir.Path("ca")});
    const std::string ready = emulator.ReadyLine();
    int https = 0;
    int control = 0;
    // The ports differ from run to run, so they are read out first; the comparison below rebuilds
    // the whole line from them and so also catches changed spacing, order or extra words.
    ASSERT_EQ(std::sscanf(ready.c_str(), "ready https=%d control=%d", &https, &control), 2) << ready;
    EXPECT_EQ(ready, "ready https=" + std::to_string(https) + " control=" + std::to_string(control) +
                         " ca=" + dir.Path("ca/ca.pem") + " token=" + dir.Path("ca/control.token"));
}

}  // namespace
