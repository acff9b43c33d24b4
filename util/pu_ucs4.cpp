// The UCS-4 string library: the byte-string operations of pu_str over 32-bit code points.
//
// Design decisions a reader would not guess:
// - Number formatting lets pu_str write the digits (at most 20 of them and a sign, so a small
//   byte buffer holds any value) and widens them; only the zero padding, whose width the caller
//   chooses, is written here directly.
// - Scanning cannot go through pu_str, because a run of leading zeros may be longer than any
//   buffer it could be narrowed into; it follows the same rules on code points: accumulate with
//   an overflow check against the out type's range and fail on a number that does not fit.
// - Searches compare whole code points; a byte search over the storage could match across the
//   boundary of two code points.
// - A difference of two 32-bit code points does not fit an int: comparisons compute it in 64
//   bits and saturate, which keeps the byte functions' results wherever those are possible.
#include "util/pu_ucs4.h"

#include <limits.h>

#include <limits>

#include "util/pu_alloc.h"

namespace {

inline uint32_t fold(uint32_t c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

inline uint32_t unfold(uint32_t c) {
    return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
}

inline uint32_t same(uint32_t c) {
    return c;
}

int difference(uint32_t a, uint32_t b) {
    int64_t d = static_cast<int64_t>(a) - static_cast<int64_t>(b);
    if (d > INT_MAX) return INT_MAX;
    if (d < INT_MIN) return INT_MIN;
    return static_cast<int>(d);
}

// Comparison of at most n code points through map, ending with 0 at a 0 both strings share.
template <uint32_t (*map)(uint32_t)>
int diffn(const uint32_t *a, size_t n, const uint32_t *b) {
    for (size_t i = 0; i < n; ++i) {
        int d = difference(map(a[i]), map(b[i]));
        if (d != 0 || a[i] == 0) return d;
    }
    return 0;
}

template <uint32_t (*map)(uint32_t)>
size_t find(const uint32_t *s, const uint32_t *part) {
    size_t len = pu_ucs4_len(s);
    size_t plen = pu_ucs4_len(part);
    if (plen == 0 || len == 0) return 0;
    for (size_t i = 0; i + plen <= len; ++i) {
        size_t k = 0;
        while (k < plen && map(s[i + k]) == map(part[k])) ++k;
        if (k == plen) return i;
    }
    return len;
}

template <uint32_t (*map)(uint32_t)>
void convertn(uint32_t *s, size_t n) {
    for (size_t i = 0; i < n; ++i) s[i] = map(s[i]);
}

// Widens the n characters of text into buf behind "0" code points up to width; writes only when
// buf is not NULL.
size_t widen(uint32_t *buf, const char *text, size_t n, size_t width) {
    size_t total = n < width ? width : n;
    if (buf != nullptr) {
        size_t pos = 0;
        for (; pos < total - n; ++pos) buf[pos] = '0';
        for (size_t i = 0; i < n; ++i) buf[pos++] = static_cast<uint8_t>(text[i]);
    }
    return total;
}

// Room for the longest number pu_str writes: a sign and the 20 digits of a 64-bit value.
constexpr size_t kNumberMax = 24;

size_t fmt_decimal(uint32_t *buf, uint64_t value, size_t width) {
    char text[kNumberMax];
    return widen(buf, text, pu_str_fmt_uint64(text, value), width);
}

size_t fmt_hex(uint32_t *buf, uint64_t value, size_t width) {
    char text[kNumberMax];
    return widen(buf, text, pu_str_fmt_xint64(text, value), width);
}

size_t fmt_signed(uint32_t *buf, int64_t value) {
    char text[kNumberMax];
    return widen(buf, text, pu_str_fmt_int64(text, value), 0);
}

int digit_value(uint32_t c, unsigned base) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (base == 16) {
        if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    }
    return -1;
}

// Reads the digits at s: returns their number, with *value the number they give, or 0 and
// *overflow set when it exceeds limit (every digit is still consumed).
size_t scan_digits(const uint32_t *s, unsigned base, uint64_t limit, uint64_t *value,
                   bool *overflow) {
    uint64_t v = 0;
    size_t n = 0;
    *overflow = false;
    for (int d; (d = digit_value(s[n], base)) >= 0; ++n) {
        if (*overflow) continue;
        if (v > (limit - static_cast<uint64_t>(d)) / base) {
            *overflow = true;
            continue;
        }
        v = v * base + static_cast<uint64_t>(d);
    }
    *value = *overflow ? 0 : v;
    return n;
}

template <typename T>
size_t scan_unsigned(const uint32_t *s, T *out, unsigned base) {
    uint64_t v;
    bool overflow;
    size_t n = scan_digits(s, base, std::numeric_limits<T>::max(), &v, &overflow);
    if (overflow) n = 0;
    *out = static_cast<T>(v);
    return n;
}

template <typename T>
size_t scan_signed(const uint32_t *s, T *out) {
    size_t sign = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    bool negative = s[0] == '-';
    uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
    uint64_t magnitude;
    bool overflow;
    size_t n = scan_digits(s + sign, 10, limit, &magnitude, &overflow);
    if (overflow) {
        *out = 0;
        return 0;
    }
    // Two's complement negation in unsigned arithmetic; exact for every value in range.
    uint64_t bits = negative ? 0 - magnitude : magnitude;
    *out = static_cast<T>(static_cast<int64_t>(bits));
    return sign + n;
}

// Appends n code points of s; a string too long for any array fails the array like a failed
// growth, so that a run of appends still shows it at the end.
bool cat_counted(pu_ucs4_array *a, const uint32_t *s, size_t n) {
    if (n > UINT32_MAX / sizeof(uint32_t)) {
        pu_array_fail(a);
        return false;
    }
    return pu_array_catn(a, s, static_cast<uint32_t>(n));
}

}  // namespace

