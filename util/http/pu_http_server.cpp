// The server side of one HTTP connection.
//
// Everything is read in place from the 1024-byte input buffer: a request line or header line
// must fit it whole, and one that cannot is refused, never cut (its tail would otherwise be
// read as a header of the attacker's choosing). Framing errors refuse the request for the same
// reason: a body whose end is unknown leaves bytes that must not become the next request.
// Writes go through a 256-byte output buffer; file bodies bypass it with sendfile.
#include "util/http/pu_http_server.h"

#include <string.h>

#include <string_view>

#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_http_private.h"
#include "util/pu_str.h"
#include "util/pu_time.h"
#include "util/pu_xml.h"

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The next token of s separated by spaces or tabs; s is advanced past it.
std::string_view next_token(std::string_view &s) {
    // The token comes back empty when only blanks are left, which is how a request line with too
    // few parts shows. For "GET  /a" the first call gives "GET" and leaves "  /a", and the second
    // skips both blanks and gives "/a".
    size_t start = 0;
    while (start < s.size() && is_blank(s[start])) ++start;
    size_t end = start;
    while (end < s.size() && !is_blank(s[end])) ++end;
    std::string_view token = s.substr(start, end - start);
    s.remove_prefix(end);
    return token;
}

bool has_crlf(const char *s) {
    // NULL counts as text without a line end, so a caller that needs a string has to test for NULL
    // itself.
    return s != nullptr && strpbrk(s, "\r\n") != nullptr;
}

pu_bool writes(pu_http_server *server, const char *s) {
    return pu_output_buffer_writes(&server->output.base, s);
}

// Ties both buffers to the current server->socket, so the socket field must be set before the
// call. The buffers are given addresses inside *server (their memory and the poll), so the struct
// has to stay at one place in memory once it is initialised.
void setup_buffers(pu_http_server *server, int32_t read_timeout, int32_t write_timeout) {
    pu_socket_input_buffer_init(&server->input, server->input_memory, sizeof server->input_memory,
                                server->socket, &server->poll, read_timeout);
    pu_socket_output_buffer_init(&server->output, server->output_memory,
                                 sizeof server->output_memory, server->socket, &server->poll,
                                 write_timeout);
}

}  // namespace

pu_bool pu_http_server_init(pu_http_server *server) {
    return pu_http_server_init2(server, true);
}

// On failure nothing is left for the caller to free.
pu_bool pu_http_server_init2(pu_http_server *server, pu_bool cancelable) {
    memset(server, 0, sizeof *server);
    pu_str_array_init(&server->headers);
    pu_str_array_allocate(&server->headers, PU_HTTP_SERVER_HEADER_ROOM);
    // The memset left 0 here, which is a valid descriptor number on POSIX systems. Without this
    // line, set_socket2 and free would close a descriptor the server never owned.
    server->socket = PU_SOCKET_INVALID;
    if (!pu_poll_create2(&server->poll, cancelable)) {
        // The header list is the one other resource taken so far; the URI and line buffer are set
        // up only after the poll exists.
        pu_str_array_free(&server->headers);
        return false;
    }
    pu_uri_init(&server->uri);
    pu_uchar_array_init(&server->line);
    server->body_mode = PU_HTTP_SERVER_BODY_NONE;
    server->send_buffer_size = PU_HTTP_SERVER_SEND_BUFFER_SIZE;
    setup_buffers(server, 0, 0);
    return true;
}

// Prepares for another request on the same connection. The header list, body mode, socket and
// buffered input are not touched here, so bytes of a following request that already arrived are
// kept; pu_http_server_read_header empties the list itself.
void pu_http_server_reset(pu_http_server *server) {
    pu_uri_reset(&server->uri);
    // The header reader refuses a scratch buffer whose failed flag is set, so a buffer that once
    // failed to grow is released here instead of only being emptied.
    if (server->line.failed) pu_array_free(&server->line);
    pu_array_truncate(&server->line);
    server->persistent = 0;
}

