// SPDX-License-Identifier: MIT
// The kovacloud tool and the emulator as their users run them: real processes, a sandbox root, loopback HTTPS.
#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>

#include "kovacloudservice.h"
#include "support/program_run.h"
#include "support/needs_root.h"
#include "support/plain_user.h"
#include "support/temp_root.h"
#include "support/test_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;
using kova::test::Contains;
using kova::test::Describe;
using kova::test::Outcome;
using kova::test::Pipe;
using kova::test::PlainUserProgram;
using kova::test::RootPrefix;
using kova::test::RunProgram;
using kova::test::Spawn;
using kova::test::TempRoot;

// Runs the command-line tool and its emulator as child processes and judges them from outside:
// exit status, standard output, standard error and the files left under a temporary root. The
// fixture starts an emulator, writes the port it announces into a config file under the root, and
// then runs the tool against that same root and the emulator's CA file. Tests change the server's
// side through control commands such as revoking a key or setting a fault, and read the effect
// back from the tool and the key file. The later tests need no running emulator and cover usage
// errors, help, version, completion and refused start options.
constexpr char kToolPath[] = KOVA_TOOL_PATH;
constexpr char kEmulatorPath[] = KOVA_EMULATOR_PATH;
// Bounds three waits: for the emulator's first line, for its exit in Stop, and for a held request
// to show up in its log.
constexpr auto kReadyLimit = std::chrono::seconds(10);
// The length the tests expect of a key the emulator issues; Register does not check it, so the
// tests do.
constexpr size_t kKeyLength = 40;

// Text without a line end comes back whole, because find then gives npos and substr stops at the
// end of the text.
std::string FirstLine(const std::string &text) { return text.substr(0, text.find('\n')); }

// A file that cannot be opened reads as an empty string, so a caller cannot tell it from an empty
// file.
std::string ReadWhole(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// What a root holds, path by path: the mode and the contents of each file.
std::map<std::string, std::string> Snapshot(const std::string &dir) {
    std::map<std::string, std::string> entries;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        // st_mode carries the file type as well as the permission bits, so a file replaced by a
        // directory shows up as a change too. The mode comes from lstat and is that of a symbolic
        // link itself, not of its target.
        std::string value = std::to_string(info.st_mode);
        if (entry.is_regular_file()) {
            value += ":" + ReadWhole(entry.path());
        }
        // Keyed by path, so two snapshots compare equal when no entry was added, removed,
        // rewritten or given another mode. Owners and times are not recorded.
        entries[entry.path().string()] = value;
    }
    return entries;
}

// ---------------------------------------------------------------------------
// The emulator as a child process

class Emulator {
public:
    // Serves with a throwaway CA in dir/ca and its state in dir/state.json;
    // stderr goes to dir/emulator.log.
    Emulator(const std::string &dir, const std::vector<std::string> &extra = {}) : log_(dir + "/emulator.log") {
        // With --exit-when-stdout-closes the child's life hangs on the pipe that stdout_ holds:
        // Stop closes the read end to end it, and no signal is needed in the normal case.
        std::vector<std::string> argv = {kEmulatorPath, "--make-ca",         dir + "/ca",
                                         "--state",     dir + "/state.json", "--exit-when-stdout-closes"};
        // Extra options go last, after the fixed ones, for example "--listen ::1" from the IPv6
        // test.
        argv.insert(argv.end(), extra.begin(), extra.end());
        // O_APPEND keeps what an earlier emulator on the same directory logged, so after a restart
        // Log() still returns the older lines as well. O_CLOEXEC keeps this descriptor out of
        // other programs the test starts.
        const int logFd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (logFd < 0 || nullFd < 0) {
            throw std::runtime_error("cannot open the emulator's log or /dev/null");
        }
        pid_ = Spawn(argv, nullFd, stdout_.write(), logFd);
        ::close(logFd);
        ::close(nullFd);
        // The parent must give up its copy of the write end. While it is open, a child that dies
        // early causes no end of file on the read end, and the loop below would sit out the whole
        // time limit instead of failing at once.
        stdout_.CloseWrite();

        std::string line;
        const Clock::time_point deadline = Clock::now() + kReadyLimit;
        // A read may return only part of the line, so chunks are gathered until a line end
        // arrives.
        while (line.find('\n') == std::string::npos) {
            // The time left is worked out anew on each pass, so many small reads share one limit
            // of ten seconds instead of getting ten seconds each.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd fd{stdout_.read(), POLLIN, 0};
            char chunk[256];
            ssize_t n = 0;
            // The order of the tests matters. A negative timeout would make poll wait without
            // limit, so the time left is checked first; read runs only once poll has reported
            // something, and 0 from read means the child closed its output before it was ready.
            if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) <= 0 ||
                (n = ::read(stdout_.read(), chunk, sizeof(chunk))) <= 0) {
                // The destructor does not run for an object whose constructor throws, so the child
                // has to be stopped here. Doing it before the log is read also lets the message
                // include what the child wrote on its way out.
                Stop();
                throw std::runtime_error("the emulator did not get ready: " + ReadWhole(log_));
            }
            line.append(chunk, static_cast<size_t>(n));
        }
        // Both numbers must convert: "ready https=41000 control=41001" sets port_ to 41000 and
        // controlPort_ to 41001, while a line with just the first number gives 1 and counts as a
        // failure.
        if (std::sscanf(line.c_str(), "ready https=%d control=%d", &port_, &controlPort_) != 2) {
            Stop();
            throw std::runtime_error("unexpected first line from the emulator: " + line);
        }
        // Both paths follow from the options passed above: the CA certificate lies in the
        // --make-ca directory, and the control token file is the --state path with ".token" added.
        caFile_ = dir + "/ca/ca.pem";
        tokenFile_ = dir + "/state.json.token";
    }
    ~Emulator() { Stop(); }
    Emulator(const Emulator &) = delete;
    Emulator &operator=(const Emulator &) = delete;

    int port() const { return port_; }
    const std::string &caFile() const { return caFile_; }
    std::string Log() const { return ReadWhole(log_); }

    // Runs the emulator program a second time as a client of the running one. The control port and
    // the token file tell it which emulator to address and let it in, so this works only after the
    // constructor has read the ready line.
    Outcome Control(const std::string &command, const std::string &argument) const {
        return RunProgram({kEmulatorPath, command, "--control-port", std::to_string(controlPort_),
                           "--control-token", tokenFile_, argument});
    }

    // Closing its stdout stops the emulator; SIGKILL if it lingers.
    void Stop() {
        // Makes a second call harmless, as when a test has finished with the emulator and the
        // destructor follows. It also keeps -1 away from waitpid, which would take it to mean any
        // child of this process.
        if (pid_ <= 0) {
            return;
        }
        stdout_.CloseRead();
        const Clock::time_point deadline = Clock::now() + kReadyLimit;
        int waitStatus = 0;
        // With WNOHANG, waitpid gives 0 while the child still runs. The loop ends when the child
        // has been reaped or waitpid fails, and after ten seconds the child's process group is
        // killed instead.
        while (::waitpid(pid_, &waitStatus, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kova::test::KillGroup(pid_);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
    }

private:
    std::string log_;
    Pipe stdout_;
    // -1 means there is no child to stop: before Spawn has returned and after Stop.
    pid_t pid_ = -1;
    int port_ = 0;
    int controlPort_ = 0;
    std::string caFile_;
    std::string tokenFile_;
};

// ---------------------------------------------------------------------------
// A sandbox appliance talking to the emulator

class ToolWithEmulator : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty optional means root rights cannot be had in any way; an optional holding a list
        // gives the words to put in front of the tool's command line.
        const std::optional<std::vector<std::string>> prefix = RootPrefix();
        if (!prefix) {
            GTEST_SKIP() << "the key file needs root, and this process can neither be root nor use unshare -r";
        }
        prefix_ = *prefix;
        root_.MakeDirs("usr/kova/bin");
        root_.MakeDirs("var");
        root_.WriteFile("etc.defaults/kovainfo.conf", "upnpmodelname=\"KV-TEST\"\n");
        // The script adds its arguments as one line to var/account-tool.log. Tests read that file
        // to see how the tool called it, and since the first call creates the file, its absence
        // shows that no call was made.
        root_.WriteFile("usr/kova/bin/veviredar",
                        "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + root_.Path("var/account-tool.log") + "'\n", 0755);
        // Has to come before the first Tool call, which takes the CA file from emulator_ and needs
        // the port in the config file.
        StartEmulator();
        const Outcome device = Tool({"token", "device"});
        if (device.status != 0) {
            GTEST_SKIP() << "the platform stand-ins find no serial number here: " << device.err;
        }
        // The output has the form "serial: X" and then "token:  Y". Cutting the 8 characters of
        // the label off the first line leaves the serial number, which Revoke later passes to the
        // emulator.
        serial_ = FirstLine(device.out).substr(std::strlen("serial: "));
        // Takes the 32 characters that follow the label, which is the length of a device token
        // without its terminating NUL.
        token_ = device.out.substr(device.out.find("token:  ") + std::strlen("token:  "), 32);
    }

    // Also serves as a restart. The old emulator has stopped before the new one starts, so the two
    // never use var/state.json at the same time, and the new one finds the state the old one left.
    // If the new one does not get ready, the exception leaves emulator_ empty and Tool must not be
    // called.
    void StartEmulator(const std::vector<std::string> &extra = {}) {
        emulator_.reset();
        emulator_.emplace(root_.Path("var"), extra);
        // Written after each start because the port is known only from the ready line and may
        // differ from the last one. The host is given by name, which lets the same line serve an
        // emulator on either loopback address.
        root_.WriteFile("etc/kovainfo.conf",
                        "cloudservice_apiauth_url=\"localhost:" + std::to_string(emulator_->port()) + "\"\n");
    }

    // Builds the command as root prefix, tool, global options, then args, so a test names just the
    // subcommand and its options. The input becomes the tool's standard input. A run that did not
    // finish fails the test, but the outcome is still returned.
    Outcome Tool(const std::vector<std::string> &args, const std::string &input = {}) const {
        std::vector<std::string> argv = prefix_;
        argv.insert(argv.end(), {kToolPath, "--root", root_.path(), "--cacert", emulator_->caFile()});
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome outcome = RunProgram(argv, input);
        EXPECT_TRUE(outcome.finished) << Describe(argv, outcome);
        return outcome;
    }

    // The key in the key file, empty when there is none.
    std::string StoredKey() const {
        if (!root_.Exists("etc/application_key.conf")) {
            return "";
        }
        const std::string text = root_.ReadFile("etc/application_key.conf");
        // The 5 skipped below is the length of the text searched for. In key="abc" the match is at
        // 0 and the closing quote at 8, so 8 - 0 - 5 = 3 characters are taken. Without a closing
        // quote the rest of the file is returned.
        const size_t start = text.find("key=\"");
        if (start == std::string::npos) {
            return "";
        }
        return text.substr(start + 5, text.find('"', start + 5) - start - 5);
    }

    // Returns the first output line even when the command failed, since EXPECT does not end the
    // test. Callers that depend on a real key compare its length with kKeyLength.
    std::string Register() {
        const Outcome got = Tool({"key", "get", "--register"});
        EXPECT_EQ(got.status, 0) << got.err;
        return FirstLine(got.out);
    }

    // Changes the server's side alone; the key file keeps the key until the tool next deals with
    // it. A failed ASSERT leaves this helper but not the calling test, which runs on with the
    // failure recorded.
    void Revoke() {
        const Outcome revoked = emulator_->Control("revoke", serial_);
        ASSERT_EQ(revoked.status, 0) << revoked.err;
    }

    // A new fault replaces the one before, and "none" clears it. Without "once" it stays in force
    // for later requests, and "for=register" limits it to registrations.
    void SetFault(const std::string &fault) {
        const Outcome set = emulator_->Control("fault", fault);
        ASSERT_EQ(set.status, 0) << set.err;
    }

    TempRoot root_;
    std::vector<std::string> prefix_;
    // Declared after root_ and so destroyed before it: the emulator stops while the directory with
    // its log and state still has its owner. Being optional lets StartEmulator replace it within a
    // test.
    std::optional<Emulator> emulator_;
    std::string serial_;
    std::string token_;
};

