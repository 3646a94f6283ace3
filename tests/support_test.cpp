// SPDX-License-Identifier: MIT
// Checks the test support itself: log capture, platform fakes and temporary roots.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdarg>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "settings.h"
#include "support/log_capture.h"
#include "support/platform_fake.h"
#include "support/program_run.h"
#include "support/temp_root.h"

namespace kova::test {
namespace {

// Drives the helpers that other suites rest on through plain C calls, child processes and files,
// then checks what they recorded or left behind. In the log and platform tests a LogCapture or
// PlatformFake is constructed first, calls are made while it lives, and its record is read at the
// end. Calls written with real:: go past the fake, which lets a test look at state without adding
// to the record. The variadic function here exists because vsyslog takes a va_list, which a test
// body cannot build by itself.
void LogThroughVsyslog(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

TEST(LogCaptureTest, RecordsPrioritySourceLineAndMessageOfASyslogCall) {
    LogCapture log;
    // On Linux LOG_AUTH is 32 and LOG_ERR is 3, so the recorded priority is 35, facility and level
    // together.
    syslog(LOG_AUTH | LOG_ERR, "%s:%d reading %s failed (%d)", "cloudservice_get_api_key", 120, "the key", 7);

    const std::vector<LogLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << log.Dump();
    EXPECT_EQ(lines[0].priority, LOG_AUTH | LOG_ERR);
    EXPECT_EQ(lines[0].text, "cloudservice_get_api_key:120 reading the key failed (7)");
    EXPECT_EQ(lines[0].source, "cloudservice_get_api_key");
    EXPECT_EQ(lines[0].line, 120);
    EXPECT_EQ(lines[0].message, "reading the key failed (7)");
    EXPECT_EQ(lines[0].format, "%s:%d reading %s failed (%d)");
    EXPECT_TRUE(log.Has(LOG_AUTH | LOG_ERR, "cloudservice_get_api_key", "reading the key failed (7)"));
    // The level alone must not match: Has compares the whole priority, so 3 is not found where 35
    // was logged.
    EXPECT_FALSE(log.Has(LOG_ERR, "cloudservice_get_api_key", "reading the key failed (7)"));
}

TEST(LogCaptureTest, KeepsLongVsyslogLinesWhole) {
    LogCapture log;
    // The prefix "json_answer:9 " adds 14 characters, so the line is 10014 long and would show any
    // fixed-size buffer cutting it. Only the 10000 after the prefix count as the message.
    const std::string body(10000, 'x');
    LogThroughVsyslog(LOG_DEBUG, "%s:%d %s", "json_answer", 9, body.c_str());

    ASSERT_EQ(log.Count(), 1u);
    EXPECT_EQ(log.Messages().front(), body);
    EXPECT_EQ(log.LinesFrom("json_answer").size(), 1u);
}

TEST(LogCaptureTest, TextNotOfTheSourceLineFormIsKeptAsTheMessage) {
    // Each text misses the form name:number, space, message in another way: no colon at all, a
    // space before the number, an empty name, and no space after the number.
    for (const char *text : {"no colon here", "name: 12 not a line", ":5 no name", "name:12x"}) {
        // A new capture for each text starts from zero lines, which the count of 1 below depends
        // on.
        LogCapture log;
        syslog(LOG_ERR, "%s", text);
        ASSERT_EQ(log.Count(), 1u);
        const LogLine entry = log.Lines().front();
        EXPECT_EQ(entry.source, "") << text;
        EXPECT_EQ(entry.line, 0) << text;
        EXPECT_EQ(entry.message, text);
    }
}

TEST(LogCaptureTest, ConstructionClearsLinesAndOpenlogCloselogCounts) {
    {
        // The first capture ends with this scope, leaving one line, one openlog and two closelogs
        // that must not show up in the second.
        LogCapture first;
        syslog(LOG_ERR, "%s:%d old", "a", 1);
        openlog("test", 0, LOG_USER);
        closelog();
        closelog();
        EXPECT_EQ(first.OpenlogCalls(), 1);
        EXPECT_EQ(first.CloselogCalls(), 2);
    }
    LogCapture second;
    EXPECT_EQ(second.Count(), 0u);
    EXPECT_EQ(second.OpenlogCalls(), 0);
    EXPECT_EQ(second.CloselogCalls(), 0);
}

TEST(LogCaptureTest, RecordsEveryLineFromConcurrentThreads) {
    LogCapture log;
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLinesEach; ++i) {
                // t + 1 gives line numbers 1 to 8, which avoids 0, the value an entry gets when
                // its text has no source and line.
                syslog(LOG_DEBUG, "%s:%d thread %d line %d", "worker", t + 1, t, i);
            }
        });
    }
    // All writers must be joined before the lines are read, or the count of 8 * 200 = 1600 could
    // come up short.
    for (std::thread &thread : threads) {
        thread.join();
    }
    const std::vector<LogLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
    // The order of lines between threads is not fixed, so this checks only that each one is whole:
    // two mixed lines would lose the source or the "thread " prefix.
    for (const LogLine &entry : lines) {
        ASSERT_EQ(entry.source, "worker") << entry.text;
        ASSERT_EQ(entry.message.rfind("thread ", 0), 0u) << entry.text;
    }
}

