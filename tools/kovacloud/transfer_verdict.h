// SPDX-License-Identifier: MIT
// Judges a transfer step by step (name, connection, handshake, answer) from what libcurl told about it.
//
// The library reports a failed exchange by its error code alone, and its log
// lines stay as they are. The tool reads the cause from the very transfer
// that failed (the library tells its observer what libcurl said about it),
// and the doctor runs its own transfer through the library's set-up, so that
// both judge what a daemon on the device gets.
#ifndef KOVA_TOOLS_KOVACLOUD_TRANSFER_VERDICT_H
#define KOVA_TOOLS_KOVACLOUD_TRANSFER_VERDICT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "certificate_facts.h"
#include "check_step.h"
#include "common.h"
#include "transfer_setup.h"

namespace kovacloud {

// What an answer held, judged with the library's own JSON reading.
struct AnswerFacts {
    bool empty = true;
    bool json = false;
    std::optional<std::int64_t> errnoValue;
    std::string errmsg;
    bool issuedKey = false;
    std::string shown;  // the start of an answer that is not JSON
};
AnswerFacts FactsOf(const char *data, size_t size);

// A copy of what the library's observer was told about one transfer, the
// received bytes judged and dropped.
struct SeenTransfer {
    kova::TransferOutcome outcome;
    AnswerFacts answer;
    std::string host;               // the host part of the URL, as the caller gave it
    bool hostFromOption = false;    // given with send's --host, not configured
    CertificateDetail certificate;  // of the connection that verified, when known
};

// The way to the server and its answer, each judged from one transfer.
struct NetworkSteps {
    Step resolve;
    Step connect;
    Step tls;
    Step answer;
    std::optional<std::int64_t> answerErrno;  // the answer's "errno", when it has one
    // The first failed step, or nullptr.
    const Step *Failure() const;
};

// Judges one transfer that ran with the time-out timeoutSeconds. With
// sentForm false the transfer stopped after the handshake: the answer is not
// judged. A verified handshake is described by seen's certificate; after a
// failed one, the certificate's names and dates come from a second look that
// verifies nothing.
NetworkSteps Judge(const kova::Settings &settings, const SeenTransfer &seen, int timeoutSeconds, bool sentForm);

// The doctor's transfer: the library's own set-up for host, posting form
// (or, when form is empty, stopping after the TLS handshake), with both
// time-outs set to timeoutSeconds.
NetworkSteps ProbeServer(const Context &context, const std::vector<std::pair<std::string, std::string>> &form,
                         int timeoutSeconds);

// Records every transfer the library runs while it lives: a command creates
// one around the library calls whose failures it explains, with the host
// those calls send to.
class ExchangeWatch {
public:
    explicit ExchangeWatch(std::string host, bool fromOption = false);
    ~ExchangeWatch();
    ExchangeWatch(const ExchangeWatch &) = delete;
    ExchangeWatch &operator=(const ExchangeWatch &) = delete;

    const std::vector<SeenTransfer> &seen() const { return seen_; }
    void Clear() { seen_.clear(); }

private:
    static void Observe(const kova::TransferOutcome &outcome, void *context);
    std::string host_;
    bool hostFromOption_;
    std::vector<SeenTransfer> seen_;
};

// Why an exchange that ended with code failed, from the transfers watch saw
// (the last one is the exchange's) and the library's identity reader, or
// why the issued key could not be stored; nullopt for a code that is no
// failure of an exchange or when the cause is not known.
std::optional<Step> ExchangeCause(const Context &context, int code, const ExchangeWatch &watch);

// The code a validation would have left after the transfers watch saw,
// judged as the library judges the answer: CLOUD_ERR_NONE for an answer with
// a verdict.
int ValidationCodeOf(const Context &context, const ExchangeWatch &watch);

// Whether code says the server was never asked (no identity, no transfer).
bool ServerNotAsked(int code);

}  // namespace kovacloud

#endif  // KOVA_TOOLS_KOVACLOUD_TRANSFER_VERDICT_H
