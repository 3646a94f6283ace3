// SPDX-License-Identifier: MIT
// Turns CLI11's parse errors into the programs' usage messages, with "did you mean" where a name is close.
#include "usage_error.h"

#include <algorithm>
#include <limits>

#include "printable_text.h"

namespace kovacloud {
namespace {

// The subcommand the parse reached, for instance "kovacloud key".
const CLI::App *DeepestParsed(const CLI::App *app) {
    for (;;) {
        const auto parsed = app->get_subcommands();
        if (parsed.empty()) {
            return app;
        }
        app = parsed.front();
    }
}

// Edits between a and b, a swap of two neighbouring characters counting as
// one ("dcotor" is one from "doctor").
size_t EditDistance(const std::string &a, const std::string &b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

std::string WithoutDashes(const std::string &word) {
    const size_t start = word.find_first_not_of('-');
    return start == std::string::npos ? std::string() : word.substr(start);
}

// The option names ("--json", "-v") of app, and of the commands above it
// where app passes on the options it does not know (CLI11's fallthrough).
std::vector<std::string> OptionNames(const CLI::App *app) {
    std::vector<std::string> names;
    for (bool more = true; app != nullptr && more; app = app->get_parent()) {
        more = app->get_fallthrough();
        for (const CLI::Option *option : app->get_options()) {
            for (const std::string &name : option->get_lnames()) {
                names.push_back("--" + name);
            }
            for (const std::string &name : option->get_snames()) {
                names.push_back("-" + name);
            }
        }
    }
    return names;
}

bool LooksLikeOption(const std::string &word) { return word.size() > 1 && word[0] == '-'; }

// The command whose help explains a word that CLI11 did not expect: the
// subcommands named on the line before that word.
const CLI::App *OwnerOfWord(const CLI::App *app, const std::string &first, const std::vector<std::string> &words) {
    const CLI::App *owner = app;
    for (const std::string &word : words) {
        if (word == first) {
            break;
        }
        for (const CLI::App *sub : owner->get_subcommands([](const CLI::App *) { return true; })) {
            if (sub->check_name(word)) {
                owner = sub;
                break;
            }
        }
    }
    return owner;
}

// The command that owns the option a message names, else the one reached.
const CLI::App *OwnerOfOption(const CLI::App *reached, const std::string &text) {
    if (text.rfind('-', 0) == 0) {
        const std::string option = text.substr(0, text.find_first_of(": "));
        for (const CLI::App *owner = reached; owner != nullptr; owner = owner->get_parent()) {
            if (owner->get_option_no_throw(option) != nullptr) {
                return owner;
            }
        }
    }
    return reached;
}

bool TakesArguments(const CLI::App *app) {
    for (const CLI::Option *option : app->get_options()) {
        if (option->get_positional()) {
            return true;
        }
    }
    return false;
}

// "unknown option 'WORD' for 'COMMAND'" with a close option name, or else,
// for a command that takes arguments, the way to give one that begins with '-'.
std::string UnknownOption(const CLI::App *owner, const std::string &word) {
    const std::string command = CommandPath(owner);
    const std::string close = DidYouMean(word, OptionNames(owner));
    std::string text = "unknown option '" + word + "' for '" + command + "'" + close;
    if (close.empty() && TakesArguments(owner)) {
        text += "; an argument that begins with '-' goes after '--' (" + command + " -- " + word + ")";
    }
    return text;
}

std::string NameList(const std::vector<std::string> &names) {
    std::string list;
    for (const std::string &name : names) {
        list += (list.empty() ? "" : ", ") + name;
    }
    return list;
}

// "PROGRAM: text", and the help that explains it.
std::string Message(const std::string &text, const CLI::App *helpOf) {
    const CLI::App *top = helpOf;
    while (top->get_parent() != nullptr) {
        top = top->get_parent();
    }
    // The words of the command line come back in text: their control bytes
    // must not act on the terminal.
    return top->get_name() + ": " + kova::PrintableText(text) + "\nRun '" + CommandPath(helpOf) +
           " --help' for the usage.\n";
}

}  // namespace

std::string CommandPath(const CLI::App *app) {
    std::string command = app->get_name();
    for (const CLI::App *parent = app->get_parent(); parent != nullptr; parent = parent->get_parent()) {
        command = parent->get_name() + " " + command;
    }
    return command;
}

std::vector<std::string> CloseNames(const std::string &word, const std::vector<std::string> &candidates) {
    const std::string bare = WithoutDashes(word);
    const size_t allowed = std::max<size_t>(1, bare.size() / 3);
    size_t best = std::numeric_limits<size_t>::max();
    std::vector<std::string> close;
    for (const std::string &candidate : candidates) {
        const std::string other = WithoutDashes(candidate);
        const size_t distance = EditDistance(bare, other);
        // A distance as long as a word means nothing in common.
        if (distance > allowed || distance >= bare.size() || distance >= other.size() || distance > best) {
            continue;
        }
        if (distance < best) {
            best = distance;
            close.clear();
        }
        if (std::find(close.begin(), close.end(), candidate) == close.end()) {
            close.push_back(candidate);
        }
    }
    return close;
}

std::string DidYouMean(const std::string &word, const std::vector<std::string> &candidates) {
    const std::vector<std::string> close = CloseNames(word, candidates);
    if (close.empty()) {
        return {};
    }
    std::string text = "; did you mean ";
    for (size_t i = 0; i < close.size(); ++i) {
        text += (i == 0 ? "'" : "' or '") + close[i];
    }
    return text + "'?";
}

std::vector<std::string> SubcommandNames(const CLI::App *app) {
    std::vector<std::string> names;
    for (const CLI::App *sub : app->get_subcommands([](const CLI::App *) { return true; })) {
        names.push_back(sub->get_name());
    }
    return names;
}

std::string UnknownSubcommand(const CLI::App *owner, const std::string &word) {
    const std::vector<std::string> names = SubcommandNames(owner);
    const std::string close = DidYouMean(word, names);
    return Message("unknown subcommand '" + word + "' for '" + CommandPath(owner) + "'" +
                       (close.empty() ? "; choose one of: " + NameList(names) : close),
                   owner);
}

std::string UsageErrorText::operator()(const CLI::App *app, const CLI::Error &error) const {
    const CLI::App *reached = DeepestParsed(app);
    const std::string text = error.what();
    // Words left over anywhere, also in a subcommand that passes none up.
    const std::vector<std::string> left = app->remaining(true);
    const bool required = dynamic_cast<const CLI::RequiredError *>(&error) != nullptr;
    // CLI11 reports a word that names no subcommand as a missing subcommand.
    if (required && reached->get_require_subcommand_min() > 0 && reached->get_subcommands().empty()) {
        if (left.empty()) {
            return Message(
                "'" + CommandPath(reached) + "' needs a subcommand: " + NameList(SubcommandNames(reached)),
                reached);
        }
        if (LooksLikeOption(left.front())) {
            return Message(UnknownOption(reached, left.front()), reached);
        }
        return UnknownSubcommand(reached, left.front());
    }
    // A missing argument with a word like an option left over: the word was
    // meant as the argument, or as an option that does not exist.
    if (required) {
        for (const std::string &word : left) {
            if (LooksLikeOption(word)) {
                return Message(UnknownOption(reached, word), reached);
            }
        }
    }
    if (dynamic_cast<const CLI::ExtrasError *>(&error) != nullptr && !left.empty()) {
        const CLI::App *owner = OwnerOfWord(app, left.front(), words);
        if (LooksLikeOption(left.front())) {
            return Message(UnknownOption(owner, left.front()), owner);
        }
        // A command that takes subcommands and no arguments: the word was
        // meant as a subcommand.
        if (!TakesArguments(owner) && !SubcommandNames(owner).empty()) {
            return UnknownSubcommand(owner, left.front());
        }
        return Message(text, owner);
    }
    return Message(text, OwnerOfOption(reached, text));
}

}  // namespace kovacloud
