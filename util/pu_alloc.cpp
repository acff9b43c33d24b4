// Process-wide allocator with replaceable handlers, byte routines and checked multiplication.
// The handler slots are plain globals: they are set, if at all, before any thread starts.
#include "util/pu_alloc.h"

#include <stdlib.h>
#include <string.h>

namespace {
// A block goes back through whatever g_free holds when it is released, so a handler swapped in
// while blocks are live must accept blocks from the earlier allocator.
pu_alloc_handler g_alloc = malloc;
pu_free_handler g_free = free;
}  // namespace

void *pu_alloc(size_t size) {
    // malloc(0) may return NULL, which callers would read as a failure, so at least one byte is
    // requested.
    return g_alloc(size == 0 ? 1 : size);
}

void *pu_alloc_zero(size_t size) {
    void *p = pu_alloc(size);
    if (p != nullptr && size > 0) memset(p, 0, size);
    return p;
}

void pu_alloc_free(void *block) {
    if (block != nullptr) g_free(block);
}

void *pu_alloc_re(void *block, size_t old_size, size_t new_size) {
    if (old_size >= new_size) return block;
    // Never resize in place: a fresh block keeps the old one valid when allocation fails.
    void *fresh = pu_alloc(new_size);
    if (fresh == nullptr) return nullptr;
    // A NULL block with old_size 0 turns the call into a plain allocation. Bytes from old_size up
    // to new_size stay uninitialised.
    if (block != nullptr && old_size > 0) memcpy(fresh, block, old_size);
    pu_alloc_free(block);
    return fresh;
}

void pu_alloc_set_alloc_handler(pu_alloc_handler handler) {
    g_alloc = handler ? handler : malloc;
}

void pu_alloc_set_free_handler(pu_free_handler handler) {
    g_free = handler ? handler : free;
}

template <typename T>
static pu_bool checked_mult(T a, T b, T *out) {
    T r;
    // The builtin tests the exact product against T, so integer promotion cannot hide an overflow:
    // 200 * 200 as int16_t is 40000, above 32767, and yields false.
    if (__builtin_mul_overflow(a, b, &r)) return false;
    *out = r;
    return true;
}

pu_bool pu_int16_mult(int16_t a, int16_t b, int16_t *out) {
    return checked_mult(a, b, out);
}
pu_bool pu_uint16_mult(uint16_t a, uint16_t b, uint16_t *out) {
    return checked_mult(a, b, out);
}
pu_bool pu_int32_mult(int32_t a, int32_t b, int32_t *out) {
    return checked_mult(a, b, out);
}
pu_bool pu_uint32_mult(uint32_t a, uint32_t b, uint32_t *out) {
    return checked_mult(a, b, out);
}
pu_bool pu_uint64_mult(uint64_t a, uint64_t b, uint64_t *out) {
    return checked_mult(a, b, out);
}
pu_bool pu_int64_mult(int64_t a, int64_t b, int64_t *out) {
    return checked_mult(a, b, out);
}

size_t pu_byte_copy(void *dst, size_t length, const void *src) {
    if (dst != src && length > 0) memmove(dst, src, length);
    return length;
}

int pu_byte_diff(const void *a, size_t length, const void *b) {
    // memcmp wants valid pointers even for length 0; the test lets empty buffers be NULL.
    return length == 0 ? 0 : memcmp(a, b, length);
}

void pu_byte_zero(void *block, size_t length) {
    if (length > 0) memset(block, 0, length);
}

size_t pu_byte_find(const void *data, size_t data_length, const void *pattern,
                    size_t pattern_length) {
    if (data_length == 0 || pattern_length == 0) return 0;
    if (pattern_length > data_length) return data_length;
    const auto *d = static_cast<const unsigned char *>(data);
    const auto *p = static_cast<const unsigned char *>(pattern);
    // The last start tried still leaves room for the whole pattern: with 5 data bytes and a
    // pattern of 3, i stops at 2.
    for (size_t i = 0; i + pattern_length <= data_length; ++i) {
        if (d[i] == p[0] && memcmp(d + i, p, pattern_length) == 0) return i;
    }
    return data_length;
}
