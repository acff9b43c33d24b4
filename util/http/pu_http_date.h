// RFC 1123 dates of HTTP headers (Date, Last-Modified, If-Modified-Since, ...): written in the
// one fixed form, read in the RFC 822/1123 grammar with comments and the old zone names.
#pragma once

#include <stddef.h>

#include "util/pu_types.h"

// Bytes a buffer of pu_rfc1123_date_fmt needs, the NUL included.
#define PU_RFC1123_DATE_SIZE 30u

// Writes the UTC date of time as "Sun, 06 Nov 1994 08:49:37 GMT" with a NUL; returns the
// length without the NUL.
size_t pu_rfc1123_date_fmt(char *buffer, int32_t time);
// Reads a date at the start of text (leading white space and comments allowed) into *time;
// returns the characters consumed, white space after the zone included, or 0 when the text is
// not a date.
size_t pu_rfc1123_date_scan(const char *text, int32_t *time);
