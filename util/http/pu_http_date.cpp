// RFC 1123 date formatting and scanning.
//
// The scanner follows RFC 822 with the RFC 1123 four-digit year: white space between tokens
// may be any run of spaces, tabs and nested parenthesised comments. Names of days, months and
// zones are matched in their exact case except the military one-letter zones. Two-digit years
// below 50 are taken as 20xx. The fields are not range-checked: the calendar conversion
// normalises them, as peers' dates have always been read here.
#include "util/http/pu_http_date.h"

#include <string.h>

#include "util/pu_caltime.h"

namespace {

constexpr const char *kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Skips spaces, tabs and comments. False for an unclosed comment.
bool skip_white(const char *&p) {
    for (;;) {
        if (*p == ' ' || *p == '\t') {
            ++p;
        } else if (*p == '(') {
            int level = 0;
            do {
                if (*p == '\0') return false;
                if (*p == '(') ++level;
                if (*p == ')') --level;
                ++p;
            } while (level > 0);
        } else {
            return true;
        }
    }
}

// Skips white space that must be there.
bool need_white(const char *&p) {
    const char *start = p;
    return skip_white(p) && p != start;
}

bool starts_with(const char *p, const char *word) {
    return strncmp(p, word, strlen(word)) == 0;
}

// Reads between min and max digits.
bool digits(const char *&p, int min, int max, int32_t *value) {
    int n = 0;
    int32_t v = 0;
    while (n < max && is_digit(p[n])) v = v * 10 + (p[n++] - '0');
    if (n < min) return false;
    p += n;
    *value = v;
    return true;
}

// Offset in seconds to add to the written time to reach UTC.
bool zone(const char *&p, int32_t *to_utc) {
    struct named {
        const char *name;
        int32_t hours;
    };
    static constexpr named kNamed[] = {{"GMT", 0}, {"UT", 0},  {"EDT", 4}, {"EST", 5}, {"CDT", 5},
                                       {"CST", 6}, {"MDT", 6}, {"MST", 7}, {"PDT", 7}, {"PST", 8}};
    if (*p == '+' || *p == '-') {
        bool plus = *p == '+';
        const char *q = p + 1;
        int32_t hhmm;
        if (!digits(q, 4, 4, &hhmm)) return false;
        int32_t seconds = (hhmm / 100) * 3600 + (hhmm % 100) * 60;
        *to_utc = plus ? -seconds : seconds;
        p = q;
        return true;
    }
    for (const named &z : kNamed) {
        if (starts_with(p, z.name)) {
            *to_utc = z.hours * 3600;
            p += strlen(z.name);
            return true;
        }
    }
    char c = *p >= 'a' && *p <= 'z' ? static_cast<char>(*p - 'a' + 'A') : *p;
    int32_t hours;
    if (c >= 'A' && c <= 'I') {
        hours = -(c - 'A' + 1);
    } else if (c >= 'K' && c <= 'M') {
        hours = -(c - 'K' + 10);
    } else if (c >= 'N' && c <= 'Y') {
        hours = c - 'N' + 1;
    } else if (c == 'Z') {
        hours = 0;
    } else {
        return false;
    }
    *to_utc = hours * 3600;
    ++p;
    return true;
}

void two_digits(char *out, int32_t v) {
    out[0] = static_cast<char>('0' + (v / 10) % 10);
    out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

size_t pu_rfc1123_date_fmt(char *buffer, int32_t time) {
    pu_caltime cal;
    pu_caltime_utc_from_time(&cal, time);
    char *p = buffer;
    const char *day = kDays[cal.weekday >= 0 && cal.weekday <= 6 ? cal.weekday : 0];
    const char *month = kMonths[cal.month >= 1 && cal.month <= 12 ? cal.month - 1 : 11];
    memcpy(p, day, 3);
    p += 3;
    *p++ = ',';
    *p++ = ' ';
    two_digits(p, cal.day);
    p += 2;
    *p++ = ' ';
    memcpy(p, month, 3);
    p += 3;
    *p++ = ' ';
    char year[12];
    int n = 0;
    for (int32_t y = cal.year; y > 0 && n < 11; y /= 10)
        year[n++] = static_cast<char>('0' + y % 10);
    while (n > 0) *p++ = year[--n];
    *p++ = ' ';
    two_digits(p, cal.hour);
    p[2] = ':';
    two_digits(p + 3, cal.minute);
    p[5] = ':';
    two_digits(p + 6, cal.second);
    p += 8;
    memcpy(p, " GMT", 5);
    return static_cast<size_t>(p + 4 - buffer);
}

size_t pu_rfc1123_date_scan(const char *text, int32_t *time) {
    if (text == nullptr) return 0;
    const char *p = text;
    if (!skip_white(p)) return 0;
    for (const char *d : kDays) {
        if (starts_with(p, d)) {
            p += 3;
            if (!skip_white(p) || *p != ',') return 0;
            ++p;
            if (!skip_white(p)) return 0;
            break;
        }
    }
    pu_caltime cal{};
    if (!digits(p, 1, 2, &cal.day) || !need_white(p)) return 0;
    cal.month = 0;
    for (int i = 0; i < 12; ++i) {
        if (starts_with(p, kMonths[i])) {
            cal.month = i + 1;
            p += 3;
            break;
        }
    }
    if (cal.month == 0 || !need_white(p)) return 0;
    const char *year_start = p;
    if (!digits(p, 2, 9, &cal.year)) return 0;
    size_t year_digits = static_cast<size_t>(p - year_start);
    if (year_digits == 2 && cal.year < 50) {
        cal.year += 2000;
    } else if (year_digits < 4) {
        cal.year += 1900;
    }
    if (!need_white(p)) return 0;
    if (!digits(p, 2, 2, &cal.hour)) return 0;
    if (!skip_white(p) || *p != ':') return 0;
    ++p;
    if (!skip_white(p) || !digits(p, 2, 2, &cal.minute)) return 0;
    const char *q = p;
    if (!skip_white(q)) return 0;
    if (*q == ':') {
        ++q;
        if (!skip_white(q) || !digits(q, 2, 2, &cal.second)) return 0;
        p = q;
    }
    int32_t to_utc = 0;
    if (!need_white(p) || !zone(p, &to_utc)) return 0;
    if (*p != '\0' && !need_white(p)) return 0;
    int32_t t;
    if (!pu_caltime_utc_to_time(&cal, &t)) return 0;
    int64_t utc = static_cast<int64_t>(t) + to_utc;
    if (utc < INT32_MIN || utc > INT32_MAX) return 0;
    *time = static_cast<int32_t>(utc);
    return static_cast<size_t>(p - text);
}
