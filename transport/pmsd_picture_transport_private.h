// The request sequence that the picture transporters (JPEG variants, embedded thumbnails)
// share: the method and header checks, the served property, the cache check, the one
// transcoding slot per transporter with its wait and 503, the head, the caching path with its
// real-time fallback, the real-time path, the answer of a cached result as a plain file, and
// stop. A transporter states what differs in a frame of hooks and keeps a state of its own.
//
// Decisions a reader would not guess:
// - The slot covers producing the picture only. On the caching path it is released as soon as
//   the result is stored, before the copy to the client, so a client that reads slowly or not
//   at all keeps no other picture from being made.
// - HEAD of a result that is not cached answers the head its GET would (chunked unless
//   HTTP/1.0, no Content-Length); it takes no slot and produces nothing.
// - The prepare hook runs before the head, so a picture without a usable size is answered 500
//   instead of a head followed by a closed connection.
// - A cached result found on a request's own thread (another request stored it meanwhile) is
//   copied by that thread; on the task thread it goes through the file transporter's
//   non-blocking body sender.
// - A stored result's path is remembered after the first lookup and used while that file still
//   has the source's modification time: the store's lookup costs more than sending the file.
// - The source file is opened by its path alone: a query kept from the URL is the hooks' to
//   read, never part of the path.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "av/pav_didl_object.h"
#include "media/pmedia_sink.h"
#include "transport/pmsd_cacher.h"
#include "transport/pmsd_transporter.h"
#include "util/net/pu_poll.h"
#include "util/pu_types.h"

// The wait for the slot: one try every second until more than this has passed.
#define PMSD_PICTURE_TRANSPORT_SLOT_WAIT_MSEC 14000
#define PMSD_PICTURE_TRANSPORT_SLOT_RETRY_MSEC 1000
#define PMSD_PICTURE_TRANSPORT_WRITE_TIMEOUT_MSEC 360000
#define PMSD_PICTURE_TRANSPORT_STOP_INTERVAL_MSEC 300
// Stored results whose paths are remembered (the list starts over when full).
#define PMSD_PICTURE_TRANSPORT_REMEMBERED 1024u

struct pmsd_picture_transport_listener {
    pmsd_transport_event_listener listener = nullptr;
    void *user = nullptr;
};

// One per transporter and process.
struct pmsd_picture_transport_state {
    std::mutex slot;       // held by the request that produces a picture
    std::mutex lock;       // running, cacher, stored, connections, listeners
    std::mutex transcode;  // around producing into a cache file
    bool running = false;
    pmsd_cacher *cacher = nullptr;  // caching is on when set
    // Source path, '\n' and variant -> the stored file, as the cacher last gave it.
    std::unordered_map<std::string, std::string> stored;
    std::vector<pu_poll *> connections;  // of the requests producing or sending a picture
    pmsd_picture_transport_listener pre;
    pmsd_picture_transport_listener post;
};

// One request, as the frame found it.
struct pmsd_picture_transport_job {
    pupnp_dvc_context *context = nullptr;
    pupnp_dvc_service_http_request *request = nullptr;
    const pav_didl_object *object = nullptr;
    const pav_didl_object_property *property = nullptr;  // the served res or upnp:albumArtURI
    bool album_art = false;    // the served property is a upnp:albumArtURI
    std::string source_mime;   // of the first picture res that is no converted copy; may be ""
    std::string path;          // the source file
    std::string query;         // of the served property's URL (after its first '?'); may be ""
    std::string tag;           // the size tag of the request's URL
    std::string content_type;  // of the answer
    std::string features;      // fourth protocolInfo field; "" for none
    int32_t mtime = 0;         // of the source file
    uint64_t source_size = 0;
    uint32_t width = 0;  // target size, set by the prepare hook
    uint32_t height = 0;
    bool chunked = true;   // false for an HTTP/1.0 request
    void *user = nullptr;  // the hooks' own
};

