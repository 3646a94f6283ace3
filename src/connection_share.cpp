// SPDX-License-Identifier: MIT
// Keeps the process's libcurl share, closes its idle connections, and leaves a parent's share to the parent.
#include "connection_share.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

namespace kova {
namespace {

using Clock = std::chrono::steady_clock;

// At most one idle connection is kept: a daemon talks to one server.
constexpr long kKeptConnections = 1;

// Sockets a share tracks, to close its idle connections; more connections
// than this at once are closed only when libcurl next looks at them.
constexpr std::size_t kTrackedSockets = 64;

std::atomic<long> gIdleBoundForTesting{0};

long IdleBoundSeconds() {
    const long forTesting = gIdleBoundForTesting.load();
    return forTesting > 0 ? forTesting : static_cast<long>(kIdleConnectionBound.count());
}

// One libcurl share and the sockets of the connections made through it.
class Share {
public:
    explicit Share(std::uint64_t generation) : generation_(generation) {}
    ~Share() {
        // Closes the kept connections (their close callbacks run here).
        if (handle_ != nullptr) {
            curl_share_cleanup(handle_);
        }
    }
    Share(const Share &) = delete;
    Share &operator=(const Share &) = delete;

    // Makes the libcurl share: connections, TLS sessions and DNS answers,
    // each behind its own lock. False when libcurl refuses any of it.
    bool Init() {
        sockets_.fill(CURL_SOCKET_BAD);
        handle_ = curl_share_init();
        if (handle_ == nullptr) {
            return false;
        }
        return curl_share_setopt(handle_, CURLSHOPT_USERDATA, static_cast<void *>(this)) == CURLSHE_OK &&
               curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, Lock) == CURLSHE_OK &&
               curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, Unlock) == CURLSHE_OK &&
               curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
               curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
               curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    }

    CURLSH *handle() const { return handle_; }
    std::uint64_t generation() const { return generation_; }

    // Makes the handle open and close its sockets through this share.
    bool TrackSockets(CURL *handle) {
        return curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, OpenSocket) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, static_cast<void *>(this)) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, static_cast<void *>(this)) == CURLE_OK;
    }

    // Ends the TCP connection under every tracked socket, while none is in
    // use: the server sees the connection end at once, and libcurl finds it
    // dead when it next looks and closes it then, keeping its TLS session
    // for a resumed handshake. The descriptors stay libcurl's.
    void ShutDownIdleSockets() {
        std::lock_guard<std::mutex> lock(socketsMutex_);
        for (const curl_socket_t socket : sockets_) {
            if (socket != CURL_SOCKET_BAD) {
                ::shutdown(socket, SHUT_RDWR);
            }
        }
    }

private:
    static void Lock(CURL *, curl_lock_data data, curl_lock_access, void *share) {
        if (data >= 0 && data < CURL_LOCK_DATA_LAST) {
            static_cast<Share *>(share)->locks_[data].lock();
        }
    }
    static void Unlock(CURL *, curl_lock_data data, void *share) {
        if (data >= 0 && data < CURL_LOCK_DATA_LAST) {
            static_cast<Share *>(share)->locks_[data].unlock();
        }
    }

    // libcurl's own socket call, the descriptor closed on exec: a kept
    // connection must not pass to a program the process runs.
    static curl_socket_t OpenSocket(void *context, curlsocktype, curl_sockaddr *address) {
        const curl_socket_t socket =
            ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (socket != CURL_SOCKET_BAD) {
            static_cast<Share *>(context)->Track(CURL_SOCKET_BAD, socket);
        }
        return socket;
    }

    static int CloseSocket(void *context, curl_socket_t socket) {
        static_cast<Share *>(context)->Track(socket, CURL_SOCKET_BAD);
        return ::close(socket);
    }

    // Replaces the slot holding from with to; nothing when none does.
    void Track(curl_socket_t from, curl_socket_t to) {
        std::lock_guard<std::mutex> lock(socketsMutex_);
        for (curl_socket_t &slot : sockets_) {
            if (slot == from) {
                slot = to;
                return;
            }
        }
    }

    std::uint64_t generation_;
    CURLSH *handle_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    std::mutex socketsMutex_;
    std::array<curl_socket_t, kTrackedSockets> sockets_{};
};

