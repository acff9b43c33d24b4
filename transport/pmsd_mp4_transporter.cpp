// The MP4 transporter (see transport/pmsd_mp4_transporter.h): the request rules, the response
// head shared with the file transporter, and the body read from the virtual file under the
// transporter's stop control.
#include "transport/pmsd_mp4_transporter.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "av/pav_dlna.h"
#include "transport/pmsd_file_request_frame.h"
#include "transport/pmsd_file_transporter.h"
#include "transport/pmsd_mp4_transporter_stream.h"
#include "upnp/pupnp_dvc_context.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_http_server.h"
#include "util/http/pu_socket_stream.h"
#include "util/net/pu_poll.h"
#include "util/net/pu_socket.h"
#include "util/pu_file.h"
#include "util/pu_str.h"

namespace {

// The events and the name entry both hand out this pointer, so its text has to outlive every
// request; a literal does.
constexpr const char *kName = "mp4";

struct state {
    // Changes to the flag need the lock, but the send loops read the atomic without it, so a long
    // transfer never holds up start or stop.
    std::mutex lock;  // the list and the flag's changes
    std::atomic<bool> running{false};
    // Borrowed pointers: each poll set lives in the frame of its entry_transport call, which takes
    // it off the list before freeing it.
    std::vector<pu_poll *> transfers;  // the poll sets of the GETs in progress
    pmsd_file_request_listeners listeners{};
};

state &module() {
    // Built on the first call, and shared by the whole process: there is one transporter with one
    // set of listeners, however often its interface is fetched.
    static state s;
    return s;
}

// Reports how a request ended. Each way out of entry_transport passes here once, except the early
// return for a missing context, request or method. The event lives on this stack frame, so it is
// valid only during the listener's call.
void fire_post(pupnp_dvc_context *context, pupnp_dvc_service_http_request *request,
               const char *didl, const char *status, bool aborted, uint64_t bytes) {
    const pmsd_file_request_listeners &l = module().listeners;
    if (l.post == nullptr) return;
    pmsd_transport_end_event event = {kName, context,    request,
                                      didl,  status,     static_cast<uint8_t>(aborted ? 1 : 0),
                                      bytes, l.post_user};
    l.post(&event);
}

// An error answer before the head: the connection closes after it.
bool refuse(pupnp_dvc_context *context, pupnp_dvc_service_http_request *request, const char *didl,
            const char *status) {
    // Set before the error is written, so the closing state is already in place when the answer
    // goes out.
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    pupnp_dvc_service_write_error_response2(context, status, nullptr);
    fire_post(context, request, didl, status, true, 0);
    // The constant false lets callers end the request with a single return statement.
    return false;
}

// The request headers that decide before anything is looked up; NULL when they pass.
const char *scan_headers(const pu_str_array *headers, int32_t *mode) {
    // Serves two rules: a second Range header is refused, and at the end the count tells whether a
    // time seek or play speed came together with a byte range.
    uint32_t ranges = 0;
    bool time_seek = false;
    bool play_speed = false;
    bool real_time = false;
    bool mode_given = false;
    // No header list counts as an empty one: the request passes and the mode stays as the caller
    // set it.
    const uint32_t n = headers != nullptr ? pu_array_count(&headers->list) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        const char *line = pu_str_array_get_pos(headers, i);
        const char *value = pu_http_header_get_value(line);
        if (line == nullptr || value == nullptr) continue;
        if (pu_http_header_name_equal(line, "Range")) {
            // send_body serves one contiguous span, so "bytes=0-99,200-299" is refused for its
            // comma, as is a repeated header.
            if (++ranges > 1 || strchr(value, ',') != nullptr) return pu_http_status_bad_request();
        } else if (pu_http_header_name_equal(line, pav_http_header_time_seek_range())) {
            time_seek = true;
        } else if (pu_http_header_name_equal(line, pav_http_header_play_speed())) {
            play_speed = true;
        } else if (pu_http_header_name_equal(line, pav_http_header_real_time_info())) {
            real_time = true;
        } else if (pu_http_header_name_equal(line, pav_http_header_transfer_mode())) {
            *mode = PAV_TRANSFER_MODE_NONE;
            // The mode was just reset, so a value the scan does not recognise leaves NONE.
            // mode_given then separates that case, which is refused, from a request without the
            // header, which is also NONE but passes.
            pav_transfer_mode_scan(value, mode);
            mode_given = true;
        }
    }
    if ((mode_given && *mode == PAV_TRANSFER_MODE_NONE) || *mode == PAV_TRANSFER_MODE_INTERACTIVE)
        return pu_http_status_not_acceptable();
    // Background transfer contradicts a request for real-time information, so the pair is a bad
    // request.
    if (*mode == PAV_TRANSFER_MODE_BACKGROUND && real_time) return pu_http_status_bad_request();
    // Seeking by time or changing speed is not offered. Such a header alone is refused; next to a
    // Range header it is ignored and the byte range decides.
    if (ranges == 0 && (time_seek || play_speed)) return pu_http_status_not_acceptable();
    return nullptr;
}

