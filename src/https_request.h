// SPDX-License-Identifier: MIT
// The sender behind KOVACloudServiceHttpsRequestSend, its form body builder and receive buffer.
#ifndef KOVA_SRC_HTTPS_REQUEST_H
#define KOVA_SRC_HTTPS_REQUEST_H

#include <cstddef>

#include "kovacloudservice.h"
#include "kovacore.h"
#include "settings.h"

namespace kova {

// One verified HTTPS POST of request's form, as KOVACloudServiceHttpsRequestSend
// describes it, with the certificate store of settings. Both records must be
// there and the request must name a host and a path. A request that may be
// sent twice without harm (a validation) may go over the process's kept
// connection (reuse true); any other takes a fresh one. Out of memory it
// throws, before the response is written.
int SendRequest(const Settings &settings, const CloudHttpsRequest *request, CloudHttpsResponse *response,
                bool reuse = false);

// Wipes and frees the response's body and clears its status.
void ReleaseResponse(CloudHttpsResponse &response);

// Capacity of the form body, terminating NUL included.
inline constexpr size_t kFormBodySize = 2048;

// Composes the URL-encoded form of params into body (kFormBodySize bytes,
// zero-filled by the caller): "action", "serial", "token", "model" and "mac"
// first, then every name of the hash in its enumeration order. 0 or -1.
int BuildFormBody(SzHash *params, char *body);

// Appends "name=<escaped value>" to body, preceded by "&" unless first is
// nonzero. 0 when appended or when name or value is NULL; -1 when the value
// cannot be escaped or the pair does not fit (body unchanged).
int AppendFormParam(const char *name, const char *value, char *body, int first);

// The longest answer taken: 1 MiB. The API server's answers are a few
// hundred bytes; a longer one ends the transfer.
inline constexpr size_t kMaxAnswerSize = size_t{1} << 20;

// What libcurl's write callback collects: data holds size bytes and a NUL.
struct ReceiveBuffer {
    char *data = nullptr;
    size_t size = 0;
};

// libcurl write function: appends the chunk to the ReceiveBuffer in context.
// Returns the bytes taken, or 0 (aborting the transfer, data released) when
// the block cannot grow or would pass kMaxAnswerSize bytes.
size_t WriteMemoryCallback(char *chunk, size_t size, size_t count, void *context) noexcept;

// Wipes and frees the received bytes; the buffer is then empty.
void ReleaseReceiveBuffer(ReceiveBuffer &receive);

// Owns the received bytes for one send.
class ReceiveBufferOwner {
public:
    ReceiveBufferOwner() = default;
    ~ReceiveBufferOwner() { ReleaseReceiveBuffer(buffer); }
    ReceiveBufferOwner(const ReceiveBufferOwner &) = delete;
    ReceiveBufferOwner &operator=(const ReceiveBufferOwner &) = delete;

    ReceiveBuffer buffer;
};

}  // namespace kova

#endif  // KOVA_SRC_HTTPS_REQUEST_H
