// The shared request sequence of the seekable file transporters (see the header). The hooks
// decide which res serves a request, which class the transfer-mode check sees and how a time
// range becomes bytes; everything else, and every status, is decided here once.
#include "transport/pmsd_file_request_frame.h"

#include <string.h>
#include <strings.h>

#include <string>

#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "av/pav_dlna.h"
#include "transport/pmsd_file_transporter.h"
#include "upnp/pupnp.h"
#include "util/http/pu_http.h"
#include "util/http/pu_uri.h"
#include "util/pu_file.h"
#include "util/pu_str.h"

namespace {

// Answers one HEAD or GET request for a file that a DIDL-Lite text describes, by checks in a fixed
// order in which the first failure decides the status. Headers are scanned, the first object is
// parsed, a res is matched and its file examined, and a time seek becomes a byte range, all before
// the head goes out. A body is then handed to a response handler that finishes the exchange. The
// steps pass pointers into the parsed objects and into local strings, so both have to outlive the
// writing of the head.
constexpr const char *kSideFileSuffix = ".ifo";
constexpr const char *kSideFileType = "application/octet-stream";

// The result points into path. /a/b.mpg gives b.mpg, a text without a slash gives itself, and /a/
// or a null path gives an empty string, so callers can compare without a test.
const char *last_segment(const char *path) {
    if (path == nullptr) return "";
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

bool header_line_is(const char *line, const char *name) {
    return line != nullptr && pu_http_header_name_equal(line, name);
}

// Reports the end of a request on the ways out of serve where no body does it; the event lives on
// the stack and is valid during the call only.
void fire_post(const pmsd_file_request_frame *frame, pupnp_dvc_context *context,
               pupnp_dvc_service_http_request *request, const char *didl, const char *status,
               bool aborted) {
    const pmsd_file_request_listeners *l = frame->listeners;
    if (l == nullptr || l->post == nullptr) return;
    pmsd_transport_end_event event = {
        frame->name, context,     request, didl, status, static_cast<uint8_t>(aborted ? 1 : 0),
        0,           l->post_user};
    l->post(&event);
}

// An error answer before the head: the connection closes after it.
bool refuse(const pmsd_file_request_frame *frame, pupnp_dvc_context *context,
            pupnp_dvc_service_http_request *request, const char *didl, const char *status) {
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    pupnp_dvc_service_write_error_response2(context, status, nullptr);
    fire_post(frame, context, request, didl, status, true);
    return false;
}

// The request headers that decide before anything is looked up.
struct asked {
    int32_t mode = PAV_TRANSFER_MODE_NONE;
    bool range = false;
    const char *time_seek = nullptr;  // the value, when asked
};

// Gives the status of the first refusal, or null to go on. Duplicates and lists are refused inside
// the loop; combinations wait until after it, because headers come in any order.
const char *scan_headers(const pu_str_array *headers, asked *out) {
    uint32_t ranges = 0;
    uint32_t seeks = 0;
    bool play_speed = false;
    bool real_time = false;
    bool mode_given = false;
    const uint32_t n = headers != nullptr ? pu_array_count(&headers->list) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        const char *line = pu_str_array_get_pos(headers, i);
        const char *value = pu_http_header_get_value(line);
        if (value == nullptr) continue;
        if (header_line_is(line, "Range")) {
            // A comma stands for several ranges, as in bytes=0-9,20-29, but the answer carries a
            // single one.
            if (++ranges > 1 || strchr(value, ',') != nullptr) return pu_http_status_bad_request();
        } else if (header_line_is(line, pav_http_header_time_seek_range())) {
            if (++seeks > 1 || strchr(value, ',') != nullptr) return pu_http_status_bad_request();
            out->time_seek = value;
        } else if (header_line_is(line, pav_http_header_play_speed())) {
            play_speed = true;
        } else if (header_line_is(line, pav_http_header_real_time_info())) {
            real_time = true;
        } else if (header_line_is(line, pav_http_header_transfer_mode())) {
            // Reset for each header, so the last one counts and an unreadable value is not hidden
            // by a readable one before it.
            out->mode = PAV_TRANSFER_MODE_NONE;
            pav_transfer_mode_scan(value, &out->mode);
            mode_given = true;
        }
    }
    out->range = ranges > 0;
    // A missing header and an unreadable value both leave the mode at none; mode_given tells them
    // apart, and only the second is refused.
    if (mode_given && out->mode == PAV_TRANSFER_MODE_NONE) return pu_http_status_not_acceptable();
    if (out->mode == PAV_TRANSFER_MODE_INTERACTIVE || out->mode == PAV_TRANSFER_MODE_BACKGROUND) {
        if (out->time_seek != nullptr || play_speed || real_time) {
            return pu_http_status_bad_request();
        }
    } else if (play_speed && !out->range) {
        // Play speed is not offered; with a Range header it is ignored.
        return pu_http_status_not_acceptable();
    }
    return nullptr;
}

// The served resource with the strings it points to.
struct served {
    // r points into the strings below, so a served must not be copied or moved once find_resource
    // has filled it.
    pmsd_file_request_resource r{};
    std::string path;
    std::string content_type;
    std::string features;
};

// Steps from the DIDL-Lite text to the file's status; NULL when the resource is served, else
// the status of the refusal. *mode is the requested mode on entry.
const char *find_resource(const pmsd_file_request_frame *frame, const pav_didl_object *object,
                          const char *request_path, served *s, int32_t *mode) {
    // A flaw in the described object or its file is no fault of the client's request, so it gives
    // an internal error; another status can come only from the transfer mode check.
    const char *internal = pu_http_status_internal_server_error();
    pu_bool side_file = false;
    const pav_didl_object_property *res =
        frame->match(object, last_segment(request_path), &side_file);
    if (res == nullptr) return internal;
    const char *path = pmsd_file_request_attribute(res, "pemra:file");
    if (path == nullptr && object->attributes != nullptr) {
        path = pav_didl_object_attribute_array_get_value(object->attributes,
                                                         pav_didl_attribute_name_pemra_file());
    }
    if (path == nullptr) return internal;
    s->path = path;
    // Appended, not exchanged for the ending: /v/a.vob becomes /v/a.vob.ifo. The size and time
    // read next are those of the side file.
    if (side_file) s->path += kSideFileSuffix;
    pu_file_status st{};
    if (!pu_file_get_status(s->path.c_str(), &st) || st.is_dir || !pu_file_is_file(s->path.c_str()))
        return internal;

    const char *duration = pmsd_file_request_attribute(res, "duration");
    const char *bitrate = pmsd_file_request_attribute(res, "bitrate");
    uint32_t duration_ms = 0;
    uint32_t bytes_per_second = 0;
    if (duration != nullptr && pav_didl_duration_scan(duration, &duration_ms) == 0) return internal;
    if (bitrate != nullptr) {
        // The whole value must be a number: 4000x gives n = 4, and bitrate[4] is x, not the end.
        const size_t n = pu_str_scan_uint32(bitrate, &bytes_per_second);
        if (n == 0 || bitrate[n] != '\0') return internal;
    }
    if (!side_file && frame->require_duration_and_bitrate &&
        (duration == nullptr || bitrate == nullptr)) {
        return internal;
    }

    if (side_file) {
        // A side file skips the transfer mode check and drops the mode the client asked for; the
        // protocolInfo describes the main file, not this one.
        s->content_type = kSideFileType;
        *mode = PAV_TRANSFER_MODE_NONE;
    } else {
        const char *info_text = pmsd_file_request_attribute(res, "protocolInfo");
        pav_protocol_info info;
        pav_protocol_info_init(&info);
        const bool parsed = info_text != nullptr && pav_protocol_info_parse(&info, info_text);
        if (parsed) {
            s->content_type = pav_protocol_info_get_content_format(&info);
            s->features = pav_protocol_info_get_additional_info(&info);
        }
        pav_protocol_info_free(&info);
        if (!parsed) return internal;
        const char *refusal = nullptr;
        if (!pmsd_transporter_check_transfer_mode(
                s->features.c_str(), frame->transfer_mode_class(s->content_type.c_str()), mode,
                &refusal)) {
            return refusal != nullptr ? refusal : internal;
        }
    }
    s->r.object = object;
    s->r.res = res;
    s->r.side_file = side_file;
    s->r.path = s->path.c_str();
    s->r.content_type = s->content_type.c_str();
    s->r.content_features = side_file ? nullptr : s->features.c_str();
    s->r.ifo_uri = side_file ? nullptr : pmsd_file_request_attribute(res, "dlna:ifoFileURI");
    s->r.duration = duration_ms;
    s->r.bitrate = bytes_per_second;
    s->r.file_size = st.size;
    s->r.mtime = st.mtime;
    return nullptr;
}

// The time-seek steps: the range to send and the answer line in headers; NULL on success.
const char *time_seek(const pmsd_file_request_frame *frame, const pmsd_file_request_resource *r,
                      const char *value, pu_http_range *range, pu_str_array *headers,
                      pu_uchar_array *line) {
    if (r->side_file || frame->check_time_seek == nullptr || frame->time_seek == nullptr) {
        return pu_http_status_not_acceptable();
    }
    if (const char *refusal = frame->check_time_seek(r)) return refusal;
    pmsd_time_range time{};
    pu_bool has_end = false;
    if (!pav_http_header_time_seek_range_scan(value, &time.start, &time.end, &has_end)) {
        return pu_http_status_bad_request();
    }
    time.duration = r->duration;
    // A start equal to the duration is past the end: with 60000 the last one accepted is 59999. A
    // res without a duration has 0 here and so refuses each start.
    if (time.start >= time.duration || (has_end && time.end <= time.start)) {
        return pu_http_status_requested_range_not_satisfiable();
    }
    // In a file of 60000, a seek from 50000 without an end and one up to 90000 both end at 60000.
    if (!has_end || time.end > time.duration) time.end = time.duration;
    *range = {0, r->file_size, r->file_size};
    // A seek that names no byte of the file has found nothing to send.
    if (!frame->time_seek(r, &time, range) || range->length == 0 || range->start >= r->file_size ||
        range->length > r->file_size - range->start) {
        return pu_http_status_internal_server_error();
    }
    range->total = r->file_size;
    // The end position is inclusive: start 900 and length 100 give 999, which is why length 0 was
    // refused above. One failed append gives up the whole answer.
    const bool ok = pav_http_header_time_seek_range_start(line) &&
                    pav_http_header_time_seek_range_cat_start(line, time.start) &&
                    pav_http_header_time_seek_range_cat_end(line, time.end) &&
                    pav_http_header_time_seek_range_cat_duration(line, time.duration) &&
                    pu_uchar_array_cats(line, " bytes=") &&
                    pu_http_header_range_start_pos(line, range->start) &&
                    pu_http_header_range_end_pos(line, range->start + range->length - 1) &&
                    pu_http_header_range_length(line, r->file_size) &&
                    pu_str_array_caton(headers, line->data, pu_array_count(line));
    return ok ? nullptr : pu_http_status_internal_server_error();
}

bool add_pragma(const pmsd_file_request_resource *r, pu_str_array *headers) {
    if (r->ifo_uri == nullptr) return true;
    const std::string value = std::string("ifoFileURI.dlna.org=\"") + r->ifo_uri + '"';
    return pu_http_header_set_str(headers, "Pragma", value.c_str(), true);
}

}  // namespace

