/* SPDX-License-Identifier: MIT */
/* Builds a strict C99 program against the public header and the shared library alone. */
#include "kovacloudservice.h"

#include <stdio.h>
#include <string.h>

/* Takes the address of library functions through typed pointers, fills the request and response
   records, and calls only the error code getter, the MD5 function and the cipher. Check counts
   failures here and lets the run go on, so one run can report several; main turns the count into
   the exit status. */
static int failures = 0;

static void Check(int condition, const char *what) {
    if (!condition) {
        fprintf(stderr, "header_c_test: %s\n", what);
        ++failures;
    }
}

int main(void) {
    /* Assigning each function to a pointer of the documented type makes the
     * compiler check every prototype. */
    int (*volatile getErrorCode)(void) = KOVACloudServiceGetErrorCode;
    /* The volatile applies to the pointer itself: the compiler must load it at each use, so it
       cannot settle the NULL checks below in advance or drop the reference to the library symbol. */
    int (*volatile md5)(const char *, char *, int, int) = GetMd5String;
    int (*volatile generateToken)(const char *, char *, int) = KOVACloudServiceHovtokenGenerateToken;
    int (*volatile getToken)(char *, int, char *, int) = KOVACloudServiceHovtokenGetToken;
    int (*volatile verifyToken)(const char *, const char *) = KOVACloudServiceHovtokenVerifyToken;
    int (*volatile sendRequest)(const CloudHttpsRequest *, CloudHttpsResponse *) =
        KOVACloudServiceHttpsRequestSend;
    void (*volatile responseFree)(CloudHttpsResponse *) = KOVACloudServiceHttpsResponseFree;
    int (*volatile validateKey)(char *) = KOVACloudServiceValidateApiKey;
    int (*volatile registerKey)(char *) = KOVACloudServiceRegisterApiKey;
    int (*volatile getKey)(char *, int) = KOVACloudServiceGetApiKey;
    void (*volatile removeKey)(int) = KOVACloudServiceRemoveApiKey;
    void (*volatile actionHandler)(int) = KOVACloudServiceActionHandler;
    int (*volatile crypto)(unsigned char *, int, int, int, int, int) = KOVACloudServiceDataCrypto;
    int (*volatile lockFile)(const char *, int *) = Lock;
    int (*volatile unlockFile)(int) = Unlock;
    int *volatile errorCode = &gErrorCode;

    CloudHttpsRequest request;
    CloudHttpsResponse response;
    SzHash *params = NULL;
    char digest[33];
    /* Integer division makes this 16 * (0 + 1) + 1 = 17 bytes: the one block that 5 bytes grow to,
       plus one spare. */
    unsigned char data[16 * (5 / 16 + 1) + 1];
    int length;

    Check(getToken != NULL && generateToken != NULL && verifyToken != NULL, "token functions");
    Check(sendRequest != NULL && responseFree != NULL, "transport functions");
    Check(validateKey != NULL && registerKey != NULL && getKey != NULL && removeKey != NULL, "API key functions");
    Check(actionHandler != NULL && lockFile != NULL && unlockFile != NULL, "handler and lock");

    memset(&request, 0, sizeof request);
    memset(&response, 0, sizeof response);
    request.szHost = "127.0.0.1";
    request.szPath = "api.php";
    request.pParams = params;
    request.isVerbose = 0;
    response.reserved = 0;
    response.httpStatus = 0L;
    response.szBody = NULL;
    Check(request.pParams == NULL && response.szBody == NULL && response.httpStatus == 0L,
          "request and response records");

    Check(CLOUD_ERR_NONE == 0 && CLOUD_ERR_SEND == 1 && CLOUD_ERR_DEVICE_INFO == 2 && CLOUD_ERR_HTTP_STATUS == 3 &&
              CLOUD_ERR_RESPONSE == 4 && CLOUD_ERR_LOCK == 5 && CLOUD_ERR_KEY_STORE == 6 &&
              CLOUD_ERR_NO_KEY == 7 && CLOUD_ERR_KEY_REJECTED == 8 && CLOUD_ERR_UNKNOWN == 255,
          "error code values");
    /* Must stay ahead of the first library call, since it tests the initial value. */
    Check(*errorCode == CLOUD_ERR_NONE, "gErrorCode starts at 0");
    Check(getErrorCode() == *errorCode, "KOVACloudServiceGetErrorCode returns gErrorCode");

    Check(md5("abc", digest, (int)sizeof digest, 32) == 0, "GetMd5String succeeds");
    Check(strcmp(digest, "900150983cd24fb0d6963f7d28e17f72") == 0, "GetMd5String of abc");

    memset(data, 0, sizeof data);
    memcpy(data, "hello", 5);
    /* Works in place and returns the new length; the last argument is 0 to encrypt and 1 to
       decrypt, with the other parameters equal in both calls. */
    length = crypto(data, 5, 0x21, 7, 9, 0);
    Check(length == 16, "encrypting 5 bytes gives one block");
    Check(memcmp(data, "hello", 5) != 0, "encryption changed the data");
    /* After a wrong length, already counted above, there is no whole block to decrypt. */
    if (length == 16) {
        length = crypto(data, length, 0x21, 7, 9, 1);
        /* Compares 6 bytes, so decryption must also leave a zero after the five letters, where
           ciphertext stood. */
        Check(length == 5 && memcmp(data, "hello", 6) == 0, "decryption restores the text");
    }

    /* Returning the raw count could hide failures: POSIX keeps only the low 8 bits, so 256 would
       read as 0. */
    return failures == 0 ? 0 : 1;
}
