// SPDX-License-Identifier: MIT
// The exported operations as the sweeps drive them: each one's name, whether it needs root, its set-up and its
// call.
#ifndef KOVA_TESTS_SUPPORT_OPERATION_CATALOGUE_H
#define KOVA_TESTS_SUPPORT_OPERATION_CATALOGUE_H

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "support/api_sandbox.h"

namespace kova::test {

// The keys the key operations start from or are issued.
extern const char kCatalogueStoredKey[];
extern const char kCatalogueIssuedKey[];

// What one call gave back, held without the heap, so that keeping it counts
// as no block the call allocated or leaked.
struct OperationOutcome {
    static constexpr std::size_t kTextSize = 1024 + 64;

    int result = 0;
    int code = 0;  // gErrorCode, or the HTTP status for the sender
    // The caller's buffer or body, when the operation fills one.
    char text[kTextSize] = {};

    void SetText(const char *data, std::size_t size) {
        const std::size_t kept = size < sizeof text - 1 ? size : sizeof text - 1;
        std::memcpy(text, data, kept);
        text[kept] = '\0';
    }
    std::string Text() const { return text; }
};

// One exported operation. The set-up puts the sandbox in the state the call
// starts from, and is where anything the call needs is made: the call itself
// neither allocates nor calls the platform on the test's behalf, so that a
// sweep counts only the library's own allocations and platform calls.
struct CatalogueOperation {
    std::string name;
    // Reads, writes or removes the key, which takes root.
    bool needsRoot = false;
    void (*prepare)(ApiSandbox &) = nullptr;
    OperationOutcome (*call)() = nullptr;
};

// Every operation, in a fixed order.
const std::vector<CatalogueOperation> &OperationCatalogue();

// The operation of that name; throws std::out_of_range for an unknown one.
const CatalogueOperation &CatalogueEntry(const std::string &name);

// Writes the account tool the action handler runs to sign the device out.
void InstallAccountTool(ApiSandbox &sandbox);

}  // namespace kova::test

#endif  // KOVA_TESTS_SUPPORT_OPERATION_CATALOGUE_H
