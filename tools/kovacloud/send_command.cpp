// SPDX-License-Identifier: MIT
// kovacloud send: one form posted through the library's transport, with its answer shown as it came.
#include <json/reader.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <iostream>
#include <memory>
#include <utility>

#include "commands.h"
#include "device_identity.h"
#include "https_request.h"
#include "diagnosis.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "kovasdk.h"
#include "owners.h"

namespace kovacloud {
namespace {

// Builds a form in layers, sends it once and turns the outcome into output and an exit status. The
// device's values go in first, then those of the parameter file, then the pairs of the command
// line; SetParameter lets a later layer replace an earlier one, so this order decides which value
// wins. Send then checks the required names, copies the form into the library's hash and posts it.
// A failed exchange is explained through the ExchangeWatch created before the call, while an
// answer is copied out of the response before that is freed.
constexpr long kStatusOk = 200;
constexpr char kRegisterAction[] = "register";

using Form = std::vector<std::pair<std::string, std::string>>;

// A pair takes the place of an earlier one of the same name.
void SetParameter(Form &form, std::string name, std::string value) {
    // A replaced pair keeps its place in the form, and a name occurs at most once. With serial=A
    // from the device and serial=B from the command line, one pair serial=B remains.
    for (auto &param : form) {
        if (param.first == name) {
            param.second = std::move(value);
            return;
        }
    }
    form.emplace_back(std::move(name), std::move(value));
}

// NAME=VALUE lines; blank lines and lines starting with '#' are skipped.
bool ReadParameters(const std::string &from, Form &form) {
    // Declared outside the branch because in may point to it for the whole loop.
    std::istringstream file;
    std::istream *in = &std::cin;
    if (from != "-") {
        const std::optional<std::string> text = ReadTextFile(from);
        if (!text) {
            Report("cannot read parameters from " + from + ": " + std::strerror(errno));
            return false;
        }
        file.str(*text);
        in = &file;
    }
    std::string line;
    // Counts skipped lines too, so the number in the message is the one an editor shows.
    for (int number = 1; std::getline(*in, line); ++number) {
        // Drops the carriage return of files with CRLF line ends, which would otherwise be sent as
        // part of the value. It comes before the blank-line test, so a line holding just a
        // carriage return is skipped as well.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // The first equals sign splits the line, so values may contain more: key=a=b gives the
        // name key and the value a=b. An empty name is refused, an empty value is accepted here.
        const size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) {
            Report("line " + std::to_string(number) + " of " + (from == "-" ? "stdin" : from) +
                   " is not NAME=VALUE");
            return false;
        }
        SetParameter(form, line.substr(0, equals), line.substr(equals + 1));
    }
    return true;
}

bool AddDeviceParameters(const kova::Settings &settings, Form &form) {
    const Form device = DeviceForm(settings, "", "");
    // An empty form is the sign that the identity could not be put together. IdentityProblem is
    // asked for the reason afterwards, and the message does without one if it finds none.
    if (device.empty()) {
        const std::optional<Step> problem = IdentityProblem(settings);
        Report("the device's identity is incomplete" + (problem ? ": " + CauseText(*problem) : std::string()));
        return false;
    }
    for (const auto &[name, value] : device) {
        // The action is not a property of the device, so it is left for the parameter file or the
        // command line to supply.
        if (name != kova::kFormAction) {
            SetParameter(form, name, value);
        }
    }
    return true;
}

// An absent name and an empty value both give an empty string. Send relies on this to treat NAME=
// as missing when it checks the required names.
std::string ValueOf(const Form &form, const char *name) {
    for (const auto &param : form) {
        if (param.first == name) {
            return param.second;
        }
    }
    return "";
}

}  // namespace

