// SPDX-License-Identifier: MIT
// The servers' log lines on stderr: one write a line, with control characters escaped.
#include "testkit/log_line.h"

#include <cstdio>

#include "printable_text.h"

namespace kova::testkit {
namespace {

std::string gLogName = "server";

}  // namespace

void SetLogName(const std::string &name) { gLogName = name; }

std::string EscapeControl(const std::string &text) { return kova::PrintableText(text, kova::kEscapeBackslash); }

void LogLine(const std::string &line) {
    const std::string text = gLogName + ": " + EscapeControl(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace kova::testkit
