// SPDX-License-Identifier: MIT
// Tests of the platform stand-ins (libkovacore, libkovasdk) against real files, threads, processes and mounts.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

#include "kovacore.h"
#include "kovasdk.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char *kQuoted = "%s=\"%s\"\n";
constexpr const char *kPlain = "%s=%s\n";
const char *const kEnd = nullptr;

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "kova-platform-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void WriteFile(const fs::path &path, const std::string &content)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string ReadFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads key from path; nullopt when absent, "<error>" on failure.
std::optional<std::string> Get(const fs::path &path, const char *key, int size = 4096)
{
    std::vector<char> buf(static_cast<size_t>(size), 'Z');
    const int rc = HLIBCFileGetKeyValue(path.c_str(), key, buf.data(), size, 0);
    if (rc < 0) {
        return std::string("<error>");
    }
    if (rc == 0) {
        return std::nullopt;
    }
    return std::string(buf.data());
}

void ExpectRecord(int code, const char *file)
{
    EXPECT_EQ(HLIBCErrGet(), code);
    EXPECT_STREQ(HLIBCErrorGetFile(), file);
    EXPECT_GT(HLIBCErrorGetLine(), 0);
}

void ClearRecord()
{
    HLIBCErrSetEx(HLIBC_ERR_NONE, "", 0);
}

class KeyValueFileTest : public ::testing::Test {
protected:
    void SetUp() override { ClearRecord(); }
    fs::path File(const std::string &content, const char *name = "settings.conf")
    {
        fs::path path = dir_.path() / name;
        WriteFile(path, content);
        return path;
    }
    TempDir dir_;
};

// ---- reading ----------------------------------------------------------------

TEST_F(KeyValueFileTest, GetReturnsValuesWithOnlyTheWritersQuotesRemoved)
{
    const fs::path path = File("# comment=ignored\n"
                               "plain=value one\n"
                               "quoted=\"quoted value\"\n"
                               "empty=\n"
                               "emptyquoted=\"\"\n"
                               "inner=\"\"a\"b\"\"\n"
                               "lonequote=\"\n"
                               "half=\"abc\n"
                               "spaced = x\n"
                               "equals=a=b\n"
                               "crlf=abc\r\n"
                               "noequals\n"
                               "dup=first\n"
                               "dup=second\n"
                               "last=no newline");
    const struct {
        const char *key;
        std::optional<std::string> value;
    } cases[] = {
        {"plain", "value one"},
        {"quoted", "quoted value"},
        {"empty", ""},
        {"emptyquoted", ""},
        {"inner", "\"a\"b\""},
        {"lonequote", "\""},
        {"half", "\"abc"},
        {"spaced ", " x"},
        {"spaced", std::nullopt},
        {"equals", "a=b"},
        {"crlf", "abc"},
        {"noequals", std::nullopt},
        {"dup", "first"},
        {"last", "no newline"},
        {"plai", std::nullopt},
        {"# comment", "ignored"},
        {"absent", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Get(path, c.key), c.value) << "key '" << c.key << "'";
    }
}

TEST_F(KeyValueFileTest, GetCutsLongValuesToTheBuffer)
{
    const fs::path path = File("key=\"value one\"\n");
    EXPECT_EQ(Get(path, "key", 4), "val");
    EXPECT_EQ(Get(path, "key", 1), "");
}

TEST_F(KeyValueFileTest, GetFailsWithTheRecordSetOnMissingFileDirectoryAndBadArguments)
{
    const fs::path path = File("key=1\n");
    char buf[16];

    EXPECT_LT(HLIBCFileGetKeyValue((dir_.path() / "missing").c_str(), "key", buf, sizeof buf, 0), 0);
    ExpectRecord(HLIBC_ERR_FILE_OPEN, "kovacore.c");

    EXPECT_LT(HLIBCFileGetKeyValue(dir_.path().c_str(), "key", buf, sizeof buf, 0), 0);
    ExpectRecord(HLIBC_ERR_FILE_IO, "kovacore.c");

    const struct {
        const char *path;
        const char *key;
        char *buf;
        int size;
    } bad[] = {
        {nullptr, "key", buf, sizeof buf}, {path.c_str(), nullptr, buf, sizeof buf},
        {path.c_str(), "", buf, sizeof buf}, {path.c_str(), "key", nullptr, sizeof buf},
        {path.c_str(), "key", buf, 0},       {path.c_str(), "a=b", buf, sizeof buf},
    };
    for (const auto &b : bad) {
        ClearRecord();
        EXPECT_LT(HLIBCFileGetKeyValue(b.path, b.key, b.buf, b.size, 0), 0);
        ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovacore.c");
    }
}

TEST_F(KeyValueFileTest, FilesOverOneMebibyteAreRefused)
{
    const fs::path path = File("key=1\n" + std::string(1 << 20, '#'));
    EXPECT_EQ(Get(path, "key"), "<error>");
    ExpectRecord(HLIBC_ERR_FILE_IO, "kovacore.c");
    ClearRecord();
    EXPECT_LT(HLIBCFileSetKeyValue(path.c_str(), "key", "2", kPlain), 0);
    ExpectRecord(HLIBC_ERR_FILE_IO, "kovacore.c");
}

// ---- writing ----------------------------------------------------------------

TEST_F(KeyValueFileTest, SetReplacesTheEntryInPlaceKeepingEverythingElse)
{
    const fs::path path = File("# head\n"
                               "alpha=1\n"
                               "key=\"old\"\n"
                               "beta = 2\r\n"
                               "key=duplicate\n"
                               "omega=last");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(chown(path.c_str(), 1234, 2345), 0) << "the tests run as root";
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    ASSERT_GE(HLIBCFileSetKeyValue(path.c_str(), "key", "new value", kQuoted), 0);

    EXPECT_EQ(ReadFile(path), "# head\n"
                              "alpha=1\n"
                              "key=\"new value\"\n"
                              "beta = 2\r\n"
                              "omega=last");
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 2345u);
    EXPECT_EQ(Get(path, "key"), "new value");
}

TEST_F(KeyValueFileTest, SetAppendsAbsentEntriesOnALineOfTheirOwn)
{
    const struct {
        std::string before;
        const char *format;
        std::string after;
    } cases[] = {
        {"", kQuoted, "key=\"v\"\n"},
        {"a=1\n", kQuoted, "a=1\nkey=\"v\"\n"},
        {"a=1", kQuoted, "a=1\nkey=\"v\"\n"},
        {"a=1\r\n", kPlain, "a=1\r\nkey=v\n"},
        {"a=1\n", "%s=%s", "a=1\nkey=v\n"},
        {"key\n", "%s='%s' # 100%%\n", "key\nkey='v' # 100%\n"},
    };
    for (const auto &c : cases) {
        const fs::path path = File(c.before);
        ASSERT_GE(HLIBCFileSetKeyValue(path.c_str(), "key", "v", c.format), 0) << c.format;
        EXPECT_EQ(ReadFile(path), c.after) << c.format;
    }
}

TEST_F(KeyValueFileTest, ValuesReadBackAsWritten)
{
    const fs::path path = File("");
    const struct {
        const char *value;
        const char *format;
        const char *line;
    } cases[] = {
        {"\"a\"b\"", kQuoted, "key=\"\"a\"b\"\"\n"},
        {"", kQuoted, "key=\"\"\n"},
        {"", kPlain, "key=\n"},
        {"  spaced = and \"quoted\" ", kPlain, "key=  spaced = and \"quoted\" \n"},
        {"tab\there", kQuoted, "key=\"tab\there\"\n"},
    };
    for (const auto &c : cases) {
        ASSERT_GE(HLIBCFileSetKeyValue(path.c_str(), "key", c.value, c.format), 0);
        EXPECT_EQ(ReadFile(path), c.line);
        EXPECT_EQ(Get(path, "key"), c.value);
    }
}

