// pu_ucs4: the string library for text held as 32-bit code points (UCS-4), for code that must
// count, compare or cut text by characters rather than bytes. Every function mirrors the byte
// function of the same suffix in util/pu_str.h (or util/pu_array.h for the array functions) with
// one code point where that one has one byte.
//
// Conventions of this header:
// - A UCS-4 string is a sequence of uint32_t code points ended by the value 0; lengths and
//   indexes count code points.
// - A pu_ucs4_array (util/pu_str.h) is a pu_array of element size 4; initialise it with
//   pu_array_init(a, 4) or pu_uint32_array_init.
// - Code points are never narrowed to bytes: case rules fold only U+0041..U+005A and
//   U+0061..U+007A, and only U+0030..U+0039 (with U+0041..U+0046 and U+0061..U+0066 for
//   hexadecimal) are digits.
// - Comparisons return the difference of the first differing code points when it fits an int and
//   INT_MAX / INT_MIN otherwise, so the sign is right for every pair of 32-bit values.
// - Formatting writes one code point per character, never a terminator, and with a NULL buffer
//   only returns the count. Scanning skips no white space, returns the code points consumed, and
//   fails (0 consumed, value 0) on a number that does not fit the out type.
// - A UCS-4 list is a NULL-terminated array of strings, each block from pu_alloc.
#pragma once

#include "util/pu_array.h"
#include "util/pu_str.h"
#include "util/pu_types.h"

// Array access: the code point at index / the last one (0 when out of range, empty or failed);
// the index of the first element equal to cp (the count when none); true when the elements are
// exactly the code points of s before its 0 (a stored terminating 0 makes the result false).
uint32_t pu_ucs4_array_get_pos(const pu_ucs4_array *a, uint32_t index);
uint32_t pu_ucs4_array_get_end(const pu_ucs4_array *a);
uint32_t pu_ucs4_array_find(const pu_ucs4_array *a, uint32_t cp);
pu_bool pu_ucs4_array_equals(const pu_ucs4_array *a, const uint32_t *s);

// Array appends. The source may lie inside the array itself; a failed array refuses them.
// s without / with its terminating 0.
pu_bool pu_ucs4_array_cats(pu_ucs4_array *a, const uint32_t *s);
pu_bool pu_ucs4_array_cats0(pu_ucs4_array *a, const uint32_t *s);
// One code point / one 0.
pu_bool pu_ucs4_array_cato(pu_ucs4_array *a, uint32_t cp);
pu_bool pu_ucs4_array_cat0(pu_ucs4_array *a);
// n code points, then, only when that succeeded, one 0.
pu_bool pu_ucs4_array_catn0(pu_ucs4_array *a, const uint32_t *src, uint32_t n);
// Removes the last element when it is 0; false when it is not or the array is empty.
pu_bool pu_ucs4_array_remove0(pu_ucs4_array *a);
// Inserts one 0 before index; false when index exceeds the count.
pu_bool pu_ucs4_array_insert0(pu_ucs4_array *a, uint32_t index);

// Copying and cloning. The destination must be large enough; only pu_ucs4_clone allocates.
// Copies src with its 0; returns its length / the code points written including the 0.
size_t pu_ucs4_copy(uint32_t *dst, const uint32_t *src);
size_t pu_ucs4_copy0(uint32_t *dst, const uint32_t *src);
// Copies until a 0 was copied or n code points were; returns the code points before the 0, or n
// when no 0 was met (dst is then not terminated).
size_t pu_ucs4_copyn(uint32_t *dst, size_t n, const uint32_t *src);
// pu_ucs4_copyn, then a 0 at the returned position (dst needs n + 1 code points); count + 1.
size_t pu_ucs4_copyn0(uint32_t *dst, size_t n, const uint32_t *src);
// *out = a pu_alloc copy of src (the caller frees it with pu_alloc_free); a NULL src gives a NULL
// copy and success. False only when allocation fails (then *out is NULL).
pu_bool pu_ucs4_clone(const uint32_t *src, uint32_t **out);

// Length and search. No argument may be NULL.
size_t pu_ucs4_len(const uint32_t *s);
// Index of the first / last occurrence of c; the length when absent.
size_t pu_ucs4_chr(const uint32_t *s, uint32_t c);
size_t pu_ucs4_rchr(const uint32_t *s, uint32_t c);
// Index of the first c within n code points (0 is an ordinary value); n when absent.
size_t pu_ucs4_chrn(const uint32_t *s, size_t n, uint32_t c);
// Index of the first occurrence of part; the length of s when absent; 0 for an empty part or an
// empty s.
size_t pu_ucs4_find(const uint32_t *s, const uint32_t *part);
// True when s ends with suffix (an empty suffix always matches).
pu_bool pu_ucs4_end(const uint32_t *s, const uint32_t *suffix);

// Comparison of the first differing code points; 0 when equal. The n forms look at most at n
// code points (n = 0 gives 0).
int pu_ucs4_diff(const uint32_t *a, const uint32_t *b);
int pu_ucs4_diffn(const uint32_t *a, size_t n, const uint32_t *b);

