// SPDX-License-Identifier: MIT
// The invariants of a soak episode, checked against what the server, the key file and the callers saw.
#include "soak/soak_checks.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace kova::soak {
namespace {

Op OpFromName(const std::string &name) {
    for (int i = 0; i < static_cast<int>(Op::kCount); ++i) {
        if (name == OpName(static_cast<Op>(i)))
            return static_cast<Op>(i);
    }
    return Op::kCount;
}

std::string Ms(const EpisodeRecord &record, std::int64_t at) {
    return std::to_string((at - record.startNs) / 1'000'000) + " ms";
}

std::string CallText(const EpisodeRecord &record, const Call &call) {
    return std::string(OpName(call.op)) + " of process " + std::to_string(call.process) + " thread " +
           std::to_string(call.thread) + " #" + std::to_string(call.seq) + " (" + Ms(record, call.start) + " to " +
           (call.ended ? Ms(record, call.end) : "its kill") + ")";
}

bool IsRemover(Op op) {
    return op == Op::kRemove0 || op == Op::kRemove1 || op == Op::kRemove2 || op == Op::kAction1 ||
           op == Op::kAction2;
}

// The device's key at the server at a moment.
std::string CurrentAt(const EpisodeRecord &record, std::int64_t at) {
    std::string key = record.initialCurrent ? record.initialKey : "";
    for (const KeyChange &change : record.changes) {
        if (change.atNs > at)
            break;
        key = change.key;
    }
    return key;
}

// What the caller saw of an exchange: the server's verdict on the key, or none.
bool Rejected(const Exchange &e) { return e.status == 200 && e.json && e.delivered && e.errnoValue == 6; }
bool Accepted(const Exchange &e) {
    return e.status == 200 && e.json && e.delivered && e.errnoValue >= 0 && e.errnoValue != 6;
}

}  // namespace

void ParseJournal(const std::string &text, EpisodeRecord &record) {
    std::map<std::string, std::size_t> open;  // "process thread seq" -> index in calls
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "B" || kind == "E") {
            Call call;
            std::string op;
            in >> call.process >> call.thread >> call.seq >> op >> call.start;
            call.op = OpFromName(op);
            const std::string id =
                std::to_string(call.process) + " " + std::to_string(call.thread) + " " + std::to_string(call.seq);
            if (kind == "B") {
                open[id] = record.calls.size();
                record.calls.push_back(call);
                continue;
            }
            int alone = 0;
            in >> call.end >> call.result >> call.code >> call.digest >> alone;
            call.ended = true;
            call.alone = alone == 1;
            const auto found = open.find(id);
            if (found != open.end())
                record.calls[found->second] = call;
            else
                record.calls.push_back(call);
        } else if (kind == "T") {
            ToolRun tool;
            int pid = 0;
            in >> pid >> tool.mode >> tool.start >> tool.end >> tool.ids >> tool.result >> tool.code >>
                tool.digest;
            record.tools.push_back(tool);
        } else if (kind == "X") {
            std::string rest;
            std::getline(in, rest);
            record.processEnds.push_back(rest);
        }
    }
}

