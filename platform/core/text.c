// SPDX-License-Identifier: MIT
// Trimming white space around text in place.
#include "core_private.h"

#include <ctype.h>
#include <limits.h>

int HLIBCStrTrimSpace(char *text, int flags) {
    (void)flags;
    if (text == NULL) {
        KC_FAIL(HLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const size_t oldLen = strlen(text);
    if (oldLen > INT_MAX) {
        KC_FAIL(HLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    size_t len = oldLen;
    size_t start = 0;
    while (start < len && isspace((unsigned char)text[start])) {
        start++;
    }
    while (len > start && isspace((unsigned char)text[len - 1])) {
        len--;
    }
    len -= start;
    memmove(text, text + start, len);
    /* What was moved or cut leaves no copy behind the new end: trimmed text
     * is often a secret, an answer holding a key. */
    memset(text + len, 0, oldLen - len);
    return (int)len;
}
