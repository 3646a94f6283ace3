// SPDX-License-Identifier: MIT
// Checked numbers for the options of the kovacloud commands.
#include "command_line.h"

#include <limits>

#include "cli_text.h"

namespace kovacloud {

CLI::Validator IntegerIn(long long min, long long max) {
    return CLI::Validator([min, max](std::string &text) { return IntegerProblem(text, min, max); },
                          "INT " + std::to_string(min) + ".." + std::to_string(max));
}

long long IntegerOf(const std::string &text) {
    // Validated while parsing, so the conversion cannot fail here.
    return ParseInteger(text, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max())
        .value_or(0);
}

}  // namespace kovacloud
