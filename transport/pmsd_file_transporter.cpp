// The file transporter: GET and HEAD of local files from the task thread, the shared response
// head with its Range and conditional rules, the entity tag, the body sender, and the upload
// hooks (the receiver itself is in pmsd_file_transporter_post.cpp).
#include "transport/pmsd_file_transporter.h"

#include <string.h>
#include <strings.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "av/pav_dlna.h"
#include "transport/pmsd_file_transporter_private.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_date.h"
#include "util/http/pu_http_server.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace pmsd_file_transporter_detail {

// The one instance is built on the first call, whichever thread makes it, and shared by the
// entries, the listeners, the upload lists and the body sender.
state &module() {
    static state s;
    return s;
}

bool header_line_is(const char *line, const char *name) {
    return line != nullptr && pu_http_header_name_equal(line, name);
}

// A request without a header array counts as one with no headers, so the loop in
// check_request_headers needs no null test.
uint32_t header_count(const pu_str_array *headers) {
    return headers != nullptr ? pu_array_count(&headers->list) : 0;
}

// The result points into path, so it lives as long as path does: "/media/7.mpg" gives "7.mpg", a
// text without a slash comes back whole, and NULL gives "".
const char *last_segment(const char *path) {
    if (path == nullptr) return "";
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

const char *attribute(const pav_didl_object_attribute_array *attributes, const char *name) {
    if (attributes == nullptr) return nullptr;
    return pav_didl_object_attribute_array_get_value(attributes, pav_didl_get_attribute_name(name));
}

// The event lives on this function's stack, so a listener must not keep its address after
// returning.
void fire_pre(pupnp_dvc_context *context, pupnp_dvc_service_http_request *request,
              const char *didl) {
    state &s = module();
    if (s.pre.listener == nullptr) return;
    pmsd_transport_event event = {kName, context, request, didl, s.pre.user};
    s.pre.listener(&event);
}

// Takes the listener pair as arguments for a caller that holds its own copy; the overload below
// reads the pair currently stored in the module state.
void fire_post(pmsd_transport_event_listener listener, void *user, pupnp_dvc_context *context,
               pupnp_dvc_service_http_request *request, const char *didl, const char *status,
               bool aborted, uint64_t bytes) {
    if (listener == nullptr) return;
    pmsd_transport_end_event event = {
        kName, context, request, didl, status, static_cast<uint8_t>(aborted ? 1 : 0), bytes, user};
    listener(&event);
}

void fire_post(pupnp_dvc_context *context, pupnp_dvc_service_http_request *request,
               const char *didl, const char *status, bool aborted, uint64_t bytes) {
    state &s = module();
    fire_post(s.post.listener, s.post.user, context, request, didl, status, aborted, bytes);
}

// The connection mode is set before the answer is written, so that it is in place when the error
// head goes out.
bool answer_error(pupnp_dvc_context *context, const char *status) {
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    return pupnp_dvc_service_write_error_response2(context, status, nullptr);
}

}  // namespace pmsd_file_transporter_detail

using namespace pmsd_file_transporter_detail;

