// SPDX-License-Identifier: MIT
// Reads the device's identity for an exchange, and chooses the API authentication host.
#include "device_identity.h"

#include <cstring>

#include "hovtoken.h"
#include "kovacore.h"
#include "kovasdk.h"

namespace kova {

IdentityGap ReadDeviceIdentity(const Settings &settings, DeviceIdentity &identity) {
    if (GetToken(identity.serial, static_cast<int>(sizeof(identity.serial)), identity.token,
                 static_cast<int>(sizeof(identity.token))) < 0) {
        return IdentityGap::kSerial;
    }
    if (KOVAHovinfoCloudServiceGetMacAddress(identity.mac, static_cast<int>(sizeof(identity.mac))) < 0) {
        return IdentityGap::kMac;
    }
    // The platform fills at most size - 1 bytes; keep every text terminated.
    identity.serial[kDeviceFieldSize - 1] = identity.token[kDeviceFieldSize - 1] =
        identity.mac[kDeviceFieldSize - 1] = '\0';
    const int read = HLIBCFileGetKeyValue(settings.modelConfigFile.c_str(), kModelNameEntry, identity.model,
                                          static_cast<int>(sizeof(identity.model)), 0);
    identity.model[kDeviceFieldSize - 1] = '\0';
    if (read < 0) {
        return IdentityGap::kModelUnreadable;
    }
    if (read == 0) {
        return IdentityGap::kModelMissing;
    }
    return identity.model[0] == '\0' ? IdentityGap::kModelEmpty : IdentityGap::kNone;
}

bool ChooseApiHost(const Settings &settings, char *host) {
    // The configured value is the host part of the address, as it stands.
    const bool configured = HLIBCFileGetKeyValue(settings.hostConfigFile.c_str(), kHostEntry, host,
                                                 static_cast<int>(kHostSize), 0) > 0;
    if (!configured) {
        std::memset(host, 0, kHostSize);
        settings.defaultApiHost.copy(host, kHostSize - 1);
    }
    host[kHostSize - 1] = '\0';
    return configured;
}

}  // namespace kova
