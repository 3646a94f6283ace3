// SPDX-License-Identifier: MIT
// The emulator's devices and their current API keys, optionally kept in a state file that survives restarts.
#include "emulator/device_registry.h"

#include <fcntl.h>
#include <json/json.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "testkit/json_text.h"
#include "testkit/log_line.h"

namespace kova::emulator {
namespace {

// Hands out, checks and revokes one API key per device serial, all behind one reader-writer lock.
// The constructor fills devices_ through Load; from then on Issue and Revoke each build a changed
// copy of the map, pass it to Save and swap it in only when Save succeeds. Memory therefore does
// not run ahead of the state file, and a failed write leaves the old keys in force. IsCurrentKey
// and Describe take the lock shared, so they wait while a change is being written.
constexpr size_t kKeyBytes = 20;
// Save writes this number and Load refuses a file with another, so a change to the members of the
// file needs a new value here.
constexpr int kStateFormat = 1;
constexpr char kHexDigits[] = "0123456789abcdef";

// Shows the first four characters and an ellipsis for a key of at least 12 characters, and the
// ellipsis alone for a shorter one, which four characters would give away too much of. A device
// without a key yields an empty string, so the list still tells the two apart.
std::string Masked(const std::string &key) {
    if (key.empty()) {
        return "";
    }
    return key.substr(0, key.size() >= 12 ? 4 : 0) + "\xE2\x80\xA6";
}

std::string Errno(const std::string &what) { return what + ": " + std::strerror(errno); }

// Loops because write may take only part of the data: after 4096 of 5000 bytes the next call
// starts at offset 4096. On false, errno still holds the cause for the caller's message.
bool WriteAll(int fd, const std::string &data) {
    size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

// The directory Save must flush after the rename: "state.json" gives ".", "/state.json" gives "/",
// and "/tmp/a/state.json" gives "/tmp/a".
std::string DirectoryOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Each byte becomes two digits, high half first, so 0x3F reads "3f" and the text is twice count
// long. Throws when OpenSSL has no randomness to give, rather than return a guessable value.
std::string RandomHex(size_t count) {
    std::vector<unsigned char> bytes(count);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("no random bytes");
    }
    std::string text;
    for (const unsigned char byte : bytes) {
        text += kHexDigits[byte >> 4];
        text += kHexDigits[byte & 0x0F];
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return text;
}

std::string NewApiKey() { return RandomHex(kKeyBytes); }

DeviceRegistry::DeviceRegistry(std::string statePath) : statePath_(std::move(statePath)) {
    if (!statePath_.empty()) {
        Load();
    }
}

// Runs only from the constructor, before another thread can know the object, and so takes no lock.
// A throw here ends the construction, which also discards the devices read up to then.
void DeviceRegistry::Load() {
    struct stat status {};
    if (::stat(statePath_.c_str(), &status) != 0) {
        // Only a missing file counts as an empty registry. If another error did too, the next Save
        // would replace a file whose devices were not read.
        if (errno == ENOENT) {
            return;  // the first start: the file comes with the first change
        }
        throw std::runtime_error(Errno("cannot read the state file " + statePath_));
    }
    std::ifstream file(statePath_, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot open the state file " + statePath_);
    }
    std::ostringstream text;
    text << file.rdbuf();
    const auto bad = [this](const std::string &why) {
        return std::runtime_error("the state file " + statePath_ + " is not one this emulator wrote: " + why);
    };
    Json::Value root;
    try {
        root = testkit::ParseStrictJson(text.str());
    } catch (const std::invalid_argument &error) {
        throw bad(error.what());
    }
    // The order matters: asInt is reached only once isInt holds, and members are looked up only in
    // an object.
    if (!root.isObject() || !root["format"].isInt() || root["format"].asInt() != kStateFormat ||
        !root["devices"].isObject()) {
        throw bad("no format " + std::to_string(kStateFormat) + " with devices");
    }
    const Json::Value &devices = root["devices"];
    for (const std::string &serial : devices.getMemberNames()) {
        const Json::Value &item = devices[serial];
        // Tested before the conversions below, so that a hand-edited file with a negative count or
        // a numeric key is refused with the serial named. An empty key is accepted: that is how a
        // revoked device is stored.
        if (!item.isObject() || !item["key"].isString() || !item["model"].isString() || !item["mac"].isString() ||
            !item["registrations"].isUInt64() || !item["revocations"].isUInt64()) {
            throw bad("the device " + serial + " lacks a member or has one of the wrong type");
        }
        Device device;
        device.key = item["key"].asString();
        device.model = item["model"].asString();
        device.mac = item["mac"].asString();
        device.registrations = item["registrations"].asUInt64();
        device.revocations = item["revocations"].asUInt64();
        devices_.emplace(serial, std::move(device));
    }
}

// Takes the map to write as a parameter because callers save a candidate before it becomes
// devices_. They hold the lock exclusively, which keeps two saves from overtaking each other. In
// memory-only mode it succeeds at once.
bool DeviceRegistry::Save(const Devices &devices, std::string &error) const {
    if (statePath_.empty()) {
        return true;
    }
    Json::Value root(Json::objectValue);
    root["format"] = kStateFormat;
    Json::Value &list = root["devices"] = Json::Value(Json::objectValue);
    for (const auto &[serial, device] : devices) {
        Json::Value item(Json::objectValue);
        item["key"] = device.key;
        item["model"] = device.model;
        item["mac"] = device.mac;
        item["registrations"] = device.registrations;
        item["revocations"] = device.revocations;
        list[serial] = item;
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    const std::string text = Json::writeString(writer, root) + "\n";

    // A reader, or a crash halfway, sees the old file or the new one, never a
    // mix; the keys in it are secrets, hence 0600 from the start.
    std::vector<char> temporary(statePath_.begin(), statePath_.end());
    // mkostemp overwrites the six X in place, hence a writable buffer with its own terminator. The
    // name extends the state file's path, so both lie in one directory and the rename does not
    // cross file systems.
    const std::string suffix = ".XXXXXX";
    temporary.insert(temporary.end(), suffix.begin(), suffix.end());
    temporary.push_back('\0');
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = Errno("cannot create a temporary file beside " + statePath_);
        return false;
    }
    // Records errno first, since close and unlink may overwrite it. Good only while fd is open;
    // the steps from close onward clean up by themselves so as not to close it twice.
    const auto fail = [&](const std::string &what) {
        error = Errno(what);
        ::close(fd);
        ::unlink(temporary.data());
        return false;
    };
    if (::fchmod(fd, 0600) != 0) {
        return fail("cannot set the mode of " + std::string(temporary.data()));
    }
    if (!WriteAll(fd, text)) {
        return fail("cannot write " + std::string(temporary.data()));
    }
    // Flushed before the rename; otherwise a crash could leave the new name pointing at data that
    // had not reached the disk.
    if (::fsync(fd) != 0) {
        return fail("cannot flush " + std::string(temporary.data()));
    }
    if (::close(fd) != 0) {
        error = Errno("cannot close " + std::string(temporary.data()));
        ::unlink(temporary.data());
        return false;
    }
    if (::rename(temporary.data(), statePath_.c_str()) != 0) {
        error = Errno("cannot rename the state file into " + statePath_);
        ::unlink(temporary.data());
        return false;
    }
    // The rename itself lives in the directory.
    const int directory = ::open(DirectoryOf(statePath_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new file is already in place, so reporting a failure here would make the
    // caller keep the old map in memory while the file holds the new one.
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return true;
}

std::optional<std::string> DeviceRegistry::Issue(const std::string &serial, const std::string &model,
                                                 const std::string &mac, std::string &error) {
    // Made before the lock is taken, so a failure of the random source throws with nothing changed
    // and other threads are not held up.
    const std::string key = NewApiKey();
    std::unique_lock<std::shared_mutex> lock(mutex_);
    Devices changed = devices_;
    // Creates the entry with zero counts for an unknown serial. A known one keeps its counts: a
    // second registration goes from 1 to 2, and earlier revocations stay.
    Device &device = changed[serial];
    device.key = key;
    device.model = model;
    device.mac = mac;
    ++device.registrations;
    if (!Save(changed, error)) {
        return std::nullopt;
    }
    devices_ = std::move(changed);
    return key;
}

bool DeviceRegistry::IsCurrentKey(const std::string &serial, const std::string &key) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    const auto found = devices_.find(serial);
    // The empty-key test keeps an empty key from matching a revoked device, and the length test
    // keeps the comparison below within both strings.
    if (found == devices_.end() || found->second.key.empty() || key.size() != found->second.key.size()) {
        return false;
    }
    // Takes the same time wherever the first difference lies, so response times do not reveal how
    // much of a guess was right.
    return CRYPTO_memcmp(key.data(), found->second.key.data(), key.size()) == 0;
}

// An unknown serial and a device already without a key both give kNoKey, so revoking twice counts
// once and writes the file once.
DeviceRegistry::RevokeResult DeviceRegistry::Revoke(const std::string &serial, std::string &error) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    const auto found = devices_.find(serial);
    if (found == devices_.end() || found->second.key.empty()) {
        return RevokeResult::kNoKey;
    }
    Devices changed = devices_;
    Device &device = changed[serial];
    // The entry stays, with its model, MAC and counts, so that the list still shows the device and
    // a later Issue continues its counts.
    device.key.clear();
    ++device.revocations;
    if (!Save(changed, error)) {
        return RevokeResult::kNotSaved;
    }
    devices_ = std::move(changed);
    return RevokeResult::kRevoked;
}

// Lists devices in order of serial, as the map keeps them. The result is a copy, which the caller
// may use after the lock is released.
Json::Value DeviceRegistry::Describe() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    Json::Value list(Json::arrayValue);
    for (const auto &[serial, device] : devices_) {
        Json::Value item(Json::objectValue);
        item["serial"] = testkit::EscapeControl(serial);
        item["key"] = Masked(device.key);
        item["model"] = testkit::EscapeControl(device.model);
        item["mac"] = testkit::EscapeControl(device.mac);
        item["registrations"] = device.registrations;
        item["revocations"] = device.revocations;
        list.append(item);
    }
    return list;
}

}  // namespace kova::emulator
