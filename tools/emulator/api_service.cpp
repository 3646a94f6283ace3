// SPDX-License-Identifier: MIT
// The API authentication service as the emulator plays it: register and validate, with faults on demand.
#include "emulator/api_service.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <utility>

#include "hex_digit.h"
#include "kovacloudservice.h"
#include "testkit/json_text.h"

namespace kova::emulator {
namespace {

using testkit::LogLine;

// Plays the server side of a key service, with faults that can be injected into its answers.
// SetFault parses a fault text and stores it either in a one-shot queue or as the standing fault;
// Handle takes at most one matching fault per request, works out the genuine answer, then lets the
// fault alter it. Whether the registry may change is decided before the request is processed, so a
// client that gets a distorted answer leaves the device's key alone. Fault storage is shared
// between calls and guarded by a mutex, while the request counter is atomic.
constexpr char kApiPath[] = "/api.php";
// Ten minutes. The help text spells out this limit as a literal, so the two must change together.
constexpr int kMaxDelayMs = 600'000;
constexpr char kNotJsonBody[] = "<html><body>emulated failure: this answer is not JSON</body></html>";
// Needed for both actions. The "key" of a validate request is not listed: without it the request
// goes on and is refused as an invalid key.
const char *const kRequired[] = {"action", "serial", "token", "model", "mac"};

// Enough of a secret to recognise it in the log, never enough to use it.
std::string Mask(const std::string &secret) {
    if (secret.empty()) {
        return "-";
    }
    // Eleven characters or fewer show nothing but the ellipsis; from twelve on, the first four
    // appear.
    return secret.substr(0, secret.size() >= 12 ? 4 : 0) + "\xE2\x80\xA6";
}

// Undoes form encoding: "a%2Fb+c" becomes "a/b c", as 2 * 16 + 15 is 47, the code of '/'. A '%'
// without two hex digits after it, as in "5%" or "%zz", is kept as it stands instead of failing
// the request.
std::string Decode(const std::string &text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            decoded += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && kova::HexDigitValue(text[i + 1]) >= 0 &&
                   kova::HexDigitValue(text[i + 2]) >= 0) {
            decoded += static_cast<char>(kova::HexDigitValue(text[i + 1]) * 16 + kova::HexDigitValue(text[i + 2]));
            // Skips the two digits; the loop's own increment passes the '%'.
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// Accepts digits alone, so signs and spaces are refused. The limit of nine characters keeps the
// value at 999999999 or less, which std::stoi can convert without overflowing; leading zeros count
// towards the nine.
int Bounded(const std::string &name, const std::string &text, int low, int high) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        throw std::invalid_argument(name + " needs a whole number, not '" + text + "'");
    }
    const int value = std::stoi(text);
    if (value < low || value > high) {
        throw std::invalid_argument(name + " must be " + std::to_string(low) + " to " + std::to_string(high));
    }
    return value;
}

Json::Value Refusal(int code, const std::string &message) {
    Json::Value answer(Json::objectValue);
    answer["errno"] = code;
    answer["errmsg"] = message;
    return answer;
}

// The action as the log names it: "no answer" where the control messages say "no-answer".
std::string ActionWord(Answer::Action action) {
    std::string word = testkit::ActionName(action);
    std::replace(word.begin(), word.end(), '-', ' ');
    return word;
}

}  // namespace

// ParseFault implements this grammar by hand, so a new item or a changed limit has to be entered
// in both places.
const char kFaultHelp[] =
    "A fault is a comma-separated list of:\n"
    "  status=N     answer with HTTP status N (100-999) in place of 200\n"
    "  empty        answer with an empty body\n"
    "  not-json     answer with a body that is not JSON\n"
    "  omit=MEMBER  leave MEMBER (errno, errmsg, key) out of the answer; may repeat\n"
    "  delay=MS     wait MS milliseconds (0-600000) first\n"
    "  no-answer    keep the connection open and silent until the client gives up\n"
    "  close        close the connection without answering\n"
    "  for=ACTION   only requests with action=ACTION (register or validate)\n"
    "  once         only the next matching request (else every one, until changed)\n"
    "  body=TEXT    answer with TEXT; last, since it takes the rest, commas included\n"
    "  none         alone: clear every fault\n"
    "Only a fault that does nothing but delay lets a register request change the device's key.\n";