// The share of one process, the count of its transfers in progress, and the
// thread that closes its connections once they have been idle for the
// bound. A process made by fork() finds this object of its parent's and
// leaves it untouched: its mutex, condition and thread are the parent's.
class ProcessShare {
public:
    ProcessShare() : pid_(::getpid()) {}
    ~ProcessShare() = default;
    ProcessShare(const ProcessShare &) = delete;
    ProcessShare &operator=(const ProcessShare &) = delete;

    pid_t pid() const { return pid_; }
    ProcessShare *nextAbandoned = nullptr;

    // The share for connections verified with the store of generation: the
    // current one, or a new one in its place (the old one is released once
    // its last transfer has ended, which closes its connections). nullptr
    // when no share can be made.
    std::shared_ptr<Share> Join(std::uint64_t generation) {
        std::shared_ptr<Share> replaced;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current_ || current_->generation() != generation) {
            auto fresh = std::make_shared<Share>(generation);
            if (!fresh->Init()) {
                return nullptr;
            }
            replaced = std::exchange(current_, std::move(fresh));
        }
        ++inFlight_;
        idle_ = false;
        return current_;
    }

    // A transfer of the share has ended; the last one starts the idle time.
    void Leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--inFlight_ > 0) {
            return;
        }
        idle_ = true;
        idleSince_ = Clock::now();
        // Without the thread, an idle connection is closed when libcurl
        // next looks at it, past its idle bound. A POSIX thread takes no
        // block of the heap: in a child made by fork(), where the thread
        // does not exist, no block of it is left for leak checkers to find.
        // It runs with every signal blocked, so that no signal meant for the
        // process's own threads is delivered to it.
        if (!closerStarted_ && !stop_) {
            sigset_t all;
            sigset_t kept;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, &kept);
            closerStarted_ = pthread_create(&closer_, nullptr, RunCloser, this) == 0;
            pthread_sigmask(SIG_SETMASK, &kept, nullptr);
        }
        // A closer waiting for a deadline no later than this idle time's
        // wakes at it and finds the new one itself: only a closer that
        // would wake too late is woken, which spares a validation the
        // wake-up of another thread.
        if (idleSince_ + std::chrono::seconds(IdleBoundSeconds()) < closerDeadline_) {
            wake_.notify_all();
        }
    }

    // Releases the current share; its connections close with the last
    // transfer that still uses it.
    void Forget() {
        std::shared_ptr<Share> released;
        std::lock_guard<std::mutex> lock(mutex_);
        released = std::move(current_);
        idle_ = false;
    }

    // Ends the closing thread and releases the share; whether no transfer
    // still holds a part in it (else it must outlive them).
    bool Stop() {
        bool started = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            started = std::exchange(closerStarted_, false);
            wake_.notify_all();
        }
        if (started) {
            pthread_join(closer_, nullptr);
        }
        Forget();
        std::lock_guard<std::mutex> lock(mutex_);
        return inFlight_ == 0;
    }

private:
    static void *RunCloser(void *process) {
        static_cast<ProcessShare *>(process)->CloseWhenIdle();
        return nullptr;
    }

    void CloseWhenIdle() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            if (!idle_ || !current_) {
                closerDeadline_ = Clock::time_point::max();
                wake_.wait(lock);
                continue;
            }
            const Clock::time_point deadline = idleSince_ + std::chrono::seconds(IdleBoundSeconds());
            if (Clock::now() < deadline) {
                closerDeadline_ = deadline;
                wake_.wait_until(lock, deadline);
                continue;
            }
            current_->ShutDownIdleSockets();
            idle_ = false;
        }
    }

    const pid_t pid_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<Share> current_;
    int inFlight_ = 0;
    bool idle_ = false;
    bool stop_ = false;
    Clock::time_point idleSince_{};
    bool closerStarted_ = false;
    // When the closer wakes by itself; the greatest time while it waits for
    // a notification, or has not started.
    Clock::time_point closerDeadline_ = Clock::time_point::max();
    pthread_t closer_{};
};