// Case. Fold in place up to the 0 / exactly n code points (0 is an ordinary value).
void pu_ucs4_case_lower(uint32_t *s);
void pu_ucs4_case_lowern(uint32_t *s, size_t n);
void pu_ucs4_case_upper(uint32_t *s);
void pu_ucs4_case_uppern(uint32_t *s, size_t n);
// Comparison and search on folded code points; pu_ucs4_case_diffn also ends with 0 at a 0 that
// both strings have at the same position.
int pu_ucs4_case_diff(const uint32_t *a, const uint32_t *b);
int pu_ucs4_case_diffn(const uint32_t *a, size_t n, const uint32_t *b);
size_t pu_ucs4_case_find(const uint32_t *s, const uint32_t *part);
pu_bool pu_ucs4_case_end(const uint32_t *s, const uint32_t *suffix);

// Number formatting: (buffer or NULL, value) -> code points. Decimal without leading zeros;
// signed values as "-" and the magnitude (the most negative value included); hexadecimal in lower
// case without prefix. The 16-bit forms use only the low 16 bits.
size_t pu_ucs4_fmt_uint(uint32_t *buf, unsigned int value);
size_t pu_ucs4_fmt_int(uint32_t *buf, int value);
size_t pu_ucs4_fmt_uint16(uint32_t *buf, uint16_t value);
size_t pu_ucs4_fmt_int16(uint32_t *buf, int16_t value);
size_t pu_ucs4_fmt_uint32(uint32_t *buf, uint32_t value);
size_t pu_ucs4_fmt_int32(uint32_t *buf, int32_t value);
size_t pu_ucs4_fmt_uint64(uint32_t *buf, uint64_t value);
size_t pu_ucs4_fmt_int64(uint32_t *buf, int64_t value);
size_t pu_ucs4_fmt_xint(uint32_t *buf, unsigned int value);
size_t pu_ucs4_fmt_xint16(uint32_t *buf, uint16_t value);
size_t pu_ucs4_fmt_xint32(uint32_t *buf, uint32_t value);
size_t pu_ucs4_fmt_xint64(uint32_t *buf, uint64_t value);
// (buffer, value, width): "0" code points in front up to width characters; longer numbers are
// written whole.
size_t pu_ucs4_fmt_0uint(uint32_t *buf, unsigned int value, size_t width);
size_t pu_ucs4_fmt_0uint16(uint32_t *buf, uint16_t value, size_t width);
size_t pu_ucs4_fmt_0uint32(uint32_t *buf, uint32_t value, size_t width);
size_t pu_ucs4_fmt_0uint64(uint32_t *buf, uint64_t value, size_t width);
size_t pu_ucs4_fmt_0xint(uint32_t *buf, unsigned int value, size_t width);
size_t pu_ucs4_fmt_0xint16(uint32_t *buf, uint16_t value, size_t width);
size_t pu_ucs4_fmt_0xint32(uint32_t *buf, uint32_t value, size_t width);
size_t pu_ucs4_fmt_0xint64(uint32_t *buf, uint64_t value, size_t width);

// Number scanning: (string, out) -> code points consumed.
// Decimal digits, no sign.
size_t pu_ucs4_scan_uint(const uint32_t *s, unsigned int *out);
size_t pu_ucs4_scan_uint16(const uint32_t *s, uint16_t *out);
size_t pu_ucs4_scan_uint32(const uint32_t *s, uint32_t *out);
size_t pu_ucs4_scan_uint64(const uint32_t *s, uint64_t *out);
// An optional "+" or "-", then decimal digits. The sign counts as consumed even when no digit
// follows ("-" alone consumes 1 and gives 0).
size_t pu_ucs4_scan_int(const uint32_t *s, int *out);
size_t pu_ucs4_scan_int16(const uint32_t *s, int16_t *out);
size_t pu_ucs4_scan_int32(const uint32_t *s, int32_t *out);
size_t pu_ucs4_scan_int64(const uint32_t *s, int64_t *out);
// Hexadecimal digits of either case, no prefix.
size_t pu_ucs4_scan_xint(const uint32_t *s, unsigned int *out);
size_t pu_ucs4_scan_xint16(const uint32_t *s, uint16_t *out);
size_t pu_ucs4_scan_xint32(const uint32_t *s, uint32_t *out);
size_t pu_ucs4_scan_xint64(const uint32_t *s, uint64_t *out);

// Lists.
// Releases every string up to the NULL entry, then the list; NULL is ignored.
void pu_ucs4_list_free(uint32_t **list);
// *out = a deep copy of list (NULL for a NULL list); false on allocation failure (nothing kept).
pu_bool pu_ucs4_list_clone(const uint32_t *const *list, uint32_t ***out);
// Index of the first equal string; the count when none; 0 for a NULL list.
size_t pu_ucs4_list_find(const uint32_t *const *list, const uint32_t *s);
