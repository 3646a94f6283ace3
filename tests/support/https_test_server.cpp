// SPDX-License-Identifier: MIT
// kova_https_test_server: a loopback HTTPS server that records every request and answers as its control port says.
//
// Control endpoints (JSON, http://127.0.0.1:<control>):
//   POST /mode      the answer for every following request, in the form of
//                   testkit/answer_json.h; omitted fields take the defaults
//                   (200, {"errno":0}, application/json, no delay, answer).
//   POST /enqueue   the same, used once; queued answers go before the mode.
//   POST /reset     clears the queue and the records, back to the default mode.
//   GET  /requests  [{"method","path","host","userAgent","contentType","body"}]
//                   in arrival order; "body" holds one character per byte (0-255).
//   GET  /connections  {"accepted","fullHandshakes","resumed","open"}: the
//                   TCP connections and TLS handshakes seen so far.
//   POST /shutdown  stops the server.
#include <json/json.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/test_certs.h"
#include "testkit/answer_json.h"
#include "testkit/control_port.h"
#include "testkit/https_server.h"
#include "testkit/json_text.h"
#include "testkit/stop_signals.h"

namespace {

using kova::testkit::Answer;
using kova::testkit::HttpRequest;
using kova::testkit::LogLine;

// What the server answers, and what it was asked, shared by all connections.
class Behaviour {
public:
    // Stays in force for later requests until the next call or Reset. Answers already queued are
    // still used up first, and the records are left alone.
    void SetMode(Answer answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        mode_ = std::move(answer);
    }

    // The length is read under the same lock as the push, so it includes this answer and no
    // request can have taken it yet.
    size_t Enqueue(Answer answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(answer));
        return queue_.size();
    }

    // Emptying the records also restarts the request numbers, since Take derives a number from the
    // size of records_. The counts of /connections come from the HTTPS server and are untouched.
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        mode_ = Answer{};
        queue_.clear();
        records_.clear();
    }

    // Records the request and picks its answer under one lock, so that the
    // records' order is the order in which answers were handed out.
    Answer Take(const HttpRequest &request) {
        // Declared outside the locked block so that numbering the body and writing the log line
        // happen after the mutex is released and do not hold up other connections.
        size_t number = 0;
        Answer answer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            records_.push_back(kova::testkit::RecordedRequest{request.method, request.target,
                                                              request.Header("host"), request.Header("user-agent"),
                                                              request.Header("content-type"), request.body});
            // Read after the push, so the first request since start or reset is number 1.
            number = records_.size();
            if (queue_.empty()) {
                // A copy, because the mode has to serve later requests too: Number rewrites only
                // this copy, and the "{n}" in mode_ survives. A queued answer is used once and can
                // be moved out.
                answer = mode_;
            } else {
                answer = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        if (answer.numbered) {
            Number(answer.body, number);
        }
        LogLine(Describe(number, request, answer));
        return answer;
    }

    std::string Records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return kova::testkit::RecordsToJson(records_);
    }

private:
    // Puts the request number in place of each "{n}" in the body. With number 12, "x{n}y{n}" first
    // becomes "x12y{n}"; the search resumes at index 3, just past the inserted text, and the
    // second pass gives "x12y12". A body without the marker is unchanged.
    static void Number(std::string &body, size_t number) {
        const std::string text = std::to_string(number);
        for (size_t at = body.find("{n}"); at != std::string::npos; at = body.find("{n}", at + text.size())) {
            body.replace(at, 3, text);
        }
    }

    // Logs the sizes of both bodies, not their contents. A request might read "https #3 POST /x
    // host=localhost body=20B -> after 50ms 200 body=11B", where 11 bytes is the length of
    // {"errno":0}.
    static std::string Describe(size_t number, const HttpRequest &request, const Answer &answer) {
        std::string line = "https #" + std::to_string(number) + " " + request.method + " " + request.target +
                           " host=" + request.Header("host") + " body=" + std::to_string(request.body.size()) +
                           "B -> ";
        // The delay is left out for NoAnswer, where there is no reply for it to precede.
        if (answer.delayMs > 0 && answer.action != Answer::Action::NoAnswer) {
            line += "after " + std::to_string(answer.delayMs) + "ms ";
        }
        if (answer.action == Answer::Action::Answer) {
            // Take has already filled in the number, so this is the size of the body after
            // substitution.
            line += std::to_string(answer.status) + " body=" + std::to_string(answer.body.size()) + "B";
        } else {
            line += kova::testkit::ActionName(answer.action);
        }
        return line;
    }

    // Guards the three members below. It is mutable so that the const Records can lock it.
    mutable std::mutex mutex_;
    Answer mode_;
    std::deque<Answer> queue_;
    std::vector<kova::testkit::RecordedRequest> records_;
};

void Reply(httplib::Response &response, int status, const Json::Value &value) {
    response.status = status;
    response.set_content(kova::testkit::WriteCompactJson(value), "application/json");
}

