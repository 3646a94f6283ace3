// SPDX-License-Identifier: MIT
// What every kovacloud command shares: the exit statuses, the global options and the ways to report.
#ifndef KOVA_TOOLS_KOVACLOUD_COMMON_H
#define KOVA_TOOLS_KOVACLOUD_COMMON_H

#include <json/value.h>

#include <cstddef>
#include <optional>
#include <string>

#include "settings.h"

namespace kovacloud {

enum ExitStatus : int {
    kExitOk = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kExitNoKey = 3,
    kExitRejected = 4,
    kExitNoVerdict = 5,
    kExitMismatch = 6,
    kExitNeedsRoot = 7,
};

struct GlobalOptions {
    std::string root;
    std::string caFile;
    bool verbose = false;
    bool quiet = false;
    // How long a command waits for the key-file lock; 0: as long as it takes.
    int lockTimeoutSeconds = 0;
};

// What a command runs with: the options and the library settings built from
// them (already in force).
struct Context {
    GlobalOptions options;
    kova::Settings settings;
};

// Each of these writes control bytes and broken UTF-8 as \xNN
// (util/printable_text.h), so that text a server sent, shown in any of
// them, cannot forge a line or act on the terminal.
// "kovacloud: text" on stderr: failures, always shown.
void Report(const std::string &text);
// A hint or note on stderr, left out with -q.
void Note(const Context &context, const std::string &text);
// One line of the result on stdout.
void PrintLine(const std::string &text);
// Text of several lines on stdout, its line breaks and tabs kept.
void PrintText(const std::string &text);
// value as one line of JSON on stdout, valid UTF-8.
void PrintJson(const Json::Value &value);

// One line of data on stdout exactly as it is, for output that a program
// reads byte for byte (the key, which the library stores only without
// control bytes).
void PrintData(const char *text);

// The text of a small file (at most limit bytes are read), read through a
// close-on-exec descriptor; nullopt when it cannot be opened or read.
std::optional<std::string> ReadTextFile(const std::string &path, size_t limit = 1 << 16);

// Whether this process can take effective user id 0, as the library does to
// read and remove the key: root among its real, effective or saved ids.
bool CanBecomeRoot();

// What the caller can know about the key file without the library.
enum class KeyFileAccess {
    kAbsent,     // no such file
    kReadable,   // the file is there and this caller may read it (or become root)
    kNeedsRoot,  // the file (or its directory) is there, and only root may read it
};
KeyFileAccess AccessKeyFile(const kova::Settings &settings);

// The sentence that tells a caller without rights what to do: the cause,
// then the action.
std::string NeedsRootText(const kova::Settings &settings);
std::string NeedsRootCause(const kova::Settings &settings);
inline constexpr char kNeedsRootAction[] =
    "run the command as root (or, on a sandbox --root, inside a user namespace: unshare -r)";

// Whether a registration must be refused: a caller that cannot become root
// could never read back the key it stores, so every run would register
// again, and each new key makes the one before invalid at the server.
bool RegistrationNeedsRoot(const Context &context);

// The pointer at the diagnosis that ends a failed exchange's report.
inline constexpr char kDoctorHint[] = "'kovacloud doctor' checks every step";

}  // namespace kovacloud

#endif  // KOVA_TOOLS_KOVACLOUD_COMMON_H
