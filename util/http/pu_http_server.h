// pu_http_server: the server side of one accepted HTTP connection. It holds the connection's
// addresses, socket and poll set, reads the request line, the header block and the body (sized
// by Content-Length or chunked) step by step as bytes arrive or in one blocking call with a
// deadline, and writes status lines, headers, bodies, chunks, files and canned error
// responses. It knows nothing of URLs or services.
//
// A connection is used by one thread at a time; another thread may cancel a blocking read,
// write or file transfer with pu_poll_cancel on pu_http_server_get_poll. Refused request lines
// and header blocks are not answered here: the caller answers 400 and closes the connection,
// and must close it, because the rest of a refused message is never read as a request.
#pragma once

#include "util/http/pu_http.h"
#include "util/http/pu_http_chunk.h"
#include "util/http/pu_socket_stream.h"
#include "util/http/pu_uri.h"
#include "util/net/pu_ip.h"
#include "util/net/pu_poll.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// Body modes.
enum {
    PU_HTTP_SERVER_BODY_SIZED = 1,     // Content-Length; remaining holds what is left
    PU_HTTP_SERVER_BODY_CHUNKED = 2,   // chunked coding
    PU_HTTP_SERVER_BODY_NONE = 3,      // no body
    PU_HTTP_SERVER_BODY_COMPLETE = 4,  // the body was read to its end
    PU_HTTP_SERVER_BODY_BROKEN = 5,    // the connection ended or failed inside the body
};

typedef struct pu_http_server {
    pu_ip local_ip;   // filled from the socket when the socket is set
    pu_ip remote_ip;  // set by the owner after accept
    pu_socket socket;
    pu_poll poll;
    uint8_t input_memory[PU_HTTP_SERVER_INPUT_SIZE];
    uint8_t output_memory[PU_HTTP_SERVER_OUTPUT_SIZE];
    pu_socket_input_buffer input;
    pu_socket_output_buffer output;
    char method[PU_HTTP_SERVER_METHOD_SIZE];
    pu_uri uri;
    char version[PU_HTTP_SERVER_VERSION_SIZE];
    pu_str_array headers;
    pu_uchar_array line;  // header line scratch
    uint8_t persistent;   // set by the owner to keep the connection; cleared by reset
    uint64_t remaining;
    pu_http_chunk chunk;
    uint32_t body_mode;
    uint32_t send_buffer_size;  // 0 leaves the socket's send buffer alone
} pu_http_server;

// Zero everything, no socket, create the poll set; false when that fails.
pu_bool pu_http_server_init(pu_http_server *server);
// Without cancelable the poll set has no wake pipe: for a connection that no other thread
// ever cancels (one descriptor per connection instead of three).
pu_bool pu_http_server_init2(pu_http_server *server, pu_bool cancelable);
// Forget the parsed URI and the header scratch and clear the persistent flag (the header list
// is emptied when the next header block is read).
void pu_http_server_reset(pu_http_server *server);
// Frees everything and closes the socket.
void pu_http_server_free(pu_http_server *server);

// Takes an accepted socket (closing one held before) and sets up the buffers on it with the
// read and write time-outs; the result is that of reading the local address.
pu_bool pu_http_server_set_socket2(pu_http_server *server, pu_socket socket, int32_t read_timeout,
                                   int32_t write_timeout);
// Both time-outs 0: every wait returns at once, for the non-blocking use on a task thread.
pu_bool pu_http_server_set_socket(pu_http_server *server, pu_socket socket);
pu_bool pu_http_server_get_socket(const pu_http_server *server, pu_socket *socket);
pu_poll *pu_http_server_get_poll(pu_http_server *server);
pu_bool pu_http_server_get_local_ip(const pu_http_server *server, pu_ip *ip);
pu_bool pu_http_server_get_remote_ip(const pu_http_server *server, pu_ip *ip);
pu_bool pu_http_server_set_remote_ip(pu_http_server *server, const pu_ip *ip);
pu_socket_input_buffer *pu_http_server_get_socket_input_buffer(pu_http_server *server);
pu_socket_output_buffer *pu_http_server_get_socket_output_buffer(pu_http_server *server);
const char *pu_http_server_get_method(const pu_http_server *server);
pu_uri *pu_http_server_get_uri(pu_http_server *server);
const char *pu_http_server_get_version(const pu_http_server *server);
pu_str_array *pu_http_server_get_header(pu_http_server *server);
void pu_http_server_set_socket_buffer_size(pu_http_server *server, uint32_t bytes);
// The version is exactly "HTTP/1.0".
pu_bool pu_http_server_is_request_version_1_0(const pu_http_server *server);

