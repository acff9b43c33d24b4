// The JSON service frame: lifecycle, the request threads and their count, parameters, replies
// and the web policy shared by every JSON control service.
#include "control/json_frame.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <new>

#include "upnp/pupnp.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_uri.h"
#include "util/net/pu_ip.h"
#include "util/net/pu_netif.h"
#include "util/pu_array.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_str_array.h"
#include "util/pu_thread.h"

namespace {

constexpr const char *kJsonType = "application/json";
// The cross-origin vocabulary of the web policy.
constexpr const char *kOrigin = "Origin";
constexpr const char *kAllow = "Allow";
constexpr const char *kAllowOrigin = "Access-Control-Allow-Origin";
constexpr const char *kAllowMethods = "Access-Control-Allow-Methods";
constexpr const char *kAllowHeaders = "Access-Control-Allow-Headers";
// How often stop repeats its cancellations while it waits: a call that was registered but had
// not begun its exchange when the first cancellation came is caught by the next one.
constexpr auto kStopRetry = std::chrono::milliseconds(50);

// Null before a successful init and again after free; most entry points below take that as "no
// service here" and return early.
json_state *state_of(pupnp_dvc_service_instance *instance) {
    return instance == nullptr ? nullptr : static_cast<json_state *>(instance->private_data);
}

const char *tag_of(const json_state *s) {
    return s != nullptr && s->def != nullptr ? s->def->tag : "json_frame";
}

// For log lines only; an address that cannot be turned into text shows as "?".
std::string peer_text(const pu_ip *peer) {
    int family = 0;
    char host[PU_IP_HOST_SIZE];
    uint16_t port = 0;
    return pu_ip_get(peer, &family, host, &port) ? std::string(host) : std::string("?");
}

// Origin headers of a reply: the echoed box origin with Vary, or nothing.
bool add_origin_headers(const json_request *job, pu_str_array *headers) {
    // Nothing to add counts as success, so callers can chain the result with &&. The origin is
    // filled only in dispatch, after it was recognised as the box's own, so a foreign origin is
    // not echoed.
    if (job == nullptr || job->origin.empty()) return true;
    return pu_http_header_set_str(headers, kAllowOrigin, job->origin.c_str(), true) &&
           pu_http_header_set_str(headers, pu_http_header_vary(), kOrigin, true);
}

// Undoes the count taken in json_service_http. Each admitted request calls it exactly once and as
// its last step, since the state may be gone as soon as the lock is released.
void leave(json_state *s) {
    std::lock_guard<std::mutex> guard(s->mutex);
    --s->running;
    // Notified under the lock: stop and free wait on it and may destroy the state as soon as
    // they see the count reach 0, which they cannot before this thread lets go of the lock.
    s->idle.notify_all();
}

const json_path *find_path(const json_service_def *def, const char *path) {
    // The first matching entry wins, so the order of def->paths decides when two entries could
    // match the same path.
    for (uint32_t i = 0; i < def->path_count; ++i) {
        if (pu_str_end(path, def->paths[i].path)) return &def->paths[i];
    }
    return nullptr;
}

bool is_method(const pupnp_dvc_service_http_request *r, const char *method) {
    // Methods compare case-sensitively, and a request without a method matches none.
    return r->method != nullptr && strcmp(r->method, method) == 0;
}

// OPTIONS: no path runs; a preflight from the box's own origin learns what it may send.
bool write_options(json_request *job) {
    pu_str_array headers;
    pu_str_array_init(&headers);
    bool ok = pupnp_dvc_service_set_common_response_header(job->context, &headers) &&
              pu_http_header_set_str(&headers, kAllow, "GET, POST, OPTIONS", true) &&
              add_origin_headers(job, &headers);
    if (ok && !job->origin.empty()) {
        ok = pu_http_header_set_str(&headers, kAllowMethods, "GET, POST", true) &&
             pu_http_header_set_str(&headers, kAllowHeaders, "Content-Type", true);
    }
    // Set before the write: once it begins, part of the reply may be on the connection even if it
    // fails. If only the headers could not be built, replied stays false and the caller may still
    // send an error.
    job->replied = ok;
    ok = ok && pupnp_dvc_service_write_response(job->context, pu_http_status_no_content(), nullptr,
                                                &headers, nullptr, 0);
    pu_str_array_free(&headers);
    return ok;
}

// The policy and the handler; false with the error status.
bool dispatch(json_request *job, const char **status) {
    json_state *s = job->state;
    pupnp_dvc_service_http_request *r = job->request;
    const char *origin = pu_http_header_get_value2(r->headers, kOrigin);
    const bool box_origin = origin != nullptr && json_origin_is_box(job->service->handle, origin);
    // Remembered before any check below, so that error replies carry the origin headers too and a
    // page from the box can read their status.
    if (box_origin) job->origin = origin;
    // Answered before the path lookup, so OPTIONS succeeds for unknown and restricted paths as
    // well, without running a handler.
    if (is_method(r, pu_http_method_options())) {
        if (write_options(job)) return true;
        *status = pu_http_status_internal_server_error();
        return false;
    }
    const char *path = pu_uri_get_path(r->uri);
    const json_path *p = path == nullptr ? nullptr : find_path(s->def, path);
    if (p == nullptr) {
        *status = pu_http_status_not_found();
        return false;
    }
    // Tests the address of the connection, not a header, so what the client claims about itself
    // has no part in it.
    if (p->box_only && !pupnp_peer_is_box(job->service->handle, &r->remote)) {
        pu_log_wv(tag_of(s), "refused %s to %s: only the box itself may use it", path,
                  peer_text(&r->remote).c_str());
        *status = pu_http_status_forbidden();
        return false;
    }
    // A path that changes something cannot be triggered by GET, and so not by a plain link or
    // image on a page.
    if (p->changing && !is_method(r, pu_http_method_post())) {
        *status = pu_http_status_method_not_allowed();
        return false;
    }
    // A missing Origin header passes, as clients other than browsers often send none; a foreign
    // one is refused. Paths that change nothing still run for a foreign origin, but the reply then
    // lacks the header that would let its page read it.
    if (p->changing && origin != nullptr && !box_origin) {
        pu_log_wv(tag_of(s), "refused %s from %s: the origin is not the box's own", path,
                  peer_text(&r->remote).c_str());
        *status = pu_http_status_forbidden();
        return false;
    }
    *status = nullptr;
    // Status is cleared first, so a handler that fails without naming one leaves null and
    // request_thread writes no error reply.
    return p->handler(job, status);
}

void request_thread(void *argument) {
    auto *job = static_cast<json_request *>(argument);
    json_state *s = job->state;
    const char *status = nullptr;
    if (!dispatch(job, &status)) {
        pupnp_dvc_context_set_persistent_connection(job->context,
                                                    PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
        // After a reply that broke off half-way, a second status line would only be garbage.
        if (status != nullptr && !job->replied) json_write_error_response(job, status);
    }
    // The order matters. The context is completed while the request still counts as running, so a
    // stop cannot get past drain before that; the job goes next, and leave comes last because the
    // state may be freed right after it.
    pupnp_dvc_context_async_task_completed(job->context);
    delete job;
    leave(s);
}

// Writes an error reply on the task thread, for requests that get no thread.
void refuse(pupnp_dvc_context *context, const char *status) {
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    pu_str_array headers;
    pu_str_array_init(&headers);
    pupnp_dvc_service_write_error_response(context, status, nullptr, &headers);
    pu_str_array_free(&headers);
}

// Host part of an origin's authority and its port (80 when absent); false when malformed.
bool split_origin(const char *origin, std::string *host, uint32_t *port) {
    if (strlen(origin) > JSON_FRAME_MAX_ORIGIN_BYTES || strncasecmp(origin, "http://", 7) != 0) {
        return false;
    }
    std::string_view rest(origin + 7);
    std::string_view port_text;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) return false;
        *host = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
    } else {
        const size_t colon = rest.find(':');
        *host = std::string(rest.substr(0, colon));
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon);
    }
    if (host->empty()) return false;
    *port = 80;
    if (rest.empty()) return true;
    // Only possible after a bracketed host, as in "[::1]x".
    if (rest.front() != ':') return false;
    port_text = rest.substr(1);
    // Five digits at most keep the sum within 32 bits. A value such as 70000 gets through here but
    // can never equal the 16-bit port it is compared with.
    if (port_text.empty() || port_text.size() > 5) return false;
    uint32_t n = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return false;
        // For "8080" n runs through 8, 80, 808 and 8080.
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    *port = n;
    return true;
}

}  // namespace