pu_bool pmsd_file_request_frame_serve(const pmsd_file_request_frame *frame,
                                      pupnp_dvc_context *context,
                                      pupnp_dvc_service_http_request *request, const char *didl) {
    // These are errors of the caller: false comes back with no answer written and no listener
    // called, unlike the refusals below.
    if (frame == nullptr || frame->match == nullptr || frame->transfer_mode_class == nullptr ||
        context == nullptr || request == nullptr || request->method == nullptr) {
        return false;
    }
    const pmsd_file_request_listeners *l = frame->listeners;
    if (l != nullptr && l->pre != nullptr) {
        pmsd_transport_event event = {frame->name, context, request, didl, l->pre_user};
        l->pre(&event);
    }
    const bool head = strcmp(request->method, "HEAD") == 0;
    if (!head && strcmp(request->method, "GET") != 0) {
        return refuse(frame, context, request, didl, pu_http_status_not_implemented());
    }
    asked a;
    if (const char *refusal = scan_headers(request->headers, &a)) {
        return refuse(frame, context, request, didl, refusal);
    }

    // s.r keeps pointers into these objects, so they are freed only after the last use of those
    // pointers, on the failing and on the good way alike.
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    served s;
    const char *refusal = pu_http_status_internal_server_error();
    if (didl != nullptr && pav_didl_parser_packed_parse(didl, strlen(didl), &objects) &&
        pu_array_count(&objects) > 0) {
        const auto *object = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0));
        refusal = find_resource(frame, object, pu_uri_get_path(request->uri), &s, &a.mode);
    }

    // The transporter's own lines go into the stack's shared scratch (task thread only).
    pupnp_shared_memory *memory = &pupnp_dvc_context_get_pupnp(context)->impl->shared_memory;
    // Shared between requests, so both ways below empty it before they leave; a line left in it
    // could turn up in another answer.
    pu_str_array *lines = pupnp_shared_memory_get_shared_memory_str_array2(memory);
    pu_uchar_array *scratch = pupnp_shared_memory_get_shared_memory_uchar_array6(memory);
    pu_http_range sought{};
    bool seeking = false;
    // A Range header wins: when both are there, the time seek is ignored rather than refused.
    if (refusal == nullptr && !a.range && a.time_seek != nullptr) {
        refusal = time_seek(frame, &s.r, a.time_seek, &sought, lines, scratch);
        seeking = refusal == nullptr;
    }
    if (refusal == nullptr && (!add_pragma(&s.r, lines) || (frame->add_headers != nullptr &&
                                                            !frame->add_headers(&s.r, lines)))) {
        refusal = pu_http_status_internal_server_error();
    }
    if (refusal != nullptr) {
        pav_didl_object_array_free_object(&objects);
        pu_str_array_truncate(lines);
        return refuse(frame, context, request, didl, refusal);
    }

    pu_bool send_body = head ? false : true;
    pu_http_range range{};
    const char *written = nullptr;
    const char *error = nullptr;
    const bool begun = pmsd_file_transporter_begin_response_with(
        context, request, s.r.content_type, s.r.content_features, s.r.mtime, s.r.file_size, lines,
        seeking ? &sought : nullptr, &send_body, &range, a.mode, &written, &error);
    // From here on object, res and ifo_uri of s.r point to freed memory; of s, only the path is
    // still used.
    pav_didl_object_array_free_object(&objects);
    pu_str_array_truncate(lines);
    if (!begun) {
        if (written == nullptr) {
            return refuse(frame, context, request, didl,
                          error != nullptr ? error : pu_http_status_internal_server_error());
        }
        // The head may be partly out: no answer is possible any more.
        pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE);
        fire_post(frame, context, request, didl, written, true);
        return false;
    }
    if (!send_body || range.length == 0) {
        fire_post(frame, context, request, didl, pu_http_status_ok(), false);
        return true;
    }
    pmsd_file_transporter_body *body = pmsd_file_transporter_body_create(
        frame->name, didl, s.path.c_str(), range.start, range.length);
    if (body != nullptr) {
        // The body outlives this call and reports the end itself, hence no fire_post on this way.
        if (l != nullptr) pmsd_file_transporter_body_set_post_listener(body, l->post, l->post_user);
        // Anything but null means that the context has taken over the body; on null it is still to
        // be freed here.
        if (pupnp_dvc_service_http_set_response_handler(
                context, PMSD_FILE_TRANSPORTER_SEND_TIMEOUT_MSEC,
                pmsd_file_transporter_http_response_handler,
                pmsd_file_transporter_http_response_end_handler, body) != nullptr) {
            return true;
        }
        pmsd_file_transporter_body_free(body);
    }
    // The head has promised bytes that will not come, and closing the connection is what tells the
    // client.
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE);
    fire_post(frame, context, request, didl, written, true);
    return false;
}

