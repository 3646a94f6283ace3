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

// Reads the stored key from the settings' key file into key (kKeyBufferSize
// bytes, always terminated) inside a run-as-root scope whose log lines name
// sourceName and sourceLine. Returns the platform read's result, -1 when the
// scope could not be entered.
int ReadStoredKey(const Settings &settings, char *key, const char *sourceName, int sourceLine);

// Logs the answer's "errmsg" at error priority when it has one, in the same
// words after a "validate" and after a "register" answer. Out of memory it
// logs nothing, and never throws.
void LogErrorMessage(const Json::Value &answer) noexcept;

// The key operations that others call, as their exported functions describe
// them, with the settings of the exported call. The key buffer (kKeyBufferSize
// bytes) is never NULL and comes zeroed; out of memory they throw.
int ValidateApiKey(const Settings &settings, char *key);
int RegisterApiKey(const Settings &settings, char *key);
void RemoveApiKey(const Settings &settings, int force);
// The removal of a key that a validation judged missing or rejected (judged holds it, "" when
// none was stored): the key goes only while the key file, read under the
// key-file lock, still holds that key, else the file stays as it is.
void RemoveJudgedApiKey(const Settings &settings, const char *judged);

}  // namespace kova

#endif  // KOVA_SRC_API_KEY_H
