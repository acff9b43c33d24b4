// pu_array: the growable array of fixed-size elements on which every list, string builder
// and buffer is built, and its typed facades. Growth is geometric (one eighth) and appends
// round up to 128-byte steps; a failed allocation sets a sticky failed flag so that a long
// run of appends can be checked once at the end. Arrays do not lock.
#pragma once

#include "util/pu_alloc.h"

// Fields are read directly by other modules (data, used, elem_size).
typedef struct pu_array {
    void *data;          // start of storage; NULL until the first growth
    uint32_t elem_size;  // bytes per element; fixed at init
    uint32_t capacity;   // bytes of storage owned
    uint32_t used;       // bytes in use (a multiple of elem_size)
    uint8_t failed;      // sticky failure flag; cleared only by pu_array_free
} pu_array;

// Typed arrays are plain pu_arrays initialised with the matching element size.
typedef pu_array pu_uchar_array;   // 1 byte: byte buffer and string builder
typedef pu_array pu_ptr_array;     // sizeof(void *)
typedef pu_array pu_uint32_array;  // 4 bytes, unsigned
typedef pu_array pu_int_array;     // 4 bytes, signed
typedef pu_array pu_uint64_array;  // 8 bytes, unsigned

// Comparator: (a, b, context) -> negative, 0, positive. In searches a is the key.
typedef int (*pu_array_comparator)(const void *a, const void *b, void *context);

#define PU_ARRAY_INDEX_NONE UINT32_MAX

void pu_array_init(pu_array *a, uint32_t elem_size);
void pu_uchar_array_init(pu_uchar_array *a);
void pu_ptr_array_init(pu_ptr_array *a);
void pu_uint32_array_init(pu_uint32_array *a);
void pu_int_array_init(pu_int_array *a);
void pu_uint64_array_init(pu_uint64_array *a);

void *pu_array_allocate(pu_array *a, uint32_t count);
void *pu_array_allocate_align(pu_array *a, uint32_t count);
void *pu_array_allocate_impl(pu_array *a, uint32_t unit_size, uint32_t unit_count, pu_bool round);
void *pu_array_get_pos(const pu_array *a, uint32_t index);
void *pu_array_get_end(const pu_array *a);
uint32_t pu_array_bytes(const pu_array *a);
// Element count (used / elem_size); 0 for a failed array.
uint32_t pu_array_count(const pu_array *a);
pu_bool pu_array_unallocated(const pu_array *a);
pu_bool pu_array_equal(const pu_array *a, const pu_array *b);
void pu_array_fail(pu_array *a);
pu_bool pu_array_truncate_length(pu_array *a, uint32_t count);
pu_bool pu_array_truncate(pu_array *a);
void pu_array_free(pu_array *a);
pu_bool pu_array_catn(pu_array *a, const void *src, uint32_t count);
pu_bool pu_array_cat(pu_array *a, const pu_array *other);
pu_bool pu_array_insertn(pu_array *a, const void *src, uint32_t count, uint32_t index);
pu_bool pu_array_insert(pu_array *a, const pu_array *other, uint32_t index);
pu_bool pu_array_remove(pu_array *a, uint32_t index);
pu_bool pu_array_remove_end(pu_array *a);
pu_bool pu_array_seto(pu_array *a, const void *src, uint32_t index);
uint32_t pu_array_find(const pu_array *a, const void *key);
uint32_t pu_array_find2(const pu_array *a, const void *key, pu_array_comparator cmp, void *context);
uint32_t pu_array_find_in_sort(const pu_array *a, const void *key, pu_array_comparator cmp,
                               void *context);
// Binary search position: index of an equal element (found) or the insertion point.
uint32_t pu_array_search_position(const pu_array *a, const void *key, pu_array_comparator cmp,
                                  void *context, pu_bool *found);
pu_bool pu_array_inserto_in_sort(pu_array *a, const void *key, pu_array_comparator cmp,
                                 void *context);
pu_bool pu_array_sort(pu_array *a, pu_array_comparator cmp, void *context);
int pu_array_comparator_default(const void *a, const void *b, void *context);
int pu_array_comparator_defaultr(const void *a, const void *b, void *context);

