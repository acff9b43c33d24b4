// The stack's asynchronous HTTP client (see the header).
//
// The task loop keys its tasks by descriptor and a task keeps its descriptor for life, but a
// request may need several connections (another address after a refused connect, the M-POST
// resend, redirects). So the task watches a duplicate of the client's connection that the
// request owns, and each new connection is moved onto that same descriptor number with dup3:
// the number is never free in between, so no other thread can be handed it, and the request
// keeps its task and its id, which is what callers cancel by.
//
// All reading happens in one readiness turn for as long as buffered bytes let a step complete,
// so a response that arrives in one segment (status line, headers and body) is finished at
// once, even though the socket will not report those bytes again.
#include "upnp/pupnp_http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "upnp/pupnp.h"
#include "upnp/pupnp_taskmgr.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_time.h"

namespace {

// Carries one HTTP request per record from connecting to the final callback, a step at a time as
// its net task reports readiness. The request functions create the record, start the connection
// and register the task; from then on pupnp_http_client_handler picks the next step from the
// task's kind and request_state. A 405 to a SOAP POST or a followed redirect puts the record back
// to connecting under the same task. An outcome found by the handler goes to finish, which tells
// the callback and asks for a REMOVE turn, and that turn releases the record. A request that fails
// before registration is released without its callback being called.
constexpr const char *kTag = "pupnp_http_client";

pupnp_nettaskmgr *nettaskmgr_of(pupnp_http_client *r) {
    return pupnp_taskmgr_get_nettaskmgr(&r->state->taskmgr);
}

// Puts the client's current connection onto the request's task descriptor.
bool bind_task_socket(pupnp_http_client *r) {
    pu_socket s = pu_http_client_get_socket(&r->client);
    if (s == PU_SOCKET_INVALID) return false;
    if (r->task_socket == PU_SOCKET_INVALID) {
        r->task_socket = fcntl(s, F_DUPFD_CLOEXEC, 0);
        return r->task_socket != PU_SOCKET_INVALID;
    }
    // dup3 closes the earlier connection behind task_socket and puts the new one there in one
    // step; it returns the target number on success, so any other value is a failure.
    return dup3(s, r->task_socket, O_CLOEXEC) == r->task_socket;
}

// Clearing connected makes the handler ignore a READ turn until the connect has completed, and
// setting the state first lets a time-out during the connect be reported as a connect time-out.
bool start_connect(pupnp_http_client *r) {
    r->connected = 0;
    r->request_state = PUPNP_HTTP_CLIENT_STATE_CONNECTING;
    return pu_http_client_connect_nonblock(&r->client) && bind_task_socket(r);
}

// Calls the callback while the record still exists, then turns the task into a REMOVE task, whose
// turn releases the record. Callers return right after this and do not touch r again.
void finish(pupnp_http_client *r, int32_t result) {
    pupnp_http_client_callback_response_handler(r, result);
    pupnp_http_client_change_net_task_state(r, PU_NET_TASK_REMOVE, 0, pupnp_http_client_handler, r);
}

// A time-out is named after the step it interrupted. In the writing state the result is the write
// time-out even when the request's own deadline was the earlier limit.
int32_t timeout_result(uint32_t state) {
    switch (state) {
        case PUPNP_HTTP_CLIENT_STATE_CONNECTING:
            return PUPNP_HTTP_CLIENT_RESULT_CONNECT_TIMED_OUT;
        case PUPNP_HTTP_CLIENT_STATE_WRITING:
            return PUPNP_HTTP_CLIENT_RESULT_WRITE_TIMED_OUT;
        case PUPNP_HTTP_CLIENT_STATE_STATUS_LINE:
        case PUPNP_HTTP_CLIENT_STATE_HEADER:
        case PUPNP_HTTP_CLIENT_STATE_BODY:
            return PUPNP_HTTP_CLIENT_RESULT_READ_TIMED_OUT;
        default:
            return PUPNP_HTTP_CLIENT_RESULT_FAILED;
    }
}

// The header search returns an index, and an index equal to the number of lines means that
// SOAPACTION is absent. Once the method has become M-POST this is false, which keeps a second 405
// from causing another resend.
bool is_soap_post(const pupnp_http_client *r) {
    return pu_str_diff(r->method, pu_http_method_post()) == 0 &&
           pu_http_header_find(&r->headers, pu_http_header_soapaction()) <
               pu_array_count(&r->headers.list);
}

// A SOAP request: a POST with SOAPACTION, or the M-POST it became.
bool is_soap_request(const pupnp_http_client *r) {
    return is_soap_post(r) || pu_str_diff(r->method, pu_http_method_m_post()) == 0;
}

// Whether the host is a literal IPv4 or IPv6 address (an IPv6 zone after "%" allowed).
bool is_literal_address(std::string host) {
    size_t zone = host.find('%');
    // The zone is cut off because inet_pton does not accept it: "fe80::1%eth0" is tested as
    // "fe80::1". A host that is only a zone becomes empty and is refused.
    if (zone != std::string::npos) host.resize(zone);
    // Sixteen bytes hold the larger of the two results, an IPv6 address; the value itself is not
    // used.
    uint8_t address[16];
    return !host.empty() && (inet_pton(AF_INET, host.c_str(), address) == 1 ||
                             inet_pton(AF_INET6, host.c_str(), address) == 1);
}

// Whether the URL's host is a literal address.
bool names_literal_address(const char *url) {
    pu_uri uri;
    pu_uri_init(&uri);
    // A URL that does not parse counts as not literal, so callers refuse it in the same way as a
    // host name.
    bool literal = pu_uri_parse(&uri, url) && is_literal_address(pu_uri_get_host(&uri));
    pu_uri_free(&uri);
    return literal;
}

void clear_output(pupnp_http_client *r) {
    pu_array_truncate(&r->output);
    r->output_sent = 0;
}

// The write deadline from now: the stall limit, or the request's deadline when it comes first.
uint64_t write_deadline_from_now(const pupnp_http_client *r) {
    uint64_t now = 0;
    pu_time_monotonic_msec(&now);
    uint64_t limit = now + PUPNP_HTTP_CLIENT_WRITE_TIMEOUT_MSEC;
    // A deadline of 0 means that the request has none. With now at 100000 and a request deadline
    // of 101000, the result is 101000 if the stall limit is longer than 1000 ms, else now plus the
    // stall limit.
    return r->deadline != 0 && r->deadline < limit ? r->deadline : limit;
}

// Prepares reading the body of the response whose header block was read.
bool begin_body(pupnp_http_client *r) {
    pu_array_truncate(&r->body);
    r->body_length = 0;
    // A response without a body goes straight to complete. The header step has already reported
    // done, so the loop in read_response goes on and finishes the request in the same turn.
    if (pu_http_client_is_response_body_eos(&r->client)) {
        r->request_state = PUPNP_HTTP_CLIENT_STATE_COMPLETE;
        return true;
    }
    uint32_t reserve = PUPNP_HTTP_CLIENT_BODY_RESERVE;
    // Only a body of announced size can be refused before any of it is read, and its exact size is
    // reserved. Other bodies start with the default reserve and are checked piece by piece in
    // pupnp_http_client_handler_read_body.
    if (r->client.state == PU_HTTP_CLIENT_STATE_BODY_SIZED) {
        if (r->client.remaining > r->state->max_body_size) {
            pu_log_ev(kTag, "body size too big: %s", r->url);
            return false;
        }
        reserve = static_cast<uint32_t>(r->client.remaining);
    }
    if (pu_array_allocate(&r->body, reserve) == nullptr) return false;
    r->request_state = PUPNP_HTTP_CLIENT_STATE_BODY;
    return true;
}

// A redirect is followed when the client's limit allows another request, the Location names a
// literal address, a SOAP request's body would not go along (only a 303 of one, which becomes
// a GET) and the rule of the synchronous client allows it: onto the box only when the request
// went there.
bool may_follow(const pupnp_http_client *r, const char *location) {
    // sent counts the requests written so far, including an M-POST resend. With max_redirects at
    // 5, the answer to the fifth request may still be followed and the answer to the sixth may
    // not.
    if (r->sent > r->client.max_redirects) return false;
    if (!names_literal_address(location)) {
        pu_log_wv(kTag, "redirect to a host name not followed: %s", r->url);
        return false;
    }
    // This looks at the method as it was sent, so it has to run before become_get changes it.
    if (is_soap_request(r) && pu_str_diff(r->status, pu_http_status_see_other()) != 0) {
        pu_log_wv(kTag, "redirect of a SOAP request not followed: %s", r->url);
        return false;
    }
    // to_box was settled by the first connection, so a chain of redirects is judged by where the
    // caller's request went and not by the latest hop.
    return r->to_box || !pu_http_client_is_location_on_box(location);
}

// A 303 is followed as a GET without the body and the lines that described it.
void become_get(pupnp_http_client *r) {
    pu_str_copy(r->method, pu_http_method_get());
    // An empty request_body makes the next pupnp_http_client_handler_write format a length of 0
    // and append nothing.
    pu_array_truncate(&r->request_body);
    pu_http_header_remove(&r->headers, pu_http_header_content_length());
    pu_http_header_remove(&r->headers, pu_http_header_transfer_encoding());
    pu_http_header_remove(&r->headers, pu_http_header_content_type());
}

// One turn of reading: the steps of the current state for as long as they complete.
void read_response(pupnp_http_client *r, const pu_net_task *task) {
    if (r->request_state == PUPNP_HTTP_CLIENT_STATE_STATUS_LINE ||
        r->request_state == PUPNP_HTTP_CLIENT_STATE_HEADER) {
        pu_input_buffer *in = &r->client.input.base;
        // Inside the head, new input is seen only by comparing the buffered byte count before and
        // after filling the buffer, so the fill has to come before the parsing steps.
        uint32_t before = pu_input_buffer_available(in), after = 0;
        if (!pu_input_buffer_pool(in, &after)) {
            if (r->client.input.timed_out) return;  // nothing there after all
            finish(r, PUPNP_HTTP_CLIENT_RESULT_FAILED);
            return;
        }
        if (after == before) {  // the peer closed inside the head
            finish(r, PUPNP_HTTP_CLIENT_RESULT_FAILED);
            return;
        }
    } else if (!(task->status & PU_POLL_STATUS_READABLE)) {
        finish(r, PUPNP_HTTP_CLIENT_RESULT_FAILED);
        return;
    }
    // Each step reports done when its part is complete and has by then set the next state, so the
    // loop continues with bytes already buffered. For example, a short 200 response passes through
    // status line, header, body and complete in one call.
    for (;;) {
        pu_bool done = false;
        bool ok = true;
        switch (r->request_state) {
            case PUPNP_HTTP_CLIENT_STATE_STATUS_LINE:
                ok = pupnp_http_client_handler_read_status_line(r, &done);
                break;
            case PUPNP_HTTP_CLIENT_STATE_HEADER:
                ok = pupnp_http_client_handler_read_header(r, &done);
                break;
            case PUPNP_HTTP_CLIENT_STATE_BODY:
                ok = pupnp_http_client_handler_read_body(r, &done);
                break;
            case PUPNP_HTTP_CLIENT_STATE_COMPLETE:
                finish(r, PUPNP_HTTP_CLIENT_RESULT_OK);
                return;
            default:  // reconnecting: the task waits for the new connection
                return;
        }
        if (!ok) {
            finish(r, PUPNP_HTTP_CLIENT_RESULT_FAILED);
            return;
        }
        // The part is incomplete. What was parsed stays in the record, and the next READ turn
        // resumes in the same state.
        if (!done) return;
    }
}

}  // namespace

