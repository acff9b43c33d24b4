// The upload receiver: one POST into the file of an upload target, between the pre- and
// post-upload handlers. It runs on the request's own thread and waits for input in short
// steps, so a stop of the transporter ends it within a fraction of a second.
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "transport/pmsd_file_transporter_private.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_server.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_time.h"

using namespace pmsd_file_transporter_detail;

namespace {

constexpr const char *kTag = "pmsd_file_transporter_post";
constexpr const char *kInsufficientStorage = "507";
// How long one wait for input lasts before the running flag is looked at again.
constexpr int kWaitStepMsec = 250;

// An unsigned 64-bit decimal and nothing else.
bool parse_length(const char *text, uint64_t *out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    uint64_t v = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

struct upload {
    pupnp_dvc_context *context;
    pupnp_dvc_service_http_request *request;
    const char *didl;
    pav_didl_object *object = nullptr;
    const char *status = nullptr;  // the failure's answer; NULL: none can be written
    uint64_t received = 0;
    // The pre-upload handlers took the object as a target waiting for its POST. Only then does
    // a failure tell the post-upload handlers, which remove a failed target with its file: a
    // POST that names a stored object must never reach them.
    bool accepted = false;
};

bool call_handlers(const std::vector<upload_handler> &handlers,
                   pmsd_file_transporter_upload_event *event, bool log_position) {
    for (size_t i = 0; i < handlers.size(); ++i) {
        if (!handlers[i].handler(event, handlers[i].user)) {
            if (log_position) {
                pu_log_ev(kTag, "Failed to post transport handler[%u].", static_cast<unsigned>(i));
            }
            return false;
        }
    }
    return true;
}

// The target attribute of the first res whose last segment is the request's; side is set for
// the side file's URI.
bool find_target(const pav_didl_object *object, const char *request_path, bool *side) {
    if (object->properties == nullptr) return false;
    const pav_didl_object_property *res = pav_didl_object_property_array_find(
        object->properties, pav_didl_get_element_name("res"), 0);
    if (res == nullptr || res->attributes == nullptr) return false;
    const char *import = pav_didl_get_attribute_name("importUri");
    const char *ifo = pav_didl_get_attribute_name("dlna:importIfoFileURI");
    const char *segment = last_segment(request_path);
    for (uint32_t i = 0; i < res->attributes->count; ++i) {
        const pav_didl_object_attribute *a = &res->attributes->attributes[i];
        if (a->name != import && a->name != ifo) continue;
        if (a->value != nullptr && strcmp(last_segment(a->value), segment) == 0) {
            *side = a->name == ifo;
            return true;
        }
    }
    return false;
}

// Waits for input on the connection's socket in short steps; false once the transporter
// stops or nothing arrived for the read time-out.
bool wait_for_input(pu_http_server *server, uint64_t *idle_since) {
    pu_socket socket = -1;
    if (!pu_http_server_get_socket(server, &socket)) return false;
    while (module().running) {
        pollfd p = {socket, POLLIN, 0};
        const int n = ::poll(&p, 1, kWaitStepMsec);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
        uint64_t now = 0;
        pu_time_monotonic_msec(&now);
        if (now - *idle_since >= PMSD_FILE_TRANSPORTER_READ_TIMEOUT_MSEC) return false;
    }
    return false;
}

// Writes the body into fd; for a chunked body the free space is checked as bytes arrive.
bool receive_body(upload *u, int fd, uint64_t available, bool chunked) {
    pu_http_server *server = pupnp_dvc_context_get_http_server(u->context);
    if (server == nullptr) return false;
    // Bytes the stack already read with the header.
    if (u->request->body != nullptr && u->request->body_length > 0) {
        if (!pu_file_write_all(fd, u->request->body, u->request->body_length)) {
            pu_log_et(kTag, "Cannot write received data in the file.");
            return false;
        }
        u->received += u->request->body_length;
    }
    pu_socket_input_buffer_set_read_timeout(pu_http_server_get_socket_input_buffer(server), 0);
    std::vector<uint8_t> buffer(PMSD_FILE_TRANSPORTER_BODY_BUFFER_SIZE);
    uint64_t idle_since = 0;
    pu_time_monotonic_msec(&idle_since);
    while (module().running) {
        if (server->body_mode == PU_HTTP_SERVER_BODY_COMPLETE ||
            server->body_mode == PU_HTTP_SERVER_BODY_NONE) {
            return true;
        }
        uint32_t got = 0;
        pu_bool progress = false;
        if (!pu_http_server_read_body_nonblock(
                server, buffer.data(), static_cast<uint32_t>(buffer.size()), &got, &progress)) {
            pu_log_ev(kTag, "Cannot read body nonblock: %llubytes received.",
                      static_cast<unsigned long long>(u->received));
            return false;
        }
        if (got > 0) {
            if (chunked && u->received + got > available) {
                u->status = kInsufficientStorage;
                return false;
            }
            if (!pu_file_write_all(fd, buffer.data(), got)) {
                pu_log_et(kTag, "Cannot write received data in the file.");
                return false;
            }
            u->received += got;
        }
        if (progress) {
            pu_time_monotonic_msec(&idle_since);
            continue;
        }
        if (!wait_for_input(server, &idle_since)) {
            pu_log_ev(kTag, "Cannot read body nonblock: %llubytes received.",
                      static_cast<unsigned long long>(u->received));
            return false;
        }
    }
    return false;
}

// The destination must be the empty regular file that CreateObject made for the target: an
// upload never replaces a stored file, nor follows a link out of the shared folders.
bool is_open_target(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// Steps 3 to 12; false with u->status set (or NULL when no answer can be written).
bool receive(upload *u, bool *side) {
    state &s = module();
    pmsd_file_transporter_upload_event before = {u->object, PMSD_UPLOAD_RESULT_NONE, nullptr,
                                                 nullptr};
    if (!call_handlers(s.pre_upload, &before, false)) {
        u->status = pu_http_status_internal_server_error();
        return false;
    }
    u->accepted = true;
    if (!find_target(u->object, pu_uri_get_path(u->request->uri), side)) {
        u->status = pu_http_status_not_found();
        return false;
    }
    bool chunked = false;
    bool sized = false;
    bool expect_continue = false;
    uint64_t length = 0;
    pu_http_server *server = pupnp_dvc_context_get_http_server(u->context);
    const bool version_1_0 = server != nullptr && pu_http_server_is_request_version_1_0(server);
    const uint32_t n = header_count(u->request->headers);
    for (uint32_t i = 0; i < n; ++i) {
        const char *line = pu_str_array_get_pos(u->request->headers, i);
        const char *value = pu_http_header_get_value(line);
        if (value == nullptr) continue;
        if (header_line_is(line, pu_http_header_content_range())) {
            u->status = pu_http_status_not_implemented();
            return false;
        }
        if (header_line_is(line, pu_http_header_transfer_encoding())) {
            if (pu_str_case_diff(value, "chunked") != 0) {
                u->status = pu_http_status_not_implemented();
                return false;
            }
            chunked = true;
        } else if (header_line_is(line, pu_http_header_content_length())) {
            if (!parse_length(value, &length)) {
                u->status = pu_http_status_precondition_failed();
                return false;
            }
            sized = true;
        } else if (!version_1_0 && header_line_is(line, pu_http_header_expect())) {
            if (pu_str_case_diff(value, "100-continue") != 0) {
                u->status = pu_http_status_expectation_failed();
                return false;
            }
            expect_continue = true;
        }
    }
    if (!sized && !chunked) {
        u->status = pu_http_status_length_required();
        return false;
    }
    const char *file = attribute(u->object->attributes, "pemra:file");
    pu_file_system_status fs{};
    if (file == nullptr || !pu_file_get_system_status(file, &fs)) {
        u->status = pu_http_status_internal_server_error();
        return false;
    }
    if (sized && fs.available < length) {
        u->status = kInsufficientStorage;
        return false;
    }
    std::string path = file;
    if (*side) path += ".ifo";
    if (!is_open_target(path)) {
        pu_log_ev(kTag, "refused an upload into a file that is not an open upload target");
        u->status = pu_http_status_forbidden();
        return false;
    }
    if (expect_continue) {
        pu_str_array none;
        pu_str_array_init(&none);
        const bool ok =
            pupnp_dvc_service_write_status_line(u->context, pu_http_status_continue(), nullptr) &&
            pupnp_dvc_service_write_header(u->context, &none) &&
            pupnp_dvc_service_flush_output(u->context);
        pu_str_array_free(&none);
        if (!ok) return false;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        pu_log_et(kTag, "Cannot open the destination file.");
        pu_log_et(kTag, "Failed to read body.");
        u->status = pu_http_status_internal_server_error();
        return false;
    }
    const bool ok = receive_body(u, fd, fs.available, chunked && !sized);
    const bool flushed = pu_file_flush(fd);
    pu_file_close(fd);
    if (!ok || !flushed) {
        pu_log_et(kTag, "Failed to read body.");
        if (u->status == nullptr) u->status = pu_http_status_internal_server_error();
        return false;
    }
    return true;
}

}  // namespace

bool pmsd_file_transporter_receive(pupnp_dvc_context *context,
                                   pupnp_dvc_service_http_request *request, const char *didl) {
    pu_log_dt(kTag, "+pmsd_file_transporter_post");
    upload u{context, request, didl};
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    if (didl == nullptr || !pav_didl_parser_packed_parse(didl, strlen(didl), &objects) ||
        pu_array_count(&objects) == 0) {
        pav_didl_object_array_free_object(&objects);
        answer_error(context, pu_http_status_internal_server_error());
        fire_post(context, request, didl, pu_http_status_internal_server_error(), true, 0);
        return false;
    }
    u.object = static_cast<pav_didl_object *>(pu_array_get_pos(&objects, 0));
    state &s = module();
    bool side = false;
    if (receive(&u, &side)) {
        fire_post(context, request, didl, pu_http_status_created(), false, u.received);
        pmsd_file_transporter_upload_event after = {
            u.object, side ? PMSD_UPLOAD_RESULT_SIDE_FILE : PMSD_UPLOAD_RESULT_CONTENT, nullptr,
            nullptr};
        bool ok = call_handlers(s.post_upload, &after, true);
        if (!ok) {
            // The transfer itself was reported; only the answer tells the client.
            pu_log_et(kTag, "Failed to post transport.");
            answer_error(context, pu_http_status_internal_server_error());
        } else {
            pu_str_array headers;
            pu_str_array_init(&headers);
            ok = pupnp_dvc_service_set_common_response_header(context, &headers) &&
                 pu_http_header_set_uint32(&headers, pu_http_header_content_length(), 0, true) &&
                 pupnp_dvc_service_write_response(context, pu_http_status_created(), nullptr,
                                                  &headers, nullptr, 0);
            pu_str_array_free(&headers);
            pu_log_dt(kTag, "-pmsd_file_transporter_post");
        }
        pav_didl_object_array_free_object(&objects);
        return ok;
    }
    pmsd_file_transporter_upload_event failed = {u.object, PMSD_UPLOAD_RESULT_FAILED, nullptr,
                                                 nullptr};
    if (u.accepted) call_handlers(s.post_upload, &failed, true);
    fire_post(context, request, didl, u.status != nullptr ? u.status : "500", true, u.received);
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    if (u.status != nullptr) pupnp_dvc_service_write_error_response2(context, u.status, nullptr);
    pu_log_ev(kTag, "Failed to HTTP POST: HTTP Status=%s", u.status != nullptr ? u.status : "");
    pav_didl_object_array_free_object(&objects);
    return false;
}