TEST_F(KeyValueFileTest, SetRefusesValuesThatCannotStayOnOneLine)
{
    const std::string content = "key=\"old\"\n";
    const fs::path path = File(content);
    for (const char *value : {"a\nb", "a\r", "\n", "x\r\ny"}) {
        ClearRecord();
        EXPECT_LT(HLIBCFileSetKeyValue(path.c_str(), "key", value, kQuoted), 0);
        ExpectRecord(HLIBC_ERR_VALUE_FORMAT, "kovacore.c");
    }
    EXPECT_EQ(ReadFile(path), content);
}

TEST_F(KeyValueFileTest, SetRefusesFormatsAndArgumentsOutsideNameThenValue)
{
    const std::string content = "key=\"old\"\n";
    const fs::path path = File(content);
    const char *const formats[] = {
        nullptr,      "%s=%d\n",   "%s=%s=%s\n",  "%s\n",        "%s=%s%n",       "%s=%5s\n",
        "%s=\n%s\n",  "%s:%s\n",   "%s=%s%",      "x%s=%s\n",    "%s=%s\n\n",     "%s=%s\r\n",
        "%s=%ls\n",   "%s=%s %p\n",
    };
    for (const char *format : formats) {
        ClearRecord();
        EXPECT_LT(HLIBCFileSetKeyValue(path.c_str(), "key", "v", format), 0) << (format ? format : "NULL");
        ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovacore.c");
    }
    for (const char *key : {static_cast<const char *>(nullptr), "", "a=b", "a\nb", "a\rb"}) {
        ClearRecord();
        EXPECT_LT(HLIBCFileSetKeyValue(path.c_str(), key, "v", kQuoted), 0);
        ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovacore.c");
    }
    EXPECT_LT(HLIBCFileSetKeyValue(path.c_str(), "key", nullptr, kQuoted), 0);
    EXPECT_LT(HLIBCFileSetKeyValue(nullptr, "key", "v", kQuoted), 0);
    EXPECT_EQ(ReadFile(path), content);
}

TEST_F(KeyValueFileTest, OperationsRefuseAnythingButARegularFileAtOnce)
{
    const fs::path fifo = dir_.path() / "fifo.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path &path : {fifo, fs::path("/dev/null")}) {
        // In a child, so that an operation that waits for a writer is killed
        // at the limit instead of holding up the suite.
        const auto outcome = kova::test::RunInChild(
            [&] {
                std::string findings;
                char buf[16];
                auto expectRefused = [&](const char *what, int rc) {
                    if (rc >= 0 || HLIBCErrGet() != HLIBC_ERR_FILE_IO || strcmp(HLIBCErrorGetFile(), "kovacore.c") != 0) {
                        findings += std::string(what) + " gave " + std::to_string(rc) + " with record " +
                                    std::to_string(HLIBCErrGet()) + "\n";
                    }
                    ClearRecord();
                };
                expectRefused("get", HLIBCFileGetKeyValue(path.c_str(), "key", buf, sizeof buf, 0));
                expectRefused("set", HLIBCFileSetKeyValue(path.c_str(), "key", "v", kQuoted));
                expectRefused("remove", HLIBCFileRemoveKey(path.c_str(), "key"));
                return findings;
            },
            10s);
        EXPECT_TRUE(kova::test::ChildSucceeded(outcome)) << path;
    }
}

TEST_F(KeyValueFileTest, SetLeavesCreatingTheFileToTheCaller)
{
    const fs::path path = dir_.path() / "missing.conf";
    EXPECT_LT(HLIBCFileSetKeyValue(path.c_str(), "key", "v", kQuoted), 0);
    ExpectRecord(HLIBC_ERR_FILE_OPEN, "kovacore.c");
    EXPECT_FALSE(fs::exists(path));
}

// ---- removing ---------------------------------------------------------------

TEST_F(KeyValueFileTest, RemoveDropsEveryLineOfTheKeyInPlace)
{
    const fs::path path = File("a=1\nk=x\nb=2\nk=\"y\"\nk2=z\nk =w\nk");
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_EQ(HLIBCFileRemoveKey(path.c_str(), "k"), 0);
    EXPECT_EQ(ReadFile(path), "a=1\nb=2\nk2=z\nk =w\nk");
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    ASSERT_EQ(HLIBCFileRemoveKey(path.c_str(), "a"), 0);
    ASSERT_EQ(HLIBCFileRemoveKey(path.c_str(), "b"), 0);
    ASSERT_EQ(HLIBCFileRemoveKey(path.c_str(), "k2"), 0);
    ASSERT_EQ(HLIBCFileRemoveKey(path.c_str(), "k "), 0);
    EXPECT_EQ(ReadFile(path), "k");
    const fs::path last = File("only=1\n", "last.conf");
    ASSERT_EQ(HLIBCFileRemoveKey(last.c_str(), "only"), 0);
    EXPECT_EQ(ReadFile(last), "");
}

TEST_F(KeyValueFileTest, RemoveSucceedsWhenTheKeyOrTheFileIsAbsent)
{
    const std::string content = "a=1\nb=2";
    const fs::path path = File(content);
    EXPECT_EQ(HLIBCFileRemoveKey(path.c_str(), "c"), 0);
    EXPECT_EQ(ReadFile(path), content);
    EXPECT_EQ(HLIBCFileRemoveKey((dir_.path() / "missing").c_str(), "a"), 0);
    EXPECT_EQ(HLIBCFileRemoveKey((dir_.path() / "missing" / "deeper").c_str(), "a"), 0);

    EXPECT_EQ(HLIBCFileRemoveKey(dir_.path().c_str(), "a"), -1);
    ExpectRecord(HLIBC_ERR_FILE_OPEN, "kovacore.c");
    EXPECT_EQ(HLIBCFileRemoveKey(path.c_str(), ""), -1);
    ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovacore.c");
}

// ---- interrupted changes and a full disk ------------------------------------

