// Socket input and output buffers and the HTTP output buffer.
//
// Every wait goes through the owner's poll set, so a pu_poll_cancel from another thread ends
// it. A cancellation that is already pending is seen before each receive or send; one that
// arrives during a wait is consumed by the wait, which then fails with both flags clear.
// Waiting is measured with a stopwatch against the remaining budget; when a wait reports the
// socket ready just as the budget runs out, the socket is tried once more before the time-out
// is declared, so data that arrived in time is never thrown away.
#include "util/http/pu_socket_stream.h"

#include "util/pu_str.h"
#include "util/pu_time.h"

namespace {

// Points at the owner's failure flags. Either pointer may be null: http_write_op passes two nulls
// because pu_http_output_buffer has no such fields, and set then does nothing.
struct flags {
    uint8_t *canceled;
    uint8_t *timed_out;
};

void set(uint8_t *flag) {
    if (flag) *flag = 1;
}

// Waits for the socket within *budget (negative: no limit) and lowers the budget by the time
// spent. *last is set when the budget is used up but the socket is ready: the caller may try
// once more and must then stop.
bool wait_ready(pu_poll *poll, pu_socket socket, bool write, int32_t *budget, bool *last,
                const flags &f) {
    bool ok;
    // A negative budget is never lowered and never sets *last, so the callers' loops have no time
    // limit in that mode.
    if (*budget < 0) {
        ok = write ? pu_poll_wait_write(poll, socket, -1) : pu_poll_wait_read(poll, socket, -1);
    } else {
        pu_elapse e;
        pu_elapse_start(&e);
        ok = write ? pu_poll_wait_write(poll, socket, *budget)
                   : pu_poll_wait_read(poll, socket, *budget);
        uint32_t spent = pu_elapse_total(&e);
        // The cast holds because the budget is not negative here. With a budget of 500 and 200
        // spent, 300 is left for later waits. With a budget of 0 this branch is taken on the first
        // wait, so a time-out of 0 allows one poll and, if the socket is ready, one more try.
        if (spent >= static_cast<uint32_t>(*budget)) {
            *budget = 0;
            *last = true;
        } else {
            *budget -= static_cast<int32_t>(spent);
        }
    }
    // Readiness wins over a used-up budget; *last alone tells the caller that no further wait is
    // allowed.
    if (ok) return true;
    // Any other failure, such as an error of the poll itself, leaves both flags as they were.
    if (pu_poll_is_timed_out(poll)) {
        set(f.timed_out);
    } else if (pu_poll_is_canceled(poll)) {
        set(f.canceled);
    }
    return false;
}

// Sends all bytes, waiting while the socket is full. Progress renews the budget.
bool send_all(pu_poll *poll, pu_socket socket, const void *data, size_t length, int32_t timeout,
              const flags &f) {
    const auto *p = static_cast<const uint8_t *>(data);
    int32_t budget = timeout;
    bool last = false;
    // With a length of 0 the loop is skipped, so the call succeeds without looking at the poll set
    // or the socket.
    while (length > 0) {
        // Checked again after every partial send, so a cancellation can stop the transfer midway.
        // The caller only gets false and can't learn how many bytes went out.
        if (pu_poll_is_canceled(poll)) {
            set(f.canceled);
            return false;
        }
        size_t sent = 0;
        if (pu_socket_send(socket, p, length, &sent)) {
            p += sent;
            length -= sent;
            // A new full budget also has to clear last, or the next full socket would be reported
            // as a time-out without any wait.
            budget = timeout;
            last = false;
            continue;
        }
        // Only a full socket is worth waiting for. Other errors end the send with both flags
        // clear.
        if (pu_socket_get_last_error() != PU_SOCKET_ERROR_WOULD_BLOCK) return false;
        if (last) {
            set(f.timed_out);
            return false;
        }
        if (!wait_ready(poll, socket, true, &budget, &last, f)) return false;
    }
    return true;
}

// Refills the input buffer with a single successful receive: it returns whatever arrived, which
// may be less than size, and loops only while the socket would block. *count is written only on
// success, and a receive that succeeds with 0 bytes is passed on as success with a count of 0.
pu_bool socket_read_op(void *destination, uint32_t size, uint32_t *count, void *user) {
    auto *b = static_cast<pu_socket_input_buffer *>(user);
    // Cleared on each call, so the flags describe this read and not an earlier one.
    b->canceled = 0;
    b->timed_out = 0;
    flags f{&b->canceled, &b->timed_out};
    int32_t budget = b->read_timeout;
    bool last = false;
    for (;;) {
        if (pu_poll_is_canceled(b->poll)) {
            b->canceled = 1;
            return false;
        }
        size_t got = 0;
        if (pu_socket_recv(b->socket, destination, size, &got)) {
            *count = static_cast<uint32_t>(got);
            return true;
        }
        if (pu_socket_get_last_error() != PU_SOCKET_ERROR_WOULD_BLOCK) return false;
        // The previous wait used up the budget and this was the extra try, so the read ends here
        // instead of polling again.
        if (last) {
            b->timed_out = 1;
            return false;
        }
        if (!wait_ready(b->poll, b->socket, false, &budget, &last, f)) return false;
    }
}

// Writes one block for the HTTP buffer. In chunked mode it becomes the length in hex, CR LF, the
// data, CR LF: 16 bytes are sent as "10" CR LF, the 16 bytes, CR LF. A length of 0 therefore
// produces the chunk that ends the body, which pu_http_output_buffer_send_eos uses on purpose.
pu_bool http_write_op(const void *data, uint32_t length, void *user) {
    auto *b = static_cast<pu_http_output_buffer *>(user);
    flags none{nullptr, nullptr};
    if (b->chunked) {
        // A 32-bit length needs at most 8 hex digits, so the digits and CR LF take 10 bytes at
        // most.
        char head[24];
        size_t n = pu_str_fmt_xint32(head, length);
        head[n++] = '\r';
        head[n++] = '\n';
        // Each of the up to three sends starts with the full write time-out. A failure between
        // them leaves an incomplete chunk on the connection, so the stream can't be continued
        // after it.
        if (!send_all(b->poll, b->socket, head, n, b->write_timeout, none)) return false;
    }
    if (!send_all(b->poll, b->socket, data, length, b->write_timeout, none)) return false;
    return !b->chunked || send_all(b->poll, b->socket, "\r\n", 2, b->write_timeout, none);
}

}  // namespace

