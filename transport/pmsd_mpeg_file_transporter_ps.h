// Program-stream time seek: turns a time range of an MPEG-1 or MPEG-2 program stream into a
// byte range that starts and ends at pack headers, by estimating a position from the byte rate,
// reading on to the next video PES packet and correcting the estimate by its presentation time
// stamp (PTS, 90 kHz). Each search reads a bounded number of bytes and corrects a bounded
// number of times, so a stream whose time stamps wrap or restart cannot keep it seeking.
#pragma once

#include "transport/pmsd_time_range.h"
#include "util/http/pu_http_header.h"
#include "util/pu_types.h"

// Bytes of the caller's PES payload buffer: enough for the longest PES header.
enum { PMSD_MPEG_PS_PAYLOAD_BUFFER_SIZE = 512 };
// What one search may read and how often it may correct its estimate before it settles for
// the best pack header it has found.
enum { PMSD_MPEG_PS_SEARCH_MAX_BYTES = 16 * 1024 * 1024, PMSD_MPEG_PS_SEARCH_MAX_CORRECTIONS = 16 };

// A PES packet without a PTS gives this value.
#define PMSD_MPEG_PTS_NONE UINT64_MAX

// The PTS of a PES packet in MPEG-1 or MPEG-2 syntax from the length bytes that follow its
// length field; PMSD_MPEG_PTS_NONE when it has none. False when the bytes end too early.
pu_bool pmsd_mpeg_pes_get_pts(const uint8_t *bytes, size_t length, uint64_t *pts);

// Fills range for time on the open program stream fd of file_size bytes; bitrate is the
// resource's rate in bytes per second. May move time->start and time->end to the times found.
// False when the file has no video PES packet with a PTS or the start cannot be found.
pu_bool pmsd_mpeg_file_transporter_ps_time_seek(pu_http_range *range, pmsd_time_range *time,
                                                uint32_t bitrate, int fd, uint64_t file_size);

// One search for target_pts (absolute, modulo 2^33) relative to base_pts. A start search
// reports a pack header at or before the target, an end search one at or after it; *pts is
// clamped to the target in that direction. byte_rate is in-out: the corrections made here
// stay for the rest of the request. payload_buffer holds PMSD_MPEG_PS_PAYLOAD_BUFFER_SIZE
// bytes. False when seeking or reading fails.
pu_bool pmsd_mpeg_file_transporter_ps_find_position(int fd, uint64_t file_size,
                                                    uint32_t duration_ms, uint64_t target_pts,
                                                    uint64_t base_pts, pu_bool is_start,
                                                    uint32_t *byte_rate, uint64_t *pts,
                                                    uint64_t *position, uint8_t *payload_buffer);