// The share of the process that last used one. Another process's (a parent's
// before fork) goes to the abandoned list, reachable and never touched: its
// connections and TLS sessions are the parent's, and closing them here would
// end them for the parent as well.
std::atomic<ProcessShare *> gCurrent{nullptr};
std::atomic<ProcessShare *> gAbandoned{nullptr};

void Abandon(ProcessShare *share) {
    share->nextAbandoned = gAbandoned.load();
    while (!gAbandoned.compare_exchange_weak(share->nextAbandoned, share)) {
    }
}

// Ends the share when the library is unloaded or the process exits. A
// function-local static, made with the first share, that is after OpenSSL's
// initialisation: it runs before OpenSSL's own clean-up, while the kept
// connections can still be shut down.
struct EndAtUnload {
    EndAtUnload() = default;
    ~EndAtUnload() { EndConnectionShare(); }
    EndAtUnload(const EndAtUnload &) = delete;
    EndAtUnload &operator=(const EndAtUnload &) = delete;
};

ProcessShare *ForThisProcess() {
    static EndAtUnload endAtUnload;
    const pid_t pid = ::getpid();
    ProcessShare *current = gCurrent.load();
    while (current == nullptr || current->pid() != pid) {
        auto *fresh = new (std::nothrow) ProcessShare();
        if (fresh == nullptr) {
            return nullptr;
        }
        if (gCurrent.compare_exchange_strong(current, fresh)) {
            if (current != nullptr) {
                Abandon(current);
            }
            return fresh;
        }
        // Another thread of this process put its own in place first.
        delete fresh;
    }
    return current;
}

class Membership final : public ShareMembership {
public:
    Membership(ProcessShare &process, std::shared_ptr<Share> share)
        : process_(process), share_(std::move(share)) {}
    ~Membership() override {
        process_.Leave();
        // The handle that used the share is gone: releasing the last
        // reference to a replaced share closes its connections.
        share_.reset();
    }
    Membership(const Membership &) = delete;
    Membership &operator=(const Membership &) = delete;

private:
    ProcessShare &process_;
    std::shared_ptr<Share> share_;
};

// Bounds that hold for every connection of the share.
void ApplyBounds(CURL *handle) {
    curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, kKeptConnections);
    curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, IdleBoundSeconds());
    curl_easy_setopt(handle, CURLOPT_MAXLIFETIME_CONN, static_cast<long>(kConnectionLifetime.count()));
}

}  // namespace

std::unique_ptr<ShareMembership> JoinConnectionShare(CURL *handle, std::uint64_t storeGeneration) noexcept {
    try {
        ProcessShare *process = ForThisProcess();
        if (process == nullptr) {
            return nullptr;
        }
        std::shared_ptr<Share> share = process->Join(storeGeneration);
        if (!share) {
            return nullptr;
        }
        std::unique_ptr<ShareMembership> membership(new (std::nothrow) Membership(*process, share));
        if (!membership) {
            process->Leave();
            UseFreshConnection(handle);
            return nullptr;
        }
        if (!share->TrackSockets(handle) || curl_easy_setopt(handle, CURLOPT_SHARE, share->handle()) != CURLE_OK) {
            curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, static_cast<curl_opensocket_callback>(nullptr));
            curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, static_cast<curl_closesocket_callback>(nullptr));
            UseFreshConnection(handle);
            return nullptr;
        }
        ApplyBounds(handle);
        return membership;
    } catch (const std::exception &) {
        UseFreshConnection(handle);
        return nullptr;
    }
}

void UseFreshConnection(CURL *handle) {
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
}

void CloseKeptConnections() noexcept {
    ProcessShare *current = gCurrent.load();
    if (current != nullptr && current->pid() == ::getpid()) {
        current->Forget();
    }
}

void EndConnectionShare() noexcept {
    ProcessShare *current = gCurrent.load();
    if (current == nullptr || current->pid() != ::getpid()) {
        return;
    }
    // A process that exits while other threads validate keeps the object
    // for their transfers to leave; the library is never unloaded so.
    if (gCurrent.compare_exchange_strong(current, nullptr) && current->Stop()) {
        delete current;
    }
}

void SetIdleConnectionBoundForTesting(std::chrono::seconds bound) {
    gIdleBoundForTesting = static_cast<long>(bound.count());
}

}  // namespace kova