pu_bool json_origin_is_box(pupnp *handle, const char *origin) {
    std::string host;
    uint32_t port = 0;
    uint16_t own_port = 0;
    if (origin == nullptr || !split_origin(origin, &host, &port) ||
        !pupnp_get_http_port(handle, &own_port) || port != own_port) {
        return false;
    }
    if (host == pu_ip_str_loopback4() || host == pu_ip_str_loopback6()) return true;
    char name[256];
    if (gethostname(name, sizeof name) == 0) {
        // gethostname may leave a name that was cut to the buffer size without its terminator.
        name[sizeof name - 1] = '\0';
        if (strcasecmp(name, host.c_str()) == 0) return true;
    }
    pu_netif_array netifs;
    pu_netif_array_init(&netifs);
    // The search returns an index, and one at or past the count means that no interface has this
    // address. A failed listing also gives false.
    const bool found = pupnp_get_netif_array(handle, &netifs) &&
                       pu_netif_array_find_ip(&netifs, host.c_str()) < pu_array_count(&netifs);
    pu_array_free(&netifs);
    return found;
}

// All JSON services share the functions below except init, which each service supplies so that it
// can pass its own definition. The table is therefore built on each call and not static.
pupnp_function json_service_query_interface(const char *name,
                                            pupnp_dvc_service_step_function init) {
    if (name == nullptr) return nullptr;
    const struct {
        const char *name;
        pupnp_function function;
    } kOps[] = {
        {pupnp_dvc_service_interface_name_init(), reinterpret_cast<pupnp_function>(init)},
        {pupnp_dvc_service_interface_name_free(),
         reinterpret_cast<pupnp_function>(json_service_free)},
        {pupnp_dvc_service_interface_name_start(),
         reinterpret_cast<pupnp_function>(json_service_start)},
        {pupnp_dvc_service_interface_name_stop_before(),
         reinterpret_cast<pupnp_function>(json_service_stop_before)},
        {pupnp_dvc_service_interface_name_stop(),
         reinterpret_cast<pupnp_function>(json_service_stop)},
        {pupnp_dvc_service_interface_name_http(),
         reinterpret_cast<pupnp_function>(json_service_http)},
    };
    for (const auto &op : kOps) {
        if (strcmp(name, op.name) == 0) return op.function;
    }
    return nullptr;
}

