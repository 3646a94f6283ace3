// SPDX-License-Identifier: MIT
// Stand-in for the platform's core library: key=value files, string hash and list, error record, trimming, exec.
#include "kovacore.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#define KC_SOURCE "kovacore.c"
#define KC_MAX_FILE_SIZE ((size_t)1 << 20)
#define KC_MAX_EXEC_ARGS 64
#define KC_MAX_ITEMS (1 << 24)
#define KC_FAIL(code) kc_fail((code), __LINE__)

/* ---- error record ------------------------------------------------------- */

static _Thread_local int kcErrCode;
static _Thread_local int kcErrLine;
static _Thread_local char kcErrFile[128];

static void kc_set_error(int code, const char *file, int line)
{
    kcErrCode = code;
    kcErrLine = line;
    if (file == NULL) {
        file = "";
    }
    size_t len = strlen(file);
    if (len >= sizeof(kcErrFile)) {
        len = sizeof(kcErrFile) - 1;
    }
    memcpy(kcErrFile, file, len);
    kcErrFile[len] = '\0';
}

static void kc_fail(int code, int line)
{
    kc_set_error(code, KC_SOURCE, line);
}

void HLIBCErrSetEx(int code, const char *file, int line)
{
    kc_set_error(code, file, line);
}

int HLIBCErrGet(void)
{
    return kcErrCode;
}

const char *HLIBCErrorGetFile(void)
{
    return kcErrFile;
}

int HLIBCErrorGetLine(void)
{
    return kcErrLine;
}

/* ---- key=value files ---------------------------------------------------- */

/* Whole-file open-file-description lock: it is owned by this descriptor, so
 * two threads of one process exclude each other too, and it never interacts
 * with flock(2) locks that callers take on the same file. */
