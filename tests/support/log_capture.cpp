// SPDX-License-Identifier: MIT
// Takes the place of libc's syslog family in every test program and records the lines.
#undef _FORTIFY_SOURCE  // the fortified syslog is an inline wrapper we could not define over

#include "support/log_capture.h"

#include <syslog.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

extern "C" {
// Takes over the C library's syslog entry points and keeps each logged line in one process-wide
// store that tests can query. The four logging functions all end in Record, which formats the
// text, splits off its source and line number and appends the entry under the store's mutex, while
// openlog and closelog only raise counters. LogCapture has no lines of its own: its methods copy
// the store through Lines or search it in place through AnyLine. Creating or clearing one capture
// therefore resets what every other capture sees.
void __syslog_chk(int priority, int flag, const char *format, ...);
void __vsyslog_chk(int priority, int flag, const char *format, va_list args);
}

namespace kova::test {
namespace {

// The one mutex guards the lines and both counters, so Clear resets all three in a single step for
// any other thread.
struct LogStore {
    std::mutex mutex;
    std::vector<LogLine> lines;
    int openlogCalls = 0;
    int closelogCalls = 0;
};

// Never destroyed: threads the library leaves behind may still log during exit.
LogStore &Store() {
    static LogStore *store = new LogStore;
    return *store;
}

// Formats in two passes, measuring first and writing second. vsnprintf uses up the va_list it is
// given, so the measuring pass runs on a copy and args is left intact for the real one.
std::string Format(const char *format, va_list args) {
    if (format == nullptr) {
        return std::string();
    }
    va_list probe;
    va_copy(probe, args);
    const int needed = std::vsnprintf(nullptr, 0, format, probe);
    va_end(probe);
    // A negative result is a formatting error and zero is an empty text; both give an empty
    // string.
    if (needed <= 0) {
        return std::string();
    }
    // The extra byte is for the terminator vsnprintf writes; the resize below drops it again.
    std::string text(static_cast<std::size_t>(needed) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(needed));
    return text;
}

// Finds the "source:line " prefix by walking over the digits after the first colon. For
// "auth.cpp:42 denied" colon is 8 and end stops at 11, so source is "auth.cpp", line is 42 and
// message starts at 12 with "denied".
void Split(LogLine &entry) {
    const std::string &text = entry.text;
    const std::size_t colon = text.find(':');
    std::size_t end = colon == std::string::npos ? colon : colon + 1;
    while (end != std::string::npos && end < text.size() &&
           std::isdigit(static_cast<unsigned char>(text[end])) != 0) {
        ++end;
    }
    // A prefix counts only with a non-empty source, one to nine digits, and then a space or the
    // end of the text. The limit of nine digits keeps the number within a 32-bit int for atoi.
    // ":42 x" and "note: text" both fail and are kept whole.
    const bool parsed = colon != std::string::npos && colon > 0 && end > colon + 1 && end - colon - 1 <= 9 &&
                        (end == text.size() || text[end] == ' ');
    if (!parsed) {
        entry.message = text;
        return;
    }
    entry.source = text.substr(0, colon);
    entry.line = std::atoi(text.substr(colon + 1, end - colon - 1).c_str());
    entry.message = end == text.size() ? std::string() : text.substr(end + 1);
}

// The entry is built and echoed before the lock is taken, so threads wait for each other only
// while a line is appended. Uses up args; the caller still owns its va_end.
void Record(int priority, const char *format, va_list args) {
    LogLine entry;
    entry.priority = priority;
    entry.format = format == nullptr ? std::string() : std::string(format);
    entry.text = Format(format, args);
    Split(entry);
    if (std::getenv("KOVA_TEST_SYSLOG_ECHO") != nullptr) {
        std::fprintf(stderr, "[syslog %d] %s\n", priority, entry.text.c_str());
    }
    LogStore &store = Store();
    std::lock_guard<std::mutex> guard(store.mutex);
    store.lines.push_back(std::move(entry));
}

// Stops at the first match. The predicate runs with the store's mutex held, and that mutex is not
// recursive, so it must neither log nor call a LogCapture method.
template <typename Predicate>
bool AnyLine(Predicate predicate) {
    LogStore &store = Store();
    std::lock_guard<std::mutex> guard(store.mutex);
    for (const LogLine &entry : store.lines) {
        if (predicate(entry)) {
            return true;
        }
    }
    return false;
}

}  // namespace

LogCapture::LogCapture() { Clear(); }

// Returns a copy taken under the lock, so callers can walk it while other threads go on logging.
std::vector<LogLine> LogCapture::Lines() const {
    LogStore &store = Store();
    std::lock_guard<std::mutex> guard(store.mutex);
    return store.lines;
}

std::vector<std::string> LogCapture::Messages() const {
    std::vector<std::string> messages;
    for (const LogLine &entry : Lines()) {
        messages.push_back(entry.message);
    }
    return messages;
}

std::size_t LogCapture::Count() const {
    LogStore &store = Store();
    std::lock_guard<std::mutex> guard(store.mutex);
    return store.lines.size();
}

void LogCapture::Clear() {
    LogStore &store = Store();
    std::lock_guard<std::mutex> guard(store.mutex);
    store.lines.clear();
    store.openlogCalls = 0;
    store.closelogCalls = 0;
}

std::vector<LogLine> LogCapture::LinesFrom(const std::string &source) const {
    std::vector<LogLine> matching;
    // Lines returned a copy, so moving entries out of it leaves the store as it was.
    for (LogLine &entry : Lines()) {
        if (entry.source == source) {
            matching.push_back(std::move(entry));
        }
    }
    return matching;
}

bool LogCapture::Has(int priority, const std::string &source, const std::string &message) const {
    return AnyLine([&](const LogLine &entry) {
        return entry.priority == priority && entry.source == source && entry.message == message;
    });
}

bool LogCapture::HasMessage(const std::string &message) const {
    return AnyLine([&](const LogLine &entry) { return entry.message == message; });
}

bool LogCapture::Contains(const std::string &fragment) const {
    return AnyLine([&](const LogLine &entry) { return entry.text.find(fragment) != std::string::npos; });
}

std::string LogCapture::Dump() const {
    std::ostringstream out;
    const std::vector<LogLine> lines = Lines();
    if (lines.empty()) {
        out << "(no log lines)\n";
    }
    for (const LogLine &entry : lines) {
        out << '[' << entry.priority << "] " << entry.text << '\n';
    }
    return out.str();
}

int LogCapture::OpenlogCalls() const {
    LogStore &store = Store();
    std::lock_guard<std::mutex> guard(store.mutex);
    return store.openlogCalls;
}

int LogCapture::CloselogCalls() const {
    LogStore &store = Store();
    std::lock_guard<std::mutex> guard(store.mutex);
    return store.closelogCalls;
}

}  // namespace kova::test

extern "C" {

void syslog(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    kova::test::Record(priority, format, args);
    va_end(args);
}

void vsyslog(int priority, const char *format, va_list args) { kova::test::Record(priority, format, args); }

// The flag is dropped, so a fortified call is recorded exactly like a plain one.
void __syslog_chk(int priority, int /*flag*/, const char *format, ...) {
    va_list args;
    va_start(args, format);
    kova::test::Record(priority, format, args);
    va_end(args);
}

void __vsyslog_chk(int priority, int /*flag*/, const char *format, va_list args) {
    kova::test::Record(priority, format, args);
}

void openlog(const char * /*ident*/, int /*option*/, int /*facility*/) {
    kova::test::LogStore &store = kova::test::Store();
    std::lock_guard<std::mutex> guard(store.mutex);
    ++store.openlogCalls;
}

void closelog(void) {
    kova::test::LogStore &store = kova::test::Store();
    std::lock_guard<std::mutex> guard(store.mutex);
    ++store.closelogCalls;
}

}  // extern "C"
