// SPDX-License-Identifier: MIT
// kovacloud doctor: every step a key operation depends on, each checked on its own, one line each.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "api_key.h"
#include "cli_text.h"
#include "commands.h"
#include "diagnosis.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "sandbox.h"

namespace kovacloud {
namespace {

struct Check {
    std::string name;
    Step step;
};

const char *VerdictWord(Verdict verdict) {
    switch (verdict) {
        case Verdict::kOk:
            return "ok";
        case Verdict::kWarn:
            return "warn";
        case Verdict::kFail:
            break;
    }
    return "FAIL";
}

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned int>(mode & 07777));
    return text;
}

std::string OwnerText(const struct stat &info) {
    return info.st_uid == 0 ? std::string("root") : "uid " + std::to_string(info.st_uid);
}

std::string ProcessName(const std::string &pid) {
    const std::string name = ReadTextFile("/proc/" + pid + "/comm").value_or("?");
    return name.substr(0, name.find('\n'));
}

// Also hands back the stored key, for the validation the doctor sends.
Step CheckKeyFile(const Context &context, std::string &storedKey) {
    const kova::Settings &settings = context.settings;
    const std::string &path = settings.keyFile;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == EACCES) {
            return {Verdict::kFail, path + ": " + std::strerror(errno),
                    "this caller may not look into the key file's directory, and the library reads it as root",
                    "run kovacloud as root"};
        }
        return {Verdict::kWarn, path + " absent: no key stored", "no key is stored yet",
                "'kovacloud key register' obtains and stores one"};
    }
    std::string found = path + ", mode " + ModeText(info.st_mode) + ", owner " + OwnerText(info);
    if (!S_ISREG(info.st_mode)) {
        return {Verdict::kFail, found, path + " is not a regular file",
                "remove it; registration creates the file"};
    }
    if (!CanBecomeRoot()) {
        const bool readable = ::access(path.c_str(), R_OK) == 0;
        return {Verdict::kFail, found + (readable ? ", readable by this caller" : ", not readable by this caller"),
                "the library reads the key as root, and this process cannot become root", "run kovacloud as root"};
    }
    kova::ScopedKeyBuffer key;
    const int read =
        HLIBCFileGetKeyValue(path.c_str(), kova::kKeyEntryName, key.data, static_cast<int>(sizeof(key.data)), 0);
    if (read < 0) {
        return {Verdict::kFail, found + ", unreadable", path + " cannot be read as a key=value file",
                "check the file; 'kovacloud key remove --force' and a registration renew it"};
    }
    if (read == 0 || key.data[0] == '\0') {
        return {Verdict::kWarn, found + ", no key entry", "no key is stored yet",
                "'kovacloud key register' obtains and stores one"};
    }
    storedKey = key.data;
    found += ", key " + MaskKey(key.data);
    if ((info.st_mode & 077) != 0) {
        return {Verdict::kWarn, found, "the key file can be read by users other than its owner",
                "chmod 600 " + path};
    }
    return {Verdict::kOk, found, "", ""};
}

// Who holds a lock on the key file, from the kernel's lock table.
Step CheckLock(const kova::Settings &settings) {
    struct stat info {};
    if (::stat(settings.keyFile.c_str(), &info) != 0) {
        return {Verdict::kOk, "free (no key file yet)", "", ""};
    }
    char id[64];
    std::snprintf(id, sizeof(id), "%02x:%02x:%lu", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long>(info.st_ino));
    std::istringstream locks(ReadTextFile("/proc/locks", 1 << 20).value_or(""));
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number;
        std::string type;
        std::string kind;
        std::string access;
        std::string pid;
        std::string device;
        fields >> number >> type;
        if (type == "->") {
            continue;  // a waiter, listed under the holder
        }
        fields >> kind >> access >> pid >> device;
        if (device != id) {
            continue;
        }
        const std::string holder = pid == "-1" ? std::string("an open file description (process unknown)")
                                               : "process " + pid + " (" + ProcessName(pid) + ")";
        return {Verdict::kFail, type + " " + access + " lock held by " + holder,
                "the key-file lock is held by " + holder +
                    ": registrations wait, without a time limit, until it "
                    "is released",
                "let that process finish, or end it if it hangs"};
    }
    return {Verdict::kOk, "free", "", ""};
}

Step CheckAccountTool(const kova::Settings &settings) {
    const std::string &path = settings.accountTool;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return {
            Verdict::kFail, path + ": " + std::strerror(errno),
            "the account tool is missing, so a sign-out (event 1 or 2) cannot complete and keeps a rejected key",
            "install the account tool at " + path};
    }
    const std::string found = path + ", mode " + ModeText(info.st_mode) + ", owner " + OwnerText(info);
    if (!S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) {
        return {Verdict::kFail, found, "the account tool is not an executable file", "chmod 755 " + path};
    }
    if (RunsAsMachineRoot()) {
        if (const auto problem = ProgramProblem(path)) {
            return {Verdict::kFail, found, "root would refuse to run it: " + *problem,
                    "make it and its directories root's and writable by root alone"};
        }
    }
    return {Verdict::kOk, found, "", ""};
}

