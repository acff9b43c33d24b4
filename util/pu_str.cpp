// The system's string library: NUL-terminated byte strings, locale-free number formatting and
// scanning, UTF-8 and code points, Base64 and hex digits.
//
// Design decisions a reader would not guess:
// - Number scanning accumulates with an overflow check against the out type's range; a number
//   that does not fit is a failed scan, because peers' Content-Length, Range and TIMEOUT values
//   arrive through these functions and must never wrap into a small, plausible value.
// - Float formatting and scanning use <charconv>, which is exact and ignores the locale; the
//   state machine of the scanner only decides which bytes form the number. Formatting starts from
//   the shortest text that reads back as the same value, so 4.35 stays 4.3500000 even in single
//   precision, and rounds that to eight significant digits only when it is longer.
// - The UTF-8 decoder reads a sequence's length from its lead byte before looking at the
//   continuation bytes, so a sequence that the end of the input cuts short is "cut off" (the
//   caller may wait for more bytes) rather than ill-formed.
#include "util/pu_str.h"

#include <string.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "util/pu_alloc.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"

namespace {

// Plain char may be signed, so every byte goes through uint8_t before it is compared or used as a
// number. Without this, bytes from 0x80 up would turn negative and sort before ASCII.
inline uint8_t byte_at(const char *s, size_t i) {
    return static_cast<uint8_t>(s[i]);
}

// Only the ASCII letters change. Bytes from 0x80 up pass through, so folding cannot damage a UTF-8
// sequence.
inline uint8_t fold(uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

inline uint8_t unfold(uint8_t c) {
    return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
}

// The NUL of set ends the search and is not a member, so asking for '\0' gives false.
inline bool in_set(const char *set, char c) {
    for (; *set != '\0'; ++set)
        if (*set == c) return true;
    return false;
}

// Digits of value in base (10 or 16), padded with '0' to width; writes only when buf != NULL.
size_t fmt_unsigned(char *buf, uint64_t value, unsigned base, size_t width) {
    static const char digits[] = "0123456789abcdef";
    // Twenty characters hold the longest case, the largest 64-bit value in decimal; hex needs at
    // most sixteen.
    char tmp[20];
    size_t n = 0;
    // The loop body runs before the test so that 0 still yields one digit. Digits come out lowest
    // first, which is why they are copied back in reverse below.
    do {
        tmp[n++] = digits[value % base];
        value /= base;
    } while (value != 0);
    // width is a minimum and never cuts: 255 in base 16 gives "00ff" for width 4 and "ff" for
    // width 1. The length returned is the same with or without a buffer, and no NUL is written.
    size_t total = n < width ? width : n;
    if (buf != nullptr) {
        size_t pos = 0;
        for (; pos < total - n; ++pos) buf[pos] = '0';
        while (n > 0) buf[pos++] = tmp[--n];
    }
    return total;
}

size_t fmt_signed(char *buf, int64_t value) {
    if (value >= 0) return fmt_unsigned(buf, static_cast<uint64_t>(value), 10, 0);
    // The magnitude is taken in unsigned arithmetic so that the most negative value works.
    uint64_t magnitude = 0 - static_cast<uint64_t>(value);
    if (buf != nullptr) buf[0] = '-';
    // A NULL buf is passed on as NULL, not as NULL + 1, so that a call that only measures stays
    // one in fmt_unsigned.
    return 1 + fmt_unsigned(buf != nullptr ? buf + 1 : nullptr, magnitude, 10, 0);
}

// Gives -1 for whatever is not a digit of the base. The NUL is among these, which is what stops
// scan_digits at the end of the string.
int digit_value(uint8_t c, unsigned base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16) {
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    }
    return -1;
}

// Reads the digits at s. Returns the number of digits, with *value their number; on overflow
// beyond limit returns the digit count with *overflow set.
size_t scan_digits(const char *s, unsigned base, uint64_t limit, uint64_t *value, bool *overflow) {
    uint64_t v = 0;
    size_t n = 0;
    *overflow = false;
    // After an overflow the loop goes on only to count the remaining digits; the value is no
    // longer touched.
    for (int d; (d = digit_value(byte_at(s, n), base)) >= 0; ++n) {
        if (*overflow) continue;
        // This is v * base + d > limit rearranged so that nothing can wrap. With limit 255 and v =
        // 25, the digit 5 gives (255 - 5) / 10 = 25 and passes, while 6 gives 249 / 10 = 24 and
        // overflows. limit - d cannot go below zero, as the smallest limit in use is 127 and a
        // digit is at most 15.
        if (v > (limit - static_cast<uint64_t>(d)) / base) {
            *overflow = true;
            continue;
        }
        v = v * base + static_cast<uint64_t>(d);
    }
    *value = *overflow ? 0 : v;
    return n;
}

// The type of out sets the limit. No digits and an overflow look the same to the caller: 0 is
// returned and *out is 0. Signs and prefixes are not understood, so "0x10" in base 16 reads just
// the leading 0 and returns 1.
template <typename T>
size_t scan_unsigned(const char *s, T *out, unsigned base) {
    uint64_t v;
    bool overflow;
    size_t n = scan_digits(s, base, std::numeric_limits<T>::max(), &v, &overflow);
    if (overflow) n = 0;
    *out = static_cast<T>(v);
    return n;
}

template <typename T>
size_t scan_signed(const char *s, T *out) {
    size_t sign = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    bool negative = s[0] == '-';
    // The negative side reaches one further than the positive: for int8_t the limit is 127, or 128
    // after a minus sign.
    uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
    uint64_t magnitude;
    bool overflow;
    size_t n = scan_digits(s + sign, 10, limit, &magnitude, &overflow);
    if (overflow) {
        *out = 0;
        return 0;
    }
    // Two's complement negation in unsigned arithmetic; the cast is exact for every value in
    // range, the most negative included.
    uint64_t bits = negative ? 0 - magnitude : magnitude;
    *out = static_cast<T>(static_cast<int64_t>(bits));
    return sign + n;
}

// Writes a fixed form: one digit, a point, seven fraction digits, and an exponent only when it is
// not 0. So 1500 becomes "1.5000000E3", 0.001 becomes "1.0000000E-3" and 4.35 becomes "4.3500000".
// The text is built in a local buffer first, so a NULL buf still gets the right length.
template <typename T>
size_t fmt_float(char *buf, T value) {
    char out[24];
    size_t n = 0;
    auto put = [&](const char *text) {
        while (*text != '\0') out[n++] = *text++;
    };
    // NaN and the infinities have to be dealt with before to_chars: their text has no 'e', and the
    // search for it below would run past the end.
    if (std::isnan(value)) {
        put("NaN");
    } else if (std::isinf(value)) {
        put(value < 0 ? "-INF" : "INF");
    } else if (value == 0) {
        // Negative zero compares equal to 0 and comes out as "0" too, without its sign.
        put("0");
    } else {
        char tmp[48];
        auto r = std::to_chars(tmp, tmp + sizeof tmp, value, std::chars_format::scientific);
        // tmp is now [-]d[.ddd]e(+|-)dd; count its significant digits.
        const char *e = tmp;
        while (*e != 'e') ++e;
        // For "-4.35e+00" five characters precede the 'e'; taking off the sign and the point
        // leaves 3 digits.
        size_t digits = static_cast<size_t>(e - tmp) - (tmp[0] == '-' ? 1 : 0);
        if (digits > 1) --digits;  // the "."
        // Precision 7 means seven digits after the point, eight in all, rounded from the value
        // itself and not from the longer text. In double precision 0.1 + 0.2 has 17 digits and
        // becomes "3.0000000e-01". The call rewrites tmp and r, so the pointer e must not be used
        // after it.
        if (digits > 8)
            r = std::to_chars(tmp, tmp + sizeof tmp, value, std::chars_format::scientific, 7);
        *r.ptr = '\0';
        const char *p = tmp;
        if (*p == '-') out[n++] = *p++;
        out[n++] = *p++;
        out[n++] = '.';
        size_t fraction = 0;
        if (*p == '.')
            for (++p; *p != 'e'; ++p, ++fraction) out[n++] = *p;
        // Short fractions are filled with zeros to seven digits; a number without a point, such as
        // "1e-03", gets all seven from here.
        for (; fraction < 7; ++fraction) out[n++] = '0';
        int exponent = 0;
        ++p;  // 'e'
        // from_chars accepts a minus sign but not a plus, so the plus is stepped over. Reading the
        // exponent as a number also drops its leading zeros: "+03" becomes 3.
        std::from_chars(*p == '+' ? p + 1 : p, r.ptr, exponent);
        if (exponent != 0) {
            out[n++] = 'E';
            n += fmt_signed(out + n, exponent);
        }
    }
    if (buf != nullptr) pu_byte_copy(buf, n, out);
    return n;
}

// Walks over every byte that can belong to a number and stops at the first that cannot, then lets
// from_chars convert the stretch. A misplaced character fails the whole scan instead of ending it
// early: "1.2.3" and "1-2" return 0, while "1.5E3x" returns 5. On failure *out is 0.
template <typename T>
size_t scan_float(const char *s, T *out) {
    *out = 0;
    size_t i = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        i = 1;
    }
    // The sign stays out of the text given to from_chars, which would refuse a plus, and is
    // applied to the result at the end.
    size_t mantissa_start = i;
    bool mantissa_digit = false, dot = false, exponent = false, exponent_sign_ok = false;
    char last = '\0';
    for (;; ++i) {
        char c = s[i];
        if (c >= '0' && c <= '9') {
            if (!exponent) mantissa_digit = true;
            // A sign is valid only directly after the 'e', so any digit closes that chance.
            exponent_sign_ok = false;
        } else if (c == '.') {
            if (dot || exponent) return 0;
            dot = true;
        } else if (c == 'e' || c == 'E') {
            // The exponent must follow a digit or the point, so "1.e5" is accepted and "e5" is
            // not.
            if (exponent || !((last >= '0' && last <= '9') || last == '.')) return 0;
            exponent = true;
            exponent_sign_ok = true;
        } else if (c == '+' || c == '-') {
            if (!exponent_sign_ok) return 0;
            exponent_sign_ok = false;
        } else {
            break;
        }
        last = c;
    }
    // The number has to end in a digit. This rejects an empty string, a lone sign, "5.", "1e" and
    // "1e+".
    if (!(last >= '0' && last <= '9')) return 0;
    T value = 0;
    // Text can only get here without a mantissa digit in a form such as ".e5". from_chars would
    // find no number in it, so the value stays 0 and the bytes still count as read.
    if (mantissa_digit) {
        auto r = std::from_chars(s + mantissa_start, s + i, value);
        // Out of range (too large, or too small for the type) fails like an integer overflow.
        if (r.ec != std::errc() || r.ptr != s + i) return 0;
    }
    *out = negative ? -value : value;
    return i;
}

