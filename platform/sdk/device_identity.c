// SPDX-License-Identifier: MIT
// The device's identity: its serial number and the MAC address of its primary interface.
#include "sdk_private.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#define KS_MAC_LEN 17

/* Who may take a file as a source of a value. */
enum ks_readers {
    KS_ANY_READER,
    /* The file must be readable by everyone: a value that only some callers
     * can read would differ with the caller's ids, and every id-raising
     * scope of another thread would change it for the whole process. */
    KS_EVERYONE,
};

/* Reads at most size-1 bytes of a small regular file into buf, NUL-terminated.
 * Returns the bytes read, or -1 when the file cannot be read or is not one
 * that readers may take. */
static int ks_read_small(const char *path, char *buf, size_t size, enum ks_readers readers) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (readers == KS_EVERYONE && (st.st_mode & S_IROTH) == 0)) {
        (void)close(fd);
        return -1;
    }
    size_t len = 0;
    while (len + 1 < size) {
        ssize_t n = read(fd, buf + len, size - 1 - len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n < 0) {
                (void)close(fd);
                return -1;
            }
            break;
        }
        len += (size_t)n;
    }
    (void)close(fd);
    buf[len] = '\0';
    return (int)len;
}

/* Cuts trailing NULs and white space (device-tree strings end in a NUL) and
 * leading white space; returns the remaining length. */
static size_t ks_clean(char *text, size_t len) {
    while (len > 0 && (text[len - 1] == '\0' || isspace((unsigned char)text[len - 1]))) {
        len--;
    }
    size_t start = 0;
    while (start < len && isspace((unsigned char)text[start])) {
        start++;
    }
    len -= start;
    memmove(text, text + start, len);
    text[len] = '\0';
    return len;
}

/* Firmware that was never given a serial number reports one of these. */
static int ks_placeholder_serial(const char *text) {
    static const char *const placeholders[] = {
        "To be filled by O.E.M.", "Not Specified",  "None", "Default string",
        "System Serial Number",   "Not Applicable", "N/A",  "Not Available",
    };
    for (size_t i = 0; i < sizeof(placeholders) / sizeof(placeholders[0]); i++) {
        if (strcasecmp(text, placeholders[i]) == 0) {
            return 1;
        }
    }
    return strspn(text, "0") == strlen(text);
}

