// SPDX-License-Identifier: MIT
// Holds the settings snapshot that every operation reads.
#include "settings.h"

#include <mutex>
#include <utility>

namespace kova {
namespace {

std::mutex &SettingsMutex() {
    static std::mutex mutex;
    return mutex;
}

// Starts out holding the defaults, so a reader never finds it null; touch it only with
// SettingsMutex held.
std::shared_ptr<const Settings> &SettingsSlot() {
    static std::shared_ptr<const Settings> slot = std::make_shared<const Settings>();
    return slot;
}

}  // namespace

// Copies the pointer under the lock; a later SetSettings swaps the slot and leaves this snapshot
// unchanged.
std::shared_ptr<const Settings> CurrentSettings() {
    std::lock_guard<std::mutex> guard(SettingsMutex());
    return SettingsSlot();
}

void SetSettings(Settings settings) {
    auto fresh = std::make_shared<const Settings>(std::move(settings));
    std::lock_guard<std::mutex> guard(SettingsMutex());
    SettingsSlot() = std::move(fresh);
}

void ResetSettings() { SetSettings(Settings{}); }

Settings SettingsUnderRoot(const std::string &root) {
    Settings settings;
    // Root "/tmp/box" turns keyFile into "/tmp/box/etc/application_key.conf"; caFile, caDirectory
    // and controlServices keep their defaults, so callers set those themselves.
    for (std::string *path :
         {&settings.keyFile, &settings.modelConfigFile, &settings.hostConfigFile, &settings.accountTool}) {
        *path = root + *path;
    }
    return settings;
}

}  // namespace kova
