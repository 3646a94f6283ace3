// SPDX-License-Identifier: MIT
// The emulator's API service on a loopback HTTPS port for the soak, with the server's history of every episode:
// what was asked, what was answered, which keys were issued and which key was the device's at each moment.
#ifndef KOVA_TESTS_SOAK_SOAK_SERVER_H
#define KOVA_TESTS_SOAK_SOAK_SERVER_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/api_service.h"
#include "emulator/device_registry.h"
#include "testkit/https_server.h"

namespace kova::soak {

// One request as the server handled it.
struct Exchange {
    std::int64_t atNs = 0;
    std::string action;      // "register", "validate" or another
    std::string keySent;     // the "key" parameter (digest; "-" when none)
    int status = 200;        // as answered
    bool json = false;       // the body is the service's own JSON
    int errnoValue = -1;     // its "errno", -1 when none
    std::string issued;      // a "key" in the answer (the whole key: it stays in this process)
    bool committed = false;  // the issued key became the device's
    bool delivered = true;   // answered in full, neither cut nor withheld
};

// A change of the device's key at the server: by a registration, a
// revocation (key empty) or a new key issued on the server's own.
struct KeyChange {
    std::int64_t atNs = 0;
    std::string key;
};

// How the transfer of the next answers misbehaves, beyond the emulator's faults.
enum class Transfer { kNormal, kTrickle, kReset };

class SoakServer {
public:
    SoakServer(const std::string &certFile, const std::string &keyFile);
    ~SoakServer();
    SoakServer(const SoakServer &) = delete;
    SoakServer &operator=(const SoakServer &) = delete;

    int port() const { return port_; }

    // A fresh device registry and history for an episode.
    void BeginEpisode();
    // The device's serial number, as its requests name it (empty before the first).
    std::string Serial();

    // The emulator's fault grammar ("status=500", "not-json", "no-answer", ..., "none").
    void SetFault(const std::string &fault);
    void SetTransfer(Transfer transfer);
    // Takes the device's key away; false when it had none.
    bool Revoke(const std::string &serial);
    // Gives the device a new key on the server's own, as after a registration
    // elsewhere; the key is never sent to the device.
    std::string IssueNewKey(const std::string &serial);

    std::vector<Exchange> History();
    std::vector<KeyChange> KeyChanges();

private:
    testkit::Answer Handle(const testkit::HttpRequest &request);

    std::mutex mutex_;
    std::unique_ptr<emulator::DeviceRegistry> registry_;
    std::unique_ptr<emulator::ApiService> service_;
    std::vector<Exchange> history_;
    std::vector<KeyChange> changes_;
    std::string serial_;
    Transfer transfer_ = Transfer::kNormal;
    testkit::StopEvent stop_;
    std::unique_ptr<testkit::HttpsServer> https_;
    int port_ = 0;
};

}  // namespace kova::soak

#endif  // KOVA_TESTS_SOAK_SOAK_SERVER_H