// UTF-8 sequence at p with avail bytes: its length (1..4), 0 when ill-formed, or the negated
// length when it is cut off by the end of the bytes.
int utf8_sequence(const uint8_t *p, size_t avail, uint32_t *code_point) {
    // The lead byte is read without a check, so avail must be at least 1.
    uint8_t lead = p[0];
    int len;
    // Four lead bytes narrow this range. After E0 and F0 the lower values would be overlong forms,
    // after ED the upper ones would be surrogates, and after F4 they would pass U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    uint32_t cp;
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        // Left over are continuation bytes (80 to BF), C0 and C1, which could only start overlong
        // forms, and F5 to FF, which would lie beyond U+10FFFF.
        return 0;
    }
    // This also keeps the loop below inside the input. With E2 82 at the end the result is -3; the
    // bytes that are present are not examined.
    if (avail < static_cast<size_t>(len)) return -len;
    for (int k = 1; k < len; ++k) {
        uint8_t c = p[k];
        if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
        // Each continuation byte adds six bits. E2 82 AC starts with 2, becomes 0x82, then 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    *code_point = cp;
    return len;
}

// out needs room for four bytes whatever the code point; the return value says how many were used.
size_t utf8_encode(uint32_t cp, uint8_t *out) {
    if (cp < 0x80) {
        out[0] = static_cast<uint8_t>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 2;
    }
    // Four bytes carry 21 bits, so a larger value would lose its top bits. It is replaced by
    // U+FFFD, which then takes the three-byte branch.
    if (cp > 0x1FFFFF) cp = 0xFFFD;
    if (cp < 0x10000) {
        out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
        out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 4;
}

const char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for everything outside the standard alphabet, including '=' and line breaks;
// pu_base64_decode ends its input there.
int base64_value(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Empties out and reserves bytes; false when the size does not fit or cannot be had.
bool reserve_empty(pu_uchar_array *out, size_t bytes) {
    pu_array_truncate(out);
    if (out->failed) return false;
    // The array is sized with 32 bits. Without this test the cast below would cut a larger size
    // down to a small one that seems to succeed.
    if (bytes > UINT32_MAX) {
        pu_array_fail(out);
        return false;
    }
    if (bytes == 0) return true;
    if (pu_array_allocate(out, static_cast<uint32_t>(bytes)) == nullptr) {
        pu_array_fail(out);
        return false;
    }
    return true;
}

}  // namespace

const char *pu_str_crlf(void) {
    return "\r\n";
}

const char *pu_str_htsp(void) {
    return "\t ";
}

// Copies the NUL as well but does not count it, so dst + result is where further text can be
// appended.
size_t pu_str_copy(char *dst, const char *src) {
    size_t n = pu_str_len(src);
    pu_byte_copy(dst, n + 1, src);
    return n;
}

// Counts the NUL, so the result is the number of bytes written.
size_t pu_str_copy0(char *dst, const char *src) {
    return pu_str_copy(dst, src) + 1;
}

// When src has n or more characters, no NUL is written: "abcdef" with n = 3 gives "abc" and
// returns 3. A shorter src is copied with its NUL, which is not counted.
size_t pu_str_copyn(char *dst, size_t n, const char *src) {
    for (size_t i = 0; i < n; ++i) {
        dst[i] = src[i];
        if (src[i] == '\0') return i;
    }
    return n;
}

// dst needs n + 1 bytes, since the NUL goes after up to n characters.
size_t pu_str_copyn0(char *dst, size_t n, const char *src) {
    size_t count = pu_str_copyn(dst, n, src);
    dst[count] = '\0';
    return count + 1;
}

// A NULL src is a success with a NULL copy, so the return value and not *out tells whether memory
// ran out. The copy belongs to the caller and comes from pu_alloc.
pu_bool pu_str_clone(const char *src, char **out) {
    *out = nullptr;
    if (src == nullptr) return true;
    size_t n = pu_str_len(src);
    char *copy = static_cast<char *>(pu_alloc(n + 1));
    if (copy == nullptr) return false;
    pu_byte_copy(copy, n + 1, src);
    *out = copy;
    return true;
}

size_t pu_str_len(const char *s) {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

// A missing character gives the length of s, so the caller can test s[result] for '\0' instead of
// comparing with a special value.
size_t pu_str_chr(const char *s, char c) {
    size_t i = 0;
    for (; s[i] != '\0'; ++i)
        if (s[i] == c) return i;
    return i;
}

// Counts down with i one above the index it tests, because an unsigned index could not go below 0
// to end the loop. A missing character gives the length, as in pu_str_chr.
size_t pu_str_rchr(const char *s, char c) {
    size_t len = pu_str_len(s);
    for (size_t i = len; i > 0; --i)
        if (s[i - 1] == c) return i - 1;
    return len;
}

// Works on a byte range: a NUL inside it does not stop the search, and a missing byte gives n.
size_t pu_str_chrn(const char *bytes, size_t n, char c) {
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] == c) return i;
    return n;
}

