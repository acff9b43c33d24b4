// The panasonic and sharp chapter list services (see transfer/chapter/chapter_list_service.h).
#include "transfer/chapter/chapter_list_service.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>

#include "control/json_frame.h"
#include "server/app/digital_media_server.h"
#include "transfer/cds/tshr_cds_object.h"
#include "transfer/chapter/chapter_converter.h"
#include "transfer/chapter/chapter_populators.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_context.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_uri.h"
#include "util/pu_log.h"
#include "util/pu_thread.h"

namespace {

// Answers chapter list requests for two recorder formats with one shared implementation, where the
// kind fixed at init picks the path form, the converter and the response headers. The server
// reaches the callbacks through query_interface. service_http counts a request in and hands it to
// a thread, serve does the work, and the thread signals completion and counts itself out. The
// count in service_state ties this to the lifecycle: stopping and freeing wait until it is zero.
// The database pointer is set by service_start and cleared by service_stop, so requests outside
// that span find none.
enum class kind { panasonic, sharp };

// One per service instance, owned through the instance's private_data from service_init to
// service_free. db is atomic because request threads read it without the mutex while start and
// stop change it.
struct service_state {
    kind which;
    pupnp *handle = nullptr;
    std::atomic<pcdsrdb *> db{nullptr};
    std::mutex mutex;  // guards running
    std::condition_variable idle;
    uint32_t running = 0;
};

// Passes one request to its thread, which deletes the record. It holds plain pointers that are
// used after service_http has returned, so context and request have to stay alive until the async
// task is reported completed.
struct request_record {
    service_state *service;
    pupnp_dvc_context *context;
    pupnp_dvc_service_http_request *request;
};

const char *tag_of(kind k) {
    return k == kind::panasonic ? "chapter_panasonic_service" : "chapter_sharp_service";
}

// Gives null when init failed or after service_free, and each callback that uses the state checks
// for that.
service_state *state_of(pupnp_dvc_service_instance *instance) {
    return instance != nullptr ? static_cast<service_state *>(instance->private_data) : nullptr;
}

// Must be a request's last use of the state: once the count is zero, a waiting service_free may
// delete it. Notifying with the mutex held keeps the waiter from returning, and so from destroying
// the condition variable, before notify_all is done.
void leave(service_state *s) {
    std::lock_guard<std::mutex> guard(s->mutex);
    --s->running;
    s->idle.notify_all();
}

// Has no overall time limit, so a request stuck in a send holds up the caller. The count is
// checked again at least every 100 ms and after each wake-up, so a spurious wake-up does no harm.
void drain(service_state *s) {
    std::unique_lock<std::mutex> lock(s->mutex);
    while (s->running > 0) s->idle.wait_for(lock, std::chrono::milliseconds(100));
}

void refuse(pupnp_dvc_context *context, const char *status) {
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    pupnp_dvc_service_write_error_response2(context, status, nullptr);
}

// The object id of the request path; empty when there is none or it does not decode.
std::string object_id_of(kind k, const char *path) {
    const std::string p = path != nullptr ? path : "";
    // An id's own slashes are published as %2F, so the text after the last slash is the whole id.
    const size_t slash = p.rfind('/');
    std::string segment = slash == std::string::npos ? p : p.substr(slash + 1);
    // The cut at the first dot removes the extension and cannot hit the id, because
    // chapter_url_encode_id escapes dots: "/dms/css/a%2Eb.xml" gives "a%2Eb", which decodes to
    // "a.b". Cutting after decoding would leave just "a". Without a dot, find returns npos and the
    // segment stays whole.
    if (k == kind::sharp) segment = segment.substr(0, segment.find('.'));
    std::string id;
    return chapter_url_decode_id(segment, &id) ? id : std::string();
}

// Returns false as soon as one step fails, possibly with part of the answer already sent, so the
// caller can no longer switch to an error status.
bool write_list(const request_record *r, const pu_uchar_array *list, bool head) {
    const kind k = r->service->which;
    // An empty list is sent without chunked coding and without a chunk, since a chunk of length
    // zero is the mark that ends a chunked body.
    const bool chunked = !head && list->used > 0;
    pu_str_array headers;
    pu_str_array_init(&headers);
    bool ok = pupnp_dvc_service_set_common_response_header(r->context, &headers) &&
              pu_http_header_set_str(
                  &headers, "Content-Type",
                  k == kind::panasonic ? "application/octet-stream" : "text/xml;charset=\"utf-8\"",
                  true) &&
              (!chunked || pu_http_header_set_str(&headers, "Transfer-Encoding", "chunked", true));
    const char *origin = pu_http_header_get_value2(r->request->headers, "Origin");
    // The origin is echoed back rather than answered with a wildcard, so a script from another
    // site cannot read the list in a browser. Vary tells caches that the answer depends on the
    // request's Origin.
    if (ok && k == kind::panasonic && origin != nullptr &&
        json_origin_is_box(r->service->handle, origin)) {
        ok = pu_http_header_set_str(&headers, "Access-Control-Allow-Origin", origin, true) &&
             pu_http_header_set_str(&headers, "Vary", "Origin", true);
    }
    ok = ok && pupnp_dvc_service_write_status_line(r->context, "200", nullptr) &&
         pupnp_dvc_service_write_header(r->context, &headers);
    if (ok && chunked) {
        ok = pupnp_dvc_service_write_chunk(r->context, list->data, list->used) &&
             pupnp_dvc_service_write_chunk_eos(r->context);
    }
    ok = ok && pupnp_dvc_service_flush_output(r->context);
    // Reached on success and failure alike, because the steps above are chained through ok instead
    // of returning early.
    pu_str_array_free(&headers);
    return ok;
}

// The status of a failure, or NULL after the answer; *close: end without any answer.
const char *serve(const request_record *r, bool *close) {
    service_state *s = r->service;
    const char *tag = tag_of(s->which);
    pupnp_dvc_service_http_request *q = r->request;
    const char *method = q->method != nullptr ? q->method : "";
    const bool head = strcmp(method, "HEAD") == 0;
    if (!head && strcmp(method, "GET") != 0) return "501";
    if (q->version == nullptr || strcmp(q->version, "HTTP/1.1") != 0) return "505";
    if (pu_http_header_get_value2(q->headers, "Range") != nullptr) return "406";
    const char *query = pu_uri_get_query(q->uri);
    std::string text = query != nullptr ? query : "";
    // The body is looked at only when the query is empty, and it is copied by its length, not up
    // to a NUL.
    if (text.empty() && q->body != nullptr) {
        text.assign(reinterpret_cast<const char *>(q->body), q->body_length);
    }
    if (!text.empty()) {
        pu_param pairs;
        // The pairs are parsed just to check their form and then dropped; no parameter changes the
        // answer.
        pu_str_array_init(&pairs);
        const bool parsed = pu_uri_parse_query2(text.c_str(), &pairs);
        pu_str_array_free(&pairs);
        if (!parsed) {
            pu_log_wv(tag, "chapter list request refused: its query does not parse");
            *close = true;
            return nullptr;
        }
    }
    const std::string id = object_id_of(s->which, pu_uri_get_path(q->uri));
    if (id.empty()) {
        pu_log_wv(tag, "chapter list request for %s: the path names no object",
                  pu_uri_get_path(q->uri));
        return "404";
    }
    // Loaded once into a local, so a service_stop that clears the field in the meantime cannot
    // turn it null halfway. The database stays usable for this request because service_stop waits
    // for it after clearing.
    pcdsrdb *db = s->db.load();
    if (db == nullptr) {
        pu_log_wv(tag, "chapter list of %s: the content database is not open", id.c_str());
        return "503";
    }
    tshr_cds_object object;
    const char *code = nullptr;
    if (!object.fetch(db, id.c_str(), "*", false, &code)) {
        pu_log_wv(tag, "chapter list of %s: the object cannot be read (%s)", id.c_str(),
                  code != nullptr ? code : "");
        // 701 is the ContentDirectory error for an object that does not exist. A failure with
        // another code, or with no code, counts as the server's own and gives 500.
        return code != nullptr && strcmp(code, "701") == 0 ? "400" : "500";
    }
    pu_uchar_buffer tags, list;
    const bool has = tshr_cds_read_container_tags(object.get(), tags.get());
    // A recording without tags is no error: the null input makes the converter produce the empty
    // list of its format.
    const char *input = has ? tags.str() : nullptr;
    const bool converted = s->which == kind::panasonic ? cc_pemra2pana(input, list.get())
                                                       : cc_pemra2sharp(input, list.get());
    if (!converted) {
        pu_log_wv(tag, "chapter list of %s: its tags cannot be converted", id.c_str());
        return "500";
    }
    // The converters may count a terminating NUL; the body is the text.
    pu_uchar_array *body = list.get();
    while (body->used > 0 && static_cast<const char *>(body->data)[body->used - 1] == '\0') {
        --body->used;
    }
    if (!write_list(r, body, head)) {
        pu_log_wv(tag, "chapter list of %s: the answer could not be sent", id.c_str());
        // Headers may already be out, so a second status line would corrupt the stream. Closing
        // the connection is how the client learns that the answer is incomplete, and returning
        // null below keeps request_thread from writing an error.
        pupnp_dvc_context_set_persistent_connection(r->context, PUPNP_DVC_CONTEXT_CLOSE);
    }
    return nullptr;
}

// Runs one request from answer to clean-up. The order at the end matters: the context is last used
// in the completion call, the service pointer is read before the record is deleted, and leave
// comes last because the state may vanish after it.
void request_thread(void *argument) {
    auto *r = static_cast<request_record *>(argument);
    bool close = false;
    const char *status = serve(r, &close);
    if (close) {
        pupnp_dvc_context_set_persistent_connection(r->context, PUPNP_DVC_CONTEXT_CLOSE);
    } else if (status != nullptr) {
        refuse(r->context, status);
    }
    pupnp_dvc_context_async_task_completed(r->context);
    service_state *s = r->service;
    delete r;
    leave(s);
}

template <kind K>
pu_bool service_init(pupnp_dvc_service_instance *instance) {
    auto *s = new (std::nothrow) service_state;
    if (s == nullptr) return false;
    s->which = K;
    s->handle = instance->handle;
    instance->private_data = s;
    return true;
}

void service_free(pupnp_dvc_service_instance *instance) {
    service_state *s = state_of(instance);
    if (s == nullptr) return;
    // Threads still hold the state pointer, so deleting before the count is zero would leave them
    // with freed memory.
    drain(s);
    delete s;
    // Makes a second free find no state and do nothing.
    instance->private_data = nullptr;
}

pu_bool service_start(pupnp_dvc_service_instance *instance) {
    service_state *s = state_of(instance);
    if (s == nullptr) return false;
    pcdsrdb *db = tshr_cds_find_database(instance, tag_of(s->which));
    // Stored even when the lookup failed, so the field is then null and start reports failure.
    s->db.store(db);
    return db != nullptr;
}

// The request threads still write on their connections: they end before the HTTP part stops.
pu_bool service_stop_before(pupnp_dvc_service_instance *instance) {
    service_state *s = state_of(instance);
    if (s != nullptr) drain(s);
    return true;
}

pu_bool service_stop(pupnp_dvc_service_instance *instance) {
    service_state *s = state_of(instance);
    if (s == nullptr) return true;
    // Cleared before waiting, so a request that gets this far from now on answers 503, while one
    // that already took the pointer is waited for. The second wait is needed because requests may
    // have been accepted since service_stop_before.
    s->db.store(nullptr);
    drain(s);
    return true;
}

// Returns true once the request is answered or handed to a thread, false when nothing was answered
// here. After the count is raised, each failure path has to call leave exactly once, or drain
// would wait forever.
pu_bool service_http(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                     pupnp_dvc_service_http_request *request) {
    service_state *s = state_of(instance);
    if (s == nullptr) return false;
    {
        std::lock_guard<std::mutex> guard(s->mutex);
        // Check and increment share one lock, so two requests cannot both take the last place.
        // With 8 running, the next is refused; it was not counted, so this path must not call
        // leave.
        if (s->running >= CHAPTER_LIST_SERVICE_MAX_REQUESTS) {
            pu_log_dv(tag_of(s->which), "refused %s with 503: too many requests at once",
                      pu_uri_get_path(request->uri));
            refuse(context, "503");
            return true;
        }
        ++s->running;
    }
    auto *r = new (std::nothrow) request_record{s, context, request};
    if (r == nullptr) {
        leave(s);
        return false;
    }
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_DOCUMENT);
    // Comes before the thread is created, because the thread ends with the completion call that
    // belongs to this mode.
    if (!pupnp_dvc_context_set_async_mode(context, nullptr)) {
        delete r;
        leave(s);
        return false;
    }
    pu_thread thread;
    pu_thread_init(&thread);
    if (!pu_thread_create(&thread, 0, request_thread, r)) {
        pu_log_ev(tag_of(s->which), "cannot start the thread of a request for %s",
                  pu_uri_get_path(request->uri));
        // The context is already in async mode here, so this path does what the thread would have
        // done: answer, report completion, delete the record and leave, then return true.
        refuse(context, "500");
        pupnp_dvc_context_async_task_completed(context);
        delete r;
        leave(s);
        return true;
    }
    // From a successful create on, the record belongs to the thread and may already be deleted, so
    // neither r nor s may be touched here.
    pu_thread_detach(&thread);
    return true;
}