// Returns kExitUsage for parameters that cannot be read or are missing, and kExitFailed for an
// incomplete identity, a failed exchange or an HTTP status other than 200.
int Send(const Context &context, const SendOptions &options) {
    const kova::Settings &settings = context.settings;
    Form form;
    if (options.device && !AddDeviceParameters(settings, form)) {
        return kExitFailed;
    }
    if (!options.paramsFrom.empty() && !ReadParameters(options.paramsFrom, form)) {
        return kExitUsage;
    }
    // Pairs on the command line come last and take the place of the others.
    for (const std::string &pair : options.pairs) {
        // The parse has already refused pairs without an equals sign or with an empty name, so
        // equals is a valid position here.
        const size_t equals = pair.find('=');
        SetParameter(form, pair.substr(0, equals), pair.substr(equals + 1));
    }
    std::string missing;
    // Runs after the three layers are merged, since any of them may supply a required name.
    // Checking here gives a message that names what is absent, before anything is allocated or
    // sent.
    for (const char *required : kova::kRequiredFormNames) {
        if (ValueOf(form, required).empty()) {
            missing += missing.empty() ? required : std::string(", ") + required;
        }
    }
    if (!missing.empty()) {
        std::string names;
        for (const char *required : kova::kRequiredFormNames) {
            names += (names.empty() ? "" : ", ") + std::string(required);
        }
        Report("the request lacks " + missing + ": the transport sends only forms with " + names +
               " (--device adds all but action)");
        return kExitUsage;
    }

    kova::HashOwner hash(HLIBCSzHashAlloc(static_cast<int>(kova::kHostSize)));
    if (hash.get() == nullptr) {
        Report("cannot allocate the parameter hash");
        return kExitFailed;
    }
    // The first value that cannot be stored stops the command, so a form with a parameter left out
    // is not sent.
    for (const auto &[name, value] : form) {
        const int stored = HLIBCSzHashSetValue(hash.place(), name.c_str(), value.c_str());
        if (stored != 0) {
            Report("cannot store the parameter " + name);
            return kExitFailed;
        }
    }
    const std::string host = options.host.empty() ? ApiHostOf(settings).first : options.host;
    // The request holds plain pointers to host, options.path and the hash. These must stay
    // unchanged and alive until the send returns, which is why host is a named local and not a
    // temporary.
    CloudHttpsRequest request{};
    request.szHost = host.c_str();
    request.szPath = options.path.c_str();
    request.pParams = hash.get();
    request.isVerbose = context.options.verbose ? 1 : 0;
    CloudHttpsResponse response{};
    // Must exist before the send, because its record of transfers is read afterwards: an empty
    // record means that the library gave up before any transfer, and the cause is then the size of
    // the form.
    ExchangeWatch watch(host, !options.host.empty());
    const int sent = KOVACloudServiceHttpsRequestSend(&request, &response);
    if (sent != 0) {
        KOVACloudServiceHttpsResponseFree(&response);
        // Without a transfer, the sender refused the form itself.
        const std::optional<Step> cause =
            watch.seen().empty()
                ? std::optional<Step>(Step{Verdict::kFail, "",
                                           "the library did not send the form: encoded, it does not fit in " +
                                               std::to_string(kova::kFormBodySize - 1) + " bytes",
                                           "send fewer or shorter parameters"})
                : ExchangeCause(context, CLOUD_ERR_SEND, watch);
        // No cause may be found even though the send failed; the user is then pointed to the
        // trace.
        const std::string causeText = cause ? CauseText(*cause) : std::string("--verbose shows libcurl's trace");
        // Uses the same five fields as the JSON of an answered request, so a script can read both
        // alike. Status 0 stands for no HTTP answer, since real status codes start at 100.
        if (options.json) {
            Json::Value out(Json::objectValue);
            out["status"] = 0;
            out["body"] = "";
            out["answer"] = Json::Value(Json::nullValue);
            out["issued_key"] = false;
            out["cause"] = causeText;
            PrintJson(out);
        }
        // The hint to run the doctor is added when a cause is known and is not marked waitedOut.
        Report("the request to https://" + host + "/" + options.path + " did not complete: " + causeText +
               (cause && !cause->waitedOut ? std::string("; ") + kDoctorHint : std::string()));
        return kExitFailed;
    }
    // Status and body are copied first, because the body belongs to the response and is gone after
    // the free. A null body becomes an empty string.
    const long status = response.httpStatus;
    std::string body = response.szBody != nullptr ? response.szBody : "";
    KOVACloudServiceHttpsResponseFree(&response);

    Json::Value answer;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // A body that is not JSON is no failure: it is still printed as text, and the parser's errors
    // are not shown. An empty body is not parsed at all.
    const bool isJson = !body.empty() && reader->parse(body.data(), body.data() + body.size(), &answer, &errors);
    // The test for an object must come first, since jsoncpp treats isMember on an array or a
    // string as an error. An answer such as [] therefore counts as holding no key.
    const bool issuedKey = isJson && answer.isObject() && answer.isMember(kova::kFormKey);
    const bool registering = ValueOf(form, kova::kFormAction) == kRegisterAction;

    // Output comes before the status is judged, so the body of an error answer is shown too.
    if (options.json) {
        Json::Value out(Json::objectValue);
        out["status"] = static_cast<Json::Int64>(status);
        out["body"] = body;
        out["answer"] = isJson ? answer : Json::Value(Json::nullValue);
        out["issued_key"] = issuedKey;
        out["cause"] = status != kStatusOk ? "the server answered with HTTP status " + std::to_string(status) : "";
        PrintJson(out);
    } else {
        // Quiet drops the status line but keeps the body, which is the result itself.
        if (!context.options.quiet) {
            PrintLine("status: " + std::to_string(status));
        }
        if (!body.empty()) {
            PrintText(body);
        }
    }
    // The body may carry an issued key: no copy stays behind in freed memory.
    OPENSSL_cleanse(body.data(), body.size());
    // Depends on the answer and not on the action or status: a key in any JSON object brings this
    // warning. The milder note below is left for a register request that got status 200 but no key
    // in its answer.
    if (issuedKey) {
        Note(context,
             "the answer above shows the key the server issued, in full: the server now holds this key for "
             "the device, and the key stored in " +
                 settings.keyFile + " (unchanged) may no longer be valid");
    } else if (registering && status == kStatusOk) {
        Note(context, "a register request asks the server to replace the device's key");
    }
    // With a 404, for example, the user sees the status line and the body, then this message, and
    // the command ends with kExitFailed.
    if (status != kStatusOk) {
        Report("the server answered with HTTP status " + std::to_string(status));
        return kExitFailed;
    }
    return kExitOk;
}