// What the DIDL-Lite text says about the served resource.
struct served {
    // The strings here are copies, because the parsed DIDL objects they come from are freed when
    // find_resource returns.
    std::string path;
    std::string content_type;
    std::string features;
    uint64_t size = 0;  // of the virtual file
    int32_t mtime = 0;
};

// NULL when the resource is served, else the status of the refusal; *mode is the requested
// mode on entry.
const char *find_resource(const char *didl, const char *request_path, served *s, int32_t *mode) {
    // Used for everything inconsistent in the DIDL-Lite text or on disk; only the transfer mode
    // check at the end can choose another status.
    const char *internal = pu_http_status_internal_server_error();
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    // Frees the parsed objects on each return, and also when copying a string throws.
    struct release {
        pu_array *objects;
        ~release() { pav_didl_object_array_free_object(objects); }
    } guard{&objects};
    // The null test must come first, since strlen needs a text. Exactly one object is accepted;
    // none or several would leave the resource ambiguous.
    if (didl == nullptr || !pav_didl_parser_packed_parse(didl, strlen(didl), &objects) ||
        pu_array_count(&objects) != 1) {
        return internal;
    }
    const auto *object = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0));
    // Only the last path segment is matched against the res URLs: "/a/b/item.mp4" gives
    // "item.mp4", a path without a slash is used whole, and a missing path becomes an empty name.
    const char *slash = request_path != nullptr ? strrchr(request_path, '/') : nullptr;
    const pav_didl_object_property *res = pmsd_file_request_match_res_url(
        object, slash != nullptr ? slash + 1 : (request_path != nullptr ? request_path : ""));
    const char *path = object->attributes != nullptr
                           ? pav_didl_object_attribute_array_get_value(
                                 object->attributes, pav_didl_attribute_name_pemra_file())
                           : nullptr;
    if (res == nullptr || path == nullptr) return internal;
    s->path = path;
    pu_file_status st{};
    if (!pu_file_get_status(path, &st) || st.is_dir || !pu_file_is_file(path)) return internal;
    s->mtime = st.mtime;

    // This is the length of the virtual file, which can differ from the file on disk, so it comes
    // from the res and not from the file status.
    const char *size = pmsd_file_request_attribute(res, "size");
    const char *info_text = pmsd_file_request_attribute(res, "protocolInfo");
    const pav_didl_object_property *c = pav_didl_object_property_array_find(
        object->properties, pav_didl_get_element_name("upnp:class"), 0);
    // The scan must consume the whole text: "1048576" is 7 characters of 7 and passes, while "12x"
    // stops after 2 of 3 and is refused. The class is required too, because the transfer mode
    // check needs its value.
    if (size == nullptr || *size == '\0' || pu_str_scan_uint64(size, &s->size) != strlen(size) ||
        info_text == nullptr || c == nullptr || c->value == nullptr) {
        return internal;
    }
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    const bool parsed = pav_protocol_info_parse(&info, info_text) &&
                        pav_protocol_info_get_content_format(&info) != nullptr;
    if (parsed) {
        // Copied now, because the info that owns the text is freed a few lines below.
        s->content_type = pav_protocol_info_get_content_format(&info);
        const char *fourth = pav_protocol_info_get_additional_info(&info);
        s->features = fourth != nullptr ? fourth : "";
    }
    pav_protocol_info_free(&info);
    if (!parsed) return internal;
    const char *refusal = nullptr;
    // The mode goes in by address, so the value left there is the one entry_transport later passes
    // on for the response head.
    if (!pmsd_transporter_check_transfer_mode(s->features.c_str(), c->value, mode, &refusal))
        return refusal != nullptr ? refusal : internal;
    return nullptr;
}

