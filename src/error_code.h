// SPDX-License-Identifier: MIT
// Atomic access to the exported gErrorCode for the library's own writers.
#ifndef KOVA_SRC_ERROR_CODE_H
#define KOVA_SRC_ERROR_CODE_H

#include "kovacloudservice.h"

namespace kova {

// gErrorCode stays a plain exported int that callers read directly; inside the
// library every access is atomic so that threads never see a torn value.
inline void SetErrorCode(int code) { __atomic_store_n(&gErrorCode, code, __ATOMIC_RELAXED); }
inline int GetErrorCode() { return __atomic_load_n(&gErrorCode, __ATOMIC_RELAXED); }

}  // namespace kova

#endif  // KOVA_SRC_ERROR_CODE_H