void pu_http_server_free(pu_http_server *server) {
    pu_poll_free(&server->poll);
    pu_socket_close(server->socket);
    server->socket = PU_SOCKET_INVALID;
    pu_uri_free(&server->uri);
    pu_str_array_free(&server->headers);
    pu_array_free(&server->line);
}

// The server owns the socket from here on: a different earlier one is closed, and
// pu_http_server_free closes this one. A false result means only that the local address could not
// be read; the socket is already stored and still belongs to the server.
pu_bool pu_http_server_set_socket2(pu_http_server *server, pu_socket socket, int32_t read_timeout,
                                   int32_t write_timeout) {
    if (server->socket != PU_SOCKET_INVALID && server->socket != socket)
        pu_socket_close(server->socket);
    server->socket = socket;
    setup_buffers(server, read_timeout, write_timeout);
    return pu_socket_local(socket, &server->local_ip);
}

// Both time-outs are 0, and for body reads a read time-out of 0 selects the non-blocking
// behaviour.
pu_bool pu_http_server_set_socket(pu_http_server *server, pu_socket socket) {
    return pu_http_server_set_socket2(server, socket, 0, 0);
}

pu_bool pu_http_server_get_socket(const pu_http_server *server, pu_socket *socket) {
    *socket = server->socket;
    return true;
}

pu_poll *pu_http_server_get_poll(pu_http_server *server) {
    return &server->poll;
}

pu_bool pu_http_server_get_local_ip(const pu_http_server *server, pu_ip *ip) {
    pu_ip_copy(ip, &server->local_ip);
    return true;
}

// Setting a socket fills in the local address only. The remote one holds what
// pu_http_server_set_remote_ip stored, or the zero bytes from init.
pu_bool pu_http_server_get_remote_ip(const pu_http_server *server, pu_ip *ip) {
    pu_ip_copy(ip, &server->remote_ip);
    return true;
}

pu_bool pu_http_server_set_remote_ip(pu_http_server *server, const pu_ip *ip) {
    pu_ip_copy(&server->remote_ip, ip);
    return true;
}

pu_socket_input_buffer *pu_http_server_get_socket_input_buffer(pu_http_server *server) {
    return &server->input;
}

pu_socket_output_buffer *pu_http_server_get_socket_output_buffer(pu_http_server *server) {
    return &server->output;
}

const char *pu_http_server_get_method(const pu_http_server *server) {
    return server->method;
}
pu_uri *pu_http_server_get_uri(pu_http_server *server) {
    return &server->uri;
}
const char *pu_http_server_get_version(const pu_http_server *server) {
    return server->version;
}
pu_str_array *pu_http_server_get_header(pu_http_server *server) {
    return &server->headers;
}

// Takes effect at the next pu_http_server_write_header; 0 turns the reservation there off.
void pu_http_server_set_socket_buffer_size(pu_http_server *server, uint32_t bytes) {
    server->send_buffer_size = bytes;
}

// Decides whether chunks are framed and whether the connection may persist. Before a request line
// has been read the version is empty, which counts as not 1.0.
pu_bool pu_http_server_is_request_version_1_0(const pu_http_server *server) {
    return pu_str_diff(server->version, PU_HTTP_VERSION_1_0) == 0;
}

