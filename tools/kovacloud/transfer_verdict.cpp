// SPDX-License-Identifier: MIT
// Judges the library's own transfers from what libcurl tells about them.
#include "transfer_verdict.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "certificate_facts.h"
#include "device_identity.h"
#include "host_setting.h"
#include "https_request.h"
#include "identity_check.h"
#include "json_answer.h"
#include "key_file_check.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "owners.h"
#include "raw_answer_mask.h"

namespace kovacloud {
namespace {

constexpr long kStatusOk = 200;
constexpr std::int64_t kErrnoKeyRejected = 6;
constexpr size_t kBodyShown = 60;

// Codes that only the TLS layer gives: the connection was made.
bool IsTlsCode(CURLcode code) {
    switch (code) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return true;
        default:
            return false;
    }
}

// libcurl records the connection time only once TLS is up as well, so a
// failed handshake shows as no connection: the code tells it apart.
bool Connected(const kova::TransferOutcome &outcome) {
    if (outcome.connected || outcome.tlsDone || IsTlsCode(outcome.code)) {
        return true;
    }
    switch (outcome.code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
            return false;
        default:
            return !outcome.primaryIp.empty();
    }
}

bool IsTlsFailure(const kova::TransferOutcome &outcome) {
    if (IsTlsCode(outcome.code)) {
        return true;
    }
    switch (outcome.code) {
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return !outcome.tlsDone;
        default:
            return false;
    }
}

Step AnswerStep(const kova::TransferOutcome &outcome, const AnswerFacts &facts, const Endpoint &endpoint,
                int timeoutSeconds) {
    switch (outcome.code) {
        case CURLE_OK:
            break;
        case CURLE_OPERATION_TIMEDOUT: {
            Step step = Fail("no answer",
                             "timed out after " + std::to_string(timeoutSeconds) + " s: " + endpoint.text +
                                 " took the request but did not answer",
                             "look at the server at " + endpoint.text + ": it holds requests without answering");
            step.waitedOut = true;
            return step;
        }
        case CURLE_GOT_NOTHING:
            return Fail("no answer", "the server at " + endpoint.text + " closed the connection without answering",
                        "look at the server's own log");
        case CURLE_WRITE_ERROR:
            return Fail("answer refused",
                        "the answer is longer than the library takes, or no memory was left for it",
                        "check that " + endpoint.text + " is the API authentication server");
        default:
            return Fail(
                std::string("curl: ") + curl_easy_strerror(outcome.code),
                "the exchange failed: " +
                    (outcome.detail.empty() ? std::string(curl_easy_strerror(outcome.code)) : outcome.detail),
                "look at the server's own log");
    }
    const std::string status = "HTTP " + std::to_string(outcome.status);
    if (outcome.status != kStatusOk) {
        return Fail(status,
                    "the server answered with HTTP status " + std::to_string(outcome.status) + " instead of 200",
                    "look at the server's own log for the cause of status " + std::to_string(outcome.status));
    }
    if (facts.empty || !facts.json) {
        return Fail(status + ", " + (facts.empty ? "an empty body" : "not JSON: " + facts.shown),
                    facts.empty ? "the server's answer is empty" : "the server's answer is not JSON",
                    "check that " + endpoint.text + " is the API authentication server");
    }
    std::string found = status + ", JSON";
    if (facts.errnoValue) {
        found += ", errno " + std::to_string(*facts.errnoValue);
    }
    if (!facts.errmsg.empty()) {
        found += ", errmsg \"" + facts.errmsg + "\"";
    }
    if (!facts.errnoValue) {
        return Fail(found + ", no errno", "the server's answer has no \"errno\", so it gives no verdict",
                    "check that " + endpoint.text + " is the API authentication server");
    }
    return Ok(found);
}

// The proxy that libcurl takes from the environment for an HTTPS transfer
// to host, as libcurl reads it (the library sets no proxy of its own): the
// variable it came from and its value without any user name and password.
struct ProxyInUse {
    std::string variable;
    std::string shown;
};

bool ExemptFromProxy(const std::string &host) {
    const char *list = std::getenv("no_proxy");
    if (list == nullptr || *list == '\0') {
        list = std::getenv("NO_PROXY");
    }
    if (list == nullptr) {
        return false;
    }
    const std::string names = list;
    size_t start = 0;
    while (start <= names.size()) {
        const size_t end = std::min(names.find(',', start), names.size());
        std::string name = names.substr(start, end - start);
        start = end + 1;
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        if (!name.empty() && name.front() == '.') {
            name.erase(0, 1);
        }
        if (name == "*" ||
            (!name.empty() && (host == name || (host.size() > name.size() &&
                                                host.compare(host.size() - name.size(), name.size(), name) == 0 &&
                                                host[host.size() - name.size() - 1] == '.')))) {
            return true;
        }
    }
    return false;
}

std::optional<ProxyInUse> ProxyFor(const std::string &host) {
    for (const char *variable : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char *value = std::getenv(variable);
        if (value == nullptr || *value == '\0') {
            continue;
        }
        if (ExemptFromProxy(host)) {
            return std::nullopt;
        }
        std::string shown = value;
        const size_t scheme = shown.find("://");
        const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
        const size_t at = shown.find('@', from);
        if (at != std::string::npos && at < shown.find('/', from)) {
            shown.erase(from, at + 1 - from);
        }
        return ProxyInUse{variable, shown};
    }
    return std::nullopt;
}

// Why the connection to a proxy failed, when one was in use.
std::optional<Step> ProxyFailure(const kova::TransferOutcome &outcome, const Endpoint &endpoint,
                                 const std::string &found) {
    const std::optional<ProxyInUse> proxy = ProxyFor(endpoint.host);
    if (!proxy) {
        return std::nullopt;
    }
    const std::string named = "the proxy " + proxy->shown + " that " + proxy->variable + " names";
    const std::string action = "start the proxy, or correct " + proxy->variable + "; unset it when " +
                               endpoint.text + " can be reached without a proxy";
    if (outcome.code == CURLE_COULDNT_RESOLVE_PROXY) {
        return Fail(
            found, "the host of " + named + " does not resolve",
            "correct " + proxy->variable + "; unset it when " + endpoint.text + " can be reached without a proxy");
    }
    if (outcome.code == CURLE_COULDNT_CONNECT && outcome.osErrno == ECONNREFUSED) {
        return Fail(found, "connection refused by " + named + ": nothing listens there", action);
    }
    if (outcome.code == CURLE_COULDNT_CONNECT) {
        return Fail(
            found,
            "cannot connect to " + named + ": " +
                (outcome.osErrno != 0 ? std::string(std::strerror(static_cast<int>(outcome.osErrno))) : found),
            action);
    }
    return std::nullopt;
}

}  // namespace

