// SPDX-License-Identifier: MIT
// Keeps the caller's thread cancellation away from the inside of an exported call.
#ifndef KOVA_SRC_CANCELLATION_H
#define KOVA_SRC_CANCELLATION_H

#include <pthread.h>

namespace kova {

// Disables cancellation of the calling thread for its lifetime and then puts
// back the state the caller had. A cancellation acted upon inside the library
// would unwind through the platform's C code, which frees nothing on the way
// (descriptors and their locks stay held), and through destructors that
// cannot throw (which ends the process). A request that comes meanwhile stays
// pending until the caller's next cancellation point.
class CancellationOff {
public:
    CancellationOff() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
    ~CancellationOff() {
        int ignored = 0;
        pthread_setcancelstate(previous_, &ignored);
    }
    CancellationOff(const CancellationOff &) = delete;
    CancellationOff &operator=(const CancellationOff &) = delete;

private:
    int previous_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace kova

#endif  // KOVA_SRC_CANCELLATION_H