namespace {

// --- Entity tags ------------------------------------------------------------------------------

std::string etag_text(int32_t mtime, uint64_t size, bool weak) {
    // The modification time and size form the tag, so a change in either gives a new one: mtime
    // 1700000000 and size 1234 give "1700000000-1234" in quotes, with W/ in front for the weak
    // form.
    std::string tag = weak ? "W/\"" : "\"";
    tag += std::to_string(mtime);
    tag += '-';
    tag += std::to_string(size);
    tag += '"';
    return tag;
}

// --- Response head ----------------------------------------------------------------------------

// A date header's value, when it is present and reads as a date.
bool header_date(const pu_str_array *headers, const char *name, int32_t *out) {
    // A date that does not parse counts as a header that was not sent, so a malformed condition
    // never decides the answer.
    const char *value = pu_http_header_get_value2(headers, name);
    return value != nullptr && pu_rfc1123_date_scan(value, out) > 0;
}

// A Range past the end is answered here, with the size it missed ("Content-Range: bytes
// */size"), so that the client can ask again; the caller sees a head that went out.
bool answer_unsatisfiable(pupnp_dvc_context *context, uint64_t file_size) {
    // The headers need an array of their own, because begin_response has already freed the one it
    // was filling when it gets here.
    pu_str_array headers;
    pu_str_array_init(&headers);
    const std::string line = "bytes */" + std::to_string(file_size);
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    const bool ok =
        pu_http_header_set_str(&headers, pu_http_header_content_range(), line.c_str(), true) &&
        pupnp_dvc_service_write_error_response(
            context, pu_http_status_requested_range_not_satisfiable(), nullptr, &headers);
    pu_str_array_free(&headers);
    return ok;
}

// The head; *head_written tells whether the status line went out before a failure. With
// accept_ranges the answer says that byte ranges are served.
bool begin_response(pupnp_dvc_context *context, pupnp_dvc_service_http_request *request,
                    const char *content_type, const char *content_features, int32_t mtime,
                    uint64_t file_size, const pu_str_array *extra_headers,
                    const pu_http_range *chosen, pu_bool *send_body, pu_http_range *range,
                    int32_t transfer_mode, const char **status_out, const char **error_out,
                    bool accept_ranges) {
    // Cleared before the argument checks, so a caller that gets false with no error knows that no
    // refusal is waiting to be answered.
    if (error_out != nullptr) *error_out = nullptr;
    if (context == nullptr || request == nullptr || content_type == nullptr ||
        send_body == nullptr || range == nullptr) {
        return false;
    }
    const pu_str_array *in = request->headers;
    const char *range_value = pu_http_header_get_value2(in, "Range");
    *range = {0, file_size, file_size};
    // The mere presence of a Range header drops the chosen range, even if that Range is then
    // forgiven as unreadable; the answer then covers the whole file.
    if (chosen != nullptr && range_value == nullptr) *range = *chosen;
    char last_modified[PU_RFC1123_DATE_SIZE];
    pu_rfc1123_date_fmt(last_modified, mtime);
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_uchar_array scratch;
    pu_uchar_array_init(&scratch);
    const char *status = pu_http_status_ok();
    const char *error = nullptr;
    // From here ok carries any failure to add a header down to the write step, which is skipped
    // when it is false; the arrays are still freed on the one path out.
    bool ok = extra_headers == nullptr || pu_str_array_cat(&headers, extra_headers);
    if (ok && accept_ranges)
        ok = pu_http_header_set_str(&headers, pu_http_header_accept_ranges(), "bytes", true);

    // An empty file has no byte that a range could name, so Range is ignored for it and the answer
    // is a 200 of length 0.
    if (range_value != nullptr && file_size > 0) {
        const char *if_range = pu_http_header_get_value2(in, "If-Range");
        // If-Range is compared as text with the Last-Modified value formatted above. Any other
        // value leaves the whole file as the range, with status 200.
        if (if_range == nullptr || strcmp(if_range, last_modified) == 0) {
            const char *refusal = nullptr;
            pu_http_range parsed{};
            if (pu_http_header_parse_range(range_value, file_size, &parsed, &refusal)) {
                *range = parsed;
                // For a file of 1000 bytes, "bytes=200-299" gives start 200 and length 100, and
                // the line becomes "bytes 200-299/1000"; the last position is start + length - 1
                // because both ends are inclusive.
                status = pu_http_status_partial_content();
                std::string line = "bytes " + std::to_string(parsed.start) + '-' +
                                   std::to_string(parsed.start + parsed.length - 1) + '/' +
                                   std::to_string(parsed.total);
                ok = ok && pu_http_header_set_str(&headers, pu_http_header_content_range(),
                                                  line.c_str(), true);
            } else if (refusal != nullptr &&
                       strcmp(refusal, pu_http_status_requested_range_not_satisfiable()) == 0) {
                // Nothing is written yet: the error makes the condition checks and the normal head
                // be skipped, and the answer goes out after the arrays are freed.
                error = refusal;
            }
            // A Range that cannot be read is forgiven: the whole file as 200.
        }
    }

    // The tag is built from the size of the whole file, not of the range, so partial and full
    // answers of one file carry the same tag.
    const std::string etag = etag_text(mtime, file_size, false);
    bool not_modified = false;
    if (ok && error == nullptr) {
        const char *if_match = pu_http_header_get_value2(in, "If-Match");
        const char *if_none_match = pu_http_header_get_value2(in, "If-None-Match");
        int32_t unmodified_since = 0;
        int32_t modified_since = 0;
        const bool has_unmodified = header_date(in, "If-Unmodified-Since", &unmodified_since);
        const bool has_modified = header_date(in, "If-Modified-Since", &modified_since);
        ok = pu_http_header_set_str(&headers, "Etag", etag.c_str(), true);
        if (if_match != nullptr || has_unmodified) {
            // A header that is absent counts as satisfied. For the date, a file changed in the
            // very second that the client names still passes, since the test is mtime <= date.
            const bool match = (if_match == nullptr ||
                                pmsd_file_transporter_match_etag_list(if_match, etag.c_str())) &&
                               (!has_unmodified || mtime <= unmodified_since);
            // A 412 is only recorded here. Since status_out stays untouched for it, the caller
            // knows that it still has to send the answer itself.
            if (!match) error = pu_http_status_precondition_failed();
        } else if (if_none_match != nullptr || has_modified) {
            not_modified = (if_none_match == nullptr ||
                            pmsd_file_transporter_match_etag_list(if_none_match, etag.c_str())) &&
                           (!has_modified || mtime <= modified_since);
        }
    }
    if (ok && error == nullptr) {
        if (not_modified) {
            status = pu_http_status_not_modified();
            *send_body = false;
            // The range code above may already have added a Content-Range line, which must not go
            // out with a 304.
            pu_http_header_remove(&headers, pu_http_header_content_range());
        }
        // The status line has to precede the header lines. A 304 passes the unknown-length marker
        // in place of the range's length, as no body follows.
        ok = pupnp_dvc_service_write_status_line(context, status, nullptr) &&
             pmsd_transporter_write_response_header(
                 context, content_type, content_features, mtime, last_modified,
                 not_modified ? PMSD_TRANSPORTER_LENGTH_UNKNOWN : range->length, transfer_mode,
                 false, &headers, &scratch);
        // Set only after both writes succeeded. If one of them fails, status_out and error_out
        // both stay empty, which transport_get takes as a head that may be partly out.
        if (ok && status_out != nullptr) *status_out = status;
    }
    pu_str_array_free(&headers);
    pu_array_free(&scratch);
    // For a 416 that was sent, both outputs are set and the result is false: status_out tells the
    // caller not to answer again, error_out names the reason.
    if (error != nullptr && strcmp(error, pu_http_status_requested_range_not_satisfiable()) == 0 &&
        answer_unsatisfiable(context, file_size) && status_out != nullptr) {
        *status_out = error;
    }
    if (error != nullptr) {
        if (error_out != nullptr) *error_out = error;
        return false;
    }
    return ok;
}

// --- GET and HEAD -----------------------------------------------------------------------------

struct served {
    // The three pointers lead into the parsed DIDL objects and die with them, so transport_get
    // copies the path before it frees the objects.
    const pav_didl_object_property *property = nullptr;
    const char *path = nullptr;
    const char *upnp_class = nullptr;
};

// Used for matched properties other than res, which have no protocolInfo to read a type from. Case
// is ignored, so "cover.JPG" gives image/jpeg.
const char *type_by_suffix(const char *path) {
    // The dot is looked for in the last segment alone, so a dot in a directory name, as in
    // "/a.png/cover", is not taken for a suffix.
    const char *dot = strrchr(last_segment(path), '.');
    if (dot == nullptr) return "application/octet-stream";
    static const struct {
        const char *suffix;
        const char *type;
    } kTypes[] = {{"bmp", "image/bmp"},  {"gif", "image/gif"}, {"jpeg", "image/jpeg"},
                  {"jpg", "image/jpeg"}, {"png", "image/png"}, {"tif", "image/tiff"},
                  {"tiff", "image/tiff"}};
    for (const auto &t : kTypes) {
        if (strcasecmp(dot + 1, t.suffix) == 0) return t.type;
    }
    return "application/octet-stream";
}

// The URI-valued property whose last segment is the request's.
bool find_served(const pav_didl_object *object, const char *request_path, served *out) {
    if (object->properties == nullptr) return false;
    const char *segment = last_segment(request_path);
    for (uint32_t i = 0; i < object->properties->count; ++i) {
        const pav_didl_object_property *p = &object->properties->properties[i];
        if (pav_didl_get_element_value_type(p->name) != PAV_DIDL_VALUE_TYPE_URI) continue;
        // Only the last segments are compared: a res value ending in "/x/7.mpg" serves a request
        // for "/y/7.mpg". The first match in document order wins, so last segments have to be
        // unique within the object.
        if (p->value == nullptr || strcmp(last_segment(p->value), segment) != 0) continue;
        out->property = p;
        out->path = attribute(p->attributes, "pemra:file");
        // The file named on the property itself goes before the one on the object, so an object
        // with several URIs can give each its own file.
        if (out->path == nullptr) out->path = attribute(object->attributes, "pemra:file");
        const pav_didl_object_property *c = pav_didl_object_property_array_find(
            object->properties, pav_didl_get_element_name("upnp:class"), 0);
        // The class may be NULL; that refuses a res later on, but does not matter for the other
        // URI properties.
        out->upnp_class = c != nullptr ? c->value : nullptr;
        return true;
    }
    return false;
}

// The request headers that decide before anything is looked up; NULL when they pass.
const char *check_request_headers(const pu_str_array *headers, int32_t *mode, bool *dlna_asked) {
    uint32_t ranges = 0;
    uint32_t seeks = 0;
    bool time_seek = false;
    bool play_speed = false;
    bool real_time = false;
    bool mode_given = false;
    const uint32_t n = header_count(headers);
    for (uint32_t i = 0; i < n; ++i) {
        const char *line = pu_str_array_get_pos(headers, i);
        const char *value = pu_http_header_get_value(line);
        if (value == nullptr) continue;
        if (header_line_is(line, "Range")) {
            // A second Range header, or a comma that asks for several ranges in one, ends in a
            // 400, so begin_response has at most a single range to deal with.
            if (++ranges > 1 || strchr(value, ',') != nullptr) return pu_http_status_bad_request();
        } else if (header_line_is(line, pav_http_header_time_seek_range())) {
            if (++seeks > 1 || strchr(value, ',') != nullptr) return pu_http_status_bad_request();
            time_seek = true;
        } else if (header_line_is(line, pav_http_header_play_speed())) {
            play_speed = true;
        } else if (header_line_is(line, pav_http_header_real_time_info())) {
            real_time = true;
        } else if (header_line_is(line, pav_http_header_transfer_mode())) {
            pav_transfer_mode_scan(value, mode);
            mode_given = true;
        }
    }
    // mode_given separates a header whose value scanned to no known mode, which is refused with
    // 406, from a request without the header, which passes with the mode still NONE.
    if (mode_given && *mode == PAV_TRANSFER_MODE_NONE) return pu_http_status_not_acceptable();
    // This test stands before the one for a missing Range, so an interactive request with a time
    // seek and no Range gets 400, not 406.
    if ((*mode == PAV_TRANSFER_MODE_INTERACTIVE || *mode == PAV_TRANSFER_MODE_BACKGROUND) &&
        (time_seek || play_speed || real_time)) {
        return pu_http_status_bad_request();
    }
    // This transporter does no time seek or play speed of its own: such a request is refused with
    // 406 unless a Range header is there to be served in their place.
    if ((time_seek || play_speed) && ranges == 0) return pu_http_status_not_acceptable();
    *dlna_asked = time_seek || play_speed;
    return nullptr;
}

// Sends the error answer and reports it as aborted with 0 bytes. It may be used only while nothing
// of a response head has gone out.
bool refuse(pupnp_dvc_context *context, pupnp_dvc_service_http_request *request, const char *didl,
            const char *status) {
    answer_error(context, status);
    fire_post(context, request, didl, status, true, 0);
    return false;
}

// The request headers are checked, the DIDL text is searched for the file, the head is written,
// and a body object is handed to the stack. The post event is fired here unless the stack accepts
// the body; from then on the end handler fires it.
bool transport_get(pupnp_dvc_context *context, pupnp_dvc_service_http_request *request,
                   const char *didl) {
    const bool head = strcmp(request->method, "HEAD") == 0;
    // Every GET and HEAD ends the connection after its answer.
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE);
    int32_t mode = PAV_TRANSFER_MODE_NONE;
    bool dlna_asked = false;
    if (const char *status = check_request_headers(request->headers, &mode, &dlna_asked)) {
        return refuse(context, request, didl, status);
    }
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    // The answer for any lookup that fails: no DIDL text, no matching URI, no protocolInfo or no
    // readable file. Only a refusal from the transfer-mode check replaces it.
    const char *error = pu_http_status_internal_server_error();
    std::string content_type;
    std::string features;
    bool have_features = false;
    std::string path;
    // The order of the tests matters: strlen must not see a NULL didl, and the count is read only
    // after a successful parse.
    bool found = didl != nullptr && pav_didl_parser_packed_parse(didl, strlen(didl), &objects) &&
                 pu_array_count(&objects) > 0;
    if (found) {
        const auto *object = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0));
        served s;
        found = find_served(object, pu_uri_get_path(request->uri), &s) && s.path != nullptr;
        // Copied because s.path points into the objects, which are freed before the file is
        // opened.
        if (found) path = s.path;
        // A res needs both protocolInfo and an object class, and has to pass the transfer-mode
        // check. Other URI properties skip all that and take their type from the file's suffix.
        if (found && s.property->name == pav_didl_get_element_name("res")) {
            const char *info_text = attribute(s.property->attributes, "protocolInfo");
            pav_protocol_info info;
            pav_protocol_info_init(&info);
            found = info_text != nullptr && s.upnp_class != nullptr &&
                    pav_protocol_info_parse(&info, info_text);
            const char *refusal = nullptr;
            if (found) {
                content_type = pav_protocol_info_get_content_format(&info);
                features = pav_protocol_info_get_additional_info(&info);
                have_features = true;
                // The mode goes in by address, and the value it holds afterwards is the one that
                // begin_response gets for the head.
                found = pmsd_transporter_check_transfer_mode(features.c_str(), s.upnp_class, &mode,
                                                             &refusal);
                if (!found && refusal != nullptr) error = refusal;
            }
            // Reached whether or not the parse succeeded. The type and the features have been
            // copied into strings by now, so they outlive info.
            pav_protocol_info_free(&info);
        } else if (found) {
            content_type = type_by_suffix(s.path);
        }
    }
    // Reached on every outcome of the lookup. From here on just the copies in path, content_type
    // and features may be used.
    pav_didl_object_array_free_object(&objects);
    pu_file_status st{};
    // Size and time are read before the head, which needs both for the length, the range, the tag
    // and the date. A directory or anything else that is not a regular file is refused like a
    // missing one.
    if (found &&
        (!pu_file_get_status(path.c_str(), &st) || st.is_dir || !pu_file_is_file(path.c_str())))
        found = false;
    if (!found) return refuse(context, request, didl, error);
    (void)dlna_asked;

    // HEAD starts with the flag off, and begin_response turns it off for a 304 too, so one test
    // below covers both.
    pu_bool send_body = head ? false : true;
    pu_http_range range{};
    const char *written = nullptr;
    const char *refusal = nullptr;
    if (!begin_response(context, request, content_type.c_str(),
                        have_features ? features.c_str() : nullptr, st.mtime, st.size, nullptr,
                        nullptr, &send_body, &range, mode, &written, &refusal, true)) {
        // A refusal with nothing written, such as 412, still needs its answer. A 416 has been sent
        // already and comes back in written, so it is only reported.
        if (written == nullptr && refusal != nullptr)
            return refuse(context, request, didl, refusal);
        // The head may be partly out: no answer is possible any more.
        fire_post(context, request, didl, written != nullptr ? written : error, true, 0);
        return false;
    }
    // No body object is made in these cases, so no end handler will run and the event has to be
    // fired here. An empty file counts as completely sent.
    if (!send_body || range.length == 0) {
        fire_post(context, request, didl, pu_http_status_ok(), false, 0);
        return false;
    }
    // The file is opened only now, after the head is out, so a failure to open it can no longer
    // become an error answer and is reported as aborted.
    pmsd_file_transporter_body *body =
        pmsd_file_transporter_body_create(kName, didl, path.c_str(), range.start, range.length);
    if (body != nullptr) {
        state &s = module();
        // The listener pair is copied into the body, so a listener replaced during a long transfer
        // does not affect the event for this one.
        pmsd_file_transporter_body_set_post_listener(body, s.post.listener, s.post.user);
        // A result other than NULL means that the stack took the body, which the end handler then
        // reports and frees. It must not be touched here any more.
        if (pupnp_dvc_service_http_set_response_handler(
                context, PMSD_FILE_TRANSPORTER_SEND_TIMEOUT_MSEC,
                pmsd_file_transporter_http_response_handler,
                pmsd_file_transporter_http_response_end_handler, body) != nullptr) {
            return false;
        }
        // The stack did not take the body, so it is still owned here. Freeing it fires no event,
        // which is why the one below is needed.
        pmsd_file_transporter_body_free(body);
    }
    fire_post(context, request, didl, written, true, 0);
    return false;
}

