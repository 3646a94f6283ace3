// SPDX-License-Identifier: MIT
// Tests that a key=value change survives a kill between any two of its steps and a full disk.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/child_process.h"

#include "platform/platform_test_support.h"

namespace kova::platform_test {
namespace {

using namespace std::chrono_literals;

// ---- interrupted changes and a full disk ------------------------------------

// The text without the blank lines at its end, which an interrupted change
// may leave and readers skip.
std::string WithoutTrailingBlankLines(std::string text) {
    // A newline goes when it is the whole text or follows another newline, so the one that ends
    // the last entry stays: "a=1\n\n\n" becomes "a=1\n", while "\n\n" becomes empty.
    while (!text.empty() && text.back() == '\n' && (text.size() == 1 || text[text.size() - 2] == '\n')) {
        text.pop_back();
    }
    return text;
}

TEST_F(KeyValueFileTest, AKillBetweenAnyTwoStepsOfAChangeLeavesTheOldOrTheNewContent) {
    if (!fs::exists("/usr/bin/strace") || RunProgram({"/usr/bin/strace", "-o", "/dev/null", "/bin/true"}) != 0) {
        GTEST_SKIP() << "needs strace and the right to trace a child";
    }
    const struct {
        const char *name;
        std::string before;
        std::vector<std::string> change;
        std::string after;
    } changes[] = {
        {"a shorter value",
         "a=1\nkey=\"SECRETKEY-0123456789\"\nb=2\n",
         {"set", "key", "new"},
         "a=1\nkey=\"new\"\nb=2\n"},
        {"a longer value",
         "a=1\nkey=\"old\"\nb=2\n",
         {"set", "key", "SECRETKEY-0123456789"},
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
        {"write", "?pwrite64,?pwrite"},
        {"flush", "fsync"},
        {"rename", "?rename,?renameat,?renameat2"},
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

            const bool stepRuns = !(std::string(step.name) == "write" && change.after.empty());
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

TEST(FullDiskTest, AChangeThatDoesNotFitLeavesTheFileUntouched) {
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
            expect(rc < 0 && HLIBCErrGet() == HLIBC_ERR_FILE_IO,
                   std::string(what) + " did not fail as a disk error");
            expect(ReadFile(path) == others + keyLine,
                   std::string(what) + " changed the file: ..." + ReadFile(path).substr(others.size()));
            expect(Get(path, "key") == "old-key", std::string(what) + " changed the key");
        };
        // Every change makes a new file, which finds no room.
        const std::string longKey(40, 'K');
        expectUntouched("a longer key", HLIBCFileSetKeyValue(path.c_str(), "key", longKey.c_str(), kQuoted));
        expectUntouched("a new entry", HLIBCFileSetKeyValue(path.c_str(), "extra", longKey.c_str(), kQuoted));
        expectUntouched("a shorter key", HLIBCFileSetKeyValue(path.c_str(), "key", "new", kQuoted));
        expectUntouched("a removal", HLIBCFileRemoveKey(path.c_str(), "key"));
        std::size_t entries = 0;
        for (const auto &entry : fs::directory_iterator(dir.path())) {
            entries += entry.path().filename() != "filler" ? 1 : 0;
        }
        expect(entries == 1, "a failed change left a file beside the key file");

        fs::remove(fillerPath);
        expect(HLIBCFileSetKeyValue(path.c_str(), "key", longKey.c_str(), kQuoted) >= 0,
               "a change with room failed");
        expect(ReadFile(path) == others + "key=\"" + longKey + "\"\n",
               "a change with room was not written as such");
        expect(HLIBCFileRemoveKey(path.c_str(), "key") == 0, "the removal failed");
        expect(ReadFile(path) == others, "the removal left: " + ReadFile(path).substr(others.size()));
        return findings;
    });
    if (outcome.report.rfind("skip: ", 0) == 0) {
        GTEST_SKIP() << outcome.report.substr(6);
    }
    EXPECT_TRUE(kova::test::ChildSucceeded(outcome));
}

}  // namespace
}  // namespace kova::platform_test