TEST(PlatformFakeTest, ForwardsToTheStandInsAndRecordsTheArguments) {
    TempRoot root;
    PlatformFake fake;
    root.WriteFile("etc/kovainfo.conf", "model=\"K100\"\n");
    const std::string file = root.Path("etc/kovainfo.conf");

    ASSERT_GE(HLIBCFileSetKeyValue(file.c_str(), "api_host", "127.0.0.1", "%s=\"%s\"\n"), 0);
    EXPECT_EQ(root.ReadFile("etc/kovainfo.conf"), "model=\"K100\"\napi_host=\"127.0.0.1\"\n");
    char value[64] = {};
    EXPECT_GT(HLIBCFileGetKeyValue(file.c_str(), "api_host", value, sizeof value, 0), 0);
    EXPECT_STREQ(value, "127.0.0.1");

    SzHash *hash = HLIBCSzHashAlloc(4);
    ASSERT_NE(hash, nullptr);
    ASSERT_EQ(HLIBCSzHashSetValue(&hash, "action", "register"), 0);
    EXPECT_STREQ(HLIBCSzHashGetValue(hash, "action"), "register");
    HLIBCSzHashFree(hash);

    const std::vector<PlatformCall> calls = fake.Calls();
    // The six are one file write, one file read, and the hash's allocation, set, get and free. The
    // checks below go by this order, so a platform call added above shifts their indexes.
    ASSERT_EQ(calls.size(), 6u) << fake.Dump();
    EXPECT_EQ(calls[0].function, "HLIBCFileSetKeyValue");
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{file, "api_host", "127.0.0.1", "%s=\"%s\"\n"}));
    // The output buffer is left out of the record: file and key are followed directly by the
    // buffer size, 64, and the final 0.
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{file, "api_host", "64", "0"}));
    EXPECT_EQ(calls[2].args, std::vector<std::string>{"4"});
    EXPECT_EQ(calls[3].function, "HLIBCSzHashSetValue");
    // The first recorded argument stands for the hash itself and cannot be predicted, so the
    // comparison starts at the second.
    EXPECT_EQ(std::vector<std::string>(calls[3].args.begin() + 1, calls[3].args.end()),
              (std::vector<std::string>{"action", "register"}));
    EXPECT_EQ(calls[4].args.at(1), "action");
    EXPECT_EQ(fake.CountOf("HLIBCSzHashFree"), 1u);
}

TEST(PlatformFakeTest, OverrideReplacesTheStandInUntilCleared) {
    PlatformFake fake;
    fake.UseDeviceIdentity("SERIAL0123456789", "02:11:22:33:44:55", "agent/1.0");
    // Eight bytes hold seven characters and the terminating NUL, so the serial is cut to "SERIAL0"
    // while the call still returns 0.
    char serial[8];
    EXPECT_EQ(HLIBGetSerialNumber(serial, sizeof serial), 0);
    EXPECT_STREQ(serial, "SERIAL0");
    char mac[32];
    EXPECT_EQ(KOVAHovinfoCloudServiceGetMacAddress(mac, sizeof mac), 0);
    EXPECT_STREQ(mac, "02:11:22:33:44:55");
    char agent[32];
    EXPECT_EQ(HLIBHovinfoUserAgentGet("client", agent, sizeof agent), 0);
    EXPECT_STREQ(agent, "agent/1.0");

    fake.OnServiceIsEnabled([](const char *service) { return std::strcmp(service, "relay") == 0; });
    EXPECT_EQ(HLIBServiceIsEnabled("relay"), 1);
    fake.OnServiceIsEnabled({});
    EXPECT_EQ(HLIBServiceIsEnabled("relay"), real::HLIBServiceIsEnabled("relay"));
    EXPECT_EQ(fake.CountOf("HLIBServiceIsEnabled"), 2u) << "real:: calls are not recorded";
}

