// SPDX-License-Identifier: MIT
// The process's kept connections: a libcurl share of connections, TLS sessions and DNS answers for validations.
//
// A daemon validates the same key against the same server again and again;
// a new connection per call pays a TCP connection and a full TLS handshake
// each time. Transfers that may be repeated without harm join the share and
// reuse a live connection that was verified with the certificate store still
// in force. The share belongs to the process that made it: a child made by
// fork() leaves its parent's share alone (it neither uses nor closes it) and
// makes its own. Connections kept idle close after kIdleConnectionBound, and
// none is used past kConnectionLifetime after it was made.
#ifndef KOVA_SRC_CONNECTION_SHARE_H
#define KOVA_SRC_CONNECTION_SHARE_H

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace kova {

// How long a kept connection may stay idle before it is closed.
inline constexpr std::chrono::seconds kIdleConnectionBound{30};

// How long after it was made a connection may still be used.
inline constexpr std::chrono::seconds kConnectionLifetime{120};

// A transfer's membership of the share; the transfer releases it after its
// handle is gone.
class ShareMembership {
public:
    virtual ~ShareMembership() = default;
};

// Makes handle use the process's share, made anew when the certificate store
// that verified its connections (storeGeneration, see AcquireCaStore) is no
// longer the one in force, which closes those connections. Sets the bounds
// on the handle. nullptr, leaving the handle on a connection of its own,
// when the share cannot be used (the handle then keeps nothing either).
// Never throws.
std::unique_ptr<ShareMembership> JoinConnectionShare(CURL *handle, std::uint64_t storeGeneration) noexcept;

// Makes handle take a new connection and close it after its transfer.
void UseFreshConnection(CURL *handle);

// Closes the kept connections of this process now and forgets the share.
// For the unloading library, and for tests that compare descriptors or
// allocations around a call. Never throws.
void CloseKeptConnections() noexcept;

// Ends the closing thread and closes the kept connections, in the process
// that made them, as the library is unloaded or the process exits. Never
// throws.
void EndConnectionShare() noexcept;

// Tests only: the idle bound in whole seconds (at least 1) in place of
// kIdleConnectionBound, 0 for the default.
void SetIdleConnectionBoundForTesting(std::chrono::seconds bound);

}  // namespace kova

#endif  // KOVA_SRC_CONNECTION_SHARE_H
