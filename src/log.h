// SPDX-License-Identifier: MIT
// The library's one log line form: a single syslog call whose format opens
// with "%s:%d " for the operation's source name and the statement's line.
#ifndef KOVA_SRC_LOG_H
#define KOVA_SRC_LOG_H

#include <syslog.h>

#include <string_view>

#include "printable_text.h"
#include "secret_memory.h"

// Each source file defines `static constexpr char kSourceName[]` with its
// operation's name (no directory, no extension) before using KOVA_LOG, so that
// build paths never reach the appliance's log.
//
// KOVA_LOG(priority, "%s:%d message ...", args...) passes kSourceName and
// __LINE__ as the first two arguments after the format. The selector below
// picks a form with or without further arguments (up to eight), which keeps
// the macro within ISO C++17.
#define KOVA_LOG(priority, ...)                                                                  \
    KOVA_LOG_SELECT_(__VA_ARGS__, ARGS, ARGS, ARGS, ARGS, ARGS, ARGS, ARGS, ARGS, PLAIN, unused) \
    (priority, __VA_ARGS__)
#define KOVA_LOG_SELECT_(a1, a2, a3, a4, a5, a6, a7, a8, a9, form, ...) KOVA_LOG_##form##_
#define KOVA_LOG_PLAIN_(priority, format) syslog((priority), format, kSourceName, __LINE__)
#define KOVA_LOG_ARGS_(priority, format, ...) syslog((priority), format, kSourceName, __LINE__, __VA_ARGS__)

namespace kova {

// Priorities as the library passes them to syslog.
inline constexpr int kLogError = LOG_ERR;                     // 3
inline constexpr int kLogDebug = LOG_DEBUG;                   // 7
inline constexpr int kLogAuthError = LOG_AUTH | LOG_ERR;      // 35
inline constexpr int kLogAuthCritical = LOG_AUTH | LOG_CRIT;  // 34

// A text from the platform for a "%s": a platform that recorded no file name
// may hand back NULL, which "%s" must never see.
inline const char *LogText(const char *text) { return text != nullptr ? text : ""; }

// Text that a server chose, for a "%s": its control bytes and broken UTF-8
// written as \xNN (util/printable_text.h), so that it can neither forge a
// log line nor act on the terminal that shows the log. The copy is wiped
// like the answer it came from.
inline WipedString LogPeerText(std::string_view text, unsigned flags = kPrintableLine) {
    return WipedString(PrintableText(text, flags));
}

}  // namespace kova

#endif  // KOVA_SRC_LOG_H