// Reads the request line once it is buffered whole: empty lines before it are skipped; method
// (under 32 characters), URI (must fit uri_buffer with its NUL and parse) and version (under
// 12 characters, beginning "HTTP/") separated by spaces or tabs. True with *done clear while
// the line is incomplete; false for a refused line, including one that cannot fit the input
// buffer.
pu_bool pu_http_server_read_start_line_nonblock(pu_http_server *server, char *uri_buffer,
                                                uint32_t size, pu_bool *done);
// Reads header lines; once the block is complete, fixes the body mode from its framing
// headers (a Content-Length of 0 is a complete empty body) and sets *done. False for a refused
// block, such as a Transfer-Encoding other than chunked, both Transfer-Encoding and
// Content-Length, or a framing header with white space before its ":".
pu_bool pu_http_server_read_header_nonblock(pu_http_server *server, pu_bool *done);
// Empties the header list and reads the request line and the header block, waiting for input
// until now plus the input buffer's read time-out (no limit when it is negative).
pu_bool pu_http_server_read_header(pu_http_server *server);
// Reads body bytes. Complete body: true with got 0 and progress. No body or a broken one:
// false. With a read time-out of 0, true with got 0 and progress clear means that no input
// has arrived yet; any other failure to read breaks the body.
pu_bool pu_http_server_read_body_nonblock(pu_http_server *server, void *buffer, uint32_t length,
                                          uint32_t *got, pu_bool *progress);
pu_bool pu_http_server_is_request_body_eos(const pu_http_server *server);

// The given reason, else the phrase of the status table, else "Error".
const char *pu_http_server_get_reason(const char *status, const char *reason);
// "HTTP/1.1 " status " " reason CR LF, whatever the request's version; false when the status
// or reason holds CR or LF.
pu_bool pu_http_server_write_status_line(pu_http_server *server, const char *status,
                                         const char *reason);
// Every header line and CR LF, then the empty line (not flushed).
pu_bool pu_http_server_write_header(pu_http_server *server, const pu_str_array *headers);
pu_bool pu_http_server_write(pu_http_server *server, const void *data, uint32_t length);
// One chunk (length in lower-case hexadecimal, CR LF, data, CR LF); for an HTTP/1.0 request
// only the data.
pu_bool pu_http_server_write_chunk(pu_http_server *server, const void *data, uint32_t length);
// The last chunk "0" CR LF CR LF; nothing for an HTTP/1.0 request.
pu_bool pu_http_server_write_chunk_eos(pu_http_server *server);
pu_bool pu_http_server_flush_output(pu_http_server *server);
// One kernel file-to-socket transfer after flushing; false when a cancellation is pending.
pu_bool pu_http_server_send_file_nonblock(pu_http_server *server, int fd, int64_t offset,
                                          int64_t count, int64_t *sent);
// The whole count, waiting for the socket up to the write time-out at every stall; *sent tells
// how far a failed transfer came.
pu_bool pu_http_server_send_file(pu_http_server *server, int fd, int64_t offset, int64_t count,
                                 int64_t *sent);
// A complete response with a small HTML body naming the reason (escaped), the common response
// headers, Content-Length and Content-Type added to headers; for a HEAD request without body.
pu_bool pu_http_server_write_error_response(pu_http_server *server, const char *status,
                                            const char *reason, pu_str_array *headers,
                                            const char *server_text, pu_bool keep_alive);
pu_bool pu_http_server_write_error_response2(pu_http_server *server, const char *status,
                                             const char *reason, const char *server_text,
                                             pu_bool keep_alive);
// False for HTTP/1.0; otherwise true unless a Connection header says "close".
pu_bool pu_http_server_is_persistent_connection_request(const pu_http_server *server);
