// Process-wide allocator with replaceable handlers, raw byte routines and overflow-checked
// multiplication. Every allocation of the system goes through pu_alloc so that tests can
// inject failures by swapping the handlers (set them before any thread starts).
#pragma once

#include "util/pu_types.h"

typedef void *(*pu_alloc_handler)(size_t size);
typedef void (*pu_free_handler)(void *block);

// Allocates size bytes (one byte when size is 0); NULL on failure.
void *pu_alloc(size_t size);
// pu_alloc, then the whole block zeroed.
void *pu_alloc_zero(size_t size);
// Releases a block; NULL is ignored.
void pu_alloc_free(void *block);
// Grows only: returns block untouched when old_size >= new_size; else a new block with the
// old bytes copied and the old block released. On failure NULL, and block stays valid.
void *pu_alloc_re(void *block, size_t old_size, size_t new_size);
// Replace the handlers; NULL restores the platform's malloc / free.
void pu_alloc_set_alloc_handler(pu_alloc_handler handler);
void pu_alloc_set_free_handler(pu_free_handler handler);

// Checked multiplication: out is written only when the exact product fits the type.
pu_bool pu_int16_mult(int16_t a, int16_t b, int16_t *out);
pu_bool pu_uint16_mult(uint16_t a, uint16_t b, uint16_t *out);
pu_bool pu_int32_mult(int32_t a, int32_t b, int32_t *out);
pu_bool pu_uint32_mult(uint32_t a, uint32_t b, uint32_t *out);
pu_bool pu_uint64_mult(uint64_t a, uint64_t b, uint64_t *out);
pu_bool pu_int64_mult(int64_t a, int64_t b, int64_t *out);

// Byte routines; none looks at NUL bytes.
// Copies (or moves, when the ranges overlap) length bytes; returns length.
size_t pu_byte_copy(void *dst, size_t length, const void *src);
// Three-way comparison of length bytes as unsigned values.
int pu_byte_diff(const void *a, size_t length, const void *b);
void pu_byte_zero(void *block, size_t length);
// Offset of the first complete occurrence of pattern in data; data_length when none;
// 0 for empty data or an empty pattern.
size_t pu_byte_find(const void *data, size_t data_length, const void *pattern,
                    size_t pattern_length);