// --- Transporter entries ----------------------------------------------------------------------

pu_bool entry_init() {
    // The listeners and the upload count are reset, but not the two lists of upload handlers:
    // handlers added before init stay registered until entry_free clears them.
    state &s = module();
    std::lock_guard guard(s.lock);
    s.running = false;
    s.uploads = 0;
    s.pre = {};
    s.post = {};
    return true;
}

void entry_free() {
    state &s = module();
    std::lock_guard guard(s.lock);
    s.pre_upload.clear();
    s.post_upload.clear();
    s.pre = {};
    s.post = {};
}

pu_bool entry_start() {
    state &s = module();
    std::lock_guard guard(s.lock);
    // Two places depend on this flag: entry_transport refuses uploads without it, and the body
    // sender breaks off a running transfer.
    s.running = true;
    return true;
}

void entry_stop() {
    state &s = module();
    std::unique_lock guard(s.lock);
    // Cleared under the lock, so that no further upload can be counted once the wait begins. File
    // bodies are not waited for; they fail at their next call of the response handler.
    s.running = false;
    // Running uploads look at the flag between their short waits for input.
    while (s.uploads > 0) {
        // The lock has to be released during the sleep, since a finishing upload needs it to lower
        // the count; holding it would make this loop wait forever.
        guard.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        guard.lock();
    }
}

