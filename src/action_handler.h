// SPDX-License-Identifier: MIT
// The events of the action handler and the service it stops when it signs the device out.
#ifndef KOVA_SRC_ACTION_HANDLER_H
#define KOVA_SRC_ACTION_HANDLER_H

namespace kova {

inline constexpr char kRemoteAccessService[] = "support-remote-access";

// Handles 1 and 2 run the sign-out check; compared without signed overflow
// for any handle.
inline bool IsSignOutEvent(int handle) { return static_cast<unsigned int>(handle) - 1U <= 1U; }

// Told what the run of the account tool gave (HLIBCExecl's result: -1 when
// it could not be run, else its exit status), on the handler's thread,
// before the handler goes on. The project's tools set one to report what a
// sign-out did; a daemon never has one.
using AccountToolObserver = void (*)(int result, void *context);

// Replaces the observer (nullptr: none). Tools and tests only.
void SetAccountToolObserver(AccountToolObserver observer, void *context);

}  // namespace kova

#endif  // KOVA_SRC_ACTION_HANDLER_H
