// SPDX-License-Identifier: MIT
// The main loop of a server program: it runs until a signal, a stop request or the end of its stdout's reader.
#include "testkit/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

namespace kova::testkit {

StopSignals::StopSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        throw std::runtime_error("cannot block signals");
    }
    signalFd_ = UniqueFd(::signalfd(-1, &signals, SFD_CLOEXEC));
    if (signalFd_.get() < 0) {
        throw std::system_error(errno, std::generic_category(), "signalfd");
    }
}

void StopSignals::Wait(const StopEvent &stop, bool watchStdout) {
    // With no events asked for, a pipe's write end still reports POLLERR once its reader is gone.
    pollfd fds[3] = {{signalFd_.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    const nfds_t count = watchStdout ? 3 : 2;
    for (;;) {
        const int ready = ::poll(fds, count, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (fds[0].revents != 0) {
            signalfd_siginfo info{};
            if (::read(signalFd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                LogLine("stopping on signal " + std::to_string(info.ssi_signo));
            }
            return;
        }
        if (fds[1].revents != 0) {
            LogLine("stopping on request");
            return;
        }
        if (count > 2 && fds[2].revents != 0) {
            LogLine("stopping: stdout was closed");
            return;
        }
    }
}

}  // namespace kova::testkit
