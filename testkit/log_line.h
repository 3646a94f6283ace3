// SPDX-License-Identifier: MIT
// The servers' log lines on stderr: one write a line, with control characters escaped.
#ifndef KOVA_TESTKIT_LOG_LINE_H
#define KOVA_TESTKIT_LOG_LINE_H

#include <string>

namespace kova::testkit {

// The program name that starts every log line; set once, before any thread starts.
void SetLogName(const std::string &name);

// One line on stderr, "NAME: line", written in one call so that lines of
// parallel connections never interleave. Control bytes, broken UTF-8 and
// the backslash are written as \xNN (EscapeControl), so that text a client
// sent can never start a line of its own.
void LogLine(const std::string &line);

// The line with its control bytes (C1 included), broken UTF-8 and
// backslashes written as \xNN.
std::string EscapeControl(const std::string &text);

}  // namespace kova::testkit

#endif  // KOVA_TESTKIT_LOG_LINE_H
