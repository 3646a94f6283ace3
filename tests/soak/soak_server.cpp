// SPDX-License-Identifier: MIT
// The emulator's API service on a loopback HTTPS port for the soak, with the server's history of every episode.
#include "soak/soak_server.h"

#include <json/json.h>

#include "soak/soak_journal.h"

namespace kova::soak {

// The registry and the service must exist before the server starts, because Handle uses both
// without checking for null. The port is requested as 0, and the one that was really bound is kept
// for port().
SoakServer::SoakServer(const std::string &certFile, const std::string &keyFile) {
    BeginEpisode();
    https_ = std::make_unique<testkit::HttpsServer>(
        [this](const testkit::HttpRequest &request) { return Handle(request); }, stop_);
    port_ = https_->Listen("127.0.0.1", 0);
    https_->UseCertificate(certFile, keyFile);
    https_->Start();
}

SoakServer::~SoakServer() {
    // The stop event was handed to the server in the constructor and is set before Stop, while the
    // mutex and the service that Handle uses are still alive.
    stop_.Set();
    https_->Stop();
}

// The service holds a reference to the registry, so both are replaced together under the lock, and
// no request sees a mixed pair. serial_ is kept: the device stays the same from one episode to the
// next.
void SoakServer::BeginEpisode() {
    std::lock_guard<std::mutex> lock(mutex_);
    registry_ = std::make_unique<emulator::DeviceRegistry>("");
    service_ = std::make_unique<emulator::ApiService>(*registry_);
    history_.clear();
    changes_.clear();
    transfer_ = Transfer::kNormal;
}

std::string SoakServer::Serial() {
    std::lock_guard<std::mutex> lock(mutex_);
    return serial_;
}

void SoakServer::SetFault(const std::string &fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    service_->SetFault(fault);
}

void SoakServer::SetTransfer(Transfer transfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    transfer_ = transfer;
}

// A revocation that changed nothing leaves no entry, so each empty key in changes_ marks a real
// loss of the device's key.
bool SoakServer::Revoke(const std::string &serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string error;
    if (registry_->Revoke(serial, error) != emulator::DeviceRegistry::RevokeResult::kRevoked)
        return false;
    changes_.push_back({NowNs(), ""});
    return true;
}

std::string SoakServer::IssueNewKey(const std::string &serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string error;
    const std::optional<std::string> key = registry_->Issue(serial, "", "", error);
    if (!key)
        return "";
    // The change is recorded under the same lock as the issue, so no request can be handled
    // between the new key taking effect and its entry.
    changes_.push_back({NowNs(), *key});
    return *key;
}

// Returns a copy, so the caller can go through it while requests are still being added.
std::vector<Exchange> SoakServer::History() {
    std::lock_guard<std::mutex> lock(mutex_);
    return history_;
}

std::vector<KeyChange> SoakServer::KeyChanges() {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
}

testkit::Answer SoakServer::Handle(const testkit::HttpRequest &request) {
    // One request at a time, so that the history and the device's key move
    // together; the answers' delays and stalls happen after this, in parallel.
    std::lock_guard<std::mutex> lock(mutex_);
    Exchange exchange;
    // The time is taken after the lock is held, so entries follow the order in which requests were
    // handled and not the order in which they arrived.
    exchange.atNs = NowNs();
    const std::map<std::string, std::string> form = emulator::ParseForm(request.body);
    const auto value = [&form](const char *name) {
        const auto found = form.find(name);
        return found == form.end() ? std::string() : found->second;
    };
    exchange.action = value("action");
    // A digest is kept of the key the device sent, while an issued key is kept whole below,
    // because it has to be compared with the registry.
    exchange.keySent = KeyDigest(value("key"));
    // The first request that names a serial number settles it; later ones do not change it.
    if (serial_.empty())
        serial_ = value("serial");
    testkit::Answer answer = service_->Handle(request);
    exchange.status = answer.status;
    Json::Value body;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // The body is examined only if the service labelled it JSON and it parses to an object.
    // Otherwise json stays false, errnoValue stays -1 and issued stays empty. The type checks
    // guard the conversions that follow.
    if (answer.contentType == "application/json" &&
        reader->parse(answer.body.data(), answer.body.data() + answer.body.size(), &body, &errors) &&
        body.isObject()) {
        exchange.json = true;
        if (body.isMember("errno") && body["errno"].isInt())
            exchange.errnoValue = body["errno"].asInt();
        if (body.isMember("key") && body["key"].isString())
            exchange.issued = body["key"].asString();
    }
    // A key in an answer does not prove a change, so the registry is asked whether it is now the
    // device's. The change carries the time the request was taken up, which is not later than the
    // moment the key took effect.
    if (!exchange.issued.empty() && registry_->IsCurrentKey(value("serial"), exchange.issued)) {
        exchange.committed = true;
        changes_.push_back({exchange.atNs, exchange.issued});
    }
    // An answer that is withheld or closed has another action, and the device did not get it even
    // though the service may have acted on the request.
    exchange.delivered = answer.action == testkit::Answer::Action::Answer;
    // At 4 bytes every 10 ms, a body of 200 bytes goes out in 50 pieces and takes about half a
    // second.
    if (transfer_ == Transfer::kTrickle) {
        answer.chunkBytes = 4;
        answer.chunkDelayMs = 10;
    } else if (transfer_ == Transfer::kReset) {
        // A cut after 3 bytes leaves delivered false but does not touch committed: a registration
        // can have changed the key at the server while the device never read it.
        answer.resetAfterBytes = 3;
        exchange.delivered = false;
    }
    history_.push_back(exchange);
    return answer;
}

}  // namespace kova::soak