// Registers a GET's poll set for stop; false when the transporter is not running.
bool enter(pu_poll *poll) {
    state &s = module();
    // The flag test and the insertion share one lock with entry_stop. So either stop finds this
    // poll set in the list, or the GET finds the flag cleared; none slips in between.
    std::lock_guard guard(s.lock);
    if (!s.running) return false;
    try {
        s.transfers.push_back(poll);
    } catch (...) {
        return false;
    }
    return true;
}

// Must run before the poll set is freed: entry_stop cancels through the listed pointers while
// holding this lock, and it waits for the list to become empty.
void leave(pu_poll *poll) {
    state &s = module();
    std::lock_guard guard(s.lock);
    std::erase(s.transfers, poll);
}

// Sends count bytes of fd from offset with the kernel's transfer; *sent counts what went out.
bool send_file_span(pu_socket socket, pu_poll *poll, int fd, uint64_t offset, uint64_t count,
                    uint64_t *sent) {
    while (count > 0) {
        // Tested before each step, and steps are capped, so a large file does not keep a stop
        // waiting until the whole span is out.
        if (!module().running || pu_poll_is_canceled(poll)) return false;
        const uint64_t step =
            count < PMSD_MP4_TRANSPORTER_SENDFILE_STEP ? count : PMSD_MP4_TRANSPORTER_SENDFILE_STEP;
        int64_t n = 0;
        if (!pu_socket_send_file(socket, fd, static_cast<int64_t>(offset),
                                 static_cast<int64_t>(step), &n)) {
            return false;
        }
        // Nothing moved: wait until the socket is writable and try the same step again. A wait
        // that fails ends the span.
        if (n == 0) {
            if (!pu_poll_wait_write(poll, socket, PMSD_MP4_TRANSPORTER_WRITE_TIMEOUT_MSEC))
                return false;
            continue;
        }
        // Advances by what really went out, not by the step: with 1000 bytes left and 400 taken,
        // the next call starts 400 further on with 600 left. Updating *sent here keeps it right
        // when a later step fails.
        offset += static_cast<uint64_t>(n);
        count -= static_cast<uint64_t>(n);
        *sent += static_cast<uint64_t>(n);
    }
    return true;
}

