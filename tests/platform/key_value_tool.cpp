// SPDX-License-Identifier: MIT
// Drives the core stand-in from a program of its own: one key=value change that a test can kill at any step, or a
// scan of what the stand-in frees.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kovacore.h"

// This program's free looks into every block it is given; glibc's own free
// then releases it. A sanitizer's allocator cannot be bypassed that way, so
// those builds go without the scan.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOVA_SCANS_FREED_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KOVA_SCANS_FREED_BLOCKS 0
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// The leak check stops the program's threads with ptrace, which a test's
// strace already holds; this short-lived program leaves leaks to the suites.
extern "C" int __lsan_is_turned_off() { return 1; }
#endif
#ifndef KOVA_SCANS_FREED_BLOCKS
#define KOVA_SCANS_FREED_BLOCKS 1
extern "C" void __libc_free(void *block);
#endif

namespace {

const char *gSecret = nullptr;
int gFreedCopies = 0;

// Runs the operations that hold a secret in the stand-in's heap blocks. The
// secret stays in argv and in the caller's own buffers: the scan counts only
// what the stand-in hands back to the heap.
const char *HandleSecret(const char *dir, const char *secret) {
    char path[4096];
    snprintf(path, sizeof path, "%s/application_key.conf", dir);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return "create";
    }
    char line[1200];
    const int lineLen = snprintf(line, sizeof line, "a=1\nkey=\"%s\"\nb=2\n", secret);
    const bool written = write(fd, line, static_cast<size_t>(lineLen)) == lineLen;
    close(fd);
    explicit_bzero(line, sizeof line);
    if (!written) {
        return "write";
    }

    gSecret = secret;
    char value[1024];
    if (HLIBCFileGetKeyValue(path, "key", value, sizeof value, 0) != 1 ||
        HLIBCFileGetKeyValue(path, "b", value, sizeof value, 0) != 1 ||
        HLIBCFileSetKeyValue(path, "key", "short", "%s=\"%s\"\n") < 0 ||
        HLIBCFileSetKeyValue(path, "key", secret, "%s=\"%s\"\n") < 0 ||
        HLIBCFileSetKeyValue(path, "extra", "1", "%s=\"%s\"\n") < 0 || HLIBCFileRemoveKey(path, "key") != 0) {
        return "key=value operation";
    }
    explicit_bzero(value, sizeof value);

    SzHash *hash = HLIBCSzHashAlloc(1);
    if (hash == nullptr || HLIBCSzHashSetValue(&hash, "key", secret) != 0 ||
        HLIBCSzHashSetValue(&hash, "grow", "1") != 0 || HLIBCSzHashSetValue(&hash, "key", "replaced") != 0 ||
        HLIBCSzHashSetValue(&hash, "key", secret) != 0) {
        HLIBCSzHashFree(hash);
        return "hash operation";
    }
    HLIBCSzHashFree(hash);

    // A caller that wipes the text it holds after trimming it, leading white
    // space longer than the text included.
    const size_t secretLen = strlen(secret);
    char *padded = static_cast<char *>(malloc(secretLen + 17));
    if (padded == nullptr) {
        return "malloc";
    }
    memset(padded, ' ', 16);
    memcpy(padded + 16, secret, secretLen + 1);
    HLIBCStrTrimSpace(padded, 0);
    explicit_bzero(padded, strlen(padded));
    free(padded);
    gSecret = nullptr;
    return nullptr;
}

}  // namespace

#if KOVA_SCANS_FREED_BLOCKS
extern "C" void free(void *block) {
    if (block != nullptr && gSecret != nullptr &&
        memmem(block, malloc_usable_size(block), gSecret, strlen(gSecret)) != nullptr) {
        gFreedCopies++;
    }
    __libc_free(block);
}
#endif

int main(int argc, char **argv) {
    int rc = -1;
    if (argc == 5 && strcmp(argv[1], "set") == 0) {
        rc = HLIBCFileSetKeyValue(argv[2], argv[3], argv[4], "%s=\"%s\"\n");
    } else if (argc == 4 && strcmp(argv[1], "remove") == 0) {
        rc = HLIBCFileRemoveKey(argv[2], argv[3]);
    } else if (argc == 4 && strcmp(argv[1], "freed-copies") == 0) {
        // Prints how many freed blocks held the secret.
        if (!KOVA_SCANS_FREED_BLOCKS) {
            printf("unsupported\n");
            return 0;
        }
        const char *failed = HandleSecret(argv[2], argv[3]);
        if (failed != nullptr) {
            printf("failed: %s\n", failed);
            return 1;
        }
        printf("%d\n", gFreedCopies);
        return 0;
    } else {
        fprintf(stderr, "usage: %s set FILE KEY VALUE | remove FILE KEY | freed-copies DIR SECRET\n", argv[0]);
        return 2;
    }
    return rc < 0 ? 1 : 0;
}
