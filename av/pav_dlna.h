// DLNA vocabulary of resources and media delivery: the four fields of a protocolInfo value,
// the DLNA parameters of its fourth field, the DLNA.ORG_FLAGS and dlna:dlnaManaged bit texts,
// the names of the DLNA HTTP headers, and the time-seek and play-speed header texts.
//
// Decisions a reader would not guess:
// - The meaning of the flag bits belongs to the modules that set and test them; here only the
//   text forms are fixed. Bit n is the bit of value 2^n of the 32-bit number that the first
//   8 hex digits (flags) or the whole 8 digits (dlnaManaged) hold. A bit number is taken
//   modulo 256; numbers from 32 up name no bit of the value and so add nothing (a set succeeds
//   without change, a test reports the bit clear). The number -1 is refused.
// - Digits are written in lower case and read in either case.
// - Nothing here logs; failures are results, and a failed parse leaves its list empty.
#pragma once

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// The four fields of a protocolInfo value in order (protocol, network, content format,
// additional info), unescaped.
typedef pu_str_array pav_protocol_info;
// The parameters of a fourth field as names and values alternating, in text order; duplicate
// names are kept (a lookup by name finds the first).
typedef pu_str_array pav_dlna_params;

// Transfer modes of the transfermode.dlna.org header.
#define PAV_TRANSFER_MODE_NONE 0
#define PAV_TRANSFER_MODE_STREAMING 1
#define PAV_TRANSFER_MODE_INTERACTIVE 2
#define PAV_TRANSFER_MODE_BACKGROUND 3

// Buffer sizes of the flag texts with their NUL.
#define PAV_DLNA_FLAGS_SIZE 33
#define PAV_DLNA_MANAGED_SIZE 9

pu_bool pav_protocol_info_init(pav_protocol_info *info);
void pav_protocol_info_free(pav_protocol_info *info);
void pav_protocol_info_reset(pav_protocol_info *info);
// Splits text at unescaped ":"; a backslash takes the next character literally. Succeeds only
// with exactly four fields.
pu_bool pav_protocol_info_parse(pav_protocol_info *info, const char *text);
// Field 1 to 4; NULL when the list is empty or has failed.
const char *pav_protocol_info_get_protocol(const pav_protocol_info *info);
const char *pav_protocol_info_get_network(const pav_protocol_info *info);
const char *pav_protocol_info_get_content_format(const pav_protocol_info *info);
const char *pav_protocol_info_get_additional_info(const pav_protocol_info *info);

void pav_dlna_params_init(pav_dlna_params *params);
void pav_dlna_params_free(pav_dlna_params *params);
void pav_dlna_params_reset(pav_dlna_params *params);
// The same list, read through the pu_param accessors.
pu_param *pav_dlna_params_get_param(pav_dlna_params *params);
// "*" gives an empty list; otherwise name=value pairs separated by ";" (every parameter needs
// "=", no trailing ";"). DLNA.ORG_OP values must have 2 characters, DLNA.ORG_CI values 1 and
// DLNA.ORG_FLAGS values 32.
pu_bool pav_dlna_params_parse(pav_dlna_params *params, const char *text);

const char *pav_dlna_org_pn(void);     // "DLNA.ORG_PN"
const char *pav_dlna_org_op(void);     // "DLNA.ORG_OP"
const char *pav_dlna_org_ps(void);     // "DLNA.ORG_PS"
const char *pav_dlna_org_ci(void);     // "DLNA.ORG_CI"
const char *pav_dlna_org_flags(void);  // "DLNA.ORG_FLAGS"
const char *pav_dlna_org_maxsp(void);  // "DLNA.ORG_MAXSP"

// A protocolInfo fourth field that describes the file itself, not a converted copy: NULL or
// empty, or parameters with no DLNA.ORG_CI or with DLNA.ORG_CI=0. One that does not parse is not.
pu_bool pav_dlna_is_unconverted(const char *fourth);

