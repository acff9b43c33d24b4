// The DTCP transporter's requests and its entries for the HTTP media transport: a GET or HEAD
// of a protected recording checks the DLNA and DTCP request headers against the object's
// resources, publishes the transfer's start and end, registers a GET with the task manager
// and sends the container through a source of the DRM library, one payload per HTTP chunk.
// POST answers 501 until uploads are received here.
#include <ctype.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>

#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "av/pav_dlna.h"
#include "platform/drm/pdrm.h"
#include "platform/drm/pdrm_cipher_file.h"
#include "transport/dtcp/dtcp_result.h"
#include "transport/dtcp/dtcp_transporter.h"
#include "transport/dtcp/dtcp_transporter_private.h"
#include "transport/dtcp/dtcp_upload.h"
#include "transport/dtcp/dtcpbridge.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_date.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_mime.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

const char kTag[] = "dtcp_transporter";
const char kName[] = "dtcp";

// Pause between two looks at the waiting state in entry_transport.
constexpr uint32_t kWaitStepMsec = 200;
// Six minutes, set on the server's output buffer before the body is sent.
constexpr int32_t kWriteTimeoutMsec = 360000;
constexpr uint32_t kUnusableTimeoutMsec = 75000;
constexpr uint32_t kTimeSeekMode = 5;
// DLNA.ORG_FLAGS bits the requests test.
constexpr int32_t kFlagMovable = 12;
constexpr int32_t kFlagByteRange = 15;

using pemra::dmsp::dtcp::dtcpbridge;
using pemra::dmsp::util::transfer_event;

bool header_is(const char *line, const char *name) {
    return pu_http_header_name_equal(line, name);
}

// The comparison is case-sensitive, and a request without a method matches nothing.
bool is_method(const pupnp_dvc_service_http_request *request, const char *method) {
    return request->method != nullptr && strcmp(request->method, method) == 0;
}