// The filters forAction and once are left out on purpose: they choose which request is hit, not
// what happens to it. So "delay=50,for=register,once" still lets a key be issued, while
// "status=200" does not, because any explicit status counts as a change.
bool Fault::OnlyDelays() const {
    return !status && body == Body::kOwn && omit.empty() && action == Answer::Action::Answer;
}

std::optional<Fault> ParseFault(const std::string &faultText) {
    if (faultText == "none") {
        return std::nullopt;
    }
    if (faultText.empty()) {
        throw std::invalid_argument("an empty fault; 'none' clears the faults");
    }
    Fault fault;
    fault.source = faultText;
    // These flags catch a second choice of the same kind, including a repeat such as
    // "empty,empty". Other items behave differently: a repeated status or delay overwrites the
    // earlier one, and omit accumulates.
    bool bodySet = false;
    bool actionSet = false;
    const auto setBody = [&](Fault::Body body) {
        if (bodySet) {
            throw std::invalid_argument("give one of empty, not-json and body=");
        }
        bodySet = true;
        fault.body = body;
    };
    const auto setAction = [&](Answer::Action action) {
        if (actionSet) {
            throw std::invalid_argument("give no-answer or close, not both");
        }
        actionSet = true;
        fault.action = action;
    };
    size_t position = 0;
    // The comparison includes the end so that a trailing comma is refused: after "once," the
    // position equals the size, one more round reads an empty item, and that is unknown. Text
    // without a trailing comma leaves through the break at the bottom.
    while (position <= faultText.size()) {
        // Tested before the text is cut at the next comma, since the body may hold commas itself:
        // "delay=5,body=a,b" gives the text "a,b".
        if (faultText.compare(position, 5, "body=") == 0) {
            setBody(Fault::Body::kText);
            fault.text = faultText.substr(position + 5);
            break;
        }
        size_t comma = faultText.find(',', position);
        if (comma == std::string::npos) {
            comma = faultText.size();
        }
        const std::string item = faultText.substr(position, comma - position);
        position = comma + 1;
        const size_t equals = item.find('=');
        const std::string name = item.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
        // Separates "status", reported as an unknown item, from "status=", which reaches Bounded
        // and is refused there for lacking a number.
        const bool hasValue = equals != std::string::npos;
        if (name == "status" && hasValue) {
            fault.status = Bounded("status", value, 100, 999);
        } else if (name == "delay" && hasValue) {
            fault.delayMs = Bounded("delay", value, 0, kMaxDelayMs);
        } else if (name == "omit" && hasValue && !value.empty()) {
            fault.omit.push_back(value);
        } else if (name == "for" && hasValue) {
            if (value != "register" && value != "validate") {
                throw std::invalid_argument("for= takes register or validate, not '" + value + "'");
            }
            // Stored as plain text and compared later with the decoded action of a request.
            fault.forAction = value;
        } else if (item == "empty") {
            setBody(Fault::Body::kEmpty);
        } else if (item == "not-json") {
            setBody(Fault::Body::kNotJson);
        } else if (item == "no-answer") {
            setAction(Answer::Action::NoAnswer);
        } else if (item == "close") {
            setAction(Answer::Action::Close);
        } else if (item == "once") {
            fault.once = true;
        } else if (item == "none") {
            throw std::invalid_argument("'none' stands alone");
        } else {
            throw std::invalid_argument("unknown fault item '" + item + "'");
        }
        if (comma == faultText.size()) {
            break;
        }
    }
    return fault;
}

