// SPDX-License-Identifier: MIT
// The choice of the API authentication host.
#include "device_identity.h"

#include <cstring>

#include "kovacore.h"

namespace kova {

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
