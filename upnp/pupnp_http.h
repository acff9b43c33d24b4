// The HTTP part of a stack: one TCP port, listened on over IPv4, IPv6 or both, that serves
// everything the devices and the control point receive (descriptions and documents, SOAP
// control, GENA requests for the devices' services, GENA NOTIFY for the control point's
// subscriptions, the plain HTTP services of other modules). Connections are served on the task
// thread by the non-blocking machine of pupnp_http_server.h; this part owns the listening
// sockets, the Server header value, the access-control handlers and the request listeners.
//
// The part plugs into the stack object through the table of pupnp_parts.h; pupnp_http_install
// installs it together with the request-dispatch layer, once, before the first stack is made.
// Eventing sits on top of this part and is reached through two hooks installed the same way:
// the device side's SUBSCRIBE and UNSUBSCRIBE handler, and the control point's GENA state that
// receives NOTIFY. Without them those requests are answered 501 (device side) or refused 412
// (control point), and the control point's state is absent.
//
// The listening sockets bind the any-addresses unless pupnp_http_set_listen_address names
// others (tests listen on loopback only).
#pragma once

#include "upnp/pupnp_dvc_service.h"
#include "upnp/pupnp_parts.h"
#include "util/net/pu_ip.h"
#include "util/net/pu_netif.h"
#include "util/net/pu_socket.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;
typedef struct pupnp_impl pupnp_impl;
typedef struct pupnp_http pupnp_http;
typedef struct pupnp_dvc_service pupnp_dvc_service;

// Limits and time-outs of the stack's HTTP server.
#define PUPNP_HTTP_LISTEN_BACKLOG 100
// A request's first bytes, and the next request on a kept connection, must come within this.
#define PUPNP_HTTP_REQUEST_TIMEOUT_MSEC 10000
// Output may stall this long (renewed whenever the peer takes bytes).
#define PUPNP_HTTP_WRITE_TIMEOUT_MSEC 5000
// After the last response of a connection, the peer's remaining input is read and dropped for
// at most this long before the socket is closed, so that closing with unread input does not
// reset the connection under a response the peer has not read yet.
#define PUPNP_HTTP_LINGER_MSEC 2000
// Bytes of a request body read per read.
#define PUPNP_HTTP_BODY_READ_SIZE 512
// Connections accepted per readiness of a listening socket.
#define PUPNP_HTTP_ACCEPT_BURST 16
// Open connections in all and from one peer address (the box itself, on loopback, has only
// the total cap). A connection beyond either makes room by closing the oldest idle one
// (waiting for a request, or lingering after its last response), else the oldest one still
// reading its request head; without either the new connection is answered 503 with
// Retry-After at once and closed once its input is drained. At most
// PUPNP_HTTP_MAX_REFUSING_CONNECTIONS such answers are under way; beyond them a connection is
// closed unanswered. The per-peer cap keeps two addresses of one host from holding the server.
#define PUPNP_HTTP_MAX_CONNECTIONS 512
#define PUPNP_HTTP_MAX_CONNECTIONS_PER_PEER 32
#define PUPNP_HTTP_MAX_REFUSING_CONNECTIONS 64
#define PUPNP_HTTP_RETRY_AFTER_TEXT "1"
// Once this many connections are open, a new one has this long for its request head.
#define PUPNP_HTTP_BUSY_CONNECTIONS (PUPNP_HTTP_MAX_CONNECTIONS * 3 / 4)
#define PUPNP_HTTP_BUSY_REQUEST_TIMEOUT_MSEC 2000
// Running out of descriptors is logged at most once in this many milliseconds.
#define PUPNP_HTTP_EXHAUSTION_LOG_MSEC 60000
// A request holds at most this many header lines of at most this many bytes in all (431).
#define PUPNP_HTTP_MAX_HEADER_COUNT 100
#define PUPNP_HTTP_MAX_HEADER_BYTES 16384
// Too many header lines or header bytes; the phrase is given with it.
#define PUPNP_HTTP_STATUS_HEADER_TOO_LARGE "431"
#define PUPNP_HTTP_REASON_HEADER_TOO_LARGE "Request Header Fields Too Large"
// The remote MAC given for a peer whose MAC is not known. The text is one constant: compare a
// request's remote MAC with pupnp_http_is_unknown_mac, never by its characters, because a peer
// may really use this locally administered address.
#define PUPNP_HTTP_UNKNOWN_MAC "02:00:00:00:00:00"
// A service parameter: comma-separated methods whose request body the service reads itself.
#define PUPNP_HTTP_SELF_BODY_READING_METHODS "self_body_reading_methods"
// What follows the operating system's name and release in the Server header value.
#define PUPNP_HTTP_SERVER_PRODUCT " UPnP/1.0 Pemra/5.0"