TEST(PlatformFakeTest, FailureSetsTheRealErrorRecordAndLeavesTheBuffer) {
    PlatformFake fake;
    fake.FailSerialNumber(-1, HLIBC_ERR_FILE_OPEN, "sdk_serial.c", 77);
    // The preset text shows whether a failing call writes to the buffer; it must survive
    // unchanged.
    char serial[40] = "untouched";
    EXPECT_EQ(HLIBGetSerialNumber(serial, sizeof serial), -1);
    EXPECT_STREQ(serial, "untouched");
    EXPECT_EQ(HLIBCErrGet(), HLIBC_ERR_FILE_OPEN);
    EXPECT_STREQ(HLIBCErrorGetFile(), "sdk_serial.c");
    EXPECT_EQ(HLIBCErrorGetLine(), 77);
}

TEST(PlatformFakeTest, CallsTheStandInsMakeThemselvesAreNeitherRecordedNorOverridden) {
    PlatformFake fake;
    bool overridden = false;
    fake.OnErrSetEx([&overridden](int, const char *, int) { overridden = true; });

    // The stand-in rejects the name through its own HLIBCErrSetEx call.
    EXPECT_EQ(HLIBServiceIsEnabled("bad name"), -1);
    // Reading the error through real:: keeps this check out of the record, which must hold just
    // the one call made above.
    EXPECT_EQ(real::HLIBCErrGet(), HLIBC_ERR_BAD_PARAMETER);
    EXPECT_FALSE(overridden);
    const std::vector<PlatformCall> calls = fake.Calls();
    ASSERT_EQ(calls.size(), 1u) << fake.Dump();
    EXPECT_EQ(calls[0].function, "HLIBServiceIsEnabled");
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"bad name"});
}

TEST(PlatformFakeTest, FailsOnlyTheNthCallOnTheChosenFile) {
    TempRoot root;
    root.WriteFile("etc/application_key.conf", "key=\"abc\"\n");
    root.WriteFile("etc/kovainfo.conf", "key=\"other\"\n");
    const std::string keyFile = root.Path("etc/application_key.conf");
    const std::string otherFile = root.Path("etc/kovainfo.conf");
    PlatformFake fake;
    // The 5 is the line for the error record and the final 2 picks the second read of keyFile.
    fake.FailFileGetKeyValue(keyFile, -1, HLIBC_ERR_FILE_IO, "core_file.c", 5, 2);

    char value[16];
    std::vector<int> results;
    // The read of otherFile does not count towards the 2, so the failure falls on the third read
    // overall, which is the second on keyFile.
    for (const std::string &path : {keyFile, otherFile, keyFile, keyFile}) {
        results.push_back(HLIBCFileGetKeyValue(path.c_str(), "key", value, sizeof value, 0));
    }
    ASSERT_EQ(results.size(), 4u);
    EXPECT_GT(results[0], 0);
    EXPECT_GT(results[1], 0);
    EXPECT_EQ(results[2], -1);
    // The fourth read succeeded after the failure, yet the error is still there: a successful read
    // does not clear the record.
    EXPECT_EQ(HLIBCErrGet(), HLIBC_ERR_FILE_IO);
    EXPECT_GT(results[3], 0);
    EXPECT_STREQ(value, "abc");
}

TEST(PlatformFakeTest, FailNthCallFailsOneCallAndLeavesTheOthersToTheEarlierOverride) {
    PlatformFake fake;
    fake.OnServiceIsEnabled([](const char *) { return 1; });
    // The override above answers 1 for every call, and the failure is laid over it for the second
    // call alone, giving 1, -1, 1.
    ASSERT_TRUE(fake.FailNthCall("HLIBServiceIsEnabled", 2, HLIBC_ERR_FILE_IO, "unused", 1));
    EXPECT_EQ(HLIBServiceIsEnabled("relay"), 1);
    EXPECT_EQ(HLIBServiceIsEnabled("relay"), -1);
    EXPECT_EQ(HLIBServiceIsEnabled("relay"), 1);

    // A failure that sets the error record sets the one given.
    ASSERT_TRUE(fake.FailNthCall("HLIBGetSerialNumber", 1, HLIBC_ERR_FILE_OPEN, "sdk_serial.c", 9));
    char serial[40] = "untouched";
    EXPECT_EQ(HLIBGetSerialNumber(serial, sizeof serial), -1);
    EXPECT_STREQ(serial, "untouched");
    EXPECT_EQ(real::HLIBCErrGet(), HLIBC_ERR_FILE_OPEN);
    EXPECT_STREQ(real::HLIBCErrorGetFile(), "sdk_serial.c");

    // Releases and the error record's own functions have no failure.
    EXPECT_FALSE(PlatformFake::CanFail("HLIBCSzHashFree"));
    // For a function that has no failure to offer, FailNthCall returns false, so callers should
    // check its result as the ASSERT_TRUE lines above do.
    EXPECT_FALSE(fake.FailNthCall("HLIBCErrGet", 1, HLIBC_ERR_FILE_IO, "unused", 1));
    EXPECT_TRUE(PlatformFake::CanFail("HLIBCExecl"));
}

