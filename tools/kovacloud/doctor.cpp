// SPDX-License-Identifier: MIT
// kovacloud doctor: every step a key operation depends on, each checked on its own, one line each.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "api_key.h"
#include "cli_text.h"
#include "commands.h"
#include "diagnosis.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "lock_wait.h"
#include "program_start.h"
#include "sandbox.h"

namespace kovacloud {
namespace {

// One report line: the label shown to the reader and the outcome behind it. CheckList keeps these
// in the order they were added, which is also the order of the JSON array.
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
            // Failure leaves the switch and shares the final return, so the function returns a
            // word on every path.
            break;
    }
    return "FAIL";
}

std::string ModeText(mode_t mode) {
    char text[8];
    // The mask drops the file-type bits and keeps the permissions with setuid, setgid and sticky:
    // a regular file's 0100640 prints as "0640". Four octal digits and the terminator fit the
    // buffer.
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned int>(mode & 07777));
    return text;
}

std::string OwnerText(const struct stat &info) {
    return info.st_uid == 0 ? std::string("root") : "uid " + std::to_string(info.st_uid);
}

// Also hands back the stored key, for the validation the doctor sends.
Step CheckKeyFileItself(const Context &context, std::string &storedKey) {
    const kova::Settings &settings = context.settings;
    const std::string &path = settings.keyFile;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // errno still belongs to the stat above. EACCES means a directory on the way is closed to
        // this caller, so whether the file exists is unknown and it must not be reported as
        // absent.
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
        // The access test only chooses the wording. Both cases fail, since the library reads the
        // key as root whatever the file's mode grants this caller.
        const bool readable = ::access(path.c_str(), R_OK) == 0;
        return {Verdict::kFail, found + (readable ? ", readable by this caller" : ", not readable by this caller"),
                "the library reads the key as root, and this process cannot become root", "run kovacloud as root"};
    }
    kova::ScopedKeyBuffer key;
    const int read =
        HLIBCFileGetKeyValue(path.c_str(), kova::kKeyEntryName, key.data, static_cast<int>(sizeof(key.data)), 0);
    // A negative result means the file could not be read as key=value lines, which is a failure;
    // zero or an empty value below means only that no key is stored, which is a warning.
    if (read < 0) {
        const auto problem = KeyValueReadProblem(path);
        return {Verdict::kFail, found + ", unreadable",
                path + " cannot be read as a key=value file" + (problem ? ": " + *problem : std::string()),
                "check the file; 'kovacloud key remove --force' and a registration renew it"};
    }
    if (read == 0 || key.data[0] == '\0') {
        return {Verdict::kWarn, found + ", no key entry", "no key is stored yet",
                "'kovacloud key register' obtains and stores one"};
    }
    // Set only once a non-empty key was read, so every earlier return leaves the caller's string
    // as it was. It comes before the permission check, so a key in a file with loose permissions
    // is still sent for validation. The report itself gets the masked form.
    storedKey = key.data;
    found += ", key " + MaskKey(key.data);
    // A chmod would not help: a descriptor that another user opened before
    // keeps reading every later key through the same inode. A registration
    // moves the content to a new owner-only file instead.
    if ((info.st_mode & 077) != 0 || info.st_nlink > 1) {
        // Any group or other bit triggers this: mode 0640 & 077 leaves 040. When the file also has
        // a second hard link, the mode is the cause that is named.
        return {Verdict::kWarn, found,
                (info.st_mode & 077) != 0 ? "the key file can be read by users other than its owner"
                                          : "the key file has more than one name",
                "'kovacloud key register' moves the key into a new owner-only file"};
    }
    return {Verdict::kOk, found, "", ""};
}

