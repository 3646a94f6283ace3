// SPDX-License-Identifier: MIT
// The system calls a change makes to the files of one directory, and the states a power cut could leave of them.
//
// A Trace is recorded by running a body in a child process traced with
// ptrace: after each system call that may change a file of the directory
// (writes, size and mode changes, creation, rename, removal) the traced file
// is read back in full through /proc, and each flush is noted. CrashStates
// then replays the trace under a model of the file system and gives every
// content that a reader of one name could find after a power cut at any
// moment, each at most once.
#ifndef KOVA_TESTS_CRASH_STATES_H
#define KOVA_TESTS_CRASH_STATES_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kova::test {

// One content of a file, and its permission bits.
struct FileVersion {
    std::string data;
    mode_t mode = 0;
};

struct TraceEvent {
    enum class Kind {
        kVersion,  // file now has versions[version] (data, size or mode changed)
        kLink,     // name now names file (created there or renamed in from outside)
        kUnlink,   // name no longer names anything
        kRename,   // name (the source) moved over target, atomically
        kSync,     // file's data, size and mode reached the disk
        kSyncDir,  // the directory's entries reached the disk
        kSyncAll,  // everything reached the disk
    };
    Kind kind;
    int file = -1;
    std::size_t version = 0;
    std::string name;
    std::string target;
};

struct Trace {
    // Every version of every file seen, the first of each being its content
    // when it was first seen; files[file] lists indexes into versions.
    std::vector<FileVersion> versions;
    std::vector<std::vector<std::size_t>> files;
    // The names of the directory and the files they named before the body ran.
    std::vector<std::pair<std::string, int>> initialNames;
    std::vector<TraceEvent> events;
    int exitStatus = -1;          // the body's result (0..255), or -1
    std::string recorderProblem;  // empty when the whole trace was recorded
};

// Whether this process can trace a child of its own (not under qemu-user,
// or on an architecture whose registers the recorder does not read).
std::optional<std::string> TracingUnavailable();

// Runs body in a forked child, traced, and records what it does to the files
// of directory, whose content before is taken as durable. The child exits
// with body's result.
Trace RecordChanges(const std::string &directory, const std::function<int()> &body);

enum class FileSystemModel {
    // Metadata (names, sizes, modes) reaches the disk as a prefix in program
    // order, everything before any flush; each piece of a file's data takes
    // its content from any moment since that file's last flush.
    kOrderedMetadata,
    // Each file's size, mode and data pieces take their value from any moment
    // since that file's last flush, independently; a change of names lasts
    // only once the directory is flushed, the ones after in any subset.
    kWeak,
};

// What a reader of name could find after a power cut: nothing, or a content.
struct CrashState {
    std::optional<FileVersion> file;
    bool afterTheEnd = false;  // the power cut came after the body ended
};

struct CrashStateBounds {
    std::size_t pieceSize = 512;
    // Data assignments (a version for each piece) taken in full up to this
    // many; beyond, the deterministic sample: every piece from one version,
    // two versions split at up to kSplits boundaries for each ordered pair,
    // and kRandom assignments from a fixed seed.
    std::size_t exhaustiveUpTo = 256;
    std::size_t splits = 16;
    std::size_t random = 32;
};

// Calls visit once for each distinct state of name, first those before the
// end and then those after it. Returns the number of distinct states.
std::size_t CrashStates(const Trace &trace, const std::string &name, FileSystemModel model,
                        const CrashStateBounds &bounds, const std::function<void(const CrashState &)> &visit);

// The trace as lines, for failure output.
std::string DescribeTrace(const Trace &trace);

}  // namespace kova::test

#endif  // KOVA_TESTS_CRASH_STATES_H