// Builds the record without connecting. The method, URL, headers and body are copied into it, so
// the caller's buffers need not outlive the call. Returns null for a null method or URL, a method
// that is too long, or a null body with a length other than 0.
pupnp_http_client *pupnp_http_client_create(pupnp *handle, pupnp_http_client_callback callback,
                                            void *argument, const char *method, const char *url,
                                            const pu_str_array *headers, const void *body,
                                            uint32_t body_length) {
    pupnp_impl *state = pupnp_get_impl(handle);
    if (state == nullptr || method == nullptr || url == nullptr ||
        pu_str_len(method) > PUPNP_HTTP_CLIENT_METHOD_MAX || (body == nullptr && body_length))
        return nullptr;
    // Requests run on the task thread, which must not wait for a name server: a host name
    // (which no UPnP peer needs; locations and callbacks carry addresses) is refused.
    if (!names_literal_address(url)) {
        pu_log_wv(kTag, "request to a host name refused: %s", url);
        return nullptr;
    }
    auto *r = static_cast<pupnp_http_client *>(pu_alloc_zero(sizeof(pupnp_http_client)));
    if (r == nullptr) return nullptr;
    r->state = state;
    r->callback = callback;
    r->argument = argument;
    // The REMOVE turn and the failure path of pupnp_http_client_request release the record through
    // this pointer, so its value decides how the record is disposed of.
    r->release = pupnp_http_client_free;
    // The zeroed record would hold descriptor 0 here, a valid number that pupnp_http_client_free
    // would then close.
    r->task_socket = PU_SOCKET_INVALID;
    pu_str_copy(r->method, method);
    pu_str_array_init(&r->headers);
    pu_str_array_init(&r->response_headers);
    pu_uchar_array_init(&r->body);
    pu_uchar_array_init(&r->request_body);
    pu_uchar_array_init(&r->scratch);
    pu_uchar_array_init(&r->output);
    // Up to this point the record holds only empty arrays, so a failure frees just the record.
    // After it the client is set up, and later failures go through pupnp_http_client_free.
    if (!pu_http_client_init(&r->client, PUPNP_HTTP_CLIENT_RECEIVE_SIZE,
                             PUPNP_HTTP_CLIENT_SEND_SIZE)) {
        pu_alloc_free(r);
        return nullptr;
    }
    bool ok = pu_str_clone(url, &r->url) &&
              (headers == nullptr || pu_str_array_copy(&r->headers, headers)) &&
              (body_length == 0 || pu_uchar_array_copyn(&r->request_body, body, body_length)) &&
              pu_http_client_set_uri(&r->client, url);
    if (!ok) {
        pupnp_http_client_free(r);
        return nullptr;
    }
    return r;
}

