// SPDX-License-Identifier: MIT
// Builds a C++ program against the public header and the shared library alone.
#include "kovacloudservice.h"

int main() { return KOVACloudServiceGetErrorCode() == gErrorCode ? 0 : 1; }
