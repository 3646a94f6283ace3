// SPDX-License-Identifier: MIT
// Reading a key=value file whole under its lock, and replacing it by a new file renamed over it, so that a crash
// leaves the old content or the new one.
#include "core_private.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

/* Whole-file open-file-description lock: it is owned by this descriptor, so
 * two threads of one process exclude each other too, and it never interacts
 * with flock(2) locks that callers take on the same file. */
static int kc_lock(int fd, short type) {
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

/* The open never waits (a FIFO at the path would block it until someone
 * writes), and anything but a regular file is refused before it is locked or
 * read. Returns the descriptor; -1 when the open
 * failed (errno set), -2 when the path is not a regular file. */
static int kc_open_regular(const char *path, int flags) {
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

void kc_text_release(struct kc_text *text) {
    kc_free_wiped(text->data, text->cap);
    text->data = NULL;
    text->len = 0;
    text->cap = 0;
}

/* Reads the whole regular file behind fd. Returns 0, or -1 with the error
 * record set. */
static int kc_read_all(int fd, struct kc_text *out) {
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

static int kc_pwrite_all(int fd, const char *data, size_t len, off_t offset) {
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

static int kc_truncate(int fd, size_t len) {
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
static int kc_reserve(int fd, size_t oldLen, size_t newLen) {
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

/* In place, so that the file's inode, mode and owner stay, and in an order
 * that neither a full disk nor a crash between any two steps turns into a
 * torn entry or a removed entry's text left behind: the space of the new
 * content is reserved first (the file stays untouched when it cannot be);
 * then one write puts the new content over the old, padded with newlines to
 * the old length when the content shrinks (readers skip blank lines); then
 * the file is cut to the new length and flushed. */
int kc_file_replace(int fd, size_t oldLen, char *data, size_t newLen) {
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

/* Whether path still names the file behind fd: a change that held the lock
 * before may have put a new file there, whose lock is the one to wait for. */
static int kc_names_file(const char *path, int fd) {
    struct stat held;
    struct stat named;
    return fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

int kc_file_open_read(const char *path, int forChange, int absentOk, struct kc_text *text) {
    int fd = -1;
    for (;;) {
        fd = kc_open_regular(path, forChange ? O_RDWR : O_RDONLY);
        if (fd == -1 && absentOk && (errno == ENOENT || errno == ENOTDIR)) {
            return -2;
        }
        if (fd < 0) {
            KC_FAIL(fd == -2 ? HLIBC_ERR_FILE_IO : HLIBC_ERR_FILE_OPEN);
            return -1;
        }
        if (kc_lock(fd, forChange ? F_WRLCK : F_RDLCK) != 0) {
            kc_close(fd);
            KC_FAIL(HLIBC_ERR_FILE_IO);
            return -1;
        }
        /* A reader of the file that a change has just replaced reads its
         * whole old content; a change must start from the current one. */
        if (!forChange || kc_names_file(path, fd)) {
            break;
        }
        /* Each turn follows a change that completed meanwhile: the wait is
         * the one for the lock, which lasts as long as others change. */
        kc_close(fd);
    }
    if (kc_read_all(fd, text) != 0) {
        kc_close(fd);
        return -1;
    }
    return fd;
}

/* Flushes the directory of path, so that a rename in it lasts. */
static int kc_sync_directory_of(const char *path) {
    const char *slash = strrchr(path, '/');
    char *directory = NULL;
    if (slash == NULL) {
        directory = strdup(".");
    } else if (slash == path) {
        directory = strdup("/");
    } else {
        directory = strndup(path, (size_t)(slash - path));
    }
    if (directory == NULL) {
        return -1;
    }
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    free(directory);
    if (fd < 0) {
        return -1;
    }
    int rc = fsync(fd);
    kc_close(fd);
    return rc;
}

int kc_file_commit(const char *path, int fd, size_t oldLen, char *data, size_t newLen) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        KC_FAIL(HLIBC_ERR_FILE_IO);
        return -1;
    }
    const size_t pathLen = strlen(path);
    char *temporary = malloc(pathLen + 8);
    if (temporary == NULL) {
        KC_FAIL(HLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    memcpy(temporary, path, pathLen);
    memcpy(temporary + pathLen, ".XXXXXX", 8);
    int fresh = mkostemp(temporary, O_CLOEXEC);
    if (fresh < 0) {
        const int error = errno;
        free(temporary);
        /* A caller that may write the file but not create beside it. */
        if (error == EACCES || error == EPERM || error == EROFS) {
            return kc_file_replace(fd, oldLen, data, newLen);
        }
        KC_FAIL(HLIBC_ERR_FILE_IO);
        return -1;
    }
    /* The new file keeps the mode and owner of the old one; where the owner
     * cannot be kept, the old file is changed in place instead. */
    if ((st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(fresh, st.st_uid, st.st_gid) != 0) {
        kc_close(fresh);
        unlink(temporary);
        free(temporary);
        return kc_file_replace(fd, oldLen, data, newLen);
    }
    int rc = -1;
    if (fchmod(fresh, st.st_mode & 07777) == 0 && kc_pwrite_all(fresh, data, newLen, 0) == 0 &&
        fsync(fresh) == 0 && rename(temporary, path) == 0) {
        rc = kc_sync_directory_of(path);
    } else {
        unlink(temporary);
    }
    kc_close(fresh);
    free(temporary);
    if (rc != 0) {
        KC_FAIL(HLIBC_ERR_FILE_IO);
    }
    return rc;
}
