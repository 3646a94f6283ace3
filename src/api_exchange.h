// SPDX-License-Identifier: MIT
// The one exchange of the key life cycle with the API authentication server.
#ifndef KOVA_SRC_API_EXCHANGE_H
#define KOVA_SRC_API_EXCHANGE_H

#include <json/value.h>

#include "settings.h"

namespace kova {

// One exchange with the API authentication server: sends action ("validate"
// or "register") with the device's identity and, when not empty, key; on
// status 200 with a JSON body, parses it into value and returns 0 leaving
// gErrorCode alone. Otherwise sets gErrorCode (1, 2, 3, 4 or 255) and
// returns -1. The files, the host and the certificate store are those of
// settings. Out of memory it throws, leaving gErrorCode to its caller.
int CloudApiRequest(const Settings &settings, Json::Value &value, const char *key, const char *action);

}  // namespace kova

#endif  // KOVA_SRC_API_EXCHANGE_H
