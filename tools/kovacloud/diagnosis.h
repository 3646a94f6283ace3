// SPDX-License-Identifier: MIT
// Finds out why a step of a key operation fails: the device's identity, the host, the connection, TLS and the
// answer.
//
// The library reports a failed exchange by its error code alone, and its log
// lines stay as they are; the tool repeats the step with its own handles,
// against the same settings, to name the cause.
#ifndef KOVA_TOOLS_KOVACLOUD_DIAGNOSIS_H
#define KOVA_TOOLS_KOVACLOUD_DIAGNOSIS_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common.h"

namespace kovacloud {

enum class Verdict { kOk, kWarn, kFail };

// One check's outcome: what was found and, for a failure or a warning, the
// cause in a sentence and what to do.
struct Step {
    Verdict verdict = Verdict::kOk;
    std::string found;
    std::string cause;
    std::string action;
};

// The host text of the settings ("name", "name:port", "[v6]:port") in parts.
struct Endpoint {
    std::string host;      // without brackets
    std::string port;      // "443" when the text names none
    std::string text;      // host:port as it is shown
    bool numeric = false;  // an IPv4 or IPv6 address
};
Endpoint EndpointOf(const std::string &hostText);

// The host the library sends to, and whether the configuration chose it.
std::pair<std::string, bool> ApiHostOf(const kova::Settings &settings);

// Device identity, each from where the library takes it.
Step CheckModel(const kova::Settings &settings);
Step CheckHostSetting(const kova::Settings &settings);
Step CheckSerial();
Step CheckMac();

// The form the library would send for action, with the key when known; empty
// when the device's identity is incomplete.
std::vector<std::pair<std::string, std::string>> DeviceForm(const kova::Settings &settings,
                                                            const std::string &action, const std::string &key);

// The way to the server, step by step; a step after a failed one is a
// warning that it was not tried.
struct ServerSteps {
    Endpoint endpoint;
    Step resolve;
    Step connect;
    Step tls;
    bool Reached() const { return tls.verdict == Verdict::kOk; }
};
ServerSteps ProbeServer(const kova::Settings &settings, int timeoutSeconds);

// One POST of form to the server with a libcurl handle of the tool's, verified
// as the library verifies; the answer's status, JSON and members.
struct AnswerStep {
    Step step;
    long status = 0;
    bool json = false;
    std::optional<std::int64_t> errnoValue;
    std::string errmsg;
};
AnswerStep ProbeAnswer(const kova::Settings &settings,
                       const std::vector<std::pair<std::string, std::string>> &form, int timeoutSeconds);

// The library's limit on one exchange, which the tool's probes keep by default.
inline constexpr int kLibraryTimeoutSeconds = 30;

// A sentence naming why an exchange that ended with code failed, found by
// repeating its steps; elapsedSeconds is how long the library's call took.
std::string ExplainExchangeFailure(const Context &context, int code, double elapsedSeconds);

// Which piece of the device's identity is missing, and where it comes from.
std::string ExplainDeviceFailure(const kova::Settings &settings);

}  // namespace kovacloud

#endif  // KOVA_TOOLS_KOVACLOUD_DIAGNOSIS_H
