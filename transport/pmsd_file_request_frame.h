// The request sequence of the transporters that serve local media files with byte ranges and
// DLNA time seek (the MPEG, WM and LPCM file transporters): the method and header rules, the
// choice of the served res, the transfer-mode check, the time-seek range with its answer line,
// the file transporter's response head with its Range and conditional rules, its body sender,
// and the post-transport event. Each transporter states its differences in a record of hooks
// and keeps its own listener pairs; the frame holds no state of its own.
//
// Decisions a reader would not guess:
// - Every error answer, and every failure once the head is out, is reported to the post
//   listener as aborted: only a body sent to its last byte counts as a complete transfer. HEAD
//   and 304 report 200, 0 bytes and not aborted.
// - A Range header always wins over a time-seek header, which is then not looked at; a
//   time-seek answer is a 200 with exactly the sought bytes and no Content-Range.
// - The side file of a res (the media path with ".ifo" appended) is served byte for byte as
//   application/octet-stream, with no content features, no transfer-mode check, and a time
//   seek on it is refused (406).
// - The frame runs on the stack's task thread only: it borrows the stack's shared scratch for
//   the transporter's own header lines.
#pragma once

#include <stdint.h>

#include "av/pav_didl_object.h"
#include "transport/pmsd_time_range.h"
#include "transport/pmsd_transporter.h"
#include "util/http/pu_http_header.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// A transporter's listener pairs, written at registration and only read afterwards.
typedef struct pmsd_file_request_listeners {
    pmsd_transport_event_listener pre;
    void *pre_user;
    pmsd_transport_event_listener post;
    void *post_user;
} pmsd_file_request_listeners;

// What the frame found out about the served resource before the time seek and the head.
typedef struct pmsd_file_request_resource {
    const pav_didl_object *object;        // the first object of the DIDL-Lite text
    const pav_didl_object_property *res;  // the matched res element
    pu_bool side_file;                    // the request names the res's side file
    const char *path;                     // the file served (the side file's path for it)
    const char *content_type;      // protocolInfo's third field; octet-stream for a side file
    const char *content_features;  // protocolInfo's fourth field; NULL for a side file
    const char *ifo_uri;           // the res's dlna:ifoFileURI, or NULL
    uint32_t duration;             // ms, from the res's duration; 0 when absent
    uint32_t bitrate;              // bytes per second, from the res's bitrate; 0 when absent
    uint64_t file_size;
    int32_t mtime;
} pmsd_file_request_resource;

typedef struct pmsd_file_request_frame {
    const char *name;                        // the transporter's name, for events and the body
    pmsd_file_request_listeners *listeners;  // the transporter's own pairs
    // The res that serves a request whose path ends in segment (the text after its last '/'),
    // or NULL; *side_file tells that the request names the res's side file.
    const pav_didl_object_property *(*match)(const pav_didl_object *object, const char *segment,
                                             pu_bool *side_file);
    // A res of the media file without a duration or a bitrate cannot be served (500).
    pu_bool require_duration_and_bitrate;
    // The class given to the transfer-mode check for the media file's content type.
    const char *(*transfer_mode_class)(const char *content_type);
    // NULL when the media file may be time-sought, else the status of the refusal. NULL hook:
    // no time seek (406).
    const char *(*check_time_seek)(const pmsd_file_request_resource *resource);
    // Fills range (it comes in as the whole file) for time, which it may move to the times it
    // found; false answers 500.
    pu_bool (*time_seek)(const pmsd_file_request_resource *resource, pmsd_time_range *time,
                         pu_http_range *range);
    // Adds the transporter's own answer lines (may be NULL).
    pu_bool (*add_headers)(const pmsd_file_request_resource *resource, pu_str_array *headers);
} pmsd_file_request_frame;

// Serves one request: true when the head was written (a body then follows for GET), false
// when the request ended with an error answer or failed after the head.
pu_bool pmsd_file_request_frame_serve(const pmsd_file_request_frame *frame,
                                      pupnp_dvc_context *context,
                                      pupnp_dvc_service_http_request *request, const char *didl);

// Helpers for the hooks.
// The first res whose URL has segment as its last path segment.
const pav_didl_object_property *pmsd_file_request_match_res_url(const pav_didl_object *object,
                                                                const char *segment);
// The attribute's value on the property, or NULL.
const char *pmsd_file_request_attribute(const pav_didl_object_property *property, const char *name);
// The fourth field holds a "DLNA.ORG_OP=" parameter whose first digit (time seek) is '1'.
pu_bool pmsd_file_request_has_time_seek_op(const char *content_features);
// The content type's major type and subtype (any case; parameters after ';' ignored).
pu_bool pmsd_file_request_content_type_is(const char *content_type, const char *major,
                                          const char *subtype);

// The entry points of a transporter that the frame serves whole, for a frame of static storage:
// init clears the frame's listener pairs, start succeeds, stop and free have nothing to undo,
// enable_thread refuses (the frame runs on the task thread) and the two setters write the pairs.
namespace pmsd_file_request_frame_entries {

// The entry points that every such transporter shares: start, stop, free, enable_thread.
extern const pmsd_transporter_start_function start;
extern const pmsd_transporter_stop_function nothing;
extern const pmsd_transporter_enable_thread_function refuse_thread;

template <const pmsd_file_request_frame *frame>
struct transporter {
    static pu_bool init() {
        *frame->listeners = {};
        return true;
    }
    static const char *name() { return frame->name; }
    static pu_bool transport(pupnp_dvc_context *context, pupnp_dvc_service_http_request *request,
                             const char *didl) {
        return pmsd_file_request_frame_serve(frame, context, request, didl);
    }
    static pu_bool set_pre(pmsd_transport_event_listener listener, void *user) {
        frame->listeners->pre = listener;
        frame->listeners->pre_user = user;
        return true;
    }
    static pu_bool set_post(pmsd_transport_event_listener listener, void *user) {
        frame->listeners->post = listener;
        frame->listeners->post_user = user;
        return true;
    }
    static pupnp_function query_interface(const char *entry) {
        static const pmsd_transporter_entries entries = {
            .init = init,
            .start = start,
            .stop = nothing,
            .free = nothing,
            .get_transporter_name = name,
            .transport = transport,
            .enable_thread = refuse_thread,
            .set_pre_transport_event_listener = set_pre,
            .set_post_transport_event_listener = set_post,
        };
        return pmsd_transporter_entry(&entries, entry);
    }
};

}  // namespace pmsd_file_request_frame_entries

template <const pmsd_file_request_frame *frame>
pmsd_transporter pmsd_file_request_frame_transporter() {
    return pmsd_file_request_frame_entries::transporter<frame>::query_interface;
}