const char *entry_name() {
    return kName;
}

pu_bool entry_transport(pupnp_dvc_context *context, pupnp_dvc_service_http_request *request,
                        const char *didl) {
    if (context == nullptr || request == nullptr || request->method == nullptr) return false;
    // The pre event comes before any check of the request, so a listener also hears of requests
    // that are refused afterwards.
    fire_pre(context, request, didl);
    if (strcmp(request->method, "POST") == 0) {
        state &s = module();
        {
            // The flag is tested and the count raised under one lock. If they were apart,
            // entry_stop could see a count of 0 and return while an upload was about to begin.
            std::lock_guard guard(s.lock);
            if (!s.running) {
                answer_error(context, pu_http_status_internal_server_error());
                fire_post(context, request, didl, pu_http_status_internal_server_error(), true, 0);
                return false;
            }
            ++s.uploads;
        }
        // Runs without the lock, because an upload can take long and the setters, entry_stop and
        // other uploads need the lock meanwhile.
        const bool ok = pmsd_file_transporter_receive(context, request, didl);
        {
            std::lock_guard guard(s.lock);
            --s.uploads;
        }
        if (!ok) pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE);
        return ok;
    }
    return transport_get(context, request, didl);
}

// Asks for a thread for POST alone, as receiving an upload waits for input. GET and HEAD stay on
// the task thread, where the body goes out in non-blocking pieces.
pu_bool entry_enable_thread(pupnp_dvc_context *, pupnp_dvc_service_http_request *request,
                            const char *) {
    return request != nullptr && request->method != nullptr && strcmp(request->method, "POST") == 0;
}

