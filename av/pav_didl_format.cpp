// Resolution, duration and date texts of DIDL-Lite values.
//
// Dates are read at fixed positions. A date without a zone is local time and converted by
// pu_caltime_local_to_time. A date with a zone gives an instant directly (its fields read as
// UTC, plus the zone's offset); its local fields are then those of that instant, unless the
// local offset in force at that instant is the zone's offset, in which case the fields are
// already local and stay as written.
#include "av/pav_didl_format.h"

#include <string.h>

#include "util/pu_str.h"

namespace {

constexpr uint32_t k_max_hours = 1193;  // 1193:02:47.295 is the largest 32-bit millisecond count
constexpr size_t k_resolution_copy = 23;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Exactly n digits at text.
bool fixed_digits(const char *text, size_t n, int32_t *value) {
    int32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!is_digit(text[i])) return false;
        v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return true;
}

struct parsed_date {
    pu_caltime cal;
    int32_t msec;
    bool has_zone;
    int32_t zone_offset;  // seconds to add to the fields to get UTC
};

bool parse_date_text(const char *t, parsed_date *d) {
    *d = {};
    if (!fixed_digits(t, 4, &d->cal.year) || t[4] != '-' ||
        !fixed_digits(t + 5, 2, &d->cal.month) || t[7] != '-' ||
        !fixed_digits(t + 8, 2, &d->cal.day))
        return false;
    t += 10;
    if (*t == '\0') return true;
    if (t[0] != 'T' || !fixed_digits(t + 1, 2, &d->cal.hour) || t[3] != ':' ||
        !fixed_digits(t + 4, 2, &d->cal.minute) || t[6] != ':' ||
        !fixed_digits(t + 7, 2, &d->cal.second))
        return false;
    t += 9;
    if (*t == '\0') return true;
    if (*t == '.') {
        if (!fixed_digits(t + 1, 3, &d->msec)) return false;
        t += 4;
        if (*t == '\0') return true;
    }
    if (t[0] == 'Z' && t[1] == '\0') {
        d->has_zone = true;
        return true;
    }
    int32_t hours = 0;
    int32_t minutes = 0;
    if ((t[0] != '+' && t[0] != '-') || !fixed_digits(t + 1, 2, &hours) || t[3] != ':' ||
        !fixed_digits(t + 4, 2, &minutes) || t[6] != '\0')
        return false;
    int32_t offset = hours * 3600 + minutes * 60;
    d->has_zone = true;
    d->zone_offset = t[0] == '+' ? -offset : offset;
    return true;
}

// Seconds west of UTC of the local time in force at the instant.
bool local_offset_at(int32_t time, int32_t *west) {
    pu_caltime local;
    pu_caltime_local_from_time(&local, time);
    int32_t as_utc = 0;
    if (!pu_caltime_utc_to_time(&local, &as_utc)) return false;
    *west = static_cast<int32_t>(static_cast<int64_t>(time) - as_utc);
    return true;
}

// Converts the fields of a date with a zone to local time (unchanged when the zone is the
// local offset at that instant) and clears the zone; *time is the instant.
bool pav_didl_date_apply_zone(parsed_date *d, int32_t *time) {
    int32_t fields = 0;
    if (!pu_caltime_utc_to_time(&d->cal, &fields)) return false;
    int64_t instant = static_cast<int64_t>(fields) + d->zone_offset;
    if (instant < INT32_MIN || instant > INT32_MAX) return false;
    *time = static_cast<int32_t>(instant);
    int32_t west = 0;
    if (!local_offset_at(*time, &west)) return false;
    if (west != d->zone_offset) pu_caltime_local_from_time(&d->cal, *time);
    d->has_zone = false;
    d->zone_offset = 0;
    return true;
}

// Parses and converts: d->cal ends up in local time and *time is the instant.
bool valid_fields(const pu_caltime &c);

// Fields that name no day or time (February 30, hour 24) are refused here: the local-time
// conversion would carry them over into the next month or day while the normalised text kept
// them as written.
bool read_date(const char *text, parsed_date *d, int32_t *time) {
    if (text == nullptr || !parse_date_text(text, d) || !valid_fields(d->cal)) return false;
    if (!d->has_zone) return pu_caltime_local_to_time(&d->cal, time);
    return pav_didl_date_apply_zone(d, time);
}

