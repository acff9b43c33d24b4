// pu_http_client: a synchronous HTTP/1.0 and HTTP/1.1 client over one TCP connection at a
// time. The server (or a proxy) is resolved into a list of addresses tried in order, optionally
// only those of one IP version or reachable on one IPv6 interface. Every step exists in a
// non-blocking form (for the stack's asynchronous client, which waits in its task loop; set up
// with time-outs of 0) and in a blocking form with a deadline, and pu_http_client_request
// performs a whole exchange with interim responses, redirects and the M-POST fallback.
//
// A redirect is never followed to a loopback address or one of the box's own addresses unless
// the original request went to such an address: a device on the network must not be able to
// steer the box's requests onto services that listen on loopback only. A client that calls
// other devices on behalf of someone (pu_http_client_set_remote_only) applies the same rule
// from its first connect.
//
// A client belongs to one thread; only pu_http_client_cancel may be called from another.
// Failures leave the reason in the last error: a pu_socket_get_last_error code, or one of the
// codes below.
#pragma once

#include "util/http/pu_http.h"
#include "util/http/pu_http_chunk.h"
#include "util/http/pu_socket_stream.h"
#include "util/http/pu_uri.h"
#include "util/net/pu_ip.h"
#include "util/net/pu_poll.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

#define PU_HTTP_CLIENT_ERROR_READ_TIMED_OUT 8
#define PU_HTTP_CLIENT_ERROR_WRITE_TIMED_OUT 9
#define PU_HTTP_CLIENT_ERROR_CANCELED 10

// HTTP versions written in the request line.
enum { PU_HTTP_CLIENT_VERSION_1_0 = 0, PU_HTTP_CLIENT_VERSION_1_1 = 1 };

// States.
enum {
    PU_HTTP_CLIENT_STATE_FAILED = 0,
    PU_HTTP_CLIENT_STATE_NOT_CONNECTED = 1,  // the next connect resolves anew
    PU_HTTP_CLIENT_STATE_CONNECTING = 2,
    PU_HTTP_CLIENT_STATE_CONNECTED = 3,
    PU_HTTP_CLIENT_STATE_BODY_SIZED = 4,        // a body sized by Content-Length
    PU_HTTP_CLIENT_STATE_BODY_UNTIL_CLOSE = 5,  // a body that ends with the connection
    PU_HTTP_CLIENT_STATE_BODY_CHUNKED = 6,
    PU_HTTP_CLIENT_STATE_BODY_COMPLETE = 7,
};

// IP version filter.
enum { PU_HTTP_CLIENT_IP_ANY = 0, PU_HTTP_CLIENT_IP_V4 = 1, PU_HTTP_CLIENT_IP_V6 = 2 };

typedef struct pu_http_client {
    pu_uri uri;        // only "http" URIs with a host
    uint32_t version;  // PU_HTTP_CLIENT_VERSION_*; any other value makes requests fail
    char *proxy_host;  // owned; NULL: no proxy
    uint16_t proxy_port;
    pu_ip_array ips;    // the resolved addresses
    uint32_t ip_index;  // the address in use
    pu_socket socket;
    pu_poll poll;
    uint8_t *input_memory;
    uint32_t input_size;
    pu_socket_input_buffer input;
    uint8_t *output_memory;
    uint32_t output_size;
    pu_socket_output_buffer output;
    pu_uchar_array line;  // header line scratch
    uint64_t remaining;
    pu_http_chunk chunk;
    uint32_t state;
    uint32_t max_redirects;
    uint32_t socket_buffer_size;  // receive buffer asked for at connect; 0 leaves it alone
    uint8_t direct_write;         // bodies go straight to the socket
    uint32_t last_error;
    uint8_t canceled;
    uint32_t scope_id;       // interface index connections must use; 0: none
    uint32_t ip_version;     // PU_HTTP_CLIENT_IP_*
    uint8_t refuse_local;    // while following a redirect: skip loopback and own addresses
    uint8_t remote_only;     // every connect skips loopback and own addresses
    uint8_t head_request;    // the request written last was HEAD: its response has no body
    uint32_t connect_error;  // error of the last failed connection attempt
    char status[PU_HTTP_CLIENT_STATUS_SIZE];  // status of the response being read
} pu_http_client;

// Input buffer of receive_size bytes (8192 when 0), output buffer of send_size bytes (1024
// when 0 or -1; -1 also makes bodies go straight to the socket); version 1.1, 10 redirects.
pu_bool pu_http_client_init(pu_http_client *client, uint32_t receive_size, int32_t send_size);
void pu_http_client_free(pu_http_client *client);
// The URI must have the scheme "http" (any case) and a host; otherwise it is cleared.
pu_bool pu_http_client_set_uri(pu_http_client *client, const char *text);
pu_uri *pu_http_client_get_uri(pu_http_client *client);
void pu_http_client_set_http_version(pu_http_client *client, uint32_t version);
uint32_t pu_http_client_get_http_version(const pu_http_client *client);
void pu_http_client_set_max_following_redirects(pu_http_client *client, uint32_t count);
// A copy of host replaces the proxy; NULL removes it.
pu_bool pu_http_client_set_proxy(pu_http_client *client, const char *host, uint16_t port);
const char *pu_http_client_get_proxy_host(const pu_http_client *client);
uint16_t pu_http_client_get_proxy_port(const pu_http_client *client);
pu_socket pu_http_client_get_socket(const pu_http_client *client);
pu_poll *pu_http_client_get_poll(pu_http_client *client);
void pu_http_client_set_socket_buffer_size(pu_http_client *client, uint32_t bytes);
void pu_http_client_set_scope_id(pu_http_client *client, uint32_t interface_index);
void pu_http_client_set_ip_version(pu_http_client *client, uint32_t filter);
uint32_t pu_http_client_get_last_error(const pu_http_client *client);
// Set: every connect, the first one included, skips loopback, the any-addresses (also in their
// IPv4-mapped forms) and the box's own addresses; a name is resolved first, so one that
// resolves only to them reaches nothing. For clients that call other devices, so that a
// caller cannot have the box talk to its own services by naming them.
void pu_http_client_set_remote_only(pu_http_client *client, pu_bool remote_only);
// The address is the box itself in the sense of the rule above.
pu_bool pu_http_client_is_address_on_box(const pu_ip *ip);
// From another thread: the operation in progress fails with PU_HTTP_CLIENT_ERROR_CANCELED.
pu_bool pu_http_client_cancel(pu_http_client *client);

