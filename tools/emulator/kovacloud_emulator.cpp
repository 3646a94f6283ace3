// SPDX-License-Identifier: MIT
// kovacloud-emulator: a loopback stand-in for the API authentication server, with faults, revocation and a
// throwaway CA.
//
// Serving: HTTPS on a loopback address for the library, and plain HTTP on
// 127.0.0.1 for control, each request with "Authorization: Bearer TOKEN",
// the token being in a file that only the emulator's user can read:
//   POST /revoke    body: a serial number; its key is taken away
//   POST /fault     body: a fault (see --help); "none" clears them
//   GET  /devices   the devices, keys masked, as JSON
//   POST /shutdown  stops the emulator
// The subcommands revoke, fault and devices are clients of that control port.
#include <arpa/inet.h>
#include <httplib.h>
#include <json/json.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "emulator/api_service.h"
#include "emulator/control_token.h"
#include "emulator/device_registry.h"
#include "unique_fd.h"
#include "emulator/throwaway_ca.h"
#include "help_format.h"
#include "testkit/control_port.h"
#include "testkit/https_server.h"
#include "testkit/json_text.h"
#include "testkit/stop_signals.h"
#include "usage_error.h"
#include "version_text.h"

namespace {

using kova::testkit::EscapeControl;
using kova::testkit::LogLine;

// One program plays two roles, picked by the command line: Main either hands its options to Serve
// or sends a single request to a running emulator through Control. Serve builds a device registry,
// a service on top of it, an HTTPS server and a control port, and AddRoutes lets the control port
// act on that same registry, service and stop event. The order in Serve matters: checks first,
// then taking the ports, then the CA and the token file, then starting both servers, and the ready
// line last. Failures while serving travel as exceptions to main, which logs them and returns 1.
constexpr char kProgram[] = "kovacloud-emulator";
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Applied to connecting and to reading separately, so a command can wait longer than 10 s in all.
// DescribeFailure quotes the same number.
constexpr int kControlTimeoutSeconds = 10;

// What the command line asks of Serve. An empty string means that the option was not given, and
// port 0 asks for a free port. Main makes sure that certFile and keyFile come together and that
// certFile or makeCaDir is set.
struct ServeOptions {
    std::string listen = "127.0.0.1";
    int port = 0;
    int controlPort = 0;
    std::string certFile;
    std::string keyFile;
    std::string makeCaDir;
    std::string stateFile;
    std::string tokenFile;
    std::vector<std::string> faults;
    bool json = false;
    bool exitWhenStdoutCloses = false;
};

// ---------------------------------------------------------------------------
// The control port

void Reply(httplib::Response &response, int status, const std::string &text) {
    response.status = status;
    // The text can hold bytes taken from the request, such as a serial, so it is escaped before it
    // goes out. The newline is added afterwards, so that it stays a real line end.
    response.set_content(EscapeControl(text) + "\n", "text/plain");
}

// The handlers keep references, not copies, so service, registry and stop must outlive the server.
// Serve declares all three before the control port, which is therefore destroyed first.
void AddRoutes(httplib::Server &server, kova::emulator::ApiService &service,
               kova::emulator::DeviceRegistry &registry, kova::testkit::StopEvent &stop) {
    server.Post("/revoke", [&registry](const httplib::Request &request, httplib::Response &response) {
        // The whole body is the serial, passed on untrimmed, so a client must not append a
        // newline.
        const std::string &serial = request.body;
        std::string error;
        switch (registry.Revoke(serial, error)) {
            case kova::emulator::DeviceRegistry::RevokeResult::kRevoked:
                Reply(response, 200, "revoked the key of " + serial);
                return;
            case kova::emulator::DeviceRegistry::RevokeResult::kNoKey:
                Reply(response, 404, "no key is issued to '" + serial + "'");
                return;
            case kova::emulator::DeviceRegistry::RevokeResult::kNotSaved:
                // Leaves the switch for the 500 answer below, which adds the reason from error.
                break;
        }
        Reply(response, 500, "the state could not be saved: " + error);
    });
    server.Post("/fault", [&service](const httplib::Request &request, httplib::Response &response) {
        // SetFault reports a fault it does not accept by std::invalid_argument. Only that type
        // becomes a 400 here, and its text tells the client why.
        try {
            service.SetFault(request.body);
            Reply(response, 200, "fault set: " + request.body);
        } catch (const std::invalid_argument &error) {
            Reply(response, 400, error.what());
        }
    });
    server.Get("/devices", [&registry](const httplib::Request &, httplib::Response &response) {
        response.status = 200;
        // Reply is bypassed because the body is JSON with its own content type, not a line of
        // plain text. The devices command prints this body as it comes, final newline included.
        response.set_content(kova::testkit::WriteCompactJson(registry.Describe()) + "\n", "application/json");
    });
    server.Post("/shutdown", [&stop](const httplib::Request &, httplib::Response &response) {
        Reply(response, 200, "stopping");
        // The handler only sets the event. Serve waits on it and does the actual stopping, outside
        // any request.
        stop.Set();
    });
}

// ---------------------------------------------------------------------------
// Serving

// Where the control token goes when --control-token names no file: beside
// the state, else in the CA's directory, else in a private directory of its
// own that is removed at exit.
class TokenPlace {
public:
    // Only picks the path and touches no file: --state s.json gives s.json.token, for example. If
    // path_ is still empty afterwards, Write has to make a private directory.
    explicit TokenPlace(const ServeOptions &options) {
        if (!options.tokenFile.empty()) {
            path_ = options.tokenFile;
        } else if (!options.stateFile.empty()) {
            path_ = options.stateFile + ".token";
        } else if (!options.makeCaDir.empty()) {
            path_ = options.makeCaDir + "/control.token";
        }
    }
    TokenPlace(const TokenPlace &) = delete;
    TokenPlace &operator=(const TokenPlace &) = delete;
    ~TokenPlace() {
        // Only a file that Write finished is removed, so when a start fails earlier, a file
        // already standing at path_ is left alone.
        if (written_) {
            ::unlink(path_.c_str());
        }
        // rmdir takes an empty directory only, so the token must be unlinked first. privateDir_ is
        // set only for a directory made by Write, so one that the user named is never removed
        // here.
        if (!privateDir_.empty()) {
            ::rmdir(privateDir_.c_str());
        }
    }