// The result points into path and is never NULL: "/a/b/c.mpg" gives "c.mpg", a path without a
// slash is returned whole, and NULL gives an empty string.
const char *last_segment(const char *path) {
    if (path == nullptr) return "";
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

const char *attribute(const pav_didl_object_attribute_array *attributes, const char *name) {
    if (attributes == nullptr) return nullptr;
    // The name is first turned into the library's own name value, which is what the array lookup
    // is given. The returned text belongs to the parsed object, so it has to be copied if it is to
    // outlive the parse.
    return pav_didl_object_attribute_array_get_value(attributes, pav_didl_get_attribute_name(name));
}

// A resource's duration (ms) and rate (bytes per second); 0 is missing.
struct timing {
    uint32_t duration = 0;
    uint32_t bitrate = 0;
};

timing read_timing(const pav_didl_object_property *res) {
    timing t;
    const char *duration = attribute(res->attributes, "duration");
    const char *bitrate = attribute(res->attributes, "bitrate");
    uint32_t v = 0;
    if (duration != nullptr && pav_didl_duration_scan(duration, &v) > 0) t.duration = v;
    // Cleared so that a scanned duration cannot be taken for the rate.
    v = 0;
    // The number must take up the whole text: "1500x" scans fewer characters than its length, and
    // the rate stays 0, that is, missing.
    if (bitrate != nullptr && pu_str_scan_uint32(bitrate, &v) == strlen(bitrate)) t.bitrate = v;
    return t;
}

// Fills a missing duration or rate from the other and the content length; false when the
// resource has neither or the derived value does not fit 32 bits.
bool derive_timing(timing *t, uint64_t length) {
    if (t->duration == 0 && t->bitrate == 0) return false;
    // length * 1000 overflows only past 16 EiB / 1000, far beyond any container.
    if (length > UINT64_MAX / 1000) return false;
    uint64_t v = 0;
    if (t->duration == 0) {
        // Bytes times 1000 over bytes per second gives milliseconds: 9000000 bytes at 1500000
        // bytes per second last 6000 ms.
        v = length * 1000 / t->bitrate;
        // A value past 32 bits is refused, because the cast below would silently cut it to a wrong
        // duration.
        if (v > UINT32_MAX) return false;
        t->duration = static_cast<uint32_t>(v);
    } else if (t->bitrate == 0) {
        // The same relation solved for the rate: 9000000 bytes in 6000 ms give 1500000 bytes per
        // second. When both values were given neither branch runs and they stay as they are, even
        // if they disagree with the length.
        v = length * 1000 / t->duration;
        if (v > UINT32_MAX) return false;
        t->bitrate = static_cast<uint32_t>(v);
    }
    return true;
}

// Tells whether a res offers the content as stored: its DLNA.ORG_CI parameter must be absent or
// "0". A protocolInfo that is missing or does not parse counts as not unconverted.
bool is_unconverted(const pav_didl_object_property *res) {
    const char *info_text = attribute(res->attributes, "protocolInfo");
    if (info_text == nullptr) return false;
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    bool ok = pav_protocol_info_parse(&info, info_text);
    if (ok) {
        const char *fourth = pav_protocol_info_get_additional_info(&info);
        pav_dlna_params params;
        pav_dlna_params_init(&params);
        ok = fourth != nullptr && pav_dlna_params_parse(&params, fourth);
        if (ok) {
            // ci is looked up in params and compared before params is freed; only the yes or no
            // leaves the block.
            const char *ci =
                pu_param_get_value_by_name(pav_dlna_params_get_param(&params), pav_dlna_org_ci());
            ok = ci == nullptr || strcmp(ci, "0") == 0;
        }
        pav_dlna_params_free(&params);
    }
    pav_protocol_info_free(&info);
    return ok;
}

// What the DIDL-Lite text of the object gives for the request, copied out of the parse.
struct resource {
    std::string object_id;
    std::string path;
    std::string upnp_class;
    std::string protocol_info;
    bool matched_is_unconverted = false;
    timing matched;
    timing unconverted;
};

// Looks for two properties of the first parsed object: the res the request names, and the first
// unconverted res, whose timing is tied to the stored file. They may be the same one. Both must
// exist, and out is written only on success.
bool find_resource(const char *didl, const char *request_path, resource *out) {
    if (didl == nullptr) return false;
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    bool ok =
        pav_didl_parser_packed_parse(didl, strlen(didl), &objects) && pu_array_count(&objects) > 0;
    const pav_didl_object *object =
        ok ? static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0)) : nullptr;
    const char *id = object != nullptr ? attribute(object->attributes, "id") : nullptr;
    ok = id != nullptr && object->properties != nullptr;
    const pav_didl_object_property *matched = nullptr;
    const pav_didl_object_property *unconverted = nullptr;
    // Element names are compared as pointers below, which relies on the library handing out one
    // shared pointer per name.
    const char *res_name = pav_didl_get_element_name("res");
    if (ok) {
        const char *segment = last_segment(request_path);
        for (uint32_t i = 0; i < object->properties->count; ++i) {
            const pav_didl_object_property *p = &object->properties->properties[i];
            // Only the last path segment is compared, so host and folders of the advertised URI
            // play no part. The first URI-valued property that fits wins, whatever its element; if
            // that is not a res, the final test refuses the request.
            if (matched == nullptr &&
                pav_didl_get_element_value_type(p->name) == PAV_DIDL_VALUE_TYPE_URI &&
                p->value != nullptr && strcmp(last_segment(p->value), segment) == 0) {
                matched = p;
            }
            if (unconverted == nullptr && p->name == res_name && is_unconverted(p)) unconverted = p;
        }
        ok = matched != nullptr && unconverted != nullptr && matched->name == res_name;
    }
    if (ok) {
        // A file path on the matched res takes precedence over the one on the object.
        const char *path = attribute(matched->attributes, "pemra:file");
        if (path == nullptr) path = attribute(object->attributes, "pemra:file");
        const char *info = attribute(matched->attributes, "protocolInfo");
        const pav_didl_object_property *c = pav_didl_object_property_array_find(
            object->properties, pav_didl_get_element_name("upnp:class"), 0);
        ok = path != nullptr && info != nullptr;
        if (ok) {
            // The values are copied into strings because the parsed objects they point into are
            // released at the end of the function.
            out->object_id = id;
            out->path = path;
            // The class is optional here and left empty when missing; transport_get refuses an
            // empty one later.
            out->upnp_class = c != nullptr && c->value != nullptr ? c->value : "";
            out->protocol_info = info;
            out->matched_is_unconverted = matched == unconverted;
            out->matched = read_timing(matched);
            out->unconverted = read_timing(unconverted);
        }
    }
    // Reached on success and failure alike, so the parsed objects are released on every path after
    // the parse.
    pav_didl_object_array_free_object(&objects);
    return ok;
}

// One request, from its start to one of the two ends.
struct exchange {
    pupnp_dvc_context *context = nullptr;
    pupnp_dvc_service_http_request *request = nullptr;
    const char *didl = nullptr;
    dtcp_transport_task task{};
    // The task is given the address of this flag, so the exchange has to stay in place as long as
    // the task is in use. It lives on the stack of entry_transport for the whole request.
    uint8_t cancel = 0;
    // The three flags below record what has been set up so far. end_common undoes just those
    // parts, which lets fail be called at any stage.
    bool task_prepared = false;
    bool registered = false;
    bool started_event = false;
    transfer_event event{};
    // event keeps a pointer into this string, so it must not change between the started and the
    // ended event.
    std::string object_id;
    // Counts body data, not headers. For a POST dtcp_upload_receive fills it in.
    uint64_t bytes_sent = 0;
};