// Days from 1970-01-01 to the proleptic Gregorian date (any year).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool valid_fields(const pu_caltime &c) {
    static const int32_t month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (c.year < 1 || c.month < 1 || c.month > 12 || c.day < 1) return false;
    const bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
    int32_t days = month_days[c.month - 1] - (c.month == 2 && !leap ? 1 : 0);
    return c.day <= days && c.hour < 24 && c.minute < 60 && c.second <= 60;
}

// Writes nothing (0) for fields that would not fit the fixed widths.
size_t fmt_date(char *buffer, const pu_caltime *cal, uint32_t msec) {
    const int32_t two_digit[] = {cal->month, cal->day, cal->hour, cal->minute, cal->second};
    for (int32_t v : two_digit) {
        if (v < 0 || v > 99) return 0;
    }
    if (cal->year < 0 || cal->year > 9999 || msec > 999) return 0;
    char *p = buffer;
    p += pu_str_fmt_0uint32(p, static_cast<uint32_t>(cal->year), 4);
    *p++ = '-';
    p += pu_str_fmt_0uint32(p, static_cast<uint32_t>(cal->month), 2);
    *p++ = '-';
    p += pu_str_fmt_0uint32(p, static_cast<uint32_t>(cal->day), 2);
    *p++ = 'T';
    p += pu_str_fmt_0uint32(p, static_cast<uint32_t>(cal->hour), 2);
    *p++ = ':';
    p += pu_str_fmt_0uint32(p, static_cast<uint32_t>(cal->minute), 2);
    *p++ = ':';
    p += pu_str_fmt_0uint32(p, static_cast<uint32_t>(cal->second), 2);
    *p++ = '.';
    p += pu_str_fmt_0uint32(p, msec, 3);
    return static_cast<size_t>(p - buffer);
}

}  // namespace

pu_bool pav_didl_resolution_scan(const char *text, uint32_t *width, uint32_t *height) {
    if (text == nullptr) return false;
    size_t length = strlen(text);
    if (length <= 2 || length > k_resolution_copy) return false;
    char copy[k_resolution_copy + 1];
    memcpy(copy, text, length + 1);
    size_t x = pu_str_chr(copy, 'x');
    if (x == 0 || x >= length - 1) return false;
    if (pu_str_scan_uint32(copy, width) == 0) return false;
    return pu_str_scan_uint32(copy + x + 1, height) != 0;
}

size_t pav_didl_resolution_fmt(char *buffer, uint32_t width, uint32_t height) {
    size_t n = pu_str_fmt_uint32(buffer, width);
    buffer[n++] = 'x';
    return n + pu_str_fmt_uint32(buffer + n, height);
}

size_t pav_didl_duration_scan(const char *text, uint32_t *msec) {
    if (text == nullptr || msec == nullptr) return 0;
    const char *p = text;
    uint32_t hours = 0;
    uint32_t minutes = 0;
    uint32_t seconds = 0;
    size_t n = pu_str_scan_uint32(p, &hours);
    if (n == 0 || hours > k_max_hours || p[n] != ':') return 0;
    p += n + 1;
    n = pu_str_scan_uint32(p, &minutes);
    if (n == 0 || minutes > 59 || (hours == k_max_hours && minutes > 2) || p[n] != ':') return 0;
    p += n;
    ++p;
    n = pu_str_scan_uint32(p, &seconds);
    const bool at_limit = hours == k_max_hours && minutes == 2;
    if (n == 0 || seconds > 59 || (at_limit && seconds > 47)) return 0;
    p += n;
    uint32_t fraction = 0;
    if (*p == '.') {
        ++p;
        uint32_t numerator = 0;
        n = pu_str_scan_uint32(p, &numerator);
        if (n == 0 || numerator >= 1000) return 0;
        const size_t digits = n;
        p += n;
        if (*p == '/') {
            ++p;
            uint32_t denominator = 0;
            n = pu_str_scan_uint32(p, &denominator);
            if (n == 0 || denominator > 1000 || denominator <= numerator) return 0;
            p += n;
            fraction = numerator * 1000 / denominator;
        } else if (digits <= 6) {
            uint32_t denominator = 1;
            for (size_t i = 0; i < digits; ++i) denominator *= 10;
            fraction = numerator * 1000 / denominator;
        }
        if (at_limit && seconds == 47 && fraction > 295) return 0;
    }
    *msec = hours * 3600000u + minutes * 60000u + seconds * 1000u + fraction;
    return static_cast<size_t>(p - text);
}

