// Play-time strings: media positions as "seconds[.fraction]" or "h:mm:ss[.fraction]" (the
// forms of DLNA time-seek ranges and chapter lists), held as unsigned 32-bit millisecond
// counts. Values of 2^32 ms (about 49.7 days) and more wrap.
#pragma once

#include "util/pu_types.h"

// Longest text pu_npt_sec_fmt writes: 7 digits of seconds, "." and 3 digits.
#define PU_NPT_SEC_FMT_MAX 11

// Seconds with an optional fraction of one to three digits. Returns the characters used, or
// 0 when the text does not start with a digit, the fraction is empty or longer than three
// digits, or a ":" follows the seconds (after blanks): that text is in h:mm:ss form.
size_t pu_npt_sec_scan(const char *text, uint32_t *msec);
// Hours, minutes and seconds separated by ":" (blanks allowed around the colons) with an
// optional fraction; minutes and seconds are not range-checked. 0 when a part is missing.
size_t pu_npt_hhmmss_scan(const char *text, uint32_t *msec);
// Whole seconds, then "." and three digits when the milliseconds are not 0. No NUL; the
// buffer needs PU_NPT_SEC_FMT_MAX bytes.
size_t pu_npt_sec_fmt(char *buf, uint32_t msec);