    void Write(const std::string &token) {
        if (path_.empty()) {
            const char *tmp = std::getenv("TMPDIR");
            // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X characters
            // in place, hence the string that can be modified, and creates the directory with
            // access for its owner alone.
            std::string pattern =
                std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kovacloud-emulator-XXXXXX";
            if (::mkdtemp(pattern.data()) == nullptr) {
                throw std::system_error(errno, std::generic_category(),
                                        "cannot create a directory for the control token");
            }
            // Recorded before the token is written, so that the destructor knows of the directory
            // even when WriteControlToken throws.
            privateDir_ = pattern;
            path_ = privateDir_ + "/control.token";
        }
        kova::emulator::WriteControlToken(path_, token);
        written_ = true;
    }

    // Empty until Write has run if no option gave a place, so Serve tests for that before it
    // checks the path.
    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::string privateDir_;
    bool written_ = false;
};

// Both ports are the ones that Listen returned, so a caller that asked for port 0 learns the real
// numbers here.
void PrintReady(const ServeOptions &options, int httpsPort, int controlPort, const std::string &caFile,
                const std::string &tokenFile) {
    const std::string url =
        "https://" + kova::testkit::UrlHost(options.listen) + ":" + std::to_string(httpsPort) + "/api.php";
    std::string line;
    if (options.json) {
        Json::Value ready(Json::objectValue);
        ready["address"] = options.listen;
        ready["https_port"] = httpsPort;
        ready["url"] = url;
        ready["control_port"] = controlPort;
        ready["control_token"] = tokenFile;
        // Without a CA the member is still there, as null, so a reader can count on the same set
        // of members. The plain line leaves out its ca= part instead.
        ready["ca"] = caFile.empty() ? Json::Value(Json::nullValue) : Json::Value(caFile);
        line = kova::testkit::WriteCompactJson(ready);
    } else {
        line = "ready https=" + std::to_string(httpsPort) + " control=" + std::to_string(controlPort) +
               (caFile.empty() ? "" : " ca=" + caFile) + " token=" + tokenFile;
    }
    std::printf("%s\n", line.c_str());
    // stdout is fully buffered when it is a pipe or a file, so without the flush a waiting harness
    // would not see the line while the emulator runs.
    std::fflush(stdout);
    LogLine("serving " + url + ", control http://127.0.0.1:" + std::to_string(controlPort) + " (token in " +
            tokenFile + ")" + (options.stateFile.empty() ? ", state in memory" : ", state " + options.stateFile));
}

// Blocks in signals.Wait until told to stop, then returns 0. When an earlier step throws, the
// destructors undo what was set up, and a token file already written is removed again.
int Serve(const ServeOptions &options) {
    kova::testkit::StopSignals signals;

    // Everything that can be refused is refused before anything is written.
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    // Main has applied the same rule to --listen through ListenProblem; here it holds for any
    // caller of Serve. Only the verdict counts, as Listen below is given the text of the address
    // again.
    if (!kova::testkit::ParseLoopbackAddress(options.listen, 0, address, addressLength)) {
        throw std::runtime_error("refusing to listen on " + options.listen +
                                 ": only numeric loopback addresses are allowed (127.0.0.1, ::1)");
    }
    if (!options.makeCaDir.empty()) {
        // OpenThrowawayCa repeats this check later. Doing it here makes an unusable directory fail
        // before the state is read and the ports are taken.
        kova::emulator::CheckCaDirectory(options.makeCaDir);
    }
    TokenPlace tokenPlace(options);
    // A CA directory still to be made was checked above, and the token's place in it with it.
    const bool inNewCaDir =
        options.tokenFile.empty() && options.stateFile.empty() && ::access(options.makeCaDir.c_str(), F_OK) != 0;
    if (!tokenPlace.path().empty() && !inNewCaDir) {
        kova::emulator::CheckControlTokenPath(tokenPlace.path());
    }
    kova::emulator::DeviceRegistry registry(options.stateFile);
    kova::emulator::ApiService service(registry);
    // Set before the servers start, so that the very first request already meets them, and applied
    // in the order of the command line.
    for (const std::string &fault : options.faults) {
        service.SetFault(fault);
    }
    kova::testkit::StopEvent stop;
    kova::testkit::HttpsServer https(
        [&service](const kova::testkit::HttpRequest &request) { return service.Handle(request); }, stop);
    // Without --cert the certificate comes from the CA, so it can be loaded only further down,
    // once the CA's files exist.
    if (!options.certFile.empty()) {
        https.UseCertificate(options.certFile, options.keyFile);
    }
    kova::testkit::ControlPort control;
    AddRoutes(control.routes(), service, registry, stop);
    // Listen returns the port in use, which matters when 0 asked for a free one. Taking both ports
    // before the CA and the token are written means that a port conflict shows up while there are
    // no new files to clean up.
    const int httpsPort = https.Listen(options.listen, static_cast<uint16_t>(options.port));
    const int controlPort = control.Listen(static_cast<uint16_t>(options.controlPort));

    std::string caFile;
    if (!options.makeCaDir.empty()) {
        const kova::emulator::ThrowawayCa ca = kova::emulator::OpenThrowawayCa(options.makeCaDir);
        caFile = ca.caFile;
        LogLine(std::string(ca.reused ? "reusing the throwaway CA " : "made a throwaway CA: clients trust ") +
                ca.caFile);
        // A certificate given with --cert wins. The CA is opened all the same, and the ready line
        // names its file.
        if (options.certFile.empty()) {
            https.UseCertificate(ca.serverCert, ca.serverKey);
        }
    }
    const std::string token = kova::emulator::NewControlToken();
    // Must come before the message below is built, because path() may be empty until then. The
    // token is also required before Start, so the control port does not begin serving without it.
    tokenPlace.Write(token);
    control.RequireToken(token, "the control port needs the token from " + tokenPlace.path() +
                                    " (the serving emulator names it; pass --control-token FILE)");
    control.Start();
    https.Start();
    // Printed only after both servers have started, because a reader takes this line as the sign
    // that it may connect.
    PrintReady(options, httpsPort, controlPort, caFile, tokenPlace.path());

    signals.Wait(stop, options.exitWhenStdoutCloses);
    // Wait may have returned for another reason than this event, so it is set here for the HTTPS
    // server, which was given it too.
    stop.Set();
    control.Stop();
    https.Stop();
    LogLine("stopped");
    return kExitOk;
}

// ---------------------------------------------------------------------------
// Control clients

// The control port's texts come escaped already.
void PrintError(const std::string &text) {
    const std::string line = std::string(kProgram) + ": " + text + "\n";
    std::fputs(line.c_str(), stderr);
}

// Why no connection to 127.0.0.1:port came about, in the system's words.
std::string ConnectFailure(int port) {
    // The error code from httplib carries no errno, so a second, plain connection is tried just to
    // learn the reason. If that one succeeds there is no errno to report, and the last text is
    // returned.
    kova::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        return std::strerror(errno);
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&peer), sizeof peer) != 0) {
        return std::strerror(errno);
    }
    return "the connection was accepted, then lost";
}

