// SPDX-License-Identifier: MIT
// Judges the host the library sends to: the configured setting, a --host text, and how libcurl reads it.
#ifndef KOVA_TOOLS_KOVACLOUD_HOST_SETTING_H
#define KOVA_TOOLS_KOVACLOUD_HOST_SETTING_H

#include <optional>
#include <string>
#include <utility>

#include "check_step.h"
#include "settings.h"

namespace kovacloud {

// The host the library sends to, and whether the configuration chose it.
std::pair<std::string, bool> ApiHostOf(const kova::Settings &settings);

// The host setting as the library reads it.
Step CheckHostSetting(const kova::Settings &settings);

// What is wrong with a host text as the library uses it (the host part of
// "https://HOST/api.php"), with what to write instead in the configuration
// or, fromOption, in send's --host; nullopt when nothing.
std::optional<Step> HostTextProblem(const std::string &host, const kova::Settings &settings, bool fromOption);

// The host and port of a host text as libcurl reads the URL, for messages;
// the text itself when libcurl cannot read it.
struct Endpoint {
    std::string host;
    std::string text;  // host:port
};
Endpoint EndpointOf(const std::string &hostText);

}  // namespace kovacloud

#endif  // KOVA_TOOLS_KOVACLOUD_HOST_SETTING_H
