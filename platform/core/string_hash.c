// SPDX-License-Identifier: MIT
// The string hash: text names to text values in insertion order, with an open-addressing index in the same block.
#include "core_private.h"

#include <stdint.h>

// Maps text names to text values and remembers the order in which names were first set. Lookups
// hash the name, walk the index to a slot and follow the entry number there; an insert appends an
// entry and then links it into the index. The table owns private copies of both texts. A full
// table is rebuilt in a larger block, so setting a value can replace the caller's pointer.
// Enumeration copies the names into a string list, which the caller then owns.
struct kc_hash_entry {
    char *name;
    char *value;
};

/* One block: the entries in insertion order, then an open-addressing index
 * of slotCount ints (entry number or -1), slotCount a power of two at least
 * twice the capacity so that a probe always ends. */
struct SzHash {
    // Also fixes where the index begins, so it must not change once the block is laid out.
    int capacity;
    int count;
    size_t slotCount;
    struct kc_hash_entry entries[];
};

// The index starts right behind the last possible entry, at capacity and not at count, so
// appending entries never moves it.
static int *kc_hash_slots(SzHash *hash) { return (int *)(void *)&hash->entries[hash->capacity]; }

static const int *kc_hash_slots_const(const SzHash *hash) {
    return (const int *)(const void *)&hash->entries[hash->capacity];
}

// Bytes are read as unsigned, so the result does not depend on the signedness of char; the
// multiplication wraps at 32 bits.
static uint32_t kc_hash_text(const char *text) {
    uint32_t h = 2166136261u;
    for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
        h = (h ^ *p) * 16777619u;
    }
    return h;
}

static SzHash *kc_hash_new(int capacity) {
    if (capacity < 1) {
        capacity = 1;
    }
    if (capacity > KC_MAX_ITEMS) {
        KC_FAIL(HLIBC_ERR_OUT_OF_MEMORY);
        return NULL;
    }
    size_t slots = 2;
    // Capacity 3 needs at least 6 slots, so this goes 2, 4, 8 and stops at 8.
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
static size_t kc_hash_probe(const SzHash *hash, const char *name) {
    const int *index = kc_hash_slots_const(hash);
    // Works as a modulo because slotCount is a power of two: with 8 slots the mask is 7, and a
    // probe at slot 7 wraps to 0.
    size_t mask = hash->slotCount - 1;
    size_t slot = kc_hash_text(name) & mask;
    while (index[slot] >= 0 && strcmp(hash->entries[index[slot]].name, name) != 0) {
        slot = (slot + 1) & mask;
    }
    return slot;
}

// The entry's name must already be stored, since the probe reads it to find the slot.
static void kc_hash_link(SzHash *hash, int entry) {
    kc_hash_slots(hash)[kc_hash_probe(hash, hash->entries[entry].name)] = entry;
}

/* Values may be secrets (a key among a request's parameters, say). */
static void kc_free_value(char *value) {
    if (value != NULL) {
        kc_free_wiped(value, strlen(value) + 1);
    }
}

static char *kc_strdup(const char *text) {
    char *copy = strdup(text);
    if (copy == NULL) {
        KC_FAIL(HLIBC_ERR_OUT_OF_MEMORY);
    }
    return copy;
}

SzHash *HLIBCSzHashAlloc(int size) { return kc_hash_new(size); }

int HLIBCSzHashSetValue(SzHash **hash, const char *name, const char *value) {
    if (hash == NULL || *hash == NULL || name == NULL || value == NULL) {
        KC_FAIL(HLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    SzHash *h = *hash;
    // Holds the entry number, or -1 for a new name.
    int existing = kc_hash_slots_const(h)[kc_hash_probe(h, name)];
    // Copied before the old value is freed, so value may point at the text this entry holds now.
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
        // Moves the text pointers to the new block; the texts themselves stay put, so only the old
        // block is freed below.
        memcpy(grown->entries, h->entries, (size_t)h->count * sizeof(h->entries[0]));
        grown->count = h->count;
        // The old index can't be copied: slots depend on the mask, which changed with slotCount.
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

const char *HLIBCSzHashGetValue(const SzHash *hash, const char *name) {
    if (hash == NULL || name == NULL) {
        KC_FAIL(HLIBC_ERR_BAD_PARAMETER);
        return NULL;
    }
    // An absent name gives NULL without touching the error record. A returned text belongs to the
    // hash and lasts until that name is set again or the hash is freed.
    int entry = kc_hash_slots_const(hash)[kc_hash_probe(hash, name)];
    return entry >= 0 ? hash->entries[entry].value : NULL;
}

int HLIBCSzHashEnumKey(const SzHash *hash, SzList **list) {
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
    // May move a caller's list and update *list; a list allocated above already has the room.
    if (kc_list_reserve(list, hash->count) != 0) {
        return -1;
    }
    char **items = kc_list_items(*list);
    const int base = (*list)->count;
    for (int i = 0; i < hash->count; i++) {
        items[base + i] = kc_strdup(hash->entries[i].name);
        if (items[base + i] == NULL) {
            // Failure at i = 2 frees copies 1 and 0. The list's count is raised only after the
            // loop, so a caller's list keeps its earlier items and kc_list_free won't free these
            // copies twice.
            while (i-- > 0) {
                free(items[base + i]);
            }
            if (allocated) {
                kc_list_free(*list);
                *list = NULL;
            }
            return -1;
        }
    }
    (*list)->count = base + hash->count;
    return hash->count;
}

void HLIBCSzHashFree(SzHash *hash) {
    if (hash == NULL) {
        return;
    }
    for (int i = 0; i < hash->count; i++) {
        free(hash->entries[i].name);
        kc_free_value(hash->entries[i].value);
    }
    free(hash);
}
