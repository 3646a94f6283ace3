// SPDX-License-Identifier: MIT
// The servers' log lines on stderr: one write a line, with control characters escaped.
#include "testkit/log_line.h"

#include <cstdio>

namespace kova::testkit {
namespace {

std::string gLogName = "server";

}  // namespace

void SetLogName(const std::string &name) { gLogName = name; }

std::string EscapeControl(const std::string &text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto code = static_cast<unsigned char>(c);
        if (code < 0x20 || code == 0x7f || c == '\\') {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", code);
            escaped += hex;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

void LogLine(const std::string &line) {
    const std::string text = gLogName + ": " + EscapeControl(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace kova::testkit
