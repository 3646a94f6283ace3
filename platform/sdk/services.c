// SPDX-License-Identifier: MIT
// Service control through systemctl, when the machine runs systemd.
#include "sdk_private.h"

#include <ctype.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define KS_MAX_SERVICE_NAME 255

/* Unit names reach systemctl as one argument after "--", so only the
 * characters of unit names are let through. */
static int ks_valid_service(const char *service) {
    // The order matters: strlen runs only once NULL is ruled out. A name of 255 characters passes,
    // one of 256 is refused.
    if (service == NULL || service[0] == '\0' || strlen(service) > KS_MAX_SERVICE_NAME) {
        return 0;
    }
    for (const char *p = service; *p != '\0'; p++) {
        // The cast keeps bytes above 127 from reaching isalnum as negative values, which it does
        // not accept.
        if (!isalnum((unsigned char)*p) && strchr("@._:-", *p) == NULL) {
            return 0;
        }
    }
    return 1;
}

/* The systemctl program when the machine runs systemd, else NULL. */
static const char *ks_systemctl(void) {
    struct stat st;
    // systemd makes this directory at boot when it runs as init, so an installed but idle
    // systemctl does not count.
    if (stat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) {
        return NULL;
    }
    static const char *const programs[] = {"/bin/systemctl", "/usr/bin/systemctl"};
    for (size_t i = 0; i < sizeof(programs) / sizeof(programs[0]); i++) {
        if (access(programs[i], X_OK) == 0) {
            return programs[i];
        }
    }
    return NULL;
}

// Returns 1 for enabled, 0 for not enabled and -1 for a bad name or a negative run result. A
// machine without systemctl gives 0 and records no error, unlike HLIBServiceStop.
int HLIBServiceIsEnabled(const char *service) {
    if (!ks_valid_service(service)) {
        KS_FAIL(HLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const char *systemctl = ks_systemctl();
    if (systemctl == NULL) {
        return 0;
    }
    int status = HLIBCExecl(systemctl, 187, "is-enabled", "--quiet", "--", service, (const char *)NULL);
    if (status < 0) {
        return -1;
    }
    return status == 0 ? 1 : 0;
}

int HLIBServiceStop(const char *service, int flags) {
    if (!ks_valid_service(service)) {
        KS_FAIL(HLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const char *systemctl = ks_systemctl();
    if (systemctl == NULL) {
        KS_FAIL(HLIBC_ERR_NOT_FOUND);
        return -1;
    }
    // With nonzero flags systemctl only queues the stop job, so a result of 0 does not mean the
    // service has ended.
    int status = flags == 0 ? HLIBCExecl(systemctl, 187, "stop", "--", service, (const char *)NULL)
                            : HLIBCExecl(systemctl, 187, "stop", "--no-block", "--", service, (const char *)NULL);
    if (status < 0) {
        return -1;
    }
    if (status != 0) {
        KS_FAIL(HLIBC_ERR_EXEC);
        return -1;
    }
    return 0;
}
