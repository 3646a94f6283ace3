// SPDX-License-Identifier: MIT
// Runs a program as a child process with its own pipes, bounded in time, and collects what it printed.
#ifndef KOVA_TESTS_SUPPORT_PROGRAM_RUN_H
#define KOVA_TESTS_SUPPORT_PROGRAM_RUN_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kova::test {

struct Outcome {
    bool finished = false;  // ended within the limit (else it was killed)
    int status = -1;        // exit status; -1 when a signal ended it
    std::string out;
    std::string err;
};

// The command line and what it gave, for failure messages.
std::string Describe(const std::vector<std::string> &argv, const Outcome &outcome);

// A close-on-exec pipe that closes its ends when it goes.
class Pipe {
public:
    Pipe();
    ~Pipe();
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    int read() const { return fds_[0]; }
    int write() const { return fds_[1]; }
    void CloseRead();
    void CloseWrite();
    // Appends to text what the read end gives until text holds wanted, the
    // writers have all gone, or deadline has passed; whether text holds it.
    bool ReadUntil(std::string &text, const std::string &wanted, std::chrono::steady_clock::time_point deadline);

private:
    int fds_[2] = {-1, -1};
};

// Forks and executes argv (looked up in PATH) with the given descriptors as
// stdin, stdout and stderr; returns the child's pid. The child leads a
// process group of its own, so that KillGroup also ends what it started
// (flock's command, a shell's background job).
pid_t Spawn(const std::vector<std::string> &argv, int in, int out, int err);

// Kills the process group of a child from Spawn and reaps the child.
void KillGroup(pid_t pid);

// Runs a program to its end (killed after limit) with input on stdin; input
// stays below a pipe's capacity. Whatever the program left running in its
// process group is killed when it ends.
Outcome RunProgram(const std::vector<std::string> &argv, const std::string &input = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

// The prefix that lets a program read and remove a sandbox's key file:
// nothing as root, a user namespace otherwise; nullopt when neither is
// possible.
std::optional<std::vector<std::string>> RootPrefix();

}  // namespace kova::test

#endif  // KOVA_TESTS_SUPPORT_PROGRAM_RUN_H
