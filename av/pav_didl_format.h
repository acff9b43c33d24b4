// Text forms of the value kinds that DIDL-Lite attributes and properties carry: resolutions
// ("1920x1080"), durations ("H:MM:SS[.mmm]", a 32-bit count of milliseconds) and dates
// ("YYYY-MM-DD[THH:MM:SS[.mmm][zone]]", written in the box's local time without a zone).
//
// Decisions a reader would not guess:
// - A date given with a zone is converted with the local offset in force at that instant,
//   daylight saving included, and the scans of such a date take the instant from the zone
//   itself, not from the converted local fields.
// - Dates before 1970 are kept as they are; times are the 32-bit signed seconds of
//   util/pu_caltime.h, so dates outside 1901 to 2038 fail, except in pav_didl_date_scan64.
// - Formatters write no NUL and return the characters written; the buffer must be large
//   enough (PAV_DIDL_DATE_LENGTH characters for a date).
#pragma once

#include <stddef.h>

#include "util/pu_caltime.h"
#include "util/pu_types.h"

// Characters of a written date, and the buffer size of pav_didl_date_normalize.
#define PAV_DIDL_DATE_LENGTH 23
#define PAV_DIDL_DATE_NORMALIZE_SIZE 24
// Longest written duration ("1193:02:47.295") and resolution.
#define PAV_DIDL_DURATION_MAX 14
#define PAV_DIDL_RESOLUTION_MAX 21

// Width "x" height. The text must be longer than 2 characters and at most 23, with an "x"
// that is neither its first nor its last character, and digits at the start and after the x.
pu_bool pav_didl_resolution_scan(const char *text, uint32_t *width, uint32_t *height);
size_t pav_didl_resolution_fmt(char *buffer, uint32_t width, uint32_t height);

// Hours (below 1194), ":", minutes, ":", seconds, optionally "." with a decimal fraction or a
// fraction numerator "/" denominator (at most 1000). The result must fit 32 bits of
// milliseconds (at most 1193:02:47.295). Returns the characters consumed (text after the value
// is not examined), or 0.
size_t pav_didl_duration_scan(const char *text, uint32_t *msec);
// H:MM:SS, and ".mmm" only when the milliseconds are not 0.
size_t pav_didl_duration_fmt(char *buffer, uint32_t msec);

// Writes the date in the normal local form YYYY-MM-DDTHH:MM:SS.mmm with a NUL into a buffer
// of PAV_DIDL_DATE_NORMALIZE_SIZE bytes.
pu_bool pav_didl_date_normalize(const char *text, char *buffer);
// Milliseconds / seconds since the epoch; nonzero (the characters read) on success, 0 on
// failure.
size_t pav_didl_date_scan_msec(const char *text, int64_t *msec);
size_t pav_didl_date_scan(const char *text, int32_t *time);
// Seconds since the epoch in 64 bits, for years 0001 to 9999, also of the partial forms "YYYY"
// and "YYYY-MM" (the first day of the year or month). Dates outside the 32-bit times are read
// with the local standard offset, or with their own zone. Characters read, or 0.
size_t pav_didl_date_scan64(const char *text, int64_t *seconds);
// Local date and time of a time value.
size_t pav_didl_date_fmt_msec(char *buffer, const int64_t *msec);
size_t pav_didl_date_fmt(char *buffer, const int32_t *time);
// The fields as they are, with milliseconds "000".
size_t pav_didl_date_fmt_caltime(char *buffer, const pu_caltime *cal);