Findings CheckEpisode(const EpisodeRecord &record) {
    Findings findings;
    const auto violation = [&findings](const std::string &text) {
        if (findings.violations.size() < 20)
            findings.violations.push_back(text);
    };

    // Every key the server put into an answer, and the one the episode began with.
    std::map<std::string, std::string> known;  // digest -> key
    if (!record.initialKey.empty())
        known[KeyDigest(record.initialKey)] = record.initialKey;
    for (const Exchange &exchange : record.history) {
        if (!exchange.issued.empty())
            known[KeyDigest(exchange.issued)] = exchange.issued;
    }

    // The key file: always parses, one entry at most, only issued keys.
    std::map<std::string, std::int64_t> firstSeen;
    for (const KeySample &sample : record.samples) {
        if (sample.state.rfind("bad: ", 0) == 0) {
            violation("the key file at " + Ms(record, sample.at) + " " + sample.state.substr(5));
        } else if (sample.state != "none") {
            if (known.count(KeyDigest(sample.state)) == 0)
                violation("the key file held a key the server never issued, at " + Ms(record, sample.at));
            firstSeen.emplace(sample.state, sample.at);
        }
    }

    // Evidence that an issued key was stored: the monitor saw it, a
    // validation sent it (validation reads it from the file), or a caller read it.
    std::set<std::string> storedDigests;
    for (const auto &seen : firstSeen)
        storedDigests.insert(KeyDigest(seen.first));
    for (const Exchange &exchange : record.history) {
        if (exchange.action == "validate" || exchange.action == "register")
            storedDigests.insert(exchange.keySent);
    }
    // A registration returns 0 only with a key it stored or kept; a reading
    // that registered may return a key it could not store, which only a
    // fault of the file system explains.
    bool fileSystemFaults = false;
    for (const PlannedFault &fault : record.plan.faults) {
        fileSystemFaults |= fault.kind == FaultKind::kDiskFull || fault.kind == FaultKind::kReadOnly;
    }
    for (const Call &call : record.calls) {
        if (call.ended && call.result == 0 &&
            (call.op == Op::kRegister || (call.op == Op::kGet1 && !fileSystemFaults))) {
            storedDigests.insert(call.digest);
        }
    }

    // A registration that sends a key does so only after the server rejected
    // that key, and never while the server still takes it.
    for (const Exchange &exchange : record.history) {
        if (exchange.action != "register" || exchange.keySent == "-")
            continue;
        if (KeyDigest(CurrentAt(record, exchange.atNs)) == exchange.keySent)
            violation("a registration at " + Ms(record, exchange.atNs) + " replaced a key the server accepts");
        bool rejected = false;
        for (const Exchange &earlier : record.history) {
            rejected |= earlier.atNs <= exchange.atNs && earlier.action == "validate" &&
                        earlier.keySent == exchange.keySent && Rejected(earlier);
        }
        if (!rejected)
            violation("a registration at " + Ms(record, exchange.atNs) + " replaced a key no validation rejected");
    }

    // One registration per cause: two issued keys that were both stored for
    // the same cause (no key, or the same rejected key).
    std::map<std::string, std::vector<const Exchange *>> byCause;
    for (const Exchange &exchange : record.history) {
        if (exchange.action == "register" && !exchange.issued.empty() && exchange.delivered &&
            storedDigests.count(KeyDigest(exchange.issued)) != 0) {
            byCause[exchange.keySent].push_back(&exchange);
        }
    }
    for (const auto &cause : byCause) {
        const std::vector<const Exchange *> &list = cause.second;
        for (std::size_t i = 1; i < list.size(); ++i) {
            const Exchange &first = *list[i - 1];
            const Exchange &second = *list[i];
            bool excused = false;
            if (cause.first == "-") {
                // No key again: a removal, a sign-out or a killed caller in between may explain it.
                for (const Call &call : record.calls) {
                    const std::int64_t end = call.ended ? call.end : record.endNs;
                    if (IsRemover(call.op) && call.start <= second.atNs && end >= first.atNs)
                        excused = true;
                }
            }
            if (!excused) {
                violation(std::string("two registrations stored a key for one cause (") +
                          (cause.first == "-" ? "no key" : "one rejected key") + "), at " +
                          Ms(record, first.atNs) + " and " + Ms(record, second.atNs));
            }
        }
    }

    // A key that the server accepts leaves the file only by a forced removal:
    // a sign-out or an unforced removal removes only the key it judged, and
    // no judgement rejects an accepted key, nor finds no key while one is
    // stored, so that neither removes a key stored after its judgement.
    // A sample shows the file as it was at a moment between its open and its
    // record, which a busy machine may set apart by longer than a removal
    // takes: the key left after the open of the sample that showed it.
    for (std::size_t i = 1; i < record.samples.size(); ++i) {
        const KeySample &before = record.samples[i - 1];
        const KeySample &after = record.samples[i];
        if (after.state != "none" || before.state == "none" || before.state.rfind("bad: ", 0) == 0)
            continue;
        const std::string &key = before.state;
        if (CurrentAt(record, before.at) != key || CurrentAt(record, after.at) != key)
            continue;
        bool forced = false;
        const Call *remover = nullptr;
        for (const Call &call : record.calls) {
            const std::int64_t end = call.ended ? call.end : record.endNs;
            if (!IsRemover(call.op) || call.start > after.at || end < before.openedAt)
                continue;
            if (call.op == Op::kRemove1)
                forced = true;
            else
                remover = &call;
        }
        if (forced)
            continue;
        violation("a key the server accepts was removed between " + Ms(record, before.openedAt) + " and " +
                  Ms(record, after.at) +
                  (remover != nullptr ? " by " + CallText(record, *remover) : " by no removal"));
    }

    // Each call's result and code against the server's history.
    for (const Call &call : record.calls) {
        if (!call.ended)
            continue;
        const bool buffer =
            call.op == Op::kGet0 || call.op == Op::kGet1 || call.op == Op::kValidate || call.op == Op::kRegister;
        if (!buffer)
            continue;
        const std::string what = CallText(record, call);
        if (call.digest != "-" && known.count(call.digest) == 0)
            violation(what + " returned a key the server never issued");
        const auto exchangedDuring = [&](auto match) {
            for (const Exchange &exchange : record.history) {
                if (exchange.atNs >= call.start && exchange.atNs <= call.end && match(exchange))
                    return true;
            }
            return false;
        };
        switch (call.op) {
            case Op::kValidate:
                if (call.result == -1 && call.digest != "-" && !exchangedDuring([&](const Exchange &e) {
                        return e.action == "validate" && e.keySent == call.digest && Rejected(e);
                    })) {
                    violation(what + " reported a rejection the server never gave");
                }
                if (call.alone && call.result == 0 && call.code == 0 && !exchangedDuring([&](const Exchange &e) {
                        return e.action == "validate" && e.keySent == call.digest && Accepted(e);
                    })) {
                    violation(what + " returned 0 with code 0 though the server never accepted that key");
                }
                if (call.alone && call.result == -1 && call.code != 7 && call.code != 8)
                    violation(what + " returned -1 with code " + std::to_string(call.code));
                if (call.alone && call.result == 0 && (call.code == 7 || call.code == 8))
                    violation(what + " returned 0 with code " + std::to_string(call.code));
                break;
            case Op::kRegister:
                if (call.result == 0 && call.digest == "-")
                    violation(what + " returned 0 with an empty buffer");
                if (call.alone && call.result == 0 && call.code != 0)
                    violation(what + " returned 0 with code " + std::to_string(call.code));
                if (call.result == 0 && !exchangedDuring([&](const Exchange &e) {
                        return (e.action == "validate" && e.keySent == call.digest && !Rejected(e)) ||
                               (e.action == "register" && KeyDigest(e.issued) == call.digest);
                    })) {
                    violation(what + " returned a key that the server neither accepted nor issued meanwhile");
                }
                break;
            case Op::kGet0:
            case Op::kGet1:
                if ((call.result == 0) != (call.digest != "-"))
                    violation(what + " returned " + std::to_string(call.result) + " with buffer " + call.digest);
                if (call.alone && call.result == 0 && call.code != 0)
                    violation(what + " returned 0 with code " + std::to_string(call.code));
                // 255: an entry whose key is empty
                if (call.alone && call.op == Op::kGet0 && call.result == -1 && call.code != 7 && call.code != 255)
                    violation(what + " returned -1 with code " + std::to_string(call.code));
                break;
            default:
                break;
        }
    }

    // The account tool runs with the ids of the daemon that started it.
    for (const ToolRun &tool : record.tools) {
        if (tool.ids != "0/0/0:0/0/0")
            violation("the account tool ran with ids " + tool.ids);
        if (tool.digest != "-" && known.count(tool.digest) == 0)
            violation("the account tool read a key the server never issued");
    }
    for (const std::string &end : record.processEnds) {
        if (end.find("fds=ok") == std::string::npos || end.find("ids=ok") == std::string::npos)
            violation("a worker ended with" + end);
    }
    return findings;
}

}  // namespace kova::soak
