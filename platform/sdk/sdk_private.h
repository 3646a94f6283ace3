/* SPDX-License-Identifier: MIT */
/* What the parts of the system stand-in share. */
#ifndef KOVA_PLATFORM_SDK_PRIVATE_H
#define KOVA_PLATFORM_SDK_PRIVATE_H

#include "kovacore.h"
#include "kovasdk.h"

/* Failures are recorded in the core's error record, under one source name for
 * the whole library. */
#define KS_FAIL(code) HLIBCErrSetEx((code), "kovasdk.c", __LINE__)

#endif /* KOVA_PLATFORM_SDK_PRIVATE_H */