// Runs a program without a shell and waits at most limit; its wait status,
// or -1 when it could not be started or had to be killed at the limit.
// Its standard output goes to output when one is given.
int RunProgram(const std::vector<std::string> &args, std::chrono::milliseconds limit = 30s,
               const std::optional<fs::path> &output = std::nullopt)
{
    std::vector<char *> argv;
    for (const auto &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        posix_spawn_file_actions_addopen(&actions, 1, output->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(2ms);
    }
    return status;
}

// The text without the blank lines at its end, which an interrupted change
// may leave and readers skip.
std::string WithoutTrailingBlankLines(std::string text)
{
    while (!text.empty() && text.back() == '\n' && (text.size() == 1 || text[text.size() - 2] == '\n')) {
        text.pop_back();
    }
    return text;
}

TEST_F(KeyValueFileTest, AKillBetweenAnyTwoStepsOfAChangeLeavesTheOldOrTheNewContent)
{
    if (!fs::exists("/usr/bin/strace") || RunProgram({"/usr/bin/strace", "-o", "/dev/null", "/bin/true"}) != 0) {
        GTEST_SKIP() << "needs strace, and leave to trace a child";
    }
    const struct {
        const char *name;
        std::string before;
        std::vector<std::string> change;
        std::string after;
    } changes[] = {
        {"a shorter value", "a=1\nkey=\"SECRETKEY-0123456789\"\nb=2\n", {"set", "key", "new"}, "a=1\nkey=\"new\"\nb=2\n"},
        {"a longer value", "a=1\nkey=\"old\"\nb=2\n", {"set", "key", "SECRETKEY-0123456789"},
         "a=1\nkey=\"SECRETKEY-0123456789\"\nb=2\n"},
        {"an absent key", "a=1\nb=2", {"set", "key", "v"}, "a=1\nb=2\nkey=\"v\"\n"},
        {"after an interrupted change", "a=1\nkey=\"x\"\n\n\n\n\n\n\n", {"set", "key", "y"}, "a=1\nkey=\"y\"\n"},
        {"a removal", "a=1\nkey=\"SECRETKEY-0123456789\"\nb=2\n", {"remove", "key"}, "a=1\nb=2\n"},
        {"the removal of the last entry", "key=\"SECRETKEY-0123456789\"\n", {"remove", "key"}, ""},
    };
    // Each step of a change is killed at its start, so every pair of
    // neighbouring steps is separated by a kill once; "none" runs it whole.
    const struct {
        const char *name;
        const char *syscalls;
    } kills[] = {
        {"fallocate", "fallocate"},
        {"write", "?pwrite64,?pwrite"},
        {"truncate", "?ftruncate,?ftruncate64"},
        {"flush", "fsync"},
        {"none", nullptr},
    };
    for (const auto &change : changes) {
        for (const auto &step : kills) {
            const fs::path path = File(change.before);
            std::vector<std::string> args = {"/usr/bin/strace", "-o", "/dev/null"};
            if (step.syscalls != nullptr) {
                args.push_back("-e");
                args.push_back(std::string("inject=") + step.syscalls + ":signal=KILL");
            }
            args.push_back(KOVA_PLATFORM_KEY_VALUE_TOOL);
            args.push_back(change.change[0]);
            args.push_back(path.string());
            args.insert(args.end(), change.change.begin() + 1, change.change.end());
            const int status = RunProgram(args);
            const std::string where = std::string(change.name) + ", killed before " + step.name;

            const bool stepRuns = !(std::string(step.name) == "fallocate" && change.after.empty());
            if (step.syscalls != nullptr && stepRuns) {
                EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << where;
            } else {
                EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << where;
            }
            const std::string content = WithoutTrailingBlankLines(ReadFile(path));
            EXPECT_TRUE(content == WithoutTrailingBlankLines(change.before) ||
                        content == WithoutTrailingBlankLines(change.after))
                << where << ": " << content;
            if (content == WithoutTrailingBlankLines(change.after)) {
                EXPECT_EQ(ReadFile(path).find("SECRETKEY"), change.after.find("SECRETKEY")) << where;
            }

            // The next change carries no blank line over.
            ASSERT_GE(HLIBCFileSetKeyValue(path.c_str(), "next", "1", kQuoted), 0) << where;
            const std::string next = ReadFile(path);
            EXPECT_EQ(next.find("\n\n"), std::string::npos) << where << ": " << next;
            EXPECT_EQ(next.substr(next.size() - 9), "next=\"1\"\n") << where;
        }
    }
}

TEST(FullDiskTest, AChangeThatDoesNotFitLeavesTheFileUntouched)
{
    TempDir dir;
    const auto outcome = kova::test::RunInChild([&] {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const std::string size = "size=" + std::to_string(16 * page);
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", dir.path().c_str(), "tmpfs", 0, size.c_str()) != 0) {
            return std::string("skip: mounting a small tmpfs is not permitted here");
        }
        // Other entries that leave a little room in the key file's only page.
        const std::string keyLine = "key=\"old-key\"\n";
        std::string others;
        for (int i = 0; others.size() + 40 < page - 16 - keyLine.size(); i++) {
            others += "entry" + std::to_string(i) + "=\"" + std::string(24, 'o') + "\"\n";
        }
        others += "last=\"" + std::string(page - 16 - keyLine.size() - others.size() - 8, 'x') + "\"\n";
        const fs::path path = dir.path() / "application_key.conf";
        WriteFile(path, others + keyLine);

        // The rest of the disk goes to a filler.
        const fs::path fillerPath = dir.path() / "filler";
        {
            const Fd filler(open(fillerPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            const std::string chunk(page, 'f');
            for (int i = 0; i < 1000 && write(filler.get(), chunk.data(), chunk.size()) > 0; i++) {
            }
        }

        std::string findings;
        auto expect = [&](bool held, const std::string &what) {
            if (!held) {
                findings += what + "\n";
            }
        };
        auto expectUntouched = [&](const char *what, int rc) {
            expect(rc < 0 && HLIBCErrGet() == HLIBC_ERR_FILE_IO, std::string(what) + " did not fail as a disk error");
            expect(ReadFile(path) == others + keyLine, std::string(what) + " changed the file: ..." +
                                                           ReadFile(path).substr(others.size()));
            expect(Get(path, "key") == "old-key", std::string(what) + " changed the key");
        };
        const std::string longKey(40, 'K');
        expectUntouched("a longer key", HLIBCFileSetKeyValue(path.c_str(), "key", longKey.c_str(), kQuoted));
        expectUntouched("a new entry", HLIBCFileSetKeyValue(path.c_str(), "extra", longKey.c_str(), kQuoted));

        // What needs no more room still works on the full disk.
        expect(HLIBCFileSetKeyValue(path.c_str(), "key", "new", kQuoted) >= 0, "a shorter key failed");
        expect(ReadFile(path) == others + "key=\"new\"\n", "a shorter key was not written as such");
        expect(HLIBCFileRemoveKey(path.c_str(), "key") == 0, "the removal failed");
        expect(ReadFile(path) == others, "the removal left: " + ReadFile(path).substr(others.size()));

        fs::remove(fillerPath);
        expect(HLIBCFileSetKeyValue(path.c_str(), "key", longKey.c_str(), kQuoted) >= 0, "a change with room failed");
        expect(ReadFile(path) == others + "key=\"" + longKey + "\"\n", "a change with room was not written as such");
        return findings;
    });
    if (outcome.report.rfind("skip: ", 0) == 0) {
        GTEST_SKIP() << outcome.report.substr(6);
    }
    EXPECT_TRUE(kova::test::ChildSucceeded(outcome));
}

TEST(SecretWipingTest, NoBlockTheStandInFreesHoldsACopyOfASecret)
{
    // Key files, hash values and trimmed text, in a program whose free scans
    // every block it is given.
    TempDir dir;
    const fs::path report = dir.path() / "report";
    const int status = RunProgram({KOVA_PLATFORM_KEY_VALUE_TOOL, "freed-copies", dir.path().string(),
                                   "SECRET-KEY-TEXT-0123456789"},
                                  30s, report);
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(report);
    EXPECT_EQ(ReadFile(report), "0\n") << "freed blocks that held the secret";
}

// ---- concurrency ------------------------------------------------------------

// Values carry their own length, so a reader can tell a whole one from a torn one.
std::string TaggedValue(int writer, int round)
{
    const int len = 1 + (writer * 131 + round * 17) % 700;
    return std::to_string(len) + ":" + std::string(static_cast<size_t>(len), static_cast<char>('a' + writer));
}

bool IsWholeValue(const std::string &value)
{
    const size_t colon = value.find(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    const std::string body = value.substr(colon + 1);
    return std::to_string(body.size()) == value.substr(0, colon) && !body.empty() &&
           body.find_first_not_of(body[0]) == std::string::npos;
}

// Reads every entry of the shared file once; the count of anomalies.
int CheckSharedFile(const fs::path &path)
{
    int bad = 0;
    char buf[1024];
    if (HLIBCFileGetKeyValue(path.c_str(), "head", buf, sizeof buf, 0) != 1 || strcmp(buf, "stable") != 0) {
        bad++;
    }
    if (HLIBCFileGetKeyValue(path.c_str(), "tail", buf, sizeof buf, 0) != 1 || strcmp(buf, "stable") != 0) {
        bad++;
    }
    if (HLIBCFileGetKeyValue(path.c_str(), "value", buf, sizeof buf, 0) != 1 || !IsWholeValue(buf)) {
        bad++;
    }
    const int flag = HLIBCFileGetKeyValue(path.c_str(), "flag", buf, sizeof buf, 0);
    if (flag < 0 || (flag == 1 && strcmp(buf, "on") != 0)) {
        bad++;
    }
    return bad;
}

class SharedFileTest : public KeyValueFileTest {
protected:
    void SetUp() override
    {
        KeyValueFileTest::SetUp();
        path_ = File("head=\"stable\"\nvalue=\"" + TaggedValue(0, 0) + "\"\ntail=\"stable\"\n");
    }
    fs::path path_;
};

TEST_F(SharedFileTest, ThreadsNeverSeeATornEntry)
{
    constexpr int kWriters = 4;
    constexpr int kReaders = 4;
    constexpr int kRounds = 150;
    std::atomic<int> bad{0};
    std::atomic<int> failedWrites{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; w++) {
        threads.emplace_back([&, w] {
            for (int round = 0; round < kRounds; round++) {
                if (HLIBCFileSetKeyValue(path_.c_str(), "value", TaggedValue(w, round).c_str(), kQuoted) < 0) {
                    failedWrites++;
                }
                const int rc = round % 2 == 0 ? HLIBCFileSetKeyValue(path_.c_str(), "flag", "on", kPlain)
                                              : HLIBCFileRemoveKey(path_.c_str(), "flag");
                if (rc < 0) {
                    failedWrites++;
                }
            }
        });
    }
    for (int r = 0; r < kReaders; r++) {
        threads.emplace_back([&] {
            for (int round = 0; round < 2 * kRounds; round++) {
                bad += CheckSharedFile(path_);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(failedWrites.load(), 0);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(CheckSharedFile(path_), 0);
}

TEST_F(SharedFileTest, ProcessesNeverSeeATornEntry)
{
    constexpr int kChildren = 3;
    constexpr int kRounds = 100;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; c++) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = 0;
            for (int round = 0; round < kRounds; round++) {
                if (HLIBCFileSetKeyValue(path_.c_str(), "value", TaggedValue(c + 1, round).c_str(), kQuoted) < 0 ||
                    (round % 2 == 0 ? HLIBCFileSetKeyValue(path_.c_str(), "flag", "on", kPlain)
                                    : HLIBCFileRemoveKey(path_.c_str(), "flag")) < 0) {
                    bad++;
                }
                bad += CheckSharedFile(path_);
            }
            _exit(bad > 100 ? 100 : bad);
        }
        children.push_back(pid);
    }
    int bad = 0;
    for (int round = 0; round < 3 * kRounds; round++) {
        bad += CheckSharedFile(path_);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "anomalies seen by child " << pid;
    }
    EXPECT_EQ(bad, 0);
}

TEST_F(KeyValueFileTest, OperationsIgnoreAFlockHeldOnTheSameFile)
{
    const fs::path path = File("key=1\nother=2\n");
    const Fd holder(open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(holder.get(), 0);
    ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);

    auto work = std::async(std::launch::async, [&] {
        const int set = HLIBCFileSetKeyValue(path.c_str(), "key", "3", kPlain);
        const auto got = Get(path, "key");
        return std::make_tuple(set, got, HLIBCFileRemoveKey(path.c_str(), "other"));
    });
    const bool finished = work.wait_for(10s) == std::future_status::ready;
    flock(holder.get(), LOCK_UN);
    ASSERT_TRUE(finished) << "a key=value operation waited for a flock";
    const auto [set, got, removed] = work.get();
    EXPECT_GE(set, 0);
    EXPECT_EQ(got, "3");
    EXPECT_EQ(removed, 0);
}

TEST_F(KeyValueFileTest, OperationsWaitForOpenFileDescriptionLocks)
{
    const fs::path path = File("key=1\n");
    // Declared before the lock holder, so that a failed check releases the
    // lock before waiting for the blocked operations.
    std::future<std::optional<std::string>> reader;
    std::future<int> writer;
    const Fd holder(open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(holder.get(), 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(holder.get(), F_OFD_SETLK, &lock), 0);

    // The record lock leaves flock alone, and the other way round.
    const Fd other(open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(flock(other.get(), LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(flock(other.get(), LOCK_UN), 0);

    reader = std::async(std::launch::async, [&] { return Get(path, "key"); });
    EXPECT_EQ(reader.wait_for(300ms), std::future_status::timeout) << "a read ignored an exclusive lock";

    // A shared lock lets the read through but still holds back a change.
    lock.l_type = F_RDLCK;
    ASSERT_EQ(fcntl(holder.get(), F_OFD_SETLK, &lock), 0);
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reader.get(), "1");
    writer = std::async(std::launch::async, [&] { return HLIBCFileSetKeyValue(path.c_str(), "key", "2", kPlain); });
    EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout) << "a change ignored a shared lock";

    lock.l_type = F_UNLCK;
    ASSERT_EQ(fcntl(holder.get(), F_OFD_SETLK, &lock), 0);
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
    EXPECT_GE(writer.get(), 0);
    EXPECT_EQ(Get(path, "key"), "2");
}

// ---- hash and list ----------------------------------------------------------

class HashTest : public ::testing::Test {
protected:
    void SetUp() override { ClearRecord(); }
    void TearDown() override
    {
        HLIBCSzHashFree(hash_);
        HLIBCSzListFree(list_);
    }
    SzHash *hash_ = nullptr;
    SzList *list_ = nullptr;
};

TEST_F(HashTest, GrowingReplacesTheHandleAndKeepsEveryEntry)
{
    hash_ = HLIBCSzHashAlloc(1);
    ASSERT_NE(hash_, nullptr);
    const SzHash *first = hash_;
    ASSERT_EQ(HLIBCSzHashSetValue(&hash_, "k0", "v0"), 0);
    EXPECT_EQ(hash_, first) << "the first entry fits the initial block";
    ASSERT_EQ(HLIBCSzHashSetValue(&hash_, "k1", "v1"), 0);
    EXPECT_NE(hash_, first) << "the second entry moves the hash to a new block";

    constexpr int kEntries = 1000;
    int moves = 0;
    for (int i = 2; i < kEntries; i++) {
        const SzHash *before = hash_;
        ASSERT_EQ(HLIBCSzHashSetValue(&hash_, ("k" + std::to_string(i)).c_str(), ("v" + std::to_string(i)).c_str()), 0);
        moves += hash_ != before;
    }
    EXPECT_GE(moves, 8);
    for (int i = 0; i < kEntries; i++) {
        const char *value = HLIBCSzHashGetValue(hash_, ("k" + std::to_string(i)).c_str());
        ASSERT_NE(value, nullptr) << i;
        EXPECT_EQ(std::string(value), "v" + std::to_string(i));
    }
    EXPECT_EQ(HLIBCSzHashGetValue(hash_, "k1000"), nullptr);
    EXPECT_EQ(HLIBCSzHashGetValue(hash_, ""), nullptr);
}

TEST_F(HashTest, SetStoresCopiesAndReplacesExistingValuesInPlace)
{
    hash_ = HLIBCSzHashAlloc(2);
    ASSERT_NE(hash_, nullptr);
    char name[] = "name";
    char value[] = "value";
    ASSERT_EQ(HLIBCSzHashSetValue(&hash_, name, value), 0);
    ASSERT_EQ(HLIBCSzHashSetValue(&hash_, "other", ""), 0);
    name[0] = 'X';
    value[0] = 'X';
    EXPECT_STREQ(HLIBCSzHashGetValue(hash_, "name"), "value");
    EXPECT_STREQ(HLIBCSzHashGetValue(hash_, "other"), "");

    const SzHash *full = hash_;
    ASSERT_EQ(HLIBCSzHashSetValue(&hash_, "name", "second"), 0);
    EXPECT_EQ(hash_, full) << "replacing a value needs no room";
    EXPECT_STREQ(HLIBCSzHashGetValue(hash_, "name"), "second");
    EXPECT_EQ(HLIBCSzHashEnumKey(hash_, &list_), 2);
}

TEST_F(HashTest, EnumKeyAppendsNamesInInsertionOrderGrowingTheList)
{
    hash_ = HLIBCSzHashAlloc(4);
    const std::vector<std::string> names = {"zeta", "alpha", "mid", "beta", "omega", "a"};
    for (const auto &n : names) {
        ASSERT_EQ(HLIBCSzHashSetValue(&hash_, n.c_str(), "x"), 0);
    }
    ASSERT_EQ(HLIBCSzHashSetValue(&hash_, "alpha", "replaced"), 0);

    list_ = HLIBCSzListAlloc(1);
    ASSERT_NE(list_, nullptr);
    EXPECT_EQ(list_->count, 0);
    const SzList *small = list_;
    ASSERT_EQ(HLIBCSzHashEnumKey(hash_, &list_), static_cast<int>(names.size()));
    EXPECT_NE(list_, small);
    ASSERT_EQ(HLIBCSzHashEnumKey(hash_, &list_), static_cast<int>(names.size()));
    ASSERT_EQ(list_->count, static_cast<int>(2 * names.size()));
    EXPECT_GE(list_->capacity, list_->count);
    for (size_t i = 0; i < 2 * names.size(); i++) {
        EXPECT_STREQ(HLIBCSzListGet(list_, static_cast<int>(i)), names[i % names.size()].c_str()) << i;
    }
    EXPECT_EQ(HLIBCSzListGet(list_, -1), nullptr);
    EXPECT_EQ(HLIBCSzListGet(list_, list_->count), nullptr);
    EXPECT_EQ(HLIBCSzListGet(nullptr, 0), nullptr);
}

TEST_F(HashTest, FailuresAndEmptyHashesSetTheRecord)
{
    hash_ = HLIBCSzHashAlloc(0);
    ASSERT_NE(hash_, nullptr);
    list_ = HLIBCSzListAlloc(0);
    ASSERT_NE(list_, nullptr);

    EXPECT_LE(HLIBCSzHashEnumKey(hash_, &list_), 0);
    ExpectRecord(HLIBC_ERR_NOT_FOUND, "kovacore.c");
    EXPECT_EQ(list_->count, 0);

    ClearRecord();
    EXPECT_LE(HLIBCSzHashEnumKey(nullptr, &list_), 0);
    ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovacore.c");
    EXPECT_LE(HLIBCSzHashEnumKey(hash_, nullptr), 0);

    SzHash *none = nullptr;
    for (SzHash **target : {static_cast<SzHash **>(nullptr), &none}) {
        ClearRecord();
        EXPECT_EQ(HLIBCSzHashSetValue(target, "n", "v"), -1);
        ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovacore.c");
    }
    EXPECT_EQ(HLIBCSzHashSetValue(&hash_, nullptr, "v"), -1);
    EXPECT_EQ(HLIBCSzHashSetValue(&hash_, "n", nullptr), -1);
    EXPECT_EQ(HLIBCSzHashGetValue(nullptr, "n"), nullptr);
    EXPECT_EQ(HLIBCSzHashGetValue(hash_, nullptr), nullptr);

    HLIBCSzHashFree(nullptr);
    HLIBCSzListFree(nullptr);
}

// ---- error record -----------------------------------------------------------

TEST(ErrorRecordTest, IsKeptPerThreadAndCopiesTheFileName)
{
    char file[] = "caller.c";
    HLIBCErrSetEx(0x1234, file, 42);
    file[0] = 'X';

    int otherCode = -1;
    std::string otherFile = "unset";
    int otherLine = -1;
    std::thread([&] {
        otherCode = HLIBCErrGet();
        otherFile = HLIBCErrorGetFile();
        otherLine = HLIBCErrorGetLine();
        HLIBCErrSetEx(0x99, "thread.c", 7);
    }).join();

    EXPECT_EQ(otherCode, 0);
    EXPECT_EQ(otherFile, "");
    EXPECT_EQ(otherLine, 0);
    EXPECT_EQ(HLIBCErrGet(), 0x1234);
    EXPECT_STREQ(HLIBCErrorGetFile(), "caller.c");
    EXPECT_EQ(HLIBCErrorGetLine(), 42);

    const std::string longName(1000, 'f');
    HLIBCErrSetEx(1, longName.c_str(), 1);
    EXPECT_EQ(longName.compare(0, strlen(HLIBCErrorGetFile()), HLIBCErrorGetFile()), 0);
    HLIBCErrSetEx(1, nullptr, 1);
    EXPECT_STREQ(HLIBCErrorGetFile(), "");
}

// ---- trimming ---------------------------------------------------------------

TEST(TrimSpaceTest, RemovesWhiteSpaceAtBothEndsOnly)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"abc", "abc"},
        {"  a  b  ", "a  b"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"x  ", "x"},
        {"  x", "x"},
        {"\xa0x\xa0", "\xa0x\xa0"},
    };
    for (const auto &c : cases) {
        std::string text = c.in;
        const int len = HLIBCStrTrimSpace(text.data(), 0);
        EXPECT_EQ(len, static_cast<int>(strlen(c.out))) << '"' << c.in << '"';
        EXPECT_STREQ(text.c_str(), c.out);
    }
    EXPECT_EQ(HLIBCStrTrimSpace(nullptr, 0), -1);
}

// ---- processes --------------------------------------------------------------

TEST(ExeclTest, ReturnsTheProgramsExitStatus)
{
    EXPECT_EQ(HLIBCExecl("/bin/true", 187, kEnd), 0);
    EXPECT_EQ(HLIBCExecl("/bin/false", 187, kEnd), 1);
    EXPECT_EQ(HLIBCExecl("/bin/sh", 187, "-c", "exit 7", kEnd), 7);
    EXPECT_EQ(HLIBCExecl("/bin/sh", 187, "-c", "kill -TERM $$", kEnd), 128 + SIGTERM);
}

TEST(ExeclTest, FailsWithTheRecordSetWhenTheProgramCannotRun)
{
    TempDir dir;
    ClearRecord();
    EXPECT_EQ(HLIBCExecl((dir.path() / "missing").c_str(), 187, kEnd), -1);
    ExpectRecord(HLIBC_ERR_EXEC, "kovacore.c");

    const fs::path notExecutable = dir.path() / "script";
    WriteFile(notExecutable, "#!/bin/sh\nexit 0\n");
    ClearRecord();
    EXPECT_EQ(HLIBCExecl(notExecutable.c_str(), 187, kEnd), -1);
    ExpectRecord(HLIBC_ERR_EXEC, "kovacore.c");

    ClearRecord();
    EXPECT_EQ(HLIBCExecl(nullptr, 187, kEnd), -1);
    ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovacore.c");
}

TEST(ExeclTest, PassesArgumentsExactlyWithoutAShell)
{
    TempDir dir;
    const std::string out = (dir.path() / "args").string();
    // The shell here is the program itself; the arguments reach it as data.
    const std::vector<std::string> args = {"a b", "", "$(touch " + (dir.path() / "x").string() + ")", "*", ";|&",
                                           "'\"", "line\nbreak", "-n"};
    // The output path travels in the environment, which the program inherits.
    ASSERT_EQ(setenv("OUT_FILE", out.c_str(), 1), 0);
    ASSERT_EQ(HLIBCExecl("/bin/sh", 187, "-c", "printf '%s\\0' \"$0\" \"$@\" > \"$OUT_FILE\"", "zero",
                         args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(), args[4].c_str(),
                         args[5].c_str(), args[6].c_str(), args[7].c_str(), kEnd),
              0);
    unsetenv("OUT_FILE");
    std::string expected = std::string("zero") + '\0';
    for (const auto &a : args) {
        expected += a + '\0';
    }
    EXPECT_EQ(ReadFile(out), expected);
    EXPECT_FALSE(fs::exists(dir.path() / "x"));

    const std::string literal = (dir.path() / "a;touch b").string();
    ASSERT_EQ(HLIBCExecl("/usr/bin/touch", 187, literal.c_str(), kEnd), 0);
    EXPECT_TRUE(fs::exists(literal));
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
    EXPECT_FALSE(fs::exists("b"));
}

TEST(ExeclTest, AcceptsSixtyFourArgumentsAndRefusesMore)
{
    std::vector<const char *> args(66);
    auto run = [&](size_t count) {
        std::fill(args.begin(), args.end(), "x");
        args[count] = nullptr;
        return HLIBCExecl("/bin/true", 187, args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7],
                          args[8], args[9], args[10], args[11], args[12], args[13], args[14], args[15], args[16],
                          args[17], args[18], args[19], args[20], args[21], args[22], args[23], args[24], args[25],
                          args[26], args[27], args[28], args[29], args[30], args[31], args[32], args[33], args[34],
                          args[35], args[36], args[37], args[38], args[39], args[40], args[41], args[42], args[43],
                          args[44], args[45], args[46], args[47], args[48], args[49], args[50], args[51], args[52],
                          args[53], args[54], args[55], args[56], args[57], args[58], args[59], args[60], args[61],
                          args[62], args[63], args[64], args[65]);
    };
    EXPECT_EQ(run(64), 0);
    ClearRecord();
    EXPECT_EQ(run(65), -1);
    ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovacore.c");
}

// What a caller may have done to SIGCHLD, a process-wide setting that belongs
// to it. The reaping handler is a common daemon's: it takes every child that
// has ended.
std::atomic<int> gReaped{0};

void ReapEveryChild(int)
{
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
        gReaped++;
    }
    errno = saved;
}

void CountSignal(int) {}

struct SigchldSetting {
    const char *name;
    void (*handler)(int);
    int flags;
};

const SigchldSetting kSigchldSettings[] = {
    {"ignored", SIG_IGN, 0},
    {"default with SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT},
    {"a handler", CountSignal, SA_RESTART},
    {"a reaping handler", ReapEveryChild, 0},
    {"a reaping handler with SA_NOCLDWAIT", ReapEveryChild, SA_NOCLDWAIT | SA_RESTART},
};

TEST(ExeclTest, ObtainsTheExitStatusWhateverTheCallersSigchldSetting)
{
    TempDir dir;
    for (const SigchldSetting &setting : kSigchldSettings) {
        for (const int threadCount : {1, 4}) {
            const auto outcome = kova::test::RunInChild([&] {
                struct sigaction wanted {};
                wanted.sa_handler = setting.handler;
                wanted.sa_flags = setting.flags;
                sigemptyset(&wanted.sa_mask);
                if (sigaction(SIGCHLD, &wanted, nullptr) != 0) {
                    return std::string("sigaction failed");
                }
                std::atomic<int> wrong{0};
                std::vector<std::thread> threads;
                for (int t = 0; t < threadCount; t++) {
                    threads.emplace_back([&, t] {
                        for (int round = 0; round < 10; round++) {
                            const fs::path made = dir.path() / (std::to_string(getpid()) + "-" + std::to_string(t));
                            if (HLIBCExecl("/bin/sh", 187, "-c", "exit 7", kEnd) != 7 ||
                                HLIBCExecl("/usr/bin/touch", 187, made.c_str(), kEnd) != 0 || !fs::exists(made)) {
                                wrong++;
                            }
                        }
                    });
                }
                for (auto &thread : threads) {
                    thread.join();
                }
                struct sigaction after {};
                sigaction(SIGCHLD, nullptr, &after);
                std::string findings;
                if (wrong.load() != 0) {
                    findings += std::to_string(wrong.load()) + " runs reported wrongly\n";
                }
                if (after.sa_handler != setting.handler || (after.sa_flags & (SA_NOCLDWAIT | SA_RESTART)) != setting.flags) {
                    findings += "the SIGCHLD setting changed\n";
                }
                if (gReaped.load() != 0) {
                    findings += "the caller's handler took " + std::to_string(gReaped.load()) + " children\n";
                }
                return findings;
            });
            EXPECT_TRUE(kova::test::ChildSucceeded(outcome)) << "SIGCHLD " << setting.name << ", " << threadCount
                                                             << " thread(s)";
        }
    }
}

TEST(ExeclTest, TheProgramStartsWithDefaultSignalsExceptThoseTheCallerIgnores)
{
    TempDir dir;
    const fs::path out = dir.path() / "status";
    const auto outcome = kova::test::RunInChild([&] {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction handle {};
        handle.sa_handler = CountSignal;
        if (sigaction(SIGHUP, &ignore, nullptr) != 0 || sigaction(SIGPIPE, &ignore, nullptr) != 0 ||
            sigaction(SIGCHLD, &ignore, nullptr) != 0 || sigaction(SIGUSR1, &handle, nullptr) != 0) {
            return std::string("sigaction failed");
        }
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        sigaddset(&blocked, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        const int rc = HLIBCExecl("/bin/sh", 187, "-c", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status > \"$0\"",
                                  out.c_str(), kEnd);
        return rc == 0 ? std::string() : "the program ended with " + std::to_string(rc);
    });
    ASSERT_TRUE(kova::test::ChildSucceeded(outcome));
    // SIGHUP (bit 0) stays ignored, as a caller such as nohup intends.
    EXPECT_EQ(ReadFile(out), "SigBlk:\t0000000000000000\n"
                             "SigIgn:\t0000000000000001\n");
}

TEST(ExeclTest, TheProgramGetsStandardInputOutputAndErrorOnly)
{
    // Descriptors a caller left open across exec, low and high.
    const Fd low(open("/dev/null", O_RDONLY));
    ASSERT_GE(low.get(), 3);
    const Fd high(fcntl(low.get(), F_DUPFD, 200));
    ASSERT_GE(high.get(), 200);
    for (int fd : {low.get(), high.get()}) {
        ASSERT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    std::string script;
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0) {
            script += "[ -e /proc/self/fd/" + std::to_string(fd) + " ] && ";
        }
    }
    script += "[ ! -e /proc/self/fd/$0 ] && [ ! -e /proc/self/fd/$1 ]";
    EXPECT_EQ(HLIBCExecl("/bin/sh", 187, "-c", script.c_str(), std::to_string(low.get()).c_str(),
                         std::to_string(high.get()).c_str(), kEnd),
              0);
}

// ---- device identity and services on this machine ---------------------------

std::string Trimmed(std::string text)
{
    HLIBCStrTrimSpace(text.data(), 0);
    return text.c_str();
}

TEST(DeviceTest, SerialNumberIsNonEmptyAndCutToTheBuffer)
{
    char buf[256];
    const int len = HLIBGetSerialNumber(buf, sizeof buf);
    ASSERT_GT(len, 0);
    EXPECT_EQ(static_cast<size_t>(len), strlen(buf));
    if (!fs::exists("/proc/device-tree/serial-number") && !fs::exists("/sys/class/dmi/id/product_serial")) {
        EXPECT_EQ(std::string(buf), Trimmed(ReadFile("/etc/machine-id")));
    }

    char small[4];
    ASSERT_EQ(HLIBGetSerialNumber(small, sizeof small), std::min(len, 3));
    EXPECT_EQ(std::string(small), std::string(buf).substr(0, 3));

    ClearRecord();
    EXPECT_LT(HLIBGetSerialNumber(nullptr, 16), 0);
    ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovasdk.c");
    EXPECT_LT(HLIBGetSerialNumber(buf, 0), 0);
}

TEST(DeviceTest, MacAddressIsThatOfARealInterface)
{
    char buf[32];
    const int len = KOVAHovinfoCloudServiceGetMacAddress(buf, sizeof buf);
    ASSERT_EQ(len, 17);
    EXPECT_TRUE(std::regex_match(buf, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << buf;
    EXPECT_STRNE(buf, "00:00:00:00:00:00");
    bool owned = false;
    for (const auto &entry : fs::directory_iterator("/sys/class/net")) {
        owned = owned || (entry.path().filename() != "lo" && Trimmed(ReadFile(entry.path() / "address")) == buf);
    }
    EXPECT_TRUE(owned) << buf;

    char small[17];
    ClearRecord();
    EXPECT_LT(KOVAHovinfoCloudServiceGetMacAddress(small, sizeof small), 0);
    ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovasdk.c");
    EXPECT_LT(KOVAHovinfoCloudServiceGetMacAddress(nullptr, 32), 0);
}

TEST(UserAgentTest, NamesTheClientThePlatformAndTheMachine)
{
    struct utsname host {};
    ASSERT_EQ(uname(&host), 0);
    char buf[256];
    ASSERT_EQ(HLIBHovinfoUserAgentGet("Apikey", buf, sizeof buf), 0);
    const std::string agent = buf;
    EXPECT_TRUE(std::regex_match(agent, std::regex("Apikey kovaplatform/[0-9]+\\.[0-9]+\\.[0-9]+ \\(Linux " +
                                                   std::string(host.machine) + "\\)")))
        << agent;

    // Every buffer too small fails without writing past its end.
    for (size_t size = 1; size <= agent.size() + 1; size++) {
        std::vector<char> guarded(size + 8, '#');
        const int rc = HLIBHovinfoUserAgentGet("Apikey", guarded.data(), static_cast<int>(size));
        EXPECT_EQ(std::string(guarded.data() + size, 8), "########") << size;
        if (size <= agent.size()) {
            EXPECT_NE(rc, 0) << size;
            EXPECT_EQ(guarded[0], '\0');
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(std::string(guarded.data()), agent);
        }
    }
    EXPECT_NE(HLIBHovinfoUserAgentGet(nullptr, buf, sizeof buf), 0);
    EXPECT_NE(HLIBHovinfoUserAgentGet("Apikey", nullptr, 16), 0);
    EXPECT_NE(HLIBHovinfoUserAgentGet("Apikey", buf, 0), 0);
}

const char *const kBadServiceNames[] = {"", "a b", "a;b", "$(id)", "a/b", "x\n", "name*", "\xc3\xa9"};

TEST(ServiceTest, WithoutSystemdNothingIsEnabledAndNothingStops)
{
    if (fs::is_directory("/run/systemd/system")) {
        GTEST_SKIP() << "this machine runs systemd";
    }
    EXPECT_EQ(HLIBServiceIsEnabled("ssh.service"), 0);
    ClearRecord();
    EXPECT_EQ(HLIBServiceStop("ssh.service", 0), -1);
    ExpectRecord(HLIBC_ERR_NOT_FOUND, "kovasdk.c");

    EXPECT_EQ(HLIBServiceIsEnabled(nullptr), -1);
    EXPECT_EQ(HLIBServiceStop(nullptr, 0), -1);
    for (const char *name : kBadServiceNames) {
        EXPECT_EQ(HLIBServiceIsEnabled(name), -1) << name;
        EXPECT_EQ(HLIBServiceStop(name, 0), -1) << name;
    }
}

// ---- device identity and services on a made-up machine ----------------------

// Runs body in a child with a private mount namespace where empty file systems
// cover /proc, /sys and /run, and /etc/machine-id shows machineId; setup fills
// them. Returns what body returned, or nullopt when namespaces are unavailable.
std::optional<std::string> OnMadeUpMachine(const std::map<std::string, std::string> &files,
                                           const std::string &machineId, const std::function<std::string()> &body)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return std::string("<pipe failed>");
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(77);
        }
        for (const char *root : {"/proc", "/sys", "/run"}) {
            if (mount("none", root, "tmpfs", 0, "mode=0755") != 0) {
                _exit(77);
            }
        }
        WriteFile("/run/machine-id", machineId);
        if (mount("/run/machine-id", "/etc/machine-id", nullptr, MS_BIND, nullptr) != 0) {
            _exit(77);
        }
        for (const auto &[path, content] : files) {
            WriteFile(path, content);
            if (content.rfind("#!", 0) == 0) {
                chmod(path.c_str(), 0755);
            }
        }
        const std::string result = body();
        const ssize_t written = write(pipeFds[1], result.data(), result.size());
        _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
    }
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return std::string("<fork failed>");
    }
    std::string result;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(pipeFds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        result.append(chunk, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "<child failed, status " + std::to_string(status) + ">";
    }
    return result;
}

#define SKIP_WITHOUT_NAMESPACES(result)                                         \
    if (!(result).has_value()) {                                                \
        GTEST_SKIP() << "mount namespaces are not available to this process";  \
    }

std::string SerialResult()
{
    char buf[64];
    const int len = HLIBGetSerialNumber(buf, sizeof buf);
    if (len < 0) {
        return "error " + std::to_string(HLIBCErrGet()) + " " + HLIBCErrorGetFile();
    }
    return std::to_string(len) + ":" + buf;
}

TEST(MadeUpMachineTest, SerialNumberComesFromTheFirstSourceWithARealValue)
{
    if (!fs::exists("/etc/machine-id")) {
        GTEST_SKIP() << "no /etc/machine-id to cover";
    }
    const std::string dt = "/proc/device-tree/serial-number";
    const std::string dmi = "/sys/class/dmi/id/product_serial";
    const std::string longId(75, '7');
    const struct {
        std::map<std::string, std::string> files;
        std::string machineId;
        std::string expected;
    } cases[] = {
        {{{dt, std::string("FLASH01\0\n", 9)}, {dmi, "DMI01\n"}}, "mid\n", "7:FLASH01"},
        {{{dt, std::string("\0\0", 2)}, {dmi, "  DMI01 \n"}}, "mid\n", "5:DMI01"},
        {{{dmi, "To be filled by O.E.M.\n"}}, "mid\n", "3:mid"},
        {{{dmi, "Not Specified\n"}}, "mid\n", "3:mid"},
        {{{dmi, "0\n"}}, "mid\n", "3:mid"},
        {{{dmi, "None\n"}}, "mid\n", "3:mid"},
        {{{dmi, "Default string\n"}}, "mid\n", "3:mid"},
        {{{dmi, "\n"}}, longId + "\n", "63:" + longId.substr(0, 63)},
        {{}, "", "error " + std::to_string(HLIBC_ERR_NOT_FOUND) + " kovasdk.c"},
    };
    for (const auto &c : cases) {
        const auto result = OnMadeUpMachine(c.files, c.machineId, SerialResult);
        SKIP_WITHOUT_NAMESPACES(result);
        EXPECT_EQ(*result, c.expected);
    }
}

std::string MacResult()
{
    char buf[18];
    const int len = KOVAHovinfoCloudServiceGetMacAddress(buf, sizeof buf);
    if (len < 0) {
        return "error " + std::to_string(HLIBCErrGet()) + " " + HLIBCErrorGetFile();
    }
    return buf;
}

std::string RouteTable(const std::vector<std::string> &rows)
{
    std::string table = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    for (const auto &row : rows) {
        table += row + "\n";
    }
    return table;
}

// The serial numbers that callers with different ids see, one line per kind
// of caller: root; a root daemon with lowered effective ids, reading on one
// thread while another raises and lowers the ids as a run-as-root scope does;
// a plain user. Ends as the plain user.
std::string SerialsSeenByEveryCaller()
{
    std::string seen = "root " + SerialResult() + "\n";

    constexpr uid_t kNobody = 65534;
    if (setresgid(static_cast<gid_t>(-1), kNobody, static_cast<gid_t>(-1)) != 0 ||
        setresuid(static_cast<uid_t>(-1), kNobody, static_cast<uid_t>(-1)) != 0) {
        return "<cannot lower the ids>";
    }
    std::atomic<bool> reading{true};
    std::thread scopes([&] {
        for (int round = 0; round < 100000 && reading.load(); round++) {
            const uid_t id = round % 2 == 0 ? 0 : kNobody;
            setresuid(static_cast<uid_t>(-1), id, static_cast<uid_t>(-1));
        }
    });
    std::set<std::string> answers;
    for (int read = 0; read < 300; read++) {
        answers.insert(SerialResult());
    }
    reading = false;
    scopes.join();
    for (const auto &answer : answers) {
        seen += "daemon " + answer + "\n";
    }

    if (setresuid(0, 0, 0) != 0 || setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
        return "<cannot become a plain user>";
    }
    return seen + "user " + SerialResult() + "\n";
}

TEST(MadeUpMachineTest, SerialNumberSourcesThatAreNotRegularFilesArePassedOverAtOnce)
{
    const auto result = OnMadeUpMachine({{"/proc/device-tree/.keep", ""}, {"/sys/class/dmi/id/.keep", ""}}, "mid\n", [] {
        if (mkfifo("/proc/device-tree/serial-number", 0644) != 0 ||
            mkfifo("/sys/class/dmi/id/product_serial", 0644) != 0) {
            return std::string("<mkfifo failed>");
        }
        // A read that waits for a writer ends the child here.
        alarm(10);
        return SerialResult();
    });
    SKIP_WITHOUT_NAMESPACES(result);
    EXPECT_EQ(*result, "3:mid");
}

TEST(MadeUpMachineTest, SerialNumberIsTheSameForEveryCallerWhateverItsIds)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    const std::string dmi = "/sys/class/dmi/id/product_serial";
    const struct {
        mode_t mode;
        std::string serial;
    } cases[] = {
        {0400, "3:mid"},
        {0440, "3:mid"},
        {0444, "5:DMI01"},
        {0404, "5:DMI01"},
    };
    for (const auto &c : cases) {
        const auto result = OnMadeUpMachine({{dmi, "DMI01\n"}}, "mid\n", [&] {
            if (chmod(dmi.c_str(), c.mode) != 0) {
                return std::string("<chmod failed>");
            }
            return SerialsSeenByEveryCaller();
        });
        SKIP_WITHOUT_NAMESPACES(result);
        EXPECT_EQ(*result, "root " + c.serial + "\ndaemon " + c.serial + "\nuser " + c.serial + "\n")
            << "mode " << std::oct << c.mode;
    }
}

