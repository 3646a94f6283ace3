// SPDX-License-Identifier: MIT
// kovacloud-emulator: a loopback stand-in for the API authentication server, with faults, revocation and a throwaway CA.
//
// Serving: HTTPS on a loopback address for the library, and plain HTTP on
// 127.0.0.1 for control:
//   POST /revoke    body: a serial number; its key is taken away
//   POST /fault     body: a fault (see --help); "none" clears them
//   GET  /devices   the devices, keys masked, as JSON
//   POST /shutdown  stops the emulator
// The subcommands revoke, fault and devices are clients of that control port.
#include <httplib.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "emulator/api_service.h"
#include "emulator/device_registry.h"
#include "emulator/throwaway_ca.h"
#include "emulator/tls_server.h"

namespace {

using kova::emulator::LogLine;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kControlTimeoutSeconds = 10;

struct ServeOptions {
    std::string listen = "127.0.0.1";
    int port = 0;
    int controlPort = 0;
    std::string certFile;
    std::string keyFile;
    std::string makeCaDir;
    std::string stateFile;
    std::vector<std::string> faults;
    bool exitWhenStdoutCloses = false;
};

std::string WriteJson(const Json::Value &value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

// ---------------------------------------------------------------------------
// The control port

class ControlServer {
public:
    ControlServer(kova::emulator::ApiService &service, kova::emulator::DeviceRegistry &registry,
                  kova::emulator::StopEvent &stop) {
        // One request per connection: a kept-alive worker would delay stopping.
        server_.set_keep_alive_max_count(1);
        server_.set_logger([](const httplib::Request &request, const httplib::Response &response) {
            LogLine("control " + request.method + " " + request.path + " -> " + std::to_string(response.status));
        });
        server_.Post("/revoke", [&registry](const httplib::Request &request, httplib::Response &response) {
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
                break;
            }
            Reply(response, 500, "the state could not be saved: " + error);
        });
        server_.Post("/fault", [&service](const httplib::Request &request, httplib::Response &response) {
            try {
                service.SetFault(request.body);
                Reply(response, 200, "fault set: " + request.body);
            } catch (const std::invalid_argument &error) {
                Reply(response, 400, error.what());
            }
        });
        server_.Get("/devices", [&registry](const httplib::Request &, httplib::Response &response) {
            response.status = 200;
            response.set_content(WriteJson(registry.Describe()) + "\n", "application/json");
        });
        server_.Post("/shutdown", [&stop](const httplib::Request &, httplib::Response &response) {
            Reply(response, 200, "stopping");
            stop.Set();
        });
    }
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;
    ~ControlServer() { Stop(); }

    int Listen(int port) {
        const int bound = port == 0 ? server_.bind_to_any_port("127.0.0.1")
                                    : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
        if (bound < 0) {
            throw std::runtime_error("cannot bind the control port 127.0.0.1:" + std::to_string(port));
        }
        return bound;
    }

    void Start() {
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() does nothing to a server that has not started running yet.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!server_.is_running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("the control server did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void Stop() {
        if (!thread_.joinable()) {
            return;
        }
        server_.stop();
        thread_.join();
    }

private:
    static void Reply(httplib::Response &response, int status, const std::string &text) {
        response.status = status;
        response.set_content(text + "\n", "text/plain");
    }

    httplib::Server server_;
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// Serving

int Serve(ServeOptions options) {
    std::signal(SIGPIPE, SIG_IGN);
    // Blocked before any thread starts, so that only the signalfd sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        throw std::runtime_error("cannot block signals");
    }
    kova::emulator::Fd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC));
    if (signalFd.get() < 0) {
        throw std::system_error(errno, std::generic_category(), "signalfd");
    }

    std::string caFile;
    if (!options.makeCaDir.empty()) {
        const kova::emulator::ThrowawayCa ca = kova::emulator::CreateThrowawayCa(options.makeCaDir);
        caFile = ca.caFile;
        LogLine("made a throwaway CA: clients trust " + ca.caFile);
        if (options.certFile.empty()) {
            options.certFile = ca.serverCert;
            options.keyFile = ca.serverKey;
        }
    }

    kova::emulator::DeviceRegistry registry(options.stateFile);
    kova::emulator::ApiService service(registry);
    for (const std::string &fault : options.faults) {
        service.SetFault(fault);
    }
    kova::emulator::StopEvent stop;
    kova::emulator::TlsServer https(
        options.certFile, options.keyFile,
        [&service](const kova::emulator::HttpRequest &request) { return service.Handle(request); }, stop);
    ControlServer control(service, registry, stop);
    const int httpsPort = https.Listen(options.listen, static_cast<uint16_t>(options.port));
    const int controlPort = control.Listen(options.controlPort);
    control.Start();
    https.Start();

    std::printf("ready https=%d control=%d%s\n", httpsPort, controlPort, caFile.empty() ? "" : (" ca=" + caFile).c_str());
    std::fflush(stdout);
    LogLine("serving https://" + options.listen + ":" + std::to_string(httpsPort) + "/api.php, control http://127.0.0.1:" +
            std::to_string(controlPort) + (options.stateFile.empty() ? ", state in memory" : ", state " + options.stateFile));

