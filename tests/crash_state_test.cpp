// SPDX-License-Identifier: MIT
// Checks every state that a power cut during a key change could leave: the old content or the new, and the new
// once the change returned.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "crash_states.h"
#include "forked_child.h"
#include "kovacloudservice.h"
#include "support/api_sandbox.h"
#include "support/needs_root.h"
#include "support/platform_fake.h"

namespace kova::test {
namespace {

constexpr char kKeyFileRel[] = "etc/application_key.conf";

// A key of length characters, all drawn from alphabet, so that a key torn
// between two keys of different alphabets shows.
std::string MadeKey(std::size_t length, const char *alphabet) {
    const std::string letters = alphabet;
    std::string key;
    for (std::size_t i = 0; i < length; ++i) {
        key += letters[(i * 7 + length) % letters.size()];
    }
    return key;
}

const char kOldAlphabet[] = "abcdefghijklm0123";
const char kNewAlphabet[] = "nopqrstuvwxyz4567";

// The content a reader of the file finds: an absent and an empty file both
// hold no entry.
std::string Reading(const std::optional<FileVersion> &file) { return file ? file->data : std::string(); }

// text from offset on, at most 120 bytes of it, with the bytes that are not
// printable escaped.
std::string Printable(const std::string &text, std::size_t offset = 0) {
    std::string out = offset > 0 ? "..." : "";
    for (const char c : text.substr(std::min(offset, text.size()), 120)) {
        if (c == '\n') {
            out += "\\n";
        } else if (c >= 32 && c < 127) {
            out += c;
        } else {
            char code[8];
            std::snprintf(code, sizeof(code), "\\x%02x", static_cast<unsigned char>(c));
            out += code;
        }
    }
    return text.size() > offset + 120 ? out + "..." : out;
}

std::size_t FirstDifference(const std::string &a, const std::string &b) {
    return static_cast<std::size_t>(
        std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), b.size())), b.begin())
            .first -
        a.begin());
}

// A state that is not what it should be, shown from a little before where it
// leaves the closer of the old and the new content.
std::string Shown(const CrashState &state, const std::string &old, const std::string &fresh) {
    if (!state.file) {
        return "absent";
    }
    const std::string &data = state.file->data;
    const std::size_t departs = std::max(FirstDifference(data, old), FirstDifference(data, fresh));
    const std::size_t from = departs > 24 ? departs - 24 : 0;
    return std::to_string(data.size()) + " bytes, from byte " + std::to_string(from) + ": \"" +
           Printable(data, from) + "\"";
}

// The figures of one change under one model and piece size.
struct Tally {
    std::size_t states = 0;
    std::size_t torn = 0;        // neither the old content nor the new
    std::size_t notDurable = 0;  // after the change returned, not the new content
    std::string example;
};

struct ModelCase {
    const char *label;
    FileSystemModel model;
    std::size_t pieceSize;
};

constexpr ModelCase kModels[] = {
    {"A 512", FileSystemModel::kOrderedMetadata, 512},
    {"A 8", FileSystemModel::kOrderedMetadata, 8},
    {"B 512", FileSystemModel::kWeak, 512},
    {"B 8", FileSystemModel::kWeak, 8},
};

// Enumerates the states of name in trace under each model and expects them all
// to read as before or after; prints one row and adds to the totals.
class CrashStateTable {
public:
    void Check(const std::string &change, const Trace &trace, const std::string &name,
               const std::optional<FileVersion> &before, const std::optional<FileVersion> &after) {
        std::string row = "  " + change + ":";
        for (const ModelCase &m : kModels) {
            CrashStateBounds bounds;
            bounds.pieceSize = m.pieceSize;
            Tally tally;
            tally.states = CrashStates(trace, name, m.model, bounds, [&](const CrashState &state) {
                const std::string reading = Reading(state.file);
                const bool isOld = reading == Reading(before);
                const bool isNew = reading == Reading(after);
                // The new key never sits in a file that others may read.
                const bool exposed = isNew && !isOld && state.file && (state.file->mode & 077) != 0;
                std::string problem;
                if ((!isOld && !isNew) || exposed) {
                    ++tally.torn;
                    char mode[16];
                    std::snprintf(mode, sizeof(mode), "%04o",
                                  exposed ? static_cast<unsigned>(state.file->mode) : 0U);
                    problem = exposed ? std::string("new content in a file of mode ") + mode : "torn";
                } else if (state.afterTheEnd && !isNew) {
                    ++tally.notDurable;
                    problem = "after the change returned";
                }
                if (!problem.empty() && tally.example.empty()) {
                    tally.example = problem + ": " + Shown(state, Reading(before), Reading(after));
                }
            });
            row += std::string("  ") + m.label + " " + std::to_string(tally.states) + "/" +
                   std::to_string(tally.torn + tally.notDurable);
            states_ += tally.states;
            violations_ += tally.torn + tally.notDurable;
            EXPECT_EQ(tally.torn, 0U) << change << ", model " << m.label << " B pieces: " << tally.torn << " of "
                                      << tally.states << " states neither old nor new, e.g. " << tally.example
                                      << "\n"
                                      << DescribeTrace(trace);
            EXPECT_EQ(tally.notDurable, 0U)
                << change << ", model " << m.label << " B pieces: " << tally.notDurable
                << " states after the change returned without it, e.g. " << tally.example << "\n"
                << DescribeTrace(trace);
        }
        rows_ += row + "\n";
    }