std::string DescribeFailure(httplib::Error error, int port) {
    switch (error) {
        case httplib::Error::Connection:
            return ConnectFailure(port);
        case httplib::Error::ConnectionTimeout:
            return "no connection within " + std::to_string(kControlTimeoutSeconds) + " s";
        case httplib::Error::Read:
            // The same httplib code stands for a timeout and for a connection that closed early,
            // so the text has to name both.
            return "no answer came within " + std::to_string(kControlTimeoutSeconds) +
                   " s, or the connection ended first";
        case httplib::Error::Write:
            return "the request could not be sent: the connection ended";
        default:
            return "the request failed (" + httplib::to_string(error) + ")";
    }
}

// Sends one request and turns the outcome into an exit status. Only an answer with status 200
// gives 0, with its body on stdout; everything else gives 1 and a message on stderr. Any method
// but GET is sent as POST, and only a POST carries the body.
int Control(int port, const std::string &tokenFile, const std::string &method, const std::string &path,
            const std::string &body) {
    std::string token;
    try {
        // A failure is caught here so that it is shown in PrintError's form instead of reaching
        // main, which would log it.
        token = kova::emulator::ReadControlToken(tokenFile);
    } catch (const std::runtime_error &error) {
        PrintError(error.what());
        return kExitFailed;
    }
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(kControlTimeoutSeconds, 0);
    client.set_read_timeout(kControlTimeoutSeconds, 0);
    const httplib::Headers headers = {{kova::testkit::kTokenHeader, kova::testkit::BearerValue(token)}};
    const httplib::Result result = method == "GET" ? client.Get(path.c_str(), headers)
                                                   : client.Post(path.c_str(), headers, body, "text/plain");
    // A false result means that no complete HTTP answer arrived. An answer with an error status
    // counts as a result and is handled below.
    if (!result) {
        PrintError("cannot reach the control port 127.0.0.1:" + std::to_string(port) + ": " +
                   DescribeFailure(result.error(), port));
        return kExitFailed;
    }
    std::string text = result->body;
    // PrintError ends the line itself, so the newline that Reply added has to go. A body of
    // nothing but newlines becomes empty, and the message then falls back to the status number.
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    if (result->status != 200) {
        PrintError(text.empty() ? "the control port answered " + std::to_string(result->status) : text);
        return kExitFailed;
    }
    std::fputs(result->body.c_str(), stdout);
    return kExitOk;
}