void PrintCheck(const Check &check) {
    // The verdicts line up in a column of four.
    std::string line = VerdictWord(check.step.verdict);
    line.resize(4, ' ');
    line += " " + check.name + ": " + check.step.found;
    if (check.step.verdict != Verdict::kOk) {
        if (!check.step.cause.empty()) {
            line += " | cause: " + check.step.cause;
        }
        if (!check.step.action.empty()) {
            line += " | do: " + check.step.action;
        }
    }
    PrintLine(line);
}

}  // namespace

int Doctor(const Context &context, bool json, int timeoutSeconds) {
    const kova::Settings &settings = context.settings;
    std::vector<Check> checks;
    checks.push_back({"model", CheckModel(settings)});
    checks.push_back({"host", CheckHostSetting(settings)});
    checks.push_back({"serial", CheckSerial()});
    checks.push_back({"mac", CheckMac()});
    const ServerSteps server = ProbeServer(settings, timeoutSeconds);
    checks.push_back({"resolve", server.resolve});
    checks.push_back({"connect", server.connect});
    checks.push_back({"tls", server.tls});

    std::string key;
    const Step keyFile = CheckKeyFile(context, key);
    Step answer;
    if (!server.Reached()) {
        answer = {Verdict::kWarn, "not tried", "needs a TLS connection", ""};
    } else {
        const auto form = DeviceForm(settings, "validate", key);
        if (form.empty()) {
            answer = {Verdict::kWarn, "not tried", "needs the device's identity", ""};
        } else {
            AnswerStep probe = ProbeAnswer(settings, form, timeoutSeconds);
            answer = probe.step;
            if (answer.verdict == Verdict::kOk && key.empty()) {
                answer.found += " (no key sent)";
            } else if (answer.verdict == Verdict::kOk && probe.errnoValue && *probe.errnoValue == 6) {
                answer = {Verdict::kFail, answer.found, "the server rejects the stored key",
                          "'kovacloud key register' replaces it"};
            }
        }
    }
    OPENSSL_cleanse(key.data(), key.size());
    checks.push_back({"answer", answer});
    checks.push_back({"key file", keyFile});
    checks.push_back({"lock", CheckLock(settings)});
    checks.push_back({"account tool", CheckAccountTool(settings)});

    int failed = 0;
    int warnings = 0;
    for (const Check &check : checks) {
        failed += check.step.verdict == Verdict::kFail ? 1 : 0;
        warnings += check.step.verdict == Verdict::kWarn ? 1 : 0;
    }
    if (json) {
        Json::Value out(Json::objectValue);
        Json::Value list(Json::arrayValue);
        for (const Check &check : checks) {
            Json::Value item(Json::objectValue);
            item["name"] = check.name;
            item["verdict"] = VerdictWord(check.step.verdict);
            item["found"] = check.step.found;
            item["cause"] = check.step.cause;
            item["action"] = check.step.action;
            list.append(item);
        }
        out["checks"] = list;
        out["failed"] = failed;
        out["warnings"] = warnings;
        PrintJson(out);
    } else {
        for (const Check &check : checks) {
            if (!context.options.quiet || check.step.verdict != Verdict::kOk) {
                PrintCheck(check);
            }
        }
    }
    return failed == 0 ? kExitOk : kExitFailed;
}

void AddDoctorCommand(CLI::App &app, Command &run) {
    constexpr int kMaxTimeoutSeconds = 300;
    struct Options {
        bool json = false;
        std::string timeout = std::to_string(kLibraryTimeoutSeconds);
    };
    const auto options = std::make_shared<Options>();
    CLI::App *doctor = app.add_subcommand(
        "doctor",
        "check every step a key operation depends on, one line each: ok, warn or FAIL, what was found, "
        "and for a problem its cause and what to do. Never prints the key, never changes a file");
    doctor->add_flag("--json", options->json,
                     "print one JSON object: checks (each with name, verdict, found, cause, action), failed, "
                     "warnings");
    doctor
        ->add_option("--timeout", options->timeout,
                     "seconds to wait for each network step; default 30, as the library")
        ->type_name("SECONDS")
        ->check(IntegerIn(1, kMaxTimeoutSeconds));
    doctor->callback([&run, options] {
        run = [options](const Context &c) {
            return Doctor(c, options->json, static_cast<int>(IntegerOf(options->timeout)));
        };
    });
}

}  // namespace kovacloud
