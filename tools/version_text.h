// SPDX-License-Identifier: MIT
// The text that the project's programs print for --version.
#ifndef KOVA_TOOLS_VERSION_TEXT_H
#define KOVA_TOOLS_VERSION_TEXT_H

#include <string>
#include <string_view>

namespace kovacloud {

// "PROGRAM VERSION" and the versions it is built on, one a line: the
// library's SONAME, libcurl's and OpenSSL's (as loaded at run time).
std::string VersionText(std::string_view program);

}  // namespace kovacloud

#endif  // KOVA_TOOLS_VERSION_TEXT_H
