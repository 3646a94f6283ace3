// SPDX-License-Identifier: MIT
// Tests of the platform stand-ins (libkovacore, libkovasdk) against real files, threads, processes and mounts.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kovacore.h"
#include "kovasdk.h"
#include "support/emulation.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both layouts put the name first and the value second. A reader takes one surrounding pair of
// quotes off again, so values written either way can be read with the same call.
constexpr const char *kQuoted = "%s=\"%s\"\n";
constexpr const char *kPlain = "%s=%s\n";
// Ends the variable argument list of HLIBCExecl. It has pointer type because a plain 0 would be
// passed as an int, which need not have the width the callee reads.
const char *const kEnd = nullptr;

// Owns one fresh directory and deletes its whole tree at the end of the scope. Copying is
// disabled, since two owners would both remove the same tree.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string, and the
        // real name is known only after it returns.
        std::string pattern = (fs::temp_directory_path() / "kova-platform-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir()
    {
        // With an error code argument, remove_all reports a failed cleanup there instead of
        // throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// Closes a descriptor at the end of the scope. A negative one is accepted, so the result of open
// can be wrapped first and checked through get() afterwards.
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

// Creates missing parent directories and replaces old content. OnMadeUpMachine relies on the first
// part to build trees below empty mounts. The stream closes on return, so the data is in the file
// before the next call reads it.
void WriteFile(const fs::path &path, const std::string &content)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that cannot be opened gives an empty string, the same result as an empty file; where that
// matters, callers test for existence themselves.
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
    // The filling makes sure that a call which reports success without writing anything cannot
    // pass for an empty value.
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

// Checks the error code, the source file and that some line was recorded. The exact line is left
// open because it shifts with each edit of that source.
void ExpectRecord(int code, const char *file)
{
    EXPECT_EQ(HLIBCErrGet(), code);
    EXPECT_STREQ(HLIBCErrorGetFile(), file);
    EXPECT_GT(HLIBCErrorGetLine(), 0);
}

// The record outlives the call that set it. Tests clear it before a failure they expect, or the
// record of an earlier failure with the same code could satisfy ExpectRecord.
void ClearRecord()
{
    HLIBCErrSetEx(HLIBC_ERR_NONE, "", 0);
}

class KeyValueFileTest : public ::testing::Test {
protected:
    void SetUp() override { ClearRecord(); }
    // Using the same name again rewrites the same file, so a loop over cases can start each round
    // from its own content.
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
    // Names run up to the first '=' and are matched exactly, blanks and '#' included. The entry
    // named inner loses just its outer pair of quotes, leaving "a"b" with its own quotes, while a
    // single quote or an unclosed one stays. A carriage return at the line end is dropped, and the
    // first of two equal names wins.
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
    // Four bytes hold three characters and the terminator, so "value one" becomes "val"; the
    // quotes are gone before the cut. A cut value still counts as found, even when one byte leaves
    // room for the terminator alone.
    EXPECT_EQ(Get(path, "key", 4), "val");
    EXPECT_EQ(Get(path, "key", 1), "");
}

TEST_F(KeyValueFileTest, GetFailsWithTheRecordSetOnMissingFileDirectoryAndBadArguments)
{
    const fs::path path = File("key=1\n");
    char buf[16];

    EXPECT_LT(HLIBCFileGetKeyValue((dir_.path() / "missing").c_str(), "key", buf, sizeof buf, 0), 0);
    ExpectRecord(HLIBC_ERR_FILE_OPEN, "kovacore.c");

    // Linux lets a directory be opened for reading and fails on the read itself, hence the I/O
    // code here and not the open code.
    EXPECT_LT(HLIBCFileGetKeyValue(dir_.path().c_str(), "key", buf, sizeof buf, 0), 0);
    ExpectRecord(HLIBC_ERR_FILE_IO, "kovacore.c");

    // A name containing '=' could never match, because the first '=' in a line ends the name; it
    // is refused as a bad argument instead of being reported absent.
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
    // The filler alone is exactly 1 << 20 bytes, and the first line adds six more. The entry sits
    // at the very start, so the refusal depends on the size of the whole file, not on how far a
    // search has to go.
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
    // An owner other than the test's user makes a lost owner visible below. Giving a file away
    // needs root.
    ASSERT_EQ(chown(path.c_str(), 1234, 2345), 0) << "the tests run as root";
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    ASSERT_GE(HLIBCFileSetKeyValue(path.c_str(), "key", "new value", kQuoted), 0);

    // The first line of the key gets the new value and its duplicate disappears. The other lines
    // stay byte for byte, including the "\r\n" ending and the last line without a newline.
    EXPECT_EQ(ReadFile(path), "# head\n"
                              "alpha=1\n"
                              "key=\"new value\"\n"
                              "beta = 2\r\n"
                              "omega=last");
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // The same inode means that the file was rewritten in place. Renaming a new file over it would
    // change the inode, and would cut off processes that hold the old one open.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 2345u);
    EXPECT_EQ(Get(path, "key"), "new value");
}

TEST_F(KeyValueFileTest, SetAppendsAbsentEntriesOnALineOfTheirOwn)
{
    // An unfinished last line is completed before the new entry is added, and a format without a
    // newline still yields a finished line. The line "key" without '=' is no entry, so it is kept
    // and a new one follows; "%%" in a format becomes a single '%'.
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
    // Inner quotes are written without escaping: "a"b" in the quoted layout gains one more quote
    // at each end, and reading takes exactly that pair off. Each round replaces the entry of the
    // round before, so the file stays one line long.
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
    // A line break inside a value would start another line of the file. A trailing "\r" would be
    // lost, since reading drops it as part of the line ending.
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
    // An accepted format is the name's %s, '=' and the value's %s, with optional text after it and
    // at most one newline at the end. Other conversions would make a printf-style call misread its
    // arguments, %n would even write through one, and an inner newline would split the entry.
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
    // A name with '=' would be read back shortened, and one with a line break would spread over
    // two lines.
    for (const char *key : {static_cast<const char *>(nullptr), "", "a=b", "a\nb", "a\rb"}) {
        ClearRecord();
        EXPECT_LT(HLIBCFileSetKeyValue(path.c_str(), key, "v", kQuoted), 0);
        ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovacore.c");
    }
    EXPECT_LT(HLIBCFileSetKeyValue(path.c_str(), "key", nullptr, kQuoted), 0);
    EXPECT_LT(HLIBCFileSetKeyValue(nullptr, "key", "v", kQuoted), 0);
    EXPECT_EQ(ReadFile(path), content);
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
    // Both lines named "k" go, quoted or not. "k2" merely starts with the name, "k " has a blank
    // in it, and the final "k" has no '=', so these three stay.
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
    // The trailing blank is part of the name, so this call reaches the line "k =w" that removing
    // "k" had left alone.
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
    // The aim, a file without that key, is already met when the file or even its directory does
    // not exist, so this counts as success.
    EXPECT_EQ(HLIBCFileRemoveKey((dir_.path() / "missing").c_str(), "a"), 0);
    EXPECT_EQ(HLIBCFileRemoveKey((dir_.path() / "missing" / "deeper").c_str(), "a"), 0);

    // Removing needs write access, which Linux refuses for a directory at open time. That gives
    // the open code, unlike reading, where the open succeeds and the read fails.
    EXPECT_EQ(HLIBCFileRemoveKey(dir_.path().c_str(), "a"), -1);
    ExpectRecord(HLIBC_ERR_FILE_OPEN, "kovacore.c");
    EXPECT_EQ(HLIBCFileRemoveKey(path.c_str(), ""), -1);
    ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovacore.c");
}

// ---- concurrency ------------------------------------------------------------

// Values carry their own length, so a reader can tell a whole one from a torn one.
std::string TaggedValue(int writer, int round)
{
    // Lengths run from 1 to 700 and jump between rounds, so what follows the value keeps moving in
    // the file. Writer 1 in round 0 gives 1 + 131 = 132, thus "132:" and 132 times 'b'. The
    // longest value still fits the 1024-byte buffer of CheckSharedFile.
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
    // Both parts are needed: "3:bb" fails on the length, while "3:bbc" has the right length but
    // mixes the letters of two writers. The test for an empty body comes before body[0] is used.
    return std::to_string(body.size()) == value.substr(0, colon) && !body.empty() &&
           body.find_first_not_of(body[0]) == std::string::npos;
}

// Reads every entry of the shared file once; the count of anomalies.
int CheckSharedFile(const fs::path &path)
{
    int bad = 0;
    char buf[1024];
    // The return value must be exactly 1, so a failed call and a missing entry both count. "head"
    // stands before the changing value and "tail" after it; a bad rewrite would show in "tail"
    // when the length changes.
    if (HLIBCFileGetKeyValue(path.c_str(), "head", buf, sizeof buf, 0) != 1 || strcmp(buf, "stable") != 0) {
        bad++;
    }
    if (HLIBCFileGetKeyValue(path.c_str(), "tail", buf, sizeof buf, 0) != 1 || strcmp(buf, "stable") != 0) {
        bad++;
    }
    if (HLIBCFileGetKeyValue(path.c_str(), "value", buf, sizeof buf, 0) != 1 || !IsWholeValue(buf)) {
        bad++;
    }
    // Writers add and remove this entry all the time, so its absence is normal; an error or a
    // value other than "on" is not.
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
        // The starting value has the tagged form already, so a reader that runs before the first
        // write finds nothing wrong.
        path_ = File("head=\"stable\"\nvalue=\"" + TaggedValue(0, 0) + "\"\ntail=\"stable\"\n");
    }
    fs::path path_;
};

TEST_F(SharedFileTest, ThreadsNeverSeeATornEntry)
{
    constexpr int kWriters = 4;
    constexpr int kReaders = 4;
    constexpr int kRounds = 150;
    // The threads just count, and the expectations run once after the joins. The counters are
    // atomic because several threads add to them.
    std::atomic<int> bad{0};
    std::atomic<int> failedWrites{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; w++) {
        // The writer number is captured by value, since the loop changes it while the thread runs.
        // The rest may be captured by reference because the threads are joined before those
        // variables go away.
        threads.emplace_back([&, w] {
            for (int round = 0; round < kRounds; round++) {
                if (HLIBCFileSetKeyValue(path_.c_str(), "value", TaggedValue(w, round).c_str(), kQuoted) < 0) {
                    failedWrites++;
                }
                // Even rounds set the flag and odd rounds remove it, so whole lines come and go
                // next to the value that changes its length.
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
        // Each child is a separate process, so a lock that worked only among the threads of one
        // process would not be enough here. Children use c + 1 as writer number, which sets their
        // letters apart from the 'a' in the starting content.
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
            // An exit status keeps eight bits, so 256 anomalies would look like none; the cap
            // prevents that. _exit also skips the destructors copied from the parent, one of which
            // would delete the shared directory while others still use it.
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
    // Declared before the future, so it is destroyed after it: the descriptor stays open for as
    // long as the work may run.
    const Fd holder(open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(holder.get(), 0);
    ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);

    auto work = std::async(std::launch::async, [&] {
        const int set = HLIBCFileSetKeyValue(path.c_str(), "key", "3", kPlain);
        const auto got = Get(path, "key");
        return std::make_tuple(set, got, HLIBCFileRemoveKey(path.c_str(), "other"));
    });
    const bool finished = work.wait_for(10s) == std::future_status::ready;
    // Unlocking has to come before the assertion. The destructor of a future made by std::async
    // waits for its task, so a failed check with the lock still held could hang the test instead
    // of reporting it.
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
    // Zeroed fields matter here: start 0 with length 0 covers the whole file however long it
    // grows, and the lock commands for open file descriptions demand a process id of 0.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(holder.get(), F_OFD_SETLK, &lock), 0);

    // The record lock leaves flock alone, and the other way round.
    const Fd other(open(path.c_str(), O_RDWR | O_CLOEXEC));
    // LOCK_NB turns a conflict into an immediate failure instead of a hang.
    ASSERT_EQ(flock(other.get(), LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(flock(other.get(), LOCK_UN), 0);

    reader = std::async(std::launch::async, [&] { return Get(path, "key"); });
    // A read that honours the lock cannot finish before the lock changes, so a slow machine does
    // not make this check fail; the short wait merely gives a wrong read time to show itself.
    EXPECT_EQ(reader.wait_for(300ms), std::future_status::timeout) << "a read ignored an exclusive lock";

    // A shared lock lets the read through but still holds back a change.
    lock.l_type = F_RDLCK;
    // Setting a lock on the same range through the same descriptor converts the existing one, here
    // from exclusive to shared, without a gap in which it is free.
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
    // Runs after failed assertions too, so a test may stop halfway without leaking. The members
    // hold the newest handles because the library updates them through their addresses.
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
    // Serves as an address to compare with and must not be read through after the hash has moved.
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
    // Growth by doubling from 2 to 1024 places would give nine moves for these entries. Growth by
    // a small fixed step would give more and pass too; the lower bound rules out a hash that stops
    // moving early.
    EXPECT_GE(moves, 8);
    for (int i = 0; i < kEntries; i++) {
        const char *value = HLIBCSzHashGetValue(hash_, ("k" + std::to_string(i)).c_str());
        ASSERT_NE(value, nullptr) << i;
        EXPECT_EQ(std::string(value), "v" + std::to_string(i));
    }
    // Keys end at k999. A missing name gives null, and the empty name is simply one that was not
    // stored.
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
    // Changing both buffers after the call shows that the hash holds copies; otherwise the entry
    // would now be called "Xame".
    name[0] = 'X';
    value[0] = 'X';
    EXPECT_STREQ(HLIBCSzHashGetValue(hash_, "name"), "value");
    EXPECT_STREQ(HLIBCSzHashGetValue(hash_, "other"), "");

    // The hash was made for two entries and holds two, so adding one would have to move it. An
    // unchanged address shows that replacing takes no new place.
    const SzHash *full = hash_;
    ASSERT_EQ(HLIBCSzHashSetValue(&hash_, "name", "second"), 0);
    EXPECT_EQ(hash_, full) << "replacing a value needs no room";
    EXPECT_STREQ(HLIBCSzHashGetValue(hash_, "name"), "second");
    // Starts from a null list, which the call has to create; TearDown frees it.
    EXPECT_EQ(HLIBCSzHashEnumKey(hash_, &list_), 2);
}

TEST_F(HashTest, EnumKeyAppendsNamesInInsertionOrderGrowingTheList)
{
    hash_ = HLIBCSzHashAlloc(4);
    const std::vector<std::string> names = {"zeta", "alpha", "mid", "beta", "omega", "a"};
    for (const auto &n : names) {
        ASSERT_EQ(HLIBCSzHashSetValue(&hash_, n.c_str(), "x"), 0);
    }
    // "alpha" must keep its second place, so the order below is that of the first insertion and
    // not of the latest change.
    ASSERT_EQ(HLIBCSzHashSetValue(&hash_, "alpha", "replaced"), 0);

    list_ = HLIBCSzListAlloc(1);
    ASSERT_NE(list_, nullptr);
    EXPECT_EQ(list_->count, 0);
    const SzList *small = list_;
    // Room for one name cannot hold six, so the list moves and the new address comes back through
    // the second argument.
    ASSERT_EQ(HLIBCSzHashEnumKey(hash_, &list_), static_cast<int>(names.size()));
    EXPECT_NE(list_, small);
    ASSERT_EQ(HLIBCSzHashEnumKey(hash_, &list_), static_cast<int>(names.size()));
    ASSERT_EQ(list_->count, static_cast<int>(2 * names.size()));
    EXPECT_GE(list_->capacity, list_->count);
    // The second enumeration adds to the first, and the modulo maps both halves onto the same
    // names: index 6 is "zeta" again.
    for (size_t i = 0; i < 2 * names.size(); i++) {
        EXPECT_STREQ(HLIBCSzListGet(list_, static_cast<int>(i)), names[i % names.size()].c_str()) << i;
    }
    // Valid positions run from 0 to count - 1; either side of that range gives null, as does a
    // missing list.
    EXPECT_EQ(HLIBCSzListGet(list_, -1), nullptr);
    EXPECT_EQ(HLIBCSzListGet(list_, list_->count), nullptr);
    EXPECT_EQ(HLIBCSzListGet(nullptr, 0), nullptr);
}

TEST_F(HashTest, FailuresAndEmptyHashesSetTheRecord)
{
    // Zero as the initial size is allowed and still gives a usable handle, so the failures below
    // do not come from a failed allocation.
    hash_ = HLIBCSzHashAlloc(0);
    ASSERT_NE(hash_, nullptr);
    list_ = HLIBCSzListAlloc(0);
    ASSERT_NE(list_, nullptr);

    // An empty hash is reported like a failed search, with a result that is not positive and a
    // "not found" record. A caller can tell it from a bad argument by the code alone.
    EXPECT_LE(HLIBCSzHashEnumKey(hash_, &list_), 0);
    ExpectRecord(HLIBC_ERR_NOT_FOUND, "kovacore.c");
    EXPECT_EQ(list_->count, 0);

    ClearRecord();
    EXPECT_LE(HLIBCSzHashEnumKey(nullptr, &list_), 0);
    ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovacore.c");
    EXPECT_LE(HLIBCSzHashEnumKey(hash_, nullptr), 0);

    // Covers the missing address and the null handle behind a valid address; both must be caught
    // before the hash is touched.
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
    // The record must keep its own copy of the name, because the buffer is changed right after the
    // call while the record is read later.
    HLIBCErrSetEx(0x1234, file, 42);
    file[0] = 'X';

    // These starting values differ from the expected ones, so the checks also fail if the thread
    // never fills them in.
    int otherCode = -1;
    std::string otherFile = "unset";
    int otherLine = -1;
    std::thread([&] {
        otherCode = HLIBCErrGet();
        otherFile = HLIBCErrorGetFile();
        otherLine = HLIBCErrorGetLine();
        // Sets a different record in the other thread, so a record shared by all threads would
        // show up in the checks on this one.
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
    // A long name may be shortened, and the limit is left open: whatever was kept has to be the
    // beginning of the name.
    EXPECT_EQ(longName.compare(0, strlen(HLIBCErrorGetFile()), HLIBCErrorGetFile()), 0);
    HLIBCErrSetEx(1, nullptr, 1);
    EXPECT_STREQ(HLIBCErrorGetFile(), "");
}

// ---- trimming ---------------------------------------------------------------

TEST(TrimSpaceTest, RemovesWhiteSpaceAtBothEndsOnly)
{
    // White space means the ASCII characters here. Inner blanks stay, text made of blanks alone
    // becomes empty, and the byte 0xa0 is kept at both ends.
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
        // The function writes into the string's own buffer and moves the terminator, which leaves
        // size() unchanged. That is why the result is compared as a C string.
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
    // A program ended by a signal is reported the way shells do it, as 128 plus the signal number:
    // SIGTERM is 15, so 143.
    EXPECT_EQ(HLIBCExecl("/bin/sh", 187, "-c", "kill -TERM $$", kEnd), 128 + SIGTERM);
}

TEST(ExeclTest, FailsWithTheRecordSetWhenTheProgramCannotRun)
{
    KOVA_SKIP_UNDER_EMULATION("qemu-user runs posix_spawn's vfork-style clone as a plain fork, so a program "
                              "that cannot be started shows as exit status 127, not as a posix_spawn error");
    TempDir dir;
    ClearRecord();
    EXPECT_EQ(HLIBCExecl((dir.path() / "missing").c_str(), 187, kEnd), -1);
    ExpectRecord(HLIBC_ERR_EXEC, "kovacore.c");

    const fs::path notExecutable = dir.path() / "script";
    // The script would run if it were started, but WriteFile sets no execute permission. Linux
    // refuses such a file even to root.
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
    // After the script text, sh takes "zero" as $0 and the rest as "$@". printf repeats its format
    // for each argument and ends each with a NUL byte, so blanks, empty strings and line breaks
    // inside arguments stay distinguishable in the file.
    ASSERT_EQ(HLIBCExecl("/bin/sh", 187, "-c", "printf '%s\\0' \"$0\" \"$@\" > \"$OUT_FILE\"", "zero",
                         args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(), args[4].c_str(),
                         args[5].c_str(), args[6].c_str(), args[7].c_str(), kEnd),
              0);
    // The environment belongs to the whole test process, so the variable would otherwise reach
    // programs started by later tests.
    unsetenv("OUT_FILE");
    std::string expected = std::string("zero") + '\0';
    for (const auto &a : args) {
        expected += a + '\0';
    }
    EXPECT_EQ(ReadFile(out), expected);
    // This file would exist if the "$(touch ...)" argument had been run as a command.
    EXPECT_FALSE(fs::exists(dir.path() / "x"));

    // A shell would split this name at the semicolon and create "a", then "b" in the current
    // directory. Exactly one file with the full name may appear.
    const std::string literal = (dir.path() / "a;touch b").string();
    ASSERT_EQ(HLIBCExecl("/usr/bin/touch", 187, literal.c_str(), kEnd), 0);
    EXPECT_TRUE(fs::exists(literal));
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
    EXPECT_FALSE(fs::exists("b"));
}

TEST(ExeclTest, AcceptsSixtyFourArgumentsAndRefusesMore)
{
    // The call passes all 66 places every time, and the null at index count ends the list early.
    // The refill removes the null of the run before. Index 65 is the last place, which is what the
    // refused run needs.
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
    // The limit counts the arguments after the program path: 64 pass, and one more is refused as a
    // bad argument.
    EXPECT_EQ(run(64), 0);
    ClearRecord();
    EXPECT_EQ(run(65), -1);
    ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovacore.c");
}

// ---- device identity and services on this machine ---------------------------

std::string Trimmed(std::string text)
{
    HLIBCStrTrimSpace(text.data(), 0);
    // Going through the C string builds a new string that ends at the trimmed length; returning
    // text itself would keep the old size with leftover bytes behind the terminator.
    return text.c_str();
}

TEST(DeviceTest, SerialNumberIsNonEmptyAndCutToTheBuffer)
{
    char buf[256];
    const int len = HLIBGetSerialNumber(buf, sizeof buf);
    ASSERT_GT(len, 0);
    EXPECT_EQ(static_cast<size_t>(len), strlen(buf));
    // With neither hardware source present, the number has to come from the machine id, whose
    // trailing newline is trimmed off.
    if (!fs::exists("/proc/device-tree/serial-number") && !fs::exists("/sys/class/dmi/id/product_serial")) {
        EXPECT_EQ(std::string(buf), Trimmed(ReadFile("/etc/machine-id")));
    }

    char small[4];
    // The result is the number of characters stored, not the full length: four bytes give at most
    // 3, or fewer if the serial number is shorter.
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
    // Six pairs of digits and five colons make 17 characters.
    ASSERT_EQ(len, 17);
    EXPECT_TRUE(std::regex_match(buf, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << buf;
    EXPECT_STRNE(buf, "00:00:00:00:00:00");
    bool owned = false;
    // The address must belong to an interface of this machine other than the loopback. The
    // kernel's address files end in a newline, so they are trimmed before the comparison.
    for (const auto &entry : fs::directory_iterator("/sys/class/net")) {
        owned = owned || (entry.path().filename() != "lo" && Trimmed(ReadFile(entry.path() / "address")) == buf);
    }
    EXPECT_TRUE(owned) << buf;

    // 17 bytes hold the text but not its terminator. Unlike the serial number, an address is
    // refused rather than cut, since a part of it would be useless.
    char small[17];
    ClearRecord();
    EXPECT_LT(KOVAHovinfoCloudServiceGetMacAddress(small, sizeof small), 0);
    ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovasdk.c");
    EXPECT_LT(KOVAHovinfoCloudServiceGetMacAddress(nullptr, 32), 0);
}

TEST(UserAgentTest, NamesTheClientThePlatformAndTheMachine)
{
    struct utsname host {};
    // Supplies the machine name for the pattern below, so that the check is not tied to one
    // architecture.
    ASSERT_EQ(uname(&host), 0);
    char buf[256];
    ASSERT_EQ(HLIBHovinfoUserAgentGet("Apikey", buf, sizeof buf), 0);
    const std::string agent = buf;
    EXPECT_TRUE(std::regex_match(agent, std::regex("Apikey kovaplatform/[0-9]+\\.[0-9]+\\.[0-9]+ \\(Linux " +
                                                   std::string(host.machine) + "\\)")))
        << agent;

    // Every buffer too small fails without writing past its end.
    for (size_t size = 1; size <= agent.size() + 1; size++) {
        // The eight bytes behind the announced size still belong to the vector, so an overrun is
        // seen as a changed marker and not as a memory error.
        std::vector<char> guarded(size + 8, '#');
        const int rc = HLIBHovinfoUserAgentGet("Apikey", guarded.data(), static_cast<int>(size));
        EXPECT_EQ(std::string(guarded.data() + size, 8), "########") << size;
        if (size <= agent.size()) {
            EXPECT_NE(rc, 0) << size;
            // A failed call must still leave a terminated, empty string, so a caller that prints
            // the buffer finds no partial text.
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

// Names that must be refused before any program is asked: empty, or holding a blank, shell
// characters, a slash, a newline, a wildcard or bytes outside ASCII.
const char *const kBadServiceNames[] = {"", "a b", "a;b", "$(id)", "a/b", "x\n", "name*", "\xc3\xa9"};

TEST(ServiceTest, WithoutSystemdNothingIsEnabledAndNothingStops)
{
    // The test asks for a real service to be stopped, which must not happen on a machine where
    // systemd would carry it out.
    if (fs::is_directory("/run/systemd/system")) {
        GTEST_SKIP() << "this machine runs systemd";
    }
    // Without systemd the answer is 0, a plain "not enabled", while stopping is an error. A bad
    // name gives -1 from both, so the name check does not depend on systemd running.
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
    // Close-on-exec keeps the write end out of programs that body starts. A copy left open in one
    // of them would keep the reading parent from seeing the end of the data.
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return std::string("<pipe failed>");
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        // The private setting must cover all mounts before the first new one is made. On systems
        // that share mounts between namespaces, the empty /proc and /sys would otherwise appear on
        // the host as well. Status 77 stands for "not possible here" and becomes nullopt in the
        // parent.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(77);
        }
        for (const char *root : {"/proc", "/sys", "/run"}) {
            if (mount("none", root, "tmpfs", 0, "mode=0755") != 0) {
                _exit(77);
            }
        }
        // Written after /run has been covered, or the new mount would hide it. The bind mount
        // needs an existing /etc/machine-id to cover, which the callers' tests check or depend on.
        WriteFile("/run/machine-id", machineId);
        if (mount("/run/machine-id", "/etc/machine-id", nullptr, MS_BIND, nullptr) != 0) {
            _exit(77);
        }
        // Filled in last, so that the files land in the empty file systems. Content that starts
        // with "#!" is made executable, as WriteFile does not do that.
        for (const auto &[path, content] : files) {
            WriteFile(path, content);
            if (content.rfind("#!", 0) == 0) {
                chmod(path.c_str(), 0755);
            }
        }
        const std::string result = body();
        const ssize_t written = write(pipeFds[1], result.data(), result.size());
        // Leaves without running the test framework's or the parent's cleanup in the child. An
        // incomplete write is turned into a failure, so the parent does not compare a cut result.
        _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
    }
    // The parent's own copy of the write end has to go, or the loop below would wait forever for
    // an end of data. It comes before the check of pid because a failed fork needs it too.
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return std::string("<fork failed>");
    }
    std::string result;
    char chunk[4096];
    for (;;) {
        // Reads to the end before waiting for the child. In the other order, a result larger than
        // the pipe's buffer would block the child in write and the parent in waitpid.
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

// A macro and not a function because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave the helper, and the test would go on to use an empty result.
#define SKIP_WITHOUT_NAMESPACES(result)                                         \
    if (!(result).has_value()) {                                                \
        GTEST_SKIP() << "mount namespaces are not available to this process";  \
    }

// Runs in the child, where only text can travel back through the pipe. Length and value are
// joined, as in "7:FLASH01", and an error carries its code and file, since the child's record is
// lost when it exits.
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
    // A bind mount needs an existing file to cover; without one, the setup could not run at all.
    if (!fs::exists("/etc/machine-id")) {
        GTEST_SKIP() << "no /etc/machine-id to cover";
    }
    const std::string dt = "/proc/device-tree/serial-number";
    const std::string dmi = "/sys/class/dmi/id/product_serial";
    const std::string longId(75, '7');
    // The sources are tried in the order device tree, DMI, machine id. Device tree text holds NUL
    // bytes, so it is built with an explicit length: seven letters, the NUL and the newline make
    // 9. A source with only NULs, blanks or a filler text such as "None" is passed over. The
    // 75-digit id is cut to 63 by the 64-byte buffer.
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
    // The smallest buffer that works: 17 characters and the terminator.
    char buf[18];
    const int len = KOVAHovinfoCloudServiceGetMacAddress(buf, sizeof buf);
    if (len < 0) {
        return "error " + std::to_string(HLIBCErrGet()) + " " + HLIBCErrorGetFile();
    }
    return buf;
}

std::string RouteTable(const std::vector<std::string> &rows)
{
    // Starts with the heading line of the kernel's table, so a reader that takes the first line
    // for a route would be caught.
    std::string table = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    for (const auto &row : rows) {
        table += row + "\n";
    }
    return table;
}

TEST(MadeUpMachineTest, MacAddressIsThatOfTheDefaultRouteElseTheFirstInterface)
{
    const std::string route = "/proc/net/route";
    auto address = [](const std::string &name) { return "/sys/class/net/" + name + "/address"; };
    // An all-zero destination marks a default route. The text stops just before the metric, so
    // each row can add its own metric and the remaining columns.
    const std::string defaultVia = "\t00000000\t0102A8C0\t0003\t0\t0\t";
    const std::string subnet = "\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0";
    // In name order, the entries before eth0 are all unusable: the loopback, an all-zero address,
    // an empty one and one of 20 bytes. Falling back to the first usable interface therefore has
    // to give eth0.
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
        // insert leaves existing keys alone, so a file named by the case would win over the shared
        // set.
        files.insert(interfaces.begin(), interfaces.end());
        return files;
    };
    // A default route decides first, and its address comes back in lower case. Of two such routes
    // the lower metric wins, 50 over 100, although it is listed second. A table without a default
    // route, a route through wg0, which has no address file, and a missing table all lead to eth0.
    // With nothing but the loopback, the call fails.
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
    // As with the machine id, the bind mount can cover a file but not create one.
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
    // Runs inside the child's mount namespace, so covering systemctl there does not touch the real
    // program.
    auto body = [] {
        if (mount("/run/fake-systemctl", "/usr/bin/systemctl", nullptr, MS_BIND, nullptr) != 0) {
            return std::string("<bind failed>");
        }
        std::string out;
        out += std::to_string(HLIBServiceIsEnabled("enabled.service")) + " ";
        // '@' and ':' are allowed in unit names, so this one is passed on. The script answers with
        // 3, which counts as "not enabled" and not as an error.
        out += std::to_string(HLIBServiceIsEnabled("other@x:y.service")) + " ";
        out += std::to_string(HLIBServiceStop("ok.service", 0)) + " ";
        // A nonzero second argument adds --no-block, as the log shows.
        out += std::to_string(HLIBServiceStop("ok.service", 1)) + " ";
        ClearRecord();
        // A unit that systemctl fails to stop gives -1 with the code for a failed program, which
        // differs from the "not found" of a machine without systemd.
        out += std::to_string(HLIBServiceStop("failing.service", 0)) + " ";
        out += std::to_string(HLIBCErrGet()) + " " + HLIBCErrorGetFile() + " ";
        for (const char *name : kBadServiceNames) {
            out += std::to_string(HLIBServiceIsEnabled(name)) + std::to_string(HLIBServiceStop(name, 0));
        }
        return out + "\n" + ReadFile("/run/systemctl.log");
    };
    std::string badNames;
    // Each refused name contributes "-1" from the enabled check and "-1" from the stop, without a
    // separator.
    for (size_t i = 0; i < std::size(kBadServiceNames); i++) {
        badNames += "-1-1";
    }
    // Writing the .keep file creates /run/systemd/system as its parent, and that directory is what
    // marks systemd as running.
    const auto result =
        OnMadeUpMachine({{"/run/fake-systemctl", fake}, {"/run/systemd/system/.keep", ""}}, "mid\n", body);
    SKIP_WITHOUT_NAMESPACES(result);
    // A '|' follows each argument in the log, so the boundaries are visible. "--" precedes each
    // unit name, which keeps a name from being taken for an option. The refused names left no line
    // behind.
    EXPECT_EQ(*result, "1 0 0 0 -1 " + std::to_string(HLIBC_ERR_EXEC) + " kovasdk.c " + badNames +
                           "\n"
                           "is-enabled|--quiet|--|enabled.service|\n"
                           "is-enabled|--quiet|--|other@x:y.service|\n"
                           "stop|--|ok.service|\n"
                           "stop|--no-block|--|ok.service|\n"
                           "stop|--|failing.service|\n");

    // Without /run/systemd/system the stand-in is never asked.
    const auto without = OnMadeUpMachine({{"/run/fake-systemctl", fake}}, "mid\n", [] {
        // The script is mounted here as well, so the missing directory is the one thing that
        // differs from the run above.
        if (mount("/run/fake-systemctl", "/usr/bin/systemctl", nullptr, MS_BIND, nullptr) != 0) {
            return std::string("<bind failed>");
        }
        return std::to_string(HLIBServiceIsEnabled("enabled.service")) + " " +
               std::to_string(HLIBServiceStop("ok.service", 0)) + " " +
               std::to_string(fs::exists("/run/systemctl.log"));
    });
    SKIP_WITHOUT_NAMESPACES(without);
    // Not enabled, stop refused, and no log file: the units that the script would have accepted
    // were not passed to it.
    EXPECT_EQ(*without, "0 -1 0");
}

}  // namespace