TEST(MadeUpMachineTest, MacAddressIsThatOfTheDefaultRouteElseTheFirstInterface)
{
    const std::string route = "/proc/net/route";
    auto address = [](const std::string &name) { return "/sys/class/net/" + name + "/address"; };
    const std::string defaultVia = "\t00000000\t0102A8C0\t0003\t0\t0\t";
    const std::string subnet = "\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0";
    const std::map<std::string, std::string> interfaces = {
        {address("lo"), "00:00:00:00:00:00\n"},
        {address("a0"), "00:00:00:00:00:00\n"},
        {address("b1"), "\n"},
        {address("c2"), "80:00:02:08:fe:80:00:00:00:00:00:00:00:00:00:00:00:00:00:01\n"},
        {address("eth0"), "02:00:00:00:00:e0\n"},
        {address("eth1"), "AA:BB:CC:00:11:22\n"},
        {address("wlan0"), "02:00:00:00:00:a0\n"},
    };
    auto with = [&](std::map<std::string, std::string> files) {
        files.insert(interfaces.begin(), interfaces.end());
        return files;
    };
    const struct {
        std::map<std::string, std::string> files;
        std::string expected;
    } cases[] = {
        {with({{route, RouteTable({"eth0" + subnet, "eth1" + defaultVia + "0\t00000000\t0\t0\t0"})}}),
         "aa:bb:cc:00:11:22"},
        {with({{route, RouteTable({"eth0" + defaultVia + "100\t00000000\t0\t0\t0",
                                   "wlan0" + defaultVia + "50\t00000000\t0\t0\t0"})}}),
         "02:00:00:00:00:a0"},
        {with({{route, RouteTable({"wlan0" + subnet})}}), "02:00:00:00:00:e0"},
        {with({{route, RouteTable({"wg0" + defaultVia + "0\t00000000\t0\t0\t0"})}}), "02:00:00:00:00:e0"},
        {with({}), "02:00:00:00:00:e0"},
        {{{route, RouteTable({})}, {address("lo"), "00:00:00:00:00:00\n"}},
         "error " + std::to_string(HLIBC_ERR_NOT_FOUND) + " kovasdk.c"},
    };
    for (const auto &c : cases) {
        const auto result = OnMadeUpMachine(c.files, "mid\n", MacResult);
        SKIP_WITHOUT_NAMESPACES(result);
        EXPECT_EQ(*result, c.expected);
    }
}