pu_bool pu_str_contain(const char *s, char c) {
    return c != '\0' && s[pu_str_chr(s, c)] != '\0';
}

size_t pu_str_find(const char *s, const char *part) {
    size_t len = pu_str_len(s);
    if (part[0] == '\0' || len == 0) return 0;
    return pu_byte_find(s, len, part, pu_str_len(part));
}

// Tries each position in turn, folding both sides. Without a match the result is the length of s;
// an empty part matches at 0.
size_t pu_str_case_find(const char *s, const char *part) {
    size_t len = pu_str_len(s);
    size_t plen = pu_str_len(part);
    if (plen == 0 || len == 0) return 0;
    // Written as a sum because len - plen would wrap when part is longer than s.
    for (size_t i = 0; i + plen <= len; ++i) {
        size_t k = 0;
        while (k < plen && fold(byte_at(s, i + k)) == fold(byte_at(part, k))) ++k;
        if (k == plen) return i;
    }
    return len;
}

// Stops at the first character that is in set, or at the end of s.
size_t pu_str_skip_till(const char *s, const char *set) {
    size_t i = 0;
    while (s[i] != '\0' && !in_set(set, s[i])) ++i;
    return i;
}

size_t pu_str_skip_while(const char *s, const char *set) {
    size_t i = 0;
    while (s[i] != '\0' && in_set(set, s[i])) ++i;
    return i;
}