// Runs apply on the answer parsed from the request body and replies 200 with the JSON it returns.
// If parsing throws invalid_argument, apply does not run, so the behaviour stays as it was and the
// client gets 400 with the message under "error".
template <typename Apply>
void WithAnswer(const httplib::Request &request, httplib::Response &response, Apply apply) {
    try {
        Reply(response, 200, apply(kova::testkit::AnswerFromJson(request.body)));
    } catch (const std::invalid_argument &error) {
        Json::Value reply(Json::objectValue);
        reply["error"] = error.what();
        Reply(response, 400, reply);
    }
}

// The handlers keep references to behaviour, https and stop, so all three must outlive the control
// server that runs them; the order of declarations in Run sees to that.
void AddRoutes(httplib::Server &server, Behaviour &behaviour, const kova::testkit::HttpsServer &https,
               kova::testkit::StopEvent &stop) {
    server.Post("/mode", [&behaviour](const httplib::Request &request, httplib::Response &response) {
        WithAnswer(request, response, [&](Answer answer) {
            behaviour.SetMode(std::move(answer));
            return Json::Value(Json::objectValue);
        });
    });
    server.Post("/enqueue", [&behaviour](const httplib::Request &request, httplib::Response &response) {
        WithAnswer(request, response, [&](Answer answer) {
            Json::Value reply(Json::objectValue);
            // The cast names one of the integer types that Json::Value can be built from; a plain
            // size_t is ambiguous on some platforms.
            reply["queued"] = static_cast<Json::UInt64>(behaviour.Enqueue(std::move(answer)));
            return reply;
        });
    });
    server.Post("/reset", [&behaviour](const httplib::Request &, httplib::Response &response) {
        behaviour.Reset();
        Reply(response, 200, Json::Value(Json::objectValue));
    });
    server.Get("/requests", [&behaviour](const httplib::Request &, httplib::Response &response) {
        response.status = 200;
        // Records() is JSON text already, so it is sent as it stands; Reply would need a
        // Json::Value to serialize.
        response.set_content(behaviour.Records(), "application/json");
    });
    server.Get("/connections", [&https](const httplib::Request &, httplib::Response &response) {
        // One call supplies all four numbers, so they are not gathered by separate queries.
        const kova::testkit::ConnectionCounts counts = https.Counts();
        Json::Value reply(Json::objectValue);
        reply["accepted"] = static_cast<Json::UInt64>(counts.accepted);
        reply["fullHandshakes"] = static_cast<Json::UInt64>(counts.fullHandshakes);
        reply["resumed"] = static_cast<Json::UInt64>(counts.resumed);
        reply["open"] = static_cast<Json::UInt64>(counts.open);
        Reply(response, 200, reply);
    });
    server.Post("/shutdown", [&stop](const httplib::Request &, httplib::Response &response) {
        Reply(response, 200, Json::Value(Json::objectValue));
        // Only raises the event. Run, which waits on it, does the teardown, so the control server
        // is not stopped from inside its own handler.
        stop.Set();
    });
}

// ---------------------------------------------------------------------------
// Command line and main loop

struct Options {
    // May stay empty, together with keyFile, when makeCertsDir is set: Run then fills both in from
    // the generated set.
    std::string certFile;
    std::string keyFile;
    std::string listen = "127.0.0.1";
    uint16_t port = 0;
    uint16_t controlPort = 0;
    std::string makeCertsDir;
    bool exitWhenStdoutCloses = false;
    kova::testkit::TlsOptions tls;
};

constexpr const char *kUsage =
    "usage: kova_https_test_server --cert FILE --key FILE [--listen 127.0.0.1] [--port 0]\n"
    "                              [--control-port 0] [--make-certs DIR] [--exit-when-stdout-closes]\n"
    "  Serves HTTPS on a loopback address and plain HTTP control on 127.0.0.1; a port of 0\n"
    "  picks a free one. Prints \"ready https=<port> control=<port>\" once both listen.\n"
    "  --make-certs DIR  writes a test certificate set into DIR and serves DIR/server.pem\n"
    "                    unless --cert is given.\n"
    "  --exit-when-stdout-closes  stops when the reader of stdout goes away.\n"
    "  --stall-handshake  accepts connections but never answers the TLS handshake.\n"
    "  --tls-max 1.0|1.1|1.2|1.3  the highest TLS version offered.\n";

// A type of its own, so that main can tell a wrong command line from a failure at run time and
// print the usage text for it.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Accepts one to five decimal digits up to 65535. Empty or longer text becomes 70000, which the
// range check refuses, and five digits at most keep strtoul from overflowing. "80" gives 80;
// "99999" is out of range.
uint16_t ParsePort(const std::string &text) {
    char *end = nullptr;
    const unsigned long value = text.empty() || text.size() > 5 ? 70000 : std::strtoul(text.c_str(), &end, 10);
    // The range check comes first because end is still null and text may be empty when strtoul was
    // skipped. The digit check on the first character refuses what strtoul would accept, such as "
    // 80" or "+80"; the check on *end refuses "80a".
    if (value > 65535 || end == nullptr || *end != '\0' || text[0] < '0' || text[0] > '9') {
        throw UsageError("invalid port " + text);
    }
    return static_cast<uint16_t>(value);
}