    // The table (states/violations per model and piece size) and the figures line.
    void Print(const std::string &what) const {
        std::printf("crash states (states/violations) of %s:\n%s", what.c_str(), rows_.c_str());
        std::printf("figures: %s, %zu crash states, %zu violations\n", what.c_str(), states_, violations_);
    }

private:
    std::string rows_;
    std::size_t states_ = 0;
    std::size_t violations_ = 0;
};

Answer KeyAnswer(const std::string &key) {
    Answer answer;
    answer.body = R"({"key":")" + key + "\"}";
    return answer;
}

Answer Rejection() {
    Answer answer;
    answer.body = R"({"errno":6,"errmsg":"revoked"})";
    return answer;
}

class CrashStateTest : public RootOnlyTest {
protected:
    void SetUp() override {
        RootOnlyTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (const auto why = TracingUnavailable()) {
            GTEST_SKIP() << *why;
        }
        fake_.UseDeviceIdentity("KX21SN000123", "02:11:22:33:44:55", "agent/1.0");
        // The sign-out's account tool: nothing to run.
        fake_.OnExecl([](const std::string &, int, const std::vector<std::string> &) { return 0; });
    }

    std::string Directory() { return sandbox_.root().Path("etc"); }

    std::optional<FileVersion> FileAt(const std::string &rel) {
        const std::string path = sandbox_.root().Path(rel);
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            return std::nullopt;
        }
        return FileVersion{sandbox_.root().ReadFile(rel), status.st_mode & 07777};
    }

    ApiSandbox sandbox_;
    PlatformFake fake_;
};

