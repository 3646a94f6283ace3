// SPDX-License-Identifier: MIT
// The one exchange of the key life cycle with the API authentication server.
#ifndef KOVA_SRC_API_EXCHANGE_H
#define KOVA_SRC_API_EXCHANGE_H

#include <json/value.h>

namespace kova {

// One exchange with the API authentication server: sends action ("validate"
// or "register") with the device's identity and, when not empty, key; on
// status 200 with a JSON body, parses it into value and returns 0 leaving
// gErrorCode alone. Otherwise sets gErrorCode (1, 2, 3, 4 or 255) and
// returns -1.
int CloudApiRequest(Json::Value &value, const char *key, const char *action);

// CloudApiRequest behind a barrier: running out of memory ends it with -1
// and CLOUD_ERR_UNKNOWN, a failure without a more specific reason.
int ExchangeOrUnknown(Json::Value &value, const char *key, const char *action);

}  // namespace kova

#endif  // KOVA_SRC_API_EXCHANGE_H
