// Buffered streams over a non-blocking socket: the socket input and output buffers, whose
// reads and writes wait for readiness through a poll set under a time-out budget and can be
// cancelled from another thread (pu_poll_cancel on the same poll set), and the HTTP output
// buffer, which can frame what it writes in chunked transfer coding and end a body.
//
// The buffers work on memory that their owner provides and own neither the socket nor the poll
// set. A time-out of 0 makes every wait return at once (the non-blocking use on a task thread);
// a negative time-out waits without limit. After a failed operation the canceled and timed-out
// flags say why; both clear means a socket error (or a cancellation consumed by the wait).
#pragma once

#include "util/net/pu_poll.h"
#include "util/net/pu_socket.h"
#include "util/pu_stream.h"
#include "util/pu_types.h"

typedef struct pu_socket_input_buffer {
    pu_input_buffer base;  // reads through the socket read operation
    pu_poll *poll;
    pu_socket socket;
    int32_t read_timeout;  // milliseconds; negative: no limit
    uint8_t canceled;
    uint8_t timed_out;
} pu_socket_input_buffer;

typedef struct pu_socket_output_buffer {
    pu_output_buffer base;  // writes through pu_socket_output_buffer_write_op
    pu_poll *poll;
    pu_socket socket;
    int32_t write_timeout;  // milliseconds; negative: no limit
    uint8_t canceled;
    uint8_t timed_out;
} pu_socket_output_buffer;

typedef struct pu_http_output_buffer {
    pu_output_buffer base;  // writes every flushed block, as one chunk in chunked mode
    pu_poll *poll;
    pu_socket socket;
    int32_t write_timeout;
    uint8_t chunked;
    uint8_t eos_sent;
} pu_http_output_buffer;

void pu_socket_input_buffer_init(pu_socket_input_buffer *buffer, void *memory, uint32_t size,
                                 pu_socket socket, pu_poll *poll, int32_t read_timeout);
void pu_socket_input_buffer_get_socket(const pu_socket_input_buffer *buffer, pu_socket *socket);
void pu_socket_input_buffer_get_poll(const pu_socket_input_buffer *buffer, pu_poll **poll);
void pu_socket_input_buffer_set_read_timeout(pu_socket_input_buffer *buffer, int32_t msec);
void pu_socket_input_buffer_get_read_timeout(const pu_socket_input_buffer *buffer, int32_t *msec);
pu_bool pu_socket_input_buffer_is_canceled(const pu_socket_input_buffer *buffer);
pu_bool pu_socket_input_buffer_is_timed_out(const pu_socket_input_buffer *buffer);

void pu_socket_output_buffer_init(pu_socket_output_buffer *buffer, void *memory, uint32_t size,
                                  pu_socket socket, pu_poll *poll, int32_t write_timeout);
void pu_socket_output_buffer_get_socket(const pu_socket_output_buffer *buffer, pu_socket *socket);
void pu_socket_output_buffer_get_poll(const pu_socket_output_buffer *buffer, pu_poll **poll);
void pu_socket_output_buffer_set_write_timeout(pu_socket_output_buffer *buffer, int32_t msec);
void pu_socket_output_buffer_get_write_timeout(const pu_socket_output_buffer *buffer,
                                               int32_t *msec);
pu_bool pu_socket_output_buffer_is_canceled(const pu_socket_output_buffer *buffer);
pu_bool pu_socket_output_buffer_is_timed_out(const pu_socket_output_buffer *buffer);
// Writes all bytes to the buffer's socket (user is the pu_socket_output_buffer). The time-out
// is a budget for waiting that every send that makes progress renews. Zero bytes succeed.
pu_bool pu_socket_output_buffer_write_op(const void *data, uint32_t length, void *user);

void pu_http_output_buffer_init(pu_http_output_buffer *buffer, void *memory, uint32_t size,
                                pu_socket socket, pu_poll *poll, int32_t write_timeout,
                                pu_bool chunked);
void pu_http_output_buffer_get_socket(const pu_http_output_buffer *buffer, pu_socket *socket);
void pu_http_output_buffer_get_poll(const pu_http_output_buffer *buffer, pu_poll **poll);
void pu_http_output_buffer_set_write_timeout(pu_http_output_buffer *buffer, int32_t msec);
void pu_http_output_buffer_get_write_timeout(const pu_http_output_buffer *buffer, int32_t *msec);
void pu_http_output_buffer_set_chunked_encoding(pu_http_output_buffer *buffer, pu_bool chunked);
pu_bool pu_http_output_buffer_get_chunked_encoding(const pu_http_output_buffer *buffer);
// Drops the waiting bytes and clears the end-of-stream flag.
void pu_http_output_buffer_reset(pu_http_output_buffer *buffer);
// The pu_output_buffer operations of the same names; each fails at once after the end of the
// stream was sent.
pu_bool pu_http_output_buffer_flush(pu_http_output_buffer *buffer);
pu_bool pu_http_output_buffer_write(pu_http_output_buffer *buffer, const void *data,
                                    uint32_t length);
pu_bool pu_http_output_buffer_write_align(pu_http_output_buffer *buffer, const void *data,
                                          uint32_t length);
pu_bool pu_http_output_buffer_writes(pu_http_output_buffer *buffer, const char *text);
pu_bool pu_http_output_buffer_writes_align(pu_http_output_buffer *buffer, const char *text);
// Ends the body once: flushes, then in chunked mode writes the last chunk "0" CR LF CR LF.
pu_bool pu_http_output_buffer_send_eos(pu_http_output_buffer *buffer);