AnswerFacts FactsOf(const char *data, size_t size) {
    AnswerFacts facts;
    facts.empty = data == nullptr || size == 0;
    if (facts.empty) {
        return facts;
    }
    kova::WipedAnswer value;
    facts.json = kova::ParseAnswer(data, data + size, value) && value.isObject();
    if (!facts.json) {
        // An answer the reader cannot take may still carry a key: it is
        // shown as the library's debug line shows it, with every key masked.
        const kova::WipedString masked = kova::RawAnswerForLog(data, size);
        const std::string &text = masked.get();
        facts.shown = text.substr(0, kBodyShown);
        if (text.size() > kBodyShown) {
            facts.shown += "...";
        }
        return facts;
    }
    facts.errnoValue = kova::AnswerErrorNumber(value);
    if (auto message = kova::AnswerErrorMessage(value)) {
        facts.errmsg = *message;
        kova::WipeString(*message);
    }
    if (auto key = kova::AnswerKey(value)) {
        facts.issuedKey = true;
        kova::WipeString(*key);
    }
    return facts;
}

const Step *NetworkSteps::Failure() const {
    for (const Step *step : {&resolve, &connect, &tls, &answer}) {
        if (step->verdict == Verdict::kFail) {
            return step;
        }
    }
    return nullptr;
}