int ParseTlsVersion(const std::string &text) {
    const std::pair<const char *, int> versions[] = {
        {"1.0", TLS1_VERSION}, {"1.1", TLS1_1_VERSION}, {"1.2", TLS1_2_VERSION}, {"1.3", TLS1_3_VERSION}};
    for (const auto &[name, version] : versions) {
        if (text == name) {
            return version;
        }
    }
    throw UsageError("--tls-max takes 1.0, 1.1, 1.2 or 1.3");
}

// Takes both "--port 0" and "--port=0". When a value option is repeated, the last one wins.
Options ParseOptions(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::optional<std::string> value;
        const size_t equals = name.find('=');
        if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
            // Cut at the first '=', so the value may contain more of them: "--cert=/a=b.pem" gives
            // "--cert" and "/a=b.pem". The value is copied before the name is shortened.
            value = name.substr(equals + 1);
            name.erase(equals);
        }
        if (name == "--help" || name == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        // Flags are handled before the value is fetched below; otherwise they would swallow the
        // argument after them.
        if (name == "--exit-when-stdout-closes") {
            options.exitWhenStdoutCloses = true;
            continue;
        }
        if (name == "--stall-handshake") {
            options.tls.stallHandshake = true;
            continue;
        }
        // An empty value after '=' still counts as given, so "--cert=" does not take the next
        // argument.
        if (!value) {
            if (i + 1 >= argc) {
                throw UsageError(name + " needs a value");
            }
            value = argv[++i];
        }
        if (name == "--cert") {
            options.certFile = *value;
        } else if (name == "--key") {
            options.keyFile = *value;
        } else if (name == "--listen") {
            options.listen = *value;
        } else if (name == "--port") {
            options.port = ParsePort(*value);
        } else if (name == "--control-port") {
            options.controlPort = ParsePort(*value);
        } else if (name == "--make-certs") {
            options.makeCertsDir = *value;
        } else if (name == "--tls-max") {
            options.tls.maxVersion = ParseTlsVersion(*value);
        } else {
            throw UsageError("unknown option " + name);
        }
    }
    // True when exactly one of the two is missing. The next check can therefore look at certFile
    // alone.
    if (options.certFile.empty() != options.keyFile.empty()) {
        throw UsageError("give --cert and --key together");
    }
    if (options.certFile.empty() && options.makeCertsDir.empty()) {
        throw UsageError("--cert and --key are required");
    }
    return options;
}

// Takes the options by value because it may fill in the certificate paths.
int Run(Options options) {
    kova::testkit::StopSignals signals;
    if (!options.makeCertsDir.empty()) {
        const kova::test::TestCertificates certs = kova::test::CreateTestCertificates(options.makeCertsDir);
        LogLine("wrote test certificates to " + certs.dir);
        // With --cert given, the set is still written to the directory, but the given certificate
        // is served.
        if (options.certFile.empty()) {
            options.certFile = certs.serverCert;
            options.keyFile = certs.serverKey;
        }
    }

    // Declared before the servers that refer to them, so stop and behaviour are destroyed after
    // both servers, also when a later step throws.
    kova::testkit::StopEvent stop;
    Behaviour behaviour;
    kova::testkit::HttpsServer https([&behaviour](const HttpRequest &request) { return behaviour.Take(request); },
                                     stop);
    https.UseCertificate(options.certFile, options.keyFile, options.tls);
    kova::testkit::ControlPort control;
    AddRoutes(control.routes(), behaviour, https, stop);
    // Both ports are bound before either server starts and before the ready line, so a failed bind
    // ends the program without announcing it. The results are the actual ports, which matters when
    // 0 was asked for.
    const int httpsPort = https.Listen(options.listen, options.port);
    const int controlPort = control.Listen(options.controlPort);
    control.Start();
    https.Start();

    std::printf("ready https=%d control=%d\n", httpsPort, controlPort);
    // Output to a pipe is buffered in full, so without the flush a parent waiting for the ready
    // line would not see it while the server runs.
    std::fflush(stdout);
    LogLine("serving https://" + kova::testkit::UrlHost(options.listen) + ":" + std::to_string(httpsPort) +
            " with " + options.certFile + ", control http://127.0.0.1:" + std::to_string(controlPort));

    signals.Wait(stop, options.exitWhenStdoutCloses);
    // The wait can end for other reasons than the event, such as stdout closing, so it is raised
    // here for the HTTPS server, which shares it.
    stop.Set();
    // The control port goes first, because its /connections handler reads from the HTTPS server.
    control.Stop();
    https.Stop();
    LogLine("stopped");
    return 0;
}

}  // namespace

// Exits with 0 after a normal stop, 2 for a wrong command line and 1 for other exceptions.
// UsageError has to be caught before std::exception, its base, or it would end as a plain error
// without the usage text.
int main(int argc, char **argv) {
    kova::testkit::SetLogName("kova_https_test_server");
    try {
        return Run(ParseOptions(argc, argv));
    } catch (const UsageError &error) {
        std::fprintf(stderr, "kova_https_test_server: %s\n%s", error.what(), kUsage);
        return 2;
    } catch (const std::exception &error) {
        LogLine(std::string("error: ") + error.what());
        return 1;
    }
}