// Only blanks and tabs count as space here; carriage returns and line feeds do not.
size_t pu_str_skip_space(const char *s) {
    return pu_str_skip_while(s, " \t");
}

size_t pu_str_skip_word(const char *s) {
    return pu_str_skip_till(s, " \t");
}

// The length test has to come first, since s + len - slen would point before s for a longer
// suffix. An empty suffix matches any string.
pu_bool pu_str_end(const char *s, const char *suffix) {
    size_t len = pu_str_len(s);
    size_t slen = pu_str_len(suffix);
    return slen <= len && pu_byte_diff(s + len - slen, slen, suffix) == 0;
}

pu_bool pu_str_case_end(const char *s, const char *suffix) {
    size_t len = pu_str_len(s);
    size_t slen = pu_str_len(suffix);
    return slen <= len && pu_str_case_diffn(s + len - slen, slen, suffix) == 0;
}

// The largest size_t stands for no bound; the NUL ends the comparison.
int pu_str_diff(const char *a, const char *b) {
    return pu_str_diffn(a, std::numeric_limits<size_t>::max(), b);
}

// The result is the difference of the first unequal bytes, taken as unsigned. If b is shorter, its
// NUL differs from the byte in a and ends the loop, so b is not read past its end. "ab" against
// "abc" gives 0 - 99 = -99.
int pu_str_diffn(const char *a, size_t n, const char *b) {
    for (size_t i = 0; i < n; ++i) {
        int d = byte_at(a, i) - byte_at(b, i);
        if (d != 0 || a[i] == '\0') return d;
    }
    return 0;
}

int pu_str_case_diff(const char *a, const char *b) {
    return pu_str_case_diffn(a, std::numeric_limits<size_t>::max(), b);
}

// Both sides are folded to lower case, which also settles the order against the signs between 'Z'
// and 'a': "Z" sorts after "_" here (122 - 95) but before it in pu_str_diff (90 - 95).
int pu_str_case_diffn(const char *a, size_t n, const char *b) {
    for (size_t i = 0; i < n; ++i) {
        int d = fold(byte_at(a, i)) - fold(byte_at(b, i));
        if (d != 0 || a[i] == '\0') return d;
    }
    return 0;
}

void pu_str_case_lower(char *s) {
    for (; *s != '\0'; ++s) *s = static_cast<char>(fold(static_cast<uint8_t>(*s)));
}

void pu_str_case_upper(char *s) {
    for (; *s != '\0'; ++s) *s = static_cast<char>(unfold(static_cast<uint8_t>(*s)));
}

// Goes by n alone, so the bytes need no NUL and may contain some.
void pu_str_case_lowern(char *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(fold(byte_at(bytes, i)));
}

void pu_str_case_uppern(char *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(unfold(byte_at(bytes, i)));
}

// Unlike the number formatters, this one writes without testing buf, so buf must not be NULL.
size_t pu_str_fmt_bool(char *buf, pu_bool value) {
    buf[0] = value ? '1' : '0';
    return 1;
}

// These wrappers widen the value and share fmt_unsigned: a NULL buf only measures, and the caller
// adds a NUL where one is needed.
size_t pu_str_fmt_uint(char *buf, unsigned int value) {
    return fmt_unsigned(buf, value, 10, 0);
}
size_t pu_str_fmt_uint8(char *buf, uint8_t value) {
    return fmt_unsigned(buf, value, 10, 0);
}
size_t pu_str_fmt_uint16(char *buf, uint16_t value) {
    return fmt_unsigned(buf, value, 10, 0);
}
size_t pu_str_fmt_uint32(char *buf, uint32_t value) {
    return fmt_unsigned(buf, value, 10, 0);
}
size_t pu_str_fmt_uint64(char *buf, uint64_t value) {
    return fmt_unsigned(buf, value, 10, 0);
}
// Sign extension to 64 bits lets one routine serve every width; an int8_t of -128 gives "-128".
size_t pu_str_fmt_int(char *buf, int value) {
    return fmt_signed(buf, value);
}
size_t pu_str_fmt_int8(char *buf, int8_t value) {
    return fmt_signed(buf, value);
}
size_t pu_str_fmt_int16(char *buf, int16_t value) {
    return fmt_signed(buf, value);
}
size_t pu_str_fmt_int32(char *buf, int32_t value) {
    return fmt_signed(buf, value);
}
size_t pu_str_fmt_int64(char *buf, int64_t value) {
    return fmt_signed(buf, value);
}
// Hex output is in lower case and has no "0x" prefix.
size_t pu_str_fmt_xint(char *buf, unsigned int value) {
    return fmt_unsigned(buf, value, 16, 0);
}
size_t pu_str_fmt_xint8(char *buf, uint8_t value) {
    return fmt_unsigned(buf, value, 16, 0);
}
size_t pu_str_fmt_xint16(char *buf, uint16_t value) {
    return fmt_unsigned(buf, value, 16, 0);
}
size_t pu_str_fmt_xint32(char *buf, uint32_t value) {
    return fmt_unsigned(buf, value, 16, 0);
}
size_t pu_str_fmt_xint64(char *buf, uint64_t value) {
    return fmt_unsigned(buf, value, 16, 0);
}