NetworkSteps Judge(const kova::Settings &settings, const SeenTransfer &seen, int timeoutSeconds, bool sentForm) {
    NetworkSteps steps;
    const kova::TransferOutcome &outcome = seen.outcome;
    const Endpoint endpoint = EndpointOf(seen.host);
    const std::optional<Step> hostProblem = HostTextProblem(seen.host, settings, seen.hostFromOption);
    steps.connect = NotTried("a resolved host");
    steps.tls = NotTried("a connection");
    steps.answer = NotTried("a TLS connection");

    if (outcome.code == CURLE_URL_MALFORMAT || outcome.code == CURLE_UNSUPPORTED_PROTOCOL ||
        (outcome.code == CURLE_COULDNT_RESOLVE_HOST && hostProblem)) {
        const std::string found =
            "libcurl: " +
            (outcome.detail.empty() ? std::string(curl_easy_strerror(outcome.code)) : outcome.detail);
        steps.resolve = hostProblem
                            ? Fail(found, hostProblem->cause, hostProblem->action)
                            : Fail(found, "libcurl cannot use the address " + outcome.url,
                                   "correct " + std::string(kova::kHostEntry) + " in " + settings.hostConfigFile);
        return steps;
    }
    if (outcome.code == CURLE_COULDNT_RESOLVE_HOST) {
        steps.resolve =
            Fail(endpoint.host + ": " + outcome.detail, "host not found: " + endpoint.host + " does not resolve",
                 "correct " + std::string(kova::kHostEntry) + " in " + settings.hostConfigFile +
                     ", or the name service: /etc/hosts, DNS");
        return steps;
    }
    in6_addr scratch{};
    const bool numeric = ::inet_pton(AF_INET, endpoint.host.c_str(), &scratch) == 1 ||
                         ::inet_pton(AF_INET6, endpoint.host.c_str(), &scratch) == 1;
    steps.resolve = Ok(endpoint.host + (numeric ? " is an address: nothing to resolve" : " resolved"));

    if (!Connected(outcome)) {
        const bool refused = outcome.code == CURLE_COULDNT_CONNECT && outcome.osErrno == ECONNREFUSED;
        const bool timedOut = outcome.code == CURLE_OPERATION_TIMEDOUT;
        const std::string found = outcome.detail.empty() ? curl_easy_strerror(outcome.code) : outcome.detail;
        if (auto proxy = ProxyFailure(outcome, endpoint, found)) {
            steps.connect = *proxy;
        } else if (refused) {
            steps.connect =
                Fail(found, "connection refused at " + endpoint.text + ": nothing listens there",
                     "start the server, or correct the host and port in " + std::string(kova::kHostEntry));
        } else if (timedOut) {
            steps.connect = Fail(found,
                                 "no connection with a TLS handshake to " + endpoint.text + " within " +
                                     std::to_string(timeoutSeconds) + " s",
                                 "check the network path and any firewall to " + endpoint.text);
            steps.connect.waitedOut = true;
        } else {
            const std::string reason =
                outcome.osErrno != 0 ? std::string(std::strerror(static_cast<int>(outcome.osErrno))) : found;
            steps.connect = Fail(found, "cannot connect to " + endpoint.text + ": " + reason,
                                 "check the network path and any firewall to " + endpoint.text);
        }
        return steps;
    }
    steps.connect = Ok("connected to " + outcome.primaryIp + " port " + std::to_string(outcome.primaryPort));

    if (IsTlsFailure(outcome)) {
        const CertificateDetail certificate = LookAtCertificate(settings, seen.host, timeoutSeconds);
        steps.tls = TlsFailure(settings, outcome, endpoint, certificate, timeoutSeconds);
        return steps;
    }
    steps.tls = Ok(seen.certificate.seen ? CertificateText(seen.certificate) : "verified");
    if (!sentForm) {
        steps.answer = NotTried("the device's identity");
        return steps;
    }
    steps.answer = AnswerStep(outcome, seen.answer, endpoint, timeoutSeconds);
    steps.answerErrno = seen.answer.errnoValue;
    return steps;
}

NetworkSteps ProbeServer(const Context &context, const std::vector<std::pair<std::string, std::string>> &form,
                         int timeoutSeconds) {
    const kova::Settings &settings = context.settings;
    SeenTransfer seen;
    seen.host = ApiHostOf(settings).first;
    kova::HashOwner hash(HLIBCSzHashAlloc(static_cast<int>(kova::kHostSize)));
    for (const auto &[name, value] : form) {
        HLIBCSzHashSetValue(hash.place(), name.c_str(), value.c_str());
    }
    kova::WipedBuffer<kova::kFormBodySize> body;
    const bool sendForm =
        !form.empty() && hash.get() != nullptr && kova::BuildFormBody(hash.get(), body.data) == 0;
    kova::Transfer transfer;
    if (!transfer.Configure(seen.host.c_str(), kova::kApiPath, body.data, context.options.verbose, settings)) {
        NetworkSteps steps;
        steps.resolve = Fail("", "the transfer cannot be set up", "run with --verbose for the library's reason");
        steps.connect = NotTried("a resolved host");
        steps.tls = NotTried("a connection");
        steps.answer = NotTried("a TLS connection");
        return steps;
    }
    CURL *curl = transfer.handle();
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
    if (!sendForm) {
        // Without a form the library would not connect at all: the way to
        // the server is still checked, up to the end of the handshake.
        curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    }
    VerifiedCertificateWatch verified(curl);
    const CURLcode code = curl_easy_perform(curl);
    seen.outcome = transfer.Outcome(code);
    // A transfer that stops after the handshake keeps its connection open.
    seen.certificate =
        verified.detail().seen || code != CURLE_OK ? verified.detail() : ConnectionCertificate(curl);
    seen.answer = FactsOf(seen.outcome.received, seen.outcome.receivedSize);
    seen.outcome.received = nullptr;
    seen.outcome.receivedSize = 0;
    NetworkSteps steps = Judge(settings, seen, timeoutSeconds, sendForm);
    if (!sendForm && steps.tls.verdict == Verdict::kOk) {
        steps.answer = NotTried("the device's identity");
    }
    return steps;
}