// There is room for one pair: a new listener replaces the earlier one, and NULL turns the event
// off.
pu_bool entry_set_pre(pmsd_transport_event_listener listener, void *user) {
    state &s = module();
    std::lock_guard guard(s.lock);
    s.pre = {listener, user};
    return true;
}

pu_bool entry_set_post(pmsd_transport_event_listener listener, void *user) {
    state &s = module();
    std::lock_guard guard(s.lock);
    s.post = {listener, user};
    return true;
}

pupnp_function query_interface(const char *name) {
    static const pmsd_transporter_entries entries = {
        .init = entry_init,
        .start = entry_start,
        .stop = entry_stop,
        .free = entry_free,
        .get_transporter_name = entry_name,
        .transport = entry_transport,
        .enable_thread = entry_enable_thread,
        .set_pre_transport_event_listener = entry_set_pre,
        .set_post_transport_event_listener = entry_set_post,
    };
    return pmsd_transporter_entry(&entries, name);
}

}  // namespace

// --- Body sender ------------------------------------------------------------------------------

struct pmsd_file_transporter_body {
    // Name and DIDL text are copies, because the transfer goes on after the transport call has
    // returned and its arguments may be gone.
    std::string name;
    std::string didl;
    // Below zero means that no file is open, and pmsd_file_transporter_body_free then closes
    // nothing.
    int fd = -1;
    uint64_t start = 0;
    // remaining and sent change together, so their sum stays the length given at creation, and
    // start + sent is the file position of the next byte.
    uint64_t remaining = 0;
    uint64_t sent = 0;
    // Becomes true only once remaining has reached 0; a transfer that ends in any other way is
    // thereby reported as aborted.
    bool completed = false;
    pmsd_transport_event_listener listener = nullptr;
    void *user = nullptr;
};

