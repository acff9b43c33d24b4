// The record of a protected transfer's progress that the DTCP modules publish to the
// recorder automation's handlers: a stream or move sent, an upload received, an export sent.
#pragma once

#include <stdint.h>

namespace pemra::dmsp::util {

struct transfer_event {
    // 1 stream sent, 3 move sent, 4 upload received, 5 export sent (2, a download, belongs to
    // the recorder automation).
    uint32_t type;
    // 1 started, 2 progress, 3 ended.
    uint32_t status;
    // The streamed or moved object's id (types 1 and 3), the exported item's id (type 5), or
    // NULL.
    const char *object_id;
    // For an upload that ended (type 4, status 3) the stored file's path, else NULL.
    const char *path;
    uint64_t total;  // bytes expected
    uint64_t done;   // bytes so far
};

enum : uint32_t {
    transfer_event_type_stream = 1,
    transfer_event_type_download = 2,
    transfer_event_type_move = 3,
    transfer_event_type_upload = 4,
    transfer_event_type_export = 5,
};

enum : uint32_t {
    transfer_event_status_started = 1,
    transfer_event_status_progress = 2,
    transfer_event_status_ended = 3,
};

typedef void (*transfer_event_handler)(const transfer_event &event, void *user);

}  // namespace pemra::dmsp::util
