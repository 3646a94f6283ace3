// SPDX-License-Identifier: MIT
// Tells whose code allocated a block that a failed allocation left behind: ours, or a dependency's on its own
// failure path.
#include "support/leak_attribution.h"

#include <dlfcn.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace kova::test {
namespace {

std::string BaseName(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

bool StartsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

// The C library, the loader and the C++ runtime pass allocations through on
// behalf of their caller (operator new, strdup, fopen).
bool IsRuntime(const std::string &file) {
    return StartsWith(file, "libc.so") || StartsWith(file, "ld-linux") || StartsWith(file, "libstdc++.so") ||
           StartsWith(file, "libgcc_s.so") || StartsWith(file, "libm.so");
}

bool IsOurs(const std::string &file, const std::string &program) {
    return file == program || StartsWith(file, "libkovacore.so") || StartsWith(file, "libkovasdk.so");
}

// The file name of the program itself, as dladdr names it.
const std::string &ProgramFile() {
    static const std::string program = [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void *>(&ProgramFile), &info) == 0 || info.dli_fname == nullptr) {
            return std::string();
        }
        return BaseName(info.dli_fname);
    }();
    return program;
}

}  // namespace

AllocationSite SiteOf(const AllocationStack &stack) {
    AllocationSite site;
    const std::string &program = ProgramFile();
    bool ownerFound = false;
    for (int i = 0; i < stack.depth; ++i) {
        // A return address points after the call; one byte back is inside it.
        void *address = static_cast<char *>(stack.frames[i]) - 1;
        Dl_info info{};
        std::string file = "?";
        std::string symbol;
        std::uintptr_t offset = 0;
        if (dladdr(address, &info) != 0 && info.dli_fname != nullptr) {
            file = BaseName(info.dli_fname);
            if (info.dli_sname != nullptr) {
                symbol = info.dli_sname;
                offset =
                    reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(info.dli_saddr);
            } else {
                offset =
                    reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
            }
        }
        char line[512];
        std::snprintf(line, sizeof line, "  %s!%s+0x%" PRIxPTR "\n", file.c_str(), symbol.c_str(), offset);
        site.stack += line;

        if (IsRuntime(file)) {
            continue;
        }
        if (!ownerFound) {
            ownerFound = true;
            site.ours = IsOurs(file, program);
            if (!site.ours) {
                site.library = file;
            }
        }
        if (site.ours || site.entry != nullptr) {
            continue;
        }
        if (file == site.library) {
            if (!symbol.empty()) {
                site.functions.push_back(symbol);
            }
        } else if (IsOurs(file, program)) {
            site.entry = stack.frames[i];
        }
    }
    return site;
}

bool OnOwnFailurePath(const AllocationSite &block, const AllocationSite &failedAttempt) {
    return !block.ours && !failedAttempt.ours && block.entry != nullptr && block.entry == failedAttempt.entry;
}

const KnownDependencyLeak *Covering(const AllocationSite &block, const std::vector<KnownDependencyLeak> &known) {
    for (const KnownDependencyLeak &entry : known) {
        if (block.library != entry.library) {
            continue;
        }
        for (const std::string &function : block.functions) {
            if (function == entry.function) {
                return &entry;
            }
        }
    }
    return nullptr;
}

}  // namespace kova::test
