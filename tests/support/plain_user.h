// SPDX-License-Identifier: MIT
// Runs a program of the build as the unprivileged user nobody, from a copy that nobody can reach.
#ifndef KOVA_TESTS_SUPPORT_PLAIN_USER_H
#define KOVA_TESTS_SUPPORT_PLAIN_USER_H

#include <string>
#include <vector>

namespace kova::test {

// A build tree may lie in a directory that only its owner may enter (a clone
// in a mktemp -d directory, mode 0700): the user nobody could then start
// neither the program nor load the build's shared libraries. So the program
// and the libraries it loads from the build are copied into a directory of
// their own under /tmp that every user may enter, and run from there; the
// copy goes with this object. Under a user-mode emulator the runnable path
// is a wrapper around the build's own file, which is run in place.
class PlainUserProgram {
public:
    // runnable: what starts the program (file itself, or an emulator's
    // wrapper); file: the program; libraries: the build's shared libraries
    // that it loads, by the names the loader looks for, separated by ':'.
    PlainUserProgram(const std::string &runnable, const std::string &file, const std::string &libraries);
    ~PlainUserProgram();
    PlainUserProgram(const PlainUserProgram &) = delete;
    PlainUserProgram &operator=(const PlainUserProgram &) = delete;

    // Empty when nobody can run the program; else why not, for the test's skip.
    const std::string &unavailable() const { return unavailable_; }
    // The words that start the program as nobody; its arguments follow.
    std::vector<std::string> Command() const;

private:
    std::string dir_;  // the copy, empty when the build's files are run in place
    std::string program_;
    std::string unavailable_;
};

}  // namespace kova::test

#endif  // KOVA_TESTS_SUPPORT_PLAIN_USER_H