// The buffer's own address is handed over as the user pointer that socket_read_op casts back, so
// the structure must not be moved or copied while it is in use.
void pu_socket_input_buffer_init(pu_socket_input_buffer *buffer, void *memory, uint32_t size,
                                 pu_socket socket, pu_poll *poll, int32_t read_timeout) {
    pu_input_buffer_init(&buffer->base, memory, size, socket_read_op, buffer);
    buffer->poll = poll;
    buffer->socket = socket;
    buffer->read_timeout = read_timeout;
    buffer->canceled = 0;
    buffer->timed_out = 0;
}

void pu_socket_input_buffer_get_socket(const pu_socket_input_buffer *buffer, pu_socket *socket) {
    *socket = buffer->socket;
}

void pu_socket_input_buffer_get_poll(const pu_socket_input_buffer *buffer, pu_poll **poll) {
    *poll = buffer->poll;
}

// socket_read_op copies the value when it starts, so a change takes effect from the next read
// operation on.
void pu_socket_input_buffer_set_read_timeout(pu_socket_input_buffer *buffer, int32_t msec) {
    buffer->read_timeout = msec;
}

void pu_socket_input_buffer_get_read_timeout(const pu_socket_input_buffer *buffer, int32_t *msec) {
    *msec = buffer->read_timeout;
}

// Apart from init, only socket_read_op changes this flag, so it tells about the last attempt to
// read from the socket.
pu_bool pu_socket_input_buffer_is_canceled(const pu_socket_input_buffer *buffer) {
    return buffer->canceled != 0;
}

pu_bool pu_socket_input_buffer_is_timed_out(const pu_socket_input_buffer *buffer) {
    return buffer->timed_out != 0;
}

// As with the input buffer, the structure's address becomes the user pointer of the write
// operation, so it has to stay in place.
void pu_socket_output_buffer_init(pu_socket_output_buffer *buffer, void *memory, uint32_t size,
                                  pu_socket socket, pu_poll *poll, int32_t write_timeout) {
    pu_output_buffer_init(&buffer->base, memory, size, pu_socket_output_buffer_write_op, buffer);
    buffer->poll = poll;
    buffer->socket = socket;
    buffer->write_timeout = write_timeout;
    buffer->canceled = 0;
    buffer->timed_out = 0;
}

void pu_socket_output_buffer_get_socket(const pu_socket_output_buffer *buffer, pu_socket *socket) {
    *socket = buffer->socket;
}

void pu_socket_output_buffer_get_poll(const pu_socket_output_buffer *buffer, pu_poll **poll) {
    *poll = buffer->poll;
}

void pu_socket_output_buffer_set_write_timeout(pu_socket_output_buffer *buffer, int32_t msec) {
    buffer->write_timeout = msec;
}