size_t pav_didl_duration_fmt(char *buffer, uint32_t msec) {
    char *p = buffer;
    p += pu_str_fmt_uint32(p, msec / 3600000u);
    *p++ = ':';
    p += pu_str_fmt_0uint32(p, msec / 60000u % 60u, 2);
    *p++ = ':';
    p += pu_str_fmt_0uint32(p, msec / 1000u % 60u, 2);
    if (msec % 1000u != 0) {
        *p++ = '.';
        p += pu_str_fmt_0uint32(p, msec % 1000u, 3);
    }
    return static_cast<size_t>(p - buffer);
}

pu_bool pav_didl_date_normalize(const char *text, char *buffer) {
    parsed_date d;
    int32_t time = 0;
    if (buffer == nullptr || !read_date(text, &d, &time)) return false;
    size_t n = fmt_date(buffer, &d.cal, static_cast<uint32_t>(d.msec));
    buffer[n] = '\0';
    return true;
}

size_t pav_didl_date_scan_msec(const char *text, int64_t *msec) {
    parsed_date d;
    int32_t time = 0;
    if (msec == nullptr || !read_date(text, &d, &time)) return 0;
    *msec = static_cast<int64_t>(time) * 1000 + d.msec;
    return strlen(text);
}

size_t pav_didl_date_scan(const char *text, int32_t *time) {
    parsed_date d;
    if (time == nullptr || !read_date(text, &d, time)) return 0;
    return strlen(text);
}

size_t pav_didl_date_scan64(const char *text, int64_t *seconds) {
    if (text == nullptr || seconds == nullptr) return 0;
    // The partial forms stand for the first day of the year or month.
    char full[PAV_DIDL_DATE_NORMALIZE_SIZE + 8];
    const size_t n = strlen(text);
    if (n >= sizeof full) return 0;
    memcpy(full, text, n + 1);
    if (n == 4) memcpy(full + 4, "-01-01", 7);
    if (n == 7) memcpy(full + 7, "-01", 4);
    parsed_date d;
    if (!parse_date_text(full, &d) || !valid_fields(d.cal)) return 0;
    int32_t time = 0;
    if (read_date(full, &d, &time)) {
        *seconds = time;
        return n;
    }
    if (!parse_date_text(full, &d)) return 0;
    // Beyond the 32-bit times: the fields as UTC, moved by the zone written or else by the
    // local standard offset (no zone rules are known for such years).
    int64_t utc = days_from_civil(d.cal.year, d.cal.month, d.cal.day) * 86400 + d.cal.hour * 3600 +
                  d.cal.minute * 60 + d.cal.second;
    int32_t west = 0;
    if (d.has_zone) {
        west = d.zone_offset;
    } else if (!pu_caltime_get_offset(&west)) {
        return 0;
    }
    *seconds = utc + west;
    return n;
}

size_t pav_didl_date_fmt_msec(char *buffer, const int64_t *msec) {
    int64_t seconds = *msec / 1000;
    int64_t millis = *msec % 1000;
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    if (seconds < INT32_MIN || seconds > INT32_MAX) return 0;
    pu_caltime cal;
    pu_caltime_local_from_time(&cal, static_cast<int32_t>(seconds));
    return fmt_date(buffer, &cal, static_cast<uint32_t>(millis));
}

size_t pav_didl_date_fmt(char *buffer, const int32_t *time) {
    pu_caltime cal;
    pu_caltime_local_from_time(&cal, *time);
    return fmt_date(buffer, &cal, 0);
}

size_t pav_didl_date_fmt_caltime(char *buffer, const pu_caltime *cal) {
    return fmt_date(buffer, cal, 0);
}