// Starts a connection to the next usable address (resolving anew unless an attempt is in
// progress); true with the state CONNECTING, or false when no address is left.
pu_bool pu_http_client_connect_nonblock(pu_http_client *client);
// After the socket became writable: buffers with time-outs of 0, state CONNECTED.
pu_bool pu_http_client_connect_nonblock_completed(pu_http_client *client);
// Tries the addresses in order until one connects or the time-out ends (negative: no limit).
pu_bool pu_http_client_connect(pu_http_client *client, int32_t timeout);
// Adopts a connected socket.
pu_bool pu_http_client_set_socket(pu_http_client *client, pu_socket socket);
// Closes the socket, drops pending cancellations, state NOT_CONNECTED.
pu_bool pu_http_client_disconnect(pu_http_client *client);

// The request line, Host (HTTP/1.1), Content-Length unless the headers frame the body
// themselves, the caller's lines (except Host) and the empty line; flushed. False when a line
// or the method holds CR or LF.
pu_bool pu_http_client_write_header(pu_http_client *client, const char *method,
                                    uint64_t content_length, const pu_str_array *headers,
                                    int32_t write_timeout);
// The same, and "Connection: close" when close is set and the headers have no Connection.
pu_bool pu_http_client_write_header2(pu_http_client *client, const char *method,
                                     uint64_t content_length, pu_bool close,
                                     const pu_str_array *headers, int32_t write_timeout);
// Appends the head that pu_http_client_write_header2 writes to out, for a caller that sends it
// itself without waiting (the stack's asynchronous client); false as there.
pu_bool pu_http_client_format_header(pu_http_client *client, const char *method,
                                     uint64_t content_length, pu_bool close,
                                     const pu_str_array *headers, pu_uchar_array *out);
pu_bool pu_http_client_write_body(pu_http_client *client, const void *data, uint32_t length,
                                  int32_t write_timeout);
// One chunk; a length of 0 writes the last chunk.
pu_bool pu_http_client_write_chunk_body(pu_http_client *client, const void *data, uint32_t length,
                                        int32_t write_timeout);

// Reads the status line once it is buffered whole into status (4 bytes); empty lines before it
// are skipped. True with *done clear while it is incomplete.
pu_bool pu_http_client_read_status_line_nonblock(pu_http_client *client, char *status,
                                                 pu_bool *done);
// Reads header lines; once the block is complete, fixes how the body is read from its framing
// (a response to HEAD, an interim response, 204 and 304 have none; a Content-Length of 0 is a
// complete empty body) and sets *done. A framing that cannot be trusted fails.
pu_bool pu_http_client_read_header_nonblock(pu_http_client *client, pu_str_array *headers,
                                            pu_uchar_array *scratch, pu_bool *done);
// Empties the scratch and the headers and reads the status line and the header block until
// now plus the time-out.
pu_bool pu_http_client_read_header(pu_http_client *client, char *status, pu_str_array *headers,
                                   int32_t read_timeout);
// Body bytes: complete body true with got 0 and progress. With time-outs of 0, true with got
// 0 and progress clear means that nothing has arrived yet.
pu_bool pu_http_client_read_body_nonblock(pu_http_client *client, void *buffer, uint32_t length,
                                          uint32_t *got, pu_bool *progress);
// The same, waiting for data until now plus the time-out; *got is 0 only at the end.
pu_bool pu_http_client_read_body(pu_http_client *client, void *buffer, uint32_t length,
                                 int32_t read_timeout, uint32_t *got);
pu_bool pu_http_client_is_response_body_eos(const pu_http_client *client);

// The redirect rule for callers that drive the steps themselves (the stack's asynchronous
// client). Whether the connected request goes to the box itself (through a proxy: whether its
// URI names only the box), and whether a redirect's Location names only the box. Such a caller
// follows a redirect only when the request went to the box or the Location does not name it,
// and then sets refuse_local (unless the request went to the box) so that the next connects
// skip loopback and the box's own addresses, as pu_http_client_request does.
pu_bool pu_http_client_is_request_to_box(const pu_http_client *client);
pu_bool pu_http_client_is_location_on_box(const char *location);

// One whole exchange: connect, write the head and the body text (or none), read the response
// head (skipping interim responses), follow redirects and turn a 405 to a POST with SOAPACTION
// into M-POST. The final status and headers are in the out-parameters; the body is read by the
// caller. A 3xx that is not followed (limit reached, or a target on the box) is returned.
pu_bool pu_http_client_request(pu_http_client *client, const char *method,
                               const pu_str_array *headers, const char *body, char *status,
                               pu_str_array *response_headers, int32_t connect_timeout,
                               int32_t write_timeout, int32_t read_timeout);