// DLNA.ORG_FLAGS: 32 hex digits, the first 8 the primary flags, the other 24 reserved.
// Writes 32 "0" and a NUL into a buffer of PAV_DLNA_FLAGS_SIZE bytes.
void pav_dlna_flags_init(char *buffer);
// Sets one bit in place (there is no clearing); false when the first 8 characters are not hex
// digits (the text is then unchanged) or the bit is -1.
pu_bool pav_dlna_flags_set(char *flags, int32_t bit);
// True when the bit is set; false also for an unreadable value.
pu_bool pav_dlna_flags_is_set(const char *flags, int32_t bit);

// dlna:dlnaManaged: exactly 8 hex digits.
// Writes "00000000" and a NUL into a buffer of PAV_DLNA_MANAGED_SIZE bytes.
void pav_dlna_managed_init(char *buffer);
// Sets (on) or clears the bit in place; false when the text is not 8 hex digits or the bit
// is -1.
pu_bool pav_dlna_managed_set(char *value, int32_t bit, pu_bool on);
// Reports the bit; false when the text is not 8 hex digits or the bit is -1.
pu_bool pav_dlna_managed_is_set(const char *value, int32_t bit, pu_bool *is_set);

// HTTP header names.
const char *pav_http_header_get_content_features(void);  // "getcontentfeatures.dlna.org"
const char *pav_http_header_content_features(void);      // "contentfeatures.dlna.org"
const char *pav_http_header_time_seek_range(void);       // "timeseekrange.dlna.org"
const char *pav_http_header_play_speed(void);            // "playspeed.dlna.org"
const char *pav_http_header_real_time_info(void);        // "realtimeinfo.dlna.org"
const char *pav_http_header_transfer_mode(void);         // "transfermode.dlna.org"

// "Streaming", "Interactive", "Background" (exact case) give modes 1 to 3; anything else 0.
void pav_transfer_mode_scan(const char *text, int32_t *mode);

// Sets "transfermode.dlna.org" (replacing an earlier line) to "Streaming", "Interactive" or
// "Background" for modes 1 to 3 and returns the header list's result; any other mode leaves
// the list alone and gives true.
pu_bool pav_http_header_set_transfer_mode(pu_str_array *headers, int32_t mode);

// A time-seek header line in a byte buffer (no NUL), times in the seconds form with
// milliseconds only when they are not 0. Each returns false when the buffer has failed.
// Empties the buffer and writes "timeseekrange.dlna.org: npt=".
pu_bool pav_http_header_time_seek_range_start(pu_uchar_array *buffer);
// start "-".
pu_bool pav_http_header_time_seek_range_cat_start(pu_uchar_array *buffer, uint32_t start_msec);
// ["-" unless the buffer ends with it] end.
pu_bool pav_http_header_time_seek_range_cat_end(pu_uchar_array *buffer, uint32_t end_msec);
// "/" duration.
pu_bool pav_http_header_time_seek_range_cat_duration(pu_uchar_array *buffer,
                                                     uint32_t duration_msec);
// "/*".
pu_bool pav_http_header_time_seek_range_cat_any_duration(pu_uchar_array *buffer);

// A play-speed header line: empties the buffer and writes "playspeed.dlna.org: speed=", then
// a signed speed or a signed numerator "/" unsigned denominator.
pu_bool pav_http_header_play_speed_start(pu_uchar_array *buffer);
pu_bool pav_http_header_play_speed_cat_int(pu_uchar_array *buffer, int32_t speed);
pu_bool pav_http_header_play_speed_cat_fraction(pu_uchar_array *buffer, int32_t numerator,
                                                uint32_t denominator);

// Parses a time-seek range value: "npt" (any case) "=" start "-" [end] ["/" ("*" | duration)],
// blanks allowed around each token, times in the seconds or the H:MM:SS form. Without an end
// *end_msec is 0 and *has_end false. The duration is checked but not returned.
pu_bool pav_http_header_time_seek_range_scan(const char *value, uint32_t *start_msec,
                                             uint32_t *end_msec, pu_bool *has_end);
