// SPDX-License-Identifier: MIT
// What the command files share to declare their subcommands: the chosen command and checked numbers.
#ifndef KOVA_TOOLS_KOVACLOUD_COMMAND_LINE_H
#define KOVA_TOOLS_KOVACLOUD_COMMAND_LINE_H

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

#include "common.h"

namespace kovacloud {

// The command a parse chose, with its options bound; it runs once the
// library's settings are in force.
using Command = std::function<int(const Context &)>;

// A check for an option or argument: an integer in [min, max] as
// ParseInteger takes it.
CLI::Validator IntegerIn(long long min, long long max);

// The value of text that IntegerIn accepted.
long long IntegerOf(const std::string &text);

// Adds --timeout SECONDS (1 to 300, default the library's own time-out) to
// command, for how long what names may take, stored in seconds as text.
CLI::Option *AddTimeoutOption(CLI::App &command, std::string &seconds, const std::string &what);

// A check for an option that names an existing file (or, directory, an
// existing directory): a path that cannot be reached is named with the
// reason the system gives ("Permission denied" for a directory on the way
// that this user cannot enter), not as a missing one.
CLI::Validator ExistingPath(bool directory);

}  // namespace kovacloud

#endif  // KOVA_TOOLS_KOVACLOUD_COMMAND_LINE_H