TEST_F(CrashStateTest, KeyChangesLeaveTheOldOrTheNewKeyAndTheNewOnceTheyReturn) {
    enum class Operation { kRegister, kRemove, kSignOut };
    struct Change {
        const char *name;
        std::optional<std::size_t> oldKeyLength;  // none: no key file
        mode_t mode;
        Operation operation;
        std::size_t newKeyLength;
        // Made by a root daemon with lowered effective ids that owns the key
        // file, in a directory that only root may change (the last rows: the
        // sandbox stays the daemon's).
        bool byDaemon;
    };
    const Change changes[] = {
        {"store into an absent file", std::nullopt, 0600, Operation::kRegister, 40, false},
        {"store into an empty file", 0, 0600, Operation::kRegister, 40, false},
        {"store, same length 40", 40, 0600, Operation::kRegister, 40, false},
        {"store, old key shorter 8 to 40", 8, 0600, Operation::kRegister, 40, false},
        {"store, old key longer 64 to 40", 64, 0600, Operation::kRegister, 40, false},
        {"store, old key shorter 8 to 1023", 8, 0600, Operation::kRegister, 1023, false},
        {"store, old key longer 1023 to 40", 1023, 0600, Operation::kRegister, 40, false},
        {"store into a 0644 file", 40, 0644, Operation::kRegister, 40, false},
        {"forced removal", 40, 0600, Operation::kRemove, 0, false},
        {"sign-out removal", 40, 0600, Operation::kSignOut, 0, false},
        {"daemon's store, old key shorter 8 to 40", 8, 0600, Operation::kRegister, 40, true},
        {"daemon's store, old key longer 64 to 40", 64, 0600, Operation::kRegister, 40, true},
        {"daemon's forced removal", 40, 0600, Operation::kRemove, 0, true},
    };
    CrashStateTable table;
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        sandbox_.server().Reset();
        sandbox_.root().Remove(kKeyFileRel);
        if (change.oldKeyLength) {
            const std::string text =
                *change.oldKeyLength == 0 ? std::string() : KeyLine(MadeKey(*change.oldKeyLength, kOldAlphabet));
            sandbox_.root().WriteFile(kKeyFileRel, text, change.mode);
        }
        const bool stored = change.oldKeyLength.value_or(0) > 0;
        if (stored) {
            sandbox_.server().EnqueueAnswer(Rejection());
        }
        if (change.operation == Operation::kRegister) {
            sandbox_.server().EnqueueAnswer(KeyAnswer(MadeKey(change.newKeyLength, kNewAlphabet)));
        }
        if (change.byDaemon) {
            sandbox_.GiveRootTo(kNobodyUid, kNobodyGid);
            ASSERT_EQ(::chown(Directory().c_str(), 0, 0), 0);
            ASSERT_EQ(::chmod(Directory().c_str(), 0755), 0);
        }
        const std::optional<FileVersion> before = FileAt(kKeyFileRel);
        const Trace trace = RecordChanges(Directory(), [&change] {
            if (change.byDaemon && !LowerEffectiveIds()) {
                return 3;
            }
            switch (change.operation) {
                case Operation::kRegister: {
                    char key[1024] = {};
                    return KOVACloudServiceRegisterApiKey(key) == 0 ? 0 : 1;
                }
                case Operation::kRemove:
                    KOVACloudServiceRemoveApiKey(1);
                    return 0;
                case Operation::kSignOut:
                    KOVACloudServiceActionHandler(1);
                    return 0;
            }
            return 2;
        });
        ASSERT_EQ(trace.recorderProblem, "") << DescribeTrace(trace);
        ASSERT_EQ(trace.exitStatus, 0) << "the change failed";
        const std::optional<FileVersion> after = FileAt(kKeyFileRel);
        const std::string expected =
            change.operation == Operation::kRegister ? KeyLine(MadeKey(change.newKeyLength, kNewAlphabet)) : "";
        ASSERT_EQ(Reading(after), expected) << "the change did not make the new content";
        table.Check(change.name, trace, "application_key.conf", before, after);
    }
    table.Print("library key changes");
}

TEST_F(CrashStateTest, PlatformKeyValueChangesOfAFileOfSeveralSectorsLeaveTheOldOrTheNewFile) {
    constexpr char kFileRel[] = "etc/settings.conf";
    // 32 entries of 45 bytes: three sectors, the changed entries in the middle.
    std::string text;
    for (int i = 0; i < 32; ++i) {
        char line[64];
        std::snprintf(line, sizeof(line), "entry%02d=\"%s\"\n", i, MadeKey(34, kOldAlphabet).c_str());
        text += line;
    }
    struct Change {
        const char *name;
        const char *entry;
        std::optional<std::size_t> valueLength;  // none: remove the entry
    };
    const Change changes[] = {
        {"set, value grows", "entry12", 400},
        {"set, value shrinks", "entry12", 4},
        {"set, same length", "entry20", 34},
        {"set, a new entry", "added", 20},
        {"remove a middle entry", "entry12", std::nullopt},
    };
    const std::string path = sandbox_.root().Path(kFileRel);
    CrashStateTable table;
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        sandbox_.root().WriteFile(kFileRel, text, 0600);
        const std::optional<FileVersion> before = FileAt(kFileRel);
        const Trace trace = RecordChanges(Directory(), [&] {
            if (!change.valueLength) {
                return real::HLIBCFileRemoveKey(path.c_str(), change.entry) == 0 ? 0 : 1;
            }
            const std::string value = MadeKey(*change.valueLength, kNewAlphabet);
            return real::HLIBCFileSetKeyValue(path.c_str(), change.entry, value.c_str(), "%s=\"%s\"\n") == 0 ? 0
                                                                                                             : 1;
        });
        ASSERT_EQ(trace.recorderProblem, "") << DescribeTrace(trace);
        ASSERT_EQ(trace.exitStatus, 0) << "the change failed";
        const std::optional<FileVersion> after = FileAt(kFileRel);
        ASSERT_NE(Reading(after), Reading(before)) << "the change changed nothing";
        table.Check(change.name, trace, "settings.conf", before, after);
    }
    table.Print("platform key=value changes");
}

}  // namespace
}  // namespace kova::test
