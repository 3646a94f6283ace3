// SPDX-License-Identifier: MIT
// Names why a step of a key operation fails: the device's identity, the host setting, the transfer and the
// server's certificate, each judged in its own file.
#ifndef KOVA_TOOLS_KOVACLOUD_DIAGNOSIS_H
#define KOVA_TOOLS_KOVACLOUD_DIAGNOSIS_H

#include "certificate_facts.h"
#include "check_step.h"
#include "host_setting.h"
#include "identity_check.h"
#include "key_file_check.h"
#include "transfer_verdict.h"

#endif  // KOVA_TOOLS_KOVACLOUD_DIAGNOSIS_H
