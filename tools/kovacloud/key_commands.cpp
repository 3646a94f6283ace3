// SPDX-License-Identifier: MIT
// kovacloud key: status, get, validate, register and remove of the stored API key.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "api_key.h"
#include "cli_text.h"
#include "commands.h"
#include "diagnosis.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "lock_wait.h"

namespace kovacloud {
namespace {

// kNoVerdict means that a key is stored but the server did not judge it. It is kept apart from
// kAccepted because the two have different exit statuses, even though the key counts as valid in
// both.
enum class KeyVerdict { kNoKey, kRejected, kAccepted, kNoVerdict };

// Holds the error code next to the verdict, so callers can describe the outcome later without
// asking the library again after other calls.
struct Validation {
    KeyVerdict verdict;
    int code;
};

// Folds the library's two results into one. A negative result means no usable key: rejected if the
// code says so, otherwise none. Any other result means the key stands, and the code tells approval
// from silence: CLOUD_ERR_NONE gives kAccepted, a different code kNoVerdict. The buffer receives
// the key, which KeyStatus then masks.
Validation Validate(char *key) {
    const int result = KOVACloudServiceValidateApiKey(key);
    const int code = KOVACloudServiceGetErrorCode();
    if (result < 0) {
        return {code == CLOUD_ERR_KEY_REJECTED ? KeyVerdict::kRejected : KeyVerdict::kNoKey, code};
    }
    return {code == CLOUD_ERR_NONE ? KeyVerdict::kAccepted : KeyVerdict::kNoVerdict, code};
}

// A verdict that matches no case ends as kExitNoVerdict, never as success.
int ExitFor(const Validation &validation) {
    switch (validation.verdict) {
        case KeyVerdict::kNoKey:
            return kExitNoKey;
        case KeyVerdict::kRejected:
            return kExitRejected;
        case KeyVerdict::kAccepted:
            return kExitOk;
        case KeyVerdict::kNoVerdict:
            break;
    }
    return kExitNoVerdict;
}

// These words are output that scripts read, through --quiet and the JSON field "verdict"; the help
// text of --json lists them, so a change here needs one there.
const char *VerdictWord(const Validation &validation) {
    switch (validation.verdict) {
        case KeyVerdict::kNoKey:
            return "none";
        case KeyVerdict::kRejected:
            return "rejected";
        case KeyVerdict::kAccepted:
            return "accepted";
        case KeyVerdict::kNoVerdict:
            break;
    }
    return "no-verdict";
}

std::string VerdictText(const Validation &validation) {
    switch (validation.verdict) {
        case KeyVerdict::kNoKey:
            return "no key is stored";
        case KeyVerdict::kRejected:
            return "rejected by the server";
        case KeyVerdict::kAccepted:
            return "accepted by the server";
        case KeyVerdict::kNoVerdict:
            break;
    }
    return "no verdict from the server, so the key counts as valid: " + DescribeErrorCode(validation.code);
}

// The validation, with a note when it waits for a lock on the key file.
Validation ValidateNoting(const Context &context, char *key) {
    const LockWaitNotice notice(context, KeyFileUse::kRead);
    return Validate(key);
}

// The host the library's exchanges go to, for the watch on them.
std::string ExchangeHost(const Context &context) { return ApiHostOf(context.settings).first; }

// The cause as a report line; a time-out does not send the reader to the
// doctor, which would wait as long again.
void ReportCause(const Context &context, int code, const ExchangeWatch &watch) {
    // May come back empty, and then nothing is printed: the caller's own line has already named
    // the error.
    const std::optional<Step> cause = ExchangeCause(context, code, watch);
    if (cause) {
        Report("cause: " + CauseText(*cause) + (cause->waitedOut ? "" : std::string("; ") + kDoctorHint));
    }
}

// How an answer without a verdict came about, in words.
std::string NoVerdictText(int code) {
    return (ServerNotAsked(code) ? "the server could not be asked: " : "the server gave no verdict: ") +
           DescribeErrorCode(code);
}

// Whether the key file holds an entry "key", read by the tool itself.
enum class Entry { kGone, kPresent, kUnknown };

// Three answers instead of two, so that KeyRemove does not take a file it cannot read for one
// without a key. Only a missing file or a successful read without a value counts as kGone.
Entry EntryState(const kova::Settings &settings) {
    struct stat info {};
    if (::stat(settings.keyFile.c_str(), &info) != 0) {
        // ENOENT alone proves that there is no file. Another error, such as a directory that may
        // not be searched, leaves the question open.
        return errno == ENOENT ? Entry::kGone : Entry::kUnknown;
    }
    if (AccessKeyFile(settings) != KeyFileAccess::kReadable) {
        return Entry::kUnknown;
    }
    kova::ScopedKeyBuffer key;
    const int read = HLIBCFileGetKeyValue(settings.keyFile.c_str(), kova::kKeyEntryName, key.data,
                                          static_cast<int>(sizeof(key.data)), 0);
    if (read < 0) {
        return Entry::kUnknown;
    }
    return read > 0 ? Entry::kPresent : Entry::kGone;
}

// Whether the key file is there but cannot be read as a key=value file, so
// that "no key" would not be the truth.
bool KeyFileUnreadable(const kova::Settings &settings) {
    struct stat info {};
    // False for a file that is absent or out of this caller's reach, since those cases have
    // messages of their own. True is left for one case: the file may be read, but reading the
    // entry fails.
    if (::stat(settings.keyFile.c_str(), &info) != 0 || AccessKeyFile(settings) != KeyFileAccess::kReadable) {
        return false;
    }
    kova::ScopedKeyBuffer key;
    return HLIBCFileGetKeyValue(settings.keyFile.c_str(), kova::kKeyEntryName, key.data,
                                static_cast<int>(sizeof(key.data)), 0) < 0;
}

constexpr char kUnreadableAction[] = "'kovacloud key remove --force' and a registration renew it";

std::string UnreadableCause(const kova::Settings &settings) {
    const auto problem = KeyValueReadProblem(settings.keyFile);
    return "the key file " + settings.keyFile +
           " cannot be read as a key=value file, so whether a key is stored is unknown" +
           (problem ? ": " + *problem : std::string());
}

std::string UnreadableText(const kova::Settings &settings) {
    return UnreadableCause(settings) + "; " + kUnreadableAction;
}

// For a "no key" outcome: the right exit, telling a caller without rights,
// or with a key file that cannot be read, so.
int NoKeyExit(const Context &context) {
    // Access is tested before the contents, because KeyFileUnreadable answers false for a file the
    // caller may not open, and the outcome would then pass for a plain missing key. kExitNoKey is
    // returned without a message, which leaves the wording to the caller.
    if (AccessKeyFile(context.settings) == KeyFileAccess::kNeedsRoot) {
        Report(NeedsRootText(context.settings));
        return kExitNeedsRoot;
    }
    if (KeyFileUnreadable(context.settings)) {
        Report(UnreadableText(context.settings));
        return kExitFailed;
    }
    return kExitNoKey;
}

// Whether one of the transfers that watch saw brought a key.
bool IssuedKey(const ExchangeWatch &watch) {
    for (const SeenTransfer &seen : watch.seen()) {
        if (seen.answer.issuedKey) {
            return true;
        }
    }
    return false;
}

const char *FileKind(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return S_ISREG(mode) ? "a regular file" : "a device";
}

// Why a registration refused to ask for a key: the key file is one that
// others may have open, and no private copy could take its place.
std::string UnsharedFileProblem(const kova::Settings &settings) {
    const std::string &path = settings.keyFile;
    const std::string beside = path + ".new";
    struct stat info {};
    std::string problem;
    if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        problem = path + " is " + FileKind(info.st_mode) + ", not a regular file";
    } else {
        problem = path + " may have been opened by others than its owner (its mode or its links allow it)";
    }
    problem += ", and no private copy could take its place";
    if (::lstat(beside.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        problem += ": " + beside + ", where the copy is made, is " + FileKind(info.st_mode);
    } else {
        problem += " (--verbose shows the library's reason)";
    }
    return problem + "; remove what is in the way, and register again";
}

}  // namespace

int KeyStatus(const Context &context, bool json) {
    const kova::Settings &settings = context.settings;
    kova::ScopedKeyBuffer key;
    ExchangeWatch watch(ExchangeHost(context));
    const Validation validation = ValidateNoting(context, key.data);
    const std::string server = ApiHostOf(settings).first;
    const bool needsRoot =
        validation.verdict == KeyVerdict::kNoKey && AccessKeyFile(settings) == KeyFileAccess::kNeedsRoot;
    const bool unreadable = validation.verdict == KeyVerdict::kNoKey && !needsRoot && KeyFileUnreadable(settings);
    const std::optional<Step> cause = validation.verdict == KeyVerdict::kNoVerdict
                                          ? ExchangeCause(context, validation.code, watch)
                                          : std::nullopt;
    const int status = needsRoot ? kExitNeedsRoot : unreadable ? kExitFailed : ExitFor(validation);
    if (json) {
        Json::Value out(Json::objectValue);
        out["key_file"] = settings.keyFile;
        out["server"] = server;
        out["stored"] = validation.verdict != KeyVerdict::kNoKey;
        out["masked_key"] = validation.verdict != KeyVerdict::kNoKey ? MaskKey(key.data) : "";
        out["verdict"] = needsRoot ? "needs-root" : unreadable ? "unreadable" : VerdictWord(validation);
        out["code"] = validation.code;
        out["code_name"] = ErrorCodeName(validation.code);
        out["cause"] = needsRoot    ? NeedsRootCause(settings)
                       : unreadable ? UnreadableCause(settings)
                       : cause      ? cause->cause
                                    : "";
        out["action"] = needsRoot ? kNeedsRootAction : unreadable ? kUnreadableAction : cause ? cause->action : "";
        out["exit"] = status;
        PrintJson(out);
        return status;
    }
    if (context.options.quiet) {
        PrintLine(needsRoot ? "needs-root" : unreadable ? "unreadable" : VerdictWord(validation));
    } else {
        PrintLine("key file: " + settings.keyFile);
        PrintLine("server:   " + server);
        if (validation.verdict == KeyVerdict::kNoKey) {
            PrintLine(needsRoot    ? "key:      unknown, the key file needs root"
                      : unreadable ? "key:      unknown, the key file cannot be read"
                                   : "key:      none stored");
        } else {
            PrintLine("key:      stored, " + MaskKey(key.data));
            PrintLine("verdict:  " + VerdictText(validation));
        }
    }
    if (needsRoot) {
        Report(NeedsRootText(settings));
    } else if (unreadable) {
        Report(UnreadableText(settings));
    }
    if (cause) {
        ReportCause(context, validation.code, watch);
    }
    return status;
}

int KeyValidate(const Context &given, int timeoutSeconds) {
    // The exchange's limits, as the doctor's --timeout sets them.
    Context context = given;
    context.settings.transferTimeoutSeconds = timeoutSeconds;
    context.settings.connectTimeoutSeconds =
        std::min<long>(context.settings.connectTimeoutSeconds, timeoutSeconds);
    kova::SetSettings(context.settings);
    kova::ScopedKeyBuffer key;
    ExchangeWatch watch(ExchangeHost(context));
    const Validation validation = ValidateNoting(context, key.data);
    if (validation.verdict == KeyVerdict::kNoKey) {
        const int status = NoKeyExit(context);
        if (status == kExitNoKey) {
            PrintLine(VerdictText(validation));
            Note(context, "no key in " + context.settings.keyFile + "; 'kovacloud key register' obtains one");
        }
        return status;
    }
    PrintLine(VerdictText(validation));
    if (validation.verdict == KeyVerdict::kNoVerdict) {
        ReportCause(context, validation.code, watch);
    }
    return ExitFor(validation);
}

int KeyGet(const Context &context, bool registerIfMissing) {
    if (registerIfMissing && RegistrationNeedsRoot(context)) {
        return kExitNeedsRoot;
    }
    kova::ScopedKeyBuffer key;
    ExchangeWatch watch(ExchangeHost(context));
    int result;
    {
        const LockWaitNotice notice(context, registerIfMissing ? KeyFileUse::kChange : KeyFileUse::kRead);
        result = KOVACloudServiceGetApiKey(key.data, registerIfMissing ? 1 : 0);
    }
    if (result == 0) {
        PrintData(key.data);
        return kExitOk;
    }
    const int code = KOVACloudServiceGetErrorCode();
    if (AccessKeyFile(context.settings) == KeyFileAccess::kNeedsRoot) {
        Report(NeedsRootText(context.settings));
        return kExitNeedsRoot;
    }
    if (code == CLOUD_ERR_NO_KEY) {
        if (KeyFileUnreadable(context.settings)) {
            Report(UnreadableText(context.settings));
            return kExitFailed;
        }
        Report("no key is stored in " + context.settings.keyFile +
               (registerIfMissing ? "" : "; --register obtains one"));
        return kExitNoKey;
    }
    if (registerIfMissing && code == CLOUD_ERR_KEY_STORE && !IssuedKey(watch)) {
        Report("no key is stored, and registration asked the server for nothing: " +
               UnsharedFileProblem(context.settings));
        return kExitFailed;
    }
    Report(std::string(registerIfMissing ? "no key is stored and registering one failed: "
                                         : "cannot read the key: ") +
           DescribeErrorCode(code));
    ReportCause(context, code, watch);
    return kExitFailed;
}

int KeyRegister(const Context &context) {
    const kova::Settings &settings = context.settings;
    if (RegistrationNeedsRoot(context)) {
        return kExitNeedsRoot;
    }
    kova::ScopedKeyBuffer before;
    kova::ScopedKeyBuffer key;
    ExchangeWatch watch(ExchangeHost(context));
    int result;
    {
        const LockWaitNotice notice(context, KeyFileUse::kChange);
        // What is stored now, so that the report can tell a kept key from a
        // new one.
        KOVACloudServiceGetApiKey(before.data, 0);
        result = KOVACloudServiceRegisterApiKey(key.data);
    }
    const int code = KOVACloudServiceGetErrorCode();
    if (result == 0) {
        if (before.data[0] == '\0' || std::strcmp(before.data, key.data) != 0) {
            PrintLine("registered a new key, stored in " + settings.keyFile + ": " + MaskKey(key.data));
            return kExitOk;
        }
        // Registration keeps a stored key whenever its validation gives no
        // verdict, and then reports success: what the validation met tells
        // approval from a server that was never asked.
        const int validation = ValidationCodeOf(context, watch);
        if (validation == CLOUD_ERR_NONE) {
            PrintLine("kept the stored key, which the server does not reject: " + MaskKey(key.data));
            if (const std::optional<Step> shared = KeyFileStillShared(settings)) {
                Report("cause: " + CauseText(*shared));
                return kExitFailed;
            }
            return kExitOk;
        }
        PrintLine("kept the stored key without a verdict, as 'kovacloud key validate' with exit status " +
                  std::to_string(kExitNoVerdict) + " would: " + NoVerdictText(validation));
        ReportCause(context, validation, watch);
        return kExitNoVerdict;
    }
    if (code == CLOUD_ERR_KEY_STORE && IssuedKey(watch)) {
        Report("the server issued a key, but it could not be stored in " + settings.keyFile + ": " +
               DescribeErrorCode(code));
        ReportCause(context, code, watch);
    } else if (code == CLOUD_ERR_KEY_STORE) {
        Report("registration asked the server for nothing and stored nothing: " + UnsharedFileProblem(settings));
        ReportCause(context, code, watch);
    } else {
        Report("registration failed: " + DescribeErrorCode(code));
        ReportCause(context, code, watch);
    }
    return kExitFailed;
}

int KeyRemove(const Context &context, bool force) {
    const kova::Settings &settings = context.settings;
    ExchangeWatch watch(ExchangeHost(context));
    Entry before;
    Entry after;
    int code;
    {
        const LockWaitNotice notice(context, KeyFileUse::kChange);
        before = EntryState(settings);
        KOVACloudServiceRemoveApiKey(force ? 1 : 0);
        // Without --force, the code is what the removal's own validation left.
        code = KOVACloudServiceGetErrorCode();
        after = EntryState(settings);
    }
    if (after == Entry::kUnknown) {
        if (AccessKeyFile(settings) == KeyFileAccess::kNeedsRoot) {
            Report(NeedsRootText(settings) + "; whether the key is still stored is unknown");
            return kExitNeedsRoot;
        }
        Report("cannot tell whether the key is still in " + settings.keyFile + ": the file cannot be read");
        return kExitFailed;
    }
    if (after == Entry::kGone) {
        PrintLine(before == Entry::kPresent ? "removed the stored key: " + settings.keyFile + " holds no key now"
                                            : "no key was stored");
        return kExitOk;
    }
    if (!force && code == CLOUD_ERR_NONE) {
        PrintLine("kept the key: accepted by the server; --force removes it all the same");
        return kExitOk;
    }
    if (!force && code != CLOUD_ERR_NO_KEY && code != CLOUD_ERR_KEY_REJECTED) {
        PrintLine("kept the key without a verdict, as 'kovacloud key validate' with exit status " +
                  std::to_string(kExitNoVerdict) + " would: " + NoVerdictText(code) +
                  "; --force removes it all the same");
        ReportCause(context, code, watch);
        return kExitNoVerdict;
    }
    Report("the key is still in " + settings.keyFile +
           ": the removal failed (--verbose shows the library's reason)");
    return kExitFailed;
}

void AddKeyCommands(CLI::App &app, Command &run) {
    struct Options {
        bool statusJson = false;
        bool registerIfMissing = false;
        bool force = false;
        std::string validateTimeout;
    };
    const auto options = std::make_shared<Options>();
    CLI::App *key = app.add_subcommand("key", "the stored API key")->require_subcommand(1);
    CLI::App *keyStatus =
        key->add_subcommand("status", "whether a key is stored (shown masked) and the server's verdict on it");
    keyStatus->add_flag(
        "--json", options->statusJson,
        "print one JSON object: key_file, server, stored, masked_key, verdict (accepted, rejected, "
        "none, no-verdict, needs-root, unreadable), code, code_name, cause, action (what to do about the "
        "cause), exit");
    keyStatus->callback(
        [&run, options] { run = [options](const Context &c) { return KeyStatus(c, options->statusJson); }; });
    CLI::App *keyGet = key->add_subcommand("get", "print the stored key (the only command that prints it)");
    keyGet->add_flag("--register", options->registerIfMissing, "register a key when none is stored");
    keyGet->callback(
        [&run, options] { run = [options](const Context &c) { return KeyGet(c, options->registerIfMissing); }; });
    CLI::App *keyValidate = key->add_subcommand("validate", "ask the server whether the stored key is valid");
    AddTimeoutOption(*keyValidate, options->validateTimeout, "the exchange with the server");
    keyValidate->callback([&run, options] {
        run = [options](const Context &c) {
            return KeyValidate(c, static_cast<int>(IntegerOf(options->validateTimeout)));
        };
    });
    key->add_subcommand("register", "keep a key the server does not reject, else obtain and store a new one")
        ->callback([&run] { run = KeyRegister; });
    CLI::App *keyRemove =
        key->add_subcommand("remove", "remove the stored key when the server rejects it (or always, --force)");
    keyRemove->add_flag("--force", options->force,
                        "remove without asking the server; fails unless the key is gone afterwards");
    keyRemove->callback(
        [&run, options] { run = [options](const Context &c) { return KeyRemove(c, options->force); }; });
}

}  // namespace kovacloud