// Sends the range of the virtual file; *sent counts the body bytes written. True when the
// whole range went out. The movie box's copy is read and written in blocks; the bytes that
// stand unchanged in the file go from the file to the socket in the kernel.
bool send_body(pupnp_dvc_context *context, pu_poll *poll, const served &s,
               const pu_http_range &range, uint64_t *sent) {
    pu_socket socket;
    if (!pu_http_server_get_socket(pupnp_dvc_context_get_http_server(context), &socket))
        return false;
    uint8_t unused[1];
    pu_socket_output_buffer out;
    pu_socket_output_buffer_init(&out, unused, sizeof unused, socket, poll,
                                 PMSD_MP4_TRANSPORTER_WRITE_TIMEOUT_MSEC);
    // Allocated before the stream and the descriptor are opened, so a failure can simply return
    // with nothing to close.
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[PMSD_MP4_TRANSPORTER_BLOCK_SIZE]);
    if (block == nullptr) return false;
    pmsd_mp4_transporter_stream stream;
    if (!pmsd_mp4_transporter_stream_open(&stream, s.path.c_str())) return false;
    // A second descriptor for the kernel transfer. Failure to open it is not an error: the stream
    // then supplies all the bytes. From here on failures set ok instead of returning, so that the
    // closes at the end are reached.
    const int fd = open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = pmsd_mp4_transporter_stream_seek(&stream, range.start);
    // Offset in the virtual file, not in the file on disk; it is needed to place the stream again
    // after a kernel transfer.
    uint64_t position = range.start;
    uint64_t left = range.length;
    while (ok && left > 0) {
        if (!module().running) {
            ok = false;
            break;
        }
        uint64_t at = 0, span = 0;
        if (fd >= 0 && pmsd_mp4_transporter_stream_get_file_span(&stream, &at, &span)) {
            // The unchanged stretch may run past the requested range. With 5000 bytes left and a
            // span of 8000, only 5000 are sent and the loop ends.
            const uint64_t n = span < left ? span : left;
            uint64_t done = 0;
            ok = send_file_span(socket, poll, fd, at, n, &done);
            *sent += done;
            // Counted even when the span failed midway, so the post event reports the bytes that
            // did go out.
            left -= done;
            position += done;
            // The kernel transfer does not move the stream. Without this seek the next round would
            // start at the same span and send it twice.
            if (ok && left > 0) ok = pmsd_mp4_transporter_stream_seek(&stream, position);
            continue;
        }
        const uint32_t want = left < PMSD_MP4_TRANSPORTER_BLOCK_SIZE
                                  ? static_cast<uint32_t>(left)
                                  : PMSD_MP4_TRANSPORTER_BLOCK_SIZE;
        uint32_t got = 0;
        // A read may give less than asked, and the loop goes on from there. Zero bytes count as
        // failure, since the range is not finished and the loop would otherwise never end.
        ok = pmsd_mp4_transporter_stream_read(&stream, block.get(), want, &got) && got > 0 &&
             pu_socket_output_buffer_write_op(block.get(), got, &out);
        if (ok) {
            *sent += got;
            left -= got;
            position += got;
        }
    }
    if (fd >= 0) close(fd);
    pmsd_mp4_transporter_stream_close(&stream);
    return ok;
}

// Runs one request in a fixed order: pre event, method, registration for stop, headers, resource,
// response head, body, post event. Before the head is begun a failure gets an error answer;
// afterwards it can only close the connection.
pu_bool entry_transport(pupnp_dvc_context *context, pupnp_dvc_service_http_request *request,
                        const char *didl) {
    if (context == nullptr || request == nullptr || request->method == nullptr) return false;
    const pmsd_file_request_listeners &l = module().listeners;
    // Fires before the method is checked, so listeners also see requests that are refused right
    // after.
    if (l.pre != nullptr) {
        pmsd_transport_event event = {kName, context, request, didl, l.pre_user};
        l.pre(&event);
    }
    // HEAD sends no body, so it gets no poll set and is not among the transfers that stop waits
    // for.
    const bool head = strcmp(request->method, "HEAD") == 0;
    if (!head && strcmp(request->method, "GET") != 0)
        return refuse(context, request, didl, pu_http_status_not_implemented());
    pu_poll poll;
    bool polled = false;
    if (!head) {
        polled = pu_poll_create(&poll);
        if (!polled || !enter(&poll)) {
            // The guard below does not exist yet, so a poll set that was created but not admitted
            // is freed by hand.
            if (polled) pu_poll_free(&poll);
            return refuse(context, request, didl, pu_http_status_internal_server_error());
        }
    }
    // Unregisters first and frees second, on each later return. The other order would let
    // entry_stop cancel a freed poll set. For HEAD the pointer is null and nothing happens.
    struct registration {
        pu_poll *poll;
        ~registration() {
            if (poll == nullptr) return;
            leave(poll);
            pu_poll_free(poll);
        }
    } guard{polled ? &poll : nullptr};

    int32_t mode = PAV_TRANSFER_MODE_NONE;
    served s;
    const char *refusal = scan_headers(request->headers, &mode);
    if (refusal == nullptr) {
        // Copying the strings can run out of memory; the exception is turned into an ordinary
        // refusal and does not leave the entry.
        try {
            refusal = find_resource(didl, pu_uri_get_path(request->uri), &s, &mode);
        } catch (...) {
            refusal = pu_http_status_internal_server_error();
        }
    }
    if (refusal != nullptr) return refuse(context, request, didl, refusal);

    pu_bool send = head ? false : true;
    pu_http_range range{};
    const char *written = nullptr;
    const char *error = nullptr;
    if (!pmsd_file_transporter_begin_response_with(
            context, request, s.content_type.c_str(), s.features.c_str(), s.mtime, s.size, nullptr,
            nullptr, &send, &range, mode, &written, &error)) {
        // No status written means nothing of the head has gone out, so a proper error answer is
        // still possible.
        if (written == nullptr) {
            return refuse(context, request, didl,
                          error != nullptr ? error : pu_http_status_internal_server_error());
        }
        // The head may be partly out: no answer is possible any more.
        pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE);
        fire_post(context, request, didl, written, true, 0);
        return false;
    }
    // HEAD and empty ranges end here as successes: the post event says not aborted, with zero
    // bytes.
    if (!send || range.length == 0) {
        fire_post(context, request, didl, written, false, 0);
        return true;
    }
    uint64_t sent = 0;
    const bool complete = send_body(context, &poll, s, range, &sent);
    // The head has already announced the length. If 600 of 1000 bytes went out on a connection
    // kept open, the client would take the next response for the missing 400; closing marks the
    // cut.
    if (!complete) pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE);
    fire_post(context, request, didl, written, !complete, sent);
    return complete;
}

