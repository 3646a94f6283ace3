/* SPDX-License-Identifier: MIT */
/* Core operations of the appliance platform: key=value files, string hash and
 * list, the per-thread error record, text trimming and process execution. */
#ifndef KOVA_PLATFORM_KOVACORE_H
#define KOVA_PLATFORM_KOVACORE_H

#ifdef __cplusplus
extern "C" {
#endif

/* A hash of text names to text values. Opaque; enumerates in insertion order.
 * Operations that add to it may replace the handle. */
#ifndef KOVA_SZHASH_DECLARED
#define KOVA_SZHASH_DECLARED
typedef struct SzHash SzHash;
#endif

/* A list of texts. Callers may read `count` directly; everything else about
 * the list is private to the platform. Operations that add to it may replace
 * the handle. */
typedef struct SzList {
    int capacity; /* items the current block holds */
    int count;    /* items in the list */
} SzList;

/* Key=value files: lines `name=value` or `name="value"`.
 * Get: > 0 the value (quotes the writer added removed) is in buf, NUL-terminated,
 *      also when it is empty; 0 the key is absent; < 0 failure (error record set).
 * Set: writes the entry with lineFormat ("%s=\"%s\"\n" style: name, value),
 *      replacing an earlier one and keeping the other lines, the file's inode,
 *      mode and owner; >= 0 success, < 0 failure (error record set).
 * Remove: 0 the entry is gone (also when the file or the key was absent);
 *      -1 failure (error record set).
 * Anything but a regular file at path fails at once (error record set). A
 * change that the disk cannot hold fails with the file untouched; blank lines
 * are skipped, and a change drops those at the end of the file. */
int HLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags);
int HLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *lineFormat);
int HLIBCFileRemoveKey(const char *path, const char *key);

/* String hash. Alloc returns NULL on failure; SetValue stores a copy (0 on
 * success, -1 on failure) and may replace *hash; GetValue returns text owned by
 * the hash or NULL; EnumKey appends every name to *list (which it may replace)
 * and returns the number of names, <= 0 on failure; Free accepts NULL. */
SzHash *HLIBCSzHashAlloc(int size);
int HLIBCSzHashSetValue(SzHash **hash, const char *name, const char *value);
const char *HLIBCSzHashGetValue(const SzHash *hash, const char *name);
int HLIBCSzHashEnumKey(const SzHash *hash, SzList **list);
void HLIBCSzHashFree(SzHash *hash);

/* String list. Alloc returns NULL on failure; Get returns the item text owned
 * by the list, or NULL for an index out of range; Free accepts NULL. */
SzList *HLIBCSzListAlloc(int size);
const char *HLIBCSzListGet(const SzList *list, int index);
void HLIBCSzListFree(SzList *list);

/* The calling thread's last error record. */
int HLIBCErrGet(void);
const char *HLIBCErrorGetFile(void);
int HLIBCErrorGetLine(void);
void HLIBCErrSetEx(int code, const char *file, int line);

/* Removes white space around text in place; returns the new length, or -1
 * for NULL. flags 0 trims both ends. The bytes from the new end up to the old
 * one are zeroed. */
int HLIBCStrTrimSpace(char *text, int flags);

/* Runs the program at path (no shell) with the arguments that follow, closed
 * by NULL, and waits for it. option is accepted for compatibility (187 runs it
 * in the foreground). Returns -1 when the program could not be run, else its
 * exit status (128 + signal number when a signal ended it), whatever the
 * caller's SIGCHLD setting, which it leaves alone; -1 also when the process
 * that waits for the program was killed. The program gets the calling
 * thread's ids, standard input, output and error only, no blocked signal, and
 * the default action for SIGPIPE, SIGCHLD and every signal the caller
 * handles. The cost of a start does not grow with the caller's memory. */
int HLIBCExecl(const char *path, int option, ...);

/* Error codes the core operations record. */
#define HLIBC_ERR_NONE 0x0000
#define HLIBC_ERR_BAD_PARAMETER 0x0D00
#define HLIBC_ERR_OUT_OF_MEMORY 0x0200
#define HLIBC_ERR_FILE_OPEN 0x0400
#define HLIBC_ERR_FILE_IO 0x0500
#define HLIBC_ERR_VALUE_FORMAT 0x0600
#define HLIBC_ERR_NOT_FOUND 0x0700
#define HLIBC_ERR_EXEC 0x0800

#ifdef __cplusplus
}
#endif

#endif /* KOVA_PLATFORM_KOVACORE_H */