// The steps build on each other: no key (status 3), registered and accepted (0), revoked (4),
// signed out, and registered again. Moving a step changes what the later ones find.
TEST_F(ToolWithEmulator, KeyLifeCycleRegistersConfirmsSignsOutAndRegistersAgain) {
    const Outcome none = Tool({"key", "status"});
    EXPECT_EQ(none.status, 3);
    EXPECT_TRUE(Contains(none.out, "none stored"));
    const Outcome verbose = Tool({"--verbose", "key", "get"});
    EXPECT_EQ(verbose.status, 3);
    EXPECT_TRUE(Contains(verbose.err, "cloudservice_get_api_key")) << "--verbose echoes the library's log lines";

    const std::string key = Register();
    ASSERT_EQ(key.size(), kKeyLength);
    EXPECT_EQ(root_.ReadFile("etc/application_key.conf"), "key=\"" + key + "\"\n");
    EXPECT_EQ(root_.Mode("etc/application_key.conf"), 0600u);

    const Outcome confirmed = Tool({"key", "status"});
    EXPECT_EQ(confirmed.status, 0) << confirmed.err;
    EXPECT_TRUE(Contains(confirmed.out, "accepted by the server"));
    EXPECT_TRUE(Contains(confirmed.out, key.substr(0, 4)));
    // Both streams are searched for the whole key, while the check above wants its first four
    // characters on standard output.
    EXPECT_FALSE(Contains(confirmed.out + confirmed.err, key)) << "key status shows the key only masked";

    Revoke();
    const Outcome rejected = Tool({"key", "validate"});
    EXPECT_EQ(rejected.status, 4);
    EXPECT_TRUE(Contains(rejected.out, "rejected"));
    EXPECT_EQ(StoredKey(), key) << "validation alone never removes the key";

    const Outcome signedOut = Tool({"event", "1"});
    EXPECT_EQ(signedOut.status, 0) << signedOut.err;
    EXPECT_TRUE(Contains(signedOut.out, "signed out"));
    // Comparing the whole file, not searching it, shows that the account tool ran once, with
    // --logout and nothing else.
    EXPECT_EQ(root_.ReadFile("var/account-tool.log"), "--logout\n");
    EXPECT_EQ(StoredKey(), "");
    EXPECT_EQ(Tool({"key", "get"}).status, 3);

    const std::string second = Register();
    EXPECT_EQ(second.size(), kKeyLength);
    // The same device may register again after a sign-out, and the server then issues a different
    // key instead of handing out the revoked one.
    EXPECT_NE(second, key);
    EXPECT_EQ(StoredKey(), second);
}

// libcurl tries every address of the name, and so does the doctor's
// transfer: an emulator on ::1 alone is reached by the name localhost.
TEST_F(ToolWithEmulator, DoctorReachesAnEmulatorOnIpv6LoopbackByTheNameLocalhost) {
    try {
        // A start that fails throws and leaves emulator_ empty. The skip below returns from the
        // test before anything can use it.
        StartEmulator({"--listen", "::1"});
    } catch (const std::runtime_error &error) {
        GTEST_SKIP() << "no IPv6 loopback here: " << error.what();
    }
    const Outcome doctor = Tool({"doctor", "--timeout", "5"});
    EXPECT_EQ(doctor.status, 0) << doctor.out;
    EXPECT_TRUE(Contains(doctor.out, "ok   connect: connected to ::1 port " + std::to_string(emulator_->port())))
        << doctor.out;
    // The expected text stops before the number, so the doctor passes here whichever errno the
    // answer carries.
    EXPECT_TRUE(Contains(doctor.out, "ok   answer: HTTP 200, JSON, errno "));
    // The doctor makes its own transfer; a registration shows that the library, too, gets to the
    // IPv6 address by name.
    EXPECT_EQ(Register().size(), kKeyLength);
}