struct pmsd_picture_transport_frame {
    const char *name;  // the transporter's name, in events and bodies
    const char *tag;   // log tag
    pmsd_picture_transport_state *state;
    // The cache variant of the job's result (the size tag and an extension).
    bool (*variant)(const pmsd_picture_transport_job *job, std::string *out);
    // Before the head of GET and HEAD: sets the target size or whatever produce needs; false
    // answers 500.
    bool (*prepare)(pmsd_picture_transport_job *job);
    // Writes the whole picture into sink and ends it (sink->flush); *bytes is the count of
    // bytes written. Runs while the job holds the slot.
    bool (*produce)(pmsd_picture_transport_job *job, pmedia_sink *sink, uint64_t *bytes);
    uint32_t realtime_buffer_size;      // the body buffer when producing into the response
    uint32_t cached_buffer_size;        // the body buffer when copying a stored result
    const char *failure_warning;        // logged when a request fails; NULL for none
    const char *cache_failure_warning;  // logged before the real-time fallback
};

// The transporter entries over a frame.
pu_bool pmsd_picture_transport_init(const pmsd_picture_transport_frame *frame);
void pmsd_picture_transport_free(const pmsd_picture_transport_frame *frame);
pu_bool pmsd_picture_transport_start(const pmsd_picture_transport_frame *frame);
// Makes waiting requests give up, cancels the connections in progress every 300 ms until none
// is left, and returns then.
void pmsd_picture_transport_stop(const pmsd_picture_transport_frame *frame);
pu_bool pmsd_picture_transport_enable_cache(const pmsd_picture_transport_frame *frame,
                                            pmsd_cacher *cacher);
pu_bool pmsd_picture_transport_set_pre(const pmsd_picture_transport_frame *frame,
                                       pmsd_transport_event_listener listener, void *user);
pu_bool pmsd_picture_transport_set_post(const pmsd_picture_transport_frame *frame,
                                        pmsd_transport_event_listener listener, void *user);
// True for a GET of a regular source file with a size tag whose result is not valid in the
// cache.
pu_bool pmsd_picture_transport_enable_thread(const pmsd_picture_transport_frame *frame,
                                             pupnp_dvc_context *context,
                                             pupnp_dvc_service_http_request *request,
                                             const char *didl);
pu_bool pmsd_picture_transport_transport(const pmsd_picture_transport_frame *frame,
                                         pupnp_dvc_context *context,
                                         pupnp_dvc_service_http_request *request, const char *didl);

// The query interface of a picture transporter over its frame (a static object): init and start
// are the transporter's own, since each sets its settings up around the frame's.
template <const pmsd_picture_transport_frame *frame, pmsd_transporter_init_function init,
          pmsd_transporter_start_function start>
struct pmsd_picture_transporter {
    static void stop() { pmsd_picture_transport_stop(frame); }
    static void free() { pmsd_picture_transport_free(frame); }
    static const char *name() { return frame->name; }
    static pu_bool enable_cache(pmsd_cacher *cacher) {
        return pmsd_picture_transport_enable_cache(frame, cacher);
    }
    static pu_bool transport(pupnp_dvc_context *context, pupnp_dvc_service_http_request *request,
                             const char *didl) {
        return pmsd_picture_transport_transport(frame, context, request, didl);
    }
    static pu_bool enable_thread(pupnp_dvc_context *context,
                                 pupnp_dvc_service_http_request *request, const char *didl) {
        return pmsd_picture_transport_enable_thread(frame, context, request, didl);
    }
    static pu_bool set_pre(pmsd_transport_event_listener listener, void *user) {
        return pmsd_picture_transport_set_pre(frame, listener, user);
    }
    static pu_bool set_post(pmsd_transport_event_listener listener, void *user) {
        return pmsd_picture_transport_set_post(frame, listener, user);
    }
    static pupnp_function query_interface(const char *entry) {
        static const pmsd_transporter_entries entries = {
            .init = init,
            .start = start,
            .stop = stop,
            .free = free,
            .get_transporter_name = name,
            .enable_cache = enable_cache,
            .transport = transport,
            .enable_thread = enable_thread,
            .set_pre_transport_event_listener = set_pre,
            .set_post_transport_event_listener = set_post,
        };
        return pmsd_transporter_entry(&entries, entry);
    }
};

// Helpers for the hooks.
// "WIDTHxHEIGHT" with both sides in 1 to max_side; false otherwise.
bool pmsd_picture_transport_scan_size(const char *text, uint32_t max_side, uint32_t *width,
                                      uint32_t *height);
// The part of the last segment of path between its last '_' and the next '.'; "" for none.
std::string pmsd_picture_transport_size_tag(const char *path);
