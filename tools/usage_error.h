// SPDX-License-Identifier: MIT
// What the programs say about a command line they cannot take: the word at fault, a close name, the help to read.
#ifndef KOVA_TOOLS_USAGE_ERROR_H
#define KOVA_TOOLS_USAGE_ERROR_H

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace kovacloud {

// "kovacloud key status" for that subcommand.
std::string CommandPath(const CLI::App *app);

// The names among candidates closest to word, when they are close enough to
// be what was meant: one edit (a swap of two neighbours counts as one) for
// short words, one in three for longer ones; leading dashes are left out of
// the count.
std::vector<std::string> CloseNames(const std::string &word, const std::vector<std::string> &candidates);

// "; did you mean 'a'?" (or "'a' or 'b'"), or empty when none is close.
std::string DidYouMean(const std::string &word, const std::vector<std::string> &candidates);

// The names of app's subcommands.
std::vector<std::string> SubcommandNames(const CLI::App *app);

// The usage message for word, which names no subcommand of owner: a close
// name, else the list of them.
std::string UnknownSubcommand(const CLI::App *owner, const std::string &word);

// The message of CLI11's failure_message: "PROGRAM: " and what is wrong,
// then which help to read. words are the command line without the program.
struct UsageErrorText {
    std::vector<std::string> words;
    std::string operator()(const CLI::App *app, const CLI::Error &error) const;
};

}  // namespace kovacloud

#endif  // KOVA_TOOLS_USAGE_ERROR_H
