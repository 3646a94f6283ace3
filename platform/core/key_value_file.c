// SPDX-License-Identifier: MIT
// Key=value files: reading an entry, setting one and removing one, over one scanner of their lines.
#include "core_private.h"

/* A name can never hold '=' (it ends the name) nor a line break. */
static int kc_valid_key(const char *key) { return key != NULL && key[0] != '\0' && strpbrk(key, "=\r\n") == NULL; }

/* One line of a key=value text. */
struct kc_line {
    const char *start;
    size_t len;  /* without its "\n" or "\r\n" ending */
    size_t full; /* with it */
};

/* The line of text[0..len) that starts at *pos, which moves past it; 0 at
 * the end of the text. */
static int kc_next_line(const char *text, size_t len, size_t *pos, struct kc_line *line) {
    if (*pos >= len) {
        return 0;
    }
    const char *start = text + *pos;
    const size_t left = len - *pos;
    const char *nl = memchr(start, '\n', left);
    size_t body = nl != NULL ? (size_t)(nl - start) : left;
    line->start = start;
    line->full = nl != NULL ? body + 1 : left;
    if (body > 0 && start[body - 1] == '\r') {
        body--;
    }
    line->len = body;
    *pos += line->full;
    return 1;
}

/* The line is the entry of the key: "key=" starts it. */
static int kc_line_names(const struct kc_line *line, const char *key, size_t keyLen) {
    return line->len > keyLen && line->start[keyLen] == '=' && memcmp(line->start, key, keyLen) == 0;
}

/* The length of text without the blank lines at its end (the padding that an
 * interrupted change leaves): a change does not carry them over. */
static size_t kc_content_end(const char *text, size_t len) {
    while (len > 0 && text[len - 1] == '\n' && (len == 1 || text[len - 2] == '\n')) {
        len--;
    }
    return len;
}

int HLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags) {
    (void)flags;
    if (path == NULL || !kc_valid_key(key) || buf == NULL || size <= 0) {
        KC_FAIL(HLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    struct kc_text file;
    int fd = kc_file_open_read(path, 0, 0, &file);
    if (fd < 0) {
        return -1;
    }
    kc_close(fd);

    const size_t keyLen = strlen(key);
    int found = 0;
    size_t pos = 0;
    struct kc_line line;
    while (!found && kc_next_line(file.data, file.len, &pos, &line)) {
        if (kc_line_names(&line, key, keyLen)) {
            const char *value = line.start + keyLen + 1;
            size_t valueLen = line.len - keyLen - 1;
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
        }
    }
    kc_text_release(&file);
    return found;
}

/* A line format takes the name, then the value: it must start with "%s=",
 * hold exactly one more "%s", may hold "%%", and nothing else that consumes
 * an argument or breaks the line (a trailing "\n" is allowed and added when
 * missing). */
static int kc_valid_line_format(const char *format) {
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
static size_t kc_format_line(char *out, const char *format, const char *key, const char *value) {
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

int HLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *lineFormat) {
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
    int fd = kc_file_open_read(path, 1, 0, &file);
    if (fd < 0) {
        return -1;
    }
    int result = -1;
    /* Old content, one separating newline, the entry; at least the old
     * length, for the padding. */
    const size_t outSize = file.len + 1 + entryLen;
    char *out = malloc(outSize);
    if (out == NULL) {
        KC_FAIL(HLIBC_ERR_OUT_OF_MEMORY);
        goto done;
    }

    const size_t keyLen = strlen(key);
    size_t outLen = 0;
    int written = 0;
    const size_t contentLen = kc_content_end(file.data, file.len);
    size_t pos = 0;
    struct kc_line line;
    while (kc_next_line(file.data, contentLen, &pos, &line)) {
        if (!kc_line_names(&line, key, keyLen)) {
            memcpy(out + outLen, line.start, line.full);
            outLen += line.full;
        } else if (!written) {
            outLen += kc_format_line(out + outLen, lineFormat, key, value);
            written = 1;
        }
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
    if (kc_file_commit(path, fd, file.len, out, outLen) == 0) {
        result = 0;
    }

done:
    kc_free_wiped(out, outSize);
    kc_text_release(&file);
    kc_close(fd);
    return result;
}

int HLIBCFileRemoveKey(const char *path, const char *key) {
    if (path == NULL || !kc_valid_key(key)) {
        KC_FAIL(HLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    struct kc_text file;
    int fd = kc_file_open_read(path, 1, 1, &file);
    if (fd == -2) {
        return 0;
    }
    if (fd < 0) {
        return -1;
    }

    /* Compacting in place: the kept bytes never overtake the read position. */
    const size_t keyLen = strlen(key);
    size_t outLen = 0;
    int removed = 0;
    const size_t contentLen = kc_content_end(file.data, file.len);
    size_t pos = 0;
    struct kc_line line;
    while (kc_next_line(file.data, contentLen, &pos, &line)) {
        if (kc_line_names(&line, key, keyLen)) {
            removed = 1;
        } else {
            memmove(file.data + outLen, line.start, line.full);
            outLen += line.full;
        }
    }
    int result = 0;
    if (removed && kc_file_commit(path, fd, file.len, file.data, outLen) != 0) {
        result = -1;
    }
    kc_text_release(&file);
    kc_close(fd);
    return result;
}
