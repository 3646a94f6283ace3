// SPDX-License-Identifier: MIT
// What the device sends to the API authentication server to prove who it is, and where each piece comes from.
#ifndef KOVA_SRC_DEVICE_IDENTITY_H
#define KOVA_SRC_DEVICE_IDENTITY_H

#include <cstddef>

#include "settings.h"

namespace kova {

// Buffers of one exchange: each device text, and the host.
inline constexpr size_t kDeviceFieldSize = 2048;
inline constexpr size_t kHostSize = 1024;

// Entries of the configuration files (Settings::modelConfigFile and
// Settings::hostConfigFile).
inline constexpr char kModelNameEntry[] = "upnpmodelname";
inline constexpr char kHostEntry[] = "cloudservice_apiauth_url";

inline constexpr char kApiPath[] = "api.php";

// Names of the form's parameters.
inline constexpr char kFormAction[] = "action";
inline constexpr char kFormSerial[] = "serial";
inline constexpr char kFormToken[] = "token";
inline constexpr char kFormModel[] = "model";
inline constexpr char kFormMac[] = "mac";
inline constexpr char kFormKey[] = "key";

// The parameters every form carries, in the order its body begins with; the
// transport refuses a form without one of them.
inline constexpr const char *kRequiredFormNames[] = {kFormAction, kFormSerial, kFormToken, kFormModel, kFormMac};

// What the device proves itself with, each as the platform and the
// configuration give it; every text is terminated.
struct DeviceIdentity {
    char serial[kDeviceFieldSize] = {};
    char token[kDeviceFieldSize] = {};
    char mac[kDeviceFieldSize] = {};
    char model[kDeviceFieldSize] = {};
};

// The first piece of the identity that could not be had.
enum class IdentityGap {
    kNone,             // every piece was read; a serial number or MAC address may still be empty
    kSerial,           // the platform gave no serial number, so no device token either
    kMac,              // the platform gave no MAC address
    kModelUnreadable,  // the model file cannot be read
    kModelMissing,     // the model file has no kModelNameEntry
    kModelEmpty,       // the entry is there with an empty value
};

// Reads the serial number with its token, the MAC address and the model name,
// in this order, and stops at the first that is missing. Logs nothing: the
// caller says what the gap means to it.
IdentityGap ReadDeviceIdentity(const Settings &settings, DeviceIdentity &identity);

// Fills host (kHostSize bytes, always terminated) with the host part of the
// server's address: the configured override, else the default host. Returns
// true when the override was used.
bool ChooseApiHost(const Settings &settings, char *host);

}  // namespace kova

#endif  // KOVA_SRC_DEVICE_IDENTITY_H
