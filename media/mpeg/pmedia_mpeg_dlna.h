// The DLNA media format profiles of MPEG transport streams: the exported table
// dlna_media_format_info, whose rows name a profile (the DLNA.ORG_PN value without its
// packet-size suffix) and list predicates over the stream scan and the transport-stream
// record, and the choice of the first row whose predicates all hold.
#pragma once

#include "media/mpeg/pmedia_mpeg_info.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

typedef struct pmedia_mpeg_scan pmedia_mpeg_scan;

typedef pu_bool (*pmedia_mpeg_dlna_predicate)(const pmedia_mpeg_scan *scan,
                                              const pmedia_mpeg_ts_info *ts);

// Predicates per row, the last one NULL.
#define PMEDIA_MPEG_DLNA_MAX_PREDICATES 16u
#define PMEDIA_MPEG_DLNA_FORMAT_COUNT 42u

typedef struct pmedia_mpeg_dlna_format {
    const char *name;  // NULL in the last row
    pmedia_mpeg_dlna_predicate predicates[PMEDIA_MPEG_DLNA_MAX_PREDICATES];
} pmedia_mpeg_dlna_format;

extern const pmedia_mpeg_dlna_format dlna_media_format_info[PMEDIA_MPEG_DLNA_FORMAT_COUNT];

// Rows tried when none of dlna_media_format_info matches: MPEG-2 video in plain 188-byte (or
// 192-byte with a 4-byte header) streams as broadcast in Europe and North America
// (MPEG_TS_SD_EU, MPEG_TS_SD_NA, MPEG_TS_HD_NA), the last row without a name. A sequence header
// that states no bit rate (all ones) is held to its level's limit by the measured TS bitrate.
#define PMEDIA_MPEG_DLNA_PLAIN_TS_FORMAT_COUNT 5u
extern const pmedia_mpeg_dlna_format
    dlna_plain_ts_format_info[PMEDIA_MPEG_DLNA_PLAIN_TS_FORMAT_COUNT];

// Appends the name of the first row whose predicates all hold (the first table, then the
// plain-stream rows) to profile; false (profile unchanged) when no row matches or memory runs
// out.
pu_bool pmedia_mpeg_dlna_choose_profile(const pmedia_mpeg_scan *scan, const pmedia_mpeg_ts_info *ts,
                                        pu_uchar_array *profile);