int HLIBGetSerialNumber(char *buf, int size) {
    if (buf == NULL || size <= 0) {
        KS_FAIL(HLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    static const char *const sources[] = {
        "/proc/device-tree/serial-number",
        "/sys/class/dmi/id/product_serial",
        "/etc/machine-id",
    };
    char text[256];
    for (size_t i = 0; i < sizeof(sources) / sizeof(sources[0]); i++) {
        int n = ks_read_small(sources[i], text, sizeof(text), KS_EVERYONE);
        if (n <= 0) {
            continue;
        }
        size_t len = ks_clean(text, (size_t)n);
        if (len == 0 || (i == 1 && ks_placeholder_serial(text))) {
            continue;
        }
        if (len > (size_t)size - 1) {
            len = (size_t)size - 1;
        }
        memcpy(buf, text, len);
        buf[len] = '\0';
        return (int)len;
    }
    KS_FAIL(HLIBC_ERR_NOT_FOUND);
    return -1;
}

/* An interface name that is safe to put in a /sys path. */
static int ks_valid_ifname(const char *name) {
    size_t len = strlen(name);
    return len > 0 && len < 16 && strchr(name, '/') == NULL && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

/* Reads /sys/class/net/IF/address into mac (KS_MAC_LEN + 1 bytes) as
 * lowercase text; 0 when it is a non-zero 6-byte MAC, else -1. */
static int ks_interface_mac(const char *ifname, char *mac) {
    if (!ks_valid_ifname(ifname)) {
        return -1;
    }
    char path[64];
    char text[64];
    snprintf(path, sizeof(path), "/sys/class/net/%s/address", ifname);
    int n = ks_read_small(path, text, sizeof(text), KS_ANY_READER);
    if (n <= 0 || ks_clean(text, (size_t)n) != KS_MAC_LEN) {
        return -1;
    }
    int nonZero = 0;
    for (int i = 0; i < KS_MAC_LEN; i++) {
        char c = text[i];
        if (i % 3 == 2) {
            if (c != ':') {
                return -1;
            }
            continue;
        }
        if (!isxdigit((unsigned char)c)) {
            return -1;
        }
        if (c != '0') {
            nonZero = 1;
        }
        mac[i] = (char)tolower((unsigned char)c);
    }
    if (!nonZero) {
        return -1;
    }
    mac[2] = mac[5] = mac[8] = mac[11] = mac[14] = ':';
    mac[KS_MAC_LEN] = '\0';
    return 0;
}

/* The interface of the IPv4 default route with the lowest metric. */
static int ks_default_route_interface(char *ifname, size_t size) {
    char table[8192];
    int n = ks_read_small("/proc/net/route", table, sizeof(table), KS_ANY_READER);
    if (n <= 0) {
        return -1;
    }
    int found = 0;
    unsigned long bestMetric = 0;
    char *save = NULL;
    char *line = strtok_r(table, "\n", &save);
    /* The first line names the columns. */
    for (line = strtok_r(NULL, "\n", &save); line != NULL; line = strtok_r(NULL, "\n", &save)) {
        char name[32];
        unsigned long destination;
        unsigned long gateway;
        unsigned long flags;
        unsigned long refCount;
        unsigned long use;
        unsigned long metric;
        unsigned long mask;
        if (sscanf(line, "%31s %lx %lx %lx %lu %lu %lu %lx", name, &destination, &gateway, &flags, &refCount, &use,
                   &metric, &mask) != 8) {
            continue;
        }
        if (destination != 0 || mask != 0 || (flags & 0x1) == 0) {
            continue;
        }
        if (!found || metric < bestMetric) {
            if (strlen(name) >= size) {
                continue;
            }
            strcpy(ifname, name);
            bestMetric = metric;
            found = 1;
        }
    }
    return found ? 0 : -1;
}

/* The alphabetically first interface other than lo with a usable MAC. */
static int ks_first_interface_mac(char *mac) {
    int fd = open("/sys/class/net", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    DIR *dir = fdopendir(fd);
    if (dir == NULL) {
        (void)close(fd);
        return -1;
    }
    char best[32] = "";
    char bestMac[KS_MAC_LEN + 1];
    const struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        const char *name = entry->d_name;
        char candidate[KS_MAC_LEN + 1];
        if (name[0] == '.' || strcmp(name, "lo") == 0 || strlen(name) >= sizeof(best)) {
            continue;
        }
        if (best[0] != '\0' && strcmp(name, best) >= 0) {
            continue;
        }
        if (ks_interface_mac(name, candidate) == 0) {
            strcpy(best, name);
            memcpy(bestMac, candidate, sizeof(bestMac));
        }
    }
    closedir(dir);
    if (best[0] == '\0') {
        return -1;
    }
    memcpy(mac, bestMac, sizeof(bestMac));
    return 0;
}

int KOVAHovinfoCloudServiceGetMacAddress(char *buf, int size) {
    if (buf == NULL || size <= KS_MAC_LEN) {
        KS_FAIL(HLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char ifname[32];
    char mac[KS_MAC_LEN + 1];
    /* A default route through an interface without a MAC (a tunnel, say)
     * falls back to the scan as well. */
    if ((ks_default_route_interface(ifname, sizeof(ifname)) == 0 && ks_interface_mac(ifname, mac) == 0) ||
        ks_first_interface_mac(mac) == 0) {
        memcpy(buf, mac, sizeof(mac));
        return KS_MAC_LEN;
    }
    KS_FAIL(HLIBC_ERR_NOT_FOUND);
    return -1;
}
