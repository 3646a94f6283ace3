// SPDX-License-Identifier: MIT
// Help text that fits the terminal and, for kovacloud, names the global options under every subcommand.
#ifndef KOVA_TOOLS_HELP_FORMAT_H
#define KOVA_TOOLS_HELP_FORMAT_H

#include <CLI/CLI.hpp>

#include <cstddef>
#include <string>

namespace kovacloud {

// The width of the terminal on stdout, 80 columns when it is none.
std::size_t HelpWidth();

// text with every line longer than width broken at spaces; a continued line
// is indented to where the broken line's description column began.
std::string WrapText(const std::string &text, std::size_t width);

class HelpFormatter : public CLI::Formatter {
public:
    // With globals, a subcommand's help also lists the options of the
    // commands above it that it takes, and names the program's own options,
    // for a program whose options work after any subcommand.
    explicit HelpFormatter(std::size_t width, bool globals = true);
    std::string make_help(const CLI::App *app, std::string name, CLI::AppFormatMode mode) const override;

private:
    std::size_t width_;
    bool globals_;
};

}  // namespace kovacloud

#endif  // KOVA_TOOLS_HELP_FORMAT_H
