/* SPDX-License-Identifier: MIT */
/* What the parts of the core stand-in share and do not export. */
#ifndef KOVA_PLATFORM_CORE_PRIVATE_H
#define KOVA_PLATFORM_CORE_PRIVATE_H

#include "kovacore.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The source name that the error record carries: one for the whole library,
 * whichever part of it failed. */
#define KC_SOURCE "kovacore.c"
#define KC_FAIL(code) kc_fail((code), __LINE__)

/* Bounds on what one file, hash or list may hold. */
#define KC_MAX_FILE_SIZE ((size_t)1 << 20)
#define KC_MAX_ITEMS (1 << 24)

#pragma GCC visibility push(hidden)

/* Sets the calling thread's error record to code at line of this library. */
void kc_fail(int code, int line);

/* A file's content read into a buffer of cap bytes (not NUL-terminated). */
struct kc_text {
    char *data;
    size_t len;
    size_t cap;
};

/* Opens path, which must be a regular file, locks it (shared for reading,
 * exclusive for a change; for a change it opens again while another change
 * put a new file at path meanwhile) and reads it whole into *text. Returns the
 * descriptor, whose lock lasts until it is closed; -1 with the error record
 * set; or -2 when absentOk is set and there is no such file (the record left
 * alone). */
int kc_file_open_read(const char *path, int forChange, int absentOk, struct kc_text *text);

/* Replaces the content of the file behind fd (oldLen bytes) with
 * data[0..newLen); data has room for oldLen bytes. 0, or -1 with the error
 * record set. */
int kc_file_replace(int fd, size_t oldLen, char *data, size_t newLen);

/* Puts data[0..newLen) at path in place of the file behind fd (locked for
 * the change, oldLen bytes): a new file beside it with the old one's mode and
 * owner, written whole and flushed, renamed over path, the directory flushed.
 * Where no such file can be made for the caller (no right to the directory,
 * another user's file), the content is replaced in place (kc_file_replace).
 * 0, or -1 with the error record set. */
int kc_file_commit(const char *path, int fd, size_t oldLen, char *data, size_t newLen);

/* Wipes and frees the text; it is empty afterwards. */
void kc_text_release(struct kc_text *text);

/* A list block of at least capacity items; NULL with the record set. */
SzList *kc_list_new(int capacity);
/* Makes room for extra more items, moving the list to a new block (and
 * replacing *list) when the current one is too small. 0, or -1 with the
 * record set. */
int kc_list_reserve(SzList **list, int extra);
/* The item slots of the list, count of them in use. */
char **kc_list_items(SzList *list);
void kc_list_free(SzList *list);

#pragma GCC visibility pop

/* Key files and hash values hold secrets: every buffer that held one is wiped
 * before it goes back to the heap. */
static inline void kc_free_wiped(void *block, size_t size) {
    if (block != NULL) {
        explicit_bzero(block, size);
        free(block);
    }
}

static inline void kc_close(int fd) {
    if (fd >= 0) {
        (void)close(fd);
    }
}

#endif /* KOVA_PLATFORM_CORE_PRIVATE_H */