static int kc_lock(int fd, short type)
{
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    for (;;) {
        if (fcntl(fd, F_OFD_SETLKW, &fl) == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

static void kc_close(int fd)
{
    if (fd >= 0) {
        (void)close(fd);
    }
}

/* Opens a key=value file. The open never waits (a FIFO at the path would
 * block it until someone writes), and anything but a regular file is refused
 * before it is locked or read. Returns the descriptor; -1 when the open
 * failed (errno set), -2 when the path is not a regular file. */
static int kc_open_regular(const char *path, int flags)
{
    int fd = open(path, flags | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        kc_close(fd);
        return -2;
    }
    return fd;
}

/* Key files hold secrets: every buffer that held file content is wiped
 * before it goes back to the heap. */
static void kc_free_wiped(void *block, size_t size)
{
    if (block != NULL) {
        explicit_bzero(block, size);
        free(block);
    }
}

/* A file's content read into a buffer of cap bytes (not NUL-terminated). */
struct kc_text {
    char *data;
    size_t len;
    size_t cap;
};

static void kc_text_release(struct kc_text *text)
{
    kc_free_wiped(text->data, text->cap);
    text->data = NULL;
    text->len = 0;
    text->cap = 0;
}

/* Reads the whole regular file behind fd. Returns 0, or -1 with the error
 * record set. */
static int kc_read_all(int fd, struct kc_text *out)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        (uintmax_t)st.st_size > KC_MAX_FILE_SIZE) {
        KC_FAIL(HLIBC_ERR_FILE_IO);
        return -1;
    }
    struct kc_text text = {NULL, 0, (size_t)st.st_size + 1};
    text.data = malloc(text.cap);
    if (text.data == NULL) {
        KC_FAIL(HLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    for (;;) {
        ssize_t n = pread(fd, text.data + text.len, text.cap - text.len, (off_t)text.len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            kc_text_release(&text);
            KC_FAIL(HLIBC_ERR_FILE_IO);
            return -1;
        }
        if (n == 0) {
            break;
        }
        text.len += (size_t)n;
        if (text.len == text.cap) {
            /* Grown since fstat by a writer that does not lock. A new block,
             * not realloc, so that the old one is wiped. */
            if (text.cap > KC_MAX_FILE_SIZE) {
                kc_text_release(&text);
                KC_FAIL(HLIBC_ERR_FILE_IO);
                return -1;
            }
            size_t next = text.cap * 2 > KC_MAX_FILE_SIZE + 1 ? KC_MAX_FILE_SIZE + 1 : text.cap * 2;
            char *grown = malloc(next);
            if (grown == NULL) {
                kc_text_release(&text);
                KC_FAIL(HLIBC_ERR_OUT_OF_MEMORY);
                return -1;
            }
            memcpy(grown, text.data, text.len);
            size_t len = text.len;
            kc_text_release(&text);
            text.data = grown;
            text.len = len;
            text.cap = next;
        }
    }
    *out = text;
    return 0;
}

static int kc_pwrite_all(int fd, const char *data, size_t len, off_t offset)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(fd, data + done, len - done, offset + (off_t)done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return -1;
        }
        done += (size_t)n;
    }
    return 0;
}

static int kc_truncate(int fd, size_t len)
{
    int rc;
    do {
        rc = ftruncate(fd, (off_t)len);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

/* Makes sure that writing newLen bytes from the start of the file cannot run
 * out of space. Where the file system cannot reserve space, the file grows by
 * newlines to that size instead: blank lines, which readers skip, and which
 * take the room all the same. On failure the file is as it was. */
static int kc_reserve(int fd, size_t oldLen, size_t newLen)
{
    if (newLen == 0) {
        return 0;
    }
    int rc;
    do {
        rc = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, (off_t)newLen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        return 0;
    }
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
        return -1;
    }
    if (newLen <= oldLen) {
        return 0;
    }
    char newlines[256];
    memset(newlines, '\n', sizeof(newlines));
    for (size_t at = oldLen; at < newLen;) {
        size_t chunk = newLen - at < sizeof(newlines) ? newLen - at : sizeof(newlines);
        if (kc_pwrite_all(fd, newlines, chunk, (off_t)at) != 0) {
            (void)kc_truncate(fd, oldLen);
            return -1;
        }
        at += chunk;
    }
    return 0;
}

/* Replaces the content of the file behind fd (oldLen bytes) with
 * data[0..newLen) in place, so that its inode, mode and owner stay, and in an
 * order that neither a full disk nor a crash between any two steps turns into
 * a torn entry or a removed entry's text left behind: the space of the new
 * content is reserved first (the file stays untouched when it cannot be);
 * then one write puts the new content over the old, padded with newlines to
 * the old length when the content shrinks; then the file is cut to the new
 * length and flushed. data has room for oldLen bytes, for the padding. */
static int kc_replace_content(int fd, size_t oldLen, char *data, size_t newLen)
{
    if (kc_reserve(fd, oldLen, newLen) != 0) {
        KC_FAIL(HLIBC_ERR_FILE_IO);
        return -1;
    }
    size_t writeLen = newLen;
    if (oldLen > newLen) {
        memset(data + newLen, '\n', oldLen - newLen);
        writeLen = oldLen;
    }
    if (kc_pwrite_all(fd, data, writeLen, 0) != 0 || kc_truncate(fd, newLen) != 0 || fsync(fd) != 0) {
        KC_FAIL(HLIBC_ERR_FILE_IO);
        return -1;
    }
    return 0;
}

/* The length of text without the blank lines at its end (the padding that an
 * interrupted change leaves): a change does not carry them over. */
static size_t kc_content_end(const char *text, size_t len)
{
    while (len > 0 && text[len - 1] == '\n' && (len == 1 || text[len - 2] == '\n')) {
        len--;
    }
    return len;
}

/* A name can never hold '=' (it ends the name) nor a line break. */
static int kc_valid_key(const char *key)
{
    return key != NULL && key[0] != '\0' && strpbrk(key, "=\r\n") == NULL;
}

/* Length of the line at text[0..len) without its "\n" or "\r\n" ending;
 * *full receives the length with the ending. */
static size_t kc_line(const char *text, size_t len, size_t *full)
{
    const char *nl = memchr(text, '\n', len);
    size_t body = nl != NULL ? (size_t)(nl - text) : len;
    *full = nl != NULL ? body + 1 : len;
    if (body > 0 && text[body - 1] == '\r') {
        body--;
    }
    return body;
}

static int kc_line_is_key(const char *line, size_t lineLen, const char *key, size_t keyLen)
{
    return lineLen > keyLen && line[keyLen] == '=' && memcmp(line, key, keyLen) == 0;
}

int HLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags)
{
    (void)flags;
    if (path == NULL || !kc_valid_key(key) || buf == NULL || size <= 0) {
        KC_FAIL(HLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int fd = kc_open_regular(path, O_RDONLY);
    if (fd < 0) {
        KC_FAIL(fd == -2 ? HLIBC_ERR_FILE_IO : HLIBC_ERR_FILE_OPEN);
        return -1;
    }
    if (kc_lock(fd, F_RDLCK) != 0) {
        kc_close(fd);
        KC_FAIL(HLIBC_ERR_FILE_IO);
        return -1;
    }
    struct kc_text file;
    int rc = kc_read_all(fd, &file);
    kc_close(fd);
    if (rc != 0) {
        return -1;
    }
    const char *text = file.data;
    const size_t len = file.len;

    const size_t keyLen = strlen(key);
    int found = 0;
    size_t pos = 0;
    while (pos < len) {
        size_t full;
        size_t lineLen = kc_line(text + pos, len - pos, &full);
        const char *line = text + pos;
        if (kc_line_is_key(line, lineLen, key, keyLen)) {
            const char *value = line + keyLen + 1;
            size_t valueLen = lineLen - keyLen - 1;
            if (valueLen >= 2 && value[0] == '"' && value[valueLen - 1] == '"') {
                value++;
                valueLen -= 2;
            }
            if (valueLen > (size_t)size - 1) {
                valueLen = (size_t)size - 1;
            }
            memcpy(buf, value, valueLen);
            buf[valueLen] = '\0';
            found = 1;
            break;
        }
        pos += full;
    }
    kc_text_release(&file);
    return found;
}

/* A line format takes the name, then the value: it must start with "%s=",
 * hold exactly one more "%s", may hold "%%", and nothing else that consumes
 * an argument or breaks the line (a trailing "\n" is allowed and added when
 * missing). */
static int kc_valid_line_format(const char *format)
{
    if (format == NULL || strncmp(format, "%s=", 3) != 0) {
        return 0;
    }
    int strings = 0;
    for (const char *p = format; *p != '\0'; p++) {
        if (*p == '%') {
            if (p[1] == 's') {
                strings++;
            } else if (p[1] != '%') {
                return 0;
            }
            p++;
        } else if (*p == '\r' || (*p == '\n' && p[1] != '\0')) {
            return 0;
        }
    }
    return strings == 2;
}

/* Appends the formatted entry, always ending with '\n', at out; returns the
 * bytes written. With out NULL it only measures. */
static size_t kc_format_line(char *out, const char *format, const char *key, const char *value)
{
    size_t n = 0;
    int strings = 0;
    char last = '\0';
    for (const char *p = format; *p != '\0'; p++) {
        if (*p == '%') {
            p++;
            if (*p == 's') {
                const char *arg = strings++ == 0 ? key : value;
                size_t argLen = strlen(arg);
                if (out != NULL) {
                    memcpy(out + n, arg, argLen);
                }
                n += argLen;
                if (argLen > 0) {
                    last = arg[argLen - 1];
                }
                continue;
            }
        }
        if (out != NULL) {
            out[n] = *p;
        }
        n++;
        last = *p;
    }
    if (last != '\n') {
        if (out != NULL) {
            out[n] = '\n';
        }
        n++;
    }
    return n;
}

/* Opens path for a change under the exclusive lock and reads it. Returns the
 * descriptor, -1 with the error record set, or -2 when the file is absent
 * (record left alone) and absentOk is set. */
static int kc_open_for_change(const char *path, int absentOk, struct kc_text *text)
{
    int fd = kc_open_regular(path, O_RDWR);
    if (fd == -1 && absentOk && (errno == ENOENT || errno == ENOTDIR)) {
        return -2;
    }
    if (fd < 0) {
        KC_FAIL(fd == -2 ? HLIBC_ERR_FILE_IO : HLIBC_ERR_FILE_OPEN);
        return -1;
    }
    if (kc_lock(fd, F_WRLCK) != 0) {
        kc_close(fd);
        KC_FAIL(HLIBC_ERR_FILE_IO);
        return -1;
    }
    if (kc_read_all(fd, text) != 0) {
        kc_close(fd);
        return -1;
    }
    return fd;
}

int HLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *lineFormat)
{
    if (path == NULL || !kc_valid_key(key) || value == NULL || !kc_valid_line_format(lineFormat)) {
        KC_FAIL(HLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (strpbrk(value, "\r\n") != NULL) {
        KC_FAIL(HLIBC_ERR_VALUE_FORMAT);
        return -1;
    }
    const size_t entryLen = kc_format_line(NULL, lineFormat, key, value);
    if (entryLen > KC_MAX_FILE_SIZE) {
        KC_FAIL(HLIBC_ERR_FILE_IO);
        return -1;
    }

    struct kc_text file;
    int fd = kc_open_for_change(path, 0, &file);
    if (fd < 0) {
        return -1;
    }
    const char *text = file.data;
    const size_t len = file.len;
    int result = -1;
    /* Old content, one separating newline, the entry; at least the old
     * length, for the padding. */
    const size_t outSize = len + 1 + entryLen;
    char *out = malloc(outSize);
    if (out == NULL) {
        KC_FAIL(HLIBC_ERR_OUT_OF_MEMORY);
        goto done;
    }

    const size_t keyLen = strlen(key);
    const size_t contentLen = kc_content_end(text, len);
    size_t outLen = 0;
    int written = 0;
    size_t pos = 0;
    while (pos < contentLen) {
        size_t full;
        size_t lineLen = kc_line(text + pos, contentLen - pos, &full);
        if (kc_line_is_key(text + pos, lineLen, key, keyLen)) {
            if (!written) {
                outLen += kc_format_line(out + outLen, lineFormat, key, value);
                written = 1;
            }
        } else {
            memcpy(out + outLen, text + pos, full);
            outLen += full;
        }
        pos += full;
    }
    if (!written) {
        if (outLen > 0 && out[outLen - 1] != '\n') {
            out[outLen++] = '\n';
        }
        outLen += kc_format_line(out + outLen, lineFormat, key, value);
    }
    if (outLen > KC_MAX_FILE_SIZE) {
        KC_FAIL(HLIBC_ERR_FILE_IO);
        goto done;
    }
    if (kc_replace_content(fd, len, out, outLen) == 0) {
        result = 0;
    }

done:
    kc_free_wiped(out, outSize);
    kc_text_release(&file);
    kc_close(fd);
    return result;
}

int HLIBCFileRemoveKey(const char *path, const char *key)
{
    if (path == NULL || !kc_valid_key(key)) {
        KC_FAIL(HLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    struct kc_text file;
    int fd = kc_open_for_change(path, 1, &file);
    if (fd == -2) {
        return 0;
    }
    if (fd < 0) {
        return -1;
    }
    char *text = file.data;
    const size_t len = file.len;

    /* Compacting in place: the kept bytes never overtake the read position. */
    const size_t keyLen = strlen(key);
    const size_t contentLen = kc_content_end(text, len);
    size_t outLen = 0;
    int removed = 0;
    size_t pos = 0;
    while (pos < contentLen) {
        size_t full;
        size_t lineLen = kc_line(text + pos, contentLen - pos, &full);
        if (kc_line_is_key(text + pos, lineLen, key, keyLen)) {
            removed = 1;
        } else {
            memmove(text + outLen, text + pos, full);
            outLen += full;
        }
        pos += full;
    }
    int result = 0;
    if (removed && kc_replace_content(fd, len, text, outLen) != 0) {
        result = -1;
    }
    kc_text_release(&file);
    kc_close(fd);
    return result;
}

/* ---- string list -------------------------------------------------------- */

/* The public header and the item pointers share one block. */
struct kc_list {
    SzList pub;
    char *items[];
};

static struct kc_list *kc_list_of(SzList *list)
{
    return (struct kc_list *)(void *)list;
}

static SzList *kc_list_new(int capacity)
{
    if (capacity < 1) {
        capacity = 1;
    }
    if (capacity > KC_MAX_ITEMS) {
        KC_FAIL(HLIBC_ERR_OUT_OF_MEMORY);
        return NULL;
    }
    struct kc_list *block = malloc(sizeof(*block) + (size_t)capacity * sizeof(block->items[0]));
    if (block == NULL) {
        KC_FAIL(HLIBC_ERR_OUT_OF_MEMORY);
        return NULL;
    }
    block->pub.capacity = capacity;
    block->pub.count = 0;
    return &block->pub;
}

static void kc_list_free(SzList *list)
{
    if (list == NULL) {
        return;
    }
    struct kc_list *block = kc_list_of(list);
    for (int i = 0; i < list->count && i < list->capacity; i++) {
        free(block->items[i]);
    }
    free(block);
}

/* Makes room for extra more items, moving the list to a new block (and
 * replacing *list) when the current one is too small. */
static int kc_list_reserve(SzList **list, int extra)
{
    SzList *old = *list;
    if (extra > KC_MAX_ITEMS - old->count) {
        KC_FAIL(HLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    int needed = old->count + extra;
    if (needed <= old->capacity) {
        return 0;
    }
    int capacity = old->capacity > KC_MAX_ITEMS / 2 ? KC_MAX_ITEMS : old->capacity * 2;
    if (capacity < needed) {
        capacity = needed;
    }
    SzList *grown = kc_list_new(capacity);
    if (grown == NULL) {
        return -1;
    }
    memcpy(kc_list_of(grown)->items, kc_list_of(old)->items, (size_t)old->count * sizeof(char *));
    grown->count = old->count;
    free(kc_list_of(old));
    *list = grown;
    return 0;
}

SzList *HLIBCSzListAlloc(int size)
{
    return kc_list_new(size);
}

const char *HLIBCSzListGet(const SzList *list, int index)
{
    if (list == NULL || index < 0 || index >= list->count || index >= list->capacity) {
        return NULL;
    }
    return ((const struct kc_list *)(const void *)list)->items[index];
}

void HLIBCSzListFree(SzList *list)
{
    kc_list_free(list);
}

/* ---- string hash -------------------------------------------------------- */

struct kc_hash_entry {
    char *name;
    char *value;
};

/* One block: the entries in insertion order, then an open-addressing index
 * of slotCount ints (entry number or -1), slotCount a power of two at least
 * twice the capacity so that a probe always ends. */
struct SzHash {
    int capacity;
    int count;
    size_t slotCount;
    struct kc_hash_entry entries[];
};

static int *kc_hash_slots(SzHash *hash)
{
    return (int *)(void *)&hash->entries[hash->capacity];
}

static const int *kc_hash_slots_const(const SzHash *hash)
{
    return (const int *)(const void *)&hash->entries[hash->capacity];
}

static uint32_t kc_hash_text(const char *text)
{
    uint32_t h = 2166136261u;
    for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
        h = (h ^ *p) * 16777619u;
    }
    return h;
}

static SzHash *kc_hash_new(int capacity)
{
    if (capacity < 1) {
        capacity = 1;
    }
    if (capacity > KC_MAX_ITEMS) {
        KC_FAIL(HLIBC_ERR_OUT_OF_MEMORY);
        return NULL;
    }
    size_t slots = 2;
    while (slots < (size_t)capacity * 2) {
        slots *= 2;
    }
    SzHash *hash = malloc(sizeof(*hash) + (size_t)capacity * sizeof(hash->entries[0]) + slots * sizeof(int));
    if (hash == NULL) {
        KC_FAIL(HLIBC_ERR_OUT_OF_MEMORY);
        return NULL;
    }
    hash->capacity = capacity;
    hash->count = 0;
    hash->slotCount = slots;
    int *index = kc_hash_slots(hash);
    for (size_t i = 0; i < slots; i++) {
        index[i] = -1;
    }
    return hash;
}

/* The slot that holds name, or the empty slot where it belongs. */
static size_t kc_hash_probe(const SzHash *hash, const char *name)
{
    const int *index = kc_hash_slots_const(hash);
    size_t mask = hash->slotCount - 1;
    size_t slot = kc_hash_text(name) & mask;
    while (index[slot] >= 0 && strcmp(hash->entries[index[slot]].name, name) != 0) {
        slot = (slot + 1) & mask;
    }
    return slot;
}

static void kc_hash_link(SzHash *hash, int entry)
{
    kc_hash_slots(hash)[kc_hash_probe(hash, hash->entries[entry].name)] = entry;
}

/* Values may be secrets (a key among a request's parameters, say): wiped
 * before they are freed. */
static void kc_free_value(char *value)
{
    if (value != NULL) {
        kc_free_wiped(value, strlen(value) + 1);
    }
}

static char *kc_strdup(const char *text)
{
    char *copy = strdup(text);
    if (copy == NULL) {
        KC_FAIL(HLIBC_ERR_OUT_OF_MEMORY);
    }
    return copy;
}

SzHash *HLIBCSzHashAlloc(int size)
{
    return kc_hash_new(size);
}

int HLIBCSzHashSetValue(SzHash **hash, const char *name, const char *value)
{
    if (hash == NULL || *hash == NULL || name == NULL || value == NULL) {
        KC_FAIL(HLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    SzHash *h = *hash;
    int existing = kc_hash_slots_const(h)[kc_hash_probe(h, name)];
    char *valueCopy = kc_strdup(value);
    if (valueCopy == NULL) {
        return -1;
    }
    if (existing >= 0) {
        kc_free_value(h->entries[existing].value);
        h->entries[existing].value = valueCopy;
        return 0;
    }
    char *nameCopy = kc_strdup(name);
    if (nameCopy == NULL) {
        kc_free_value(valueCopy);
        return -1;
    }
    if (h->count == h->capacity) {
        if (h->capacity >= KC_MAX_ITEMS) {
            KC_FAIL(HLIBC_ERR_OUT_OF_MEMORY);
            free(nameCopy);
            kc_free_value(valueCopy);
            return -1;
        }
        SzHash *grown = kc_hash_new(h->capacity > KC_MAX_ITEMS / 2 ? KC_MAX_ITEMS : h->capacity * 2);
        if (grown == NULL) {
            free(nameCopy);
            kc_free_value(valueCopy);
            return -1;
        }
        memcpy(grown->entries, h->entries, (size_t)h->count * sizeof(h->entries[0]));
        grown->count = h->count;
        for (int i = 0; i < grown->count; i++) {
            kc_hash_link(grown, i);
        }
        free(h);
        h = grown;
        *hash = grown;
    }
    int entry = h->count++;
    h->entries[entry].name = nameCopy;
    h->entries[entry].value = valueCopy;
    kc_hash_link(h, entry);
    return 0;
}

const char *HLIBCSzHashGetValue(const SzHash *hash, const char *name)
{
    if (hash == NULL || name == NULL) {
        KC_FAIL(HLIBC_ERR_BAD_PARAMETER);
        return NULL;
    }
    int entry = kc_hash_slots_const(hash)[kc_hash_probe(hash, name)];
    return entry >= 0 ? hash->entries[entry].value : NULL;
}

int HLIBCSzHashEnumKey(const SzHash *hash, SzList **list)
{
    if (hash == NULL || list == NULL) {
        KC_FAIL(HLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (hash->count == 0) {
        KC_FAIL(HLIBC_ERR_NOT_FOUND);
        return 0;
    }
    int allocated = 0;
    if (*list == NULL) {
        *list = kc_list_new(hash->count);
        if (*list == NULL) {
            return -1;
        }
        allocated = 1;
    }
    if (kc_list_reserve(list, hash->count) != 0) {
        return -1;
    }
    struct kc_list *block = kc_list_of(*list);
    const int base = block->pub.count;
    for (int i = 0; i < hash->count; i++) {
        block->items[base + i] = kc_strdup(hash->entries[i].name);
        if (block->items[base + i] == NULL) {
            while (i-- > 0) {
                free(block->items[base + i]);
            }
            if (allocated) {
                kc_list_free(*list);
                *list = NULL;
            }
            return -1;
        }
    }
    block->pub.count = base + hash->count;
    return hash->count;
}

void HLIBCSzHashFree(SzHash *hash)
{
    if (hash == NULL) {
        return;
    }
    for (int i = 0; i < hash->count; i++) {
        free(hash->entries[i].name);
        kc_free_value(hash->entries[i].value);
    }
    free(hash);
}

/* ---- text --------------------------------------------------------------- */

int HLIBCStrTrimSpace(char *text, int flags)
{
    (void)flags;
    if (text == NULL) {
        KC_FAIL(HLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const size_t oldLen = strlen(text);
    if (oldLen > INT_MAX) {
        KC_FAIL(HLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    size_t len = oldLen;
    size_t start = 0;
    while (start < len && isspace((unsigned char)text[start])) {
        start++;
    }
    while (len > start && isspace((unsigned char)text[len - 1])) {
        len--;
    }
    len -= start;
    memmove(text, text + start, len);
    /* What was moved or cut leaves no copy behind the new end: trimmed text
     * is often a secret, an answer holding a key. */
    memset(text + len, 0, oldLen - len);
    return (int)len;
}

/* ---- processes ---------------------------------------------------------- */

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

/* The part of the kernel's clone3 argument block that is used here. */
struct kc_clone_args {
    uint64_t flags;
    uint64_t pidfd;
    uint64_t child_tid;
    uint64_t parent_tid;
    uint64_t exit_signal;
    uint64_t stack;
    uint64_t stack_size;
    uint64_t tls;
};

/* What the waiter tells the caller, in this order: the start's error when
 * the program could not be started, else the program's wait status. */
struct kc_run_report {
    int started;
    int value;
};

/* A copy of the calling process without an exit signal. Such a child is never
 * reaped by the kernel on its own, whatever the caller's SIGCHLD disposition
 * (ignored, SA_NOCLDWAIT), and neither a caller's SIGCHLD handler nor its
 * waitpid(-1) without __WALL sees it. An exec would give it SIGCHLD back, so
 * it never execs: it is the waiter of the program. Returns the pid in the
 * parent (and in *pidfd a pidfd, or -1 when the kernel has none), 0 in the
 * child, -1 with errno on failure. */
static pid_t kc_clone_quiet(int *pidfd)
{
    int fd = -1;
#ifdef SYS_clone3
    struct kc_clone_args args;
    memset(&args, 0, sizeof(args));
    args.flags = CLONE_PIDFD;
    args.pidfd = (uint64_t)(uintptr_t)&fd;
    args.exit_signal = 0;
    long pid = syscall(SYS_clone3, &args, sizeof(args));
    if (pid >= 0 || errno != ENOSYS) {
        *pidfd = fd;
        return (pid_t)pid;
    }
#endif
    /* Older kernels, or a sandbox that hides clone3. The exit signal is the
     * low byte of the flags, here none; the pidfd goes where the parent's tid
     * would (the third argument in every layout of clone's arguments). */
    fd = -1;
    long legacy = syscall(SYS_clone, (unsigned long)CLONE_PIDFD, NULL, &fd, NULL, NULL);
    if (legacy >= 0 || errno != EINVAL) {
        *pidfd = fd;
        return (pid_t)legacy;
    }
    /* No pidfds: the waiter is waited for by its pid. */
    *pidfd = -1;
    return (pid_t)syscall(SYS_clone, 0UL, NULL, NULL, NULL, NULL);
}

/* Closes every descriptor from first up to and including last. */
static void kc_close_from(unsigned int first, unsigned int last)
{
    if (first > last) {
        return;
    }
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, last, 0) == 0) {
        return;
    }
#endif
    struct rlimit limit;
    unsigned int end = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 65536) {
        end = (unsigned int)limit.rlim_cur;
    }
    for (unsigned int fd = first; fd <= last && fd < end; fd++) {
        (void)close((int)fd);
    }
}

static void kc_send_report(int reportFd, int started, int value)
{
    struct kc_run_report report = {started, value};
    ssize_t n;
    do {
        n = write(reportFd, &report, sizeof(report));
    } while (n < 0 && errno == EINTR);
}

/* The waiter, a copy of a possibly multi-threaded process: it makes only
 * system calls, never a call that may take a lock another thread held. It
 * starts the program with standard input, output and error only (many of the
 * caller's descriptors, libcurl's sockets among them, are not close-on-exec),
 * with the default action for the signals the caller handles and for SIGPIPE
 * and SIGCHLD, which callers often ignore, and with none blocked. Signals the
 * caller ignores otherwise stay ignored, as across any exec. */
static void kc_run_and_wait(const char *path, char *const argv[], int reportFd)
{
    const unsigned int keep = (unsigned int)reportFd;
    if (keep > 3) {
        kc_close_from(3, keep - 1);
    }
    kc_close_from(keep >= 3 ? keep + 1 : 3, ~0U);
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction current;
        if (sigaction(sig, NULL, &current) != 0) {
            continue;
        }
        int handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                      (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL);
        if (handled || sig == SIGPIPE || sig == SIGCHLD || (current.sa_flags & SA_NOCLDWAIT) != 0) {
            struct sigaction defaults;
            memset(&defaults, 0, sizeof(defaults));
            defaults.sa_handler = SIG_DFL;
            sigemptyset(&defaults.sa_mask);
            (void)sigaction(sig, &defaults, NULL);
        }
    }
    /* A plain fork by system call: the library's fork would run the caller's
     * fork handlers. */
    long pid = syscall(SYS_clone, (unsigned long)SIGCHLD, NULL, NULL, NULL, NULL);
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        (void)sigprocmask(SIG_SETMASK, &none, NULL);
        execve(path, argv, environ);
        kc_send_report(reportFd, 0, errno);
        _exit(127);
    }
    if (pid < 0) {
        kc_send_report(reportFd, 0, errno);
        _exit(1);
    }
    int status = 0;
    long waited;
    do {
        waited = waitpid((pid_t)pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) {
        kc_send_report(reportFd, 0, errno);
        _exit(1);
    }
    kc_send_report(reportFd, 1, status);
    _exit(0);
}

/* Waits for the waiter's end, so that no zombie stays behind. */
static void kc_reap_waiter(pid_t pid, int pidfd)
{
    siginfo_t info;
    int rc;
    do {
        memset(&info, 0, sizeof(info));
        rc = pidfd >= 0 ? waitid((idtype_t)P_PIDFD, (id_t)pidfd, &info, WEXITED | __WALL)
                        : waitid(P_PID, (id_t)pid, &info, WEXITED | __WALL);
    } while (rc != 0 && errno == EINTR);
}

int HLIBCExecl(const char *path, int option, ...)
{
    (void)option;
    if (path == NULL || path[0] == '\0') {
        KC_FAIL(HLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const char *argv[KC_MAX_EXEC_ARGS + 2];
    argv[0] = path;
    int argc = 1;
    va_list ap;
    va_start(ap, option);
    for (;;) {
        const char *arg = va_arg(ap, const char *);
        if (arg == NULL) {
            break;
        }
        if (argc > KC_MAX_EXEC_ARGS) {
            va_end(ap);
            KC_FAIL(HLIBC_ERR_BAD_PARAMETER);
            return -1;
        }
        argv[argc++] = arg;
    }
    va_end(ap);
    argv[argc] = NULL;

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        KC_FAIL(HLIBC_ERR_EXEC);
        return -1;
    }
    /* No handler of the caller may run in the waiter or the program before
     * they have set the defaults. */
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    int pidfd = -1;
    pid_t pid = kc_clone_quiet(&pidfd);
    if (pid == 0) {
        kc_run_and_wait(path, (char *const *)argv, report[1]);
    }
    pthread_sigmask(SIG_SETMASK, &saved, NULL);
    (void)close(report[1]);
    if (pid < 0) {
        (void)close(report[0]);
        KC_FAIL(HLIBC_ERR_EXEC);
        return -1;
    }

    /* The first report decides; the pipe ends when the waiter does. */
    struct kc_run_report outcome = {0, 0};
    size_t got = 0;
    while (got < sizeof(outcome)) {
        ssize_t n = read(report[0], (char *)&outcome + got, sizeof(outcome) - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += (size_t)n;
    }
    (void)close(report[0]);
    kc_reap_waiter(pid, pidfd);
    kc_close(pidfd);

    if (got != sizeof(outcome) || !outcome.started) {
        KC_FAIL(HLIBC_ERR_EXEC);
        return -1;
    }
    if (WIFEXITED(outcome.value)) {
        return WEXITSTATUS(outcome.value);
    }
    if (WIFSIGNALED(outcome.value)) {
        return 128 + WTERMSIG(outcome.value);
    }
    KC_FAIL(HLIBC_ERR_EXEC);
    return -1;
}
