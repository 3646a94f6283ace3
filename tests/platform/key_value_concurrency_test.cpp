// SPDX-License-Identifier: MIT
// Tests of key=value files shared by threads and processes, and of the locks the core stand-in takes on them.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <tuple>

#include "platform/platform_test_support.h"

namespace kova::platform_test {
namespace {

using namespace std::chrono_literals;

// ---- concurrency ------------------------------------------------------------

// Values carry their own length, so a reader can tell a whole one from a torn one.
std::string TaggedValue(int writer, int round) {
    // The length stays within 1 to 700: writer 1 in round 2 gives 1 + (131 + 34) % 700 = 166, so
    // the value is "166:" and 166 times 'b'. With its prefix the longest value has 704 characters,
    // which fits the 1024-byte buffer of the readers.
    const int len = 1 + (writer * 131 + round * 17) % 700;
    return std::to_string(len) + ":" + std::string(static_cast<size_t>(len), static_cast<char>('a' + writer));
}

// The number before the colon must equal the size of the rest, which catches a cut value, and the
// rest must repeat one letter, which catches a mix of two writers: "3:bbb" passes, "3:bb" and
// "3:bbc" do not.
bool IsWholeValue(const std::string &value) {
    const size_t colon = value.find(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    const std::string body = value.substr(colon + 1);
    // The emptiness test has to come before body[0] is used, and it also turns down "0:", whose
    // length would match.
    return std::to_string(body.size()) == value.substr(0, colon) && !body.empty() &&
           body.find_first_not_of(body[0]) == std::string::npos;
}

// Reads every entry of the shared file once; the count of anomalies.
int CheckSharedFile(const fs::path &path) {
    int bad = 0;
    char buf[1024];
    // The tests write "head" and "tail" once, during setup, so a reader that misses either has met
    // a half-moved file. One call can report up to four anomalies.
    if (HLIBCFileGetKeyValue(path.c_str(), "head", buf, sizeof buf, 0) != 1 || strcmp(buf, "stable") != 0) {
        bad++;
    }
    if (HLIBCFileGetKeyValue(path.c_str(), "tail", buf, sizeof buf, 0) != 1 || strcmp(buf, "stable") != 0) {
        bad++;
    }
    if (HLIBCFileGetKeyValue(path.c_str(), "value", buf, sizeof buf, 0) != 1 || !IsWholeValue(buf)) {
        bad++;
    }
    // Writers add and remove this entry, so its absence is a valid state; an error or a present
    // value other than "on" is not.
    const int flag = HLIBCFileGetKeyValue(path.c_str(), "flag", buf, sizeof buf, 0);
    if (flag < 0 || (flag == 1 && strcmp(buf, "on") != 0)) {
        bad++;
    }
    return bad;
}

class SharedFileTest : public KeyValueFileTest {
protected:
    void SetUp() override {
        KeyValueFileTest::SetUp();
        // The changing value starts as "1:a" and sits between two fixed entries, so a new length
        // shifts the "tail" line and exposes a reader that looks in mid-move.
        path_ = File("head=\"stable\"\nvalue=\"" + TaggedValue(0, 0) + "\"\ntail=\"stable\"\n");
    }
    fs::path path_;
};

TEST_F(SharedFileTest, ThreadsNeverSeeATornEntry) {
    constexpr int kWriters = 4;
    constexpr int kReaders = 4;
    constexpr int kRounds = 150;
    // Both counters are updated from several threads at once, hence atomic.
    std::atomic<int> bad{0};
    std::atomic<int> failedWrites{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; w++) {
        // The writer number is captured by value because the loop changes it while the thread
        // runs; what is captured by reference outlives the joins below.
        threads.emplace_back([&, w] {
            for (int round = 0; round < kRounds; round++) {
                if (HLIBCFileSetKeyValue(path_.c_str(), "value", TaggedValue(w, round).c_str(), kQuoted) < 0) {
                    failedWrites++;
                }
                // Even rounds set the flag and odd rounds remove it. Another writer may have
                // removed it first, so removing an absent key has to count as success here.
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
            // Readers make twice as many passes as a writer makes rounds, to keep reading while
            // the file changes.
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

TEST_F(SharedFileTest, ProcessesNeverSeeATornEntry) {
    constexpr int kChildren = 3;
    constexpr int kRounds = 100;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; c++) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = 0;
            for (int round = 0; round < kRounds; round++) {
                // Adding 1 gives the children the letters 'b' to 'd', distinct from the 'a' of the
                // initial value. If the first change fails, the flag change is skipped and the
                // round counts one failure.
                if (HLIBCFileSetKeyValue(path_.c_str(), "value", TaggedValue(c + 1, round).c_str(), kQuoted) < 0 ||
                    (round % 2 == 0 ? HLIBCFileSetKeyValue(path_.c_str(), "flag", "on", kPlain)
                                    : HLIBCFileRemoveKey(path_.c_str(), "flag")) < 0) {
                    bad++;
                }
                bad += CheckSharedFile(path_);
            }
            // An exit status keeps just eight bits, so 256 anomalies would look like success
            // without the cap. _exit also keeps the child from returning into the test framework
            // and running the fixture's cleanup on files the parent still uses.
            _exit(bad > 100 ? 100 : bad);
        }
        children.push_back(pid);
    }
    int bad = 0;
    // The parent reads alongside the children and collects them afterwards, so its checks overlap
    // with their changes.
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

TEST_F(KeyValueFileTest, OperationsIgnoreAFlockHeldOnTheSameFile) {
    const fs::path path = File("key=1\nother=2\n");
    const Fd holder(open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(holder.get(), 0);
    ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);

    // Runs in another thread so that an operation blocked by the lock shows up as a timeout
    // instead of hanging the test.
    auto work = std::async(std::launch::async, [&] {
        const int set = HLIBCFileSetKeyValue(path.c_str(), "key", "3", kPlain);
        const auto got = Get(path, "key");
        return std::make_tuple(set, got, HLIBCFileRemoveKey(path.c_str(), "other"));
    });
    const bool finished = work.wait_for(10s) == std::future_status::ready;
    // The unlock must precede the assertion: a failed one returns from the test, and the future's
    // destructor would then wait for an operation that is still blocked on this lock.
    flock(holder.get(), LOCK_UN);
    ASSERT_TRUE(finished) << "a key=value operation waited for a flock";
    const auto [set, got, removed] = work.get();
    EXPECT_GE(set, 0);
    EXPECT_EQ(got, "3");
    EXPECT_EQ(removed, 0);
}

TEST_F(KeyValueFileTest, OperationsWaitForOpenFileDescriptionLocks) {
    const fs::path path = File("key=1\n");
    // Declared before the lock holder, so that a failed check releases the
    // lock before waiting for the blocked operations.
    std::future<std::optional<std::string>> reader;
    std::future<int> writer;
    const Fd holder(open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(holder.get(), 0);
    // Zeroed start and length make the lock cover the whole file however it grows, and open file
    // description locks require the process id field to be zero.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // This lock belongs to the open file description and not to the process, so operations in this
    // same process that open the file themselves still run into it.
    ASSERT_EQ(fcntl(holder.get(), F_OFD_SETLK, &lock), 0);

    // The record lock leaves flock alone, and the other way round.
    const Fd other(open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(flock(other.get(), LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(flock(other.get(), LOCK_UN), 0);

    reader = std::async(std::launch::async, [&] { return Get(path, "key"); });
    EXPECT_EQ(reader.wait_for(300ms), std::future_status::timeout) << "a read ignored an exclusive lock";

    // A shared lock lets the read through but still holds back a change.
    lock.l_type = F_RDLCK;
    // Setting a new type on the same description converts the lock it holds, so there is no
    // unlocked moment between exclusive and shared.
    ASSERT_EQ(fcntl(holder.get(), F_OFD_SETLK, &lock), 0);
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reader.get(), "1");
    writer =
        std::async(std::launch::async, [&] { return HLIBCFileSetKeyValue(path.c_str(), "key", "2", kPlain); });
    EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout) << "a change ignored a shared lock";

    // Releasing the shared lock is what lets the pending change finish; the value is read back
    // after the writer has returned.
    lock.l_type = F_UNLCK;
    ASSERT_EQ(fcntl(holder.get(), F_OFD_SETLK, &lock), 0);
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
    EXPECT_GE(writer.get(), 0);
    EXPECT_EQ(Get(path, "key"), "2");
}

}  // namespace
}  // namespace kova::platform_test
