// SPDX-License-Identifier: MIT
// Judges the device's identity from the library's reader and the platform.
#include "identity_check.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common.h"
#include "device_identity.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "kovasdk.h"

namespace kovacloud {
namespace {

std::string IdentityAction(const kova::Settings &settings, kova::IdentityGap gap) {
    const std::string &file = settings.modelConfigFile;
    switch (gap) {
        case kova::IdentityGap::kModelUnreadable:
            return "make " + file + " a readable key=value file";
        case kova::IdentityGap::kModelMissing:
            return "add a line " + std::string(kova::kModelNameEntry) + "=\"MODEL\" to " + file;
        case kova::IdentityGap::kModelEmpty:
            return "give " + std::string(kova::kModelNameEntry) + " in " + file + " the model's name";
        default:
            break;
    }
    return "";
}

// The gap in words, for the model name.
Step ModelStep(const kova::Settings &settings, kova::IdentityGap gap, const char *model) {
    const std::string &file = settings.modelConfigFile;
    const std::string where = std::string(kova::kModelNameEntry) + " in " + file;
    switch (gap) {
        case kova::IdentityGap::kModelUnreadable: {
            struct stat info {};
            if (::stat(file.c_str(), &info) != 0) {
                const std::string error = std::strerror(errno);
                return Fail(file + ": " + error, "the model name is missing: " + file + " cannot be read",
                            "create " + file + " with a line " + kova::kModelNameEntry + "=\"MODEL\"");
            }
            return Fail(file + " unreadable, " + PlatformRecord(), "the model name cannot be read from " + file,
                        IdentityAction(settings, gap));
        }
        case kova::IdentityGap::kModelMissing:
            return Fail("no " + where, "the model name is missing: " + file + " has no " + kova::kModelNameEntry,
                        IdentityAction(settings, gap));
        case kova::IdentityGap::kModelEmpty:
            return Fail(where + " is empty",
                        "the model name is empty: " + file + " has " + kova::kModelNameEntry + "=\"\"",
                        IdentityAction(settings, gap));
        default:
            break;
    }
    return Ok(std::string(model) + " (" + where + ")");
}

Step SerialFailure() {
    return Fail("none, " + PlatformRecord(), "the platform finds no serial number: HLIBGetSerialNumber failed",
                "give the device its serial number in the platform's serial source");
}

Step MacFailure() {
    return Fail("none, " + PlatformRecord(),
                "the platform finds no MAC address: no network interface other than lo has one",
                "bring up the device's network interface");
}

}  // namespace

Step CheckModel(const kova::Settings &settings) {
    kova::DeviceIdentity identity;
    const kova::IdentityGap gap = kova::ReadDeviceIdentity(settings, identity);
    if (gap == kova::IdentityGap::kSerial || gap == kova::IdentityGap::kMac) {
        // The reader stops before the model: read it as the reader would.
        char model[kova::kDeviceFieldSize] = {};
        const int read = HLIBCFileGetKeyValue(settings.modelConfigFile.c_str(), kova::kModelNameEntry, model,
                                              static_cast<int>(sizeof(model)), 0);
        model[sizeof(model) - 1] = '\0';
        const kova::IdentityGap modelGap = read < 0           ? kova::IdentityGap::kModelUnreadable
                                           : read == 0        ? kova::IdentityGap::kModelMissing
                                           : model[0] == '\0' ? kova::IdentityGap::kModelEmpty
                                                              : kova::IdentityGap::kNone;
        return ModelStep(settings, modelGap, model);
    }
    return ModelStep(settings, gap, identity.model);
}

Step CheckSerial() {
    char serial[kova::kDeviceFieldSize] = {};
    char token[kova::kDeviceFieldSize] = {};
    if (KOVACloudServiceHovtokenGetToken(serial, sizeof(serial), token, sizeof(token)) < 0) {
        return SerialFailure();
    }
    if (serial[0] == '\0') {
        return Fail("empty", "the platform's serial number is empty, and the library sends no form without one",
                    "give the device its serial number in the platform's serial source");
    }
    return Ok(std::string(serial) + " (from the platform's HLIBGetSerialNumber)");
}

Step CheckMac() {
    char mac[kova::kDeviceFieldSize] = {};
    if (KOVAHovinfoCloudServiceGetMacAddress(mac, sizeof(mac)) < 0) {
        return MacFailure();
    }
    if (mac[0] == '\0') {
        return Fail("empty", "the platform's MAC address is empty, and the library sends no form without one",
                    "bring up the device's network interface");
    }
    // Which interface carries it, for the reader's sake.
    std::string interface;
    if (DIR *dir = ::opendir("/sys/class/net")) {
        while (const dirent *entry = ::readdir(dir)) {
            const auto address = entry->d_name[0] != '.'
                                     ? ReadTextFile(std::string("/sys/class/net/") + entry->d_name + "/address")
                                     : std::nullopt;
            if (address && address->substr(0, address->find('\n')) == mac) {
                interface = entry->d_name;
                break;
            }
        }
        ::closedir(dir);
    }
    return Ok(std::string(mac) + (interface.empty() ? "" : " on " + interface));
}

std::optional<Step> IdentityProblem(const kova::Settings &settings) {
    kova::DeviceIdentity identity;
    const kova::IdentityGap gap = kova::ReadDeviceIdentity(settings, identity);
    switch (gap) {
        case kova::IdentityGap::kSerial:
            return SerialFailure();
        case kova::IdentityGap::kMac:
            return MacFailure();
        case kova::IdentityGap::kNone:
            break;
        default:
            return ModelStep(settings, gap, identity.model);
    }
    for (const Step &step : {CheckSerial(), CheckMac()}) {
        if (step.verdict == Verdict::kFail) {
            return step;
        }
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> DeviceForm(const kova::Settings &settings,
                                                            const std::string &action, const std::string &key) {
    kova::DeviceIdentity identity;
    if (kova::ReadDeviceIdentity(settings, identity) != kova::IdentityGap::kNone || identity.serial[0] == '\0' ||
        identity.mac[0] == '\0') {
        return {};
    }
    std::vector<std::pair<std::string, std::string>> form = {
        {kova::kFormAction, action},        {kova::kFormSerial, identity.serial},
        {kova::kFormToken, identity.token}, {kova::kFormModel, identity.model},
        {kova::kFormMac, identity.mac},
    };
    if (!key.empty()) {
        form.emplace_back(kova::kFormKey, key);
    }
    return form;
}

}  // namespace kovacloud
