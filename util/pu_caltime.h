// Broken-down calendar time in UTC and local time. Calendar values always come from the wall
// clock; times are seconds since the epoch in a signed 32-bit value.
#pragma once

#include <time.h>

#include "util/pu_types.h"

typedef struct pu_caltime {
    int32_t year;     // full year, e.g. 2024
    int32_t month;    // 1 to 12
    int32_t day;      // 1 to 31
    int32_t hour;     // 0 to 23
    int32_t minute;   // 0 to 59
    int32_t second;   // 0 to 60
    int32_t weekday;  // 0 (Sunday) to 6; filled by the from-time conversions, ignored otherwise
} pu_caltime;

void pu_caltime_utc_from_time(pu_caltime *cal, int32_t time);
void pu_caltime_local_from_time(pu_caltime *cal, int32_t time);
// localtime_r under the lock that keeps every local conversion of the process apart from the
// zone reloads of mktime and tzset. False when time does not fit time_t or is out of range.
pu_bool pu_caltime_localtime(int64_t time, struct tm *out);
// Reads the fields as local time with daylight saving off. False when year < 1900, month is 0,
// or the result does not fit the 32-bit time; other out-of-range fields are normalised.
pu_bool pu_caltime_local_to_time(const pu_caltime *cal, int32_t *time);
// Reads the fields as UTC, in any time zone; false on the same conditions.
pu_bool pu_caltime_utc_to_time(const pu_caltime *cal, int32_t *time);
// Offset of local standard time in seconds west of UTC (Japan: -32400); refreshes the zone.
pu_bool pu_caltime_get_offset(int32_t *seconds);
