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
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "help_format.h"
#include "sandbox.h"
#include "usage_error.h"
#include "version_text.h"

namespace {

using namespace kovacloud;

constexpr char kProgram[] = "kovacloud";

constexpr char kFooter[] =
    "Exit status:\n"
    "  0  success (token verify: the token matches; doctor: no check failed)\n"
    "  1  the operation failed (doctor: a check failed), or the result could not be written; the message "
    "names the cause\n"
    "  2  bad usage: unknown subcommand or option, bad number, missing file or bad input\n"
    "  3  no key is stored\n"
    "  4  the server rejected the stored key\n"
    "  5  the server gave no verdict (unreachable, or an unexpected answer): the key counts as valid\n"
    "  6  token verify: the token does not belong to the string\n"
    "  7  the key file exists but only root can read or change it, and this process cannot become root (a "
    "registration: also without a key file, whose key could never be read back)\n";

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

// kovacloud help [COMMAND...]: the help that COMMAND --help prints, on
// standard output.
int PrintHelp(CLI::App &app, const std::vector<std::string> &words) {
    CLI::App *target = &app;
    for (const std::string &word : words) {
        CLI::App *next = nullptr;
        for (CLI::App *sub : target->get_subcommands([](CLI::App *) { return true; })) {
            if (sub->check_name(word)) {
                next = sub;
            }
        }
        if (next == nullptr) {
            std::fputs(UnknownSubcommand(target, word).c_str(), stderr);
            return kExitUsage;
        }
        target = next;
    }
    // Forgets that "help" itself was parsed, which the program's help would
    // otherwise show instead of its own.
    app.clear();
    const std::string text = target == &app ? app.help() : target->help(CommandPath(target->get_parent()));
    std::fputs(text.c_str(), stdout);
    return kExitOk;
}

int Main(int argc, char **argv) {
    CLI::App app{
        "Shows and drives the appliance's cloud API key, device token, data cipher, digest and transport. "
        "When a device cannot get its key, start with 'kovacloud doctor'.",
        kProgram};
    app.formatter(std::make_shared<HelpFormatter>(HelpWidth()));
    UsageErrorText failure;
    failure.words.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    app.failure_message(failure);
    app.fallthrough();
    app.require_subcommand(1);
    const std::string version = VersionText(kProgram, LibraryCode::kWhole);
    app.set_version_flag(
        "--version", version.substr(0, version.size() - 1),
        "print the version, the library's code built in, and the versions of libcurl and OpenSSL");

    GlobalOptions global;
    app.add_option("--root", global.root,
                   "work on the appliance image or sandbox at DIR: the key file DIR/etc/application_key.conf, the "
                   "configuration DIR/etc/kovainfo.conf and DIR/etc.defaults/kovainfo.conf, the account tool "
                   "DIR/usr/kova/bin/veviredar; the machine's services are left alone. As root, a tree that "
                   "another user could change is refused")
        ->type_name("DIR")
        ->check(ExistingPath(true));
    app.add_option("--cacert", global.caFile,
                   "trust the certificate authorities in FILE (PEM) instead of the system's")
        ->type_name("FILE")
        ->check(ExistingPath(false));
    app.add_flag("-v,--verbose", global.verbose,
                 "echo the library's log lines to stderr (send and doctor: also libcurl's trace)");
    app.add_flag("-q,--quiet", global.quiet, "print the result alone: no headings, notes or hints");
    std::string lockTimeout = "0";
    app.add_option("--lock-timeout", lockTimeout,
                   "give up after SECONDS when a command waits for a lock on the key file that another process "
                   "holds (a registration's, or a record lock); default 0: no limit of the tool's own")
        ->type_name("SECONDS")
        ->check(IntegerIn(0, 86400));

    Command run;
    AddKeyCommands(app, run);
    AddLocalCommands(app, run);
    AddEventCommand(app, run);
    AddSendCommand(app, run);
    AddDoctorCommand(app, run);
    std::vector<std::string> helpWords;
    CLI::App *help =
        app.add_subcommand("help", "print the help of COMMAND, for instance 'kovacloud help key status'");
    help->add_option("command", helpWords, "a command and its subcommands; none for the program's help")
        ->type_name("COMMAND");

    // Subcommands copy the footer when they are made: only the program's own
    // help lists the exit statuses.
    app.footer(kFooter);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        return app.exit(error) == 0 ? kExitOk : kExitUsage;
    }
    if (help->parsed()) {
        return PrintHelp(app, helpWords);
    }
    if (!run) {
        std::fputs(app.help().c_str(), stderr);
        return kExitUsage;
    }
    if (global.verbose) {
        // LOG_PERROR echoes each line to stderr; the library masks keys itself.
        openlog(kProgram, LOG_PERROR, LOG_USER);
    }
    global.lockTimeoutSeconds = static_cast<int>(IntegerOf(lockTimeout));
    Context context{global, SettingsFrom(global)};
    if (!global.root.empty() && RunsAsMachineRoot()) {
        if (const auto problem = RootTreeProblem(Absolute(global.root), context.settings)) {
            Report("refusing --root " + global.root + " as root: " + *problem +
                   "; every file and directory of the tree must be root's and writable by root alone");
            return kExitFailed;
        }
    }
    kova::SetSettings(context.settings);
    return run(context);
}

// A result that did not reach standard output (a full disk, a closed pipe)
// fails the command, so that a script never takes an empty or cut result
// for success.
int WithOutputWritten(int status) {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int error = errno;
    if (flushed && std::ferror(stdout) == 0) {
        return status;
    }
    Report(std::string("write error: standard output: ") + std::strerror(error != 0 ? error : EIO));
    return kExitFailed;
}

}  // namespace

int main(int argc, char **argv) {
    int status = kExitFailed;
    try {
        status = Main(argc, argv);
    } catch (const std::exception &error) {
        Report(std::string("unexpected failure: ") + error.what());
    }
    return WithOutputWritten(status);
}