// The caller owns the result until it hands it to the stack with the response handlers, and frees
// it with pmsd_file_transporter_body_free otherwise. NULL means a missing path, no memory or a
// file that does not open.
pmsd_file_transporter_body *pmsd_file_transporter_body_create(const char *transporter_name,
                                                              const char *didl, const char *path,
                                                              uint64_t start, uint64_t length) {
    if (path == nullptr) return nullptr;
    auto *body = new (std::nothrow) pmsd_file_transporter_body;
    if (body == nullptr) return nullptr;
    // The allocation above reports failure as NULL, but the string copies throw; the exception is
    // caught so that this function has a single way to fail.
    try {
        body->name = transporter_name != nullptr ? transporter_name : "";
        body->didl = didl != nullptr ? didl : "";
    } catch (...) {
        delete body;
        return nullptr;
    }
    if (!pu_file_open_read(&body->fd, path)) {
        delete body;
        return nullptr;
    }
    // The range is taken as given and not compared with the file's size; the caller passes one
    // that begin_response worked out from that size.
    body->start = start;
    body->remaining = length;
    return body;
}

void pmsd_file_transporter_body_set_post_listener(pmsd_file_transporter_body *body,
                                                  pmsd_transport_event_listener listener,
                                                  void *user) {
    if (body == nullptr) return;
    body->listener = listener;
    body->user = user;
}

