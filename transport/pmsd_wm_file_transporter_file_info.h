// The ASF file-info reader of the WM file transporter: walks the top-level objects of an ASF
// file (and the Header Object's children) for the Data Object, the first Simple Index Object
// and the File Properties Object, and turns a time range into a byte range of whole data
// packets: through the Simple Index Object for video, through the packets' send times for
// audio.
//
// Decisions a reader would not guess:
// - An object whose GUID is unknown, whose size is below its fixed part or which reaches past
//   the file's end ends the walk; what was found until then is used.
// - A broadcast file, packets of varying size (or of size 0), a packet count, send duration or
//   index interval of 0 and video without a Simple Index Object cannot be positioned.
// - The packet count is limited to the packets that the file holds, so no step of the audio
//   positioning reads past the file.
// - A start time of 0 starts at byte 0 (the ASF header is sent); an end time equal to the
//   duration ends at the file's end (index objects included); the end packet itself is not sent.
#pragma once

#include <stdint.h>

#include "transport/pmsd_time_range.h"
#include "util/http/pu_http_header.h"
#include "util/pu_types.h"

typedef struct pmsd_wm_file_transporter_file_info {
    uint64_t file_size;
    pu_bool is_video;
    uint32_t duration;               // ms, the res's
    uint64_t data_object_position;   // 0: none found
    uint64_t index_object_position;  // 0: none found
    uint64_t data_packet_count;
    uint64_t play_duration;  // ms
    uint64_t send_duration;  // ms
    uint64_t preroll;        // ms
    uint32_t minimum_data_packet_size;
    uint32_t maximum_data_packet_size;
    uint32_t index_entry_count;
    uint64_t index_entry_time_interval;  // 100-ns units
} pmsd_wm_file_transporter_file_info;

void pmsd_wm_file_transporter_file_info_init(pmsd_wm_file_transporter_file_info *info);

// Walks the open file fd (info's file_size, is_video and duration set) and fills range for
// time; the time range is not changed. False when the file cannot be positioned.
pu_bool pmsd_wm_file_transporter_file_info_get_range(pmsd_wm_file_transporter_file_info *info,
                                                     int fd, const pmsd_time_range *time,
                                                     pu_http_range *range);

// The send time (ms) of data packet index (the last packet for an index past the count).
pu_bool pmsd_wm_file_transporter_get_send_time(int fd,
                                               const pmsd_wm_file_transporter_file_info *info,
                                               uint64_t index, uint32_t *send_time);
