// What the DTCP transporter's request handling shares with its module state (the transport
// listeners the HTTP media transport set, whether the task manager waits for cancelled
// transfers to end), and its readers of the request headers.
#pragma once

#include <stdint.h>

#include "av/pav_dlna.h"
#include "transport/pmsd_file_transporter.h"
#include "transport/pmsd_transport_event.h"
#include "util/pu_str_array.h"

struct dtcp_transporter_listener {
    pmsd_transport_event_listener listener;
    void *user;
};

bool dtcp_transporter_set_pre_listener(pmsd_transport_event_listener listener, void *user);
bool dtcp_transporter_set_post_listener(pmsd_transport_event_listener listener, void *user);
dtcp_transporter_listener dtcp_transporter_get_pre_listener(void);
dtcp_transporter_listener dtcp_transporter_get_post_listener(void);
bool dtcp_transporter_is_waiting(void);
// Runs the pre-upload (post false) or post-upload handlers in order; false at the first that
// refuses.
bool dtcp_transporter_run_upload_handlers(bool post, pmsd_file_transporter_upload_event *event);

// The request headers a GET or HEAD is served by; values point into the header list.
struct dtcp_transporter_request_headers {
    const char *range_dtcp = nullptr;
    const char *time_seek = nullptr;
    const char *blkmove = nullptr;  // the first of them
    const char *if_modified_since = nullptr;
    const char *if_range = nullptr;
    bool play_speed = false;
    bool real_time = false;
    int32_t mode = PAV_TRANSFER_MODE_NONE;
};

// NULL when the headers may be served, else the refusal ("400" or "406"): a plain Range, a
// repeated Range.dtcp.com or time seek or one holding ',', a transfer mode that does not
// read, a mode of Interactive or Background with a time seek, play speed or real-time info,
// or a play speed without Range.dtcp.com.
const char *dtcp_transporter_scan_request_headers(const pu_str_array *headers,
                                                  dtcp_transporter_request_headers *out);
// The exchange-key label of a BLKMove.dtcp.com value: the low 8 bits of its leading
// hexadecimal digits; false when it does not begin with one.
bool dtcp_transporter_scan_label(const char *value, uint8_t *label);
