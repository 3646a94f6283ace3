// SPDX-License-Identifier: MIT
// Checks the soak's judgement of a key that left the file while the server accepted it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "soak/soak_checks.h"

namespace kova::soak {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr char kKey[] = "key-the-server-accepts-0123456789";

struct RemovalCase {
    const char *name;
    std::vector<Op> removers;  // each from 2 ms to 4 ms
    const char *violation;     // a part of the one violation expected, or nullptr for none
};

// The key, current all along, was stored at the start. The monitor opened the
// file at 1 ms and found the key, but recorded that only at 5 ms; at 6 ms the
// file held no key.
EpisodeRecord RecordWith(const std::vector<Op> &removers) {
    EpisodeRecord record;
    record.initialKey = kKey;
    record.initialCurrent = true;
    record.endNs = 10 * kMs;
    record.samples = {{1 * kMs, 5 * kMs, kKey}, {6 * kMs, 6 * kMs + kMs / 5, "none"}};
    int seq = 0;
    for (Op op : removers) {
        Call call;
        call.seq = seq++;
        call.op = op;
        call.start = 2 * kMs;
        call.end = 4 * kMs;
        call.ended = true;
        call.digest = "-";
        record.calls.push_back(call);
    }
    return record;
}

TEST(SoakChecksTest, KeyRemovedWhileTheServerAcceptsItNeedsAForcedRemovalSinceTheSampleWasOpened) {
    const RemovalCase cases[] = {
        {"a forced removal that ended before the sample was recorded", {Op::kRemove1}, nullptr},
        {"a forced removal beside an unforced one", {Op::kRemove0, Op::kRemove1}, nullptr},
        {"only an unforced removal", {Op::kRemove0}, "removed between 1 ms and 6 ms by remove0"},
        {"only a sign-out", {Op::kAction1}, "by action1"},
        {"no removal at all", {}, "by no removal"},
    };
    for (const RemovalCase &test : cases) {
        SCOPED_TRACE(test.name);
        const Findings findings = CheckEpisode(RecordWith(test.removers));
        std::string found;
        for (const std::string &text : findings.violations)
            found += text + "\n";
        if (test.violation == nullptr) {
            EXPECT_EQ(found, "");
        } else {
            EXPECT_EQ(findings.violations.size(), 1U) << found;
            EXPECT_NE(found.find(test.violation), std::string::npos) << found;
        }
    }
}

}  // namespace
}  // namespace kova::soak