// Closes the task's duplicate as well as the client's own socket, since the connection stays open
// while either descriptor refers to it. Once the task is registered, this may run only from the
// REMOVE turn.
void pupnp_http_client_free(pupnp_http_client *request) {
    if (request == nullptr) return;
    pu_http_client_free(&request->client);
    if (request->task_socket != PU_SOCKET_INVALID) close(request->task_socket);
    pu_alloc_free(request->url);
    pu_str_array_free(&request->headers);
    pu_str_array_free(&request->response_headers);
    pu_array_free(&request->body);
    pu_array_free(&request->request_body);
    pu_array_free(&request->scratch);
    pu_array_free(&request->output);
    pu_alloc_free(request);
}

// Connects, then hands the record to a new task. On false no task exists, the callback has not
// been called and the caller still owns the record; on true the caller must not use the record any
// more.
pu_bool pupnp_http_client_issue(pupnp_http_client *request, int32_t timeout, pu_bool cancelable,
                                int32_t *id) {
    pupnp_http_client *r = request;
    if (r == nullptr) return false;
    r->deadline = 0;
    // A negative timeout leaves the deadline at 0, meaning none. Otherwise it is an absolute time
    // on the monotonic clock that covers the whole exchange, redirects and resends included.
    if (timeout >= 0) {
        pu_time_monotonic_msec(&r->deadline);
        r->deadline += static_cast<uint64_t>(timeout);
    }
    // The connect comes before the registration because the task needs task_socket, which
    // start_connect creates. The task waits for WRITE because a socket becomes writable when its
    // connect completes.
    if (!start_connect(r)) return false;
    int32_t task_id = 0;
    if (!pupnp_nettaskmgr_register_net_task(nettaskmgr_of(r), PU_NET_TASK_WRITE, r->deadline,
                                            r->task_socket, pupnp_http_client_handler, r,
                                            cancelable, &task_id)) {
        return false;
    }
    // From here on the request belongs to its task, which may already be running.
    if (id != nullptr) *id = task_id;
    return true;
}

