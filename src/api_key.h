// SPDX-License-Identifier: MIT
// Pieces shared by the API key operations.
#ifndef KOVA_SRC_API_KEY_H
#define KOVA_SRC_API_KEY_H

#include <json/value.h>
#include <openssl/crypto.h>

#include <cstddef>

namespace kova {

// The caller's key buffer, terminating NUL included.
inline constexpr size_t kKeyBufferSize = 1024;
inline constexpr char kKeyEntryName[] = "key";
inline constexpr char kKeyLineFormat[] = "%s=\"%s\"\n";
// The removal's argument that removes the key without validating it first.
inline constexpr int kForceRemoval = 1;

struct Settings;

// A key buffer that is wiped when it goes out of scope, so that no copy of
// the key stays behind on the stack.
class ScopedKeyBuffer {
public:
    ScopedKeyBuffer() = default;
    ~ScopedKeyBuffer() { OPENSSL_cleanse(data, sizeof(data)); }
    ScopedKeyBuffer(const ScopedKeyBuffer &) = delete;
    ScopedKeyBuffer &operator=(const ScopedKeyBuffer &) = delete;

    char data[kKeyBufferSize] = {};
};

// One exchange with the API authentication server: sends action ("validate"
// or "register") with the device's identity and, when not empty, key; on
// status 200 with a JSON body, parses it into value and returns 0 leaving
// gErrorCode alone. Otherwise sets gErrorCode (1, 2, 3, 4 or 255) and
// returns -1.
int CloudApiRequest(Json::Value &value, const char *key, const char *action);

// Reads the stored key from the settings' key file into key (kKeyBufferSize
// bytes, always terminated) inside a run-as-root scope whose log lines name
// sourceName and sourceLine. Returns the platform read's result, -1 when the
// scope could not be entered.
int ReadStoredKey(const Settings &settings, char *key, const char *sourceName, int sourceLine);

}  // namespace kova

#endif  // KOVA_SRC_API_KEY_H