// The width is the least number of digits, filled with zeros on the left; longer numbers are
// written in full.
size_t pu_str_fmt_0uint(char *buf, unsigned int value, size_t width) {
    return fmt_unsigned(buf, value, 10, width);
}
size_t pu_str_fmt_0uint8(char *buf, uint8_t value, size_t width) {
    return fmt_unsigned(buf, value, 10, width);
}
size_t pu_str_fmt_0uint16(char *buf, uint16_t value, size_t width) {
    return fmt_unsigned(buf, value, 10, width);
}
size_t pu_str_fmt_0uint32(char *buf, uint32_t value, size_t width) {
    return fmt_unsigned(buf, value, 10, width);
}
size_t pu_str_fmt_0uint64(char *buf, uint64_t value, size_t width) {
    return fmt_unsigned(buf, value, 10, width);
}
size_t pu_str_fmt_0xint(char *buf, unsigned int value, size_t width) {
    return fmt_unsigned(buf, value, 16, width);
}
size_t pu_str_fmt_0xint8(char *buf, uint8_t value, size_t width) {
    return fmt_unsigned(buf, value, 16, width);
}
size_t pu_str_fmt_0xint16(char *buf, uint16_t value, size_t width) {
    return fmt_unsigned(buf, value, 16, width);
}
size_t pu_str_fmt_0xint32(char *buf, uint32_t value, size_t width) {
    return fmt_unsigned(buf, value, 16, width);
}
size_t pu_str_fmt_0xint64(char *buf, uint64_t value, size_t width) {
    return fmt_unsigned(buf, value, 16, width);
}

// The value must stay a float on its way into the template. Widened to double, 4.35f would be
// 4.34999990463..., and would print as "4.3499999".
size_t pu_str_fmt_float32(char *buf, float value) {
    return fmt_float(buf, value);
}
size_t pu_str_fmt_float64(char *buf, double value) {
    return fmt_float(buf, value);
}

// The width of out decides what fits: "255" scans into a uint8_t with result 3, "256" returns 0
// and stores 0.
size_t pu_str_scan_uint(const char *s, unsigned int *out) {
    return scan_unsigned(s, out, 10);
}
size_t pu_str_scan_uint8(const char *s, uint8_t *out) {
    return scan_unsigned(s, out, 10);
}
size_t pu_str_scan_uint16(const char *s, uint16_t *out) {
    return scan_unsigned(s, out, 10);
}
size_t pu_str_scan_uint32(const char *s, uint32_t *out) {
    return scan_unsigned(s, out, 10);
}
size_t pu_str_scan_uint64(const char *s, uint64_t *out) {
    return scan_unsigned(s, out, 10);
}

// Reads a decimal number, and any value but 0 is true. Words such as "true" have no digits and
// give false with a result of 0.
size_t pu_str_scan_bool(const char *s, pu_bool *out) {
    uint32_t v;
    size_t n = pu_str_scan_uint32(s, &v);
    *out = v != 0;
    return n;
}

// An optional sign is read and counted in the result: "-128" fits an int8_t and returns 4, while
// "128" returns 0.
size_t pu_str_scan_int(const char *s, int *out) {
    return scan_signed(s, out);
}
size_t pu_str_scan_int8(const char *s, int8_t *out) {
    return scan_signed(s, out);
}
size_t pu_str_scan_int16(const char *s, int16_t *out) {
    return scan_signed(s, out);
}
size_t pu_str_scan_int32(const char *s, int32_t *out) {
    return scan_signed(s, out);
}
size_t pu_str_scan_int64(const char *s, int64_t *out) {
    return scan_signed(s, out);
}
// Accepts digits in either case, without a sign.
size_t pu_str_scan_xint(const char *s, unsigned int *out) {
    return scan_unsigned(s, out, 16);
}
size_t pu_str_scan_xint8(const char *s, uint8_t *out) {
    return scan_unsigned(s, out, 16);
}
size_t pu_str_scan_xint16(const char *s, uint16_t *out) {
    return scan_unsigned(s, out, 16);
}
size_t pu_str_scan_xint32(const char *s, uint32_t *out) {
    return scan_unsigned(s, out, 16);
}
size_t pu_str_scan_xint64(const char *s, uint64_t *out) {
    return scan_unsigned(s, out, 16);
}

