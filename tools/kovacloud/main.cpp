// SPDX-License-Identifier: MIT
// kovacloud: shows and drives the appliance's API key, device token, cipher, digest and transport from a shell.
//
// Results go to stdout, reasons to stderr. The tool links the library's
// internal archive so that --root and --cacert can point it at an appliance
// image or a sandbox and at a private certificate authority; without them it
// works on the appliance's own files, exactly as a daemon linking the library.
// This file holds the command line alone; each command group has its own file.
#include <syslog.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cli_text.h"
#include "commands.h"
#include "common.h"
#include "diagnosis.h"
#include "help_format.h"
#include "sandbox.h"
#include "version_text.h"

namespace {

using namespace kovacloud;

constexpr char kProgram[] = "kovacloud";
constexpr int kMaxHexLength = 128;
constexpr int kMaxTimeoutSeconds = 300;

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

CLI::Validator IntegerIn(long long min, long long max) {
    return CLI::Validator([min, max](std::string &text) { return IntegerProblem(text, min, max); },
                          "INT " + std::to_string(min) + ".." + std::to_string(max));
}

long long IntegerOf(const std::string &text) {
    // Validated while parsing, so the conversion cannot fail here.
    return ParseInteger(text, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max())
        .value_or(0);
}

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
    std::string lockTimeout = "0";
    app.add_option("--lock-timeout", lockTimeout,
                   "give up after SECONDS when a registration waits for the key-file lock; default 0: wait as "
                   "long as it takes, as the library does")
        ->type_name("SECONDS")
        ->check(IntegerIn(0, 86400));

    std::function<int(const Context &)> run;

    CLI::App *key = app.add_subcommand("key", "the stored API key")->require_subcommand(1);
    bool statusJson = false;
    CLI::App *keyStatus =
        key->add_subcommand("status", "whether a key is stored (shown masked) and the server's verdict on it");
    keyStatus->add_flag(
        "--json", statusJson,
        "print one JSON object: key_file, server, stored, masked_key, verdict (accepted, rejected, "
        "none, no-verdict, needs-root), code, code_name, cause, exit");
    keyStatus->callback([&] { run = [&](const Context &c) { return KeyStatus(c, statusJson); }; });
    bool registerIfMissing = false;
    CLI::App *keyGet = key->add_subcommand("get", "print the stored key (the only command that prints it)");
    keyGet->add_flag("--register", registerIfMissing, "register a key when none is stored");
    keyGet->callback([&] { run = [&](const Context &c) { return KeyGet(c, registerIfMissing); }; });
    key->add_subcommand("validate", "ask the server whether the stored key is valid")->callback([&] {
        run = KeyValidate;
    });
    key->add_subcommand("register", "keep a key the server does not reject, else obtain and store a new one")
        ->callback([&] { run = KeyRegister; });
    bool force = false;
    CLI::App *keyRemove =
        key->add_subcommand("remove", "remove the stored key when the server rejects it (or always, --force)");
    keyRemove->add_flag("--force", force,
                        "remove without asking the server; fails unless the key is gone afterwards");
    keyRemove->callback([&] { run = [&](const Context &c) { return KeyRemove(c, force); }; });

    CLI::App *token = app.add_subcommand("token", "the device token")->require_subcommand(1);
    std::string tokenText;
    CLI::App *tokenGenerate = token->add_subcommand("generate", "print the device token of STRING");
    tokenGenerate->add_option("string", tokenText, "the text, in practice a serial number")
        ->type_name("STRING")
        ->required();
    tokenGenerate->callback([&] { run = [&](const Context &) { return TokenGenerate(tokenText); }; });
    bool deviceJson = false;
    CLI::App *tokenDevice = token->add_subcommand("device", "print the device's serial number and its token");
    tokenDevice->add_flag("--json", deviceJson, "print one JSON object: serial, token");
    tokenDevice->callback([&] { run = [&](const Context &c) { return TokenDevice(c, deviceJson); }; });
    std::string verifyToken;
    CLI::App *tokenVerify = token->add_subcommand("verify", "tell whether TOKEN is the token of STRING");
    tokenVerify->add_option("string", tokenText, "the text")->type_name("STRING")->required();
    tokenVerify->add_option("token", verifyToken, "the token to check")->type_name("TOKEN")->required();
    tokenVerify->callback([&] { run = [&](const Context &) { return TokenVerify(tokenText, verifyToken); }; });

    std::string md5Text;
    std::string md5Length = "32";
    CLI::App *md5 =
        app.add_subcommand("md5", "print the lowercase MD5 hex digest of STRING, cut to LENGTH digits");
    md5->add_option("string", md5Text, "the text")->type_name("STRING")->required();
    md5->add_option("length", md5Length, "hex digits, 0 to 128 (past 32 they are 0); default 32")
        ->type_name("LENGTH")
        ->check(IntegerIn(0, kMaxHexLength));
    md5->callback(
        [&] { run = [&](const Context &) { return Md5(md5Text, static_cast<int>(IntegerOf(md5Length))); }; });