const pav_didl_object_property *pmsd_file_request_match_res_url(const pav_didl_object *object,
                                                                const char *segment) {
    if (object == nullptr || object->properties == nullptr || segment == nullptr) return nullptr;
    const char *res = pav_didl_element_name_res();
    for (uint32_t i = 0; i < object->properties->count; ++i) {
        const pav_didl_object_property *p = &object->properties->properties[i];
        // Names are compared by address, which works for interned element names only. The first
        // res wins whose URL ends in segment: /x/1.mpg matches 1.mpg.
        if (p->name == res && p->value != nullptr && strcmp(last_segment(p->value), segment) == 0)
            return p;
    }
    return nullptr;
}

const char *pmsd_file_request_attribute(const pav_didl_object_property *property,
                                        const char *name) {
    if (property == nullptr || property->attributes == nullptr) return nullptr;
    const char *interned = pav_didl_get_attribute_name(name);
    return interned != nullptr
               ? pav_didl_object_attribute_array_get_value(property->attributes, interned)
               : nullptr;
}

pu_bool pmsd_file_request_has_time_seek_op(const char *content_features) {
    if (content_features == nullptr) return false;
    static constexpr char kOp[] = "DLNA.ORG_OP=";
    for (const char *p = content_features;;) {
        // Only the start of the text and the places after a semicolon are tried, so the name never
        // matches inside a longer one. The first digit stands for time seek, the second for byte
        // ranges: 10 and 11 pass, 01 does not.
        if (strncmp(p, kOp, sizeof kOp - 1) == 0 && p[sizeof kOp - 1] == '1') return true;
        p = strchr(p, ';');
        if (p == nullptr) return false;
        ++p;
    }
}