pu_bool json_service_init(pupnp_dvc_service_instance *instance, const json_service_def *def) {
    auto *s = new (std::nothrow) json_state;
    if (s == nullptr) return false;
    s->def = def;
    // The state is attached to the instance only once the accessor exists, so a failed init leaves
    // private_data untouched. The definition is kept by pointer and must outlive the service.
    s->accessor = def->binding->create(def->service_id);
    if (s->accessor == nullptr) {
        delete s;
        return false;
    }
    instance->private_data = s;
    return true;
}

// For an accessor made by the caller. On success it belongs to the service, and json_service_free
// destroys it through the binding; on failure it is not destroyed and stays with the caller.
pu_bool json_service_init_with(pupnp_dvc_service_instance *instance, const json_service_def *def,
                               void *accessor) {
    if (accessor == nullptr) return false;
    auto *s = new (std::nothrow) json_state;
    if (s == nullptr) return false;
    s->def = def;
    s->accessor = accessor;
    instance->private_data = s;
    return true;
}

pu_bool json_service_start(pupnp_dvc_service_instance *instance) {
    json_state *s = state_of(instance);
    if (s == nullptr) return false;
    // The accessor starts before the service opens, so no request thread meets one that is not
    // running. This happens outside the lock, so a slow start does not hold up requests that only
    // need their 503.
    const bool ok = s->def->binding->start(s->accessor, instance->handle);
    std::lock_guard<std::mutex> guard(s->mutex);
    s->open = ok;
    return ok;
}

namespace {

// Closes the service to new requests, cancels the SOAP calls in flight and waits until every
// request thread has ended.
void drain(json_state *s) {
    std::unique_lock<std::mutex> lock(s->mutex);
    // Closing comes first: from here json_service_http admits no request and json_call_scope no
    // call, so the count can only fall.
    s->open = false;
    while (s->running > 0) {
        // Called with the lock held, so a scope cannot remove its entry, nor its requester go
        // away, in the middle of a cancel. A cancel function must therefore not take this mutex
        // itself.
        for (const json_call &call : s->calls) call.cancel(call.requester);
        // The wait releases the lock, which the request threads need to remove their calls and to
        // leave.
        s->idle.wait_for(lock, kStopRetry);
    }
}

}  // namespace

// Before the stack's HTTP part stops: the request threads still write on their connections,
// which must not be gone by then.
pu_bool json_service_stop_before(pupnp_dvc_service_instance *instance) {
    json_state *s = state_of(instance);
    if (s != nullptr) drain(s);
    return true;
}

