// The stack's asynchronous HTTP client: one request driven through the stack's socket-task
// loop without ever blocking the task thread on the network (connect, write the request, read
// the status line, the headers and the body as bytes arrive), and its outcome reported once to
// a callback on the task thread. It is built on the non-blocking steps of pu_http_client.
//
// The request (head and body) leaves through a pending output: what the socket takes now is
// sent, the rest waits for the socket to become writable again, so a peer that reads slowly
// never holds the task thread.
//
// Interim (1xx) responses are skipped. A 405 to a POST that carries SOAPACTION is sent again as
// M-POST with the SOAP extension headers, and redirects are followed to their Location, both
// with the request's own body, which is kept until the request ends; a 303 is followed as a GET
// without the body, as the synchronous client does. Redirects follow the rule of the
// synchronous client (never onto loopback or the box's own addresses unless the request went
// there) and two more: the Location must name a literal address (UPnP peers use them; a host
// name would need a name lookup on the task thread), and a SOAP request's body never goes to a
// redirect target (only a 303 of one is followed, as a GET). A redirect that is not followed
// (these rules, or the client's redirect limit) is reported as the response it is. Response
// bodies are bounded by the stack's maximum HTTP body size.
//
// A request belongs to its socket task from the moment it is issued: the task's removal is the
// only place where an issued request is released, and the callback is told exactly once, with
// the result 10 when the request is cancelled (pupnp_http_cancel of pupnp.h) or removed before it
// ended. Requests may be created and issued from any thread; everything after runs on the task
// thread.
#pragma once

#include "util/http/pu_http_client.h"
#include "util/net/pu_net.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;
typedef struct pupnp_impl pupnp_impl;
typedef struct pupnp_http_client pupnp_http_client;

// Buffers of the underlying client, in bytes.
#define PUPNP_HTTP_CLIENT_RECEIVE_SIZE 1024u
#define PUPNP_HTTP_CLIENT_SEND_SIZE 1024
// Writing the request may stall this long without progress.
#define PUPNP_HTTP_CLIENT_WRITE_TIMEOUT_MSEC 5000
// Body bytes read per read, and the room reserved for a body of unknown length.
#define PUPNP_HTTP_CLIENT_BODY_READ_SIZE 512u
#define PUPNP_HTTP_CLIENT_BODY_RESERVE 4000u
// A method has at most this many characters.
#define PUPNP_HTTP_CLIENT_METHOD_MAX 15u

// Request states.
enum {
    PUPNP_HTTP_CLIENT_STATE_CONNECTING = 2,
    PUPNP_HTTP_CLIENT_STATE_WRITING = 3,
    PUPNP_HTTP_CLIENT_STATE_STATUS_LINE = 4,
    PUPNP_HTTP_CLIENT_STATE_HEADER = 5,
    PUPNP_HTTP_CLIENT_STATE_BODY = 6,
    PUPNP_HTTP_CLIENT_STATE_COMPLETE = 7,
};

// Results given to the callback.
enum {
    PUPNP_HTTP_CLIENT_RESULT_OK = 0,  // a complete response, whatever its status
    PUPNP_HTTP_CLIENT_RESULT_FAILED = 1,
    PUPNP_HTTP_CLIENT_RESULT_CONNECT_FAILED = 3,
    PUPNP_HTTP_CLIENT_RESULT_CONNECT_TIMED_OUT = 4,
    PUPNP_HTTP_CLIENT_RESULT_READ_TIMED_OUT = 8,
    PUPNP_HTTP_CLIENT_RESULT_WRITE_TIMED_OUT = 9,
    PUPNP_HTTP_CLIENT_RESULT_CANCELED = 10,
};

// What the callback is told. Everything belongs to the request and is valid only during the
// callback; status, headers and body are set for the result 0 only.
typedef struct pupnp_http_client_response_info {
    int32_t id;  // the request's socket-task id
    const char *method;
    const char *url;
    int32_t result;  // PUPNP_HTTP_CLIENT_RESULT_*
    const char *status;
    const pu_str_array *headers;
    const uint8_t *body;
    uint32_t body_length;
} pupnp_http_client_response_info;

typedef void (*pupnp_http_client_callback)(const pupnp_http_client_response_info *info,
                                           void *argument);
// Frees a request; called once, when its socket task is removed.
typedef void (*pupnp_http_client_release)(pupnp_http_client *request);

struct pupnp_http_client {
    pupnp_impl *state;
    pu_http_client client;
    pupnp_http_client_callback callback;
    void *argument;
    pupnp_http_client_release release;
    uint32_t request_state;  // PUPNP_HTTP_CLIENT_STATE_*
    char method[PUPNP_HTTP_CLIENT_METHOD_MAX + 1];
    char *url;
    pu_str_array headers;  // the request's own lines; M-POST rewrites them
    char status[PU_HTTP_CLIENT_STATUS_SIZE];
    pu_str_array response_headers;
    pu_uchar_array body;  // the response body
    uint32_t body_length;
    uint8_t callback_called;
    uint8_t connected;
    pu_uchar_array request_body;  // kept for a resend as M-POST or to a redirect target
    pu_uchar_array scratch;       // header line scratch
    // The descriptor the socket task watches: a duplicate of the client's connection that
    // keeps its number across reconnects, since the task loop keys its tasks by descriptor.
    pu_socket task_socket;
    int32_t task_id;
    uint64_t deadline;  // of the whole request; 0: none
    uint32_t sent;      // times the request was written
    uint8_t to_box;     // the first connection went to the box itself
    // The request as written (head and body) while the socket has not taken all of it.
    pu_uchar_array output;
    uint32_t output_sent;     // bytes of output already sent
    uint64_t write_deadline;  // while writing: the earlier of the stall limit and deadline
};