// Returns true with *done false while the line is still incomplete, so the caller adds input and
// calls again. A refused line stays in the input buffer and leaves the stored method and version
// as they were.
pu_bool pu_http_server_read_start_line_nonblock(pu_http_server *server, char *uri_buffer,
                                                uint32_t size, pu_bool *done) {
    *done = false;
    pu_input_buffer *in = &server->input.base;
    uint32_t available, length;
    for (;;) {
        pu_http_find_line_socket(in, &available, &length);
        // A line that cannot be buffered whole is refused rather than waited for forever.
        if (length == available) return available < pu_input_buffer_length(in);
        if (length > 0) break;
        pu_input_buffer_skip(in, 2);  // empty lines before the request line
    }
    std::string_view line(reinterpret_cast<const char *>(pu_http_input_data(in)), length);
    // next_token would silently skip a leading blank, so it is refused here. A NUL inside the line
    // would cut short the C strings that the tokens are copied into.
    if (is_blank(line[0]) || line.find('\0') != line.npos) return false;
    std::string_view method = next_token(line);
    std::string_view uri = next_token(line);
    std::string_view version = next_token(line);
    if (method.empty() || uri.empty() || version.empty()) return false;
    // The comparisons use >= because each copy needs one more byte for its NUL: with a size of
    // 1024, a URI of 1023 characters is the longest that fits.
    if (method.size() >= PU_HTTP_SERVER_METHOD_SIZE || uri.size() >= size ||
        version.size() >= PU_HTTP_SERVER_VERSION_SIZE ||
        !version.starts_with(PU_HTTP_VERSION_PREFIX))
        return false;
    memcpy(uri_buffer, uri.data(), uri.size());
    uri_buffer[uri.size()] = '\0';
    if (!pu_uri_parse(&server->uri, uri_buffer)) return false;
    memcpy(server->method, method.data(), method.size());
    server->method[method.size()] = '\0';
    memcpy(server->version, version.data(), version.size());
    server->version[version.size()] = '\0';
    // The tokens are views into the input buffer, so the line is released only after they have
    // been copied. The extra 2 are the CR LF, which length does not count.
    pu_input_buffer_skip(in, static_cast<uint64_t>(length) + 2);
    *done = true;
    return true;
}

// May be called again and again as input arrives: server->line carries an unfinished header line
// from one call to the next and must not be emptied in between. The body mode is chosen once, when
// the empty line ending the block has been consumed.
pu_bool pu_http_server_read_header_nonblock(pu_http_server *server, pu_bool *done) {
    if (!pu_http_header_read_socket(&server->headers, &server->input.base, &server->line, done))
        return false;
    if (!*done) return true;
    uint64_t length = 0;
    switch (pu_http_body_framing(&server->headers, &length)) {
        case PU_HTTP_FRAMING_CHUNKED:
            // Readers disagree on which of the two frames a request's body, so a proxy in
            // front of us may have framed it by the other one.
            if (pu_http_header_find(&server->headers, pu_http_header_content_length()) <
                pu_array_count(&server->headers.list)) {
                *done = false;
                // The header reader has already set *done, so it is taken back before the refusal.
                return false;
            }
            server->body_mode = PU_HTTP_SERVER_BODY_CHUNKED;
            // Starts the chunk reader afresh, so that no state from an earlier chunked request on
            // this connection is carried over.
            pu_http_chunk_init(&server->chunk);
            break;
        case PU_HTTP_FRAMING_SIZED:
            server->remaining = length;
            // "Content-Length: 0" is complete at once. Staying in the sized mode would make the
            // next body read wait for bytes that never come.
            server->body_mode = length ? PU_HTTP_SERVER_BODY_SIZED : PU_HTTP_SERVER_BODY_COMPLETE;
            break;
        case PU_HTTP_FRAMING_NONE:
            // Not the same as an empty body: in this mode pu_http_server_read_body_nonblock
            // returns false and pu_http_server_is_request_body_eos stays false.
            server->body_mode = PU_HTTP_SERVER_BODY_NONE;
            break;
        default:
            *done = false;
            return false;
    }
    return true;
}