TEST_F(ToolWithEmulator, KeyRegisterKeepsAnAcceptedKeyAndReplacesARevokedOne) {
    const Outcome first = Tool({"key", "register"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(Contains(first.out, "registered a new key"));
    // Unlike "key get --register", "key register" does not print the key, so it has to be read
    // from the key file.
    const std::string key = StoredKey();
    ASSERT_EQ(key.size(), kKeyLength);
    EXPECT_FALSE(Contains(first.out, key));

    // The same command with a key the server still accepts must leave the file alone. After the
    // revocation below, that command replaces it, so the server's verdict decides and not the mere
    // presence of a key.
    const Outcome kept = Tool({"key", "register"});
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_TRUE(Contains(kept.out, "kept the stored key"));
    EXPECT_EQ(StoredKey(), key);

    Revoke();
    const Outcome replaced = Tool({"key", "register"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_TRUE(Contains(replaced.out, "registered a new key"));
    EXPECT_NE(StoredKey(), key);
    EXPECT_EQ(Tool({"key", "validate"}).status, 0);
}

TEST_F(ToolWithEmulator, KeyRemoveKeepsAnAcceptedKeyUnlessForcedOrRevoked) {
    const std::string key = Register();
    const Outcome kept = Tool({"key", "remove"});
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_TRUE(Contains(kept.out, "kept the key"));
    EXPECT_EQ(StoredKey(), key);

    Revoke();
    const Outcome removed = Tool({"key", "remove"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_TRUE(Contains(removed.out, "removed the stored key"));
    EXPECT_EQ(StoredKey(), "");

    // Registers afresh so that the server accepts the stored key. Without --force it would be
    // kept, as in the first step, so its removal can come only from the option.
    Register();
    const Outcome forced = Tool({"key", "remove", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(Contains(forced.out, "holds no key now"));
    EXPECT_EQ(StoredKey(), "");
    EXPECT_TRUE(Contains(Tool({"key", "remove"}).out, "no key was stored"));
}

TEST_F(ToolWithEmulator, AnswerWithoutVerdictNamesTheCodeAndKeepsTheDeviceSignedIn) {
    const std::string key = Register();
    struct Case {
        const char *fault;
        const char *code;
    };
    // Each fault is paired with the code the tool must name. An HTTP status of 500 gives code 3;
    // an empty body, one that is not JSON and one without errno give code 4; a connection closed
    // without an answer gives code 1.
    const Case cases[] = {
        {"status=500", "CLOUD_ERR_HTTP_STATUS (3)"},
        {"empty", "CLOUD_ERR_RESPONSE (4)"},
        {"not-json", "CLOUD_ERR_RESPONSE (4)"},
        {"omit=errno", "CLOUD_ERR_RESPONSE (4)"},
        {"close", "CLOUD_ERR_SEND (1)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        SetFault(c.fault);
        const Outcome validated = Tool({"key", "validate"});
        // Status 5 stands for no verdict, apart from 0 for an accepted key and 4 for a rejected
        // one. A script can so tell a server in trouble from a revoked key.
        EXPECT_EQ(validated.status, 5);
        EXPECT_TRUE(Contains(validated.out, c.code));
        const Outcome event = Tool({"event", "2"});
        EXPECT_EQ(event.status, 5);
        EXPECT_TRUE(Contains(event.out, "stays signed in"));
        EXPECT_EQ(StoredKey(), key);
        // The script under usr/kova/bin creates this log on its first call, so a missing file
        // proves that no fault led to a logout.
        EXPECT_EQ(root_.Exists("var/account-tool.log"), false);
    }
    // With the fault gone the same stored key is accepted, so the failed rounds left both the
    // device and the server's record as they were.
    SetFault("none");
    EXPECT_EQ(Tool({"key", "status"}).status, 0);
}

TEST_F(ToolWithEmulator, KeyValidateGivesUpAtItsTimeout) {
    const std::string key = Register();
    SetFault("no-answer,for=validate,once");
    const Clock::time_point start = Clock::now();
    const Outcome validated = Tool({"key", "validate", "--timeout", "1"});
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << "the library's own 30 s were waited";
    EXPECT_EQ(validated.status, 5) << validated.out << validated.err;
    EXPECT_TRUE(Contains(validated.err, "timed out after 1 s")) << validated.err;
    EXPECT_EQ(StoredKey(), key);
}

TEST_F(ToolWithEmulator, RefusedRegistrationNamesTheReasonAndStoresNothing) {
    // The answer arrives in good form but without the key, and only for registrations. This checks
    // that success is not assumed from the HTTP status alone.
    SetFault("omit=key,for=register");
    const Outcome got = Tool({"key", "get", "--register"});
    EXPECT_EQ(got.status, 1);
    // A script that captures the output must get nothing, not a message it could take for a key.
    EXPECT_EQ(got.out, "");
    EXPECT_TRUE(Contains(got.err, "CLOUD_ERR_RESPONSE (4)"));
    EXPECT_EQ(StoredKey(), "");

    SetFault("status=503,for=register");
    const Outcome registered = Tool({"key", "register"});
    EXPECT_EQ(registered.status, 1);
    EXPECT_TRUE(Contains(registered.err, "CLOUD_ERR_HTTP_STATUS (3)"));
    EXPECT_EQ(StoredKey(), "");
}

// A key file that could not be made private gets no request: the report
// says so, and names what is in the way.
TEST_F(ToolWithEmulator, RegistrationThatSendsNothingDoesNotClaimAKeyWasIssued) {
    const std::string keyFile = root_.Path("etc/application_key.conf");
    struct Case {
        const char *what;
        std::function<void()> make;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"a FIFO as the key file", [&] { ASSERT_EQ(::mkfifo(keyFile.c_str(), 0600), 0); },
         keyFile + " is a FIFO, not a regular file"},
        {"a directory where the private copy goes",
         [&] {
             root_.WriteFile("etc/application_key.conf", "other=\"x\"\n", 0644);
             root_.MakeDirs("etc/application_key.conf.new");
         },
         keyFile + ".new, where the copy is made, is a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        root_.Remove("etc/application_key.conf");
        root_.Remove("etc/application_key.conf.new");
        c.make();
        for (const std::vector<std::string> &command :
             {std::vector<std::string>{"key", "register"}, {"key", "get", "--register"}}) {
            const Outcome outcome = Tool(command);
            SCOPED_TRACE(Describe(command, outcome));
            EXPECT_EQ(outcome.status, 1);
            EXPECT_TRUE(Contains(outcome.err, "asked the server for nothing"));
            EXPECT_TRUE(Contains(outcome.err, c.said));
            EXPECT_FALSE(Contains(outcome.err, "the server issued a key"));
        }
    }
    EXPECT_FALSE(Contains(emulator_->Log(), "register serial=")) << emulator_->Log();
}

TEST_F(ToolWithEmulator, SendPostsOneFormAndPrintsStatusAndBody) {
    const Outcome validate = Tool({"send", "--device", "action=validate", "key=not-a-key"});
    // The exit status tells whether the exchange worked, not what the server decided: a refused
    // key with errno 6 still ends in 0, while the HTTP status 404 below ends in 1.
    EXPECT_EQ(validate.status, 0) << validate.err;
    EXPECT_EQ(FirstLine(validate.out), "status: 200");
    EXPECT_TRUE(Contains(validate.out, "\"errno\":6"));

    // The emulator checks the device token as the real service would.
    const Outcome wrongToken = Tool({"send", "--device", "action=register", "token=" + std::string(32, '0')});
    // --device fills in the device's fields, but a token given on the command line takes its
    // place; otherwise the server would accept the registration and answer with a key.
    EXPECT_EQ(wrongToken.status, 0) << wrongToken.err;
    EXPECT_TRUE(Contains(wrongToken.out, "\"errno\":3"));
    EXPECT_TRUE(Contains(wrongToken.out, "errmsg"));
    EXPECT_FALSE(Contains(wrongToken.out, "\"key\""));

    const Outcome elsewhere = Tool({"send", "--device", "--path", "other.php", "action=validate"});
    EXPECT_EQ(elsewhere.status, 1);
    EXPECT_EQ(FirstLine(elsewhere.out), "status: 404");
    EXPECT_TRUE(Contains(elsewhere.err, "HTTP status 404"));
}

TEST_F(ToolWithEmulator, EventSaysWhatTheSignOutDidAndFailsWhenItDidNotComplete) {
    Register();
    Revoke();
    const Outcome signedOut = Tool({"event", "1"});
    EXPECT_EQ(signedOut.status, 0) << signedOut.err;
    const std::string tool = root_.Path("usr/kova/bin/veviredar");
    const std::vector<std::string> lines = {
        "the server rejected the stored key: signing the device out",
        "service: skipped: support-remote-access was left alone, since --root never reaches this machine's "
        "services",
        "account tool: ran " + tool + " --logout",
        "key: removed from " + root_.Path("etc/application_key.conf"),
        "the device was signed out",
    };
    // The line end added to each text pins the end of the line, so longer output after the
    // expected words fails. The order of the lines is not checked.
    for (const std::string &line : lines) {
        EXPECT_TRUE(Contains(signedOut.out, line + "\n"));
    }

    const std::string key = Register();
    Revoke();
    // Without the account tool the sign-out cannot finish. The command must then end in 1, not 0,
    // and the rejected key must stay in its file instead of vanishing after half a sign-out.
    root_.Remove("usr/kova/bin/veviredar");
    const Outcome failed = Tool({"event", "2"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(Contains(failed.out, "account tool: not run: the account tool " + tool + " is missing"));
    EXPECT_FALSE(Contains(failed.out, "the device was signed out"));
    EXPECT_TRUE(Contains(failed.err, "the sign-out did not complete"));
    EXPECT_TRUE(Contains(failed.err, "the rejected key stays"));
    EXPECT_EQ(StoredKey(), key);
}

// The library counts any run of the account tool as a sign-out: the report
// tells a failed or unstartable tool from one that signed the device out.
TEST_F(ToolWithEmulator, EventReportsAnAccountToolThatFailsOrCannotStart) {
    struct Case {
        const char *what;
        std::string tool;
        std::string said;      // on stdout
        std::string reported;  // on stderr
        bool keyStays;
    };
    const std::vector<Case> cases = {
        {"exits with 3", "#!/bin/sh\nexit 3\n", "--logout, which failed with exit status 3",
         "the account tool failed with exit status 3, so the device may still be signed in", false},
        {"no interpreter line", "echo never\n", "account tool: could not be started: it has no '#!' line",
         "Exec format error", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string key = Register();
        Revoke();
        root_.WriteFile("usr/kova/bin/veviredar", c.tool, 0755);
        const Outcome event = Tool({"event", "1"});
        EXPECT_EQ(event.status, 1) << event.out << event.err;
        EXPECT_TRUE(Contains(event.out, c.said)) << event.out;
        EXPECT_TRUE(Contains(event.err, "the sign-out did not complete: "));
        EXPECT_TRUE(Contains(event.err, c.reported)) << event.err;
        EXPECT_FALSE(Contains(event.out, "the device was signed out"));
        EXPECT_EQ(StoredKey(), c.keyStays ? key : "");
    }
}

// An account tool that hangs is named while the sign-out waits for it, and
// a SIGTERM to kovacloud ends it and what it started, and leaves the key.
TEST_F(ToolWithEmulator, EventNamesAHangingAccountToolAndEndsItWhenTerminated) {
    const std::string key = Register();
    Revoke();
    const std::string childPid = root_.Path("var/child.pid");
    root_.WriteFile("usr/kova/bin/veviredar", "#!/bin/sh\nsleep 60 &\necho $! >'" + childPid + "'\nwait\n", 0755);
    std::vector<std::string> argv = prefix_;
    argv.insert(argv.end(), {kToolPath, "--root", root_.path(), "--cacert", emulator_->caFile(), "event", "1"});
    Pipe err;
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t tool = Spawn(argv, devNull, devNull, err.write());
    ::close(devNull);
    err.CloseWrite();
    std::string said;
    err.ReadUntil(said, "\n", Clock::now() + kReadyLimit);
    EXPECT_TRUE(Contains(said, "waiting for " + root_.Path("usr/kova/bin/veviredar") + " (process ")) << said;
    ::kill(tool, SIGTERM);
    err.ReadUntil(said, "key file stays as it was", Clock::now() + kReadyLimit);
    int waitStatus = 0;
    const Clock::time_point deadline = Clock::now() + kReadyLimit;
    while (::waitpid(tool, &waitStatus, WNOHANG) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == SIGTERM) << waitStatus;
    EXPECT_TRUE(Contains(said, "ended by SIGTERM: first ended " + root_.Path("usr/kova/bin/veviredar"))) << said;
    const pid_t child = static_cast<pid_t>(std::atol(root_.ReadFile("var/child.pid").c_str()));
    ASSERT_GT(child, 0);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = ::kill(child, 0) != 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the account tool's child outlived kovacloud";
    kova::test::KillGroup(tool);
    EXPECT_EQ(StoredKey(), key);
}

TEST_F(ToolWithEmulator, SendTakesParametersOnStdinAndSaysWhenTheServerIssuesAKey) {
    // A key given on stdin reaches the server: it accepts it.
    const std::string key = Register();
    const Outcome validate =
        Tool({"send", "--device", "--params-from", "-", "action=validate"}, "key=" + key + "\n");
    EXPECT_EQ(validate.status, 0) << validate.err;
    EXPECT_TRUE(Contains(validate.out, "\"errno\":0"));

    root_.WriteFile("var/params", "# a comment, then a blank line\n\naction=validate\nkey=from-a-file\n", 0600);
    const Outcome fromFile = Tool({"-q", "send", "--device", "--params-from", root_.Path("var/params")});
    EXPECT_EQ(fromFile.status, 0) << fromFile.err;
    // rfind with position 0 looks only at the start of the text, so this holds just when the
    // output begins with a brace and no status line comes first.
    EXPECT_EQ(fromFile.out.rfind("{", 0), 0u) << "-q prints the body alone: " << fromFile.out;

    const Outcome bad = Tool({"send", "--device", "--params-from", "-"}, "action=validate\nnot a pair\n");
    // A line that is no pair is a usage error. The first line is valid, so the message also shows
    // that lines are counted from 1.
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(Contains(bad.err, "line 2 of stdin is not NAME=VALUE"));

    // This makes the server issue a second key. The raw text is under "body" and the parsed form
    // under "answer", and the key must be the same in both.
    const Outcome issued = Tool({"send", "--device", "--json", "--params-from", "-"}, "action=register\n");
    EXPECT_EQ(issued.status, 0) << issued.err;
    Json::Value answer;
    std::istringstream json(issued.out);
    Json::CharReaderBuilder builder;
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(builder, json, &answer, &errors)) << issued.out;
    EXPECT_EQ(answer["status"].asInt(), 200);
    EXPECT_TRUE(answer["issued_key"].asBool());
    EXPECT_EQ(answer["answer"]["key"].asString().size(), kKeyLength);
    EXPECT_TRUE(Contains(answer["body"].asString(), answer["answer"]["key"].asString()));
    EXPECT_TRUE(Contains(issued.err, "the answer above shows the key the server issued"));
    EXPECT_EQ(StoredKey(), key) << "send never writes the key file";
}

TEST_F(ToolWithEmulator, JsonAndQuietOutputsGiveTheResultAlone) {
    const std::string key = Register();
    Json::CharReaderBuilder builder;
    std::string errors;

    const Outcome status = Tool({"key", "status", "--json"});
    EXPECT_EQ(status.status, 0) << status.err;
    Json::Value value;
    std::istringstream statusText(status.out);
    ASSERT_TRUE(Json::parseFromStream(builder, statusText, &value, &errors)) << status.out;
    EXPECT_EQ(value["verdict"].asString(), "accepted");
    EXPECT_TRUE(value["stored"].asBool());
    // The masked form begins with the first four characters of the real key, and a check further
    // down makes sure the whole key does not appear in the output.
    EXPECT_EQ(value["masked_key"].asString().rfind(key.substr(0, 4), 0), 0u);
    EXPECT_EQ(value["code_name"].asString(), "CLOUD_ERR_NONE");
    EXPECT_EQ(value["exit"].asInt(), 0);
    EXPECT_EQ(value["key_file"].asString(), root_.Path("etc/application_key.conf"));
    EXPECT_FALSE(Contains(status.out, key));

    const Outcome device = Tool({"token", "device", "--json"});
    std::istringstream deviceText(device.out);
    ASSERT_TRUE(Json::parseFromStream(builder, deviceText, &value, &errors)) << device.out;
    EXPECT_EQ(value["serial"].asString(), serial_);
    EXPECT_EQ(value["token"].asString(), token_);

    // -q is given before the subcommand here and after it below; both places must work. The exact
    // comparison shows that the one word or token is all that is printed.
    EXPECT_EQ(Tool({"-q", "key", "status"}).out, "accepted\n");
    EXPECT_EQ(Tool({"token", "device", "-q"}).out, token_ + "\n");
    Revoke();
    EXPECT_EQ(Tool({"key", "status", "-q"}).out, "rejected\n");
}

TEST_F(ToolWithEmulator, EmulatorKeepsIssuedKeysAcrossRestarts) {
    const std::string key = Register();
    const std::string state = root_.Path("var/state.json");
    struct stat info {};
    ASSERT_EQ(::stat(state.c_str(), &info), 0);
    // The mask drops the file type from st_mode and leaves the permission and special bits, so the
    // comparison with 0600 is exact.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // The new process can know the key only from the state file, so an accepted key proves that
    // the registration was written there. The second restart proves the same of the revocation.
    StartEmulator();
    EXPECT_EQ(Tool({"key", "validate"}).status, 0);
    Revoke();
    StartEmulator();
    EXPECT_EQ(Tool({"key", "validate"}).status, 4) << "a revocation survives a restart as well";
}

TEST_F(ToolWithEmulator, EmulatorLogsEachRequestWithKeyAndTokenMasked) {
    const std::string key = Register();
    ASSERT_EQ(Tool({"key", "validate"}).status, 0);
    const std::string log = emulator_->Log();
    EXPECT_TRUE(Contains(log, "register serial=" + serial_));
    EXPECT_TRUE(Contains(log, "validate serial=" + serial_));
    // The first four characters stay readable, enough to match a log line to a key, while the full
    // key and the token must not appear in any line of the log.
    EXPECT_TRUE(Contains(log, "key=" + key.substr(0, 4)));
    EXPECT_FALSE(Contains(log, key));
    EXPECT_FALSE(Contains(log, token_));
}

TEST_F(ToolWithEmulator, EmulatorAnswersOthersWhileItHoldsARequest) {
    Register();
    // Holds back the answer to one registration. "for=register" keeps the validation below out of
    // it, and "once" uses the fault up on the first match.
    SetFault("no-answer,for=register,once");
    // The command line is put together as in Tool, but the run must not be waited for: Tool
    // returns only when the program is done, and this one is meant to hang while another request
    // is served.
    std::vector<std::string> argv = prefix_;
    argv.insert(argv.end(), {kToolPath, "--root", root_.path(), "--cacert", emulator_->caFile(), "send",
                             "--device", "action=register"});
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    const pid_t held = Spawn(argv, devNull, devNull, devNull);
    ::close(devNull);

    // The held request must reach the emulator before the check below.
    const Clock::time_point deadline = Clock::now() + kReadyLimit;
    while (!Contains(emulator_->Log(), "no answer") && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The loop above also ends when time runs out, so this tells the two cases apart; without it
    // the next check could pass with no request being held at all.
    EXPECT_TRUE(Contains(emulator_->Log(), "no answer"));
    EXPECT_EQ(Tool({"key", "validate"}).status, 0);
    int waitStatus = 0;
    // A result of 0 means the child has not ended. Checked after the validation, it proves that
    // the other request was answered while this one was still open.
    EXPECT_EQ(::waitpid(held, &waitStatus, WNOHANG), 0) << "the held request is still waiting";
    kova::test::KillGroup(held);
}

// ---------------------------------------------------------------------------
// Waits for a lock on the key file

enum class LockKind { kFlock, kOfd, kPosix };

// A process holding a write lock on a file until the test ends, in a process
// group of its own that the destructor kills. With passOn, the process that
// took the lock forks a child that keeps the descriptor and exits: the lock
// lives on in the child (a POSIX lock is never passed on, so none is asked).
class HeldLock {
public:
    HeldLock(const std::string &path, LockKind kind, bool passOn) {
        Pipe ready;
        group_ = ::fork();
        if (group_ == 0) {
            ::setpgid(0, 0);
            const int fd = ::open(path.c_str(), O_RDWR);
            struct flock range {};
            range.l_type = F_WRLCK;
            range.l_whence = SEEK_SET;
            const int taken = kind == LockKind::kFlock ? ::flock(fd, LOCK_EX)
                              : kind == LockKind::kOfd ? ::fcntl(fd, F_OFD_SETLK, &range)
                                                       : ::fcntl(fd, F_SETLK, &range);
            pid_t holder = ::getpid();
            if (fd >= 0 && taken == 0 && passOn) {
                holder = ::fork();
                if (holder > 0) {
                    (void)!::write(ready.write(), &holder, sizeof(holder));
                    ::_exit(0);
                }
            }
            if (holder == 0 || !passOn) {
                const pid_t self = fd >= 0 && taken == 0 ? ::getpid() : -1;
                (void)!::write(ready.write(), &self, sizeof(self));
                for (int i = 0; i < 600; ++i) {
                    ::sleep(1);
                }
            }
            ::_exit(0);
        }
        ::setpgid(group_, group_);
        ready.CloseWrite();
        pollfd fd{ready.read(), POLLIN, 0};
        if (group_ < 0 || ::poll(&fd, 1, 10000) != 1 ||
            ::read(ready.read(), &holder_, sizeof(holder_)) != sizeof(holder_) || holder_ <= 0) {
            holder_ = -1;
        }
        if (passOn) {
            ::waitpid(group_, nullptr, 0);  // the taker has exited
        }
    }
    ~HeldLock() {
        ::kill(-group_, SIGKILL);
        ::waitpid(group_, nullptr, 0);
        // A holder passed on is no child of the test: bounded wait for its end.
        for (int i = 0; i < 500 && holder_ > 0 && ::kill(holder_, 0) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

    pid_t taker() const { return group_; }
    pid_t holder() const { return holder_; }

private:
    pid_t group_ = -1;
    pid_t holder_ = -1;
};

class KeyFileLockWait : public ::testing::Test {
protected:
    void SetUp() override {
        const auto prefix = RootPrefix();
        if (!prefix) {
            GTEST_SKIP() << "the key file needs root, and this process can neither be root nor use unshare -r";
        }
        prefix_ = *prefix;
        root_.WriteFile("etc.defaults/kovainfo.conf", "upnpmodelname=\"KV-TEST\"\n");
        root_.WriteFile("etc/kovainfo.conf", "cloudservice_apiauth_url=\"localhost:1\"\n");
        root_.WriteFile("etc/application_key.conf", "key=\"0123456789abcdef0123456789abcdef01234567\"\n", 0600);
        keyFile_ = root_.Path("etc/application_key.conf");
    }

    std::vector<std::string> Command(const std::vector<std::string> &args) const {
        std::vector<std::string> argv = prefix_;
        argv.insert(argv.end(), {kToolPath, "--root", root_.path()});
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    TempRoot root_;
    std::vector<std::string> prefix_;
    std::string keyFile_;
};

// Whatever the kind of lock, the wait is noted with the live process that
// holds it, and --lock-timeout ends it without a change.
TEST_F(KeyFileLockWait, EveryKindOfLockIsNotedWithItsLiveHolderAndBounded) {
    struct Case {
        LockKind kind;
        bool passOn;
        std::vector<std::string> command;
        const char *kindText;
    };
    const std::vector<Case> cases = {
        {LockKind::kFlock, false, {"key", "register"}, "a flock for writing"},
        {LockKind::kFlock, true, {"key", "register"}, "a flock for writing"},
        {LockKind::kOfd, false, {"key", "register"}, "an OFD record lock for writing"},
        {LockKind::kOfd, true, {"key", "status"}, "an OFD record lock for writing"},
        {LockKind::kPosix, false, {"key", "validate"}, "a POSIX record lock for writing"},
    };
    const std::string stored = root_.ReadFile("etc/application_key.conf");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.kindText) + (c.passOn ? ", passed on" : ""));
        const HeldLock lock(keyFile_, c.kind, c.passOn);
        ASSERT_GT(lock.holder(), 0);
        std::vector<std::string> args = {"--lock-timeout", "1"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const std::vector<std::string> argv = Command(args);
        const Outcome outcome = RunProgram(argv, {}, std::chrono::seconds(20));
        SCOPED_TRACE(Describe(argv, outcome));
        EXPECT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        const std::string holder = "process " + std::to_string(lock.holder()) + ", ";
        EXPECT_TRUE(
            Contains(outcome.err, "waiting for the key-file lock on " + keyFile_ + ": it is held by " + holder));
        EXPECT_TRUE(Contains(outcome.err, std::string("(") + c.kindText + ")"));
        EXPECT_TRUE(Contains(outcome.err, "gave up waiting for the key-file lock after 1 s"));
        if (c.passOn) {
            EXPECT_FALSE(Contains(outcome.err, "held by process " + std::to_string(lock.taker()) + ","))
                << "a process that has exited is named as a holder";
        }
        EXPECT_EQ(root_.ReadFile("etc/application_key.conf"), stored);
    }
}

// A read that waits says so while it waits, after the lines that need no
// key file, and goes on once the lock is released.
TEST_F(KeyFileLockWait, DoctorNotesTheWaitAndPrintsWhatNeedsNoKeyFileFirst) {
    std::optional<HeldLock> lock;
    lock.emplace(keyFile_, LockKind::kPosix, false);
    ASSERT_GT(lock->holder(), 0);
    Pipe out;
    Pipe err;
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t doctor = Spawn(Command({"doctor", "--timeout", "1"}), devNull, out.write(), err.write());
    ::close(devNull);
    out.CloseWrite();
    err.CloseWrite();
    std::string said;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    err.ReadUntil(said, "\n", deadline);
    EXPECT_TRUE(Contains(said, "waiting for the key-file lock on " + keyFile_ + ": it is held by process " +
                                   std::to_string(lock->holder()) + ", "))
        << said;
    lock.reset();
    std::string text;
    char chunk[4096];
    pollfd fd{out.read(), POLLIN, 0};
    for (ssize_t n = 1;
         n > 0 && Clock::now() < deadline + std::chrono::seconds(10) && ::poll(&fd, 1, 1000) >= 0;) {
        n = ::read(out.read(), chunk, sizeof(chunk));
        text.append(chunk, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
    kova::test::KillGroup(doctor);
    EXPECT_EQ(text.rfind("ok   model: KV-TEST", 0), 0u) << text;
    EXPECT_TRUE(Contains(text, "lock: free")) << text;
}

// ---------------------------------------------------------------------------
// Commands that need no server

TEST(KovacloudTool, TokenDigestAndCipherCommandsGiveTheLibrarysResults) {
    char token[33] = {};
    // The expected value comes from the library, called in this process, so the test compares the
    // tool with the library and not with a fixed string. The buffer holds 32 characters and the
    // terminating NUL.
    ASSERT_EQ(KOVACloudServiceHovtokenGenerateToken("KV1234567", token, sizeof(token)), 0);
    const Outcome generated = RunProgram({kToolPath, "token", "generate", "KV1234567"});
    EXPECT_EQ(generated.status, 0);
    EXPECT_EQ(generated.out, std::string(token) + "\n");
    EXPECT_EQ(RunProgram({kToolPath, "token", "verify", "KV1234567", token}).status, 0);
    // The serial differs from the right one in its last digit only, and a mismatch has a status of
    // its own, 6.
    const Outcome mismatch = RunProgram({kToolPath, "token", "verify", "KV1234568", token});
    EXPECT_EQ(mismatch.status, 6);
    EXPECT_TRUE(Contains(mismatch.out, "no match"));

    EXPECT_EQ(RunProgram({kToolPath, "md5", "abc"}).out, "900150983cd24fb0d6963f7d28e17f72\n");
    // The length argument cuts the digest or fills it up: 8 keeps the first 8 digits, and 40 adds
    // eight zeros to the usual 32.
    EXPECT_EQ(RunProgram({kToolPath, "md5", "abc", "8"}).out, "90015098\n");
    EXPECT_EQ(RunProgram({kToolPath, "md5", "abc", "40"}).out, "900150983cd24fb0d6963f7d28e17f7200000000\n");

    // Bytes a shell would mangle: NUL, high bytes, a line end.
    static constexpr char kPlain[] = "seed\0\xff\x80 text\nmore";
    // The length is passed because the text holds a NUL, at which a plain C string would end.
    // Taking 1 off sizeof drops the literal's own terminator and leaves 17 bytes.
    const std::string plain(kPlain, sizeof(kPlain) - 1);
    std::vector<unsigned char> expected(plain.begin(), plain.end());
    // The library encrypts in place and the result is longer than the input, 32 bytes for these
    // 17, so the buffer needs room beyond the text.
    expected.resize(64);
    const int length = KOVACloudServiceDataCrypto(expected.data(), static_cast<int>(plain.size()), 0x3a, -5,
                                                  static_cast<int>(0xdeadbeefU), 0);
    ASSERT_EQ(length, 32);
    // The same numbers as in the library call above, in the forms a user may type: hexadecimal,
    // negative, and a value above the signed 32-bit range, which the cast above turns into the
    // same bits.
    const std::vector<std::string> seeds = {"--pass-counts", "0x3a",      "--key-seed", "-5",
                                            "--iv-seed",     "0xdeadbeef"};
    std::vector<std::string> encrypt = {kToolPath, "crypt", "encrypt"};
    encrypt.insert(encrypt.end(), seeds.begin(), seeds.end());
    const Outcome raw = RunProgram(encrypt, plain);
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out, std::string(expected.begin(), expected.begin() + length));

    encrypt.push_back("--hex");
    const Outcome hex = RunProgram(encrypt, plain);
    EXPECT_EQ(hex.status, 0) << hex.err;
    // Two digits for each of the 32 bytes and one line end make 65. The decryption below takes
    // that line end along with the digits.
    EXPECT_EQ(hex.out.size(), 2u * static_cast<size_t>(length) + 1);

    std::vector<std::string> decrypt = {kToolPath, "crypt", "decrypt"};
    decrypt.insert(decrypt.end(), seeds.begin(), seeds.end());
    EXPECT_EQ(RunProgram(decrypt, raw.out).out, plain);
    decrypt.push_back("--hex");
    EXPECT_EQ(RunProgram(decrypt, hex.out).out, plain);
}

TEST(KovacloudTool, BadInputGetsAClearMessageAndChangesNothing) {
    TempRoot root;
    root.WriteFile("etc/application_key.conf", "key=\"0123456789abcdef0123456789abcdef01234567\"\n", 0600);
    root.WriteFile("etc/kovainfo.conf", "cloudservice_apiauth_url=\"localhost:1\"\n");
    root.WriteFile("etc.defaults/kovainfo.conf", "upnpmodelname=\"KV-TEST\"\n");
    const std::map<std::string, std::string> before = Snapshot(root.path());

    struct Case {
        std::vector<std::string> args;
        const char *message;
        std::string input;
    };
    const std::vector<Case> cases = {
        {{"frob"}, "unknown subcommand 'frob'", ""},
        {{"key", "frob"}, "unknown subcommand 'frob' for 'kovacloud key'", ""},
        {{"key"}, "'kovacloud key' needs a subcommand", ""},
        {{"key", "remove", "--forse"}, "--forse", ""},
        {{"md5", "abc", "129"}, "'129' is out of range 0..128", ""},
        {{"md5", "abc", "12x"}, "'12x' is not an integer", ""},
        {{"event", "one"}, "'one' is not an integer", ""},
        {{"event", "2147483648"}, "out of range", ""},
        {{"crypt", "encrypt", "--key-seed", "1"}, "--iv-seed is required", ""},
        {{"crypt", "encrypt", "--key-seed", "0x100000000", "--iv-seed", "1"}, "out of range", ""},
        {{"crypt", "encrypt", "--pass-counts", "256", "--key-seed", "1", "--iv-seed", "1"}, "out of range", ""},
        {{"crypt", "decrypt", "--hex", "--key-seed", "1", "--iv-seed", "1"}, "not hexadecimal", "zz"},
        {{"crypt", "encrypt", "--key-seed", "1", "--iv-seed", "1"},
         "longer than 1023 bytes",
         std::string(1024, 'a')},
        {{"crypt", "decrypt", "--key-seed", "1", "--iv-seed", "1"},
         "longer than 1024 bytes",
         std::string(1025, 'a')},
        {{"--cacert", root.Path("missing.pem"), "key", "status"}, "missing.pem: No such file or directory", ""},
        {{"send", "action=validate"}, "lacks serial, token, model, mac", ""},
        {{"send", "novalue"}, "'novalue' is not NAME=VALUE", ""},
        {{"token", "verify", "only-one"}, "token is required", ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {kToolPath, "--root", root.path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Outcome outcome = RunProgram(argv, c.input);
        SCOPED_TRACE(Describe(argv, outcome));
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(Contains(outcome.err, c.message));
    }
    const Outcome missingRoot = RunProgram({kToolPath, "--root", root.Path("missing"), "key", "status"});
    EXPECT_EQ(missingRoot.status, 2);
    EXPECT_TRUE(Contains(missingRoot.err, "--root: " + root.Path("missing") + ": No such file or directory"));
    EXPECT_EQ(Snapshot(root.path()), before);
}

TEST(KovacloudTool, HelpFitsEightyColumnsAndListsTheExitStatusesOnlyAtTheTop) {
    const std::vector<std::vector<std::string>> commands = {
        {"--help"},
        {"key", "--help"},
        {"key", "status", "--help"},
        {"crypt", "--help"},
        {"crypt", "encrypt", "--help"},
        {"md5", "--help"},
        {"send", "--help"},
        {"doctor", "--help"},
    };
    for (const std::vector<std::string> &args : commands) {
        std::vector<std::string> argv = {kToolPath};
        argv.insert(argv.end(), args.begin(), args.end());
        const Outcome outcome = RunProgram(argv);
        SCOPED_TRACE(Describe(argv, outcome));
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(Contains(outcome.out, "Usage: kovacloud"));
        const bool top = args.size() == 1;
        EXPECT_EQ(Contains(outcome.out, "Exit status:"), top);
        EXPECT_EQ(Contains(outcome.out, "7  the key file exists but only root"), top);
        // A subcommand names the global options; only the program's help
        // explains them.
        EXPECT_EQ(Contains(outcome.out, "Global options: --root DIR, --cacert FILE"), !top);
        EXPECT_TRUE(Contains(outcome.out, "--root DIR"));
        EXPECT_EQ(Contains(outcome.out, "work on the appliance image"), top);
        std::istringstream lines(outcome.out);
        std::string line;
        while (std::getline(lines, line)) {
            EXPECT_LE(line.size(), 80u) << line;
        }
    }
    // A subcommand lists the options it takes from the command above it.
    for (const char *sub : {"encrypt", "decrypt"}) {
        const Outcome crypt = RunProgram({kToolPath, "crypt", sub, "--help"});
        EXPECT_TRUE(Contains(crypt.out, "Options of 'kovacloud crypt':")) << crypt.out;
        EXPECT_TRUE(Contains(crypt.out, "--key-seed SEED:INT -2147483648..4294967295 REQUIRED")) << crypt.out;
    }
    EXPECT_TRUE(Contains(RunProgram({kToolPath, "crypt", "decrypt", "--help"}).out, "Nothing\nchecks the result"));
    const Outcome send = RunProgram({kToolPath, "send", "--help"});
    EXPECT_TRUE(Contains(send.out, "an issued key is shown in full"));
    EXPECT_TRUE(Contains(send.out, "--params-from -"));
    for (const char *command : {"--help", "devices"}) {
        std::vector<std::string> argv = {kEmulatorPath, command};
        if (std::string(command) == "devices") {
            argv.push_back("--help");
        }
        const Outcome emulator = RunProgram(argv);
        SCOPED_TRACE(Describe(argv, emulator));
        EXPECT_EQ(emulator.status, 0);
        EXPECT_TRUE(Contains(emulator.out, "no-answer"));
        EXPECT_FALSE(Contains(emulator.out, "Global options:"));
        std::istringstream lines(emulator.out);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LE(line.size(), 80u) << line;
        }
    }
}

TEST(KovacloudTool, UsageErrorsNameTheProgramAndPointAtTheRightHelp) {
    struct Case {
        std::vector<std::string> args;
        const char *help;
        std::string said;  // the first line of the message, "" for any
    };
    const std::vector<Case> cases = {
        {{"--bogus", "key", "status"}, "kovacloud --help", "unknown option '--bogus' for 'kovacloud'"},
        {{"key", "--bogus", "status"}, "kovacloud key --help", "unknown option '--bogus' for 'kovacloud key'"},
        {{"key", "status", "--bogus"}, "kovacloud key status --help", ""},
        {{"key", "frob"},
         "kovacloud key --help",
         "unknown subcommand 'frob' for 'kovacloud key'; choose one of: status, get, validate, register, remove"},
        {{"--root", "/nonexistent/kovacloud", "key", "status"}, "kovacloud --help", ""},
        {{"doctor", "--timeout", "0"}, "kovacloud doctor --help", ""},
        {{"md5"}, "kovacloud md5 --help", ""},
        // A close name is offered; an unknown option is no subcommand.
        {{"dcotor"}, "kovacloud --help", "unknown subcommand 'dcotor' for 'kovacloud'; did you mean 'doctor'?"},
        {{"key", "stauts"},
         "kovacloud key --help",
         "unknown subcommand 'stauts' for 'kovacloud key'; did you mean 'status'?"},
        {{"-x"}, "kovacloud --help", "unknown option '-x' for 'kovacloud'"},
        {{"--rot", "/", "key", "status"},
         "kovacloud --help",
         "unknown option '--rot' for 'kovacloud'; did you mean '--root'?"},
        {{"key", "status", "--jsno"},
         "kovacloud key status --help",
         "unknown option '--jsno' for 'kovacloud key status'; did you mean '--json'?"},
        {{"md5", "-abc"},
         "kovacloud md5 --help",
         "unknown option '-abc' for 'kovacloud md5'; an argument that begins with '-' goes after '--' "
         "(kovacloud md5 -- -abc)"},
        {{"help", "dcotor"},
         "kovacloud --help",
         "unknown subcommand 'dcotor' for 'kovacloud'; did you mean 'doctor'?"},
        // The words echoed keep their control bytes off the terminal.
        {{"d\x1b]0;x\x07"},
         "kovacloud --help",
         "unknown subcommand 'd\\x1b]0;x\\x07' for 'kovacloud'; choose one of: "
         "key, token, md5, crypt, event, send, doctor, help"},
        {{"md5", "abc", "1\r\x1b[2J"},
         "kovacloud md5 --help",
         "length: '1\\x0d\\x1b[2J' is not an integer (decimal or 0x hex)"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {kToolPath};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Outcome outcome = RunProgram(argv);
        SCOPED_TRACE(Describe(argv, outcome));
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err.rfind("kovacloud: ", 0), 0u);
        EXPECT_TRUE(Contains(outcome.err, std::string("\nRun '") + c.help + "' for the usage.\n"));
        if (!c.said.empty()) {
            EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), "kovacloud: " + c.said);
        }
    }
    const Outcome dashes = RunProgram({kToolPath, "md5", "--", "-abc"});
    EXPECT_EQ(dashes.status, 0) << dashes.err;
    EXPECT_EQ(dashes.out, "c66f00dce0e77d95c17488928ae5063c\n");
}

// The project's scripts agree with the tools on the status of bad usage.
TEST(KovacloudTool, ScriptsEndBadUsageWithStatusTwo) {
    for (const char *script : {"demo", "test"}) {
        const std::string path = std::string(KOVA_TEST_SOURCE_DIR) + "/../scripts/" + script;
        // Started through bash, so the script needs no execute permission. The path is built from
        // the source directory fixed at compile time and does not depend on where the test runs.
        const Outcome outcome = RunProgram({"bash", path, "--no-such-option"});
        SCOPED_TRACE(script);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_TRUE(Contains(outcome.err, "unknown argument '--no-such-option'")) << outcome.err;
    }
}

// kovacloud help [COMMAND] prints what COMMAND --help prints.
TEST(KovacloudTool, HelpCommandPrintsTheHelpOfTheCommandNamed) {
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{}, {"key"}, {"key", "status"}, {"crypt", "encrypt"}, {"doctor"}}) {
        std::vector<std::string> help = {kToolPath, "help"};
        help.insert(help.end(), command.begin(), command.end());
        std::vector<std::string> option = {kToolPath};
        option.insert(option.end(), command.begin(), command.end());
        // The empty list in the loop makes this the plain --help, which "help" without a command
        // must match. The two outputs are later compared in full, so the forms cannot drift apart.
        option.push_back("--help");
        const Outcome viaHelp = RunProgram(help);
        const Outcome viaOption = RunProgram(option);
        SCOPED_TRACE(Describe(help, viaHelp));
        EXPECT_EQ(viaHelp.status, 0);
        EXPECT_EQ(viaHelp.err, "");
        EXPECT_TRUE(Contains(viaHelp.out, "Usage: kovacloud"));
        EXPECT_EQ(viaHelp.out, viaOption.out);
    }
}

// A result that cannot be written fails the command: a script must not take
// an empty key file for success.
TEST(KovacloudTool, WriteErrorOnStandardOutputFailsTheCommand) {
    TempRoot root;
    // The doctor flushes each line as its check ends: a failed early write
    // is still reported with its own error.
    root.WriteFile("etc/kovainfo.conf", "cloudservice_apiauth_url=\"localhost:1\"\n");
    std::vector<std::vector<std::string>> commands = {
        {"md5", "abc"}, {"--help"}, {"help", "key"}, {"--root", root.path(), "doctor", "--timeout", "1"}};
    const auto prefix = RootPrefix();
    // "key get" has to read the key file, which needs root, so it joins the list only when root
    // can be had. The other commands are tested either way, with an empty prefix if need be.
    if (prefix) {
        root.WriteFile("etc/application_key.conf", "key=\"0123456789abcdef0123456789abcdef01234567\"\n", 0600);
        commands.push_back({"--root", root.path(), "key", "get"});
    }
    for (const std::vector<std::string> &command : commands) {
        std::vector<std::string> argv = prefix.value_or(std::vector<std::string>{});
        // The shell puts standard output on /dev/full, where writes fail with "No space left on
        // device". The second "sh" becomes $0, so "$@" begins with the tool, and exec makes the
        // status seen here the tool's own.
        argv.insert(argv.end(), {"sh", "-c", "exec \"$@\" > /dev/full", "sh", kToolPath});
        argv.insert(argv.end(), command.begin(), command.end());
        const Outcome outcome = RunProgram(argv);
        SCOPED_TRACE(Describe(argv, outcome));
        EXPECT_EQ(outcome.status, 1);
        // An exact comparison: the error is reported once, and nothing else reaches standard
        // error, not even from the doctor, which has more lines to write after the first failure.
        EXPECT_EQ(outcome.err, "kovacloud: write error: standard output: No space left on device\n");
    }
}

// Both programs carry the library's code and load no libkovacloudservice.so;
// the emulator uses none of libcurl.
TEST(KovacloudTool, VersionSaysWhatIsBuiltInAndWhatIsLoaded) {
    struct Case {
        std::string path;
        std::string program;
        std::vector<std::string> starts;  // of the lines after the first
    };
    const std::vector<Case> cases = {
        {kToolPath, "kovacloud", {"library: libkovacloudservice ", "libcurl: ", "OpenSSL: OpenSSL "}},
        {kEmulatorPath,
         "kovacloud-emulator",
         {"library: the device-token check of libkovacloudservice ", "OpenSSL: OpenSSL "}},
    };
    for (const Case &c : cases) {
        const Outcome version = RunProgram({c.path, "--version"});
        SCOPED_TRACE(c.program);
        EXPECT_EQ(version.status, 0);
        std::istringstream lines(version.out);
        std::vector<std::string> got;
        for (std::string line; std::getline(lines, line);) {
            got.push_back(line);
        }
        // The line count must match exactly, so an extra line, such as one about libcurl in the
        // emulator, fails. ASSERT also protects the indexing below when fewer lines came back.
        ASSERT_EQ(got.size(), c.starts.size() + 1) << version.out;
        EXPECT_EQ(got[0].rfind(c.program + " ", 0), 0u);
        for (size_t i = 0; i < c.starts.size(); ++i) {
            EXPECT_EQ(got[i + 1].rfind(c.starts[i], 0), 0u) << got[i + 1];
        }
        EXPECT_TRUE(Contains(got[1], ", built in (no shared library is loaded)")) << got[1];
        EXPECT_FALSE(Contains(version.out, ".so")) << version.out;
    }
}

TEST(KovacloudTool, ManualPageAndCompletionWork) {
    const std::string page = std::string(KOVA_TEST_SOURCE_DIR) + "/../tools/kovacloud.1";
    if (RunProgram({"sh", "-c", "command -v groff"}).status == 0) {
        const Outcome lint = RunProgram({"groff", "-man", "-ww", "-z", page});
        EXPECT_EQ(lint.status, 0);
        EXPECT_EQ(lint.err, "") << "groff warns about the manual page";
    }
    // The two pages carry one footer: date, source and manual.
    const auto footer = [](const std::string &path) {
        std::istringstream text(ReadWhole(path));
        for (std::string line; std::getline(text, line);) {
            if (line.rfind(".TH ", 0) == 0) {
                return line.substr(line.find(" 1 ") + 3);
            }
        }
        return std::string();
    };
    const std::string emulatorPage = std::string(KOVA_TEST_SOURCE_DIR) + "/../tools/emulator/kovacloud-emulator.1";
    EXPECT_FALSE(footer(page).empty());
    EXPECT_EQ(footer(page), footer(emulatorPage));
    const std::string completion = std::string(KOVA_TEST_SOURCE_DIR) + "/../tools/kovacloud.bash-completion";
    struct Case {
        std::string words;
        int current;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {"kovacloud d", 1, "doctor"},
        {"kovacloud --root /tmp key re", 4, "register remove"},
        {"kovacloud key status --", 3, "--json"},
        {"kovacloud send --params", 2, "--params-from"},
        {"kovacloud key validate --t", 3, "--timeout"},
        // An option's value: no word is offered.
        {"kovacloud --lock-timeout ", 2, ""},
    };
    for (const Case &c : cases) {
        const Outcome outcome = RunProgram(
            {"bash", "-c",
             "source \"$0\"; COMP_WORDS=($1); COMP_CWORD=$2; _kovacloud; printf '%s\\n' \"${COMPREPLY[*]}\"",
             completion, c.words, std::to_string(c.current)});
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        if (*c.expected == '\0') {
            EXPECT_EQ(outcome.out, "\n") << c.words;
        } else {
            EXPECT_TRUE(Contains(outcome.out, c.expected)) << c.words;
        }
    }

    // File names with a space or a '*' stay one word each, unexpanded, and
    // are marked as file names (readline then adds no space after a
    // directory). Without bash-completion loaded, as a plain shell has it.
    TempRoot files;
    files.WriteFile("ca one.pem", "");
    files.WriteFile("ca*.pem", "");
    files.WriteFile("caX.pem", "");
    files.WriteFile("cas/.keep", "");
    const struct {
        const char *option;
        const char *expected;
    } paths[] = {
        {"--cacert", "compopt -o filenames\nca one.pem\nca*.pem\ncaX.pem\ncas\n"},
        {"--root", "compopt -o filenames\ncas\n"},
    };
    for (const auto &p : paths) {
        const Outcome outcome =
            RunProgram({"bash", "-c",
                        "source \"$0\"; compopt() { echo \"compopt $*\"; }; cd \"$1\" || exit 1;"
                        " COMP_WORDS=(kovacloud \"$2\" ca); COMP_CWORD=2; _kovacloud;"
                        " printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort",
                        completion, files.path(), p.option});
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, p.expected) << p.option;
    }
}

TEST(KovacloudTool, CallerThatCannotBecomeRootIsToldWhy) {
    KOVA_SKIP_UNLESS_ROOT();
    const PlainUserProgram tool(kToolPath, KOVA_TOOL_FILE, KOVA_PLATFORM_LIBRARIES);
    if (!tool.unavailable().empty()) {
        GTEST_SKIP() << tool.unavailable();
    }
    TempRoot root;
    std::vector<std::string> argv = tool.Command();
    argv.insert(argv.end(), {"--root", root.path(), "key", "status"});
    const Outcome outcome = RunProgram(argv);
    EXPECT_EQ(outcome.status, 7) << outcome.err;
    EXPECT_TRUE(Contains(outcome.err, "which this process cannot become"));

    // In JSON, what to do has a member of its own.
    const Outcome json = RunProgram({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kToolPath,
                                     "--root", root.path(), "key", "status", "--json"});
    EXPECT_EQ(json.status, 7);
    Json::Value value;
    std::istringstream text(json.out);
    Json::CharReaderBuilder builder;
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(builder, text, &value, &errors)) << json.out;
    EXPECT_EQ(value["verdict"].asString(), "needs-root");
    EXPECT_TRUE(Contains(value["cause"].asString(), "which this process cannot become")) << json.out;
    EXPECT_FALSE(Contains(value["cause"].asString(), "run the command as root")) << json.out;
    EXPECT_EQ(value["action"].asString().rfind("run the command as root", 0), 0u) << json.out;
}

// A plain user's own tree: a key registered there could never be read back,
// so each run would register anew and make the previous key invalid.
TEST(KovacloudTool, PlainUserOnATreeOfTheirOwnIsRefusedARegistration) {
    KOVA_SKIP_UNLESS_ROOT();
    TempRoot root;
    root.WriteFile("etc.defaults/kovainfo.conf", "upnpmodelname=\"KV-TEST\"\n");
    // No server listens on port 1: a registration that went ahead would fail
    // with another status.
    root.WriteFile("etc/kovainfo.conf", "cloudservice_apiauth_url=\"localhost:1\"\n");
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root.path())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chown(root.path().c_str(), 65534, 65534), 0);
    for (const bool stored : {false, true}) {
        if (stored) {
            root.WriteFile("etc/application_key.conf", "key=\"0123456789abcdef0123456789abcdef01234567\"\n", 0600);
            ASSERT_EQ(::chown(root.Path("etc/application_key.conf").c_str(), 65534, 65534), 0);
        }
        const std::map<std::string, std::string> before = Snapshot(root.path());
        for (const std::vector<std::string> &command :
             {std::vector<std::string>{"key", "get", "--register"}, {"key", "register"}}) {
            std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                             kToolPath, "--root",        root.path()};
            argv.insert(argv.end(), command.begin(), command.end());
            const Outcome outcome = RunProgram(argv);
            SCOPED_TRACE(Describe(argv, outcome));
            EXPECT_EQ(outcome.status, 7);
            EXPECT_EQ(outcome.out, "");
            EXPECT_TRUE(Contains(outcome.err, "which this process cannot become"));
            EXPECT_TRUE(Contains(outcome.err, "nothing was sent"));
            EXPECT_EQ(Snapshot(root.path()), before);
        }
    }
}

TEST(KovacloudEmulator, RefusesBadStartOptionsAndStateFiles) {
    TempRoot dir;
    dir.WriteFile("state.json", "{\"format\":1,\"devices\":{\"X\":{\"key\":7}}}\n", 0600);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    const std::vector<Case> cases = {
        {{"--make-ca", dir.Path("ca"), "--fault", "status=500,bogus"}, 2, "unknown fault item 'bogus'"},
        {{"--make-ca", dir.Path("ca"), "--fault", "empty,not-json"}, 2, "give one of empty, not-json"},
        {{"--make-ca", dir.Path("ca"), "--port", "70000"}, 2, "--port"},
        {{}, 2, "give --cert and --key, or --make-ca"},
        {{"--cert", dir.Path("missing.pem"), "--key", dir.Path("missing.key")}, 2, "File does not exist"},
        {{"--make-ca", dir.Path("ca"), "--state", dir.Path("state.json")}, 1, "is not one this emulator wrote"},
        {{"--listen", "192.0.2.1", "--make-ca", dir.Path("ca")}, 2, "is not a loopback address"},
        {{"frob"}, 2, "frob"},
        {{"fr\x1bob"}, 2, "unknown subcommand 'fr\\x1bob'"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {kEmulatorPath};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Outcome outcome = RunProgram(argv);
        SCOPED_TRACE(Describe(argv, outcome));
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_FALSE(Contains(outcome.out, "ready"));
        EXPECT_TRUE(Contains(outcome.err, c.message));
    }
    EXPECT_EQ(dir.ReadFile("state.json"), "{\"format\":1,\"devices\":{\"X\":{\"key\":7}}}\n");
}

}  // namespace
