// SPDX-License-Identifier: MIT
// The API authentication service as the emulator plays it: register and validate, with faults on demand.
#ifndef KOVA_TOOLS_EMULATOR_API_SERVICE_H
#define KOVA_TOOLS_EMULATOR_API_SERVICE_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator/device_registry.h"
#include "testkit/https_server.h"

namespace kova::emulator {

using testkit::Answer;
using testkit::HttpRequest;

// "errno" values of the emulator's answers.
inline constexpr int kErrnoNone = 0;
inline constexpr int kErrnoBadRequest = 1;  // a required parameter is missing
inline constexpr int kErrnoUnknownAction = 2;
inline constexpr int kErrnoWrongToken = 3;  // the device token is not the serial number's
inline constexpr int kErrnoNotStored = 5;   // the emulator could not save the new key
inline constexpr int kErrnoKeyInvalid = 6;  // the library's one rejection

// How one answer departs from the service's own.
struct Fault {
    enum class Body { kOwn, kEmpty, kNotJson, kText };
    std::optional<std::string> forAction;  // only requests with this action; none: all
    std::optional<int> status;             // in place of 200
    Body body = Body::kOwn;
    std::string text;               // the body for kText
    std::vector<std::string> omit;  // members left out of the service's own body
    int delayMs = 0;
    Answer::Action action = Answer::Action::Answer;
    bool once = false;
    std::string source;  // the text it was parsed from, for the log

    // A fault that only delays still lets the service do its work (issue a
    // key); any other keeps the device's state as it was.
    bool OnlyDelays() const;
};

// The grammar of a fault, for the help texts.
extern const char kFaultHelp[];

// One fault from its text form, for instance "status=500,for=register,once".
// "none" gives nothing (clear all faults). Throws std::invalid_argument.
std::optional<Fault> ParseFault(const std::string &faultText);

// Decoded application/x-www-form-urlencoded pairs; a later duplicate wins.
std::map<std::string, std::string> ParseForm(const std::string &body);

class ApiService {
public:
    explicit ApiService(DeviceRegistry &registry) : registry_(registry) {}

    // Adds a fault: "once" faults queue up before the standing one, any other
    // replaces the standing one; "none" clears all. Throws std::invalid_argument.
    void SetFault(const std::string &faultText);

    // Answers one request and logs one line for it, keys and tokens masked.
    Answer Handle(const HttpRequest &request);

private:
    std::optional<Fault> TakeFault(const std::string &action);

    DeviceRegistry &registry_;
    std::mutex faultMutex_;
    std::optional<Fault> standing_;
    std::deque<Fault> queue_;
    std::atomic<std::uint64_t> requests_{0};
};

}  // namespace kova::emulator

#endif  // KOVA_TOOLS_EMULATOR_API_SERVICE_H
