// SPDX-License-Identifier: MIT
// The one preamble of the exported key and transport functions over their internal functions.
//
// Inside the library every operation is an internal function that takes the
// settings snapshot of the exported call and calls the others directly. Only
// an exported function checks its arguments, zeroes the caller's key buffer,
// takes the snapshot and keeps exceptions from crossing the C interface; the
// internal functions do none of that, and an exception (out of memory in a
// string or inside jsoncpp) goes up through them to the exported function's
// barrier, releasing on its way what their owners hold.
#ifndef KOVA_SRC_ENTRY_POINT_H
#define KOVA_SRC_ENTRY_POINT_H

#include <cstring>
#include <memory>

#include "api_key.h"
#include "cancellation.h"
#include "error_code.h"
#include "exception_barrier.h"
#include "kovacloudservice.h"
#include "settings.h"

namespace kova {

// Runs operation(settings) with one snapshot of the settings in force, behind
// the exception barrier and with the thread's cancellation off: when anything
// throws, fallback runs instead and its result is returned. fallback sets whatever result and code the exported
// function documents for a failure without a more specific reason.
template <typename Fallback, typename Operation>
auto RunExported(Fallback fallback, Operation operation) -> decltype(fallback()) {
    const CancellationOff noCancellation;
    return ExceptionBarrier(fallback, [&]() -> decltype(fallback()) {
        const std::shared_ptr<const Settings> settings = CurrentSettings();
        return operation(*settings);
    });
}

// RunExported for a function over the caller's key buffer, which the
// operation gets as operation(settings, key). A NULL buffer fails at once
// with -1 and CLOUD_ERR_UNKNOWN. Otherwise all kKeyBufferSize bytes are zeroed
// before anything that can throw, so that no way out leaves the caller's old
// bytes in the buffer.
template <typename Fallback, typename Operation>
int RunExportedOnKey(char *key, Fallback fallback, Operation operation) {
    if (key == nullptr) {
        SetErrorCode(CLOUD_ERR_UNKNOWN);
        return -1;
    }
    std::memset(key, 0, kKeyBufferSize);
    return RunExported(fallback, [&](const Settings &settings) { return operation(settings, key); });
}

// The fallback of a key operation that returns result: CLOUD_ERR_UNKNOWN, a
// failure without a more specific reason.
inline auto UnknownReason(int result) {
    return [result] {
        SetErrorCode(CLOUD_ERR_UNKNOWN);
        return result;
    };
}

}  // namespace kova

#endif  // KOVA_SRC_ENTRY_POINT_H