// Blocking read of a request line and its header block. It parses before it waits, because the
// whole request may already be buffered behind the previous one.
pu_bool pu_http_server_read_header(pu_http_server *server) {
    pu_str_array_truncate(&server->headers);
    pu_array_truncate(&server->line);
    uint64_t deadline = 0;
    if (server->input.read_timeout >= 0) {
        pu_time_monotonic_msec(&deadline);
        // One deadline covers the whole request head. With a time-out of 5000 ms and a clock at
        // 100000, each wait ends at 105000, so a peer sending single bytes cannot extend it.
        deadline += static_cast<uint64_t>(server->input.read_timeout);
    }
    char uri[PU_HTTP_SERVER_URI_SIZE];
    pu_bool line_done = false;
    pu_bool header_done = false;
    for (;;) {
        // Once the request line is done it must not be parsed again, or the first header line
        // would be taken for one.
        if (!line_done &&
            !pu_http_server_read_start_line_nonblock(server, uri, sizeof uri, &line_done))
            return false;
        if (line_done) {
            if (!pu_http_server_read_header_nonblock(server, &header_done)) return false;
            if (header_done) return true;
        }
        // There is room for more input here, since both parsers refuse a full buffer that holds no
        // line end.
        uint32_t before = pu_input_buffer_available(&server->input.base);
        uint32_t after = 0;
        if (!pu_poll_wait_read_abs(&server->poll, server->socket, deadline)) return false;
        // An unchanged count after the socket became readable means that no bytes came, as when
        // the peer has closed its side, so waiting again would not help.
        if (!pu_input_buffer_pool(&server->input.base, &after) || after == before) return false;
    }
}

// A true result has three forms: *got above 0 is data, *progress with *got 0 and a complete body
// is the end, and *progress false means no input yet when the time-out is 0. After a failed read
// the mode is broken, so later calls fail too.
pu_bool pu_http_server_read_body_nonblock(pu_http_server *server, void *buffer, uint32_t length,
                                          uint32_t *got, pu_bool *progress) {
    *got = 0;
    *progress = false;
    pu_input_buffer *in = &server->input.base;
    // Reading with a time-out of 0 is the non-blocking use: no input yet is not an error.
    const bool nonblocking = server->input.read_timeout == 0;
    // A zero-length read would give n == 0 below and be mistaken for a lost peer, breaking a
    // healthy body. It is answered here instead: true while a body is still being read.
    if (length == 0 && server->body_mode != PU_HTTP_SERVER_BODY_COMPLETE)
        return server->body_mode == PU_HTTP_SERVER_BODY_SIZED ||
               server->body_mode == PU_HTTP_SERVER_BODY_CHUNKED;
    switch (server->body_mode) {
        case PU_HTTP_SERVER_BODY_COMPLETE:
            *progress = true;
            return true;
        case PU_HTTP_SERVER_BODY_SIZED: {
            // Never asks for more than the body still holds. With 10 bytes remaining and a buffer
            // of 4096 it reads at most 10, so the start of the next request stays in the input
            // buffer.
            uint32_t want =
                server->remaining < length ? static_cast<uint32_t>(server->remaining) : length;
            uint32_t n = 0;
            if (!pu_input_buffer_read(in, buffer, want, &n) || n == 0) {
                // Only a time-out in non-blocking use leaves the body readable. Any other empty
                // read means the input ended before Content-Length was reached.
                if (n == 0 && nonblocking && server->input.timed_out) return true;
                server->body_mode = PU_HTTP_SERVER_BODY_BROKEN;
                return false;
            }
            server->remaining -= n;
            // The mode changes together with the last byte, so the end is visible without another
            // read.
            if (server->remaining == 0) server->body_mode = PU_HTTP_SERVER_BODY_COMPLETE;
            *got = n;
            *progress = true;
            return true;
        }
        case PU_HTTP_SERVER_BODY_CHUNKED: {
            // The chunk reader treats a failed fill as the end of the input; fill here first so
            // that "nothing yet" and "the peer is gone" stay apart.
            if (pu_input_buffer_available(in) == 0) {
                // Filling only when the buffer is empty means that chunk data already received is
                // handed out without touching the socket.
                uint32_t n = 0;
                if (!pu_input_buffer_pool(in, &n) || n == 0) {
                    if (n == 0 && nonblocking && server->input.timed_out) return true;
                    server->body_mode = PU_HTTP_SERVER_BODY_BROKEN;
                    return false;
                }
            }
            if (!pu_http_chunk_read(&server->chunk, in, buffer, length, got, progress)) {
                server->body_mode = PU_HTTP_SERVER_BODY_BROKEN;
                return false;
            }
            if (server->chunk.state == PU_HTTP_CHUNK_COMPLETE)
                server->body_mode = PU_HTTP_SERVER_BODY_COMPLETE;
            return true;
        }
        // No body was announced, or an earlier read broke it.
        default:
            return false;
    }
}