// False refuses the request with 403.
typedef pu_bool (*pupnp_http_access_control_handler)(pupnp *handle,
                                                     pupnp_dvc_service_instance *instance,
                                                     pupnp_dvc_service_common_request *request,
                                                     void *argument);

// What a request listener is told for every request that passed access control.
typedef struct pupnp_http_server_request_event {
    pupnp_dvc_service_instance *instance;
    pupnp_dvc_service_common_request *request;
    void *argument;  // the listener's argument
} pupnp_http_server_request_event;
typedef void (*pupnp_http_server_request_event_listener)(pupnp_http_server_request_event *event);

// The device side of GENA: answers a SUBSCRIBE or UNSUBSCRIBE for a UPnP service (the request
// record is filled from the connection). True when it answered; false with *status set makes
// the server answer that status, false without a status closes the connection.
typedef pu_bool (*pupnp_http_dvc_gena_handler)(
    pupnp_dvc_service *service, pupnp_dvc_context *context,
    pupnp_dvc_service_upnp_accept_subscription_request *request, const char **status);

// A NOTIFY received for the control point, handed to its GENA state after the HTTP checks.
typedef struct pupnp_http_cp_notify {
    const char *sid;
    const char *event_url;  // the request URI's path
    uint32_t seq;           // valid unless result is 2
    int32_t result;         // 0 success, 1 empty body or failed answer, 2 bad headers
    const pu_str_array *headers;
    const uint8_t *body;
    uint32_t body_length;
} pupnp_http_cp_notify;

// The control point's GENA state. init creates it (state->gena) and free releases it; enable
// switches it on or off with the control point's server flag. has_subscription tells whether a
// subscription with the SID exists; event checks the notification's sequence against the
// subscription (turning result into 3 or 4 when it does not fit) and tells the subscription's
// handler. Any slot may be NULL.
typedef struct pupnp_http_cp_gena_ops {
    pu_bool (*init)(pupnp_impl *state);
    void (*free)(pupnp_impl *state);
    pu_bool (*start)(pupnp_impl *state);
    void (*stop)(pupnp_impl *state);
    pu_bool (*enable)(pupnp_impl *state, pu_bool flag);
    pu_bool (*has_subscription)(pupnp_impl *state, const char *sid);
    void (*event)(pupnp_impl *state, const pupnp_http_cp_notify *notify);
} pupnp_http_cp_gena_ops;

struct pupnp_http {
    pupnp_impl *state;
    uint8_t cp_server;   // serve the control point (NOTIFY)
    uint8_t dvc_server;  // serve the devices
    uint16_t port;
    pu_socket socket4;  // PU_SOCKET_INVALID when closed
    pu_socket socket6;
    int32_t task_id4;
    int32_t task_id6;
    char *server_header;
    pu_ptr_array access_handlers;  // (function, argument) pairs
    pu_ptr_array listeners;        // (function, argument) pairs
    pu_arp_array arp_cache;
    pu_netif_array netif_cache;
    pu_mutex mutex;  // guards the listening sockets and the connection list
    char listen4[PU_IP_HOST_SIZE];
    char listen6[PU_IP_HOST_SIZE];
    pu_ptr_array connections;  // pupnp_http_server, in the order they were accepted
    int spare_fd;  // kept open to accept and close a connection when descriptors run out
    uint64_t exhaustion_logged_msec;  // task thread only
    uint32_t exhaustion_count;        // refusals since the last log line; task thread only
};

