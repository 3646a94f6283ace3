// SPDX-License-Identifier: MIT
// kovacloud event: runs the action handler and reports what it did, step by step.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "action_handler.h"
#include "api_key.h"
#include "cli_text.h"
#include "commands.h"
#include "diagnosis.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "lock_wait.h"
#include "program_start.h"
#include "sandbox.h"
#include "started_programs.h"

namespace kovacloud {
namespace {

// Reads the key file afresh, apart from the library's error code: a positive length means the
// entry still holds a value. Event calls it after the handler, to see whether a rejected key
// really went away.
bool KeyEntryPresent(const kova::Settings &settings) {
    kova::ScopedKeyBuffer key;
    return HLIBCFileGetKeyValue(settings.keyFile.c_str(), kova::kKeyEntryName, key.data,
                                static_cast<int>(sizeof(key.data)), 0) > 0;
}

// Why the account tool cannot be started, or empty when it can.
std::string AccountToolProblem(const std::string &path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return "the account tool " + path + " is missing";
    }
    // A directory can pass the execute test too, hence the test for a regular file before it.
    if (!S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) {
        return "the account tool " + path + " is not an executable file";
    }
    return "";
}

// What the library's run of the account tool gave, told by the handler
// while the watch lives.
struct AccountToolRun {
    bool ran = false;
    int result = 0;
};

class AccountToolWatch {
public:
    explicit AccountToolWatch(AccountToolRun &run) { kova::SetAccountToolObserver(&Observe, &run); }
    ~AccountToolWatch() { kova::SetAccountToolObserver(nullptr, nullptr); }
    AccountToolWatch(const AccountToolWatch &) = delete;
    AccountToolWatch &operator=(const AccountToolWatch &) = delete;

private:
    static void Observe(int result, void *context) {
        auto *run = static_cast<AccountToolRun *>(context);
        run->ran = true;
        run->result = result;
    }
};

}  // namespace

int Event(const Context &context, int handle) {
    const kova::Settings &settings = context.settings;
    if (!kova::IsSignOutEvent(handle)) {
        KOVACloudServiceActionHandler(handle);
        PrintLine("handle " + std::to_string(handle) + ": no action for this handle, only traced in the log");
        return kExitOk;
    }
    // A caller that cannot read the key would sign the device out of an
    // account whose key is still stored.
    if (AccessKeyFile(settings) == KeyFileAccess::kNeedsRoot) {
        Report(NeedsRootText(settings) + "; nothing was done");
        return kExitNeedsRoot;
    }
    if (RunsAsMachineRoot()) {
        if (const auto problem = ProgramProblem(settings.accountTool)) {
            Report("refusing to run the account tool as root: " + *problem);
            return kExitFailed;
        }
    }
    ExchangeWatch watch(ApiHostOf(settings).first);
    AccountToolRun toolRun;
    {
        const StartedPrograms started(context, settings.accountTool);
        // Never cut short: the sign-out may be under way.
        const LockWaitNotice notice(context, KeyFileUse::kChange, false);
        const AccountToolWatch toolWatch(toolRun);
        KOVACloudServiceActionHandler(handle);
    }
    const int code = KOVACloudServiceGetErrorCode();
    if (code == CLOUD_ERR_NONE) {
        PrintLine("the stored key is valid: the device stays signed in");
        return kExitOk;
    }
    if (code != CLOUD_ERR_NO_KEY && code != CLOUD_ERR_KEY_REJECTED) {
        PrintLine(
            std::string(ServerNotAsked(code) ? "the server could not be asked" : "the server gave no verdict") +
            ", so the device stays signed in, as 'kovacloud key validate' with exit status " +
            std::to_string(kExitNoVerdict) + " would: " + DescribeErrorCode(code));
        if (const std::optional<Step> cause = ExchangeCause(context, code, watch)) {
            Report("cause: " + CauseText(*cause) + (cause->waitedOut ? "" : std::string("; ") + kDoctorHint));
        }
        return kExitNoVerdict;
    }

    PrintLine(code == CLOUD_ERR_KEY_REJECTED ? "the server rejected the stored key: signing the device out"
                                             : "no key is stored: signing the device out");
    if (settings.controlServices) {
        PrintLine(std::string("service: asked the init system to stop ") + kova::kRemoteAccessService +
                  " if it was enabled");
    } else {
        PrintLine(std::string("service: skipped: ") + kova::kRemoteAccessService +
                  " was left alone, since --root never reaches this machine's services");
    }
    const std::string toolProblem = AccountToolProblem(settings.accountTool);
    if (!toolProblem.empty()) {
        PrintLine("account tool: not run: " + toolProblem);
        Report("the sign-out did not complete: " + toolProblem +
               (code == CLOUD_ERR_KEY_REJECTED ? ", so the rejected key stays in " + settings.keyFile
                                               : std::string()));
        return kExitFailed;
    }
    if (toolRun.ran && toolRun.result == -1) {
        // The platform's start reports no reason: the file's first line tells.
        const std::string cause = StartProblem(settings.accountTool)
                                      .value_or("the kernel refused it (--verbose shows the library's line)");
        PrintLine("account tool: could not be started: " + cause);
        Report("the sign-out did not complete: " + settings.accountTool + " could not be started: " + cause +
               (code == CLOUD_ERR_KEY_REJECTED ? ", so the rejected key stays in " + settings.keyFile
                                               : std::string()));
        return kExitFailed;
    }
    const bool toolFailed = toolRun.ran && toolRun.result != 0;
    PrintLine("account tool: ran " + settings.accountTool + " --logout" +
              (toolFailed ? ", which failed with exit status " + std::to_string(toolRun.result) : std::string()));
    if (code == CLOUD_ERR_KEY_REJECTED) {
        if (KeyEntryPresent(settings)) {
            PrintLine("key: still in " + settings.keyFile);
            Report("the sign-out did not complete: the rejected key is still in " + settings.keyFile +
                   " (the account tool did not start, or the removal failed; --verbose shows the library's "
                   "reason)");
            return kExitFailed;
        }
        PrintLine("key: removed from " + settings.keyFile);
    } else {
        PrintLine("key: none to remove");
    }
    if (toolFailed) {
        // The library counts any run as a sign-out and removes the key: the
        // account may still hold the device.
        Report("the sign-out did not complete: the account tool failed with exit status " +
               std::to_string(toolRun.result) + ", so the device may still be signed in to its cloud account" +
               (code == CLOUD_ERR_KEY_REJECTED ? "; the rejected key was removed all the same" : std::string()));
        return kExitFailed;
    }
    PrintLine("the device was signed out");
    return kExitOk;
}

void AddEventCommand(CLI::App &app, Command &run) {
    const auto handle = std::make_shared<std::string>();
    CLI::App *event = app.add_subcommand(
        "event",
        "run the action handler: handles 1 and 2 sign the device out when its key is missing or rejected, "
        "and the output says what was done");
    event->add_option("handle", *handle, "the event number")
        ->type_name("HANDLE")
        ->required()
        ->check(IntegerIn(-2147483648LL, 2147483647LL));
    // Only records the command; the handle's text is converted when run is called, after the range
    // check has accepted it.
    event->callback([&run, handle] {
        run = [handle](const Context &c) { return Event(c, static_cast<int>(IntegerOf(*handle))); };
    });
}

}  // namespace kovacloud