    CryptOptions crypt;
    CLI::App *cryptApp =
        app.add_subcommand("crypt", "AES-128-CBC of stdin to stdout, key and IV derived from seeds")
            ->require_subcommand(1);
    cryptApp
        ->add_option("--pass-counts", crypt.passCounts,
                     "bits 0-3: extra key passes, bits 4-7: extra IV passes; default 0")
        ->type_name("BYTE")
        ->check(IntegerIn(0, 255));
    cryptApp
        ->add_option("--key-seed", crypt.keySeed, "32-bit seed of the key, signed or unsigned, decimal or 0x hex")
        ->type_name("SEED")
        ->required()
        ->check(IntegerIn(-2147483648LL, 4294967295LL));
    cryptApp->add_option("--iv-seed", crypt.ivSeed, "32-bit seed of the IV, signed or unsigned, decimal or 0x hex")
        ->type_name("SEED")
        ->required()
        ->check(IntegerIn(-2147483648LL, 4294967295LL));
    cryptApp->add_flag("--hex", crypt.hex, "the ciphertext side is hex text: encrypt writes it, decrypt reads it");
    cryptApp
        ->add_subcommand("encrypt",
                         "encrypt stdin (at most 1023 bytes); seeds and --hex: see 'kovacloud crypt --help'")
        ->callback([&] { run = [&](const Context &) { return Crypt(crypt, true); }; });
    cryptApp
        ->add_subcommand("decrypt",
                         "decrypt stdin (at most 1024 bytes); seeds and --hex: see 'kovacloud crypt --help'")
        ->callback([&] { run = [&](const Context &) { return Crypt(crypt, false); }; });

    std::string handle;
    CLI::App *event = app.add_subcommand(
        "event",
        "run the action handler: handles 1 and 2 sign the device out when its key is missing or rejected, "
        "and the output says what was done");
    event->add_option("handle", handle, "the event number")
        ->type_name("HANDLE")
        ->required()
        ->check(IntegerIn(-2147483648LL, 2147483647LL));
    event->callback(
        [&] { run = [&](const Context &c) { return Event(c, static_cast<int>(IntegerOf(handle))); }; });

    SendOptions send;
    CLI::App *sendApp = app.add_subcommand(
        "send",
        "post one form to https://HOST/PATH and print the HTTP status and the body. The body is shown as it "
        "came, so an issued key is shown in full; action=register makes the server issue a new key for the "
        "device, which changes the key the server holds (the key file stays as it is)");
    sendApp->add_option("--host", send.host, "the host (and :port); default: the one the library would use")
        ->type_name("HOST");
    sendApp->add_option("--path", send.path, "the path without a leading slash; default api.php")
        ->type_name("PATH");
    sendApp->add_flag("--device", send.device, "add the device's serial, token, mac and model");
    sendApp
        ->add_option("--params-from", send.paramsFrom,
                     "read NAME=VALUE lines from FILE, or from stdin with '-'; use it for a key, which on the "
                     "command line every user can see in ps: printf 'key=%s\\n' \"$KEY\" | kovacloud send "
                     "--device --params-from - action=validate")
        ->type_name("FILE");
    sendApp->add_flag("--json", send.json,
                      "print one JSON object: status, body, answer (the parsed body or null), "
                      "issued_key");
    sendApp
        ->add_option("param", send.pairs,
                     "form parameters, for instance action=validate; they take the place of --device and "
                     "--params-from values. Give a key through --params-from, not here")
        ->type_name("NAME=VALUE")
        ->check(CLI::Validator(
            [](std::string &pair) -> std::string {
                const size_t equals = pair.find('=');
                if (equals == std::string::npos || equals == 0) {
                    return "'" + pair + "' is not NAME=VALUE";
                }
                return {};
            },
            ""));
    sendApp->callback([&] { run = [&](const Context &c) { return Send(c, send); }; });

    bool doctorJson = false;
    std::string timeout = std::to_string(kova::kTransferTimeoutSeconds);
    CLI::App *doctor = app.add_subcommand(
        "doctor",
        "check every step a key operation depends on, one line each: ok, warn or FAIL, what was found, "
        "and for a problem its cause and what to do. Never prints the key, never changes a file");
    doctor->add_flag("--json", doctorJson,
                     "print one JSON object: checks (each with name, verdict, found, cause, action), failed, "
                     "warnings");
    doctor
        ->add_option("--timeout", timeout,
                     "seconds the transfer to the server may take; default 30, as the library")
        ->type_name("SECONDS")
        ->check(IntegerIn(1, kMaxTimeoutSeconds));
    doctor->callback([&] {
        run = [&](const Context &c) { return Doctor(c, doctorJson, static_cast<int>(IntegerOf(timeout))); };
    });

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