// Installs the request-dispatch layer and this part into the stack's part tables.
void pupnp_http_install(void);
const pupnp_http_part_ops *pupnp_http_get_part_ops(void);
// Eventing hooks; set before the first stack is made, NULL removes.
void pupnp_http_set_dvc_gena_handler(pupnp_http_dvc_gena_handler handler);
void pupnp_http_set_cp_gena_ops(const pupnp_http_cp_gena_ops *ops);
pupnp_http_dvc_gena_handler pupnp_http_get_dvc_gena_handler(void);
const pupnp_http_cp_gena_ops *pupnp_http_get_cp_gena_ops(void);

pu_bool pupnp_http_init(pupnp_http *part, pupnp_impl *state, uint16_t port);
void pupnp_http_free(pupnp_http *part);
// Opens the listening sockets when a server flag is set, then starts the control point's
// GENA state (its failure closes the sockets again).
pu_bool pupnp_http_start(pupnp_http *part);
void pupnp_http_stop(pupnp_http *part);
pu_bool pupnp_http_dvc_enable_server(pupnp_http *part, pu_bool flag);
pu_bool pupnp_http_cp_enable_server(pupnp_http *part, pu_bool flag);
// While the stack runs: opens the listening sockets when flag and a server flag are set,
// closes them when neither server flag is set.
pu_bool pupnp_http_enable_server(pupnp_http *part, pu_bool flag);
pu_bool pupnp_http_get_port(pupnp_http *part, uint16_t *port);
// Numeric addresses for the listening sockets (NULL keeps one); only while stopped.
pu_bool pupnp_http_set_listen_address(pupnp_http *part, const char *ipv4, const char *ipv6);
// A pair already present is not added twice; removing an absent pair succeeds.
pu_bool pupnp_http_set_access_control_handler(pupnp_http *part,
                                              pupnp_http_access_control_handler handler,
                                              void *argument);
pu_bool pupnp_http_remove_access_control_handler(pupnp_http *part,
                                                 pupnp_http_access_control_handler handler,
                                                 void *argument);
pu_bool pupnp_http_set_server_request_event_listener(
    pupnp_http *part, pupnp_http_server_request_event_listener listener, void *argument);
pu_bool pupnp_http_remove_server_request_event_listener(
    pupnp_http *part, pupnp_http_server_request_event_listener listener, void *argument);

// The control point's GENA state, through its hooks (absent hooks succeed doing nothing).
pu_bool pupnp_gena_init(pupnp_impl *state);
void pupnp_gena_free(pupnp_impl *state);
pu_bool pupnp_gena_start(pupnp_impl *state);
void pupnp_gena_stop(pupnp_impl *state);

// The one text given as the remote MAC of an unknown peer, and the test for it.
const char *pupnp_http_unknown_mac(void);
pu_bool pupnp_http_is_unknown_mac(const char *mac);

// Facade forms on the stack handle.
pupnp_http *pupnp_get_http(pupnp *handle);
pu_bool pupnp_dvc_enable_http_server(pupnp *handle, pu_bool flag);
pu_bool pupnp_set_http_listen_address(pupnp *handle, const char *ipv4, const char *ipv6);
pu_bool pupnp_set_access_control_handler(pupnp *handle, pupnp_http_access_control_handler handler,
                                         void *argument);
pu_bool pupnp_remove_access_control_handler(pupnp *handle,
                                            pupnp_http_access_control_handler handler,
                                            void *argument);
pu_bool pupnp_set_http_server_request_event_listener(
    pupnp *handle, pupnp_http_server_request_event_listener listener, void *argument);
pu_bool pupnp_remove_http_server_request_event_listener(
    pupnp *handle, pupnp_http_server_request_event_listener listener, void *argument);