// Leaves the transporter stopped, so GETs are refused until entry_start. It also clears the
// listeners, which therefore have to be set after this call.
pu_bool entry_init() {
    state &s = module();
    std::lock_guard guard(s.lock);
    s.running = false;
    s.transfers.clear();
    s.listeners = {};
    return true;
}

// Drops pointers only, and neither waits for transfers nor clears the flag; entry_stop, which does
// both, has to come first.
void entry_free() {
    state &s = module();
    std::lock_guard guard(s.lock);
    s.transfers.clear();
    s.listeners = {};
}

pu_bool entry_start() {
    state &s = module();
    std::lock_guard guard(s.lock);
    s.running = true;
    return true;
}

// Blocks until each registered GET has left. It must not be called from the post listener of such
// a GET, which is still registered at that point and would wait for itself.
void entry_stop() {
    state &s = module();
    std::unique_lock guard(s.lock);
    // Cleared under the lock before the loop, so no new GET can enter and the list can only
    // shrink.
    s.running = false;
    while (!s.transfers.empty()) {
        // A cancellation that a wait consumed ends only that wait: cancel again until every
        // transfer has seen the cleared flag.
        for (pu_poll *poll : s.transfers) pu_poll_cancel(poll);
        // The lock must be open during the pause, or no transfer could take itself off the list
        // and the loop would never end.
        guard.unlock();
        std::this_thread::sleep_for(
            std::chrono::milliseconds(PMSD_MP4_TRANSPORTER_STOP_INTERVAL_MSEC));
        guard.lock();
    }
}

const char *entry_name() {
    return kName;
}

pu_bool entry_enable_thread(pupnp_dvc_context *, pupnp_dvc_service_http_request *request,
                            const char *) {
    // GET is the only method that can spend long in send_body. The comparison is case-sensitive,
    // as in entry_transport.
    return request != nullptr && request->method != nullptr && strcmp(request->method, "GET") == 0;
}

// A null listener switches the event off. The user pointer is stored as it is and handed back in
// each event.
pu_bool entry_set_pre(pmsd_transport_event_listener listener, void *user) {
    pmsd_file_request_listeners &l = module().listeners;
    l.pre = listener;
    l.pre_user = user;
    return true;
}

pu_bool entry_set_post(pmsd_transport_event_listener listener, void *user) {
    pmsd_file_request_listeners &l = module().listeners;
    l.post = listener;
    l.post_user = user;
    return true;
}

pupnp_function query_interface(const char *name) {
    // Static, so the table outlives the call; the lookup by name is left to the shared helper.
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

pmsd_transporter pmsd_mp4_transporter_get_query_interface(void) {
    return query_interface;
}