TEST(PlatformFakeTest, ExeclRecordsEveryArgumentAndRunsTheProgramByDefault) {
    PlatformFake fake;
    // The argument list ends at a null char pointer. The cast matters because a variadic call does
    // not convert a plain 0 to a pointer. The result is the shell's exit status, 3.
    EXPECT_EQ(HLIBCExecl("/bin/sh", 187, "-c", "exit 3", static_cast<char *>(nullptr)), 3);

    std::vector<std::string> seen;
    fake.OnExecl([&seen](const std::string &path, int option, const std::vector<std::string> &args) {
        seen = args;
        // Path and option go in front so that seen has the same layout as the recorded arguments,
        // which lets the last check compare the two directly.
        seen.insert(seen.begin(), {path, std::to_string(option)});
        return 0;
    });
    EXPECT_EQ(HLIBCExecl("/usr/kova/bin/veviredar", 187, "--logout", "--force", static_cast<char *>(nullptr)), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"/usr/kova/bin/veviredar", "187", "--logout", "--force"}));

    const std::vector<PlatformCall> calls = fake.CallsTo("HLIBCExecl");
    ASSERT_EQ(calls.size(), 2u) << fake.Dump();
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"/bin/sh", "187", "-c", "exit 3"}));
    EXPECT_EQ(calls[1].args, seen);
}

TEST(PlatformFakeTest, RecordsCallsFromConcurrentThreadsAndNothingWithoutAFake) {
    // Made before any fake exists in this test, so these two calls must be missing from the record
    // checked just below.
    SzHash *before = HLIBCSzHashAlloc(1);
    HLIBCSzHashFree(before);

    PlatformFake fake;
    EXPECT_TRUE(fake.Calls().empty()) << fake.Dump();
    constexpr int kThreads = 8;
    constexpr int kCallsEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kCallsEach; ++i) {
                // Each round makes three recorded calls on a hash of its own, so the threads share
                // only the fake. 8 threads * 100 rounds * 3 calls gives 2400 records, 800 of them
                // for HLIBCSzHashSetValue.
                SzHash *hash = HLIBCSzHashAlloc(2);
                HLIBCSzHashSetValue(&hash, "n", "v");
                HLIBCSzHashFree(hash);
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(fake.Calls().size(), static_cast<std::size_t>(3 * kThreads * kCallsEach));
    EXPECT_EQ(fake.CountOf("HLIBCSzHashSetValue"), static_cast<std::size_t>(kThreads * kCallsEach));
}

