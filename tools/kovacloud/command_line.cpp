// SPDX-License-Identifier: MIT
// Checked numbers for the options of the kovacloud commands.
#include "command_line.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "cli_text.h"
#include "settings.h"

namespace kovacloud {

// The lambda copies both bounds because the validator outlives this call. CLI11 takes an empty
// string as acceptance and other text as the error to show, and IntegerProblem supplies that text.
CLI::Validator IntegerIn(long long min, long long max) {
    return CLI::Validator([min, max](std::string &text) { return IntegerProblem(text, min, max); },
                          "INT " + std::to_string(min) + ".." + std::to_string(max));
}

long long IntegerOf(const std::string &text) {
    // Validated while parsing, so the conversion cannot fail here.
    return ParseInteger(text, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max())
        .value_or(0);
}

CLI::Validator ExistingPath(bool directory) {
    return CLI::Validator(
        [directory](std::string &path) -> std::string {
            struct stat info {};
            // stat follows symbolic links, so a link is judged by what it points to, and a
            // dangling link is reported as missing.
            if (::stat(path.c_str(), &info) != 0) {
                return path + ": " + std::strerror(errno);
            }
            if (directory && !S_ISDIR(info.st_mode)) {
                return path + " is not a directory";
            }
            // Only directories are refused here, so a pipe or a device passes as a file.
            if (!directory && S_ISDIR(info.st_mode)) {
                return path + " is a directory";
            }
            return "";
        },
        "");
}

CLI::Option *AddTimeoutOption(CLI::App &command, std::string &seconds, const std::string &what) {
    constexpr int kMaxTimeoutSeconds = 300;
    // Set before parsing, because the validator runs only on a value the user typed: without the
    // option, IntegerOf still finds a number in seconds. The option writes into this string during
    // the parse, so it must live until then.
    seconds = std::to_string(kova::kTransferTimeoutSeconds);
    return command.add_option("--timeout", seconds, "seconds " + what + " may take; default 30, as the library")
        ->type_name("SECONDS")
        ->check(IntegerIn(1, kMaxTimeoutSeconds));
}

}  // namespace kovacloud
