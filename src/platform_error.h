// SPDX-License-Identifier: MIT
// The platform's last error record, read for one log line.
#ifndef KOVA_SRC_PLATFORM_ERROR_H
#define KOVA_SRC_PLATFORM_ERROR_H

#include "kovacore.h"
#include "log.h"

namespace kova {

struct PlatformError {
    int code;
    const char *file;  // never NULL
    int line;
};

// Reads the record in the order the platform documents: code, file, line.
inline PlatformError LastPlatformError() {
    PlatformError error{};
    error.code = HLIBCErrGet();
    error.file = LogText(HLIBCErrorGetFile());
    error.line = HLIBCErrorGetLine();
    return error;
}

}  // namespace kova

// KOVA_LOG_PLATFORM_ERROR(priority, "%s:%d message [0x%04X %s:%d]") writes
// one log line whose last three arguments are the platform's error code, file
// and line. A macro, so that the line logged is the caller's.
#define KOVA_LOG_PLATFORM_ERROR(priority, format)                                                                \
    do {                                                                                                         \
        const ::kova::PlatformError kovaPlatformError_ = ::kova::LastPlatformError();                            \
        KOVA_LOG((priority), format, kovaPlatformError_.code, kovaPlatformError_.file, kovaPlatformError_.line); \
    } while (false)

#endif  // KOVA_SRC_PLATFORM_ERROR_H