// Whether process pid has gone (or is a zombie that init has yet to reap),
// waiting at most two seconds.
bool Gone(pid_t pid) {
    // 200 rounds with a 10 ms sleep make up the two seconds.
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        // The stat line reads like "1234 (sleep) S 1 ...". The name in parentheses may itself
        // contain spaces or a ')', so the state letter is found after the last one.
        const size_t paren = text.rfind(')');
        // A file that cannot be opened or read means the process has gone, and ") Z" marks a
        // zombie.
        if (!stat || paren == std::string::npos || text.compare(paren, 3, ") Z") == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Each script starts a sleep in the background and prints its process id with $!. The sleep's
// streams go to /dev/null so that it does not hold the program's output open. The first shell ends
// at once, well inside its 10 s; the second waits for the sleep and runs into the 300 ms limit. In
// both cases the job must not survive RunProgram.
TEST(ProgramRunTest, WhatAProgramLeavesRunningEndsWithIt) {
    const struct {
        const char *what;
        const char *script;
        std::chrono::milliseconds limit;
    } cases[] = {
        {"a background job of a program that ended", "sleep 60 </dev/null >/dev/null 2>&1 & echo $!",
         std::chrono::seconds(10)},
        {"a background job of a program killed at the limit",
         "sleep 60 </dev/null >/dev/null 2>&1 & echo $!; wait", std::chrono::milliseconds(300)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const kova::test::Outcome outcome = kova::test::RunProgram({"sh", "-c", c.script}, {}, c.limit);
        // atoi gives 0 when the output has no number. The assertion below must stop that value,
        // since kill with 0 would signal the test's own process group.
        const pid_t job = std::atoi(outcome.out.c_str());
        ASSERT_GT(job, 0) << outcome.out;
        if (!Gone(job)) {
            ADD_FAILURE() << "the job " << job << " outlived its program";
            ::kill(job, SIGKILL);
        }
    }
}

TEST(TempRootTest, DestructorRemovesTheWholeTreeIncludingReadOnlyParts) {
    // Declared outside the scope because the path is needed after the TempRoot has been destroyed.
    std::string path;
    {
        TempRoot root;
        path = root.path();
        EXPECT_TRUE(root.Exists("etc"));
        EXPECT_TRUE(root.Exists("etc.defaults"));
        root.WriteFile("usr/kova/bin/veviredar", "#!/bin/sh\nexit 0\n", 0755);
        root.WriteFile("etc/locked/inner.conf", "a=1\n", 0400);
        // For a user other than root, deleting inner.conf needs write permission on its directory,
        // which mode 0500 takes away. The destructor therefore has to deal with the directory's
        // mode and not just unlink files.
        ASSERT_EQ(::chmod(root.Path("etc/locked").c_str(), 0500), 0);
    }
    struct stat info;
    // lstat does not follow links, so even a dangling symbolic link left at the path would be
    // noticed.
    EXPECT_NE(::lstat(path.c_str(), &info), 0) << path << " was left behind";
}

TEST(TempRootTest, WriteFileSetsTheExactModeAndKeepsTheInode) {
    TempRoot root;
    // Under this umask a file created with 0644 would end up as 0600, so the check shows that
    // WriteFile sets the mode regardless of the umask. The old value is put back right away
    // because the umask belongs to the whole process.
    const mode_t previous = ::umask(077);
    root.WriteFile("etc/application_key.conf", "first\n", 0644);
    ::umask(previous);
    EXPECT_EQ(root.Mode("etc/application_key.conf"), 0644u);

    struct stat before;
    ASSERT_EQ(::stat(root.Path("etc/application_key.conf").c_str(), &before), 0);
    root.WriteFile("etc/application_key.conf", "second\n", 0600);
    struct stat after;
    ASSERT_EQ(::stat(root.Path("etc/application_key.conf").c_str(), &after), 0);
    // The same inode shows that the second write went into the existing file instead of putting a
    // new one in its place.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(root.Mode("etc/application_key.conf"), 0600u);
    EXPECT_EQ(root.ReadFile("etc/application_key.conf"), "second\n");
    EXPECT_THROW(root.ReadFile("etc/absent"), std::runtime_error);
}

TEST(ScopedSettingsTest, PointsTheLibraryAtTheRootAndRestoresTheDefaults) {
    // A default-constructed Settings gives the values to compare with, both for the fields that
    // stay the same and after the scope.
    const kova::Settings defaults;
    TempRoot root;
    {
        // The returned object keeps the redirection in force, so it has to be held in a variable;
        // the defaults are back once it is destroyed.
        auto scoped = UseTempRoot(root);
        const auto current = kova::CurrentSettings();
        EXPECT_EQ(current->keyFile, root.path() + "/etc/application_key.conf");
        EXPECT_EQ(current->hostConfigFile, root.path() + "/etc/kovainfo.conf");
        EXPECT_EQ(current->modelConfigFile, root.path() + "/etc.defaults/kovainfo.conf");
        EXPECT_EQ(current->accountTool, root.path() + "/usr/kova/bin/veviredar");
        // The API host and the CA file are not moved under the root: they keep their defaults even
        // while the redirection is active.
        EXPECT_EQ(current->defaultApiHost, defaults.defaultApiHost);
        EXPECT_EQ(current->caFile, defaults.caFile);
    }
    EXPECT_EQ(kova::CurrentSettings()->keyFile, defaults.keyFile);
    EXPECT_EQ(kova::CurrentSettings()->accountTool, defaults.accountTool);
}

}  // namespace
}  // namespace kova::test