void AddSendCommand(CLI::App &app, Command &run) {
    // Shared with the closures, because the parse fills it and Send reads it after this function
    // has returned.
    const auto send = std::make_shared<SendOptions>();
    CLI::App *sendApp = app.add_subcommand(
        "send",
        "post one form to https://HOST/PATH and print the HTTP status and the body. The body is shown as it "
        "came, so an issued key is shown in full; action=register makes the server issue a new key for the "
        "device, which changes the key the server holds (the key file stays as it is)");
    sendApp->add_option("--host", send->host, "the host (and :port); default: the one the library would use")
        ->type_name("HOST");
    sendApp->add_option("--path", send->path, "the path without a leading slash; default api.php")
        ->type_name("PATH");
    sendApp->add_flag("--device", send->device, "add the device's serial, token, mac and model");
    sendApp
        ->add_option("--params-from", send->paramsFrom,
                     "read NAME=VALUE lines from FILE, or from stdin with '-'; use it for a key, which on the "
                     "command line every user can see in ps: printf 'key=%s\\n' \"$KEY\" | kovacloud send "
                     "--device --params-from - action=validate")
        ->type_name("FILE");
    sendApp->add_flag("--json", send->json,
                      "print one JSON object, also on a failure: status, body, answer (the parsed body or "
                      "null), issued_key, cause");
    sendApp
        ->add_option("param", send->pairs,
                     "form parameters, for instance action=validate; they take the place of --device and "
                     "--params-from values. Give a key through --params-from, not here")
        ->type_name("NAME=VALUE")
        ->check(CLI::Validator(
            [](std::string &pair) -> std::string {
                // Applies the same rule as ReadParameters, but during the parse, so a bad pair
                // ends the command before any file is read. An empty string tells CLI11 that the
                // value is accepted: action= passes, while action and =validate are refused.
                const size_t equals = pair.find('=');
                if (equals == std::string::npos || equals == 0) {
                    return "'" + pair + "' is not NAME=VALUE";
                }
                return {};
            },
            ""));
    sendApp->callback([&run, send] { run = [send](const Context &c) { return Send(c, *send); }; });
}

}  // namespace kovacloud
