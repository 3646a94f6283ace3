// SPDX-License-Identifier: MIT
// The library's fixed paths, default host and certificate store, in one place.
//
// A daemon that links the library always gets the defaults: nothing exported,
// no environment variable and no file changes them. Only the project's tests
// and tools, which link the internal archive, call SetSettings to point the
// library at a sandbox root, a test CA or a local server.
#ifndef KOVA_SRC_SETTINGS_H
#define KOVA_SRC_SETTINGS_H

#include <memory>
#include <string>

namespace kova {

// The sender's limits: the connection phase, and the whole transfer.
inline constexpr long kConnectTimeoutSeconds = 30;
inline constexpr long kTransferTimeoutSeconds = 30;

struct Settings {
    std::string keyFile = "/etc/application_key.conf";
    std::string modelConfigFile = "/etc.defaults/kovainfo.conf";
    std::string hostConfigFile = "/etc/kovainfo.conf";
    std::string defaultApiHost = KOVA_DEFAULT_API_HOST;
    std::string accountTool = "/usr/kova/bin/veviredar";
    // Certificate authority bundle to verify the server against; empty means
    // the system's default store.
    std::string caFile;
    // Whether the action handler may ask the init system about the
    // remote-access service and stop it. A sandbox root has no services of its
    // own, and must never reach the machine's.
    bool controlServices = true;
    // Hashed certificate authority directory beside the bundle; empty means
    // libcurl's built-in one.
    std::string caDirectory;
    // Limits of one exchange with the server: to connect, and in all.
    long connectTimeoutSeconds = kConnectTimeoutSeconds;
    long transferTimeoutSeconds = kTransferTimeoutSeconds;
};

// The default settings with every file and program path placed under root
// (an absolute directory, without a trailing slash), as on an appliance image
// mounted there.
Settings SettingsUnderRoot(const std::string &root);

// The settings in force. Cheap to call; the snapshot stays valid while held.
std::shared_ptr<const Settings> CurrentSettings();

// Replaces the settings for every later call (tests and tools only).
void SetSettings(Settings settings);

// Puts the defaults back.
void ResetSettings();

}  // namespace kova

#endif  // KOVA_SRC_SETTINGS_H
