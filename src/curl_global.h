// SPDX-License-Identifier: MIT
// libcurl's process-wide initialisation, done once for the library.
#ifndef KOVA_SRC_CURL_GLOBAL_H
#define KOVA_SRC_CURL_GLOBAL_H

namespace kova {

// Initialises libcurl once per process, thread-safely; later calls return at
// once. The library also does it when it is loaded.
void EnsureCurlGlobalInit();

}  // namespace kova

#endif  // KOVA_SRC_CURL_GLOBAL_H
