// SPDX-License-Identifier: MIT
// The events of the action handler and the service it stops when it signs the device out.
#ifndef KOVA_SRC_ACTION_HANDLER_H
#define KOVA_SRC_ACTION_HANDLER_H

namespace kova {

inline constexpr char kRemoteAccessService[] = "support-remote-access";

// Handles 1 and 2 run the sign-out check; compared without signed overflow
// for any handle.
inline bool IsSignOutEvent(int handle) { return static_cast<unsigned int>(handle) - 1U <= 1U; }

}  // namespace kova

#endif  // KOVA_SRC_ACTION_HANDLER_H