// Allocates a request with copies of method (fewer than 16 characters), URL, header lines and
// body; NULL on failure.
pupnp_http_client *pupnp_http_client_create(pupnp *handle, pupnp_http_client_callback callback,
                                            void *argument, const char *method, const char *url,
                                            const pu_str_array *headers, const void *body,
                                            uint32_t body_length);
// The default release: frees everything of the request.
void pupnp_http_client_free(pupnp_http_client *request);
// Starts the connect and registers the socket task (deadline now plus timeout; none when
// negative); the request then belongs to the task. False leaves the request to the caller.
pu_bool pupnp_http_client_issue(pupnp_http_client *request, int32_t timeout, pu_bool cancelable,
                                int32_t *id);
// Creates and issues a cancelable request; false when the stack is not running or anything
// fails (the request is then released, and the callback never called).
pu_bool pupnp_http_client_request(pupnp *handle, const char *method, const char *url,
                                  const char *proxy_host, uint16_t proxy_port,
                                  const pu_str_array *headers, const void *body,
                                  uint32_t body_length, int32_t timeout,
                                  pupnp_http_client_callback callback, void *argument, int32_t *id);
pu_bool pupnp_http_client_get(pupnp *handle, const char *url, const char *proxy_host,
                              uint16_t proxy_port, const pu_str_array *headers, int32_t timeout,
                              pupnp_http_client_callback callback, void *argument, int32_t *id);
pu_bool pupnp_http_client_soap(pupnp *handle, const char *url, const char *proxy_host,
                               uint16_t proxy_port, const pu_str_array *headers, const void *body,
                               uint32_t body_length, int32_t timeout,
                               pupnp_http_client_callback callback, void *argument, int32_t *id);

// The socket-task callback of a request (the task's argument is the request).
pu_bool pupnp_http_client_handler(pu_net_task *task);
// Steps of the handler, for requests with handlers of their own (the control point's GENA).
// Each returns false on failure; the reading steps set *done when the step is complete.
// Writing starts the request's output (state 3) and sends what the socket takes; the task then
// waits for writing (kind write, until write_deadline) while output is left, and for reading
// (state 4) once all of it has gone. pupnp_http_client_handler_write_pending goes on when the
// socket is writable again.
pu_bool pupnp_http_client_handler_write(pupnp_http_client *request);
pu_bool pupnp_http_client_handler_write_pending(pupnp_http_client *request);
pu_bool pupnp_http_client_handler_read_status_line(pupnp_http_client *request, pu_bool *done);
pu_bool pupnp_http_client_handler_read_header(pupnp_http_client *request, pu_bool *done);
pu_bool pupnp_http_client_handler_read_body(pupnp_http_client *request, pu_bool *done);
pu_bool pupnp_http_client_reconnect(pupnp_http_client *request);
// Tells the callback once (later calls do nothing); the response fields only for result 0.
void pupnp_http_client_callback_response_handler(pupnp_http_client *request, int32_t result);
// Changes the request's socket task to a new kind with its deadline, callback and argument.
pu_bool pupnp_http_client_change_net_task_state(pupnp_http_client *request, uint32_t kind,
                                                uint64_t deadline, pu_net_task_callback callback,
                                                void *argument);

// Stack-level forms; the forms ending in 2 take a proxy.
pu_bool pupnp_http_request(pupnp *handle, const char *method, const char *url,
                           const pu_str_array *headers, const void *body, uint32_t body_length,
                           int32_t timeout, pupnp_http_client_callback callback, void *argument,
                           int32_t *id);
pu_bool pupnp_http_request2(pupnp *handle, const char *method, const char *url,
                            const char *proxy_host, uint16_t proxy_port,
                            const pu_str_array *headers, const void *body, uint32_t body_length,
                            int32_t timeout, pupnp_http_client_callback callback, void *argument,
                            int32_t *id);
pu_bool pupnp_http_get(pupnp *handle, const char *url, const pu_str_array *headers, int32_t timeout,
                       pupnp_http_client_callback callback, void *argument, int32_t *id);
pu_bool pupnp_http_get2(pupnp *handle, const char *url, const char *proxy_host, uint16_t proxy_port,
                        const pu_str_array *headers, int32_t timeout,
                        pupnp_http_client_callback callback, void *argument, int32_t *id);
pu_bool pupnp_http_soap(pupnp *handle, const char *url, const pu_str_array *headers,
                        const void *body, uint32_t body_length, int32_t timeout,
                        pupnp_http_client_callback callback, void *argument, int32_t *id);
pu_bool pupnp_http_soap2(pupnp *handle, const char *url, const char *proxy_host,
                         uint16_t proxy_port, const pu_str_array *headers, const void *body,
                         uint32_t body_length, int32_t timeout, pupnp_http_client_callback callback,
                         void *argument, int32_t *id);