// Splits at '&' and '=' before decoding, so an encoded %26 or %3D inside a value cannot break a
// pair apart. Only the first '=' separates: "k=a=b" gives "a=b" for k. A name without '=' gets an
// empty value, and empty pairs as in "a=1&&b=2" are skipped.
std::map<std::string, std::string> ParseForm(const std::string &body) {
    std::map<std::string, std::string> form;
    size_t position = 0;
    while (position < body.size()) {
        size_t amp = body.find('&', position);
        if (amp == std::string::npos) {
            amp = body.size();
        }
        const std::string pair = body.substr(position, amp - position);
        position = amp + 1;
        if (pair.empty()) {
            continue;
        }
        const size_t equals = pair.find('=');
        form[Decode(pair.substr(0, equals))] = equals == std::string::npos ? "" : Decode(pair.substr(equals + 1));
    }
    return form;
}

void ApiService::SetFault(const std::string &faultText) {
    // Parsing comes first and outside the lock, so a text that throws leaves the current faults as
    // they were.
    std::optional<Fault> fault = ParseFault(faultText);
    std::lock_guard<std::mutex> lock(faultMutex_);
    // An empty result means "none", which drops waiting one-shot faults as well as the standing
    // one.
    if (!fault) {
        standing_.reset();
        queue_.clear();
    } else if (fault->once) {
        queue_.push_back(std::move(*fault));
    } else {
        standing_ = std::move(*fault);
    }
}

// Picks the oldest queued fault that fits the action and removes it; ones that do not fit keep
// their place. With "for=validate,once" queued before "for=register,once", a register request
// takes the second. The standing fault is consulted when no queued one fits, and is copied, so it
// stays in force.
std::optional<Fault> ApiService::TakeFault(const std::string &action) {
    // A fault without forAction fits any request, even one that names no action.
    const auto applies = [&action](const Fault &fault) { return !fault.forAction || *fault.forAction == action; };
    std::lock_guard<std::mutex> lock(faultMutex_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (applies(*it)) {
            Fault fault = std::move(*it);
            queue_.erase(it);
            return fault;
        }
    }
    if (standing_ && applies(*standing_)) {
        return standing_;
    }
    return std::nullopt;
}