ExchangeWatch::ExchangeWatch(std::string host, bool fromOption)
    : host_(std::move(host)), hostFromOption_(fromOption) {
    kova::SetTransferObserver(&ExchangeWatch::Observe, this);
}

ExchangeWatch::~ExchangeWatch() { kova::SetTransferObserver(nullptr, nullptr); }

void ExchangeWatch::Observe(const kova::TransferOutcome &outcome, void *context) {
    auto *watch = static_cast<ExchangeWatch *>(context);
    SeenTransfer seen;
    seen.outcome = outcome;
    seen.answer = FactsOf(outcome.received, outcome.receivedSize);
    seen.outcome.received = nullptr;
    seen.outcome.receivedSize = 0;
    seen.host = watch->host_;
    seen.hostFromOption = watch->hostFromOption_;
    watch->seen_.push_back(std::move(seen));
}

bool ServerNotAsked(int code) { return code == CLOUD_ERR_SEND || code == CLOUD_ERR_DEVICE_INFO; }

std::optional<Step> ExchangeCause(const Context &context, int code, const ExchangeWatch &watch) {
    const kova::Settings &settings = context.settings;
    if (code == CLOUD_ERR_DEVICE_INFO) {
        return IdentityProblem(settings);
    }
    if (code == CLOUD_ERR_KEY_STORE) {
        return KeyStorageProblem(settings);
    }
    if (code != CLOUD_ERR_SEND && code != CLOUD_ERR_HTTP_STATUS && code != CLOUD_ERR_RESPONSE) {
        return std::nullopt;
    }
    if (watch.seen().empty()) {
        // The sender refused the form before any connection.
        if (auto problem = IdentityProblem(settings)) {
            return problem;
        }
        return Fail("", "the library did not send the form: it lacks a required parameter or is too long",
                    "run with --verbose for the library's reason");
    }
    const SeenTransfer &last = watch.seen().back();
    // The limit this exchange ran with (key validate --timeout sets it).
    const NetworkSteps steps = Judge(settings, last, static_cast<int>(settings.transferTimeoutSeconds), true);
    if (const Step *failure = steps.Failure()) {
        return *failure;
    }
    if (code == CLOUD_ERR_RESPONSE && last.answer.json) {
        // A registration's answer with a verdict but no key: the refusal.
        if (last.answer.errnoValue) {
            return Fail(
                "",
                "the server issued no key: its answer has errno " + std::to_string(*last.answer.errnoValue) +
                    (last.answer.errmsg.empty() ? std::string() : ", errmsg \"" + last.answer.errmsg + "\""),
                "look at the server's own log for why it issued none");
        }
        return Fail("", "the server's answer has no usable \"key\" or \"errno\"",
                    "check that " + EndpointOf(last.host).text + " is the API authentication server");
    }
    return std::nullopt;
}

int ValidationCodeOf(const Context &context, const ExchangeWatch &watch) {
    if (watch.seen().empty()) {
        kova::DeviceIdentity identity;
        return kova::ReadDeviceIdentity(context.settings, identity) != kova::IdentityGap::kNone
                   ? CLOUD_ERR_DEVICE_INFO
                   : CLOUD_ERR_SEND;
    }
    const SeenTransfer &first = watch.seen().front();
    if (first.outcome.code != CURLE_OK) {
        return CLOUD_ERR_SEND;
    }
    if (first.outcome.status != kStatusOk) {
        return CLOUD_ERR_HTTP_STATUS;
    }
    if (first.answer.empty || !first.answer.json || !first.answer.errnoValue) {
        return CLOUD_ERR_RESPONSE;
    }
    return *first.answer.errnoValue == kErrnoKeyRejected ? CLOUD_ERR_KEY_REJECTED : CLOUD_ERR_NONE;
}

}  // namespace kovacloud
