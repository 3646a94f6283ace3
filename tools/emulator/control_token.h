// SPDX-License-Identifier: MIT
// The secret that every request to the emulator's control port must carry, kept in a file only its owner can read.
#ifndef KOVA_TOOLS_EMULATOR_CONTROL_TOKEN_H
#define KOVA_TOOLS_EMULATOR_CONTROL_TOKEN_H

#include <string>

namespace kova::emulator {

// A fresh token: 32 random bytes as lowercase hex.
std::string NewControlToken();

// Checks, without writing, that WriteControlToken can use path: a regular
// file of the caller's, or a new name in an existing directory. Throws
// std::runtime_error saying why not.
void CheckControlTokenPath(const std::string &path);

// Writes the token to path with mode 0600, whatever the umask; refuses a
// link or a file of another user's there. Throws std::runtime_error.
void WriteControlToken(const std::string &path, const std::string &token);

// The token from path, without its line end. Throws std::runtime_error.
std::string ReadControlToken(const std::string &path);

}  // namespace kova::emulator

#endif  // KOVA_TOOLS_EMULATOR_CONTROL_TOKEN_H