TEST(MadeUpMachineTest, ServicesAreAskedOfSystemctlWhenSystemdRuns)
{
    if (!fs::exists("/usr/bin/systemctl")) {
        GTEST_SKIP() << "no systemctl to stand in for";
    }
    // A stand-in systemctl that logs its arguments and knows two units.
    const std::string fake = "#!/bin/sh\n"
                             "printf '%s|' \"$@\" >> /run/systemctl.log; echo >> /run/systemctl.log\n"
                             "case \"$*\" in\n"
                             "  'is-enabled --quiet -- enabled.service') exit 0 ;;\n"
                             "  'stop -- ok.service'|'stop --no-block -- ok.service') exit 0 ;;\n"
                             "esac\n"
                             "exit 3\n";
    auto body = [] {
        if (mount("/run/fake-systemctl", "/usr/bin/systemctl", nullptr, MS_BIND, nullptr) != 0) {
            return std::string("<bind failed>");
        }
        std::string out;
        out += std::to_string(HLIBServiceIsEnabled("enabled.service")) + " ";
        out += std::to_string(HLIBServiceIsEnabled("other@x:y.service")) + " ";
        out += std::to_string(HLIBServiceStop("ok.service", 0)) + " ";
        out += std::to_string(HLIBServiceStop("ok.service", 1)) + " ";
        ClearRecord();
        out += std::to_string(HLIBServiceStop("failing.service", 0)) + " ";
        out += std::to_string(HLIBCErrGet()) + " " + HLIBCErrorGetFile() + " ";
        for (const char *name : kBadServiceNames) {
            out += std::to_string(HLIBServiceIsEnabled(name)) + std::to_string(HLIBServiceStop(name, 0));
        }
        return out + "\n" + ReadFile("/run/systemctl.log");
    };
    std::string badNames;
    for (size_t i = 0; i < std::size(kBadServiceNames); i++) {
        badNames += "-1-1";
    }
    const auto result =
        OnMadeUpMachine({{"/run/fake-systemctl", fake}, {"/run/systemd/system/.keep", ""}}, "mid\n", body);
    SKIP_WITHOUT_NAMESPACES(result);
    EXPECT_EQ(*result, "1 0 0 0 -1 " + std::to_string(HLIBC_ERR_EXEC) + " kovasdk.c " + badNames +
                           "\n"
                           "is-enabled|--quiet|--|enabled.service|\n"
                           "is-enabled|--quiet|--|other@x:y.service|\n"
                           "stop|--|ok.service|\n"
                           "stop|--no-block|--|ok.service|\n"
                           "stop|--|failing.service|\n");

    // Without /run/systemd/system the stand-in is never asked.
    const auto without = OnMadeUpMachine({{"/run/fake-systemctl", fake}}, "mid\n", [] {
        if (mount("/run/fake-systemctl", "/usr/bin/systemctl", nullptr, MS_BIND, nullptr) != 0) {
            return std::string("<bind failed>");
        }
        return std::to_string(HLIBServiceIsEnabled("enabled.service")) + " " +
               std::to_string(HLIBServiceStop("ok.service", 0)) + " " +
               std::to_string(fs::exists("/run/systemctl.log"));
    });
    SKIP_WITHOUT_NAMESPACES(without);
    EXPECT_EQ(*without, "0 -1 0");
}

