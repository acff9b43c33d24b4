// One accepted connection of the stack's HTTP server and the non-blocking machine that serves it
// on the task thread: read the request line, the header block and the body as bytes arrive,
// route the request to a service (SOAP control, GENA, a plain HTTP service, or the control
// point's NOTIFY), answer errors, and keep the connection for the next request or close it.
//
// Nothing here ever waits on a socket. The connection's output buffer hands what it flushes to
// the socket without waiting; what the socket does not take at once is kept on the connection
// and sent as the socket drains, with its own deadline, before the next request is read. Only
// a connection handed to another thread (asynchronous mode) writes with waiting, on that
// thread. Every wait for the peer is bounded: 10 seconds for a request's bytes (counted from
// the connection's acceptance or the end of the previous response), 5 seconds of stalled
// output, 2 seconds of dropping input after the last response.
//
// Connections are bounded in all and per peer address; when descriptors run out, the oldest idle
// connection is closed, or one waiting connection accepted and closed at once through a spare
// descriptor, so the listening socket never stays ready unserved.
//
// Request heads are bounded in lines and bytes (431); bodies by the stack's maximum (413,
// before any body byte is read when the length is announced). A connection whose request body
// was not read to its end is closed after the response, since its rest must never be read as
// a request.
#pragma once

#include "upnp/pupnp_http.h"
#include "util/http/pu_http_server.h"
#include "util/net/pu_net.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

// Read states of a request.
enum {
    PUPNP_HTTP_SERVER_READ_REQUEST_LINE = 1,
    PUPNP_HTTP_SERVER_READ_HEADER = 2,
    PUPNP_HTTP_SERVER_READ_BODY = 3,
    PUPNP_HTTP_SERVER_READ_DISPATCH = 4,
};

// What the connection's socket task waits for.
enum {
    PUPNP_HTTP_SERVER_PHASE_REQUEST = 0,  // the request's bytes
    PUPNP_HTTP_SERVER_PHASE_WRITE = 1,    // the socket to take kept output
    PUPNP_HTTP_SERVER_PHASE_LINGER = 2,   // the peer's end of input, dropping what comes
};

// Called when the connection is finished; the default frees it, closing its socket.
typedef void (*pupnp_http_server_completion)(pupnp_http_server *connection);

struct pupnp_http_server {
    pu_http_server server;
    pupnp_http *http;
    pupnp_http_server_completion completion;
    uint32_t read_state;        // PUPNP_HTTP_SERVER_READ_*
    pu_uchar_array body;        // the request body, followed by a NUL that is not counted
    uint8_t need_more;          // the input must be refilled before the next parse step
    uint8_t async;              // handed to another thread until its completion
    uint8_t continue_response;  // a service keeps driving the connection
    uint8_t self_body;          // the service reads the request body itself
    uint8_t phase;              // PUPNP_HTTP_SERVER_PHASE_*
    uint8_t keep_after_write;   // read the next request once the kept output is out
    uint8_t output_failed;      // a write to the socket failed: the connection can only end
    int32_t task_id;            // the connection's socket task
    pu_uchar_array pending;     // output the socket has not taken yet
    uint32_t pending_sent;      // bytes of pending already sent
    uint8_t registered;         // in the part's connection list (under the part's mutex)
    uint8_t dropping;           // closed to make room; its removal is under way
    uint8_t refusing;           // accepted over a cap only to be answered 503 and closed
};

pupnp_http_server *pupnp_http_server_create(pupnp_http *part);
// Frees the connection and closes its socket.
void pupnp_http_server_free(pupnp_http_server *connection);
// Prepares for the next request on the same connection.
void pupnp_http_server_reset(pupnp_http_server *connection);
// Socket-task callbacks: of the listening sockets and of every connection.
pu_bool pupnp_http_server_accept_handler(pu_net_task *task);
pu_bool pupnp_http_server_request_handler(pu_net_task *task);
// An error response (the Server value, no keep-alive unless persistent) written with the
// stack's scratch header list; task thread only.
pu_bool pupnp_http_server_write_error_response(pupnp_http_server *connection, const char *status,
                                               const char *reason, const char *server,
                                               pu_bool persistent);
void pupnp_http_server_set_async_mode(pupnp_http_server *connection);
void pupnp_http_server_continue_response(pupnp_http_server *connection);
// Receives a NOTIFY for the control point and answers it (200, or 400 or 412 with false); the
// connection closes afterwards.
pu_bool pupnp_http_server_cp_gena(pupnp_http_server *connection);
