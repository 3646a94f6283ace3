// SPDX-License-Identifier: MIT
// Tests of the key=value files of the core stand-in: reading, writing and removing entries in real files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <string>

#include "support/child_process.h"

#include "platform/platform_test_support.h"
#include "support/needs_root.h"

namespace kova::platform_test {
namespace {

using namespace std::chrono_literals;

// ---- reading ----------------------------------------------------------------

TEST_F(KeyValueFileTest, GetReturnsValuesWithOnlyTheWritersQuotesRemoved) {
    // The lines cover the edges of the format: quotes that are not a surrounding pair, blanks
    // around the equals sign, a carriage return, a line without an equals sign, a repeated key and
    // a last line without a newline.
    const fs::path path = File(
        "# comment=ignored\n"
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
    // One surrounding pair of quotes is removed, so ""a"b"" keeps its inner pair, while a lone or
    // unclosed quote stays. Keys match exactly, blanks included, up to the first equals sign, and
    // the first of two duplicates wins. A hash sign starts no comment here: "# comment" is an
    // ordinary key.
    const struct {
        const char *key;
        std::optional<std::string> value;
    } cases[] = {
        {"plain", "value one"},   {"quoted", "quoted value"}, {"empty", ""},          {"emptyquoted", ""},
        {"inner", "\"a\"b\""},    {"lonequote", "\""},        {"half", "\"abc"},      {"spaced ", " x"},
        {"spaced", std::nullopt}, {"equals", "a=b"},          {"crlf", "abc"},        {"noequals", std::nullopt},
        {"dup", "first"},         {"last", "no newline"},     {"plai", std::nullopt}, {"# comment", "ignored"},
        {"absent", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Get(path, c.key), c.value) << "key '" << c.key << "'";
    }
}

TEST_F(KeyValueFileTest, GetCutsLongValuesToTheBuffer) {
    const fs::path path = File("key=\"value one\"\n");
    // The size includes the terminating zero, so 4 leaves room for "val" and 1 for an empty
    // string.
    EXPECT_EQ(Get(path, "key", 4), "val");
    EXPECT_EQ(Get(path, "key", 1), "");
}

TEST_F(KeyValueFileTest, GetFailsWithTheRecordSetOnMissingFileDirectoryAndBadArguments) {
    const fs::path path = File("key=1\n");
    char buf[16];

    EXPECT_LT(HLIBCFileGetKeyValue((dir_.path() / "missing").c_str(), "key", buf, sizeof buf, 0), 0);
    ExpectRecord(HLIBC_ERR_FILE_OPEN, "kovacore.c");

    // A directory is reported as an I/O error and not as a failed open, unlike the missing file
    // above.
    EXPECT_LT(HLIBCFileGetKeyValue(dir_.path().c_str(), "key", buf, sizeof buf, 0), 0);
    ExpectRecord(HLIBC_ERR_FILE_IO, "kovacore.c");

    // Each row breaks one argument and keeps the others valid. A key with an equals sign could not
    // match, because the name ends at the first one.
    const struct {
        const char *path;
        const char *key;
        char *buf;
        int size;
    } bad[] = {
        {nullptr, "key", buf, sizeof buf},   {path.c_str(), nullptr, buf, sizeof buf},
        {path.c_str(), "", buf, sizeof buf}, {path.c_str(), "key", nullptr, sizeof buf},
        {path.c_str(), "key", buf, 0},       {path.c_str(), "a=b", buf, sizeof buf},
    };
    for (const auto &b : bad) {
        // Cleared before each call, so that the record of the previous row cannot satisfy the
        // check.
        ClearRecord();
        EXPECT_LT(HLIBCFileGetKeyValue(b.path, b.key, b.buf, b.size, 0), 0);
        ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovacore.c");
    }
}

TEST_F(KeyValueFileTest, FilesOverOneMebibyteAreRefused) {
    // The six bytes of the entry push the file just past 1048576. The key stands at the very
    // front, so the refusal must come from the size and not from a failed search.
    const fs::path path = File("key=1\n" + std::string(1 << 20, '#'));
    EXPECT_EQ(Get(path, "key"), "<error>");
    ExpectRecord(HLIBC_ERR_FILE_IO, "kovacore.c");
    ClearRecord();
    EXPECT_LT(HLIBCFileSetKeyValue(path.c_str(), "key", "2", kPlain), 0);
    ExpectRecord(HLIBC_ERR_FILE_IO, "kovacore.c");
}

// ---- writing ----------------------------------------------------------------

TEST_F(KeyValueFileTest, SetReplacesTheEntryKeepingEverythingElseAndTheFilesModeAndOwner) {
    KOVA_SKIP_UNLESS_ROOT();
    const fs::path path = File(
        "# head\n"
        "alpha=1\n"
        "key=\"old\"\n"
        "beta = 2\r\n"
        "key=duplicate\n"
        "omega=last");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(chown(path.c_str(), 1234, 2345), 0);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    ASSERT_GE(HLIBCFileSetKeyValue(path.c_str(), "key", "new value", kQuoted), 0);

    EXPECT_EQ(ReadFile(path),
              "# head\n"
              "alpha=1\n"
              "key=\"new value\"\n"
              "beta = 2\r\n"
              "omega=last");
    // A new file took the old one's place, and nothing else is left beside it.
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 2345u);
    EXPECT_EQ(Get(path, "key"), "new value");
}

TEST_F(KeyValueFileTest, SetAppendsAbsentEntriesOnALineOfTheirOwn) {
    // An unterminated last line gets its newline before the new entry, and a format without a
    // newline gets one added. A line "key" without an equals sign is no entry, so the key is
    // appended after it. A doubled percent sign comes out as one.
    const struct {
        std::string before;
        const char *format;
        std::string after;
    } cases[] = {
        {"", kQuoted, "key=\"v\"\n"},         {"a=1\n", kQuoted, "a=1\nkey=\"v\"\n"},
        {"a=1", kQuoted, "a=1\nkey=\"v\"\n"}, {"a=1\r\n", kPlain, "a=1\r\nkey=v\n"},
        {"a=1\n", "%s=%s", "a=1\nkey=v\n"},   {"key\n", "%s='%s' # 100%%\n", "key\nkey='v' # 100%\n"},
    };
    for (const auto &c : cases) {
        const fs::path path = File(c.before);
        ASSERT_GE(HLIBCFileSetKeyValue(path.c_str(), "key", "v", c.format), 0) << c.format;
        EXPECT_EQ(ReadFile(path), c.after) << c.format;
    }
}

TEST_F(KeyValueFileTest, ValuesReadBackAsWritten) {
    // The rows share this file: the first appends to it and the later ones replace the line left
    // by the row before.
    const fs::path path = File("");
    // Quotes inside a value are not escaped. Reading still returns the value because one outer
    // pair is removed, and the fourth value ends in a blank, so its quotes are not an outer pair.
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

TEST_F(KeyValueFileTest, SetRefusesValuesThatCannotStayOnOneLine) {
    const std::string content = "key=\"old\"\n";
    const fs::path path = File(content);
    // A newline would split the entry in two. A carriage return at the end would be taken for part
    // of the line ending when read, so "a\r" would come back as "a".
    for (const char *value : {"a\nb", "a\r", "\n", "x\r\ny"}) {
        ClearRecord();
        EXPECT_LT(HLIBCFileSetKeyValue(path.c_str(), "key", value, kQuoted), 0);
        ExpectRecord(HLIBC_ERR_VALUE_FORMAT, "kovacore.c");
    }
    EXPECT_EQ(ReadFile(path), content);
}

TEST_F(KeyValueFileTest, SetRefusesFormatsAndArgumentsOutsideNameThenValue) {
    const std::string content = "key=\"old\"\n";
    const fs::path path = File(content);
    // What is refused includes other conversions, a width, a length modifier, a third value, text
    // before the name, a different separator and extra line ends. Passing such formats on to
    // printf could read arguments that were not given or, with %n, write through one.
    const char *const formats[] = {
        nullptr,   "%s=%d\n", "%s=%s=%s\n", "%s\n",      "%s=%s%n",   "%s=%5s\n", "%s=\n%s\n",
        "%s:%s\n", "%s=%s%",  "x%s=%s\n",   "%s=%s\n\n", "%s=%s\r\n", "%s=%ls\n", "%s=%s %p\n",
    };
    for (const char *format : formats) {
        ClearRecord();
        EXPECT_LT(HLIBCFileSetKeyValue(path.c_str(), "key", "v", format), 0) << (format ? format : "NULL");
        ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovacore.c");
    }
    // The cast gives the list a single element type; a bare nullptr beside string literals would
    // not compile.
    for (const char *key : {static_cast<const char *>(nullptr), "", "a=b", "a\nb", "a\rb"}) {
        ClearRecord();
        EXPECT_LT(HLIBCFileSetKeyValue(path.c_str(), key, "v", kQuoted), 0);
        ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovacore.c");
    }
    EXPECT_LT(HLIBCFileSetKeyValue(path.c_str(), "key", nullptr, kQuoted), 0);
    EXPECT_LT(HLIBCFileSetKeyValue(nullptr, "key", "v", kQuoted), 0);
    // Checked after all the refusals, so a single one that had touched the file would show.
    EXPECT_EQ(ReadFile(path), content);
}

TEST_F(KeyValueFileTest, OperationsRefuseAnythingButARegularFileAtOnce) {
    // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would
    // hang here; /dev/null adds a device that opens at once but is no regular file.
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
                    if (rc >= 0 || HLIBCErrGet() != HLIBC_ERR_FILE_IO ||
                        strcmp(HLIBCErrorGetFile(), "kovacore.c") != 0) {
                        findings += std::string(what) + " gave " + std::to_string(rc) + " with record " +
                                    std::to_string(HLIBCErrGet()) + "\n";
                    }
                    // Without this, the record of "get" could pass for that of "set" or "remove".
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

TEST_F(KeyValueFileTest, SetLeavesCreatingTheFileToTheCaller) {
    const fs::path path = dir_.path() / "missing.conf";
    // A missing file is an error for a change, and the failed call must not leave an empty file
    // behind.
    EXPECT_LT(HLIBCFileSetKeyValue(path.c_str(), "key", "v", kQuoted), 0);
    ExpectRecord(HLIBC_ERR_FILE_OPEN, "kovacore.c");
    EXPECT_FALSE(fs::exists(path));
}

// ---- removing ---------------------------------------------------------------

TEST_F(KeyValueFileTest, RemoveDropsEveryLineOfTheKeyByANewFile) {
    const fs::path path = File("a=1\nk=x\nb=2\nk=\"y\"\nk2=z\nk =w\nk");
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_EQ(HLIBCFileRemoveKey(path.c_str(), "k"), 0);
    EXPECT_EQ(ReadFile(path), "a=1\nb=2\nk2=z\nk =w\nk");
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);

    ASSERT_EQ(HLIBCFileRemoveKey(path.c_str(), "a"), 0);
    ASSERT_EQ(HLIBCFileRemoveKey(path.c_str(), "b"), 0);
    ASSERT_EQ(HLIBCFileRemoveKey(path.c_str(), "k2"), 0);
    ASSERT_EQ(HLIBCFileRemoveKey(path.c_str(), "k "), 0);
    EXPECT_EQ(ReadFile(path), "k");
    const fs::path last = File("only=1\n", "last.conf");
    ASSERT_EQ(HLIBCFileRemoveKey(last.c_str(), "only"), 0);
    EXPECT_EQ(ReadFile(last), "");
}

TEST_F(KeyValueFileTest, RemoveSucceedsWhenTheKeyOrTheFileIsAbsent) {
    const std::string content = "a=1\nb=2";
    const fs::path path = File(content);
    EXPECT_EQ(HLIBCFileRemoveKey(path.c_str(), "c"), 0);
    EXPECT_EQ(ReadFile(path), content);
    // With no file there is nothing to remove, so the goal is already met; a missing parent
    // directory counts the same.
    EXPECT_EQ(HLIBCFileRemoveKey((dir_.path() / "missing").c_str(), "a"), 0);
    EXPECT_EQ(HLIBCFileRemoveKey((dir_.path() / "missing" / "deeper").c_str(), "a"), 0);

    // Here a directory fails at the open, since removing needs write access, whereas the read test
    // above records an I/O error for it.
    EXPECT_EQ(HLIBCFileRemoveKey(dir_.path().c_str(), "a"), -1);
    ExpectRecord(HLIBC_ERR_FILE_OPEN, "kovacore.c");
    EXPECT_EQ(HLIBCFileRemoveKey(path.c_str(), ""), -1);
    ExpectRecord(HLIBC_ERR_BAD_PARAMETER, "kovacore.c");
}

}  // namespace
}  // namespace kova::platform_test
