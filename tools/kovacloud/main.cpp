// SPDX-License-Identifier: MIT
// kovacloud: shows and drives the appliance's API key, device token, cipher, digest and transport from a shell.
//
// Results go to stdout, reasons to stderr. The tool links the library's
// internal archive so that --root and --cacert can point it at an appliance
// image or a sandbox and at a private certificate authority; without them it
// works on the appliance's own files, exactly as a daemon linking the library.
// This file holds the global options and the parse; each command file declares
// its own subcommands.
#include <syslog.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "help_format.h"
#include "sandbox.h"
#include "version_text.h"

namespace {

using namespace kovacloud;

constexpr char kProgram[] = "kovacloud";

constexpr char kFooter[] =
    "Exit status:\n"
    "  0  success (token verify: the token matches; doctor: no check failed)\n"
    "  1  the operation failed (doctor: a check failed); the message names the cause\n"
    "  2  bad usage: unknown subcommand or option, bad number, missing file or bad input\n"
    "  3  no key is stored\n"
    "  4  the server rejected the stored key\n"
    "  5  the server gave no verdict (unreachable, or an unexpected answer): the key counts as valid\n"
    "  6  token verify: the token does not belong to the string\n"
    "  7  the key file exists but only root can read or change it, and this process cannot become root\n";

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

std::string CommandPath(const CLI::App *app) {
    std::string command = app->get_name();
    for (const CLI::App *parent = app->get_parent(); parent != nullptr; parent = parent->get_parent()) {
        command = parent->get_name() + " " + command;
    }
    return command;
}

// The command whose help explains a failed word: the subcommands named on the
// line before that word, or the one that owns the option the message names.
const CLI::App *HelpOwner(const CLI::App *app, const CLI::Error &error, const std::vector<std::string> &words) {
    // The words CLI11 did not expect end its message.
    const std::string text = error.what();
    const std::string marker = " not expected: ";
    const size_t listed = text.find(marker);
    if (dynamic_cast<const CLI::ExtrasError *>(&error) != nullptr && listed != std::string::npos) {
        const std::string first =
            text.substr(listed + marker.size(), text.find(' ', listed + marker.size()) - (listed + marker.size()));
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
    const CLI::App *reached = DeepestParsed(app);
    if (text.rfind("-", 0) == 0) {
        const std::string option = text.substr(0, text.find_first_of(": "));
        for (const CLI::App *owner = reached; owner != nullptr; owner = owner->get_parent()) {
            if (owner->get_option_no_throw(option) != nullptr) {
                return owner;
            }
        }
    }
    return reached;
}

struct FailureReport {
    std::vector<std::string> words;
    std::string operator()(const CLI::App *app, const CLI::Error &error) const {
        const CLI::App *reached = DeepestParsed(app);
        std::string text = error.what();
        const std::vector<std::string> left = app->remaining();
        // CLI11 reports a word that names no subcommand as a missing subcommand.
        if (dynamic_cast<const CLI::RequiredError *>(&error) != nullptr &&
            reached->get_require_subcommand_min() > 0 && reached->get_subcommands().empty()) {
            std::string names;
            for (const CLI::App *sub : reached->get_subcommands([](const CLI::App *) { return true; })) {
                names += (names.empty() ? "" : ", ") + sub->get_name();
            }
            const std::string command = CommandPath(reached);
            text = left.empty() ? "'" + command + "' needs a subcommand: " + names
                                : "unknown subcommand '" + left.front() + "' for '" + command +
                                      "'; choose one of: " + names;
            return std::string(kProgram) + ": " + text + "\nRun '" + command + " --help' for the usage.\n";
        }
        return std::string(kProgram) + ": " + text + "\nRun '" + CommandPath(HelpOwner(app, error, words)) +
               " --help' for the usage.\n";
    }
};

std::string Absolute(const std::string &path) {
    std::string text = std::filesystem::absolute(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

kova::Settings SettingsFrom(const GlobalOptions &options) {
    kova::Settings settings;
    if (!options.root.empty()) {
        const std::string root = Absolute(options.root);
        settings = kova::SettingsUnderRoot(root == "/" ? "" : root);
        settings.controlServices = false;
    }
    if (!options.caFile.empty()) {
        settings.caFile = Absolute(options.caFile);
    }
    return settings;
}

int Main(int argc, char **argv) {
    CLI::App app{
        "Shows and drives the appliance's cloud API key, device token, data cipher, digest and transport. "
        "When a device cannot get its key, start with 'kovacloud doctor'.",
        kProgram};
    app.formatter(std::make_shared<HelpFormatter>(HelpWidth()));
    FailureReport failure;
    failure.words.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    app.failure_message(failure);
    app.fallthrough();
    app.require_subcommand(1);
    app.set_version_flag("--version", VersionText(kProgram).substr(0, VersionText(kProgram).size() - 1),
                         "print the version and those of the library, libcurl and OpenSSL");

    GlobalOptions global;
    app.add_option("--root", global.root,
                   "work on the appliance image or sandbox at DIR: the key file DIR/etc/application_key.conf, the "
                   "configuration DIR/etc/kovainfo.conf and DIR/etc.defaults/kovainfo.conf, the account tool "
                   "DIR/usr/kova/bin/veviredar; the machine's services are left alone. As root, a tree that "
                   "another user could change is refused")
        ->type_name("DIR")
        ->check(CLI::Validator(CLI::ExistingDirectory).description(""));
    app.add_option("--cacert", global.caFile,
                   "trust the certificate authorities in FILE (PEM) instead of the system's")
        ->type_name("FILE")
        ->check(CLI::Validator(CLI::ExistingFile).description(""));
    app.add_flag("-v,--verbose", global.verbose,
                 "echo the library's log lines to stderr (send: also libcurl's trace)");
    app.add_flag("-q,--quiet", global.quiet, "print the result alone: no headings, notes or hints");

    Command run;
    AddKeyCommands(app, run);
    AddLocalCommands(app, run);
    AddEventCommand(app, run);
    AddSendCommand(app, run);
    AddDoctorCommand(app, run);

    // Subcommands copy the footer when they are made: only the program's own
    // help lists the exit statuses.
    app.footer(kFooter);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        return app.exit(error) == 0 ? kExitOk : kExitUsage;
    }
    if (!run) {
        std::fputs(app.help().c_str(), stderr);
        return kExitUsage;
    }
    if (global.verbose) {
        // LOG_PERROR echoes each line to stderr; the library masks keys itself.
        openlog(kProgram, LOG_PERROR, LOG_USER);
    }
    Context context{global, SettingsFrom(global)};
    if (!global.root.empty() && RunsAsMachineRoot()) {
        if (const auto problem = RootTreeProblem(Absolute(global.root), context.settings)) {
            Report("refusing --root " + global.root + " as root: " + *problem +
                   "; every file and directory of the tree must be root's and writable by root alone");
            return kExitFailed;
        }
    }
    kova::SetSettings(context.settings);
    const int status = run(context);
    std::fflush(stdout);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return Main(argc, argv);
    } catch (const std::exception &error) {
        Report(std::string("unexpected failure: ") + error.what());
        return kExitFailed;
    }
}