// The key file, and whether a registration could store a key in it: advice
// to register is no help while the file system is full.
Step CheckKeyFile(const Context &context, std::string &storedKey) {
    Step step = CheckKeyFileItself(context, storedKey);
    const std::optional<Step> full = KeyStorageProblem(context.settings);
    // A failure of the key file itself keeps its own cause and action, even when storage has a
    // problem too.
    if (!full || step.verdict == Verdict::kFail) {
        return step;
    }
    // A good key still works while nothing new can be stored, so the storage problem only lowers
    // ok to a warning.
    if (step.verdict == Verdict::kOk) {
        return {Verdict::kWarn, step.found, full->cause, full->action};
    }
    // Here the step was a warning whose advice is to register, which cannot succeed until storage
    // is fixed. It becomes a failure that names both causes, and the storage action replaces the
    // advice to register.
    return {Verdict::kFail, step.found, step.cause + ", and " + full->cause, full->action};
}

// Who holds a lock on the key file, from the kernel's lock table.
Step CheckLock(const kova::Settings &settings) {
    struct stat info {};
    if (::stat(settings.keyFile.c_str(), &info) != 0) {
        return {Verdict::kOk, "free (no key file yet)", "", ""};
    }
    const std::optional<LockHolder> holder = FindLockHolder(settings.keyFile);
    if (!holder) {
        return {Verdict::kOk, "free", "", ""};
    }
    return {
        Verdict::kFail, holder->type + " " + holder->access + " lock held by " + holder->Text(),
        "the key-file lock is held by " + holder->Text() +
            ": a daemon's registration waits until it is released, without a time limit for a key file that only "
            "its owner can open and 2 seconds at most for another",
        "let that process finish, or end it if it hangs; kovacloud's --lock-timeout bounds its own wait"};
}

// Goes from the basic to the specific and stops at the first problem: the tool exists, is an
// executable regular file, can be started, and is one that root would accept. The later tests
// assume the earlier ones passed.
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
    if (const auto problem = StartProblem(path)) {
        return {Verdict::kFail, found, "the account tool cannot be started: " + *problem,
                "give it a first line '#!' with the interpreter it is written for, for instance #!/bin/sh"};
    }
    // The ownership rule is checked only when running as root on the machine itself; another
    // caller can get ok here for a tool that root would refuse.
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
    // Pads "ok" with two spaces; "warn" and "FAIL" already fill the column.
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

// Collects the checks, and prints each as soon as it is known: the network
// steps may take the whole time-out, and the reader sees the others first.
class CheckList {
public:
    // Keeps a reference to the context, not a copy, so the context must outlive the list.
    CheckList(const Context &context, bool json) : context_(context), json_(json) {}

    // Stores every check, even one that -q hides, so that Finish counts them all. With JSON
    // nothing is printed here, because the single object can be written only when the last check
    // is in.
    void Add(std::string name, Step step) {
        checks_.push_back({std::move(name), std::move(step)});
        // The strings were moved into the vector, so from here on the stored element must be read,
        // not the parameters. The reference holds until the next Add, which may reallocate.
        const Check &check = checks_.back();
        if (!json_ && (!context_.options.quiet || check.step.verdict != Verdict::kOk)) {
            PrintCheck(check);
            // After a failed write the lines stay buffered: the command's
            // end then meets the failure again and names its error.
            writeFailed_ = writeFailed_ || std::fflush(stdout) != 0;
        }
    }

    // Counts the verdicts and, for JSON, writes the whole report. The text lines are already out
    // by then.
    int Finish() const {
        int failed = 0;
        int warnings = 0;
        for (const Check &check : checks_) {
            failed += check.step.verdict == Verdict::kFail ? 1 : 0;
            warnings += check.step.verdict == Verdict::kWarn ? 1 : 0;
        }
        if (json_) {
            Json::Value out(Json::objectValue);
            Json::Value list(Json::arrayValue);
            for (const Check &check : checks_) {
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
        }
        // Warnings do not change the exit status: two warnings and no failure still end with
        // kExitOk.
        return failed == 0 ? kExitOk : kExitFailed;
    }

private:
    const Context &context_;
    bool json_;
    std::vector<Check> checks_;
    bool writeFailed_ = false;
};

}  // namespace

