// SPDX-License-Identifier: MIT
// Checks the process-wide error code and its getter.
#include <gtest/gtest.h>

#include "kovacloudservice.h"

namespace kova::test {
namespace {

// Read during the program's static initialisation, before any test runs.
const int kCodeAtLoad = KOVACloudServiceGetErrorCode();

// Uses the value saved at load, since gErrorCode itself may already have been changed by another
// test in this process.
TEST(ErrorCodeTest, IsZeroWhenTheLibraryIsLoaded) { EXPECT_EQ(kCodeAtLoad, CLOUD_ERR_NONE); }

TEST(ErrorCodeTest, TheGetterReturnsTheStoredCodeAndChangesNothing) {
    for (int code :
         {CLOUD_ERR_NONE, CLOUD_ERR_SEND, CLOUD_ERR_DEVICE_INFO, CLOUD_ERR_HTTP_STATUS, CLOUD_ERR_RESPONSE,
          CLOUD_ERR_LOCK, CLOUD_ERR_KEY_STORE, CLOUD_ERR_NO_KEY, CLOUD_ERR_KEY_REJECTED, CLOUD_ERR_UNKNOWN}) {
        gErrorCode = code;
        EXPECT_EQ(KOVACloudServiceGetErrorCode(), code);
        // A second read catches a getter that clears the code once it has been read.
        EXPECT_EQ(KOVACloudServiceGetErrorCode(), code);
        EXPECT_EQ(gErrorCode, code);
    }
    // Without this reset the last code, 255, would stay set for later tests; EXPECT failures don't
    // return early, so it still runs.
    gErrorCode = CLOUD_ERR_NONE;
}

TEST(ErrorCodeTest, CodesHaveTheirInterfaceValues) {
    // Checked at compile time, so renumbering a code breaks the build.
    static_assert(CLOUD_ERR_NONE == 0 && CLOUD_ERR_SEND == 1 && CLOUD_ERR_DEVICE_INFO == 2 &&
                  CLOUD_ERR_HTTP_STATUS == 3 && CLOUD_ERR_RESPONSE == 4 && CLOUD_ERR_LOCK == 5 &&
                  CLOUD_ERR_KEY_STORE == 6 && CLOUD_ERR_NO_KEY == 7 && CLOUD_ERR_KEY_REJECTED == 8 &&
                  CLOUD_ERR_UNKNOWN == 255);
    // Pins the width only, not the signedness.
    static_assert(sizeof(gErrorCode) == 4);
}

}  // namespace
}  // namespace kova::test
