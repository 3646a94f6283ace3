// SPDX-License-Identifier: MIT
// The read of the stored API key, inside a run-as-root scope.
#include "api_key.h"
#include "kovacore.h"
#include "run_as.h"
#include "settings.h"

namespace kova {

int ReadStoredKey(const Settings &settings, char *key, const char *sourceName, int sourceLine) {
    int read = -1;
    {
        RunAsGuard scope(0, 0, sourceName, sourceLine, kRunAsScopeName);
        if (scope.entered()) {
            read = HLIBCFileGetKeyValue(settings.keyFile.c_str(), kKeyEntryName, key,
                                        static_cast<int>(kKeyBufferSize), 0);
        }
    }
    key[kKeyBufferSize - 1] = '\0';
    return read;
}

}  // namespace kova