Answer ApiService::Handle(const HttpRequest &request) {
    // The number is taken from the increment itself, so requests handled at the same time get
    // different numbers in the log.
    const std::uint64_t number = ++requests_;
    const std::string path = request.target.substr(0, request.target.find('?'));
    const std::map<std::string, std::string> form = ParseForm(request.body);
    const auto value = [&form](const char *name) {
        const auto found = form.find(name);
        return found == form.end() ? std::string() : found->second;
    };
    const std::string action = value("action");
    // Taken before path, method and parameters are checked, so a request that is going to be
    // refused uses up a matching one-shot fault too.
    const std::optional<Fault> fault = TakeFault(action);
    // Any answer but the service's own, or none, must leave the device as it was.
    const bool commit = !fault || fault->OnlyDelays();

    // Refusals by the API itself keep HTTP status 200 and carry their reason in errno; a wrong
    // path or method changes the status.
    int status = 200;
    Json::Value answer;
    std::string note;
    if (path != kApiPath) {
        status = 404;
        answer = Refusal(kErrnoBadRequest, "no such path: " + path);
    } else if (request.method != "POST") {
        status = 405;
        answer = Refusal(kErrnoBadRequest, "the API takes POST requests");
    } else {
        std::string missing;
        for (const char *name : kRequired) {
            // An empty value counts as missing, and all the gaps are collected so that one answer
            // names them together.
            if (value(name).empty()) {
                missing += (missing.empty() ? "" : ", ") + std::string(name);
            }
        }
        const std::string serial = value("serial");
        if (!missing.empty()) {
            // The token is checked before the action is looked at, so an unknown action is
            // reported only to a caller whose token matches its serial number.
            answer = Refusal(kErrnoBadRequest, "missing parameter: " + missing);
        } else if (KOVACloudServiceHovtokenVerifyToken(serial.c_str(), value("token").c_str()) != 1) {
            answer = Refusal(kErrnoWrongToken, "the device token does not belong to the serial number");
        } else if (action == "register") {
            std::string error;
            // When a fault will distort the answer, a fresh key of the usual form is made but
            // never reaches the registry, so the device's earlier key remains the valid one.
            const std::optional<std::string> key =
                commit ? registry_.Issue(serial, value("model"), value("mac"), error) : NewApiKey();
            if (key) {
                answer = Json::Value(Json::objectValue);
                answer["errno"] = kErrnoNone;
                answer["key"] = *key;
                note = commit ? " (new key)" : " (key not kept: fault)";
            } else {
                // The detailed cause goes to the log, while the client gets a general message.
                LogLine("cannot save the state: " + error);
                answer = Refusal(kErrnoNotStored, "the service could not store a key");
            }
        } else if (action == "validate") {
            if (registry_.IsCurrentKey(serial, value("key"))) {
                answer = Json::Value(Json::objectValue);
                answer["errno"] = kErrnoNone;
            } else {
                answer = Refusal(kErrnoKeyInvalid, "the api key is not valid for this device");
            }
        } else {
            answer = Refusal(kErrnoUnknownAction, "unknown action: " + action);
        }
    }

    Answer reply;
    reply.status = status;
    if (fault) {
        // Done before the body is written and the line is logged, so both show the reduced answer.
        // Every path above has made answer a JSON object, which removeMember needs; a name that is
        // not present changes nothing.
        for (const std::string &member : fault->omit) {
            answer.removeMember(member);
        }
        if (fault->status) {
            // Replaces even the 404 or 405 chosen above.
            reply.status = *fault->status;
        }
        reply.delayMs = fault->delayMs;
        reply.action = fault->action;
    }
    // A replacement body discards the answer computed above, but the checks have still run and the
    // log note is kept.
    const Fault::Body body = fault ? fault->body : Fault::Body::kOwn;
    switch (body) {
        case Fault::Body::kOwn:
            reply.body = testkit::WriteCompactJson(answer);
            break;
        case Fault::Body::kEmpty:
            reply.body.clear();
            break;
        case Fault::Body::kNotJson:
            reply.body = kNotJsonBody;
            reply.contentType = "text/html";
            break;
        case Fault::Body::kText:
            reply.body = fault->text;
            break;
    }

    // Builds a single line such as "#3 POST /api.php validate serial=S token=-> after 50ms 200
    // ..." in the order of request, arrow, outcome, note and fault. Parameters that were sent
    // empty still appear, as count tests for presence rather than content.
    std::string line = "#" + std::to_string(number) + " " + request.method + " " + path;
    if (!action.empty()) {
        line += " " + action;
    }
    if (form.count("serial") != 0) {
        line += " serial=" + value("serial");
    }
    if (form.count("token") != 0) {
        line += " token=" + Mask(value("token"));
    }
    if (form.count("key") != 0) {
        line += " key=" + Mask(value("key"));
    }
    line += " ->";
    if (reply.delayMs > 0) {
        line += " after " + std::to_string(reply.delayMs) + "ms";
    }
    if (reply.action != Answer::Action::Answer) {
        line += " " + ActionWord(reply.action);
    } else {
        line += " " + std::to_string(reply.status) + " ";
        if (body == Fault::Body::kOwn) {
            // The key is masked in a copy, so the answer's own value is not altered for the sake
            // of the log.
            Json::Value shown = answer;
            if (shown.isMember("key") && shown["key"].isString()) {
                shown["key"] = Mask(shown["key"].asString());
            }
            line += testkit::WriteCompactJson(shown);
        } else {
            // A substituted body is logged by its size alone; the fault's source text at the end
            // of the line tells which one it was.
            line += std::to_string(reply.body.size()) + "B body";
        }
    }
    line += note;
    if (fault) {
        line += " [fault " + fault->source + "]";
    }
    LogLine(line);
    return reply;
}

}  // namespace kova::emulator