uint32_t pu_ucs4_array_get_pos(const pu_ucs4_array *a, uint32_t index) {
    const void *p = pu_array_get_pos(a, index);
    return p ? *static_cast<const uint32_t *>(p) : 0;
}

uint32_t pu_ucs4_array_get_end(const pu_ucs4_array *a) {
    const void *p = pu_array_get_end(a);
    return p ? *static_cast<const uint32_t *>(p) : 0;
}

uint32_t pu_ucs4_array_find(const pu_ucs4_array *a, uint32_t cp) {
    return pu_array_find(a, &cp);
}

pu_bool pu_ucs4_array_equals(const pu_ucs4_array *a, const uint32_t *s) {
    size_t n = pu_ucs4_len(s);
    return a->used == n * sizeof(uint32_t) && pu_byte_diff(a->data, a->used, s) == 0;
}

pu_bool pu_ucs4_array_cats(pu_ucs4_array *a, const uint32_t *s) {
    return cat_counted(a, s, pu_ucs4_len(s));
}

pu_bool pu_ucs4_array_cats0(pu_ucs4_array *a, const uint32_t *s) {
    return cat_counted(a, s, pu_ucs4_len(s) + 1);
}

pu_bool pu_ucs4_array_cato(pu_ucs4_array *a, uint32_t cp) {
    return pu_array_catn(a, &cp, 1);
}

pu_bool pu_ucs4_array_cat0(pu_ucs4_array *a) {
    return pu_ucs4_array_cato(a, 0);
}

pu_bool pu_ucs4_array_catn0(pu_ucs4_array *a, const uint32_t *src, uint32_t n) {
    return pu_array_catn(a, src, n) && pu_ucs4_array_cat0(a);
}

pu_bool pu_ucs4_array_remove0(pu_ucs4_array *a) {
    if (a->used < sizeof(uint32_t)) return false;
    uint32_t last;
    pu_byte_copy(&last, sizeof last,
                 static_cast<const uint8_t *>(a->data) + a->used - sizeof(uint32_t));
    if (last != 0) return false;
    a->used -= sizeof(uint32_t);
    return true;
}

pu_bool pu_ucs4_array_insert0(pu_ucs4_array *a, uint32_t index) {
    // pu_array_insertn refuses an index beyond the count without failing the array.
    const uint32_t zero = 0;
    return pu_array_insertn(a, &zero, 1, index);
}

size_t pu_ucs4_copy(uint32_t *dst, const uint32_t *src) {
    size_t n = pu_ucs4_len(src);
    pu_byte_copy(dst, (n + 1) * sizeof(uint32_t), src);
    return n;
}

size_t pu_ucs4_copy0(uint32_t *dst, const uint32_t *src) {
    return pu_ucs4_copy(dst, src) + 1;
}

size_t pu_ucs4_copyn(uint32_t *dst, size_t n, const uint32_t *src) {
    for (size_t i = 0; i < n; ++i) {
        dst[i] = src[i];
        if (src[i] == 0) return i;
    }
    return n;
}

size_t pu_ucs4_copyn0(uint32_t *dst, size_t n, const uint32_t *src) {
    size_t count = pu_ucs4_copyn(dst, n, src);
    dst[count] = 0;
    return count + 1;
}

