// SPDX-License-Identifier: MIT
// An owned file descriptor, closed when its owner goes.
#ifndef KOVA_UTIL_UNIQUE_FD_H
#define KOVA_UTIL_UNIQUE_FD_H

#include <unistd.h>

#include <utility>

namespace kova {

// An owned descriptor (-1 when none), closed on destruction.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and takes fd. A failed close is
    // not reported: the number is gone either way.
    void reset(int fd = -1) {
        const int old = std::exchange(fd_, fd);
        if (old >= 0 && old != fd) {
            ::close(old);
        }
    }
    // Closes now, for a caller that must see the close's result (a write
    // may fail only there).
    int Close() { return ::close(release()); }

private:
    int fd_;
};

}  // namespace kova

#endif  // KOVA_UTIL_UNIQUE_FD_H
