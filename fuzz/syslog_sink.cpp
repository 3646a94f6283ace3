// SPDX-License-Identifier: MIT
// Takes the place of libc's syslog family in the fuzzers: lines are formatted, then dropped.
//
// Every line is still formatted in full, so that a log argument that is not
// what its format says (an unterminated text, a bad pointer) is read and
// caught by AddressSanitizer, while nothing reaches the machine's log.
#undef _FORTIFY_SOURCE  // the fortified syslog is an inline wrapper that could not be replaced

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

extern "C" {
void __syslog_chk(int priority, int flag, const char *format, ...);
void __vsyslog_chk(int priority, int flag, const char *format, va_list args);
}

namespace {

void Drop(const char *format, va_list args) {
    if (format == nullptr) {
        return;
    }
    char line[4096];
    std::vsnprintf(line, sizeof(line), format, args);
}

}  // namespace

extern "C" {

void openlog(const char *, int, int) {}

void closelog(void) {}

void vsyslog(int, const char *format, va_list args) { Drop(format, args); }

void syslog(int, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Drop(format, args);
    va_end(args);
}

void __vsyslog_chk(int, int, const char *format, va_list args) { Drop(format, args); }

void __syslog_chk(int, int, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Drop(format, args);
    va_end(args);
}

}  // extern "C"