pu_bool pu_ucs4_clone(const uint32_t *src, uint32_t **out) {
    *out = nullptr;
    if (src == nullptr) return true;
    size_t bytes = (pu_ucs4_len(src) + 1) * sizeof(uint32_t);
    auto *copy = static_cast<uint32_t *>(pu_alloc(bytes));
    if (copy == nullptr) return false;
    pu_byte_copy(copy, bytes, src);
    *out = copy;
    return true;
}

size_t pu_ucs4_len(const uint32_t *s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

size_t pu_ucs4_chr(const uint32_t *s, uint32_t c) {
    size_t i = 0;
    for (; s[i] != 0; ++i)
        if (s[i] == c) return i;
    return i;
}

size_t pu_ucs4_rchr(const uint32_t *s, uint32_t c) {
    size_t len = pu_ucs4_len(s);
    for (size_t i = len; i > 0; --i)
        if (s[i - 1] == c) return i - 1;
    return len;
}

size_t pu_ucs4_chrn(const uint32_t *s, size_t n, uint32_t c) {
    for (size_t i = 0; i < n; ++i)
        if (s[i] == c) return i;
    return n;
}

size_t pu_ucs4_find(const uint32_t *s, const uint32_t *part) {
    return find<same>(s, part);
}

pu_bool pu_ucs4_end(const uint32_t *s, const uint32_t *suffix) {
    size_t len = pu_ucs4_len(s);
    size_t slen = pu_ucs4_len(suffix);
    return slen <= len && diffn<same>(s + len - slen, slen, suffix) == 0;
}

int pu_ucs4_diff(const uint32_t *a, const uint32_t *b) {
    return diffn<same>(a, std::numeric_limits<size_t>::max(), b);
}

int pu_ucs4_diffn(const uint32_t *a, size_t n, const uint32_t *b) {
    return diffn<same>(a, n, b);
}

void pu_ucs4_case_lower(uint32_t *s) {
    convertn<fold>(s, pu_ucs4_len(s));
}

void pu_ucs4_case_lowern(uint32_t *s, size_t n) {
    convertn<fold>(s, n);
}

void pu_ucs4_case_upper(uint32_t *s) {
    convertn<unfold>(s, pu_ucs4_len(s));
}

void pu_ucs4_case_uppern(uint32_t *s, size_t n) {
    convertn<unfold>(s, n);
}

int pu_ucs4_case_diff(const uint32_t *a, const uint32_t *b) {
    return diffn<fold>(a, std::numeric_limits<size_t>::max(), b);
}

int pu_ucs4_case_diffn(const uint32_t *a, size_t n, const uint32_t *b) {
    return diffn<fold>(a, n, b);
}

size_t pu_ucs4_case_find(const uint32_t *s, const uint32_t *part) {
    return find<fold>(s, part);
}

pu_bool pu_ucs4_case_end(const uint32_t *s, const uint32_t *suffix) {
    size_t len = pu_ucs4_len(s);
    size_t slen = pu_ucs4_len(suffix);
    return slen <= len && diffn<fold>(s + len - slen, slen, suffix) == 0;
}

size_t pu_ucs4_fmt_uint(uint32_t *buf, unsigned int value) {
    return fmt_decimal(buf, value, 0);
}
size_t pu_ucs4_fmt_int(uint32_t *buf, int value) {
    return fmt_signed(buf, value);
}
size_t pu_ucs4_fmt_uint16(uint32_t *buf, uint16_t value) {
    return fmt_decimal(buf, value, 0);
}
size_t pu_ucs4_fmt_int16(uint32_t *buf, int16_t value) {
    return fmt_signed(buf, value);
}
size_t pu_ucs4_fmt_uint32(uint32_t *buf, uint32_t value) {
    return fmt_decimal(buf, value, 0);
}
size_t pu_ucs4_fmt_int32(uint32_t *buf, int32_t value) {
    return fmt_signed(buf, value);
}
size_t pu_ucs4_fmt_uint64(uint32_t *buf, uint64_t value) {
    return fmt_decimal(buf, value, 0);
}
size_t pu_ucs4_fmt_int64(uint32_t *buf, int64_t value) {
    return fmt_signed(buf, value);
}
size_t pu_ucs4_fmt_xint(uint32_t *buf, unsigned int value) {
    return fmt_hex(buf, value, 0);
}
size_t pu_ucs4_fmt_xint16(uint32_t *buf, uint16_t value) {
    return fmt_hex(buf, value, 0);
}
size_t pu_ucs4_fmt_xint32(uint32_t *buf, uint32_t value) {
    return fmt_hex(buf, value, 0);
}
size_t pu_ucs4_fmt_xint64(uint32_t *buf, uint64_t value) {
    return fmt_hex(buf, value, 0);
}

size_t pu_ucs4_fmt_0uint(uint32_t *buf, unsigned int value, size_t width) {
    return fmt_decimal(buf, value, width);
}
size_t pu_ucs4_fmt_0uint16(uint32_t *buf, uint16_t value, size_t width) {
    return fmt_decimal(buf, value, width);
}
size_t pu_ucs4_fmt_0uint32(uint32_t *buf, uint32_t value, size_t width) {
    return fmt_decimal(buf, value, width);
}
size_t pu_ucs4_fmt_0uint64(uint32_t *buf, uint64_t value, size_t width) {
    return fmt_decimal(buf, value, width);
}
size_t pu_ucs4_fmt_0xint(uint32_t *buf, unsigned int value, size_t width) {
    return fmt_hex(buf, value, width);
}
size_t pu_ucs4_fmt_0xint16(uint32_t *buf, uint16_t value, size_t width) {
    return fmt_hex(buf, value, width);
}
size_t pu_ucs4_fmt_0xint32(uint32_t *buf, uint32_t value, size_t width) {
    return fmt_hex(buf, value, width);
}
size_t pu_ucs4_fmt_0xint64(uint32_t *buf, uint64_t value, size_t width) {
    return fmt_hex(buf, value, width);
}

size_t pu_ucs4_scan_uint(const uint32_t *s, unsigned int *out) {
    return scan_unsigned(s, out, 10);
}
size_t pu_ucs4_scan_uint16(const uint32_t *s, uint16_t *out) {
    return scan_unsigned(s, out, 10);
}
size_t pu_ucs4_scan_uint32(const uint32_t *s, uint32_t *out) {
    return scan_unsigned(s, out, 10);
}
size_t pu_ucs4_scan_uint64(const uint32_t *s, uint64_t *out) {
    return scan_unsigned(s, out, 10);
}
size_t pu_ucs4_scan_int(const uint32_t *s, int *out) {
    return scan_signed(s, out);
}
size_t pu_ucs4_scan_int16(const uint32_t *s, int16_t *out) {
    return scan_signed(s, out);
}
size_t pu_ucs4_scan_int32(const uint32_t *s, int32_t *out) {
    return scan_signed(s, out);
}
size_t pu_ucs4_scan_int64(const uint32_t *s, int64_t *out) {
    return scan_signed(s, out);
}
size_t pu_ucs4_scan_xint(const uint32_t *s, unsigned int *out) {
    return scan_unsigned(s, out, 16);
}
size_t pu_ucs4_scan_xint16(const uint32_t *s, uint16_t *out) {
    return scan_unsigned(s, out, 16);
}
size_t pu_ucs4_scan_xint32(const uint32_t *s, uint32_t *out) {
    return scan_unsigned(s, out, 16);
}
size_t pu_ucs4_scan_xint64(const uint32_t *s, uint64_t *out) {
    return scan_unsigned(s, out, 16);
}

void pu_ucs4_list_free(uint32_t **list) {
    if (list == nullptr) return;
    for (uint32_t **p = list; *p != nullptr; ++p) pu_alloc_free(*p);
    pu_alloc_free(list);
}

pu_bool pu_ucs4_list_clone(const uint32_t *const *list, uint32_t ***out) {
    *out = nullptr;
    if (list == nullptr) return true;
    size_t count = 0;
    while (list[count] != nullptr) ++count;
    // Zeroed, so that a partial copy is always NULL-terminated and can be released whole.
    auto **copy = static_cast<uint32_t **>(pu_alloc_zero((count + 1) * sizeof(uint32_t *)));
    if (copy == nullptr) return false;
    for (size_t i = 0; i < count; ++i) {
        if (!pu_ucs4_clone(list[i], &copy[i])) {
            pu_ucs4_list_free(copy);
            return false;
        }
    }
    *out = copy;
    return true;
}

size_t pu_ucs4_list_find(const uint32_t *const *list, const uint32_t *s) {
    if (list == nullptr) return 0;
    size_t i = 0;
    for (; list[i] != nullptr; ++i)
        if (pu_ucs4_diff(list[i], s) == 0) return i;
    return i;
}