size_t pu_str_scan_float32(const char *s, float *out) {
    return scan_float(s, out);
}
size_t pu_str_scan_float64(const char *s, double *out) {
    return scan_float(s, out);
}

// Walks to the terminating NULL, so the list and each string in it must come from pu_alloc and the
// list must be terminated.
void pu_str_list_free(char **list) {
    if (list == nullptr) return;
    for (char **p = list; *p != nullptr; ++p) pu_alloc_free(*p);
    pu_alloc_free(list);
}

pu_bool pu_str_list_clone(const char *const *list, char ***out) {
    *out = nullptr;
    if (list == nullptr) return true;
    size_t count = 0;
    while (list[count] != nullptr) ++count;
    // Guards the multiplication below: a wrapped size would allocate too little for the pointers.
    if (count + 1 > std::numeric_limits<size_t>::max() / sizeof(char *)) return false;
    // Zeroed, so that a partial copy is always NULL-terminated and can be released whole.
    char **copy = static_cast<char **>(pu_alloc_zero((count + 1) * sizeof(char *)));
    if (copy == nullptr) return false;
    for (size_t i = 0; i < count; ++i) {
        if (!pu_str_clone(list[i], &copy[i])) {
            pu_str_list_free(copy);
            return false;
        }
    }
    *out = copy;
    return true;
}

// Without a match the result is the number of strings, the index of the terminating NULL. A NULL
// list gives 0, so the caller must not index the list before ruling that out.
size_t pu_str_list_find(const char *const *list, const char *s) {
    if (list == nullptr) return 0;
    size_t i = 0;
    for (; list[i] != nullptr; ++i)
        if (pu_str_diff(list[i], s) == 0) return i;
    return i;
}

// Empty pieces are kept: "a,,b," split at ',' gives "a", "", "b" and "", and an empty string gives
// one empty piece. After a failure out may hold the pieces added so far.
pu_bool pu_str_split_by_char(const char *s, char separator, pu_str_array *out) {
    pu_str_array_truncate(out);
    for (;;) {
        size_t n = pu_str_chr(s, separator);
        // The length is checked before the cast to 32 bits, which would otherwise shorten a huge
        // piece silently.
        if (n > UINT32_MAX || !pu_str_array_caton(out, s, static_cast<uint32_t>(n))) return false;
        if (s[n] == '\0') return true;
        s += n + 1;
    }
}

// Ill-formed and cut-off sequences both give false and leave *length alone. The empty input is
// refused first because the decoder reads the lead byte unchecked.
pu_bool pu_utf8_get_char_length(const void *bytes, size_t available, size_t *length) {
    if (available == 0) return false;
    uint32_t cp;
    int len = utf8_sequence(static_cast<const uint8_t *>(bytes), available, &cp);
    if (len <= 0) return false;
    *length = static_cast<size_t>(len);
    return true;
}

// The count is stored only when every sequence is whole and well-formed; empty input has 0
// characters.
pu_bool pu_utf8_get_length(const void *bytes, size_t count, size_t *characters) {
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    size_t chars = 0;
    for (size_t i = 0; i < count; ++chars) {
        uint32_t cp;
        int len = utf8_sequence(p + i, count - i, &cp);
        if (len <= 0) return false;
        i += static_cast<size_t>(len);
    }
    *characters = chars;
    return true;
}

