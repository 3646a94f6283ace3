// SPDX-License-Identifier: MIT
// The process-wide reason code of the API key operations and its getter.
#include "error_code.h"

extern "C" {

KOVACLOUDSERVICE_API int gErrorCode = CLOUD_ERR_NONE;

KOVACLOUDSERVICE_API int KOVACloudServiceGetErrorCode(void) { return kova::GetErrorCode(); }

}  // extern "C"
