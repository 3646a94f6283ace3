// SPDX-License-Identifier: MIT
// An event that ends every wait of a server at once: its threads poll it beside their sockets.
#ifndef KOVA_TESTKIT_STOP_EVENT_H
#define KOVA_TESTKIT_STOP_EVENT_H

#include <atomic>

#include "unique_fd.h"

namespace kova::testkit {

// An eventfd that stays readable once set, so every poll that includes it wakes.
class StopEvent {
public:
    StopEvent();
    void Set();
    bool IsSet() const { return stopped_; }
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
    std::atomic<bool> stopped_{false};
};

}  // namespace kova::testkit

#endif  // KOVA_TESTKIT_STOP_EVENT_H
