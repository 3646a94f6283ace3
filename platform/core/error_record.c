// SPDX-License-Identifier: MIT
// The platform error record: the last failure's code, source file and line, kept per thread.
#include "core_private.h"

#include <string.h>

static _Thread_local int kcErrCode;
static _Thread_local int kcErrLine;
static _Thread_local char kcErrFile[128];

static void kc_set_error(int code, const char *file, int line) {
    kcErrCode = code;
    kcErrLine = line;
    if (file == NULL) {
        file = "";
    }
    size_t len = strlen(file);
    if (len >= sizeof(kcErrFile)) {
        len = sizeof(kcErrFile) - 1;
    }
    memcpy(kcErrFile, file, len);
    kcErrFile[len] = '\0';
}

void kc_fail(int code, int line) { kc_set_error(code, KC_SOURCE, line); }

void HLIBCErrSetEx(int code, const char *file, int line) { kc_set_error(code, file, line); }

int HLIBCErrGet(void) { return kcErrCode; }

const char *HLIBCErrorGetFile(void) { return kcErrFile; }

int HLIBCErrorGetLine(void) { return kcErrLine; }