pu_bool pu_http_server_is_request_body_eos(const pu_http_server *server) {
    return server->body_mode == PU_HTTP_SERVER_BODY_COMPLETE;
}

// Never returns NULL: the caller's reason comes first, then the phrase of the status table, then
// "Error" for an unknown code.
const char *pu_http_server_get_reason(const char *status, const char *reason) {
    if (reason != nullptr) return reason;
    const char *phrase = pu_http_status_phrase(status);
    return phrase ? phrase : "Error";
}

pu_bool pu_http_server_write_status_line(pu_http_server *server, const char *status,
                                         const char *reason) {
    const char *phrase = pu_http_server_get_reason(status, reason);
    // Checked before the first write, so a refused status line leaves nothing in the output
    // buffer. A CR or LF in either text would let it add header lines of its own.
    if (status == nullptr || has_crlf(status) || has_crlf(phrase)) return false;
    // The version is 1.1 even in answer to a 1.0 request; HTTP lets a server state its own version
    // here.
    return writes(server, PU_HTTP_VERSION_1_1 " ") && writes(server, status) &&
           writes(server, " ") && writes(server, phrase) && writes(server, pu_str_crlf());
}

// Also writes the empty line that ends the block, so it is called once per response with the full
// list. NULL headers give just that empty line.
pu_bool pu_http_server_write_header(pu_http_server *server, const pu_str_array *headers) {
    // The result is ignored: the reservation is an attempt, and the response goes out without it.
    if (server->send_buffer_size != 0)
        pu_socket_try_reserve_out(server->socket, server->send_buffer_size);
    uint32_t n = headers ? pu_array_count(&headers->list) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        const char *line = pu_str_array_get_pos(headers, i);
        if (line == nullptr || !writes(server, line) || !writes(server, pu_str_crlf()))
            return false;
    }
    return writes(server, pu_str_crlf());
}

pu_bool pu_http_server_write(pu_http_server *server, const void *data, uint32_t length) {
    return pu_output_buffer_write(&server->output.base, data, length);
}

// HTTP/1.0 has no chunked coding, so such a client gets the bare data. For others a chunk of size
// 0 would end the body, so length must be above 0 while more is to follow.
pu_bool pu_http_server_write_chunk(pu_http_server *server, const void *data, uint32_t length) {
    if (pu_http_server_is_request_version_1_0(server))
        return pu_http_server_write(server, data, length);
    // Room for the 8 hex digits of the largest 32-bit length plus CR LF. A length of 4096 gives
    // the size line "1000".
    char head[16];
    size_t n = pu_str_fmt_xint32(head, length);
    head[n++] = '\r';
    head[n++] = '\n';
    return pu_http_server_write(server, head, static_cast<uint32_t>(n)) &&
           pu_http_server_write(server, data, length) && writes(server, pu_str_crlf());
}

pu_bool pu_http_server_write_chunk_eos(pu_http_server *server) {
    // The zero-size chunk followed by an empty trailer. A 1.0 client got no framing, so nothing is
    // written for it.
    return pu_http_server_is_request_version_1_0(server) || writes(server, "0\r\n\r\n");
}

pu_bool pu_http_server_flush_output(pu_http_server *server) {
    return pu_output_buffer_flush(&server->output.base);
}

