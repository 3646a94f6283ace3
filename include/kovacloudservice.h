/* SPDX-License-Identifier: MIT */
/*
 * libkovacloudservice: the appliance's cloud API key, the HTTPS transport to
 * the API authentication server, the device token, a seeded AES-128-CBC buffer
 * cipher, an MD5 hex helper and a file lock.
 *
 * Every function runs on the caller's thread and returns when its work is
 * done; the library has no initialisation call. No call is cancelled midway:
 * each runs with the thread's cancellation disabled, and a pthread_cancel(3)
 * that comes meanwhile takes effect at the caller's next cancellation point.
 * Diagnostics go to syslog(3) under the caller's identity; the library never
 * opens or closes the log.
 * Callers own every buffer they pass. The only heap data that outlives a call
 * is CloudHttpsResponse.szBody, released with KOVACloudServiceHttpsResponseFree.
 */
#ifndef KOVACLOUDSERVICE_H
#define KOVACLOUDSERVICE_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KOVACLOUDSERVICE_BUILDING)
#define KOVACLOUDSERVICE_API __attribute__((visibility("default")))
#else
#define KOVACLOUDSERVICE_API
#endif

/* The platform's string hash (see the platform's kovacore.h). */
#ifndef KOVA_SZHASH_DECLARED
#define KOVA_SZHASH_DECLARED
typedef struct SzHash SzHash;
#endif

/* ---------------------------------------------------------------------------
 * Error code
 *
 * The API key operations (validate, register, get, remove, and the action
 * handler through them) leave the reason of their outcome in gErrorCode. It
 * is 0 when the library is loaded and is one value for the whole process: read
 * it on the calling thread right after the operation.
 */
#define CLOUD_ERR_NONE 0         /* no error */
#define CLOUD_ERR_SEND 1         /* the HTTPS request did not complete */
#define CLOUD_ERR_DEVICE_INFO 2  /* serial number, token, MAC address or model name unavailable */
#define CLOUD_ERR_HTTP_STATUS 3  /* the server answered with a status other than 200 */
#define CLOUD_ERR_RESPONSE 4     /* no body, not JSON, or a needed member missing */
#define CLOUD_ERR_LOCK 5         /* the key-file lock was not obtained */
#define CLOUD_ERR_KEY_STORE 6    /* writing a newly issued key to the key file failed */
#define CLOUD_ERR_NO_KEY 7       /* no key could be read from the key file */
#define CLOUD_ERR_KEY_REJECTED 8 /* the server declared the stored key invalid */
#define CLOUD_ERR_UNKNOWN 255    /* no more specific reason */

KOVACLOUDSERVICE_API extern int gErrorCode;

/* Returns gErrorCode; changes nothing. */
KOVACLOUDSERVICE_API int KOVACloudServiceGetErrorCode(void);

/* ---------------------------------------------------------------------------
 * MD5 hex digest
 *
 * Writes the lowercase hex MD5 of the NUL-terminated input into output, cut to
 * 2 * (hexLength / 2) characters (digits past the 32 of the digest are '0'),
 * NUL at position hexLength, and every other byte of the bufferSize bytes
 * zero. hexLength must be 0 to 128 and less than bufferSize. Returns 0, or -1
 * for a NULL argument or a bad length (output untouched) or a digest failure
 * (output all zero).
 */
KOVACLOUDSERVICE_API int GetMd5String(const char *input, char *output, int bufferSize, int hexLength);

/* ---------------------------------------------------------------------------
 * Device token: 32 lowercase hex characters derived from a string by iterated
 * MD5. A token buffer of 33 bytes or more receives it whole; a smaller one the
 * first tokenSize - 1 characters and a NUL; size 0 or less receives nothing.
 */

/* Derives the token of input (may be NULL: -1). 0 on success; on -1 the
 * token buffer is untouched. */
KOVACLOUDSERVICE_API int KOVACloudServiceHovtokenGenerateToken(const char *input, char *token, int tokenSize);

/* Reads the device's serial number (at most 35 characters) and derives its
 * token. 0 with both buffers written; -1 with neither written. */
KOVACLOUDSERVICE_API int KOVACloudServiceHovtokenGetToken(char *serial, int serialSize, char *token,
                                                          int tokenSize);

/* 1 when token (a valid string) is exactly the token of input; 0 otherwise,
 * also when input is NULL. */
KOVACLOUDSERVICE_API int KOVACloudServiceHovtokenVerifyToken(const char *input, const char *token);

/* ---------------------------------------------------------------------------
 * HTTPS transport
 */

