// Calendar conversions over the C library's broken-down time.
// Converting fields read as UTC uses timegm, not mktime corrected by the zone offset, because
// the correction is wrong by the daylight-saving shift in zones that have one. Local fields are
// read with the daylight saving in force at that date, so that local_from_time and
// local_to_time round-trip in every zone.
#include "util/pu_caltime.h"

#include <stdint.h>
#include <time.h>

#include <mutex>

namespace {

// mktime and tzset reload the zone on every call (the C library frees and copies its record
// of the TZ value each time when TZ is unset). The library locks that itself, but the memory
// checker cannot see its lock; one lock of ours over every such call in the process keeps
// the two calls apart where it can see them, at the cost of a conversion's time.
std::mutex g_zone_lock;

// The zone is read once before any thread of the program starts, so that the first local time
// conversion of a thread (which would load it) only reads it.
const bool g_zone_loaded = [] {
    tzset();
    return true;
}();

void from_tm(const struct tm &tm, pu_caltime *cal) {
    cal->year = tm.tm_year + 1900;
    cal->month = tm.tm_mon + 1;
    cal->day = tm.tm_mday;
    cal->hour = tm.tm_hour;
    cal->minute = tm.tm_min;
    cal->second = tm.tm_sec;
    cal->weekday = tm.tm_wday;
}

bool to_tm(const pu_caltime *cal, struct tm *tm) {
    if (cal->year < 1900 || cal->month == 0) return false;
    *tm = {};
    tm->tm_year = cal->year - 1900;
    tm->tm_mon = cal->month - 1;
    tm->tm_mday = cal->day;
    tm->tm_hour = cal->hour;
    tm->tm_min = cal->minute;
    tm->tm_sec = cal->second;
    tm->tm_isdst = 0;
    return true;
}

// mktime and timegm report failure as -1, which is also one second before the epoch; a
// normalised field set tells the two apart.
bool store_time(time_t t, const struct tm &tm, int32_t *out) {
    if (t == static_cast<time_t>(-1) && tm.tm_wday < 0) return false;
    const int64_t wide = t;  // time_t is 32-bit on some targets
    if (wide < INT32_MIN || wide > INT32_MAX) return false;
    *out = static_cast<int32_t>(wide);
    return true;
}

}  // namespace

void pu_caltime_utc_from_time(pu_caltime *cal, int32_t time) {
    const time_t t = time;
    struct tm tm = {};
    gmtime_r(&t, &tm);
    from_tm(tm, cal);
}

void pu_caltime_local_from_time(pu_caltime *cal, int32_t time) {
    struct tm tm = {};
    pu_caltime_localtime(time, &tm);
    from_tm(tm, cal);
}

pu_bool pu_caltime_localtime(int64_t time, struct tm *out) {
    const time_t t = static_cast<time_t>(time);
    if (static_cast<int64_t>(t) != time) return false;
    std::lock_guard<std::mutex> guard(g_zone_lock);
    return localtime_r(&t, out) != nullptr;
}

pu_bool pu_caltime_local_to_time(const pu_caltime *cal, int32_t *time) {
    struct tm tm;
    if (!to_tm(cal, &tm)) return false;
    tm.tm_wday = -1;
    tm.tm_isdst = -1;
    time_t t;
    {
        std::lock_guard<std::mutex> guard(g_zone_lock);
        t = mktime(&tm);
    }
    return store_time(t, tm, time);
}

pu_bool pu_caltime_utc_to_time(const pu_caltime *cal, int32_t *time) {
    struct tm tm;
    if (!to_tm(cal, &tm)) return false;
    tm.tm_wday = -1;
    return store_time(timegm(&tm), tm, time);
}

// The global `timezone` is rewritten by every thread's tzset, so reading it races with them;
// the offset is taken from a broken-down local time of standard time instead: now, or half a
// year on when now is daylight saving time.
pu_bool pu_caltime_get_offset(int32_t *seconds) {
    {
        std::lock_guard<std::mutex> guard(g_zone_lock);
        tzset();
    }
    const time_t now = time(nullptr);
    long east = 0;
    bool found = false;
    for (int half_years = 0; half_years < 2 && !found; ++half_years) {
        const time_t t = now + static_cast<time_t>(half_years) * 183 * 86400;
        struct tm tm = {};
        if (localtime_r(&t, &tm) == nullptr) continue;
        if (half_years == 0 || tm.tm_isdst <= 0) east = tm.tm_gmtoff;
        found = tm.tm_isdst <= 0;
    }
    *seconds = static_cast<int32_t>(-east);
    return true;
}
