// The sony chapter transporter (see transfer/chapter/chapter_sony_transporter.h).
#include "transfer/chapter/chapter_sony_transporter.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "av/pav_didl_parser.h"
#include "transfer/cds/tshr_cds_object.h"
#include "transfer/chapter/chapter_converter.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_http_server.h"
#include "util/net/pu_poll.h"
#include "util/pu_log.h"

namespace {

constexpr const char *kTag = "chapter_sony_transporter";
constexpr const char *kName = "chapter_sony";
constexpr const char *kContentType = "text/xml;charset=\"utf-8\"";

struct listener {
    pmsd_transport_event_listener function = nullptr;
    void *user = nullptr;
};

struct module_state {
    std::atomic<bool> started{false};
    std::mutex lock;  // guards the lists and the listeners
    std::vector<pupnp_dvc_context *> running;
    listener pre, post;
};

module_state &state() {
    static module_state s;
    return s;
}

listener get_listener(bool pre) {
    std::lock_guard<std::mutex> guard(state().lock);
    return pre ? state().pre : state().post;
}

void fire_post(pupnp_dvc_context *context, pupnp_dvc_service_http_request *request,
               const char *didl, const char *status, bool failed, uint64_t bytes) {
    const listener post = get_listener(false);
    if (post.function == nullptr) return;
    pmsd_transport_end_event event = {kName, context,  request,
                                      didl,  status,   static_cast<uint8_t>(failed ? 1 : 0),
                                      bytes, post.user};
    post.function(&event);
}

void leave(pupnp_dvc_context *context) {
    std::lock_guard<std::mutex> guard(state().lock);
    auto &v = state().running;
    v.erase(std::remove(v.begin(), v.end(), context), v.end());
}

// The sony document of the object in didl.
bool make_document(const char *didl, pu_uchar_array *out) {
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    const bool parsed = didl != nullptr &&
                        pav_didl_parser_packed_parse2(didl, strlen(didl), true, &objects) &&
                        pu_array_count(&objects) == 1;
    bool ok = false;
    if (parsed) {
        const auto *object = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0));
        pu_uchar_buffer tags;
        const bool has = tshr_cds_read_container_tags(object, tags.get());
        ok = cc_pemra2sony(has ? tags.str() : nullptr, out);
    }
    pav_didl_object_array_free_object(&objects);
    return ok;
}

// The status of a request refused before the answer; NULL when it may be answered.
const char *refusal(pupnp_dvc_service_http_request *request, bool *head) {
    const char *method = request->method != nullptr ? request->method : "";
    *head = strcmp(method, "HEAD") == 0;
    if (!*head && strcmp(method, "GET") != 0) return "501";
    if (pu_http_header_get_value2(request->headers, "Range") != nullptr) return "406";
    return nullptr;
}

bool answer(pupnp_dvc_context *context, const pu_uchar_array *document, bool head) {
    pu_str_array headers;
    pu_str_array_init(&headers);
    const bool ok = pupnp_dvc_service_set_common_response_header(context, &headers) &&
                    pu_http_header_set_str(&headers, "Content-Type", kContentType, true) &&
                    pu_http_header_set_uint32(&headers, "Content-Length", document->used, true) &&
                    pupnp_dvc_service_write_status_line(context, "200", nullptr) &&
                    pupnp_dvc_service_write_header(context, &headers) &&
                    pupnp_dvc_service_flush_output(context) &&
                    (head || (pupnp_dvc_service_write(context, document->data, document->used) &&
                              pupnp_dvc_service_flush_output(context)));
    pu_str_array_free(&headers);
    return ok;
}

pu_bool impl_transport(pupnp_dvc_context *context, pupnp_dvc_service_http_request *request,
                       const char *didl) {
    pu_log_d(kTag, "+++ impl_transport");
    const listener pre = get_listener(true);
    if (pre.function != nullptr) {
        pmsd_transport_event event = {kName, context, request, didl, pre.user};
        pre.function(&event);
    }
    const char *status = nullptr;
    bool added = false;
    bool head = false;
    pu_uchar_buffer document;
    if (!state().started) {
        status = "503";
    } else {
        std::lock_guard<std::mutex> guard(state().lock);
        state().running.push_back(context);
        added = true;
    }
    if (status == nullptr) status = refusal(request, &head);
    if (status == nullptr && !make_document(didl, document.get())) status = "500";
    if (status == nullptr) {
        if (answer(context, document.get(), head)) {
            leave(context);
            fire_post(context, request, didl, "200", false, head ? 0 : document.get()->used);
            pu_log_d(kTag, "--- impl_transport");
            return true;
        }
        status = "200";  // the status line may be out: nothing more is sent
    }
    if (added) leave(context);
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    if (strcmp(status, "200") != 0)
        pupnp_dvc_service_write_error_response2(context, status, nullptr);
    fire_post(context, request, didl, status, true, 0);
    pu_log_wv(kTag, "!!! impl_transport: http_status[%s]", status);
    return false;
}

pu_bool entry_init() {
    module_state &s = state();
    s.started = false;
    std::lock_guard<std::mutex> guard(s.lock);
    s.running.clear();
    s.pre = listener{};
    s.post = listener{};
    return true;
}

pu_bool entry_start() {
    state().started = true;
    return true;
}

void entry_stop() {
    module_state &s = state();
    s.started = false;
    std::unique_lock<std::mutex> guard(s.lock);
    while (!s.running.empty()) {
        for (pupnp_dvc_context *c : s.running) {
            pu_http_server *server = pupnp_dvc_context_get_http_server(c);
            pu_poll *poll = server != nullptr ? pu_http_server_get_poll(server) : nullptr;
            if (poll != nullptr) pu_poll_cancel(poll);
        }
        guard.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        guard.lock();
    }
}

void entry_free() {
    std::lock_guard<std::mutex> guard(state().lock);
    state().running.clear();
}

const char *entry_name() {
    return kName;
}

pu_bool entry_enable_thread(pupnp_dvc_context *, pupnp_dvc_service_http_request *request,
                            const char *) {
    return request != nullptr && request->method != nullptr && strcmp(request->method, "GET") == 0;
}

pu_bool set_pre(pmsd_transport_event_listener function, void *user) {
    std::lock_guard<std::mutex> guard(state().lock);
    state().pre = {function, user};
    return true;
}

pu_bool set_post(pmsd_transport_event_listener function, void *user) {
    std::lock_guard<std::mutex> guard(state().lock);
    state().post = {function, user};
    return true;
}

pupnp_function query_interface(const char *name) {
    static const pmsd_transporter_entries kEntries = [] {
        pmsd_transporter_entries e;
        e.init = entry_init;
        e.start = entry_start;
        e.stop = entry_stop;
        e.free = entry_free;
        e.get_transporter_name = entry_name;
        e.transport = impl_transport;
        e.enable_thread = entry_enable_thread;
        e.set_pre_transport_event_listener = set_pre;
        e.set_post_transport_event_listener = set_post;
        return e;
    }();
    return pmsd_transporter_entry(&kEntries, name);
}

}  // namespace

pmsd_transporter chapter_sony_transporter_get_query_interface(void) {
    return query_interface;
}