namespace {

// Start of a block of 256 private-use code points, one for each byte value: byte 0xFF is written
// as U+F7FF.
constexpr uint32_t kPathEscapeBase = 0xF700;

// The length of the character at p (of avail bytes) that a path's XML form copies, or 0 when its
// bytes are escaped one by one.
size_t path_char_kept(const uint8_t *p, size_t avail) {
    uint32_t cp = 0;
    const int len = utf8_sequence(p, avail, &cp);
    // A sequence cut off by the end of the path is treated like an ill-formed one.
    if (len <= 0) return 0;
    // Characters in the escape block are themselves escaped, or reading back could not tell them
    // from escapes. U+F741 in a path is EF 9D 81 and becomes U+F7EF, U+F79D, U+F781, which turn
    // back into the same three bytes. The other cases are control characters, tab and line breaks
    // included, and two code points that XML does not allow.
    if (cp < 0x20 || (cp >= kPathEscapeBase && cp <= kPathEscapeBase + 0xFF) || cp == 0xFFFE ||
        cp == 0xFFFF) {
        return 0;
    }
    return static_cast<size_t>(len);
}

// Has no four-byte form, so cp must be below 0x10000. The callers here pass a single byte or a
// code point of the escape block, which ends at 0xF7FF.
bool cat_code_point(pu_uchar_array *out, uint32_t cp) {
    uint8_t bytes[4];
    size_t n = 0;
    if (cp < 0x80) {
        bytes[n++] = static_cast<uint8_t>(cp);
    } else if (cp < 0x800) {
        bytes[n++] = static_cast<uint8_t>(0xC0 | (cp >> 6));
        bytes[n++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    } else {
        bytes[n++] = static_cast<uint8_t>(0xE0 | (cp >> 12));
        bytes[n++] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        bytes[n++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    }
    return pu_array_catn(out, bytes, static_cast<uint32_t>(n)) != 0;
}

}  // namespace

// Applies the same test as pu_path_to_xml_text, so true means that the conversion would copy the
// path without a single escape. An empty path is true, NULL is false.
pu_bool pu_path_is_xml_text(const char *path) {
    if (path == nullptr) return false;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(path);
    const size_t length = strlen(path);
    for (size_t i = 0; i < length;) {
        const size_t n = path_char_kept(p + i, length - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The reverse of pu_path_from_xml_text. Bytes are escaped one at a time, so every path has a text
// form, even one that is not UTF-8. After a failed append out holds only part of the text.
pu_bool pu_path_to_xml_text(const char *path, pu_uchar_array *out) {
    if (path == nullptr || out == nullptr) return false;
    pu_array_truncate(out);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(path);
    const size_t length = strlen(path);
    for (size_t i = 0; i < length;) {
        const size_t n = path_char_kept(p + i, length - i);
        const bool ok = n != 0 ? pu_array_catn(out, p + i, static_cast<uint32_t>(n)) != 0
                               : cat_code_point(out, kPathEscapeBase + p[i]);
        if (!ok) return false;
        // After an escape only one byte is passed, so decoding starts afresh at the next: FF 41
        // becomes U+F7FF followed by a plain "A".
        i += n != 0 ? n : 1;
    }
    return pu_uchar_array_cat0(out);
}

pu_bool pu_path_from_xml_text(const char *text, pu_uchar_array *out) {
    if (text == nullptr || out == nullptr) return false;
    pu_array_truncate(out);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
    const size_t length = strlen(text);
    for (size_t i = 0; i < length;) {
        uint32_t cp = 0;
        const int len = utf8_sequence(p + i, length - i, &cp);
        const size_t n = len > 0 ? static_cast<size_t>(len) : 1;
        bool ok;
        // The first code point of the block would stand for a NUL byte, which would cut the path
        // short; it is copied as ordinary text instead.
        if (len > 0 && cp >= kPathEscapeBase && cp <= kPathEscapeBase + 0xFF &&
            cp != kPathEscapeBase) {
            ok = pu_uchar_array_cato(out, static_cast<uint8_t>(cp - kPathEscapeBase)) != 0;
        } else {
            // Bytes that are not UTF-8 are copied unchanged, one at a time.
            ok = pu_array_catn(out, p + i, static_cast<uint32_t>(n)) != 0;
        }
        if (!ok) return false;
        i += n;
    }
    return pu_uchar_array_cat0(out);
}

// Keeps valid UTF-8 and reads every other byte as the code point of the same number, as in
// Latin-1: a lone E9 becomes C3 A9. Unlike the path escapes this cannot be undone, since the
// result looks the same as a name that held the character from the start.
pu_bool pu_utf8_from_name(const char *name, pu_uchar_array *out) {
    if (name == nullptr || out == nullptr) return false;
    pu_array_truncate(out);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(name);
    const size_t length = strlen(name);
    for (size_t i = 0; i < length;) {
        uint32_t cp = 0;
        const int len = utf8_sequence(p + i, length - i, &cp);
        const bool ok = len > 0 ? pu_array_catn(out, p + i, static_cast<uint32_t>(len)) != 0
                                : cat_code_point(out, p[i]);
        if (!ok) return false;
        i += len > 0 ? static_cast<size_t>(len) : 1;
    }
    return pu_uchar_array_cat0(out);
}

pu_bool pu_utf8_to_ucs4(const void *bytes, size_t *remaining, uint32_t *out, size_t capacity,
                        size_t *decoded) {
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    // Works on copies, so ill-formed input leaves *remaining and *decoded as they were, although
    // out may already hold some code points.
    size_t left = *remaining;
    size_t n = 0;
    // With a NULL out the capacity is ignored and the characters are only counted. A zero byte
    // does not end the input; it is decoded as code point 0.
    while (left > 0 && (out == nullptr || n < capacity)) {
        uint32_t cp;
        int len = utf8_sequence(p, left, &cp);
        if (len == 0) return false;
        // A cut-off sequence ends the call with success. Its bytes stay counted in *remaining, so
        // the caller can put more input behind them and go on.
        if (len < 0) break;
        if (out != nullptr) out[n] = cp;
        ++n;
        p += len;
        left -= static_cast<size_t>(len);
    }
    *remaining = left;
    *decoded = n;
    return true;
}

// Appends to out without emptying it, in pieces of up to 64 code points. Ill-formed input gives
// false, but pieces decoded before it remain in out.
pu_bool pu_utf8_to_ucs4_array(const void *bytes, size_t count, pu_ucs4_array *out) {
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    uint32_t chunk[64];
    size_t left = count;
    while (left > 0) {
        size_t before = left, n;
        if (!pu_utf8_to_ucs4(p, &left, chunk, 64, &n)) return false;
        if (n == 0) return true;  // only a cut-off sequence is left
        if (!pu_array_catn(out, chunk, static_cast<uint32_t>(n))) return false;
        // The fall in left is the number of bytes this piece used.
        p += before - left;
    }
    return true;
}

pu_bool pu_ucs4_to_utf8(const uint32_t *code_points, size_t *count, void *buffer,
                        size_t buffer_size, size_t *written) {
    uint8_t *out = static_cast<uint8_t *>(buffer);
    size_t left = *count;
    size_t pos = 0;
    // A code point of 0 ends the text early; it and what follows stay counted in *count.
    for (; left > 0 && *code_points != 0; --left, ++code_points) {
        uint8_t seq[4];
        size_t len = utf8_encode(*code_points, seq);
        // A sequence is written whole or not at all. Three bytes fit a buffer of 4 but not one of
        // 3, and the code point that did not fit stays in *count for the next call. With a NULL
        // buffer the loop only adds up the length, which does not include a NUL.
        if (out != nullptr) {
            // One byte stays free for the caller's NUL.
            if (pos + len >= buffer_size) break;
            pu_byte_copy(out + pos, len, seq);
        }
        pos += len;
    }
    *count = left;
    *written = pos;
    return true;
}

pu_bool pu_ucs4_to_utf8_array(const uint32_t *code_points, size_t count, pu_uchar_array *out) {
    uint8_t chunk[256];
    size_t fill = 0;
    for (size_t i = 0; i < count && code_points[i] != 0; ++i) {
        fill += utf8_encode(code_points[i], chunk + fill);
        // Flushes as soon as fewer than four bytes are free, so the next sequence, of up to four,
        // always fits. At a fill of 252 exactly four are left and the loop may go on.
        if (fill > sizeof chunk - 4) {
            if (!pu_array_catn(out, chunk, static_cast<uint32_t>(fill))) return false;
            fill = 0;
        }
    }
    return pu_array_catn(out, chunk, static_cast<uint32_t>(fill));
}

pu_bool pu_base64_encode(const void *bytes, size_t count, pu_uchar_array *out) {
    // Keeps the size calculation below from wrapping where size_t is narrow.
    if (count > (std::numeric_limits<size_t>::max() / 4) - 3) return false;
    if (!reserve_empty(out, (count + 2) / 3 * 4)) return false;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    char chunk[256];
    size_t fill = 0;
    for (size_t i = 0; i < count; i += 3) {
        // Three bytes form 24 bits, read out as four groups of six; missing bytes count as zero
        // and their characters become '='. "ab" is 0x616200, which splits into 24, 22, 8 and 0 and
        // gives "YWI=".
        uint32_t group = static_cast<uint32_t>(p[i]) << 16;
        if (i + 1 < count) group |= static_cast<uint32_t>(p[i + 1]) << 8;
        if (i + 2 < count) group |= p[i + 2];
        chunk[fill++] = base64_alphabet[(group >> 18) & 0x3F];
        chunk[fill++] = base64_alphabet[(group >> 12) & 0x3F];
        chunk[fill++] = i + 1 < count ? base64_alphabet[(group >> 6) & 0x3F] : '=';
        chunk[fill++] = i + 2 < count ? base64_alphabet[group & 0x3F] : '=';
        // The chunk size is a multiple of 4, so fill meets it exactly and cannot step over it.
        if (fill == sizeof chunk) {
            if (!pu_array_catn(out, chunk, static_cast<uint32_t>(fill))) return false;
            fill = 0;
        }
    }
    return pu_array_catn(out, chunk, static_cast<uint32_t>(fill));
}

pu_bool pu_base64_decode(const char *text, size_t count, pu_uchar_array *out) {
    // An upper bound: any incomplete group is counted as three bytes, although it yields two at
    // most.
    if (!reserve_empty(out, count / 4 * 3 + (count % 4 != 0 ? 3 : 0))) return false;
    // A multiple of 3, so the test for a full chunk is met exactly. After a flush or a whole group
    // at least three bytes are free, enough for the tail after the loop.
    uint8_t chunk[255];
    size_t fill = 0;
    uint32_t group = 0;
    int have = 0;
    for (size_t i = 0; i < count; ++i) {
        int v = base64_value(byte_at(text, i));
        // Padding, a line break or any other foreign character ends the input. What follows is
        // ignored, and the call still succeeds with the bytes decoded so far.
        if (v < 0) break;
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++have == 4) {
            chunk[fill++] = static_cast<uint8_t>(group >> 16);
            chunk[fill++] = static_cast<uint8_t>(group >> 8);
            chunk[fill++] = static_cast<uint8_t>(group);
            group = 0;
            have = 0;
            if (fill == sizeof chunk) {
                if (!pu_array_catn(out, chunk, static_cast<uint32_t>(fill))) return false;
                fill = 0;
            }
        }
    }
    // Three characters hold 18 bits, two bytes and two spare bits, hence the shifts by 10 and 2:
    // "YWI" gives 'a' and 'b' without its padding. Two characters hold 12 bits, one byte and four
    // spare. A single one holds less than a byte and yields nothing.
    if (have == 3) {
        chunk[fill++] = static_cast<uint8_t>(group >> 10);
        chunk[fill++] = static_cast<uint8_t>(group >> 2);
    } else if (have == 2) {
        chunk[fill++] = static_cast<uint8_t>(group >> 4);
    }
    return pu_array_catn(out, chunk, static_cast<uint32_t>(fill));
}

pu_bool pu_uchar_is_hex(uint8_t c) {
    return digit_value(c, 16) >= 0;
}

// A character that is not a hex digit gives 0, the same as '0'; pu_uchar_is_hex tells the two
// apart.
uint8_t pu_uchar_hex_to_uint8(uint8_t c) {
    int v = digit_value(c, 16);
    return v < 0 ? 0 : static_cast<uint8_t>(v);
}

// The range test keeps the index inside the digit string; values from 16 up give '0'.
uint8_t pu_uchar_uint8_to_hex(uint8_t value) {
    return value < 16 ? static_cast<uint8_t>("0123456789abcdef"[value]) : '0';
}