// The other request functions end up here. False means that the request was not started and the
// callback will not be called; true means that the outcome arrives through the callback, on the
// task's turn.
pu_bool pupnp_http_client_request(pupnp *handle, const char *method, const char *url,
                                  const char *proxy_host, uint16_t proxy_port,
                                  const pu_str_array *headers, const void *body,
                                  uint32_t body_length, int32_t timeout,
                                  pupnp_http_client_callback callback, void *argument,
                                  int32_t *id) {
    if (!pupnp_is_running(handle)) return false;
    // The proxy is what gets connected to when one is given, so its host has to be a literal
    // address too. The URL's host is checked separately in pupnp_http_client_create, with or
    // without a proxy.
    if (proxy_host != nullptr && !is_literal_address(proxy_host)) {
        pu_log_wv(kTag, "proxy given by host name refused: %s", proxy_host);
        return false;
    }
    pupnp_http_client *r = pupnp_http_client_create(handle, callback, argument, method, url,
                                                    headers, body, body_length);
    if (r == nullptr) return false;
    if ((proxy_host != nullptr && !pu_http_client_set_proxy(&r->client, proxy_host, proxy_port)) ||
        !pupnp_http_client_issue(r, timeout, true, id)) {
        r->release(r);
        return false;
    }
    return true;
}

