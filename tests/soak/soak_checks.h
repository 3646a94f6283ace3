// SPDX-License-Identifier: MIT
// The invariants of a soak episode, checked against what the server, the key file and the callers saw.
#ifndef KOVA_TESTS_SOAK_SOAK_CHECKS_H
#define KOVA_TESTS_SOAK_SOAK_CHECKS_H

#include <cstdint>
#include <string>
#include <vector>

#include "soak/soak_journal.h"
#include "soak/soak_plan.h"
#include "soak/soak_server.h"

namespace kova::soak {

// One call of a worker thread; a call of a killed process may have no end.
struct Call {
    int process = 0, thread = 0, seq = 0;
    Op op = Op::kGet0;
    std::int64_t start = 0, end = 0;
    bool ended = false;
    int result = 0, code = 0;
    std::string digest;  // of the key buffer after the call
    bool alone = false;  // no other call of its process overlapped it, so its code is its own
};

// One run of the account tool.
struct ToolRun {
    int mode = 0;
    std::int64_t start = 0, end = 0;
    std::string ids;
    int result = 0, code = 0;
    std::string digest;
};

// The key file as the monitor read it: "none", the key, or "bad: why". The
// file was so at a moment between openedAt, just before its open, and at,
// just after its read.
struct KeySample {
    std::int64_t openedAt = 0;
    std::int64_t at = 0;
    std::string state;
};

struct EpisodeRecord {
    Plan plan;
    std::int64_t startNs = 0, endNs = 0;
    std::string initialKey;  // written to the key file before the start (maybe revoked)
    bool initialCurrent = false;
    std::vector<Exchange> history;
    std::vector<KeyChange> changes;
    std::vector<KeySample> samples;
    std::vector<Call> calls;
    std::vector<ToolRun> tools;
    std::vector<std::string> processEnds;  // each worker's closing line ("fds=... ids=...")
    std::vector<bool> killed;              // per worker
};

struct Findings {
    std::vector<std::string> violations;
};

// Reads the journal lines into the record.
void ParseJournal(const std::string &text, EpisodeRecord &record);

// Every invariant that the record can show broken.
Findings CheckEpisode(const EpisodeRecord &record);

}  // namespace kova::soak

#endif  // KOVA_TESTS_SOAK_SOAK_CHECKS_H