/* What to post where. Zero it, then fill it; the transport only reads it. */
typedef struct CloudHttpsRequest {
    const char *szHost; /* host name, as in the URL and the Host header */
    const char *szPath; /* path without a leading slash, e.g. "api.php" */
    SzHash *pParams;    /* form parameters; must hold "action", "serial",
                           "token", "model" and "mac" */
    int isVerbose;      /* nonzero: libcurl's verbose trace on stderr, its
                           control bytes written as \xNN */
} CloudHttpsRequest;

/* What came back. Zero it before the send; release it after every send. */
typedef struct CloudHttpsResponse {
    int reserved;    /* never read or written by the library */
    long httpStatus; /* HTTP status, set after a completed transfer */
    char *szBody;    /* trimmed heap copy of the body for status 200 with
                        data, else left as it was; owned by the record */
} CloudHttpsResponse;

/* Posts request->pParams as a URL-encoded form to https://szHost/szPath over
 * verified TLS (the system's certificate store, the host must match) and
 * blocks for at most 30 seconds. 0 when the transfer completed, whatever the
 * status; -1 otherwise, the response untouched. The response must be fresh or
 * released: a body already in it is not freed. */
KOVACLOUDSERVICE_API int KOVACloudServiceHttpsRequestSend(const CloudHttpsRequest *request,
                                                          CloudHttpsResponse *response);

/* Frees the body and sets the status to 0; reserved is kept. NULL is fine. */
KOVACLOUDSERVICE_API void KOVACloudServiceHttpsResponseFree(CloudHttpsResponse *response);

/* ---------------------------------------------------------------------------
 * API key: the appliance's single key, kept in /etc/application_key.conf.
 * key is the caller's buffer of 1024 bytes; each call zeroes it first and
 * leaves a NUL-terminated key of at most 1023 bytes (or nothing) in it.
 * The key file is read and the key removed with effective ids 0 for the
 * duration of that step alone (the process must be root or keep 0 as its real
 * or saved user id), and on the calling thread alone: the kernel keeps ids
 * per thread, and the library changes them through the system calls, which
 * act on the calling thread only. The caller's other threads, and the programs
 * they start, keep their own ids meanwhile. One caveat: the C library's
 * setuid, seteuid, setresuid, setgid and their kind change the ids of every
 * thread, so a caller that changes its own ids that way while another of its
 * threads is inside such a step changes that thread's ids too, and the step,
 * when it ends, puts back on its thread the ids it found at its start.
 * While the ids are raised the thread's asynchronous signals are blocked: a
 * signal handler of the caller never runs with them, and a signal that came
 * meanwhile is delivered once the step has put the ids back.
 * No call waits without limit for a lock that a user other than root and the
 * caller may hold on the key file: a read waits 2 seconds at most for a
 * record lock on it and then fails as the read of an unreadable file does.
 */

/* Reads the stored key and asks the server about it. -1 when no key can be
 * read, an empty entry included (code 7), or the server rejects it (code 8);
 * 0 otherwise, with code 0, or 1, 2, 3, 4 or 255 when the server gave no
 * verdict (the key counts as valid). A NULL buffer: -1 with code 255. */
KOVACLOUDSERVICE_API int KOVACloudServiceValidateApiKey(char *key);

/* Under the key-file lock: keeps a stored key that the server does not reject,
 * otherwise obtains a new one and stores it. 0 with the key in the buffer and
 * code 0; -1 with code 5 (lock), 4 (no key in the answer, or one that is
 * not printable text: a control byte, C1 included, or broken UTF-8), 6 (key not
 * stored), 255 (NULL buffer) or the exchange's 1, 2, 3, 4, 255. On -1 the
 * buffer may still hold the rejected key or, with code 6, the new key that
 * could not be stored: it is no usable key. The key file never changes in
 * place: the new content is made in a copy (the key file's name plus ".new",
 * mode 0600, the caller's), flushed, renamed over the key file, and the
 * directory flushed before the call returns 0; a power cut at any moment
 * leaves the old content or the new one, and a 0 means the new one lasts. A
 * descriptor opened earlier keeps the old file, which never gets the key. A
 * key file that group or others may read or write, that belongs to another
 * user or that has a second name is first replaced by such a private copy of
 * itself; the lock of such a file is awaited for 2 seconds at most, as
 * whoever may have it open may hold it for ever. When the copy cannot be made
 * (a full disk, no right to the directory), no key is asked for: -1 with
 * code 6, the old file as it was. A caller whose effective ids may write the
 * key file but not create in its directory has the copy made and renamed in
 * a run-as-root scope (a process that is root or keeps 0 as its real or saved
 * user id). Blocks while another thread or process registers. On a thread
 * that holds Lock it fails at once: -1 with code 5. */