pu_bool pupnp_http_client_get(pupnp *handle, const char *url, const char *proxy_host,
                              uint16_t proxy_port, const pu_str_array *headers, int32_t timeout,
                              pupnp_http_client_callback callback, void *argument, int32_t *id) {
    return pupnp_http_client_request(handle, pu_http_method_get(), url, proxy_host, proxy_port,
                                     headers, nullptr, 0, timeout, callback, argument, id);
}

// The caller supplies the SOAPACTION line in headers. Without it the request is treated as a plain
// POST: a 405 is not retried as M-POST and the redirect rule for SOAP does not apply.
pu_bool pupnp_http_client_soap(pupnp *handle, const char *url, const char *proxy_host,
                               uint16_t proxy_port, const pu_str_array *headers, const void *body,
                               uint32_t body_length, int32_t timeout,
                               pupnp_http_client_callback callback, void *argument, int32_t *id) {
    return pupnp_http_client_request(handle, pu_http_method_post(), url, proxy_host, proxy_port,
                                     headers, body, body_length, timeout, callback, argument, id);
}

pu_bool pupnp_http_client_handler(pu_net_task *task) {
    auto *r = static_cast<pupnp_http_client *>(task->argument);
    // The id is taken from the task on each turn, because pupnp_http_client_issue does not touch
    // the record after registering it. pupnp_http_client_change_net_task_state and the callback's
    // info depend on it.
    r->task_id = task->id;
    switch (task->kind) {
        case PU_NET_TASK_TIMED_OUT:
            pu_log_wv(kTag, "timeout: %s", r->url);
            finish(r, timeout_result(r->request_state));
            return true;
        case PU_NET_TASK_CANCEL:
            finish(r, PUPNP_HTTP_CLIENT_RESULT_CANCELED);
            return true;
        case PU_NET_TASK_REMOVE:
            // After finish the callback has already been called and this does nothing. If the task
            // is removed for another reason, this is where the caller learns of it, as a
            // cancellation.
            pupnp_http_client_callback_response_handler(r, PUPNP_HTTP_CLIENT_RESULT_CANCELED);
            r->release(r);
            return true;
        case PU_NET_TASK_WRITE:
            // WRITE turns serve two purposes: in the writing state they continue a partly sent
            // request, otherwise they report how the connect ended. An error while writing fails
            // the request, with no attempt at another address.
            if (r->request_state == PUPNP_HTTP_CLIENT_STATE_WRITING) {
                if ((task->status & PU_POLL_STATUS_ERROR) != 0 ||
                    (task->status & PU_POLL_STATUS_WRITABLE) == 0 ||
                    !pupnp_http_client_handler_write_pending(r)) {
                    finish(r, PUPNP_HTTP_CLIENT_RESULT_FAILED);
                }
                return true;
            }
            if (task->status & PU_POLL_STATUS_ERROR) {
                // This address refused; the next one of the host, when there is one.
                if (start_connect(r) &&
                    pupnp_http_client_change_net_task_state(r, PU_NET_TASK_WRITE, r->deadline,
                                                            pupnp_http_client_handler, r)) {
                    return true;
                }
                finish(r, PUPNP_HTTP_CLIENT_RESULT_CONNECT_FAILED);
                return true;
            }
            if (!(task->status & PU_POLL_STATUS_WRITABLE)) {
                finish(r, PUPNP_HTTP_CLIENT_RESULT_FAILED);
                return true;
            }
            pu_http_client_connect_nonblock_completed(&r->client);
            r->connected = 1;
            // sent is still 0 only before the first request goes out, so this is set by the
            // address that finally accepted the connection and stays the same for later redirects.
            if (r->sent == 0) r->to_box = pu_http_client_is_request_to_box(&r->client);
            if (!pupnp_http_client_handler_write(r)) finish(r, PUPNP_HTTP_CLIENT_RESULT_FAILED);
            return true;
        case PU_NET_TASK_READ:
            if (!r->connected) {
                pu_log_w(
                    kTag,
                    "a read is ready on a connection that is not connected yet; it is ignored");
                return true;
            }
            read_response(r, task);
            return true;
        default:
            finish(r, PUPNP_HTTP_CLIENT_RESULT_FAILED);
            return true;
    }
}

