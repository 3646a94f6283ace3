// SPDX-License-Identifier: MIT
// The programs that the library starts for a command: a note while one keeps it waiting, and their end with it.
#ifndef KOVA_TOOLS_KOVACLOUD_STARTED_PROGRAMS_H
#define KOVA_TOOLS_KOVACLOUD_STARTED_PROGRAMS_H

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common.h"

namespace kovacloud {

// While it lives, watches the processes that this one has started (the
// library's account tool, with whatever that starts in turn):
// - when one has run for a moment, says once on stderr which program keeps
//   the command waiting (left out with -q);
// - a SIGTERM, SIGINT or SIGHUP to this process ends them first, then this
//   process with that signal. The process that waits for the program on
//   the library's behalf goes first, so that the library takes the program
//   for one that could not run and changes nothing more.
// A command creates one, before any other thread, around a library call
// that may run a program; the signals stay blocked for the whole process
// meanwhile, and are taken by its watcher alone.
class StartedPrograms {
public:
    // program: what the library may start, named in the note.
    StartedPrograms(const Context &context, std::string program);
    ~StartedPrograms();
    StartedPrograms(const StartedPrograms &) = delete;
    StartedPrograms &operator=(const StartedPrograms &) = delete;

private:
    void Watch();

    std::string program_;
    bool quiet_;
    sigset_t signals_{};
    sigset_t previous_{};
    std::mutex mutex_;
    bool done_ = false;
    std::thread watcher_;
};

}  // namespace kovacloud

#endif  // KOVA_TOOLS_KOVACLOUD_STARTED_PROGRAMS_H