// Bytes.
uint8_t pu_uchar_array_get_pos(const pu_uchar_array *a, uint32_t index);
uint8_t pu_uchar_array_get_end(const pu_uchar_array *a);
uint32_t pu_uchar_array_find(const pu_uchar_array *a, uint8_t byte);
pu_bool pu_uchar_array_equals(const pu_uchar_array *a, const char *s);
pu_bool pu_uchar_array_cats(pu_uchar_array *a, const char *s);
pu_bool pu_uchar_array_cats0(pu_uchar_array *a, const char *s);
pu_bool pu_uchar_array_cato(pu_uchar_array *a, uint8_t byte);
pu_bool pu_uchar_array_cat0(pu_uchar_array *a);
pu_bool pu_uchar_array_catn0(pu_uchar_array *a, const void *src, uint32_t n);
pu_bool pu_uchar_array_copy(pu_uchar_array *a, const pu_uchar_array *other);
pu_bool pu_uchar_array_copyn(pu_uchar_array *a, const void *src, uint32_t n);
pu_bool pu_uchar_array_copyn0(pu_uchar_array *a, const void *src, uint32_t n);
pu_bool pu_uchar_array_copys(pu_uchar_array *a, const char *s);
pu_bool pu_uchar_array_copys0(pu_uchar_array *a, const char *s);
pu_bool pu_uchar_array_remove0(pu_uchar_array *a);
pu_bool pu_uchar_array_insert0(pu_uchar_array *a, uint32_t index);
// The bytes as a C string; only meaningful after a terminating NUL was appended.
static inline const char *pu_uchar_array_str(const pu_uchar_array *a) {
    return a->data ? static_cast<const char *>(a->data) : "";
}

// Pointers.
pu_bool pu_ptr_array_cato(pu_ptr_array *a, const void *p);
pu_bool pu_ptr_array_cat0(pu_ptr_array *a);
void *pu_ptr_array_get_pos(const pu_ptr_array *a, uint32_t index);
void *pu_ptr_array_get_end(const pu_ptr_array *a);
uint32_t pu_ptr_array_find(const pu_ptr_array *a, const void *p);
uint32_t pu_ptr_array_find2(const pu_ptr_array *a, const void *key, pu_array_comparator fn,
                            void *context);
pu_bool pu_ptr_array_inserto(pu_ptr_array *a, const void *p, uint32_t index);
pu_bool pu_ptr_array_sort2(pu_ptr_array *a, pu_array_comparator fn, void *context);
uint32_t pu_ptr_array_find_in_sort(const pu_ptr_array *a, const void *p);
uint32_t pu_ptr_array_find_in_sortr(const pu_ptr_array *a, const void *p);
uint32_t pu_ptr_array_find_in_sort2(const pu_ptr_array *a, const void *key, pu_array_comparator fn,
                                    void *context);
pu_bool pu_ptr_array_inserto_in_sort2(pu_ptr_array *a, const void *p, pu_array_comparator fn,
                                      void *context);

// 32-bit unsigned values.
uint32_t pu_uint32_array_get_pos(const pu_uint32_array *a, uint32_t index);
uint32_t pu_uint32_array_get_end(const pu_uint32_array *a);
int pu_uint32_array_comparator_default(const void *a, const void *b, void *context);
int pu_uint32_array_comparator_defaultr(const void *a, const void *b, void *context);
pu_bool pu_uint32_array_copy(pu_uint32_array *a, const pu_uint32_array *other);
pu_bool pu_uint32_array_copyn(pu_uint32_array *a, const uint32_t *src, uint32_t n);

// 64-bit unsigned values.
uint64_t pu_uint64_array_get(const pu_uint64_array *a, uint32_t index);
uint64_t pu_uint64_array_get_last(const pu_uint64_array *a);
int pu_uint64_array_comparator_default(const void *a, const void *b, void *context);
int pu_uint64_array_comparator_defaultr(const void *a, const void *b, void *context);

// 32-bit signed values.
int32_t pu_int_array_get(const pu_int_array *a, uint32_t index);
int32_t pu_int_array_get_last(const pu_int_array *a);

#ifdef __cplusplus
// A byte array that lives for a scope: initialised on construction, freed on exit.
class pu_uchar_buffer {
public:
    pu_uchar_buffer() { pu_uchar_array_init(&a_); }
    ~pu_uchar_buffer() { pu_array_free(&a_); }
    pu_uchar_buffer(const pu_uchar_buffer &) = delete;
    pu_uchar_buffer &operator=(const pu_uchar_buffer &) = delete;
    pu_uchar_array *get() { return &a_; }
    const char *str() const { return pu_uchar_array_str(&a_); }

private:
    pu_uchar_array a_;
};
#endif