void fire_post(exchange *x, const char *status, bool aborted) {
    const dtcp_transporter_listener post = dtcp_transporter_get_post_listener();
    if (post.listener == nullptr) return;
    // The event lives on this stack frame, so the listener can use it only during the call.
    pmsd_transport_end_event e = {kName,         x->context, x->request,
                                  x->didl,       status,     static_cast<uint8_t>(aborted ? 1 : 0),
                                  x->bytes_sent, post.user};
    post.listener(&e);
}

void end_common(exchange *x) {
    // The task leaves the task manager before it is freed, so the manager is not left holding a
    // dead task. Clearing the flags keeps a second call from removing or freeing it again.
    if (x->registered) dtcp_transporter_remove_task(&x->task);
    x->registered = false;
    if (x->task_prepared) dtcp_transport_task_free(&x->task);
    x->task_prepared = false;
    // An ended event is published only when a started one was, so the two stay paired. It is the
    // same event with just the status changed.
    if (x->started_event) {
        x->event.status = pemra::dmsp::util::transfer_event_status_ended;
        dtcp_transporter_publish_event(x->event);
    }
    pu_log_dv(kTag, "transported_size :%lld", static_cast<long long>(x->bytes_sent));
}

pu_bool succeed(exchange *x) {
    end_common(x);
    fire_post(x, pu_http_status_ok(), false);
    pu_log_d(kTag, "The transporting is succeeded.");
    return true;
}

