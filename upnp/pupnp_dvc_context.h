// The request context: how a service answers the request that the stack's HTTP server handed it.
// The context names the stack and the connection; the response writers below write on that
// connection, and three modes decide what happens after the service's handler returns:
//
// - synchronous (the default): the handler has written the whole response; the connection then
//   serves the client's next request or closes, as its persistence says;
// - asynchronous (pupnp_dvc_context_set_async_mode): another thread writes the response and
//   then calls pupnp_dvc_context_async_task_completed; the stack closes the connection after
//   that on its task thread. A handler that set this mode owns the request until that call,
//   whatever it returns: returning false only says that the answer is an error, and a handler
//   that cannot start its thread after all calls the completion itself. A request that is
//   never completed, or whose completion the stopping stack refuses, keeps its connection
//   until the stack is freed, which frees it then;
// - streaming (pupnp_dvc_service_http_set_response_handler): the response is written in pieces
//   on the task thread whenever the socket can take more.
//
// Writers used on the task thread never wait for the socket: what it does not take at once is
// kept and sent as it drains. On the thread of an asynchronous request they wait, within the
// connection's write time-out. File sends go through pupnp_dvc_service_send_file*, which keep
// the order of the output kept before them.
//
// The request records point into the connection and are valid until the request ends.
#pragma once

#include "upnp/pupnp_dvc_service.h"
#include "upnp/pupnp_parts.h"
#include "util/http/pu_http_server.h"
#include "util/net/pu_net.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;

// Modes of pupnp_dvc_context_set_persistent_connection; each closes the connection after the
// response. Services use 2 when answering an error and 3 for descriptions and documents.
enum {
    PUPNP_DVC_CONTEXT_CLOSE = 1,
    PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR = 2,
    PUPNP_DVC_CONTEXT_CLOSE_AFTER_DOCUMENT = 3,
};

struct pupnp_dvc_context {
    pupnp *handle;
    uint8_t async;
    pu_net_task task;  // the connection's socket task as it was at dispatch
    pupnp_http_server *connection;
    uint32_t request_id;
    uint8_t released;    // the loop has let go of the connection's socket (task thread only)
    uint8_t completing;  // a completion task owns the connection and will free it
};

pupnp_dvc_context *pupnp_dvc_context_create(void);
void pupnp_dvc_context_free(pupnp_dvc_context *context);
// Takes a new request id and fills the fields; task may be NULL.
pu_bool pupnp_dvc_context_set(pupnp_dvc_context *context, pupnp *handle,
                              pupnp_http_server *connection, const pu_net_task *task,
                              pu_bool async);
// The connection, for reading the body and headers and for writing directly.
pu_http_server *pupnp_dvc_context_get_http_server(pupnp_dvc_context *context);
pupnp *pupnp_dvc_context_get_pupnp(pupnp_dvc_context *context);
// Modes 1 to 3 clear the connection's keep-alive flag; other modes are refused.
pu_bool pupnp_dvc_context_set_persistent_connection(pupnp_dvc_context *context, int mode);
pu_bool pupnp_dvc_context_is_persistent_connection(pupnp_dvc_context *context);
// Hands the connection to another thread; request_id (may be NULL) gets the request's id.
// Call it on the task thread before the handler returns and before the other thread writes.
pu_bool pupnp_dvc_context_set_async_mode(pupnp_dvc_context *context, uint32_t *request_id);
// From any thread, once the response is written: flushes the output and lets the task thread
// finish the request (at most about a second later). The context must not be used afterwards.
pu_bool pupnp_dvc_context_async_task_completed(pupnp_dvc_context *context);
// The service keeps driving the connection after its handler returned.
void pupnp_dvc_context_continue_response(pupnp_dvc_context *context);

// Request records.
pupnp_dvc_service_http_request *pupnp_dvc_service_http_request_create(void);
void pupnp_dvc_service_http_request_free(pupnp_dvc_service_http_request *request);
pupnp_dvc_service_upnp_control_request *pupnp_dvc_service_upnp_control_request_create(void);
// Also releases the parsed SOAPACTION.
void pupnp_dvc_service_upnp_control_request_free(pupnp_dvc_service_upnp_control_request *request);
pupnp_dvc_service_upnp_accept_subscription_request *
pupnp_dvc_service_upnp_accept_subscription_request_create(void);
void pupnp_dvc_service_upnp_accept_subscription_request_free(
    pupnp_dvc_service_upnp_accept_subscription_request *request);
// Fill the HTTP fields from the connection.
pu_bool pupnp_dvc_service_http_request_set(pupnp_dvc_service_http_request *request,
                                           pupnp_http_server *connection);