void pu_socket_output_buffer_get_write_timeout(const pu_socket_output_buffer *buffer,
                                               int32_t *msec) {
    *msec = buffer->write_timeout;
}

pu_bool pu_socket_output_buffer_is_canceled(const pu_socket_output_buffer *buffer) {
    return buffer->canceled != 0;
}

pu_bool pu_socket_output_buffer_is_timed_out(const pu_socket_output_buffer *buffer) {
    return buffer->timed_out != 0;
}

// Clears the flags first, even for zero bytes, so a success also wipes the reason of an earlier
// failure.
pu_bool pu_socket_output_buffer_write_op(const void *data, uint32_t length, void *user) {
    auto *b = static_cast<pu_socket_output_buffer *>(user);
    b->canceled = 0;
    b->timed_out = 0;
    return send_all(b->poll, b->socket, data, length, b->write_timeout,
                    flags{&b->canceled, &b->timed_out});
}

// There are no canceled or timed-out flags here: a failed write gives no reason. The address rule
// of the other buffers applies here too.
void pu_http_output_buffer_init(pu_http_output_buffer *buffer, void *memory, uint32_t size,
                                pu_socket socket, pu_poll *poll, int32_t write_timeout,
                                pu_bool chunked) {
    pu_output_buffer_init(&buffer->base, memory, size, http_write_op, buffer);
    buffer->poll = poll;
    buffer->socket = socket;
    buffer->write_timeout = write_timeout;
    buffer->chunked = chunked ? 1 : 0;
    buffer->eos_sent = 0;
}

void pu_http_output_buffer_get_socket(const pu_http_output_buffer *buffer, pu_socket *socket) {
    *socket = buffer->socket;
}

void pu_http_output_buffer_get_poll(const pu_http_output_buffer *buffer, pu_poll **poll) {
    *poll = buffer->poll;
}

void pu_http_output_buffer_set_write_timeout(pu_http_output_buffer *buffer, int32_t msec) {
    buffer->write_timeout = msec;
}

void pu_http_output_buffer_get_write_timeout(const pu_http_output_buffer *buffer, int32_t *msec) {
    *msec = buffer->write_timeout;
}

// The mode is read when a block is written out, not when its bytes are added. Bytes still waiting
// take the new mode, so header text must be flushed before chunking is turned on, or it would end
// up inside a chunk.
void pu_http_output_buffer_set_chunked_encoding(pu_http_output_buffer *buffer, pu_bool chunked) {
    buffer->chunked = chunked ? 1 : 0;
}

pu_bool pu_http_output_buffer_get_chunked_encoding(const pu_http_output_buffer *buffer) {
    return buffer->chunked != 0;
}

// Keeps the socket, the time-out and the chunked mode; only the waiting bytes and the end mark go.
void pu_http_output_buffer_reset(pu_http_output_buffer *buffer) {
    pu_output_buffer_reset(&buffer->base);
    buffer->eos_sent = 0;
}

pu_bool pu_http_output_buffer_flush(pu_http_output_buffer *buffer) {
    return !buffer->eos_sent && pu_output_buffer_flush(&buffer->base);
}

pu_bool pu_http_output_buffer_write(pu_http_output_buffer *buffer, const void *data,
                                    uint32_t length) {
    return !buffer->eos_sent && pu_output_buffer_write(&buffer->base, data, length);
}

pu_bool pu_http_output_buffer_write_align(pu_http_output_buffer *buffer, const void *data,
                                          uint32_t length) {
    return !buffer->eos_sent && pu_output_buffer_write_align(&buffer->base, data, length);
}

pu_bool pu_http_output_buffer_writes(pu_http_output_buffer *buffer, const char *text) {
    return !buffer->eos_sent && pu_output_buffer_writes(&buffer->base, text);
}

pu_bool pu_http_output_buffer_writes_align(pu_http_output_buffer *buffer, const char *text) {
    return !buffer->eos_sent && pu_output_buffer_writes_align(&buffer->base, text);
}

pu_bool pu_http_output_buffer_send_eos(pu_http_output_buffer *buffer) {
    // Flushing comes first so that the waiting bytes precede the last chunk. A second call fails
    // here.
    if (buffer->eos_sent || !pu_output_buffer_flush(&buffer->base)) return false;
    // Without chunking nothing marks the end on the wire; the call then only flushes and blocks
    // later writes.
    if (buffer->chunked && !http_write_op("", 0, buffer)) return false;
    // Set only after everything was written, so a failed attempt leaves the stream marked as open.
    buffer->eos_sent = 1;
    return true;
}