// status NULL: the answer had begun, so the request ends cancelled without an error answer.
pu_bool fail(exchange *x, const char *status) {
    // Set before anything else is written, so that the connection is closed after a failed request
    // and no further request follows a broken-off body on it.
    pupnp_dvc_context_set_persistent_connection(x->context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    end_common(x);
    // With a NULL status the listener is told OK together with aborted set, which separates a
    // transfer cut short from a refused one.
    fire_post(x, status != nullptr ? status : pu_http_status_ok(), true);
    if (status != nullptr) {
        pupnp_dvc_service_write_error_response2(x->context, status, nullptr);
        pu_log_e(kTag, "The transporting is failed.");
    } else {
        pu_log_w(kTag, "The transporting is cancelled.");
    }
    return false;
}

// The source's packets, each one HTTP chunk; length 0 ends the chunked body.
struct sender {
    exchange *x;
    pupnp_dvc_context *context;
};

// Returns 1 when the packet was written and 0 when it was not.
int write_packet(const uint8_t *data, size_t length, void *user) {
    auto *s = static_cast<sender *>(user);
    // Looked at for every packet, so stopping the transporter or cancelling the task takes effect
    // at the next packet and not only at the end of the file.
    if (!dtcp_transporter_is_transportable() || dtcp_transport_task_is_cancelled(&s->x->task))
        return 0;
    // The end marker is flushed at once, so the client sees the end of the body without waiting
    // for more output.
    if (length == 0) {
        return pupnp_dvc_service_write_chunk_eos(s->context) &&
                       pupnp_dvc_service_flush_output(s->context)
                   ? 1
                   : 0;
    }
    // The chunk writer takes a 32-bit length; a larger packet is refused because the cast would
    // write only part of it.
    if (length > UINT32_MAX ||
        !pupnp_dvc_service_write_chunk(s->context, data, static_cast<uint32_t>(length))) {
        return 0;
    }
    // Added only after the chunk was written, so a failed write is not counted.
    s->x->bytes_sent += length;
    return 1;
}

bool add_line(pu_str_array *headers, const pu_uchar_array *line) {
    // The line is a counted byte array, so its length is passed along instead of relying on a
    // terminating zero.
    return pu_str_array_caton(headers, line->data, pu_array_count(line));
}

// Serves GET and HEAD in a fixed order: request headers, task, resource, started event, resource
// checks, transfer mode, registration, range, response header, body. Every exit goes through fail
// or succeed, which undo what was set up. Until the response header goes out a failure carries an
// HTTP status; once the body stage is reached it passes NULL, because no second answer can be
// sent.
pu_bool transport_get(exchange *x) {
    pupnp_dvc_context *context = x->context;
    pupnp_dvc_service_http_request *request = x->request;
    const bool head = is_method(request, "HEAD");
    // The sources that send the body are created on this handle. HEAD is refused without it as
    // well, so it does not promise what a GET could not deliver.
    if (dtcpbridge::get_listen_handle() == nullptr)
        return fail(x, pu_http_status_internal_server_error());

    dtcp_transporter_request_headers h;
    if (const char *refusal = dtcp_transporter_scan_request_headers(request->headers, &h)) {
        pu_log_e(kTag, "HTTP request header is invalid.");
        return fail(x, refusal);
    }
    uint8_t label = 0;
    // The mere presence of a BLKMove.dtcp.com header makes the request a move; its value then has
    // to yield a label, or the answer is 400.
    const bool move = h.blkmove != nullptr;
    if (move && !dtcp_transporter_scan_label(h.blkmove, &label)) {
        pu_log_ev(kTag, "Invalid kxm_label: %s", h.blkmove);
        return fail(x, pu_http_status_bad_request());
    }

    const char *url_path = pu_uri_get_path(request->uri);
    if (!dtcp_transport_task_init(
            &x->task, move ? dtcp_transport_task_type_move : dtcp_transport_task_type_stream, 0,
            pu_http_server_get_poll(pupnp_dvc_context_get_http_server(context)), &request->remote,
            url_path, nullptr)) {
        return fail(x, pu_http_status_internal_server_error());
    }
    // From here on every exit has to free the task, which end_common does once this flag is set.
    x->task_prepared = true;
    dtcp_transport_task_set_cancel_flag(&x->task, &x->cancel);

    resource r;
    if (!find_resource(x->didl, url_path, &r))
        return fail(x, pu_http_status_internal_server_error());
    cipher_file_status st{};
    // The status gives the content length and modification time that the events, the timing, the
    // range and the response header below are built from.
    if (!dtcp_lib_succeeded(cipher_file_get_status(r.path.c_str(), &st,
                                                   cipher_file_context_global_get_instance()))) {
        pu_log_e(kTag, "Failed to get cipher file status.");
        return fail(x, pu_http_status_internal_server_error());
    }
    x->object_id = r.object_id;
    // The event points at x->object_id and not at the local r, so the text lasts as long as the
    // exchange that publishes the ended event.
    x->event = {move ? pemra::dmsp::util::transfer_event_type_move
                     : pemra::dmsp::util::transfer_event_type_stream,
                pemra::dmsp::util::transfer_event_status_started,
                x->object_id.c_str(),
                nullptr,
                st.content_length,
                0};
    // Published ahead of the remaining checks, so a request refused below still gives a started
    // and an ended event.
    dtcp_transporter_publish_event(x->event);
    x->started_event = true;

    pav_protocol_info info;
    pav_protocol_info_init(&info);
    std::string content_format;
    std::string fourth;
    const bool parsed = pav_protocol_info_parse(&info, r.protocol_info.c_str()) &&
                        pav_protocol_info_get_content_format(&info) != nullptr &&
                        pav_protocol_info_get_additional_info(&info) != nullptr;
    // Both fields are copied out before info is freed just below.
    if (parsed) {
        content_format = pav_protocol_info_get_content_format(&info);
        fourth = pav_protocol_info_get_additional_info(&info);
    }
    pav_protocol_info_free(&info);
    // The file length says something only about the unconverted res, so only there may a missing
    // duration or rate be derived from it. A converted res has to bring at least one of the two
    // itself.
    if (!parsed || !derive_timing(&r.unconverted, st.content_length) ||
        (r.matched_is_unconverted && !derive_timing(&r.matched, st.content_length)) ||
        (r.matched.duration == 0 && r.matched.bitrate == 0)) {
        return fail(x, pu_http_status_internal_server_error());
    }
    if (r.matched_is_unconverted) r.matched = r.unconverted;

    pav_dlna_params params;
    pav_dlna_params_init(&params);
    const char *flags_value =
        pav_dlna_params_parse(&params, fourth.c_str())
            ? pu_param_get_value_by_name(pav_dlna_params_get_param(&params), pav_dlna_org_flags())
            : nullptr;
    // Copied because params is freed on the next line; missing flags become an empty string.
    const std::string flags = flags_value != nullptr ? flags_value : "";
    pav_dlna_params_free(&params);
    // A move is allowed only when the res itself announces it in its flags; otherwise the answer
    // is 406.
    if (move && !pav_dlna_flags_is_set(flags.c_str(), kFlagMovable)) {
        pu_log_e(kTag, "Not movable contents.");
        return fail(x, pu_http_status_not_acceptable());
    }

    // Starts as the mode the client asked for; the check may change it through the pointer, and
    // the result is what the response header reports.
    int32_t mode = h.mode;
    const char *mode_status = nullptr;
    if (r.upnp_class.empty() || !pmsd_transporter_check_transfer_mode(
                                    fourth.c_str(), r.upnp_class.c_str(), &mode, &mode_status)) {
        pu_log_e(kTag, "The transfer mode is invalid.");
        // An empty class skips the check and leaves mode_status NULL, which is then answered as an
        // internal error.
        return fail(x,
                    mode_status != nullptr ? mode_status : pu_http_status_internal_server_error());
    }

    // HEAD sends no body and is not counted as a stream. For a GET, success means that the task
    // manager now holds the task, so registered is set for end_common to take it out again;
    // failure is answered with 503.
    if (!head) {
        if (!dtcp_transporter_check_stream_count(&x->task))
            return fail(x, pu_http_status_service_unavailable());
        x->registered = true;
    }

    char last_modified[PU_RFC1123_DATE_SIZE];
    pu_rfc1123_date_fmt(last_modified, st.modified);
    // The fields are start, length and total. Unless a branch below narrows it, the whole content
    // is sent.
    pdrm_content_range range = {0, st.content_length, st.content_length};
    // Only a matching If-Modified-Since changes this. A served time seek or byte range keeps the
    // OK status and is described by its own header line.
    const char *status = pu_http_status_ok();
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_uchar_array line;
    pu_uchar_array_init(&line);
    // Two kinds of failure are kept apart: refusal holds the status for a request that cannot be
    // served, while ok turns false when building the answer fails. Both are acted on only after
    // the arrays are freed.
    const char *refusal = nullptr;
    bool ok = true;
    // The branches exclude each other in this order: If-Modified-Since, time seek, Range.dtcp.com.
    // The date is compared as text with the formatted modification time, so only an exact match
    // gives 304.
    if (h.if_modified_since != nullptr) {
        if (strcmp(h.if_modified_since, last_modified) == 0) status = pu_http_status_not_modified();
    } else if (h.time_seek != nullptr) {
        const char *op = strstr(fourth.c_str(), "DLNA.ORG_OP=");
        uint32_t start = 0, end = 0;
        pu_bool has_end = false;
        // "DLNA.ORG_OP=" has 12 characters, so op[12] is the first digit of the value, the one for
        // time seek: "10" lets the request through, "01" is answered with 406.
        if (op == nullptr || op[12] != '1' ||
            !pu_mime_type_major_equal(content_format.c_str(), "application") ||
            !pu_mime_type_sub_equal(content_format.c_str(), "x-dtcp1")) {
            refusal = pu_http_status_not_acceptable();
        } else if (!pav_http_header_time_seek_range_scan(h.time_seek, &start, &end, &has_end)) {
            refusal = pu_http_status_bad_request();
        } else if (start >= r.matched.duration || (has_end && end <= start)) {
            refusal = pu_http_status_requested_range_not_satisfiable();
        } else {
            // An open or too large end becomes the duration: with 60000 ms, a request for 50000 to
            // 90000 is served as 50000 to 60000.
            if (!has_end || end > r.matched.duration) end = r.matched.duration;
            const pdrm_time_range t = {start, end, r.matched.duration};
            // Turns the time range into the byte range that the body is sent by. The rate is that
            // of the unconverted res, even when a converted one was requested.
            const uint32_t code = pdrm_source_get_content_range(
                r.path.c_str(), &t, r.unconverted.bitrate, kTimeSeekMode, &range);
            if (!dtcp_pdrm_succeeded(code)) {
                pu_log_ev(kTag, "pdrm_source_get_content_range: 0x%x", code);
                refusal = pu_http_status_internal_server_error();
            } else {
                // The header reports the start and the clamped end, that is, what is really sent.
                // The chain stops at the first part that fails.
                ok = pav_http_header_time_seek_range_start(&line) &&
                     pav_http_header_time_seek_range_cat_start(&line, start) &&
                     pav_http_header_time_seek_range_cat_end(&line, end) &&
                     pav_http_header_time_seek_range_cat_duration(&line, r.matched.duration) &&
                     add_line(&headers, &line);
            }
        }
    } else if (h.range_dtcp != nullptr) {
        // Byte ranges are served only when the res announces them in its flags; otherwise the
        // answer is 406.
        if (!pav_dlna_flags_is_set(flags.c_str(), kFlagByteRange)) {
            // An If-Range that differs from the modification date is no error: the range is passed
            // over and the whole content sent, because the client's part belongs to another state
            // of the file.
            refusal = pu_http_status_not_acceptable();
        } else if (h.if_range == nullptr || strcmp(h.if_range, last_modified) == 0) {
            pu_http_range parsed{};
            const char *range_status = nullptr;
            if (!pu_http_header_parse_range(h.range_dtcp, st.content_length, &parsed,
                                            &range_status)) {
                // The parser may name the status itself; without one the range counts as malformed
                // and is answered with 400.
                refusal = range_status != nullptr ? range_status : pu_http_status_bad_request();
            } else {
                // The range holds a length while the header names the last byte, hence the minus
                // one: start 100 with length 50 ends at 149.
                range = {parsed.start, parsed.length, parsed.total};
                ok = dtcp_pdtcp_succeeded(
                         pdtcp_util_http_header_content_range_dtcp_com_init(&line)) &&
                     pu_http_header_range_start_pos(&line, parsed.start) &&
                     pu_http_header_range_end_pos(&line, parsed.start + parsed.length - 1) &&
                     pu_http_header_range_length(&line, parsed.total) && add_line(&headers, &line);
            }
        }
    }
    if (refusal == nullptr && ok) {
        // The buffer held the range line, which is already in headers, and is now reused for
        // writing the response header.
        pu_array_truncate(&line);
        ok = pupnp_dvc_service_write_status_line(context, status, nullptr) &&
             pu_http_header_set_str(&headers, "Pragma", "no-cache", true) &&
             (request->version != nullptr && strcmp(request->version, "HTTP/1.0") == 0
                  ? true
                  : pu_http_header_set_str(&headers, "Cache-Control", "no-cache", true)) &&
             pmsd_transporter_write_response_header(context, content_format.c_str(), fourth.c_str(),
                                                    st.modified, last_modified, range.length, mode,
                                                    true, &headers, &line);
        if (!ok) pu_log_e(kTag, "Failed to write response header.");
    }
    // Freed here once for all outcomes, so none of the returns below has to do it.
    pu_str_array_free(&headers);
    pu_array_free(&line);
    if (refusal != nullptr) return fail(x, refusal);
    if (!ok) return fail(x, pu_http_status_internal_server_error());
    // This compares pointers, not text, so it depends on pu_http_status_not_modified returning the
    // same pointer on every call. HEAD and 304 end here with headers only.
    if (head || status == pu_http_status_not_modified()) return succeed(x);

    pu_log_d(kTag, "Write response body.");
    // The payload per packet is sized by the rate of the res that was requested, not by that of
    // the unconverted one.
    const uint32_t payload = dtcp_transporter_pcp_payload_size(r.matched.bitrate);
    pu_log_dv(kTag, "bytes_per_sec=%ubytes, pcp_payload_size=%ubytes", r.matched.bitrate, payload);
    pdrm_source *source = nullptr;
    // A move needs the label of the exchange key the client named; a stream is created without
    // one.
    uint32_t code = move ? pdrm_source_create_mv(dtcpbridge::get_listen_handle(), r.path.c_str(),
                                                 label, payload, &source)
                         : pdrm_source_create(dtcpbridge::get_listen_handle(), r.path.c_str(),
                                              payload, &source);
    if (!dtcp_pdrm_succeeded(code)) {
        pu_log_ev(kTag, "%s (0x%x)",
                  move ? "Failed to pdrm_source_create_mv." : "Failed to pdrm_source_create.",
                  code);
        // The response header is already out, so the request can only be cut off, not answered
        // with an error.
        return fail(x, nullptr);
    }
    pu_socket_output_buffer_set_write_timeout(
        pu_http_server_get_socket_output_buffer(pupnp_dvc_context_get_http_server(context)),
        kWriteTimeoutMsec);
    // write_packet gets this through its user pointer, so it has to stay alive until
    // pdrm_source_send_data returns.
    sender s = {x, context};
    // The range has to be set before sending starts; if that fails nothing is sent, and the same
    // code leads to the failure below.
    code = pdrm_source_set_content_range(source, &range);
    if (dtcp_pdrm_succeeded(code)) {
        // Pushes out the response header before the first packet is prepared, so the client need
        // not wait for it.
        pupnp_dvc_service_flush_output(context);
        pdrm_source_set_unusable_timeout(source, kUnusableTimeoutMsec);
        code = pdrm_source_send_data(source, write_packet, nullptr, &s);
    }
    // The source is freed before code is examined, so it is released after a failed transfer too.
    pdrm_source_free(source);
    if (!dtcp_pdrm_succeeded(code)) {
        pu_log_ev(kTag, "Failed to http_server_send_file_dtcp. (0x%x)", code);
        return fail(x, nullptr);
    }
    return succeed(x);
}

pu_bool transport_post(exchange *x) {
    const char *status = nullptr;
    // No task is prepared and no event started for an upload here, so there is nothing for
    // end_common to undo on success. On failure status may still be NULL, and fail then sends no
    // error answer.
    const bool ok = dtcp_upload_receive(x->context, x->request, x->didl, &status, &x->bytes_sent);
    if (!ok) return fail(x, status);
    fire_post(x, pu_http_status_created(), false);
    pu_log_d(kTag, "The transporting is succeeded.");
    return true;
}

// --- Transporter entries ----------------------------------------------------------------------

pu_bool entry_init() {
    return dtcp_transporter_init();
}

void entry_free() {
    dtcp_transporter_free();
}

pu_bool entry_start() {
    return dtcp_transporter_start();
}

void entry_stop() {
    dtcp_transporter_stop();
}

const char *entry_name() {
    return kName;
}

pu_bool entry_transport(pupnp_dvc_context *context, pupnp_dvc_service_http_request *request,
                        const char *didl) {
    // These requests are turned away before any listener runs, and no answer is written.
    if (context == nullptr || request == nullptr || request->method == nullptr) return false;
    pu_log_d(kTag, "Start transport.");
    // The pre listener runs before the availability check. Since every path after it ends in
    // fire_post, a listener pair sees a start and an end for each request, even for one answered
    // with 503.
    const dtcp_transporter_listener pre = dtcp_transporter_get_pre_listener();
    if (pre.listener != nullptr) {
        pmsd_transport_event e = {kName, context, request, didl, pre.user};
        pre.listener(&e);
    }
    exchange x;
    x.context = context;
    x.request = request;
    x.didl = didl;
    if (!dtcp_transporter_is_transportable() || !dtcpbridge::is_started())
        return fail(&x, pu_http_status_service_unavailable());
    // HEAD runs on the stack's task thread, which must not wait; it registers no task anyway.
    if (!is_method(request, "HEAD")) {
        // Polls until the cancelled transfers have ended. The second condition lets the loop end
        // when the transporter is stopped, so a request cannot hang here during shutdown.
        while (dtcp_transporter_is_waiting() && dtcp_transporter_is_transportable()) {
            pu_log_d(kTag, "Waiting for end transpor.");
            std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMsec));
        }
    }
    // Only POST is an upload; every other method is treated as a download, and transport_get
    // singles out HEAD by itself.
    if (is_method(request, "POST")) return transport_post(&x);
    return transport_get(&x);
}