template <kind K>
pupnp_function query_interface(const char *name) {
    if (name == nullptr) return nullptr;
    const struct {
        const char *name;
        pupnp_function function;
    } kOps[] = {
        {pupnp_dvc_service_interface_name_init(),
         reinterpret_cast<pupnp_function>(service_init<K>)},
        {pupnp_dvc_service_interface_name_free(), reinterpret_cast<pupnp_function>(service_free)},
        {pupnp_dvc_service_interface_name_start(), reinterpret_cast<pupnp_function>(service_start)},
        {pupnp_dvc_service_interface_name_stop_before(),
         reinterpret_cast<pupnp_function>(service_stop_before)},
        {pupnp_dvc_service_interface_name_stop(), reinterpret_cast<pupnp_function>(service_stop)},
        {pupnp_dvc_service_interface_name_http(), reinterpret_cast<pupnp_function>(service_http)},
    };
    for (const auto &op : kOps) {
        if (strcmp(name, op.name) == 0) return op.function;
    }
    return nullptr;
}

pu_bool register_one(digital_media_server *server, const pupnp_dvc_service_interface *service,
                     const char *tag) {
    if (pupnp_dvc_register_service(dms_get_device(server), service)) return true;
    pu_log_ev(tag, "cannot register %s", service->service_id);
    return false;
}

}  // namespace

pupnp_function chapter_panasonic_service_get_query_interface(const char *name) {
    return query_interface<kind::panasonic>(name);
}

pupnp_function chapter_sharp_service_get_query_interface(const char *name) {
    return query_interface<kind::sharp>(name);
}

pu_bool chapter_panasonic_service_register_service(digital_media_server *server) {
    // Static, so the pointer passed to the registration stays valid after this function returns.
    static const pupnp_dvc_service_interface service = {
        CHAPTER_PANASONIC_SERVICE_ID, chapter_panasonic_service_get_query_interface};
    return register_one(server, &service, tag_of(kind::panasonic));
}

pu_bool chapter_sharp_service_register_service(digital_media_server *server) {
    static const pupnp_dvc_service_interface service = {CHAPTER_SHARP_SERVICE_ID,
                                                        chapter_sharp_service_get_query_interface};
    return register_one(server, &service, tag_of(kind::sharp));
}
