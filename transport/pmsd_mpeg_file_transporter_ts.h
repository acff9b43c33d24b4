// Transport-stream time seek: turns a time range of an MPEG transport stream into a byte range
// that starts and ends on packet boundaries. It reads the stream through a table of source
// operations, so the search does not depend on where the bytes are kept, and bisects the
// stream's own clock: the program clock reference (PCR) for 188-byte packets and for 192-byte
// packets with zero prefixes, the 30-bit arrival time stamps of stamped 192-byte packets. When
// the clock cannot be used the position is estimated from the resource's bitrate.
#pragma once

#include "transport/pmsd_mpeg_stream_type.h"
#include "transport/pmsd_time_range.h"
#include "util/http/pu_http_header.h"
#include "util/pu_file.h"
#include "util/pu_types.h"

typedef struct pmsd_mpeg_file_transporter_ts_source pmsd_mpeg_file_transporter_ts_source;

// The source operations, in their fixed slot order; each takes the table first. Another kind
// of source embeds the table as its first member.
struct pmsd_mpeg_file_transporter_ts_source {
    // 0: frees the table.
    void (*free)(pmsd_mpeg_file_transporter_ts_source *source);
    // 1: reserved; answers 0.
    int (*reserved1)(pmsd_mpeg_file_transporter_ts_source *source);
    // 2: size and modification time of path.
    pu_bool (*get_status)(pmsd_mpeg_file_transporter_ts_source *source, const char *path,
                          pu_file_status *status);
    // 3: opens path for reading.
    pu_bool (*open)(pmsd_mpeg_file_transporter_ts_source *source, const char *path);
    // 4: up to count bytes; *read is the count actually read (0 at the end).
    pu_bool (*read)(pmsd_mpeg_file_transporter_ts_source *source, void *buffer, uint32_t count,
                    uint32_t *read);
    // 5: absolute seek; *new_position is where the source now stands.
    pu_bool (*seek)(pmsd_mpeg_file_transporter_ts_source *source, uint64_t position,
                    uint64_t *new_position);
    // 6: whether the source can position itself at a time.
    pu_bool (*has_time_index)(pmsd_mpeg_file_transporter_ts_source *source, pu_bool *flag);
    // 7: positions the source at ms through its time index.
    pu_bool (*seek_time)(pmsd_mpeg_file_transporter_ts_source *source, uint32_t ms,
                         pmsd_time_range *time);
    // 8: the current position.
    pu_bool (*tell)(pmsd_mpeg_file_transporter_ts_source *source, uint64_t *position);
    // 9: closes what open opened.
    pu_bool (*close)(pmsd_mpeg_file_transporter_ts_source *source);
    // 10: reserved; answers true with a false flag.
    pu_bool (*reserved10)(pmsd_mpeg_file_transporter_ts_source *source, pu_bool *flag);
    int fd;  // the file source's handle; -1 until open
};

// A source on a plain file (no time index); NULL when memory is short. Freed through slot 0.
pmsd_mpeg_file_transporter_ts_source *pmsd_mpeg_file_transporter_ts_file_source_create(void);

// Fills range for time on the transport stream at path (stream type 3, 4 or 5); bitrate in
// bytes per second. Opens the path through the source and always closes it again. May move
// time->start and time->end to the times found. False when nothing could be computed.
pu_bool pmsd_mpeg_file_transporter_ts_time_seek(pmsd_mpeg_stream_type type, pu_http_range *range,
                                                pmsd_time_range *time, uint32_t bitrate,
                                                const char *path,
                                                pmsd_mpeg_file_transporter_ts_source *source);

// The PCR PID of the first program, from the PAT and PMT among the first 10000 packets; the
// source is sought back to 0 on success.
pu_bool pmsd_mpeg_file_transporter_ts_get_pcr_pid(pmsd_mpeg_file_transporter_ts_source *source,
                                                  uint32_t packet_size, uint16_t *pid);

// Reads packets from the current position until one on pid carries a PCR (27 MHz ticks), at
// most budget packets; buffer holds one packet. A short read sets *end_of_data and gives true.
pu_bool pmsd_mpeg_file_transporter_ts_find_pcr(pmsd_mpeg_file_transporter_ts_source *source,
                                               uint8_t *buffer, uint32_t packet_size, uint16_t pid,
                                               uint32_t budget, uint64_t *position, uint64_t *pcr,
                                               pu_bool *end_of_data);

// The PCR search for target_ms between the PCR of byte 0 (lower_pcr) and that of the last
// packet boundary (upper_pcr); *ms_out and *position receive what was found.
pu_bool pmsd_mpeg_file_transporter_ts_search_pcr(
    pmsd_mpeg_file_transporter_ts_source *source, uint64_t file_size, uint32_t bitrate,
    uint32_t packet_size, uint16_t pid, uint32_t budget, uint64_t lower_pcr, uint64_t upper_pcr,
    uint32_t target_ms, uint32_t *ms_out, uint64_t *position, pu_bool *end_of_data);

// Start and end by PCR.
pu_bool pmsd_mpeg_file_transporter_ts_pcr_seek(pu_http_range *range, pmsd_time_range *time,
                                               uint32_t packet_size, uint16_t pid, uint32_t bitrate,
                                               pmsd_mpeg_file_transporter_ts_source *source,
                                               uint64_t file_size);

// The arrival-stamp search for target_ms in stamped 192-byte packets; first_stamp is the stamp
// of the packet at byte 0. An end search reports the first packet at or after the target, a
// start search the packet before it.
pu_bool pmsd_mpeg_file_transporter_ts_stamp_search(pmsd_mpeg_file_transporter_ts_source *source,
                                                   uint64_t file_size, uint32_t bitrate,
                                                   uint32_t first_stamp, pu_bool is_end,
                                                   uint32_t target_ms, uint32_t *ms_out,
                                                   uint64_t *position, pu_bool *end_of_data);
