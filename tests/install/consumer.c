/* SPDX-License-Identifier: MIT */
/* A program of another project, built against the installed library alone, that loads it and calls it. */
#include <kovacloudservice.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void Check(int condition, const char *what) {
    if (!condition) {
        fprintf(stderr, "consumer: %s\n", what);
        ++failures;
    }
}

int main(int argc, char **argv) {
    char digest[33];
    char token[33];
    unsigned char data[16 * (11 / 16 + 1) + 1];
    int length;

    /* Only calls that need neither the network nor the appliance's files:
     * the point is that the installed header, library and its dependencies
     * resolve, not the behaviour behind them. */
    Check(KOVACloudServiceGetErrorCode() == CLOUD_ERR_NONE && gErrorCode == CLOUD_ERR_NONE,
          "the error code starts at 0");

    Check(GetMd5String("abc", digest, (int)sizeof digest, 32) == 0 &&
              strcmp(digest, "900150983cd24fb0d6963f7d28e17f72") == 0,
          "GetMd5String gives the MD5 of abc");

    Check(KOVACloudServiceHovtokenGenerateToken("KV0123456789", token, (int)sizeof token) == 0 &&
              strlen(token) == 32,
          "a token is derived");
    Check(KOVACloudServiceHovtokenVerifyToken("KV0123456789", token) == 1, "the token verifies against its input");
    Check(KOVACloudServiceHovtokenVerifyToken("KV0123456780", token) == 0,
          "the token does not verify against another input");

    memset(data, 0, sizeof data);
    memcpy(data, "hello world", 11);
    length = KOVACloudServiceDataCrypto(data, 11, 0x12, 3, 5, 0);
    Check(length == 16, "encrypting 11 bytes gives one block");
    if (length == 16) {
        length = KOVACloudServiceDataCrypto(data, length, 0x12, 3, 5, 1);
        Check(length == 11 && memcmp(data, "hello world", 12) == 0, "decrypting restores the text");
    }

    KOVACloudServiceHttpsResponseFree(NULL);

    if (failures != 0) {
        return 1;
    }
    printf("consumer (%s): the installed library works\n", argc > 1 ? argv[1] : "?");
    return 0;
}
