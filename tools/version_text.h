// SPDX-License-Identifier: MIT
// The text that the project's programs print for --version.
#ifndef KOVA_TOOLS_VERSION_TEXT_H
#define KOVA_TOOLS_VERSION_TEXT_H

#include <string>
#include <string_view>

namespace kovacloud {

// How much of the library's code a program carries. Both programs link the
// internal archive, so neither loads libkovacloudservice.so.
enum class LibraryCode {
    kWhole,       // kovacloud: every operation, and libcurl for the transport
    kTokenCheck,  // the emulator: the device-token function alone
};

// "PROGRAM VERSION" and what it is built on, one a line: the library's code
// it carries, then libcurl's version (for kWhole) and OpenSSL's, as loaded
// at run time.
std::string VersionText(std::string_view program, LibraryCode code);

}  // namespace kovacloud

#endif  // KOVA_TOOLS_VERSION_TEXT_H
