// SPDX-License-Identifier: MIT
// The main loop of a server program: it runs until a signal, a stop request or the end of its stdout's reader.
#ifndef KOVA_TESTKIT_STOP_SIGNALS_H
#define KOVA_TESTKIT_STOP_SIGNALS_H

#include <string>

#include "testkit/https_server.h"

namespace kova::testkit {

class StopSignals {
public:
    // Ignores SIGPIPE and blocks SIGTERM and SIGINT in the calling thread;
    // made before any thread starts, so that the threads inherit the mask and
    // only Wait sees the signals. Throws std::runtime_error.
    StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // Waits for SIGTERM or SIGINT, the stop event, or (with watchStdout) the
    // reader of stdout going away; logs why and returns.
    void Wait(const StopEvent &stop, bool watchStdout);

private:
    UniqueFd signalFd_;
};

}  // namespace kova::testkit

#endif  // KOVA_TESTKIT_STOP_SIGNALS_H