pu_bool json_service_stop(pupnp_dvc_service_instance *instance) {
    json_state *s = state_of(instance);
    if (s == nullptr) return true;
    // Drains again even after stop_before, which returns at once when nothing is running. The
    // accessor stops only when no request thread can still be using it.
    drain(s);
    s->def->binding->stop(s->accessor);
    return true;
}

void json_service_free(pupnp_dvc_service_instance *instance) {
    json_state *s = state_of(instance);
    if (s == nullptr) return;
    // Free does not rely on an earlier stop, so the binding's stop may run a second time and must
    // put up with it. Clearing private_data at the end makes a repeated free return early.
    json_service_stop(instance);
    s->def->binding->destroy(s->accessor);
    delete s;
    instance->private_data = nullptr;
}

pu_bool json_service_http(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                          pupnp_dvc_service_http_request *request) {
    json_state *s = state_of(instance);
    if (s == nullptr) return false;
    const char *busy = nullptr;
    bool open = false;
    // A definition with max_requests 0 takes the common limit.
    const uint32_t max_requests =
        s->def->max_requests != 0 ? s->def->max_requests : JSON_FRAME_MAX_REQUESTS;
    {
        // Testing and counting under one lock keeps two requests from both taking the last place,
        // and keeps drain from missing a request admitted just before it closed the service.
        std::lock_guard<std::mutex> guard(s->mutex);
        open = s->open;
        if (!s->open || s->running >= max_requests) {
            busy = pu_http_status_service_unavailable();
        } else {
            ++s->running;
        }
    }
    if (busy != nullptr) {
        // Debug level: under load every refused request would otherwise flood the log.
        pu_log_dv(tag_of(s), "refused %s from %s with 503: %s", pu_uri_get_path(request->uri),
                  peer_text(&request->remote).c_str(),
                  open ? "too many requests at once" : "the service is stopped");
        // Written after the lock is released, so a slow client cannot hold up other requests or a
        // stop.
        refuse(context, busy);
        return true;
    }
    auto *job =
        new (std::nothrow) json_request{instance, context, request, s, std::string(), false};
    if (job == nullptr) {
        // The request was already counted, so every failure from here on has to give its place
        // back, or a later stop would wait for ever.
        leave(s);
        return false;
    }
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_DOCUMENT);
    // Must come before the thread exists, as the thread may finish and report completion before
    // this function goes on.
    if (!pupnp_dvc_context_set_async_mode(context, nullptr)) {
        delete job;
        leave(s);
        return false;
    }
    pu_thread thread;
    pu_thread_init(&thread);
    if (!pu_thread_create(&thread, 0, request_thread, job)) {
        pu_log_ev(tag_of(s), "cannot start the thread of a request for %s",
                  pu_uri_get_path(request->uri));
        // No thread took the job over, so this path does all that request_thread would have done
        // at its end, in the same order.
        json_write_error_response(job, pu_http_status_internal_server_error());
        pupnp_dvc_context_async_task_completed(context);
        delete job;
        leave(s);
        return false;
    }
    // Nobody joins the thread; drain waits for the running count instead. The job belongs to the
    // thread since its creation and must not be touched here.
    pu_thread_detach(&thread);
    return true;
}

pu_bool json_read_params(const pupnp_dvc_service_http_request *request, pu_param *out,
                         const char **status) {
    const char *dummy = nullptr;
    // Callers that do not care about the reason may pass null. The status is set to 400 in advance
    // and stays so even on success, so a handler that fails later for another reason must set its
    // own.
    const char **st = status != nullptr ? status : &dummy;
    *st = pu_http_status_bad_request();
    const char *query = pu_uri_get_query(request->uri);
    std::string text;
    // A non-empty query string wins, and the body is then ignored, whatever the method.
    if (query != nullptr && *query != '\0') {
        text = query;
    } else if (request->body != nullptr && request->body_length > 0) {
        // Tested before the copy, so an oversized body is not duplicated first; the second test
        // below covers the query string.
        if (request->body_length > JSON_FRAME_MAX_PARAMS_BYTES) {
            *st = pu_http_status_request_entity_too_large();
            return false;
        }
        text.assign(reinterpret_cast<const char *>(request->body), request->body_length);
    }
    if (text.size() > JSON_FRAME_MAX_PARAMS_BYTES) {
        *st = pu_http_status_request_entity_too_large();
        return false;
    }
    // A NUL inside the body would end the text early and hide the rest from the parser.
    if (text.empty() || text.find('\0') != std::string::npos) return false;
    return pu_uri_parse_query2(text.c_str(), out);
}