pu_bool entry_enable_thread(pupnp_dvc_context *, pupnp_dvc_service_http_request *request,
                            const char *) {
    // GET and POST may wait or send for a long time and so ask for a thread of their own. HEAD
    // does neither and stays on the calling thread, which is why entry_transport must not wait for
    // it.
    return request != nullptr && (is_method(request, "GET") || is_method(request, "POST"));
}

pu_bool entry_set_parameters(pu_param *parameters) {
    return dtcp_transporter_set_parameters(parameters);
}

pu_bool entry_set_parameter(const char *, const char *) {
    // Single parameters are accepted and ignored; only entry_set_parameters passes anything on.
    return true;
}

pu_bool entry_set_upnp(pupnp *upnp) {
    return dtcp_transporter_set_upnp(upnp);
}

pu_bool entry_set_pre(pmsd_transport_event_listener listener, void *user) {
    return dtcp_transporter_set_pre_listener(listener, user);
}

pu_bool entry_set_post(pmsd_transport_event_listener listener, void *user) {
    return dtcp_transporter_set_post_listener(listener, user);
}

// Finds an entry by its interface name and returns NULL for a NULL or unknown name. The entries
// have different signatures and are all cast to one function type, so the caller has to cast the
// result back to the exact type of that name before calling it.
pupnp_function query_interface(const char *name) {
    if (name == nullptr) return nullptr;
    auto f = [](auto p) { return reinterpret_cast<pupnp_function>(p); };
    const struct {
        const char *name;
        pupnp_function function;
    } kTable[] = {
        {pmsd_transporter_interface_name_init(), f(entry_init)},
        {pmsd_transporter_interface_name_free(), f(entry_free)},
        {pmsd_transporter_interface_name_start(), f(entry_start)},
        {pmsd_transporter_interface_name_stop(), f(entry_stop)},
        {pmsd_transporter_interface_name_get_transporter_name(), f(entry_name)},
        {pmsd_transporter_interface_name_transport(), f(entry_transport)},
        {pmsd_transporter_interface_name_enable_thread(), f(entry_enable_thread)},
        {pmsd_transporter_interface_name_set_parameters(), f(entry_set_parameters)},
        {pmsd_transporter_interface_name_set_parameter(), f(entry_set_parameter)},
        {pmsd_transporter_interface_name_set_upnp(), f(entry_set_upnp)},
        {pmsd_transporter_interface_name_set_pre_transport_event_listener(), f(entry_set_pre)},
        {pmsd_transporter_interface_name_set_post_transport_event_listener(), f(entry_set_post)},
    };
    for (const auto &e : kTable) {
        if (strcmp(name, e.name) == 0) return e.function;
    }
    return nullptr;
}

}  // namespace