// Formats the whole request, head and body, into output and starts sending at once, since the
// socket has just been reported writable. It is formatted again for each connection because the
// method, URI, headers or body may have changed.
pu_bool pupnp_http_client_handler_write(pupnp_http_client *request) {
    pupnp_http_client *r = request;
    r->request_state = PUPNP_HTTP_CLIENT_STATE_WRITING;
    uint32_t length = r->request_body.used;
    // Counted before anything is sent, so the redirect limit and the handler's test for the first
    // request see this request as used even if the write fails.
    ++r->sent;
    clear_output(r);
    if (!pu_http_client_format_header(&r->client, r->method, length, true, &r->headers,
                                      &r->output) ||
        (length > 0 && !pu_array_catn(&r->output, r->request_body.data, length))) {
        return false;
    }
    r->write_deadline = write_deadline_from_now(r);
    return pupnp_http_client_handler_write_pending(r);
}

// Sends from output_sent until everything is gone or the socket takes no more. If 3000 bytes are
// waiting and 2000 are taken, output_sent becomes 2000 and the next WRITE turn continues from
// there. False makes the handler fail the request.
pu_bool pupnp_http_client_handler_write_pending(pupnp_http_client *request) {
    pupnp_http_client *r = request;
    pu_socket socket = pu_http_client_get_socket(&r->client);
    bool progress = false;
    while (r->output_sent < r->output.used) {
        size_t sent = 0;
        const uint8_t *data = static_cast<const uint8_t *>(r->output.data) + r->output_sent;
        if (!pu_socket_send(socket, data, r->output.used - r->output_sent, &sent)) {
            // Would-block is the normal way for a full socket buffer to show; any other error ends
            // the request.
            if (pu_socket_get_last_error() != PU_SOCKET_ERROR_WOULD_BLOCK) return false;
            break;
        }
        if (sent == 0) break;
        r->output_sent += static_cast<uint32_t>(sent);
        progress = true;
    }
    if (r->output_sent < r->output.used) {
        // The deadline moves only when bytes were taken, so a peer that accepts nothing runs into
        // the stall limit however often the task wakes.
        if (progress) r->write_deadline = write_deadline_from_now(r);
        return pupnp_http_client_change_net_task_state(r, PU_NET_TASK_WRITE, r->write_deadline,
                                                       pupnp_http_client_handler, r);
    }
    clear_output(r);
    // Reading goes back to the request's own deadline; the stall limit applies to output only.
    if (!pupnp_http_client_change_net_task_state(r, PU_NET_TASK_READ, r->deadline,
                                                 pupnp_http_client_handler, r)) {
        return false;
    }
    r->request_state = PUPNP_HTTP_CLIENT_STATE_STATUS_LINE;
    return true;
}

pu_bool pupnp_http_client_handler_read_status_line(pupnp_http_client *request, pu_bool *done) {
    pupnp_http_client *r = request;
    if (!pu_http_client_read_status_line_nonblock(&r->client, r->status, done)) return false;
    if (*done) {
        // Header lines and partial parsing data of an earlier response, such as a 100 or a
        // followed redirect, are dropped here so that they do not mix with the new response's
        // headers.
        pu_str_array_truncate(&r->response_headers);
        pu_array_truncate(&r->scratch);
        r->request_state = PUPNP_HTTP_CLIENT_STATE_HEADER;
    }
    return true;
}