TEST(MadeUpMachineTest, ServicesAnswerWhateverTheCallersSigchldSetting)
{
    if (!fs::exists("/usr/bin/systemctl")) {
        GTEST_SKIP() << "no systemctl to stand in for";
    }
    const std::string fake = "#!/bin/sh\n"
                             "case \"$*\" in\n"
                             "  'is-enabled --quiet -- enabled.service'|'stop -- ok.service') exit 0 ;;\n"
                             "esac\n"
                             "exit 3\n";
    for (const SigchldSetting &setting : kSigchldSettings) {
        const auto result = OnMadeUpMachine(
            {{"/run/fake-systemctl", fake}, {"/run/systemd/system/.keep", ""}}, "mid\n", [&] {
                if (mount("/run/fake-systemctl", "/usr/bin/systemctl", nullptr, MS_BIND, nullptr) != 0) {
                    return std::string("<bind failed>");
                }
                struct sigaction wanted {};
                wanted.sa_handler = setting.handler;
                wanted.sa_flags = setting.flags;
                sigaction(SIGCHLD, &wanted, nullptr);
                return std::to_string(HLIBServiceIsEnabled("enabled.service")) + " " +
                       std::to_string(HLIBServiceIsEnabled("other.service")) + " " +
                       std::to_string(HLIBServiceStop("ok.service", 0)) + " " +
                       std::to_string(HLIBServiceStop("failing.service", 0));
            });
        SKIP_WITHOUT_NAMESPACES(result);
        EXPECT_EQ(*result, "1 0 0 -1") << "SIGCHLD " << setting.name;
    }
}

}  // namespace
