// SPDX-License-Identifier: MIT
// The reports, the JSON output and the caller's rights shared by the kovacloud commands.
#include "common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/writer.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <memory>

#include "printable_text.h"
#include "secret_memory.h"

namespace kovacloud {

namespace {

// value with every string in it, member names included, escaped as
// PrintableText does; the writer turns the line breaks and tabs kept into
// \n and \t, so the output is valid UTF-8 and inert on a terminal.
Json::Value PrintableJson(const Json::Value &value) {
    if (value.isString()) {
        return kova::PrintableText(value.asString(), kova::kKeepLineBreaks);
    }
    if (value.isArray()) {
        Json::Value out(Json::arrayValue);
        for (const Json::Value &item : value) {
            out.append(PrintableJson(item));
        }
        return out;
    }
    if (value.isObject()) {
        Json::Value out(Json::objectValue);
        for (const std::string &name : value.getMemberNames()) {
            out[kova::PrintableText(name, kova::kKeepLineBreaks)] = PrintableJson(value[name]);
        }
        return out;
    }
    return value;
}

}  // namespace

// Every output line may carry text that a server chose (an errmsg, a body):
// written raw, its control bytes could forge lines or drive the terminal.
void Report(const std::string &text) {
    const kova::WipedString shown(kova::PrintableText(text));
    std::fprintf(stderr, "kovacloud: %s\n", shown.c_str());
}

void Note(const Context &context, const std::string &text) {
    if (!context.options.quiet) {
        Report(text);
    }
}

void PrintLine(const std::string &text) {
    const kova::WipedString shown(kova::PrintableText(text));
    std::printf("%s\n", shown.c_str());
}

void PrintText(const std::string &text) {
    const kova::WipedString shown(kova::PrintableText(text, kova::kKeepLineBreaks));
    std::printf("%s\n", shown.c_str());
}

void PrintData(const char *text) { std::printf("%s\n", text); }

void PrintJson(const Json::Value &value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    const kova::WipedString text(Json::writeString(builder, PrintableJson(value)));
    std::printf("%s\n", text.c_str());
}

std::optional<std::string> ReadTextFile(const std::string &path, size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char chunk[4096];
    bool failed = false;
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (failed) {
        return std::nullopt;
    }
    text.resize(std::min(text.size(), limit));
    return text;
}

bool CanBecomeRoot() {
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    if (getresuid(&real, &effective, &saved) != 0) {
        return true;  // unknown: trust the library's answer
    }
    return real == 0 || effective == 0 || saved == 0;
}

KeyFileAccess AccessKeyFile(const kova::Settings &settings) {
    struct stat info {};
    if (::stat(settings.keyFile.c_str(), &info) != 0) {
        // A directory on the way that this caller may not search hides the
        // file: only root can tell whether it is there.
        return errno == EACCES && !CanBecomeRoot() ? KeyFileAccess::kNeedsRoot : KeyFileAccess::kAbsent;
    }
    // The library reads the key as root only: without root, an existing file
    // counts as unreadable, whatever its mode.
    return CanBecomeRoot() ? KeyFileAccess::kReadable : KeyFileAccess::kNeedsRoot;
}

std::string NeedsRootCause(const kova::Settings &settings) {
    struct stat info {};
    const bool exists = ::stat(settings.keyFile.c_str(), &info) == 0;
    const std::string state = exists            ? " exists, but"
                              : errno == EACCES ? " may exist (its directory is closed to this process), and"
                                                : " is absent, and";
    return "the key file " + settings.keyFile + state +
           " the library reads and changes it as root, which this process cannot become";
}

std::string NeedsRootText(const kova::Settings &settings) {
    return NeedsRootCause(settings) + ": " + kNeedsRootAction;
}

bool RegistrationNeedsRoot(const Context &context) {
    if (CanBecomeRoot()) {
        return false;
    }
    Report(NeedsRootText(context.settings) +
           "; a key registered now could never be read back, so nothing was sent");
    return true;
}

}  // namespace kovacloud