// Reads header lines and, once the block is complete, decides what the response means: an interim
// answer, a resend as M-POST, a redirect or the final answer. Returning false fails the request.
pu_bool pupnp_http_client_handler_read_header(pupnp_http_client *request, pu_bool *done) {
    pupnp_http_client *r = request;
    if (!pu_http_client_read_header_nonblock(&r->client, &r->response_headers, &r->scratch, done))
        return false;
    if (!*done) return true;
    if (pu_http_status_is_informational(r->status)) {
        // The real response follows on the same connection. done stays true, so the loop in
        // read_response goes on to the next status line, which may already be buffered.
        r->request_state = PUPNP_HTTP_CLIENT_STATE_STATUS_LINE;
        return true;
    }
    // The body of the 405 is not read, because the resend uses a new connection. When the limit is
    // used up, or the request is not a SOAP POST, the 405 is passed to the caller as the answer.
    if (pu_str_diff(r->status, pu_http_status_method_not_allowed()) == 0 && is_soap_post(r) &&
        r->sent <= r->client.max_redirects) {
        if (!pu_http_header_set_soap_man(&r->headers)) return false;
        pu_str_copy(r->method, pu_http_method_m_post());
        return pupnp_http_client_reconnect(r);
    }
    // 304 is left out because it answers a conditional request and names no other location. Any
    // other redirect status without a Location fails the request.
    if (pu_http_status_is_redirection(r->status) &&
        pu_str_diff(r->status, pu_http_status_not_modified()) != 0) {
        const char *location =
            pu_http_header_get_value2(&r->response_headers, pu_http_header_location());
        if (location == nullptr) return false;
        if (may_follow(r, location)) {
            // Only a 303 changes the method. A plain POST answered with 307 keeps its method and
            // body, and pupnp_http_client_handler_write sends both again to the new location.
            if (pu_str_diff(r->status, pu_http_status_see_other()) == 0) become_get(r);
            // location points into response_headers, which stay untouched until the next status
            // line is read. r->url is not changed, so the callback still reports the URL the
            // caller asked for.
            if (!pu_http_client_set_uri(&r->client, location)) return false;
            r->client.refuse_local = !r->to_box;
            return pupnp_http_client_reconnect(r);
        }
        // Not followed: the redirect itself is the answer.
    }
    return begin_body(r);
}

// Reads pieces until the body ends or the socket has nothing more. done is set only at the end of
// the body, so a turn that runs dry leaves the state as it is and waits for more input.
pu_bool pupnp_http_client_handler_read_body(pupnp_http_client *request, pu_bool *done) {
    pupnp_http_client *r = request;
    *done = false;
    for (;;) {
        uint8_t piece[PUPNP_HTTP_CLIENT_BODY_READ_SIZE];
        uint32_t got = 0;
        pu_bool progress = false;
        if (!pu_http_client_read_body_nonblock(&r->client, piece, sizeof(piece), &got, &progress))
            return false;
        if (got > 0) {
            // Checked before appending, and added in 64 bits so that the sum cannot wrap. With a
            // maximum of 1000 and 900 bytes stored, a piece of 100 is kept and one of 101 fails
            // the request.
            if (static_cast<uint64_t>(r->body.used) + got > r->state->max_body_size) {
                pu_log_ev(kTag, "body size too big: %s", r->url);
                return false;
            }
            if (!pu_array_catn(&r->body, piece, got)) return false;
        }
        // Tested after the append, so the last piece is included in body_length.
        if (pu_http_client_is_response_body_eos(&r->client)) {
            r->body_length = r->body.used;
            r->request_state = PUPNP_HTTP_CLIENT_STATE_COMPLETE;
            *done = true;
            return true;
        }
        // Progress without bytes is possible, so the loop ends on missing progress and not on got
        // being 0.
        if (!progress) return true;
    }
}

