// SPDX-License-Identifier: MIT
// An event that ends every wait of a server at once: its threads poll it beside their sockets.
#include "testkit/stop_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "testkit/log_line.h"

namespace kova::testkit {

StopEvent::StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_.get() < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

void StopEvent::Set() {
    stopped_ = true;
    const uint64_t one = 1;
    if (::write(fd_.get(), &one, sizeof one) < 0 && errno != EAGAIN) {
        LogLine("cannot signal the stop event");
    }
}

}  // namespace kova::testkit