// Also points service type and action name into the request's parsed SOAPACTION.
pu_bool pupnp_dvc_service_upnp_control_request_set(pupnp_dvc_service_upnp_control_request *request,
                                                   pupnp_http_server *connection);
pu_bool pupnp_dvc_service_upnp_accept_subscription_request_set(
    pupnp_dvc_service_upnp_accept_subscription_request *request, pupnp_http_server *connection);
pu_bool pupnp_dvc_service_common_request_set(pupnp_dvc_service_common_request *request,
                                             pupnp_http_server *connection, const char *local_mac,
                                             const char *remote_mac);

// Response writers.
// Server (the stack's value), Date (now) and, unless the connection is kept, "Connection:
// close".
pu_bool pupnp_dvc_service_set_common_response_header(pupnp_dvc_context *context,
                                                     pu_str_array *headers);
// The same, then an empty EXT and the XML content type.
pu_bool pupnp_dvc_service_set_common_soap_response_header(pupnp_dvc_context *context,
                                                          pu_str_array *headers);
pu_bool pupnp_dvc_service_write_status_line(pupnp_dvc_context *context, const char *status,
                                            const char *reason);
pu_bool pupnp_dvc_service_write_header(pupnp_dvc_context *context, const pu_str_array *headers);
pu_bool pupnp_dvc_service_write(pupnp_dvc_context *context, const void *data, uint32_t length);
pu_bool pupnp_dvc_service_write_chunk(pupnp_dvc_context *context, const void *data,
                                      uint32_t length);
pu_bool pupnp_dvc_service_write_chunk_eos(pupnp_dvc_context *context);
pu_bool pupnp_dvc_service_flush_output(pupnp_dvc_context *context);
// Part of an open file: the whole length (waiting for the socket) / what the socket takes now
// (true with *sent 0 when it takes nothing, also while earlier output is still kept).
pu_bool pupnp_dvc_service_send_file(pupnp_dvc_context *context, int fd, int64_t offset,
                                    int64_t length, int64_t *sent);
pu_bool pupnp_dvc_service_send_file_nonblock(pupnp_dvc_context *context, int fd, int64_t offset,
                                             int64_t length, int64_t *sent);
// Status line, headers, body and flush; stops at the first failure.
pu_bool pupnp_dvc_service_write_response(pupnp_dvc_context *context, const char *status,
                                         const char *reason, const pu_str_array *headers,
                                         const void *body, uint32_t length);
// An error response with the stack's Server value and the connection's persistence.
pu_bool pupnp_dvc_service_write_error_response(pupnp_dvc_context *context, const char *status,
                                               const char *reason, pu_str_array *headers);
pu_bool pupnp_dvc_service_write_error_response2(pupnp_dvc_context *context, const char *status,
                                                const char *reason);
// A UPnP fault: status 500, the common SOAP response headers, Content-Length and the fault
// body of the code and description (NULL: "Error"); headers and body are work space.
pu_bool pupnp_dvc_service_write_soap_fault(pupnp_dvc_context *context, const char *code,
                                           const char *description, pu_str_array *headers,
                                           pu_uchar_array *body);

// Streaming responses. step writes the next piece and sets *done after the last; false ends
// the response and closes the connection. end is called once when the response ends for any
// reason. Both run on the task thread with a context and request rebuilt from the connection.
typedef pu_bool (*pupnp_dvc_service_http_response_step)(pupnp_dvc_context *context,
                                                        pupnp_dvc_service_http_request *request,
                                                        void *argument, pu_bool *done);
typedef void (*pupnp_dvc_service_http_response_end)(pupnp_dvc_context *context,
                                                    pupnp_dvc_service_http_request *request,
                                                    void *argument);

typedef struct pupnp_dvc_service_http_response_handler {
    pupnp *handle;
    pu_net_task_callback connection_callback;
    void *connection_argument;
    pupnp_dvc_service_http_response_step step;
    void *argument;
    pupnp_dvc_service_http_response_end end;
    int32_t timeout;  // milliseconds of the socket not taking more; negative: none
} pupnp_dvc_service_http_response_handler;

// Called by an HTTP service's handler, which then returns true. NULL on failure (nothing
// changed).
pupnp_dvc_service_http_response_handler *pupnp_dvc_service_http_set_response_handler(
    pupnp_dvc_context *context, int32_t timeout, pupnp_dvc_service_http_response_step step,
    pupnp_dvc_service_http_response_end end, void *argument);

// The request-dispatch table that the service manager and the service adapter use.
const pupnp_dvc_request_ops *pupnp_dvc_context_get_request_ops(void);
