// SPDX-License-Identifier: MIT
// The emulator's devices and their current API keys, optionally kept in a state file that survives restarts.
#ifndef KOVA_TOOLS_EMULATOR_DEVICE_REGISTRY_H
#define KOVA_TOOLS_EMULATOR_DEVICE_REGISTRY_H

#include <json/value.h>

#include <cstddef>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

namespace kova::emulator {

// count random bytes as lowercase hex.
std::string RandomHex(size_t count);

// A fresh random API key: 40 lowercase hex characters.
std::string NewApiKey();

class DeviceRegistry {
public:
    // With an empty statePath the registry lives in memory only. Otherwise the
    // file is read when it exists (std::runtime_error when it cannot be read or
    // is not a state file) and rewritten after every change.
    explicit DeviceRegistry(std::string statePath);

    // Gives the device a new key in place of any earlier one and returns it.
    // Nothing changes when the state cannot be saved: then error says why.
    std::optional<std::string> Issue(const std::string &serial, const std::string &model, const std::string &mac,
                                     std::string &error);

    // True only for the device's current key.
    bool IsCurrentKey(const std::string &serial, const std::string &key) const;

    enum class RevokeResult { kRevoked, kNoKey, kNotSaved };
    // Takes the device's key away, so that validation rejects it.
    RevokeResult Revoke(const std::string &serial, std::string &error);

    // Every device with its key masked, for the control port. What a client
    // chose (serial, model, MAC) is escaped as the log lines escape it, so
    // that the list is valid UTF-8 and inert on a terminal.
    Json::Value Describe() const;

private:
    struct Device {
        std::string key;  // empty: none issued, or revoked
        std::string model;
        std::string mac;
        Json::UInt64 registrations = 0;
        Json::UInt64 revocations = 0;
    };
    using Devices = std::map<std::string, Device>;

    void Load();
    // Writes devices to the state file atomically (a temporary file with mode
    // 0600, flushed, then renamed over it); false with error on failure.
    bool Save(const Devices &devices, std::string &error) const;

    const std::string statePath_;
    mutable std::shared_mutex mutex_;
    Devices devices_;
};

}  // namespace kova::emulator

#endif  // KOVA_TOOLS_EMULATOR_DEVICE_REGISTRY_H
