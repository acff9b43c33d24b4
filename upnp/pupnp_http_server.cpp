// The connection machine of the stack's HTTP server (see the header).
//
// Decisions a reader would not guess:
// - The connection's output buffer does not write through the socket stream of pu_http_server
//   (which waits for the socket): its sink sends what the socket takes at once and keeps the
//   rest on the connection. The socket task then waits for writability (phase WRITE) until the
//   kept output is out, and only then is the next request read, so responses keep their order
//   and the task thread never waits. A connection handed to another thread writes through the
//   waiting stream again, after sending what was kept.
// - A connection is closed gracefully after its last response: the sending side is shut, and
//   input is read and dropped until the peer closes or a short time passed. Closing a socket
//   that still holds unread input resets the connection, which can destroy a response (a 413
//   sent before the body was read) before the peer has read it.
// - Requests that were pipelined behind the current one are already in the input buffer; the
//   socket does not report them again, so they are served as soon as the connection is free.
// - The MAC addresses of a request are looked up only when an access-control handler or a
//   request listener wants them.
#include "upnp/pupnp_http_server.h"

#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_dvc_control.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_http_private.h"
#include "upnp/pupnp_urn.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_time.h"

namespace {

constexpr const char *kTag = "pupnp_http_server";
// Kept output and body buffers above this size are given back once they are empty again.
constexpr uint32_t kKeepBufferBytes = 65536;
// A counted body is reserved up to this size at once and grown as its bytes arrive.
constexpr uint32_t kBodyReserveMax = 65536;
// Reads of dropped input per report of the socket while lingering.
constexpr int kLingerReads = 16;
constexpr uint32_t kLingerReadSize = 1024;

pupnp_impl *state_of(const pupnp_http_server *c) {
    return c->http->state;
}

pupnp *handle_of(const pupnp_http_server *c) {
    return state_of(c)->handle;
}

pupnp_nettaskmgr *net_of(const pupnp_http_server *c) {
    return pupnp_taskmgr_get_nettaskmgr(&state_of(c)->taskmgr);
}

uint64_t deadline_after(int32_t msec) {
    uint64_t now = 0;
    pu_time_monotonic_msec(&now);
    return now + static_cast<uint64_t>(msec);
}

bool modify(pupnp_http_server *c, uint32_t kind, uint64_t deadline) {
    return pupnp_nettaskmgr_modify_net_task(net_of(c), kind, deadline, c->task_id,
                                            pupnp_http_server_request_handler, c);
}

bool remove_task(pupnp_http_server *c) {
    return modify(c, PU_NET_TASK_REMOVE, 0);
}

const char *server_value(const pupnp_http_server *c) {
    return c->http->server_header == nullptr ? "" : c->http->server_header;
}

void shrink(pu_uchar_array *array) {
    if (array->capacity > kKeepBufferBytes || array->failed) {
        pu_array_free(array);
    } else {
        pu_array_truncate(array);
    }
}

bool pending_empty(const pupnp_http_server *c) {
    return c->pending_sent >= c->pending.used;
}

void clear_pending(pupnp_http_server *c) {
    shrink(&c->pending);
    c->pending_sent = 0;
}

// Sends as much of data as the socket takes now; *taken gets the count. False on a socket
// error other than a full socket.
bool send_now(pu_socket socket, const uint8_t *data, uint32_t length, uint32_t *taken) {
    *taken = 0;
    while (*taken < length) {
        size_t sent = 0;
        if (!pu_socket_send(socket, data + *taken, length - *taken, &sent)) {
            return pu_socket_get_last_error() == PU_SOCKET_ERROR_WOULD_BLOCK;
        }
        if (sent == 0) return true;
        *taken += static_cast<uint32_t>(sent);
    }
    return true;
}

// The sink of the connection's output buffer.
pu_bool output_sink(const void *data, uint32_t length, void *user) {
    auto *c = static_cast<pupnp_http_server *>(user);
    if (c->output_failed) return false;
    if (c->async) {
        bool ok = pupnp_http_server_send_pending(c, true, nullptr) &&
                  pu_socket_output_buffer_write_op(data, length, &c->server.output);
        if (!ok) c->output_failed = 1;
        return ok;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t taken = 0;
    if (pending_empty(c)) {
        if (!send_now(c->server.socket, p, length, &taken)) {
            c->output_failed = 1;
            return false;
        }
        if (taken == length) return true;
        clear_pending(c);
    }
    if (!pu_array_catn(&c->pending, p + taken, length - taken)) {
        c->output_failed = 1;
        return false;
    }
    return true;
}

pu_net_task current_task(pupnp_http_server *c) {
    pu_net_task task;
    pu_net_task_init(&task, PU_NET_TASK_READ, 0, c->server.socket,
                     pupnp_http_server_request_handler, c);
    task.id = c->task_id;
    return task;
}

// --- Closing ----------------------------------------------------------------------------------

bool start_linger(pupnp_http_server *c) {
    pu_socket_shutdown(c->server.socket, SHUT_WR);
    c->phase = PUPNP_HTTP_SERVER_PHASE_LINGER;
    return modify(c, PU_NET_TASK_READ, deadline_after(PUPNP_HTTP_LINGER_MSEC));
}

// Once nothing is kept: the next request, or the close.
bool after_output(pupnp_http_server *c, bool keep_alive) {
    if (!keep_alive) return start_linger(c);
    c->phase = PUPNP_HTTP_SERVER_PHASE_REQUEST;
    return modify(c, PU_NET_TASK_READ, deadline_after(PUPNP_HTTP_REQUEST_TIMEOUT_MSEC));
}

void on_linger(pupnp_http_server *c, uint32_t status) {
    if ((status & PU_POLL_STATUS_ERROR) != 0) {
        remove_task(c);
        return;
    }
    if ((status & PU_POLL_STATUS_READABLE) == 0) return;
    uint8_t scratch[kLingerReadSize];
    for (int i = 0; i < kLingerReads; ++i) {
        size_t got = 0;
        if (!pu_socket_recv(c->server.socket, scratch, sizeof scratch, &got)) {
            if (pu_socket_get_last_error() != PU_SOCKET_ERROR_WOULD_BLOCK) remove_task(c);
            return;
        }
        if (got == 0) {
            remove_task(c);
            return;
        }
    }
}

void on_writable(pupnp_http_server *c, uint32_t status);

// --- Errors -----------------------------------------------------------------------------------

void answer_error(pupnp_http_server *c, const char *status) {
    const char *reason = strcmp(status, PUPNP_HTTP_STATUS_HEADER_TOO_LARGE) == 0
                             ? PUPNP_HTTP_REASON_HEADER_TOO_LARGE
                             : nullptr;
    pupnp_http_server_write_error_response(c, status, reason, server_value(c), false);
    pupnp_http_server_give_back(c, false);
}

bool header_too_large(const pupnp_http_server *c) {
    const pu_str_array *headers = &c->server.headers;
    return pu_array_count(&headers->list) > PUPNP_HTTP_MAX_HEADER_COUNT ||
           headers->pool.used > PUPNP_HTTP_MAX_HEADER_BYTES;
}

// A refused header block that names a transfer coding other than chunked.
bool unsupported_transfer_coding(const pupnp_http_server *c) {
    const char *value =
        pu_http_header_get_value2(&c->server.headers, pu_http_header_transfer_encoding());
    if (value == nullptr) return false;
    size_t n = pu_str_len(value);
    while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t')) --n;
    return n != 7 || pu_str_case_diffn(value, 7, "chunked") != 0;
}

// --- Routing ----------------------------------------------------------------------------------

// The service for the request path, through the URL aliases when no service has the path
// itself. With rewrite, a path found through an alias replaces the request URI's path.
pupnp_dvc_service *find_service(pupnp_http_server *c, bool rewrite, const char **status) {
    pupnp_impl *state = state_of(c);
    pu_http_server *s = &c->server;
    const char *path = pu_uri_get_path(&s->uri);
    if (path == nullptr) {
        *status = pu_http_status_not_found();
        return nullptr;
    }
    pupnp_dvc_service *service = pupnp_svcmgr_get_service_by_url_path(&state->svcmgr, path);
    if (service != nullptr) return service;
    const pu_param *aliases = &state->url_aliases;
    uint32_t n = pu_param_length(aliases);
    for (uint32_t i = 0; i < n; ++i) {
        const char *prefix = pu_param_get_name(aliases, static_cast<int32_t>(i));
        size_t length = pu_str_len(prefix);
        if (prefix == nullptr || strncmp(path, prefix, length) != 0) continue;
        const char *target = pu_param_get_value(aliases, static_cast<int32_t>(i));
        if (target == nullptr || *target == '\0') {
            *status = pu_http_status_internal_server_error();
            return nullptr;
        }
        pu_uchar_array new_path;
        pu_uchar_array_init(&new_path);
        pu_uchar_array_cats(&new_path, target);
        pu_uchar_array_cats0(&new_path, path + length);
        service = new_path.failed ? nullptr
                                  : pupnp_svcmgr_get_service_by_url_path(
                                        &state->svcmgr, pu_uchar_array_str(&new_path));
        bool ok = service != nullptr;
        if (ok && rewrite) {
            // The URI is built again from its parts with the new path, and parsed again.
            pu_uri parts;
            pu_uri_init(&parts);
            pu_uchar_array text;
            pu_uchar_array_init(&text);
            pu_str_array_cato(&parts, pu_uri_get_protocol(&s->uri));
            pu_str_array_cato(&parts, pu_uri_get_host(&s->uri));
            pu_str_array_cato(&parts, pu_uri_get_port(&s->uri));
            pu_str_array_cato(&parts, pu_uchar_array_str(&new_path));
            pu_str_array_cato(&parts, pu_uri_get_query(&s->uri));
            ok =
                pu_uri_to_string(&parts, &text) && pu_uri_parse(&s->uri, pu_uchar_array_str(&text));
            pu_array_free(&text);
            pu_uri_free(&parts);
            if (!ok) *status = pu_http_status_internal_server_error();
        } else if (!ok) {
            *status = pu_http_status_not_found();
        }
        pu_array_free(&new_path);
        return ok ? service : nullptr;
    }
    *status = pu_http_status_not_found();
    return nullptr;
}

// The service's "self_body_reading_methods" holds the request's method.
bool reads_own_body(pupnp_http_server *c) {
    if (!c->http->dvc_server) return false;
    const char *ignored = nullptr;
    pupnp_dvc_service *service = find_service(c, false, &ignored);
    if (service == nullptr) return false;
    const char *methods = pu_param_get_value_by_name(&service->instance.service->params,
                                                     PUPNP_HTTP_SELF_BODY_READING_METHODS);
    if (methods == nullptr) return false;
    pu_str_array list;
    pu_str_array_init(&list);
    bool found = pu_str_split_by_char(methods, ',', &list) &&
                 pu_str_array_find(&list, c->server.method) < pu_array_count(&list.list);
    pu_str_array_free(&list);
    return found;
}

void format_mac(const uint8_t mac[6], char *buffer, const char **out) {
    size_t n = pu_netif_mac_fmt(buffer, mac);
    buffer[n] = '\0';
    *out = buffer;
}

// The MAC of an address: the ARP table, then the box's own interfaces; for a local IPv6
// address with a scope, the first interface of that index with a MAC.
const char *lookup_mac(pupnp_http *http, bool have_arp, bool have_netif, const pu_ip *ip,
                       bool local, char *buffer) {
    int family = 0;
    char host[PU_IP_HOST_SIZE];
    if (!pu_ip_get(ip, &family, host, nullptr)) return local ? nullptr : pupnp_http_unknown_mac();
    const char *out = nullptr;
    if (have_arp) {
        uint32_t i = pu_arp_array_find_ip(&http->arp_cache, host);
        auto *entry = static_cast<const pu_arp_entry *>(pu_array_get_pos(&http->arp_cache, i));
        if (entry != nullptr) format_mac(entry->mac, buffer, &out);
    }
    if (out == nullptr && have_netif) {
        uint32_t i = pu_netif_array_find_ip(&http->netif_cache, host);
        auto *netif = static_cast<const pu_netif *>(pu_array_get_pos(&http->netif_cache, i));
        if (netif != nullptr) format_mac(netif->mac, buffer, &out);
    }
    if (out == nullptr && local && have_netif && family == PU_IP_FAMILY_IPV6) {
        uint32_t scope = pu_ip_get_scope_id(ip);
        static const uint8_t kZero[6] = {0, 0, 0, 0, 0, 0};
        uint32_t n = pu_array_count(&http->netif_cache);
        for (uint32_t i = 0; scope != 0 && out == nullptr && i < n; ++i) {
            auto *netif = static_cast<const pu_netif *>(pu_array_get_pos(&http->netif_cache, i));
            if (netif->index == scope && memcmp(netif->mac, kZero, 6) != 0) {
                format_mac(netif->mac, buffer, &out);
            }
        }
    }
    if (out == nullptr && !local) out = pupnp_http_unknown_mac();
    return out;
}

// Access control and request listeners; false when a handler refused.
bool admit(pupnp_http_server *c, pupnp_dvc_service *service) {
    pupnp_http *http = c->http;
    uint32_t handlers = pu_array_count(&http->access_handlers);
    uint32_t listeners = pu_array_count(&http->listeners);
    if (handlers == 0 && listeners == 0) return true;
    pupnp *handle = handle_of(c);
    bool have_arp = pu_arp_get_list(&http->arp_cache);
    bool have_netif = pupnp_get_netif_array(handle, &http->netif_cache);
    char local_buffer[PU_NETIF_MAC_TEXT_LENGTH + 1];
    char remote_buffer[PU_NETIF_MAC_TEXT_LENGTH + 1];
    const char *local =
        lookup_mac(http, have_arp, have_netif, &c->server.local_ip, true, local_buffer);
    const char *remote =
        lookup_mac(http, have_arp, have_netif, &c->server.remote_ip, false, remote_buffer);
    pupnp_dvc_service_common_request request;
    pupnp_dvc_service_common_request_set(&request, c, local, remote);
    for (uint32_t i = 0; i + 1 < handlers; i += 2) {
        auto fn = reinterpret_cast<pupnp_http_access_control_handler>(
            pu_ptr_array_get_pos(&http->access_handlers, i));
        if (!fn(handle, &service->instance, &request,
                pu_ptr_array_get_pos(&http->access_handlers, i + 1))) {
            return false;
        }
    }
    for (uint32_t i = 0; i + 1 < listeners; i += 2) {
        auto fn = reinterpret_cast<pupnp_http_server_request_event_listener>(
            pu_ptr_array_get_pos(&http->listeners, i));
        pupnp_http_server_request_event event{&service->instance, &request,
                                              pu_ptr_array_get_pos(&http->listeners, i + 1)};
        fn(&event);
    }
    return true;
}

bool method_is(const pu_http_server *s, const char *method) {
    return strcmp(s->method, method) == 0;
}

// Routes the complete request. True when a service handled it; false with *status to answer,
// or without one to close.
bool route(pupnp_http_server *c, const pu_net_task *task, const char **status) {
    pupnp_http *http = c->http;
    pu_http_server *s = &c->server;
    if (!pupnp_is_running(handle_of(c))) {
        *status = pu_http_status_service_unavailable();
        return false;
    }
    if (method_is(s, pu_http_method_notify())) {
        if (!http->cp_server) {
            *status = pu_http_status_not_implemented();
            return false;
        }
        pupnp_http_server_cp_gena(c);
        return false;
    }
    if (!http->dvc_server) {
        *status = pu_http_status_not_implemented();
        return false;
    }
    pupnp_dvc_service *service = find_service(c, true, status);
    if (service == nullptr) return false;
    if (!admit(c, service)) {
        *status = pu_http_status_forbidden();
        return false;
    }
    const pupnp_dvcdsc_service *entry = service->instance.service;
    if (entry->type == PUPNP_DVCDSC_SERVICE_TYPE_UPNP) {
        if (method_is(s, pu_http_method_post()) || method_is(s, pu_http_method_m_post())) {
            return pupnp_dvc_control_dispatch_upnp(service, c, task, status);
        }
        if (method_is(s, pu_http_method_subscribe()) ||
            method_is(s, pu_http_method_unsubscribe())) {
            return pupnp_dvc_control_dispatch_gena(service, c, task,
                                                   pupnp_http_get_dvc_gena_handler(), status);
        }
        *status = pu_http_status_not_implemented();
        return false;
    }
    const char *type = entry->service_type;
    if (type == nullptr || (strcmp(type, pupnp_urn_harlok_service_document1()) != 0 &&
                            strcmp(type, pupnp_urn_harlok_service_description1()) != 0)) {
        *status = pu_http_status_not_found();
        return false;
    }
    return pupnp_dvc_control_dispatch_http(service, c, task, status);
}

// Dispatches the complete request; true when the connection is free for its next request.
bool dispatch(pupnp_http_server *c) {
    pu_net_task task = current_task(c);
    const char *status = nullptr;
    bool handled = route(c, &task, &status);
    // From here on an asynchronous connection belongs to the action's thread.
    if (c->async || c->continue_response) return false;
    if (status != nullptr) {
        answer_error(c, status);
        return false;
    }
    if (!handled) {
        pupnp_http_server_give_back(c, false);
        return false;
    }
    bool keep = pupnp_http_server_can_keep_alive(c);
    pupnp_http_server_reset(c);
    pupnp_http_server_give_back(c, keep);
    return keep && c->phase == PUPNP_HTTP_SERVER_PHASE_REQUEST;
}

// --- Reading a request ------------------------------------------------------------------------

// The header block is complete: checks, then the body or the dispatch. False when answered.
bool on_header(pupnp_http_server *c) {
    pu_http_server *s = &c->server;
    bool version_1_0 = pu_http_server_is_request_version_1_0(s);
    if (!version_1_0 && pu_http_header_get_value2(&s->headers, pu_http_header_host()) == nullptr) {
        answer_error(c, pu_http_status_bad_request());
        return false;
    }
    s->persistent = pu_http_server_is_persistent_connection_request(s) ? 1 : 0;
    c->self_body = reads_own_body(c) ? 1 : 0;
    // A body that the service reads itself never enters the stack's buffer, so the buffer's
    // limit does not apply to it: the service bounds what it takes (an upload by the free
    // space of its file system).
    if (c->self_body) {
        c->read_state = PUPNP_HTTP_SERVER_READ_DISPATCH;
        return true;
    }
    uint32_t max = state_of(c)->max_body_size;
    if (s->body_mode == PU_HTTP_SERVER_BODY_SIZED && s->remaining > max) {
        pu_log_ev(kTag, "body size too big");
        answer_error(c, pu_http_status_request_entity_too_large());
        return false;
    }
    if (s->body_mode == PU_HTTP_SERVER_BODY_CHUNKED) pu_http_chunk_set_limit(&s->chunk, max);
    if (s->body_mode == PU_HTTP_SERVER_BODY_SIZED) {
        uint64_t reserve = s->remaining + 1;
        if (reserve > kBodyReserveMax) reserve = kBodyReserveMax;
        if (pu_array_allocate(&c->body, static_cast<uint32_t>(reserve)) == nullptr) {
            answer_error(c, pu_http_status_internal_server_error());
            return false;
        }
    }
    const char *expect =
        version_1_0 ? nullptr : pu_http_header_get_value2(&s->headers, pu_http_header_expect());
    if (expect != nullptr) {
        if (pu_str_case_diff(expect, "100-continue") != 0) {
            answer_error(c, pu_http_status_expectation_failed());
            return false;
        }
        pu_http_server_write_status_line(s, pu_http_status_continue(), nullptr);
        pu_http_server_write_header(s, nullptr);
        pu_http_server_flush_output(s);
    }
    bool body =
        s->body_mode == PU_HTTP_SERVER_BODY_SIZED || s->body_mode == PU_HTTP_SERVER_BODY_CHUNKED;
    c->read_state = body ? PUPNP_HTTP_SERVER_READ_BODY : PUPNP_HTTP_SERVER_READ_DISPATCH;
    return true;
}

enum body_result { BODY_DONE, BODY_MORE, BODY_ENDED };

body_result read_body(pupnp_http_server *c) {
    pu_http_server *s = &c->server;
    uint32_t max = state_of(c)->max_body_size;
    while (!pu_http_server_is_request_body_eos(s)) {
        uint32_t used = c->body.used;
        if (pu_array_allocate(&c->body, used + PUPNP_HTTP_BODY_READ_SIZE + 1) == nullptr) {
            answer_error(c, pu_http_status_internal_server_error());
            return BODY_ENDED;
        }
        uint32_t got = 0;
        pu_bool progress = false;
        uint8_t *room = static_cast<uint8_t *>(c->body.data) + used;
        if (!pu_http_server_read_body_nonblock(s, room, PUPNP_HTTP_BODY_READ_SIZE, &got,
                                               &progress)) {
            // A broken framing is answered; only a peer that went away is simply dropped.
            bool chunked = s->body_mode == PU_HTTP_SERVER_BODY_BROKEN &&
                           s->chunk.state == PU_HTTP_CHUNK_FAILED;
            if (chunked && s->chunk.error == PU_HTTP_CHUNK_ERROR_TOO_LARGE) {
                pu_log_ev(kTag, "body size too big");
                answer_error(c, pu_http_status_request_entity_too_large());
            } else if (chunked && s->chunk.error == PU_HTTP_CHUNK_ERROR_MALFORMED) {
                answer_error(c, pu_http_status_bad_request());
            } else {
                remove_task(c);
            }
            return BODY_ENDED;
        }
        if (static_cast<uint64_t>(used) + got > max) {
            pu_log_ev(kTag, "body size too big");
            answer_error(c, pu_http_status_request_entity_too_large());
            return BODY_ENDED;
        }
        c->body.used = used + got;
        if (!progress) return BODY_MORE;
    }
    if (c->body.data != nullptr) static_cast<uint8_t *>(c->body.data)[c->body.used] = '\0';
    return BODY_DONE;
}

// Runs the read states over the buffered input until one needs more or the request was
// dispatched; serves pipelined requests that are buffered whole.
void serve(pupnp_http_server *c) {
    pu_http_server *s = &c->server;
    for (;;) {
        switch (c->read_state) {
            case PUPNP_HTTP_SERVER_READ_REQUEST_LINE: {
                pupnp_shared_memory *memory = &state_of(c)->shared_memory;
                char *buffer =
                    reinterpret_cast<char *>(pupnp_shared_memory_get_shared_memory(memory));
                uint32_t size = pupnp_shared_memory_get_shared_memory_size(memory);
                pu_bool done = false;
                if (!pu_http_server_read_start_line_nonblock(s, buffer, size, &done)) {
                    answer_error(c, pu_http_status_bad_request());
                    return;
                }
                if (!done) {
                    c->need_more = 1;
                    return;
                }
                pu_str_array_truncate(&s->headers);
                pu_array_truncate(&s->line);
                c->read_state = PUPNP_HTTP_SERVER_READ_HEADER;
                break;
            }
            case PUPNP_HTTP_SERVER_READ_HEADER: {
                pu_bool done = false;
                bool ok = pu_http_server_read_header_nonblock(s, &done);
                if (header_too_large(c)) {
                    answer_error(c, PUPNP_HTTP_STATUS_HEADER_TOO_LARGE);
                    return;
                }
                if (!ok) {
                    answer_error(c, unsupported_transfer_coding(c) ? pu_http_status_not_acceptable()
                                                                   : pu_http_status_bad_request());
                    return;
                }
                if (!done) {
                    c->need_more = 1;
                    return;
                }
                if (!on_header(c)) return;
                break;
            }
            case PUPNP_HTTP_SERVER_READ_BODY:
                switch (read_body(c)) {
                    case BODY_MORE:
                        c->need_more = 1;
                        return;
                    case BODY_ENDED:
                        return;
                    case BODY_DONE:
                        c->read_state = PUPNP_HTTP_SERVER_READ_DISPATCH;
                        break;
                }
                break;
            default:
                if (!dispatch(c) || pu_input_buffer_available(&s->input.base) == 0) return;
                break;
        }
    }
}

void on_request(pupnp_http_server *c, uint32_t status) {
    if ((status & PU_POLL_STATUS_ERROR) != 0) {
        remove_task(c);
        return;
    }
    if ((status & PU_POLL_STATUS_READABLE) == 0) {
        if ((status & PU_POLL_STATUS_WRITABLE) != 0) remove_task(c);
        return;
    }
    pu_input_buffer *in = &c->server.input.base;
    uint32_t before = pu_input_buffer_available(in);
    if (before == 0 || c->need_more) {
        uint32_t after = 0;
        if (!pu_input_buffer_pool(in, &after)) {
            // Readiness without bytes (the wait of the non-blocking read ran out at once).
            if (pu_socket_input_buffer_is_timed_out(&c->server.input)) return;
            remove_task(c);
            return;
        }
        if (after == before) {
            remove_task(c);  // the peer closed
            return;
        }
        c->need_more = 0;
    }
    serve(c);
}

void on_writable(pupnp_http_server *c, uint32_t status) {
    if ((status & PU_POLL_STATUS_WRITABLE) == 0) {
        if ((status & PU_POLL_STATUS_ERROR) != 0) remove_task(c);
        return;
    }
    pu_bool empty = false;
    if (!pupnp_http_server_send_pending(c, false, &empty)) {
        remove_task(c);
        return;
    }
    if (!empty) {
        modify(c, PU_NET_TASK_WRITE, deadline_after(PUPNP_HTTP_WRITE_TIMEOUT_MSEC));
        return;
    }
    bool keep = c->keep_after_write != 0;
    after_output(c, keep);
    if (keep) pupnp_http_server_resume(c);
}

// --- Accepting --------------------------------------------------------------------------------

void default_completion(pupnp_http_server *c) {
    pupnp_http_server_free(c);
}

pupnp_http_server *connection_at(pupnp_http *part, uint32_t i) {
    return static_cast<pupnp_http_server *>(pu_ptr_array_get_pos(&part->connections, i));
}

// Waiting for a request (none begun being served) or lingering after its last response.
bool is_idle(const pupnp_http_server *c) {
    if (c->async || c->dropping || c->continue_response) return false;
    if (c->phase == PUPNP_HTTP_SERVER_PHASE_LINGER) return true;
    return c->phase == PUPNP_HTTP_SERVER_PHASE_REQUEST &&
           c->read_state == PUPNP_HTTP_SERVER_READ_REQUEST_LINE;
}

// Still reading its request head: its request has not reached a service yet.
bool is_reading_head(const pupnp_http_server *c) {
    return !c->async && !c->dropping && !c->continue_response && !c->refusing &&
           c->phase == PUPNP_HTTP_SERVER_PHASE_REQUEST &&
           (c->read_state == PUPNP_HTTP_SERVER_READ_REQUEST_LINE ||
            c->read_state == PUPNP_HTTP_SERVER_READ_HEADER);
}

// Closes the oldest connection that passes the test, of the peer when one is given; false
// when there is none. Task thread only, like every connection it looks at.
bool drop_oldest(pupnp_http *part, const pu_ip *peer, bool (*test)(const pupnp_http_server *)) {
    pupnp_http_server *oldest = nullptr;
    {
        pu_mutex_lock(&part->mutex);
        uint32_t n = pu_array_count(&part->connections);
        for (uint32_t i = 0; i < n && oldest == nullptr; ++i) {
            pupnp_http_server *c = connection_at(part, i);
            if (!c->refusing && test(c) &&
                (peer == nullptr || pu_ip_addr_equal(&c->server.remote_ip, peer)))
                oldest = c;
        }
        pu_mutex_unlock(&part->mutex);
    }
    if (oldest == nullptr) return false;
    oldest->dropping = 1;
    return remove_task(oldest);
}

bool drop_oldest_idle(pupnp_http *part, const pu_ip *peer) {
    return drop_oldest(part, peer, is_idle) || drop_oldest(part, peer, is_reading_head);
}

// What the caps leave a new connection from the peer.
enum class room { free, busy, refuse, none };

room make_room(pupnp_http *part, const pu_ip *peer) {
    uint32_t total = 0, from_peer = 0, refusing = 0;
    {
        pu_mutex_lock(&part->mutex);
        uint32_t n = pu_array_count(&part->connections);
        for (uint32_t i = 0; i < n; ++i) {
            const pupnp_http_server *c = connection_at(part, i);
            if (c->dropping) continue;
            if (c->refusing) {
                ++refusing;
                continue;
            }
            ++total;
            if (pu_ip_addr_equal(&c->server.remote_ip, peer)) ++from_peer;
        }
        pu_mutex_unlock(&part->mutex);
    }
    bool made = true;
    if (from_peer >= PUPNP_HTTP_MAX_CONNECTIONS_PER_PEER && !pu_ip_is_loopback(peer))
        made = drop_oldest_idle(part, peer);
    else if (total >= PUPNP_HTTP_MAX_CONNECTIONS)
        made = drop_oldest_idle(part, nullptr);
    if (!made) return refusing < PUPNP_HTTP_MAX_REFUSING_CONNECTIONS ? room::refuse : room::none;
    return total >= PUPNP_HTTP_BUSY_CONNECTIONS ? room::busy : room::free;
}

// A connection over a cap hears why: 503 with Retry-After, written before any of its request
// is read, then the linger that drains its input so that the close resets nothing.
void refuse_busy(pupnp_http_server *c) {
    pu_str_array *headers =
        pupnp_shared_memory_get_shared_memory_str_array(&state_of(c)->shared_memory);
    const bool ok =
        pu_http_header_set_str(headers, pu_http_header_retry_after(), PUPNP_HTTP_RETRY_AFTER_TEXT,
                               true) &&
        pu_http_server_write_error_response(&c->server, pu_http_status_service_unavailable(),
                                            nullptr, headers, server_value(c), false);
    if (!ok) {
        pupnp_http_server_abort(c);
        return;
    }
    pupnp_http_server_give_back(c, false);
}

// Counts a connection refused for want of descriptors or room, and logs once per period.
void note_refusal(pupnp_http *part, const char *why) {
    ++part->exhaustion_count;
    uint64_t now = 0;
    pu_time_monotonic_msec(&now);
    if (part->exhaustion_logged_msec != 0 &&
        now - part->exhaustion_logged_msec < PUPNP_HTTP_EXHAUSTION_LOG_MSEC)
        return;
    pu_log_ev(kTag, "%s: %u connections refused or closed since the last report", why,
              part->exhaustion_count);
    part->exhaustion_logged_msec = now;
    part->exhaustion_count = 0;
}

// Out of descriptors: an idle connection is closed to make room; without one, the spare
// descriptor lets one waiting connection be accepted and closed, so that the listening socket
// does not stay ready for ever.
void on_exhausted(pupnp_http *part, pu_socket listening) {
    note_refusal(part, "out of descriptors");
    if (drop_oldest_idle(part, nullptr)) return;
    pu_mutex_lock(&part->mutex);
    if (part->spare_fd >= 0) {
        close(part->spare_fd);
        pu_socket refused = PU_SOCKET_INVALID;
        pu_ip peer;
        pu_ip_init(&peer);
        pu_socket_accept(listening, &refused, &peer);
        pu_socket_close(refused);
        part->spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    pu_mutex_unlock(&part->mutex);
}

void register_connection(pupnp_http_server *c) {
    pu_mutex_lock(&c->http->mutex);
    c->registered = pu_ptr_array_cato(&c->http->connections, c) ? 1 : 0;
    pu_mutex_unlock(&c->http->mutex);
}

// A connection that finishes after its part was freed is no longer registered: the flag is
// cleared by the part's free, which runs after the task thread stopped.
void unregister_connection(pupnp_http_server *c) {
    if (!c->registered) return;
    pupnp_http *part = c->http;
    pu_mutex_lock(&part->mutex);
    if (c->registered) {
        uint32_t n = pu_array_count(&part->connections);
        for (uint32_t i = 0; i < n; ++i) {
            if (connection_at(part, i) == c) {
                pu_array_remove(&part->connections, i);
                break;
            }
        }
        c->registered = 0;
    }
    pu_mutex_unlock(&part->mutex);
}

// Accepts one connection; false when there is none to accept.
bool accept_one(pupnp_http *part, pu_socket listening) {
    pu_socket accepted = PU_SOCKET_INVALID;
    pu_ip peer;
    pu_ip_init(&peer);
    bool ok;
    int error = PU_SOCKET_ERROR_NONE;
    {
        pu_mutex_lock(&part->mutex);
        ok = listening != PU_SOCKET_INVALID &&
             (listening == part->socket4 || listening == part->socket6) &&
             pu_socket_accept(listening, &accepted, &peer);
        if (!ok) error = pu_socket_get_last_error();
        pu_mutex_unlock(&part->mutex);
    }
    if (!ok) {
        pu_socket_close(accepted);
        if (error == PU_SOCKET_ERROR_NO_RESOURCES && accepted == PU_SOCKET_INVALID)
            on_exhausted(part, listening);
        return false;
    }
    const room r = make_room(part, &peer);
    if (r == room::none) {
        note_refusal(part, "connection limit reached");
        pu_socket_close(accepted);
        return true;
    }
    if (r == room::refuse) note_refusal(part, "connection limit reached, answered 503");
    // No other thread ever cancels a wait of these connections: no wake pipe is needed.
    pupnp_http_server *c = pupnp_http_server_create(part);
    if (c == nullptr) {
        pu_socket_close(accepted);
        return false;
    }
    pu_http_server_set_remote_ip(&c->server, &peer);
    if (!pu_http_server_set_socket2(&c->server, accepted, 0, PUPNP_HTTP_WRITE_TIMEOUT_MSEC)) {
        c->completion(c);
        return true;
    }
    pu_output_buffer_init(&c->server.output.base, c->server.output_memory,
                          sizeof c->server.output_memory, output_sink, c);
    c->refusing = r == room::refuse ? 1 : 0;
    register_connection(c);
    const int32_t deadline =
        r == room::busy ? PUPNP_HTTP_BUSY_REQUEST_TIMEOUT_MSEC : PUPNP_HTTP_REQUEST_TIMEOUT_MSEC;
    if (!pupnp_nettaskmgr_register_net_task(net_of(c), PU_NET_TASK_READ, deadline_after(deadline),
                                            accepted, pupnp_http_server_request_handler, c, true,
                                            &c->task_id)) {
        c->completion(c);
        return true;
    }
    if (c->refusing) refuse_busy(c);
    return true;
}

}  // namespace

// --- Connections ------------------------------------------------------------------------------

pupnp_http_server *pupnp_http_server_create(pupnp_http *part) {
    auto *c = static_cast<pupnp_http_server *>(pu_alloc_zero(sizeof(pupnp_http_server)));
    if (c == nullptr) return nullptr;
    if (!pu_http_server_init2(&c->server, false)) {
        pu_alloc_free(c);
        return nullptr;
    }
    c->http = part;
    c->completion = default_completion;
    c->read_state = PUPNP_HTTP_SERVER_READ_REQUEST_LINE;
    pu_uchar_array_init(&c->body);
    pu_uchar_array_init(&c->pending);
    return c;
}

void pupnp_http_server_free(pupnp_http_server *connection) {
    if (connection == nullptr) return;
    unregister_connection(connection);
    pu_http_server_free(&connection->server);
    pu_array_free(&connection->body);
    pu_array_free(&connection->pending);
    pu_alloc_free(connection);
}

void pupnp_http_server_reset(pupnp_http_server *connection) {
    pu_http_server_reset(&connection->server);
    shrink(&connection->body);
    connection->read_state = PUPNP_HTTP_SERVER_READ_REQUEST_LINE;
    connection->need_more = 0;
    connection->self_body = 0;
    connection->continue_response = 0;
}

pu_bool pupnp_http_server_accept_handler(pu_net_task *task) {
    bool ready = task->kind == PU_NET_TASK_READ && (task->status & PU_POLL_STATUS_READABLE) != 0;
    if (!ready) return true;
    auto *part = static_cast<pupnp_http *>(task->argument);
    for (int i = 0; i < PUPNP_HTTP_ACCEPT_BURST; ++i) {
        if (!accept_one(part, task->socket)) break;
    }
    return true;
}

pu_bool pupnp_http_server_request_handler(pu_net_task *task) {
    auto *c = static_cast<pupnp_http_server *>(task->argument);
    switch (task->kind) {
        case PU_NET_TASK_REMOVE:
            if (!c->async && c->completion != nullptr) c->completion(c);
            return true;
        case PU_NET_TASK_TIMED_OUT:
        case PU_NET_TASK_CANCEL:
            if (c->phase == PUPNP_HTTP_SERVER_PHASE_REQUEST) pupnp_http_server_reset(c);
            remove_task(c);
            return true;
        default:
            break;
    }
    switch (c->phase) {
        case PUPNP_HTTP_SERVER_PHASE_WRITE:
            on_writable(c, task->status);
            break;
        case PUPNP_HTTP_SERVER_PHASE_LINGER:
            on_linger(c, task->status);
            break;
        default:
            on_request(c, task->status);
            break;
    }
    return true;
}

pu_bool pupnp_http_server_write_error_response(pupnp_http_server *connection, const char *status,
                                               const char *reason, const char *server,
                                               pu_bool persistent) {
    pu_str_array *headers =
        pupnp_shared_memory_get_shared_memory_str_array(&state_of(connection)->shared_memory);
    return pu_http_server_write_error_response(&connection->server, status, reason, headers, server,
                                               persistent);
}

void pupnp_http_server_set_async_mode(pupnp_http_server *connection) {
    connection->async = 1;
}

void pupnp_http_server_continue_response(pupnp_http_server *connection) {
    connection->continue_response = 1;
}

// --- Internals shared with the dispatch layer -------------------------------------------------

pu_bool pupnp_http_server_send_pending(pupnp_http_server *connection, pu_bool blocking,
                                       pu_bool *empty) {
    pupnp_http_server *c = connection;
    if (empty != nullptr) *empty = true;
    if (pending_empty(c)) {
        clear_pending(c);
        return true;
    }
    const uint8_t *data = static_cast<const uint8_t *>(c->pending.data) + c->pending_sent;
    uint32_t left = c->pending.used - c->pending_sent;
    if (blocking) {
        bool ok = pu_socket_output_buffer_write_op(data, left, &c->server.output);
        clear_pending(c);
        if (!ok) c->output_failed = 1;
        return ok;
    }
    uint32_t taken = 0;
    if (!send_now(c->server.socket, data, left, &taken)) {
        c->output_failed = 1;
        return false;
    }
    c->pending_sent += taken;
    if (pending_empty(c)) {
        clear_pending(c);
    } else if (empty != nullptr) {
        *empty = false;
    }
    return true;
}

pu_bool pupnp_http_server_can_keep_alive(const pupnp_http_server *connection) {
    const pu_http_server *s = &connection->server;
    bool body_done =
        s->body_mode == PU_HTTP_SERVER_BODY_NONE || s->body_mode == PU_HTTP_SERVER_BODY_COMPLETE;
    return s->persistent != 0 && body_done && !connection->output_failed;
}

pu_bool pupnp_http_server_give_back(pupnp_http_server *connection, pu_bool keep_alive) {
    pupnp_http_server *c = connection;
    pu_http_server_flush_output(&c->server);
    if (c->output_failed) return pupnp_http_server_abort(c);
    if (!pending_empty(c)) {
        c->phase = PUPNP_HTTP_SERVER_PHASE_WRITE;
        c->keep_after_write = keep_alive ? 1 : 0;
        return modify(c, PU_NET_TASK_WRITE, deadline_after(PUPNP_HTTP_WRITE_TIMEOUT_MSEC));
    }
    return after_output(c, keep_alive);
}

pu_bool pupnp_http_server_abort(pupnp_http_server *connection) {
    return remove_task(connection);
}

void pupnp_http_server_resume(pupnp_http_server *connection) {
    pupnp_http_server *c = connection;
    if (c->phase == PUPNP_HTTP_SERVER_PHASE_REQUEST && !c->async &&
        c->read_state == PUPNP_HTTP_SERVER_READ_REQUEST_LINE &&
        pu_input_buffer_available(&c->server.input.base) > 0) {
        serve(c);
    }
}

// --- NOTIFY for the control point -------------------------------------------------------------

pu_bool pupnp_http_server_cp_gena(pupnp_http_server *connection) {
    pupnp_http_server *c = connection;
    pupnp_impl *state = state_of(c);
    pu_http_server *s = &c->server;
    const pupnp_http_cp_gena_ops *ops = pupnp_http_get_cp_gena_ops();
    const char *sid = pu_http_header_get_value2(&s->headers, pu_http_header_sid());
    if (sid == nullptr || ops == nullptr || ops->has_subscription == nullptr ||
        !ops->has_subscription(state, sid)) {
        pupnp_http_server_write_error_response(c, pu_http_status_precondition_failed(), nullptr,
                                               server_value(c), false);
        return false;
    }
    const char *status = nullptr;
    bool have_nt = false, have_nts = false, have_seq = false;
    uint32_t seq = 0;
    uint32_t n = pu_array_count(&s->headers.list);
    for (uint32_t i = 0; i < n && status == nullptr; ++i) {
        const char *line = pu_str_array_get_pos(&s->headers, i);
        const char *value = pu_http_header_get_value(line);
        if (value == nullptr) continue;
        if (pu_http_header_name_equal(line, pu_http_header_nt())) {
            have_nt = true;
            if (strcmp(value, "upnp:event") != 0) status = pu_http_status_precondition_failed();
        } else if (pu_http_header_name_equal(line, pu_http_header_nts())) {
            have_nts = true;
            if (strcmp(value, "upnp:propchange") != 0) {
                status = pu_http_status_precondition_failed();
            }
        } else if (pu_http_header_name_equal(line, pu_http_header_seq())) {
            have_seq = true;
            size_t digits = pu_str_scan_uint32(value, &seq);
            if (digits == 0 || value[digits + pu_str_skip_space(value + digits)] != '\0') {
                status = pu_http_status_precondition_failed();
            }
        }
    }
    pupnp_http_cp_notify notify;
    pu_byte_zero(&notify, sizeof(notify));
    notify.sid = sid;
    notify.event_url = pu_uri_get_path(&s->uri);
    notify.seq = seq;
    notify.headers = &s->headers;
    notify.body = static_cast<const uint8_t *>(c->body.data);
    notify.body_length = c->body.used;
    if (status == nullptr && (!have_nt || !have_nts || !have_seq)) {
        status = pu_http_status_bad_request();
    }
    if (status != nullptr) {
        notify.result = 2;
    } else if (c->body.used == 0) {
        status = pu_http_status_bad_request();
        notify.result = 1;
    }
    if (status != nullptr) {
        pupnp_http_server_write_error_response(c, status, nullptr, server_value(c), false);
        if (ops->event != nullptr) ops->event(state, &notify);
        return false;
    }
    pu_str_array *headers = pupnp_shared_memory_get_shared_memory_str_array(&state->shared_memory);
    bool ok = pu_http_header_set_common_response_header(headers, server_value(c), false) &&
              pu_http_header_set_uint32(headers, pu_http_header_content_length(), 0, true) &&
              pu_http_server_write_status_line(s, pu_http_status_ok(), nullptr) &&
              pu_http_server_write_header(s, headers) && pu_http_server_flush_output(s);
    notify.result = ok ? 0 : 1;
    if (ops->event != nullptr) ops->event(state, &notify);
    return ok;
}