KOVACLOUDSERVICE_API int KOVACloudServiceRegisterApiKey(char *key);

/* Reads the stored key without asking the server; when none is stored and
 * registerIfMissing is nonzero, registers one. 0 with a non-empty key and code
 * 0; -1 with an all-zero buffer and code 7 (none stored), the registration's
 * code, or 255 (an empty stored key, or a NULL buffer). */
KOVACLOUDSERVICE_API int KOVACloudServiceGetApiKey(char *key, int registerIfMissing);

/* force 1 removes the stored key; any other value removes it only when
 * validation returns -1 (which asks the server and leaves its code in
 * gErrorCode), and only while the key file still holds the key that the
 * validation judged: a key stored meanwhile stays. An entry with an empty key
 * counts as no key: without force it is removed without asking the server
 * (code 7). The removal takes the key-file lock and changes the file as a
 * registration does, by a copy renamed over it (the caller's, mode 0600);
 * without a key file it changes nothing. On a thread that holds Lock it fails
 * at once, the key as it was ("remove api key failed" in the log). */
KOVACLOUDSERVICE_API void KOVACloudServiceRemoveApiKey(int force);

/* Handles 1 and 2: validates the stored key (its code stays in gErrorCode);
 * when the key is missing or rejected, stops the remote-access service if it
 * is enabled, signs the device out of its cloud account with the account
 * tool and, when the tool could be run, removes the key, only while the key
 * file read under the key-file lock still holds the key that was judged (or
 * none, when none was): a key stored meanwhile stays. An entry with an
 * empty key counts as missing: the device is signed out and the entry removed
 * without asking the server (code 7). The programs that the service
 * operations and the account tool start get the calling thread's own ids,
 * whatever the caller's other threads are doing; the handler waits for
 * nothing but the programs themselves. Other handles do nothing. Every handle
 * is traced in the log. */
KOVACLOUDSERVICE_API void KOVACloudServiceActionHandler(int handle);

/* ---------------------------------------------------------------------------
 * Seeded data cipher: AES-128-CBC in place, with key and IV derived from the
 * seeds by iterated MD5. passCounts: bits 0-3 extra key passes, bits 4-7 extra
 * IV passes. mode 0 encrypts length 0..1023 bytes (data must hold
 * 16 * (length / 16 + 1) + 1 bytes), mode 1 decrypts 0..1024 bytes (length + 1).
 * Returns the bytes written (a NUL follows them), or -1 for another mode, a
 * length out of range or no cipher context, the buffer untouched.
 */
KOVACLOUDSERVICE_API int KOVACloudServiceDataCrypto(unsigned char *data, int length, int passCounts, int keySeed,
                                                    int ivSeed, int mode);

/* ---------------------------------------------------------------------------
 * File lock: a process mutex orders threads, an exclusive flock(2) on the file
 * orders processes. Preset fd to -1, call Lock (creates the file with mode
 * 0600 less the umask when absent), then call Unlock(fd) exactly once whatever
 * Lock returned, on the same thread: the mutex belongs to the thread that
 * took it. An Unlock on another thread returns -1 ("mutex unlock failed" in
 * the log) and closes fd, which drops the file lock, but the mutex stays held:
 * every later Lock of the process, registrations included, then waits for
 * ever. A failed Lock keeps what it took (the mutex, and the descriptor in fd
 * when the file lock itself failed) until that Unlock. Lock takes the file
 * lock first and the mutex only then, so that it never holds the mutex while
 * it waits. It waits without a time limit for a file that only the caller or
 * root can have opened; for any other file (others may read it, it belongs
 * to another user, it has a second name) 2 seconds at most, and then fails
 * ("lock file failed" with EWOULDBLOCK). Once it holds the file lock, Lock
 * makes sure that path still names the file it locked (every change of the
 * key file puts a new file there), else it opens and locks the file now
 * there; after 8 such turns it fails ("lock file failed" with ESTALE). A
 * program that flocks the key file's path itself without that check holds
 * the lock of a file that a change may have replaced: it no longer excludes
 * the library's changes. A thread must Unlock before it calls Lock again, or
 * a registration or removal. 0 on success, -1 on failure.
 */
KOVACLOUDSERVICE_API int Lock(const char *path, int *fd);
KOVACLOUDSERVICE_API int Unlock(int fd);

#ifdef __cplusplus
}
#endif

#endif /* KOVACLOUDSERVICE_H */