// Runs the local checks first, then reads the key, probes the server with it, and reports the
// rest. A failed check does not stop the later ones, so one run shows every problem found.
int Doctor(const Context &context, bool json, int timeoutSeconds) {
    const kova::Settings &settings = context.settings;
    CheckList report(context, json);
    report.Add("model", CheckModel(settings));
    report.Add("host", CheckHostSetting(settings));
    report.Add("serial", CheckSerial());
    report.Add("mac", CheckMac());
    // The key is needed for the validation the doctor sends; its check is
    // shown after the server's. Its read may wait for a lock on the file.
    std::string key;
    Step keyFile;
    {
        // The notice lives only for this block, so it covers the key-file read and its possible
        // wait for the lock, but not the network steps that follow.
        const LockWaitNotice notice(context, KeyFileUse::kRead, false);
        keyFile = CheckKeyFile(context, key);
    }

    // Built even when no key was found: the key is then empty, and the probe still tests the way
    // to the server.
    const auto form = DeviceForm(settings, "validate", key);
    // Overwrites the key's bytes as soon as the form is built. The string keeps its length, so
    // key.empty() below still tells whether a key was sent. OPENSSL_cleanse is used because a
    // compiler may drop a plain memset on memory that is not read again.
    OPENSSL_cleanse(key.data(), key.size());
    const NetworkSteps server = ProbeServer(context, form, timeoutSeconds);
    report.Add("resolve", server.resolve);
    report.Add("connect", server.connect);
    report.Add("tls", server.tls);
    Step answer = server.answer;
    // An ok answer shows only that the server replied, so without a key the line says that none
    // was tested. This case comes first, so the rejection below is considered only when a stored
    // key was sent.
    if (answer.verdict == Verdict::kOk && key.empty()) {
        answer.found += " (no key sent)";
    } else if (answer.verdict == Verdict::kOk && server.answerErrno && *server.answerErrno == 6) {
        // The exchange worked, but the server's errno of 6 turns the ok into a failure. What was
        // found stays in the line, and only the verdict, cause and action change.
        answer = {Verdict::kFail, answer.found, "the server rejects the stored key",
                  "'kovacloud key register' replaces it"};
    }
    report.Add("answer", answer);
    // The result taken before the probe, shown only now so that the server's steps stay together.
    report.Add("key file", keyFile);
    report.Add("lock", CheckLock(settings));
    report.Add("account tool", CheckAccountTool(settings));
    return report.Finish();
}

void AddDoctorCommand(CLI::App &app, Command &run) {
    struct Options {
        bool json = false;
        std::string timeout;
    };
    // Shared ownership, because CLI11 writes into these fields during the parse and the command
    // reads them later, both after this function has returned. The lambdas below hold copies of
    // the pointer and keep the options alive.
    const auto options = std::make_shared<Options>();
    CLI::App *doctor = app.add_subcommand(
        "doctor",
        "check every step a key operation depends on, one line each: ok, warn or FAIL, what was found, "
        "and for a problem its cause and what to do. Never prints the key, never changes a file. With --verbose, "
        "also libcurl's trace of its transfer on stderr");
    doctor->add_flag("--json", options->json,
                     "print one JSON object: checks (each with name, verdict, found, cause, action), failed, "
                     "warnings");
    AddTimeoutOption(*doctor, options->timeout, "the transfer to the server");
    // The parse only records the command; it runs later, once the settings are in force. run is
    // captured by reference, so it must outlive the parse.
    doctor->callback([&run, options] {
        run = [options](const Context &c) {
            // The text was checked to lie in 1 to 300, or is the default set by AddTimeoutOption,
            // so the narrowing to int loses nothing.
            return Doctor(c, options->json, static_cast<int>(IntegerOf(options->timeout)));
        };
    });
}

}  // namespace kovacloud