// Why the emulator will not serve on address, or empty: it serves on a
// numeric loopback address only, which needs no resolver and reaches no
// network.
std::string ListenProblem(const std::string &address) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (kova::testkit::ParseLoopbackAddress(address, 0, storage, length)) {
        return {};
    }
    const std::string wanted = "; give a numeric loopback address, 127.0.0.1 or ::1";
    if (length == 0) {
        return "'" + address + "' is not a numeric address (names are not looked up)" + wanted;
    }
    // The family decides which view of storage is valid, and whatever is not AF_INET is read as
    // IPv6.
    const bool wildcard =
        storage.ss_family == AF_INET
            ? reinterpret_cast<const sockaddr_in &>(storage).sin_addr.s_addr == htonl(INADDR_ANY)
            : IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 &>(storage).sin6_addr);
    if (wildcard) {
        return "'" + address + "' is the wildcard address, which would serve every network of the machine" +
               wanted;
    }
    return "'" + address + "' is not a loopback address" + wanted;
}

// Declares the options, parses, then dispatches: a parsed subcommand runs as a client, otherwise
// the emulator serves. CLI11 keeps references to the variables that the options fill, so they must
// stay alive until parse has returned.
int Main(int argc, char **argv) {
    CLI::App app{
        "A loopback stand-in for the API authentication server. Without a subcommand it serves: HTTPS for the "
        "library "
        "(POST /api.php, actions register and validate) and plain HTTP control on 127.0.0.1, and prints \"ready "
        "https=PORT control=PORT [ca=FILE] token=FILE\" once both listen (with --json, one JSON object: address, "
        "https_port, url, control_port, control_token, ca). The control subcommands must be given the token file.",
        kProgram};
    app.formatter(std::make_shared<kovacloud::HelpFormatter>(kovacloud::HelpWidth(), false));
    kovacloud::UsageErrorText failure;
    // Leaves out the program name. With argc 0 both ends of the range are argv, which gives an
    // empty list.
    failure.words.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    app.failure_message(failure);
    const std::string version = kovacloud::VersionText(kProgram, kovacloud::LibraryCode::kTokenCheck);
    // The last character of the text is cut off because CLI11 ends the version with a newline of
    // its own.
    app.set_version_flag("--version", version.substr(0, version.size() - 1),
                         "print the version, the library's code built in, and the version of OpenSSL");
    app.footer(std::string(kova::emulator::kFaultHelp) +
               "\nExit status: 0 success, 1 failure (the message says why), 2 bad usage.\n");

    ServeOptions serve;
    // CLI11 takes an empty string as success and any other as the error message. The parsed fault
    // is thrown away: the point is that a bad one ends as a usage error, before anything is served
    // or sent.
    const CLI::Validator faultSpec(
        [](std::string &faultText) -> std::string {
            try {
                kova::emulator::ParseFault(faultText);
            } catch (const std::invalid_argument &error) {
                return error.what();
            }
            return {};
        },
        "");
    // Here and below the checks have an empty description, because CLI11 would otherwise add it to
    // the type name in the help.
    app.add_option("--listen", serve.listen,
                   "numeric loopback address to serve HTTPS on (127.0.0.1, ::1); default 127.0.0.1")
        ->type_name("ADDR")
        ->check(CLI::Validator([](std::string &address) { return ListenProblem(address); }, ""));
    app.add_option("--port", serve.port, "HTTPS port; 0 (the default) picks a free one")
        ->type_name("PORT")
        ->check(CLI::Range(0, 65535).description(""));
    app.add_option("--control-port", serve.controlPort,
                   "control port on 127.0.0.1; 0 (the default) picks a free one")
        ->type_name("PORT")
        ->check(CLI::Range(0, 65535).description(""));
    CLI::Option *cert = app.add_option("--cert", serve.certFile, "server certificate chain (PEM)")
                            ->type_name("FILE")
                            ->check(CLI::Validator(CLI::ExistingFile).description(""));
    CLI::Option *key = app.add_option("--key", serve.keyFile, "the certificate's private key (PEM)")
                           ->type_name("FILE")
                           ->check(CLI::Validator(CLI::ExistingFile).description(""));
    // Each option requires the other, so one alone is a usage error and later code can test
    // certFile by itself.
    cert->needs(key);
    key->needs(cert);
    app.add_option(
           "--make-ca", serve.makeCaDir,
           "keep a throwaway CA (DIR/ca.pem, for the client's --cacert) and a localhost certificate signed by "
           "it in DIR, made at the first start and reused after; serve that certificate unless --cert is "
           "given. DIR must be yours and writable by you alone; only DIR itself is created")
        ->type_name("DIR");
    app.add_option(
           "--state", serve.stateFile,
           "keep the devices and their keys in FILE (mode 0600, rewritten atomically), so that they survive "
           "restarts; default: in memory")
        ->type_name("FILE");
    app.add_option("--control-token", serve.tokenFile,
                   "write the control token to FILE (mode 0600); default: STATE.token beside --state, else "
                   "DIR/control.token in the --make-ca DIR, else a private temporary directory")
        ->type_name("FILE");
    app.add_option("--fault", serve.faults, "start with this fault (see below); may repeat")
        ->type_name("FAULT")
        ->check(faultSpec);
    app.add_flag("--json", serve.json, "print the ready line as one JSON object");
    app.add_flag("--exit-when-stdout-closes", serve.exitWhenStdoutCloses,
                 "stop when the reader of stdout goes away (for test harnesses)");

    // Kept apart from serve.controlPort, where 0 is allowed: a client needs a real port, so its
    // range starts at 1. All the subcommands fill these same two variables.
    int controlPort = 0;
    std::string tokenFile;
    const auto addControl = [&controlPort, &tokenFile](CLI::App *command) {
        command->add_option("--control-port", controlPort, "the serving emulator's control port")
            ->type_name("PORT")
            ->required()
            ->check(CLI::Range(1, 65535).description(""));
        command->add_option("--control-token", tokenFile, "the token file that the serving emulator named")
            ->type_name("FILE")
            ->required();
    };
    std::string serial;
    CLI::App *revoke = app.add_subcommand("revoke", "take a device's key away, so that validation rejects it");
    addControl(revoke);
    revoke->add_option("serial", serial, "the device's serial number")->type_name("SERIAL")->required();
    std::string fault;
    CLI::App *faultCommand =
        app.add_subcommand("fault", "set a fault on the serving emulator ('none' clears them)");
    addControl(faultCommand);
    faultCommand->add_option("fault", fault, "the fault")->type_name("FAULT")->required()->check(faultSpec);
    CLI::App *devices = app.add_subcommand("devices", "list the devices, keys masked, as JSON");
    addControl(devices);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        // exit prints the help, the version or the error and returns 0 for the first two. CLI11's
        // various other codes are folded into 2.
        return app.exit(error) == 0 ? kExitOk : kExitUsage;
    }
    if (revoke->parsed()) {
        return Control(controlPort, tokenFile, "POST", "/revoke", serial);
    }
    if (faultCommand->parsed()) {
        return Control(controlPort, tokenFile, "POST", "/fault", fault);
    }
    if (devices->parsed()) {
        return Control(controlPort, tokenFile, "GET", "/devices", "");
    }
    // Tested by hand after the subcommands have returned, because they need no certificate and
    // only serving does.
    if (serve.certFile.empty() && serve.makeCaDir.empty()) {
        PrintError("give --cert and --key, or --make-ca DIR");
        return kExitUsage;
    }
    return Serve(serve);
}

}  // namespace

int main(int argc, char **argv) {
    kova::testkit::SetLogName(kProgram);
    // By the time the message is logged the stack has unwound, so the destructors in Serve have
    // already run.
    try {
        return Main(argc, argv);
    } catch (const std::exception &error) {
        LogLine(error.what());
        return kExitFailed;
    }
}