pu_bool json_write_response(json_request *job, std::string_view body, const char *content_type) {
    return json_write_status_response(job, pu_http_status_ok(), body, content_type);
}

pu_bool json_write_status_response(json_request *job, const char *status, std::string_view body,
                                   const char *content_type) {
    const pupnp_dvc_service_http_request *r = job->request;
    // A HEAD reply to a 120-byte body announces 120 bytes and sends none.
    const bool sent = is_method(r, pu_http_method_get()) || is_method(r, pu_http_method_post());
    pu_str_array headers;
    pu_str_array_init(&headers);
    bool ok = pupnp_dvc_service_set_common_response_header(job->context, &headers) &&
              pu_http_header_set_str(&headers, pu_http_header_content_type(),
                                     content_type != nullptr ? content_type : kJsonType, true);
    // Only GET and POST get the body. HEAD learns its length; any other method gets no length
    // either, since a length without its bytes would leave the client waiting for them.
    if (ok && !body.empty() && (sent || is_method(r, pu_http_method_head()))) {
        ok = pu_http_header_set_uint32(&headers, pu_http_header_content_length(),
                                       static_cast<uint32_t>(body.size()), true);
    }
    ok = ok && add_origin_headers(job, &headers);
    // From here a status line may have gone out, so request_thread must not add an error reply
    // even if a write below fails. If building the headers failed, nothing was sent and it still
    // may.
    job->replied = ok;
    ok = ok && pupnp_dvc_service_write_status_line(job->context, status, nullptr) &&
         pupnp_dvc_service_write_header(job->context, &headers);
    if (ok && !body.empty() && sent) {
        ok = pupnp_dvc_service_write(job->context, body.data(), static_cast<uint32_t>(body.size()));
    }
    ok = ok && pupnp_dvc_service_flush_output(job->context);
    pu_str_array_free(&headers);
    return ok;
}

pu_bool json_write_error_response(json_request *job, const char *status) {
    pu_str_array headers;
    pu_str_array_init(&headers);
    bool ok = add_origin_headers(job, &headers);
    // dispatch gives 405 when a changing path is reached by another method, so POST is the method
    // to name.
    if (ok && strcmp(status, pu_http_status_method_not_allowed()) == 0) {
        ok = pu_http_header_set_str(&headers, kAllow, "POST", true);
    }
    ok = ok && pupnp_dvc_service_write_error_response(job->context, status, nullptr, &headers);
    pu_str_array_free(&headers);
    return ok;
}

// Appends to out, quotes included, without clearing it, so a document can be built piece by piece.
// Bytes from 0x80 up pass unchanged, so the text should already be UTF-8.
void json_write_string(std::string *out, std::string_view text) {
    out->push_back('"');
    for (char c : text) {
        // Plain char may be signed, and a byte such as 0xC3 would then be negative and be taken
        // for a control character below.
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                *out += "\\\"";
                break;
            case '\\':
                *out += "\\\\";
                break;
            case '\n':
                *out += "\\n";
                break;
            case '\r':
                *out += "\\r";
                break;
            case '\t':
                *out += "\\t";
                break;
            default:
                if (b < 0x20) {
                    char escape[8];
                    snprintf(escape, sizeof escape, "\\u%04x", b);
                    *out += escape;
                } else {
                    out->push_back(c);
                }
        }
    }
    out->push_back('"');
}

json_call_scope::json_call_scope(json_request *job, void *requester,
                                 void (*cancel)(void *requester))
    : state_(job->state), requester_(requester) {
    std::lock_guard<std::mutex> guard(state_->mutex);
    // Shares its lock with drain, so a call is either registered in time to be cancelled or not
    // admitted at all. The caller has to check for admission before starting the exchange.
    if (!state_->open) return;
    state_->calls.push_back({requester, cancel});
    admitted_ = true;
}

json_call_scope::~json_call_scope() {
    if (!admitted_) return;
    // Waits while drain is cancelling, so a requester that outlives this scope is still there for
    // every cancel made on it.
    std::lock_guard<std::mutex> guard(state_->mutex);
    for (auto it = state_->calls.begin(); it != state_->calls.end(); ++it) {
        if (it->requester == requester_) {
            state_->calls.erase(it);
            // Erasing invalidates the iterator, so the loop must end here. Only one entry goes,
            // which leaves another scope on the same requester registered.
            break;
        }
    }
}
