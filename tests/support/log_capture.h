// SPDX-License-Identifier: MIT
// Captures every syslog line a test program writes, so tests can assert on the library's diagnostics.
//
// log_capture.cpp defines syslog, vsyslog (and their _chk forms), openlog and
// closelog for the whole test program: nothing reaches the machine's log. Set
// KOVA_TEST_SYSLOG_ECHO in the environment to see the lines on stderr.
#ifndef KOVA_TESTS_SUPPORT_LOG_CAPTURE_H
#define KOVA_TESTS_SUPPORT_LOG_CAPTURE_H

#include <cstddef>
#include <string>
#include <vector>

namespace kova::test {

// One syslog call. The library's lines read "source:line message"; for a line
// of another form source is empty, line is 0 and message is the whole text.
struct LogLine {
    int priority = 0;
    std::string text;     // the formatted line
    std::string source;   // before the first ':'
    std::string message;  // after "source:line "
    std::string format;   // the format string as passed
    int line = 0;
};

// The store is process-wide and shared by all threads; a LogCapture is a view
// of it. Lines are recorded whether or not a LogCapture exists.
class LogCapture {
public:
    LogCapture();  // clears the lines and the openlog/closelog counts
    ~LogCapture() = default;
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogLine> Lines() const;
    std::vector<std::string> Messages() const;
    std::size_t Count() const;
    void Clear();

    // Lines whose source is exactly source.
    std::vector<LogLine> LinesFrom(const std::string &source) const;

    // A line with exactly this priority, source and message.
    bool Has(int priority, const std::string &source, const std::string &message) const;
    // A line with exactly this message, whatever its priority and source.
    bool HasMessage(const std::string &message) const;
    // A line whose formatted text contains fragment.
    bool Contains(const std::string &fragment) const;

    // Every line as "[priority] text", one a line, for failure output.
    std::string Dump() const;

    // Calls since this capture began (or since Clear).
    int OpenlogCalls() const;
    int CloselogCalls() const;
};

}  // namespace kova::test

#endif  // KOVA_TESTS_SUPPORT_LOG_CAPTURE_H