// Starts the next connection under the same task and with the unchanged deadline, so redirects and
// resends do not give the request more time.
pu_bool pupnp_http_client_reconnect(pupnp_http_client *request) {
    return start_connect(request) &&
           pupnp_http_client_change_net_task_state(request, PU_NET_TASK_WRITE, request->deadline,
                                                   pupnp_http_client_handler, request);
}

void pupnp_http_client_callback_response_handler(pupnp_http_client *request, int32_t result) {
    pupnp_http_client *r = request;
    if (r->callback_called) return;
    // Set before the call, so that nothing reached from within the callback, and no later REMOVE
    // turn, can report a second outcome.
    r->callback_called = 1;
    if (r->callback == nullptr) return;
    pupnp_http_client_response_info info = {};
    info.id = r->task_id;
    info.method = r->method;
    info.url = r->url;
    info.result = result;
    // OK means that a complete response was received, whatever its status; a 404 or 500 arrives
    // here too. For other results the status, headers and body stay null. The pointers lead into
    // the record, so a callback must copy what it wants to keep.
    if (result == PUPNP_HTTP_CLIENT_RESULT_OK) {
        info.status = r->status;
        info.headers = &r->response_headers;
        info.body = static_cast<const uint8_t *>(r->body.data);
        info.body_length = r->body_length;
    }
    r->callback(&info, r->argument);
}

// Sets what the task waits for next, and until when. It finds the task by task_id, so it works
// only once the handler has run for this request.
pu_bool pupnp_http_client_change_net_task_state(pupnp_http_client *request, uint32_t kind,
                                                uint64_t deadline, pu_net_task_callback callback,
                                                void *argument) {
    return pupnp_nettaskmgr_modify_net_task(nettaskmgr_of(request), kind, deadline,
                                            request->task_id, callback, argument);
}

// This and the other forms without a "2" in their name pass no proxy, so the connection goes to
// the URL's own address.
pu_bool pupnp_http_request(pupnp *handle, const char *method, const char *url,
                           const pu_str_array *headers, const void *body, uint32_t body_length,
                           int32_t timeout, pupnp_http_client_callback callback, void *argument,
                           int32_t *id) {
    return pupnp_http_client_request(handle, method, url, nullptr, 0, headers, body, body_length,
                                     timeout, callback, argument, id);
}

pu_bool pupnp_http_request2(pupnp *handle, const char *method, const char *url,
                            const char *proxy_host, uint16_t proxy_port,
                            const pu_str_array *headers, const void *body, uint32_t body_length,
                            int32_t timeout, pupnp_http_client_callback callback, void *argument,
                            int32_t *id) {
    return pupnp_http_client_request(handle, method, url, proxy_host, proxy_port, headers, body,
                                     body_length, timeout, callback, argument, id);
}

pu_bool pupnp_http_get(pupnp *handle, const char *url, const pu_str_array *headers, int32_t timeout,
                       pupnp_http_client_callback callback, void *argument, int32_t *id) {
    return pupnp_http_client_get(handle, url, nullptr, 0, headers, timeout, callback, argument, id);
}

pu_bool pupnp_http_get2(pupnp *handle, const char *url, const char *proxy_host, uint16_t proxy_port,
                        const pu_str_array *headers, int32_t timeout,
                        pupnp_http_client_callback callback, void *argument, int32_t *id) {
    return pupnp_http_client_get(handle, url, proxy_host, proxy_port, headers, timeout, callback,
                                 argument, id);
}

pu_bool pupnp_http_soap(pupnp *handle, const char *url, const pu_str_array *headers,
                        const void *body, uint32_t body_length, int32_t timeout,
                        pupnp_http_client_callback callback, void *argument, int32_t *id) {
    return pupnp_http_client_soap(handle, url, nullptr, 0, headers, body, body_length, timeout,
                                  callback, argument, id);
}

pu_bool pupnp_http_soap2(pupnp *handle, const char *url, const char *proxy_host,
                         uint16_t proxy_port, const pu_str_array *headers, const void *body,
                         uint32_t body_length, int32_t timeout, pupnp_http_client_callback callback,
                         void *argument, int32_t *id) {
    return pupnp_http_client_soap(handle, url, proxy_host, proxy_port, headers, body, body_length,
                                  timeout, callback, argument, id);
}