// Closes and deletes without telling the listener; reporting is up to whoever ends the transfer.
void pmsd_file_transporter_body_free(pmsd_file_transporter_body *body) {
    if (body == nullptr) return;
    if (body->fd >= 0) pu_file_close(body->fd);
    delete body;
}

// Sends one piece per call and keeps its position in the body between calls. False breaks the
// transfer off; true with *done unset means that there is more to send.
pu_bool pmsd_file_transporter_http_response_handler(pupnp_dvc_context *context,
                                                    pupnp_dvc_service_http_request *,
                                                    void *argument, pu_bool *done) {
    auto *body = static_cast<pmsd_file_transporter_body *>(argument);
    if (body == nullptr || done == nullptr || !module().running) return false;
    // A body of length 0 is complete at once, without a send call.
    if (body->remaining == 0) {
        body->completed = true;
        *done = true;
        return true;
    }
    // The kernel takes at most what fits a signed length per call.
    const uint64_t piece = body->remaining < (1ull << 30) ? body->remaining : (1ull << 30);
    int64_t sent = 0;
    // With start 1000 and 4096 bytes already sent, the next piece is read from file offset 5096.
    // The position comes from the body's own count, not from the descriptor.
    if (!pupnp_dvc_service_send_file_nonblock(context, body->fd,
                                              static_cast<int64_t>(body->start + body->sent),
                                              static_cast<int64_t>(piece), &sent) ||
        sent < 0) {
        return false;
    }
    // The count is capped at remaining, because the subtraction below is unsigned and would wrap
    // to a huge value if more were reported than was left.
    const uint64_t n = static_cast<uint64_t>(sent) < body->remaining ? static_cast<uint64_t>(sent)
                                                                     : body->remaining;
    body->sent += n;
    body->remaining -= n;
    // Tested right after the last piece, so the transfer finishes in this call. If nothing could
    // be sent, both counts stay as they are and the next call tries the same offset.
    if (body->remaining == 0) {
        body->completed = true;
        *done = true;
    }
    return true;
}

// The last user of the body: it reports the result, with the bytes sent so far even for a broken
// transfer, and then frees the body.
void pmsd_file_transporter_http_response_end_handler(pupnp_dvc_context *context,
                                                     pupnp_dvc_service_http_request *request,
                                                     void *argument) {
    auto *body = static_cast<pmsd_file_transporter_body *>(argument);
    if (body == nullptr) return;
    if (body->listener != nullptr) {
        pmsd_transport_end_event event = {body->name.c_str(),
                                          context,
                                          request,
                                          body->didl.c_str(),
                                          pu_http_status_ok(),
                                          static_cast<uint8_t>(body->completed ? 0 : 1),
                                          body->sent,
                                          body->user};
        body->listener(&event);
    }
    // Has to come after the listener call, because the event points to the name and DIDL strings
    // inside the body.
    pmsd_file_transporter_body_free(body);
}

// --- Public operations ------------------------------------------------------------------------

pmsd_transporter pmsd_file_transporter_get_query_interface(void) {
    return query_interface;
}

namespace {

// Handlers are kept in the order they were added, and the same pair added twice is stored twice.
// False means a NULL handler or no memory for the list.
pu_bool add_upload_handler(std::vector<upload_handler> &list,
                           pmsd_file_transporter_upload_handler handler, void *user) {
    if (handler == nullptr) return false;
    std::lock_guard guard(module().lock);
    try {
        list.push_back({handler, user});
    } catch (...) {
        return false;
    }
    return true;
}

void remove_upload_handler(std::vector<upload_handler> &list,
                           pmsd_file_transporter_upload_handler handler, void *user) {
    // The list is a reference into the module state, so changing it needs the module's lock, just
    // as in add_upload_handler.
    std::lock_guard guard(module().lock);
    // Function and user pointer both have to match, so one function registered for two users can
    // be removed for one of them. A pair stored twice goes entirely, and an unknown pair is no
    // error.
    std::erase_if(list,
                  [&](const upload_handler &h) { return h.handler == handler && h.user == user; });
}

}  // namespace

pu_bool pmsd_file_transporter_add_pre_upload_handler(pmsd_file_transporter_upload_handler handler,
                                                     void *user) {
    return add_upload_handler(module().pre_upload, handler, user);
}

pu_bool pmsd_file_transporter_add_post_upload_handler(pmsd_file_transporter_upload_handler handler,
                                                      void *user) {
    return add_upload_handler(module().post_upload, handler, user);
}

