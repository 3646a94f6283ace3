// SPDX-License-Identifier: MIT
// Initialises libcurl once, before any transfer handle is made.
#include "curl_global.h"

#include <curl/curl.h>

#include <mutex>

namespace kova {
namespace {

std::once_flag gCurlInitOnce;
bool gCurlInitialised = false;

// Doing it at load keeps the global set-up off the callers' first request and
// out of any race with other threads that create handles; libcurl counts
// init and cleanup calls, so a host process that uses libcurl itself is not
// disturbed by our pair.
__attribute__((constructor)) void InitialiseAtLoad() { EnsureCurlGlobalInit(); }

__attribute__((destructor)) void CleanUpAtUnload() {
    if (gCurlInitialised) {
        curl_global_cleanup();
    }
}

}  // namespace

void EnsureCurlGlobalInit() {
    std::call_once(gCurlInitOnce, [] { gCurlInitialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
}

}  // namespace kova
