// Play-time strings. Scanning accumulates in unsigned 32-bit arithmetic on purpose: the
// documented result for positions beyond the range is the value modulo 2^32.
#include "util/pu_npt.h"

namespace {

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
inline bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Decimal digits at p into value (wrapping); returns the count read.
size_t scan_digits(const char *p, uint32_t *value) {
    size_t n = 0;
    uint32_t v = 0;
    while (is_digit(p[n])) {
        v = v * 10u + static_cast<uint32_t>(p[n] - '0');
        ++n;
    }
    *value = v;
    return n;
}

// An optional "." and one to three digits at p, as milliseconds. Returns the characters
// used (0 when no "." is there) or SIZE_MAX when the fraction is malformed.
size_t scan_fraction(const char *p, uint32_t *msec) {
    *msec = 0;
    if (*p != '.') return 0;
    size_t n = 0;
    uint32_t v = 0;
    while (is_digit(p[1 + n])) {
        if (n == 3) return SIZE_MAX;
        v = v * 10u + static_cast<uint32_t>(p[1 + n] - '0');
        ++n;
    }
    static constexpr uint32_t k_scale[4] = {0, 100, 10, 1};
    if (n == 0) return SIZE_MAX;
    *msec = v * k_scale[n];
    return 1 + n;
}

}  // namespace

size_t pu_npt_sec_scan(const char *text, uint32_t *msec) {
    uint32_t seconds;
    size_t n = scan_digits(text, &seconds);
    if (n == 0) return 0;
    size_t after = n;
    while (is_blank(text[after])) ++after;
    if (text[after] == ':') return 0;
    uint32_t fraction;
    size_t f = scan_fraction(text + n, &fraction);
    if (f == SIZE_MAX) return 0;
    *msec = seconds * 1000u + fraction;
    return n + f;
}

size_t pu_npt_hhmmss_scan(const char *text, uint32_t *msec) {
    uint32_t parts[3];
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            while (is_blank(text[pos])) ++pos;
            if (text[pos] != ':') return 0;
            ++pos;
            while (is_blank(text[pos])) ++pos;
        }
        size_t n = scan_digits(text + pos, &parts[i]);
        if (n == 0) return 0;
        pos += n;
    }
    uint32_t fraction;
    size_t f = scan_fraction(text + pos, &fraction);
    if (f == SIZE_MAX) return 0;
    *msec = (parts[0] * 3600u + parts[1] * 60u + parts[2]) * 1000u + fraction;
    return pos + f;
}

size_t pu_npt_sec_fmt(char *buf, uint32_t msec) {
    char digits[10];
    size_t n = 0;
    uint32_t seconds = msec / 1000u;
    do {
        digits[n++] = static_cast<char>('0' + seconds % 10u);
        seconds /= 10u;
    } while (seconds != 0);
    size_t len = 0;
    while (n > 0) buf[len++] = digits[--n];
    uint32_t ms = msec % 1000u;
    if (ms != 0) {
        buf[len++] = '.';
        buf[len++] = static_cast<char>('0' + ms / 100u);
        buf[len++] = static_cast<char>('0' + ms / 10u % 10u);
        buf[len++] = static_cast<char>('0' + ms % 10u);
    }
    return len;
}
