// pu_str_array: the one representation of a list of strings. The strings sit one after another,
// each with its NUL, in a byte pool; a pointer list beside it holds one pointer per string into
// the pool. Whenever the pool may have moved, the whole pointer list is rewritten by walking the
// pool from its start, so pointers taken before a change are invalid after it; a caller that
// keeps a string clones it (pu_str_clone). Failed growth marks both parts failed (the pu_array
// failed flag) and leaves the strings as they were before the call. No locking.
#pragma once

#include "util/pu_array.h"
#include "util/pu_types.h"

// The fields are readable: the string count is pu_array_count(&a.list) (a NULL entry added by
// pu_str_array_cat0 counts as one), and a.pool holds the strings' bytes.
typedef struct pu_str_array {
    pu_ptr_array list;    // one char * per string, in order, pointing into pool
    pu_uchar_array pool;  // the strings one after another, each followed by its NUL
} pu_str_array;

void pu_str_array_init(pu_str_array *a);
// Reserves room for at least bytes bytes in the pool (without / with the rounding of appends);
// the pool's data or NULL.
void *pu_str_array_allocate(pu_str_array *a, uint32_t bytes);
void *pu_str_array_allocate_align(pu_str_array *a, uint32_t bytes);
// The pointer list's storage (count entries) for read-only iteration; NULL when nothing was ever
// stored.
char **pu_str_array_get(const pu_str_array *a);
// String index / the last string; NULL when out of range, empty or failed.
const char *pu_str_array_get_pos(const pu_str_array *a, uint32_t index);
const char *pu_str_array_get_end(const pu_str_array *a);
// Index of the first equal string (exact bytes); the count when none.
uint32_t pu_str_array_find(const pu_str_array *a, const char *s);
// Keeps the first count strings (both parts cut); true.
pu_bool pu_str_array_truncate_length(pu_str_array *a, uint32_t count);
// Empties both parts, keeping their storage; true.
pu_bool pu_str_array_truncate(pu_str_array *a);
// Releases both parts; the array can be used again at once.
void pu_str_array_free(pu_str_array *a);

// Appends length bytes as a new string (the NUL is added).
pu_bool pu_str_array_caton(pu_str_array *a, const void *bytes, uint32_t length);
pu_bool pu_str_array_cato(pu_str_array *a, const char *s);
// Appends the first count strings of other (count 0: true at once) / all of them.
pu_bool pu_str_array_catn(pu_str_array *a, const pu_str_array *other, uint32_t count);
pu_bool pu_str_array_cat(pu_str_array *a, const pu_str_array *other);
// Appends a NULL entry to the pointer list only, so that pu_str_array_get ends with NULL; it must
// be the last change before that list is used.
pu_bool pu_str_array_cat0(pu_str_array *a);
// Truncate, then cat / catn.
pu_bool pu_str_array_copy(pu_str_array *a, const pu_str_array *other);
pu_bool pu_str_array_copyn(pu_str_array *a, const pu_str_array *other, uint32_t count);
// Removes string index; an index of -1 (PU_ARRAY_INDEX_NONE) or not below the count marks both
// parts failed and returns false.
pu_bool pu_str_array_remove(pu_str_array *a, uint32_t index);
// Removes the last string; false when empty.
pu_bool pu_str_array_remove_end(pu_str_array *a);
// Inserts before index (index = count appends; above the count: false, no change).
pu_bool pu_str_array_inserton(pu_str_array *a, const void *bytes, uint32_t length, uint32_t index);
pu_bool pu_str_array_inserto(pu_str_array *a, const char *s, uint32_t index);
pu_bool pu_str_array_insertn(pu_str_array *a, const pu_str_array *other, uint32_t count,
                             uint32_t index);
pu_bool pu_str_array_insert(pu_str_array *a, const pu_str_array *other, uint32_t index);
// 0 when both hold the same strings in the same order, else 1.
int pu_str_array_diff(const pu_str_array *a, const pu_str_array *b);
// The same over the first count strings: count 0 gives 0; when both have fewer than count
// strings they are compared whole; when only one has fewer, 1.
int pu_str_array_diffn(const pu_str_array *a, uint32_t count, const pu_str_array *b);
// Comparators over two strings (const char *): pu_str_diff(a, b) / pu_str_diff(b, a).
int pu_str_array_comparator_default(const void *a, const void *b, void *context);
int pu_str_array_comparator_defaultr(const void *a, const void *b, void *context);
