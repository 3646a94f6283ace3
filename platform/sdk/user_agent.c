// SPDX-License-Identifier: MIT
// The user-agent text that names the client, the platform version and the machine.
#include "sdk_private.h"

#include <stdio.h>
#include <sys/utsname.h>

#ifndef KOVA_PLATFORM_VERSION
#error "KOVA_PLATFORM_VERSION must be defined by the build"
#endif

int HLIBHovinfoUserAgentGet(const char *client, char *buf, int size) {
    if (client == NULL || buf == NULL || size <= 0) {
        KS_FAIL(HLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    struct utsname host;
    if (uname(&host) != 0) {
        buf[0] = '\0';
        KS_FAIL(HLIBC_ERR_NOT_FOUND);
        return -1;
    }
    int n =
        snprintf(buf, (size_t)size, "%s kovaplatform/%s (Linux %s)", client, KOVA_PLATFORM_VERSION, host.machine);
    if (n < 0 || n >= size) {
        /* A cut user agent would misname the client: hand back nothing. */
        buf[0] = '\0';
        KS_FAIL(HLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return 0;
}
