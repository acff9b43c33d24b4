// MPEG stream-type probe: how an MPEG file is packed (program stream, transport stream of
// 188-byte packets, or of 192-byte packets with a 4-byte prefix that may carry arrival time
// stamps), found from at most its first 100000 bytes. The MPEG file transporter picks its time
// seek by it, and its populator announces time seek only for the types it can serve.
#pragma once

#include "util/pu_types.h"

typedef uint32_t pmsd_mpeg_stream_type;
enum {
    pmsd_mpeg_stream_type_none = 0,            // nothing recognised
    pmsd_mpeg_stream_type_ps_mpeg1 = 1,        // program stream, an MPEG-1 pack header seen
    pmsd_mpeg_stream_type_ps_mpeg2 = 2,        // program stream, MPEG-2 pack headers only
    pmsd_mpeg_stream_type_ts_188 = 3,          // 188-byte packets, sync byte at offset 0
    pmsd_mpeg_stream_type_ts_192_zero = 4,     // 192-byte packets, first two prefixes zero
    pmsd_mpeg_stream_type_ts_192_stamped = 5,  // 192-byte packets with arrival time stamps
    pmsd_mpeg_stream_type_ts_other = 6,        // transport-stream packets at another offset
};

// The probe never reads more than this many bytes from the start of the file per packing it
// tries.
enum { PMSD_MPEG_PROBE_WINDOW = 100000 };

// Probes the open file fd of size bytes from offset 0 (the read position is left undefined).
// False only when seeking or reading fails; a file that matches nothing gives type 0.
pu_bool pmsd_mpeg_file_transporter_get_stream_type(int fd, uint64_t size,
                                                   pmsd_mpeg_stream_type *type);

// The two DLNA.ORG_OP digits for the file at path: "11" (time seek and byte seek) when
// duration (ms) is not 0 and the probe finds type 1 to 5, else "01". False when the file cannot
// be opened, its status read or the probe fails.
pu_bool pmsd_mpeg_file_transporter_get_op_value(const char *path, uint32_t duration,
                                                const char **op);
