// SPDX-License-Identifier: MIT
// Judges the device's identity, each piece from where the library takes it, through the library's own reader.
#ifndef KOVA_TOOLS_KOVACLOUD_IDENTITY_CHECK_H
#define KOVA_TOOLS_KOVACLOUD_IDENTITY_CHECK_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check_step.h"
#include "settings.h"

namespace kovacloud {

Step CheckModel(const kova::Settings &settings);
Step CheckSerial();
Step CheckMac();

// The first missing piece of the device's identity, as the exchange reads it;
// nullopt when the identity is complete and no piece is empty.
std::optional<Step> IdentityProblem(const kova::Settings &settings);

// The form the library would send for action, with the key when known; empty
// when the device's identity is incomplete.
std::vector<std::pair<std::string, std::string>> DeviceForm(const kova::Settings &settings,
                                                            const std::string &action, const std::string &key);

}  // namespace kovacloud

#endif  // KOVA_TOOLS_KOVACLOUD_IDENTITY_CHECK_H