void pmsd_file_transporter_remove_pre_upload_handler(pmsd_file_transporter_upload_handler handler,
                                                     void *user) {
    remove_upload_handler(module().pre_upload, handler, user);
}

void pmsd_file_transporter_remove_post_upload_handler(pmsd_file_transporter_upload_handler handler,
                                                      void *user) {
    remove_upload_handler(module().post_upload, handler, user);
}

// The plain form: no extra header lines and no chosen range, so the answer covers the whole file
// unless the request's Range header says otherwise.
pu_bool pmsd_file_transporter_begin_response(pupnp_dvc_context *context,
                                             pupnp_dvc_service_http_request *request,
                                             const char *content_type, const char *content_features,
                                             int32_t mtime, uint64_t file_size, pu_bool *send_body,
                                             pu_http_range *range, int32_t transfer_mode,
                                             const char **status_out, const char **error_out) {
    return begin_response(context, request, content_type, content_features, mtime, file_size,
                          nullptr, nullptr, send_body, range, transfer_mode, status_out, error_out,
                          true);
}

// The form for a caller that has worked out a range itself, such as a time seek. It is answered
// with 200 and no Content-Range, and gives way to a Range header in the request.
pu_bool pmsd_file_transporter_begin_response_with(
    pupnp_dvc_context *context, pupnp_dvc_service_http_request *request, const char *content_type,
    const char *content_features, int32_t mtime, uint64_t file_size,
    const pu_str_array *extra_headers, const pu_http_range *chosen, pu_bool *send_body,
    pu_http_range *range, int32_t transfer_mode, const char **status_out, const char **error_out) {
    return begin_response(context, request, content_type, content_features, mtime, file_size,
                          extra_headers, chosen, send_body, range, transfer_mode, status_out,
                          error_out, true);
}

// Differs from pmsd_file_transporter_begin_response just in leaving out the Accept-Ranges line;
// the request's headers are evaluated in the same way.
pu_bool pmsd_file_transporter_begin_response_threaded(
    pupnp_dvc_context *context, pupnp_dvc_service_http_request *request, const char *content_type,
    const char *content_features, int32_t mtime, uint64_t file_size, pu_bool *send_body,
    pu_http_range *range, int32_t transfer_mode, const char **status_out, const char **error_out) {
    // The head keeps its buffers on the stack already, so it serves both threads; this
    // variant's callers (stored pictures) serve no other ranges than the whole.
    return begin_response(context, request, content_type, content_features, mtime, file_size,
                          nullptr, nullptr, send_body, range, transfer_mode, status_out, error_out,
                          false);
}

// Builds the tag with the same function as the response head, so the strong form equals the Etag
// line sent for the same time and size.
pu_bool pmsd_file_transporter_make_etag(pu_uchar_array *buffer, int32_t mtime, uint64_t size,
                                        pu_bool weak) {
    return buffer != nullptr && pu_uchar_array_copys(buffer, etag_text(mtime, size, weak).c_str());
}

// Reads the list character by character into entry and tests it at every comma and at the end.
// True on the first entry that is "*" or names the tag; an empty list matches nothing.
pu_bool pmsd_file_transporter_match_etag_list(const char *list, const char *etag) {
    if (list == nullptr || etag == nullptr) return false;
    // The white space around an entry (after a comma, before the next) is not part of it;
    // significant is the length up to the last character that is not such space.
    std::string entry;
    size_t significant = 0;
    auto matches = [&entry, &significant, etag]() {
        // Cuts off the trailing white space that was collected before it was known whether more
        // text would follow.
        entry.resize(significant);
        if (entry == "*") return true;
        // The comparison starts at the first quote, so a weak mark is skipped: W/"5-10" matches
        // the tag "5-10" with its quotes, while an entry without any quote matches nothing.
        const size_t quote = entry.find('"');
        return quote != std::string::npos && entry.compare(quote, std::string::npos, etag) == 0;
    };
    for (const char *p = list;; ++p) {
        // The character after a backslash is taken as it is, so an escaped comma does not end the
        // entry. A lone backslash at the very end falls through and is handled as plain text.
        if (*p == '\\' && p[1] != '\0') {
            entry += *++p;
            significant = entry.size();
            continue;
        }
        // The terminating zero is handled like a comma, so that the last entry is tested before
        // the function gives up.
        if (*p == ',' || *p == '\0') {
            if (matches()) return true;
            entry.clear();
            significant = 0;
            if (*p == '\0') return false;
            continue;
        }
        if (*p == ' ' || *p == '\t') {
            // White space before an entry is dropped. Inside one it is added without moving
            // significant, so it survives only if another character follows.
            if (!entry.empty()) entry += *p;
            continue;
        }
        entry += *p;
        significant = entry.size();
    }
}