pu_bool pu_http_server_send_file_nonblock(pu_http_server *server, int fd, int64_t offset,
                                          int64_t count, int64_t *sent) {
    *sent = 0;
    // File bytes go straight to the socket, past the output buffer. The buffered header must
    // therefore be flushed first or it would arrive after the body.
    if (pu_poll_is_canceled(&server->poll) || !pu_http_server_flush_output(server)) return false;
    // One attempt, which may send less than count; the caller goes on from offset + *sent.
    return pu_socket_send_file(server->socket, fd, offset, count, sent);
}

// Repeats partial sends until count bytes are out. On failure *sent still tells how many bytes
// went out.
pu_bool pu_http_server_send_file(pu_http_server *server, int fd, int64_t offset, int64_t count,
                                 int64_t *sent) {
    *sent = 0;
    if (!pu_http_server_flush_output(server)) return false;
    for (;;) {
        if (pu_poll_is_canceled(&server->poll)) return false;
        int64_t n = 0;
        // With offset 100 and count 1000, a first send of 400 bytes makes the next one start at
        // 500 for 600 bytes.
        if (!pu_socket_send_file(server->socket, fd, offset + *sent, count - *sent, &n))
            return false;
        *sent += n;
        if (*sent >= count) return true;
        // The write time-out applies to each wait separately, so a long file may take longer in
        // total as long as the peer keeps reading.
        if (!pu_poll_wait_write(&server->poll, server->socket, server->output.write_timeout))
            return false;
    }
}

// Sends a complete small HTML response and flushes it. The caller's header list is changed: the
// common headers, length and content type replace lines of the same name, while its other lines
// are sent along.
pu_bool pu_http_server_write_error_response(pu_http_server *server, const char *status,
                                            const char *reason, pu_str_array *headers,
                                            const char *server_text, pu_bool keep_alive) {
    const char *phrase = pu_http_server_get_reason(status, reason);
    // The body is built before any header is written because its size goes into Content-Length.
    // The appends are not checked one by one; the failed flag is tested once below.
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    pu_uchar_array_cats(&body, "<html><body>");
    // The phrase may be the caller's own text, so it is encoded to keep its characters from being
    // read as markup.
    pu_xml_encode_cat(&body, phrase);
    pu_uchar_array_cats(&body, "</body></html>\r\n");
    bool ok =
        !body.failed &&
        pu_http_header_set_common_response_header(headers, server_text, keep_alive) &&
        pu_http_header_set_uint32(headers, pu_http_header_content_length(), body.used, true) &&
        pu_http_header_set_content_type_html(headers, true) &&
        pu_http_server_write_status_line(server, status, reason) &&
        pu_http_server_write_header(server, headers);
    // A response to HEAD carries the Content-Length of the body but must not carry the body, or
    // the client would read it as the start of the next response.
    if (ok && pu_str_diff(server->method, pu_http_method_head()) != 0)
        ok = pu_http_server_write(server, body.data, body.used);
    ok = ok && pu_http_server_flush_output(server);
    pu_array_free(&body);
    return ok;
}

// For callers without headers of their own: a temporary list lives just for this response.
pu_bool pu_http_server_write_error_response2(pu_http_server *server, const char *status,
                                             const char *reason, const char *server_text,
                                             pu_bool keep_alive) {
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_bool ok = pu_http_server_write_error_response(server, status, reason, &headers, server_text,
                                                     keep_alive);
    pu_str_array_free(&headers);
    return ok;
}

// A 1.0 request is never treated as persistent, whatever its Connection header says. For later
// versions a missing header means persistent, the HTTP/1.1 default.
pu_bool pu_http_server_is_persistent_connection_request(const pu_http_server *server) {
    if (pu_http_server_is_request_version_1_0(server)) return false;
    const char *connection =
        pu_http_header_get_value2(&server->headers, pu_http_header_connection());
    return connection == nullptr || pu_str_case_diff(connection, PU_HTTP_CONNECTION_CLOSE) != 0;
}
