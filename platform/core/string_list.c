// SPDX-License-Identifier: MIT
// The string list: a count that callers read directly and the item texts, in one growing block.
#include "core_private.h"

/* The public header and the item pointers share one block. */
struct kc_list {
    // Must stay the first member: kc_list_of turns a pointer to it back into the block.
    SzList pub;
    char *items[];
};

static struct kc_list *kc_list_of(SzList *list) { return (struct kc_list *)(void *)list; }

SzList *kc_list_new(int capacity) {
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

void kc_list_free(SzList *list) {
    if (list == NULL) {
        return;
    }
    struct kc_list *block = kc_list_of(list);
    // Stops at capacity too, so a count larger than the block can't lead past its end.
    for (int i = 0; i < list->count && i < list->capacity; i++) {
        free(block->items[i]);
    }
    free(block);
}

// Changes only the room, not the count; the caller fills the items and then raises it. On failure
// *list is left as it was.
int kc_list_reserve(SzList **list, int extra) {
    SzList *old = *list;
    // Subtracting from the limit avoids the int overflow that count + extra could hit.
    if (extra > KC_MAX_ITEMS - old->count) {
        KC_FAIL(HLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    int needed = old->count + extra;
    if (needed <= old->capacity) {
        return 0;
    }
    int capacity = old->capacity > KC_MAX_ITEMS / 2 ? KC_MAX_ITEMS : old->capacity * 2;
    // Capacity 4, count 3 and extra 6 need 9; doubling gives only 8, so 9 is taken.
    if (capacity < needed) {
        capacity = needed;
    }
    SzList *grown = kc_list_new(capacity);
    if (grown == NULL) {
        return -1;
    }
    memcpy(kc_list_of(grown)->items, kc_list_of(old)->items, (size_t)old->count * sizeof(char *));
    grown->count = old->count;
    // Frees the block alone, as the texts now belong to grown.
    free(kc_list_of(old));
    *list = grown;
    return 0;
}

// The array moves with the block, so fetch it again after kc_list_reserve.
char **kc_list_items(SzList *list) { return kc_list_of(list)->items; }

SzList *HLIBCSzListAlloc(int size) { return kc_list_new(size); }

// The text stays owned by the list. A bad index gives NULL without setting the error record.
const char *HLIBCSzListGet(const SzList *list, int index) {
    if (list == NULL || index < 0 || index >= list->count || index >= list->capacity) {
        return NULL;
    }
    return ((const struct kc_list *)(const void *)list)->items[index];
}

void HLIBCSzListFree(SzList *list) { kc_list_free(list); }