// out has to arrive with its default values, because only what the headers contain is filled in
// and several tests ask whether a field is still unset. After a refusal it may be partly filled.
const char *dtcp_transporter_scan_request_headers(const pu_str_array *headers,
                                                  dtcp_transporter_request_headers *out) {
    const uint32_t n = headers != nullptr ? pu_array_count(&headers->list) : 0;
    bool mode_given = false;
    for (uint32_t i = 0; i < n; ++i) {
        const char *line = pu_str_array_get_pos(headers, i);
        const char *value = pu_http_header_get_value(line);
        if (line == nullptr || value == nullptr) continue;
        // Only the whole stream from its start, what every answer sends anyway, is taken.
        if (header_is(line, pu_http_header_range()) && !pu_http_header_range_is_whole(value))
            return pu_http_status_not_acceptable();
        // A plain Range that got this far asks for the whole stream and leaves no trace in out.
        if (header_is(line, pu_http_header_range())) continue;
        // Picks the slot of a header that may come only once; NULL means that the line is some
        // other header.
        const char **once = header_is(line, pdtcp_util_http_header_range_dtcp_com())
                                ? &out->range_dtcp
                            : header_is(line, pav_http_header_time_seek_range()) ? &out->time_seek
                                                                                 : nullptr;
        if (once != nullptr) {
            // A comma is how HTTP joins repeated headers into one line, so it is refused just like
            // a second header.
            if (*once != nullptr || strchr(value, ',') != nullptr)
                return pu_http_status_bad_request();
            *once = value;
        } else if (header_is(line, pav_http_header_play_speed())) {
            out->play_speed = true;
        } else if (header_is(line, pav_http_header_real_time_info())) {
            out->real_time = true;
        } else if (header_is(line, pav_http_header_transfer_mode())) {
            // A value that does not read leaves the mode at none, and mode_given turns that into a
            // refusal after the loop. Without the flag it would look like a request that named no
            // mode.
            pav_transfer_mode_scan(value, &out->mode);
            mode_given = true;
        } else if (header_is(line, pdtcp_util_http_header_blkmove_dtcp_com())) {
            // The first header of this name wins and later ones are ignored without an error; the
            // two below are treated the same way.
            if (out->blkmove == nullptr) out->blkmove = value;
        } else if (header_is(line, "If-Modified-Since")) {
            if (out->if_modified_since == nullptr) out->if_modified_since = value;
        } else if (header_is(line, "If-Range")) {
            if (out->if_range == nullptr) out->if_range = value;
        }
    }
    if (mode_given && out->mode == PAV_TRANSFER_MODE_NONE) return pu_http_status_not_acceptable();
    // The test waits until all headers are read, because the mode may come before or after the
    // headers it conflicts with.
    if ((out->mode == PAV_TRANSFER_MODE_INTERACTIVE || out->mode == PAV_TRANSFER_MODE_BACKGROUND) &&
        (out->real_time || out->time_seek != nullptr || out->play_speed)) {
        return pu_http_status_bad_request();
    }
    if (out->play_speed && out->range_dtcp == nullptr) return pu_http_status_not_acceptable();
    return nullptr;
}

bool dtcp_transporter_scan_label(const char *value, uint8_t *label) {
    // The cast to unsigned char is needed because isxdigit is undefined for negative char values.
    // An empty text fails here too, as its terminating zero is no hexadecimal digit.
    if (value == nullptr || !isxdigit(static_cast<unsigned char>(value[0]))) return false;
    uint32_t v = 0;
    for (const char *p = value; isxdigit(static_cast<unsigned char>(*p)); ++p) {
        const int c = tolower(static_cast<unsigned char>(*p));
        // Masking at each step keeps the low 8 bits, so no length of input can overflow: "1A5"
        // runs through 0x01 and 0x1A to 0xA5. The loop stops at the first other character, so
        // "12;x" gives 0x12.
        v = ((v << 4) | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10)) & 0xffu;
    }
    *label = static_cast<uint8_t>(v);
    return true;
}

pmsd_transporter dtcp_transporter_get_query_interface(void) {
    // The lookup function is the only thing handed out; all entries above are reached by name
    // through it.
    return query_interface;
}