pu_bool pmsd_file_request_content_type_is(const char *content_type, const char *major,
                                          const char *subtype) {
    if (content_type == nullptr || major == nullptr || subtype == nullptr) return false;
    const char *slash = strchr(content_type, '/');
    if (slash == nullptr) return false;
    const size_t major_length = static_cast<size_t>(slash - content_type);
    const char *sub = slash + 1;
    const size_t sub_length = strcspn(sub, ";");
    // For video/mpeg;rate=90000 the slash is at 5 and the subtype ends after 4 characters, before
    // the semicolon. The lengths must agree, since a comparison of 4 characters alone would take
    // mpeg for mpeg2.
    return major_length == strlen(major) && strncasecmp(content_type, major, major_length) == 0 &&
           sub_length == strlen(subtype) && strncasecmp(sub, subtype, sub_length) == 0;
}

namespace pmsd_file_request_frame_entries {

namespace {

pu_bool start_entry() {
    return true;
}

void nothing_entry() {}

// False for each request keeps serving off separate threads, which serve needs as it uses the
// shared scratch of the task thread.
pu_bool refuse_thread_entry(pupnp_dvc_context *, pupnp_dvc_service_http_request *, const char *) {
    return false;
}

}  // namespace

const pmsd_transporter_start_function start = start_entry;
const pmsd_transporter_stop_function nothing = nothing_entry;
const pmsd_transporter_enable_thread_function refuse_thread = refuse_thread_entry;

}  // namespace pmsd_file_request_frame_entries
