// SPDX-License-Identifier: MIT
// Wraps CLI11's help at the terminal's width and adds the global options to each subcommand's help.
#include "help_format.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "usage_error.h"

namespace kovacloud {
namespace {

// Builds help text in two stages: CLI11 lays it out, with the program's own options added for
// subcommands, and the finished text is then broken line by line to the given width. Widths are
// counted in bytes, so a character of several bytes takes several places. A continued line hangs
// under the description column when enough room is left there, and under a shallower indent when
// not.
constexpr std::size_t kDefaultWidth = 80;
constexpr std::size_t kMinimumWidth = 40;
constexpr std::size_t kNameColumn = 30;

// Where the text of a line's description begins: after the first run of two
// spaces that follows the leading indent; else the indent itself.
std::size_t HangingIndent(const std::string &line) {
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) {
        return 0;
    }
    const std::size_t gap = line.find("  ", indent);
    if (gap != std::string::npos) {
        const std::size_t text = line.find_first_not_of(' ', gap);
        if (text != std::string::npos) {
            return text;
        }
    }
    return indent;
}

void WrapLine(const std::string &line, std::size_t width, std::string &out) {
    if (line.size() <= width) {
        out += line + "\n";
        return;
    }
    std::size_t hang = HangingIndent(line);
    // A deep indent that leaves fewer than 20 places for text is given up for the line's own
    // indent plus 4, at most half the width. At width 40, a description at column 30 gives 30 + 20
    // > 40, so a line indented by 2 continues at column 6.
    if (hang + kMinimumWidth / 2 > width) {
        hang = std::min<std::size_t>(line.find_first_not_of(' ') + 4, width / 2);
    }
    std::string rest = line;
    bool first = true;
    while (rest.size() > width) {
        // The search includes the index width itself: a space there means the head fills the width
        // exactly.
        std::size_t cut = rest.rfind(' ', width);
        // After the first pass rest starts with hang spaces; a cut inside them would give an empty
        // head and make no progress.
        const std::size_t floor = first ? hang : hang + 1;
        if (cut == std::string::npos || cut < floor) {
            // One word longer than the room: break after it instead.
            cut = rest.find(' ', width);
            if (cut == std::string::npos) {
                break;
            }
        }
        std::string head = rest.substr(0, cut);
        head.erase(head.find_last_not_of(' ') + 1);
        out += head + "\n";
        const std::size_t next = rest.find_first_not_of(' ', cut);
        rest = next == std::string::npos ? std::string() : std::string(hang, ' ') + rest.substr(next);
        first = false;
    }
    if (!rest.empty()) {
        out += rest + "\n";
    }
}

}  // namespace

std::size_t HelpWidth() {
    winsize size{};
    if (::isatty(STDOUT_FILENO) == 1 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return std::max<std::size_t>(size.ws_col, kMinimumWidth);
    }
    return kDefaultWidth;
}

std::string WrapText(const std::string &text, std::size_t width) {
    std::string out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        WrapLine(line, width, out);
    }
    // WrapLine ends each line with a newline, so the last one is taken off again when text had
    // none.
    if (!text.empty() && text.back() != '\n' && !out.empty()) {
        out.pop_back();
    }
    return out;
}

HelpFormatter::HelpFormatter(std::size_t width, bool globals) : width_(width), globals_(globals) {
    // Width 80 gives a name column of 26; from width 90 up it stays at 30.
    column_width(std::min(kNameColumn, width / 3));
}

std::string HelpFormatter::make_help(const CLI::App *app, std::string name, CLI::AppFormatMode mode) const {
    std::string text = CLI::Formatter::make_help(app, std::move(name), mode);
    if (globals_ && app->get_parent() != nullptr && mode != CLI::AppFormatMode::Sub) {
        const CLI::App *top = app;
        while (top->get_parent() != nullptr) {
            top = top->get_parent();
        }
        // The options of each command between the program and this one,
        // which this one takes as well (crypt's seeds, for crypt encrypt).
        std::string groups;
        for (const CLI::App *parent = app->get_parent(); parent != top; parent = parent->get_parent()) {
            const std::vector<const CLI::Option *> options = parent->get_options(
                [parent](const CLI::Option *option) { return option != parent->get_help_ptr(); });
            if (!options.empty()) {
                groups = make_group("Options of '" + CommandPath(parent) + "'", false, options) + groups;
            }
        }
        // The program's own options by name alone: its help explains them.
        std::string names;
        for (const CLI::Option *option : top->get_options()) {
            if (option == top->get_help_ptr() || option == top->get_version_ptr()) {
                continue;
            }
            std::string type = option->get_type_name();
            type = type.substr(0, type.find(':'));
            names +=
                (names.empty() ? "" : ", ") + option->get_name(false, true) + (type.empty() ? "" : " " + type);
        }
        if (!names.empty()) {
            groups += "\nGlobal options: " + names + "; '" + top->get_name() + " --help' explains them\n";
        }
        while (text.size() > 1 && text[text.size() - 1] == '\n' && text[text.size() - 2] == '\n') {
            text.pop_back();
        }
        // Before the footer, when there is one.
        const std::string footer = app->get_footer();
        const std::size_t at = footer.empty() ? std::string::npos : text.rfind(footer);
        text.insert(at == std::string::npos ? text.size() : at, groups);
    }
    return WrapText(text, width_);
}

}  // namespace kovacloud