    // With no events asked for, a pipe's write end still reports POLLERR once its reader is gone.
    pollfd fds[3] = {{signalFd.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    const nfds_t count = options.exitWhenStdoutCloses ? 3 : 2;
    for (;;) {
        const int ready = ::poll(fds, count, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (fds[0].revents != 0) {
            signalfd_siginfo info{};
            if (::read(signalFd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                LogLine("stopping on signal " + std::to_string(info.ssi_signo));
            }
            break;
        }
        if (fds[1].revents != 0) {
            LogLine("stopping on request");
            break;
        }
        if (count > 2 && fds[2].revents != 0) {
            LogLine("stopping: stdout was closed");
            break;
        }
    }
    stop.Set();
    control.Stop();
    https.Stop();
    LogLine("stopped");
    return kExitOk;
}

// ---------------------------------------------------------------------------
// Control clients

int Control(int port, const std::string &method, const std::string &path, const std::string &body) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(kControlTimeoutSeconds, 0);
    client.set_read_timeout(kControlTimeoutSeconds, 0);
    const httplib::Result result =
        method == "GET" ? client.Get(path.c_str()) : client.Post(path.c_str(), body, "text/plain");
    if (!result) {
        std::fprintf(stderr, "kovacloud-emulator: cannot reach the control port 127.0.0.1:%d: %s\n", port,
                     httplib::to_string(result.error()).c_str());
        return kExitFailed;
    }
    if (result->status != 200) {
        std::fprintf(stderr, "kovacloud-emulator: %s", result->body.c_str());
        return kExitFailed;
    }
    std::fputs(result->body.c_str(), stdout);
    return kExitOk;
}

int Main(int argc, char **argv) {
    CLI::App app{"A loopback stand-in for the API authentication server. Without a subcommand it serves: HTTPS for "
                 "the library (POST /api.php, actions register and validate) and plain HTTP control on 127.0.0.1, "
                 "and prints \"ready https=PORT control=PORT [ca=FILE]\" once both listen.",
                 "kovacloud-emulator"};
    app.footer(std::string(kova::emulator::kFaultHelp) +
               "\nExit status: 0 success, 1 failure (the message says why), 2 bad usage.\n");

    ServeOptions serve;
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
    app.add_option("--listen", serve.listen, "numeric loopback address to serve HTTPS on; default 127.0.0.1")
        ->type_name("ADDR");
    app.add_option("--port", serve.port, "HTTPS port; 0 (the default) picks a free one")
        ->type_name("PORT")
        ->check(CLI::Range(0, 65535).description(""));
    app.add_option("--control-port", serve.controlPort, "control port on 127.0.0.1; 0 (the default) picks a free one")
        ->type_name("PORT")
        ->check(CLI::Range(0, 65535).description(""));
    CLI::Option *cert = app.add_option("--cert", serve.certFile, "server certificate chain (PEM)")
                            ->type_name("FILE")
                            ->check(CLI::Validator(CLI::ExistingFile).description(""));
    CLI::Option *key = app.add_option("--key", serve.keyFile, "the certificate's private key (PEM)")
                           ->type_name("FILE")
                           ->check(CLI::Validator(CLI::ExistingFile).description(""));
    cert->needs(key);
    key->needs(cert);
    app.add_option("--make-ca", serve.makeCaDir,
                   "write a throwaway CA (DIR/ca.pem, for the client's --cacert) and a localhost certificate signed "
                   "by it into DIR, and serve that certificate unless --cert is given")
        ->type_name("DIR");
    app.add_option("--state", serve.stateFile,
                   "keep the devices and their keys in FILE (mode 0600, rewritten atomically), so that they "
                   "survive restarts; default: in memory")
        ->type_name("FILE");
    app.add_option("--fault", serve.faults, "start with this fault (see below); may repeat")
        ->type_name("FAULT")
        ->check(faultSpec);
    app.add_flag("--exit-when-stdout-closes", serve.exitWhenStdoutCloses,
                 "stop when the reader of stdout goes away (for test harnesses)");

    int controlPort = 0;
    const auto addControlPort = [&controlPort](CLI::App *command) {
        command->add_option("--control-port", controlPort, "the serving emulator's control port")
            ->type_name("PORT")
            ->required()
            ->check(CLI::Range(1, 65535).description(""));
    };
    std::string serial;
    CLI::App *revoke = app.add_subcommand("revoke", "take a device's key away, so that validation rejects it");
    addControlPort(revoke);
    revoke->add_option("serial", serial, "the device's serial number")->type_name("SERIAL")->required();
    std::string fault;
    CLI::App *faultCommand = app.add_subcommand("fault", "set a fault on the serving emulator ('none' clears them)");
    addControlPort(faultCommand);
    faultCommand->add_option("fault", fault, "the fault")->type_name("FAULT")->required()->check(faultSpec);
    CLI::App *devices = app.add_subcommand("devices", "list the devices, keys masked, as JSON");
    addControlPort(devices);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        return app.exit(error) == 0 ? kExitOk : kExitUsage;
    }
    if (revoke->parsed()) {
        return Control(controlPort, "POST", "/revoke", serial);
    }
    if (faultCommand->parsed()) {
        return Control(controlPort, "POST", "/fault", fault);
    }
    if (devices->parsed()) {
        return Control(controlPort, "GET", "/devices", "");
    }
    if (serve.certFile.empty() && serve.makeCaDir.empty()) {
        std::fputs("kovacloud-emulator: give --cert and --key, or --make-ca DIR\n", stderr);
        return kExitUsage;
    }
    return Serve(serve);
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return Main(argc, argv);
    } catch (const std::exception &error) {
        LogLine(std::string("error: ") + error.what());
        return kExitFailed;
    }
}
