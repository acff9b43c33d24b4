// Fuzzes the HTTP client's reading of a response from an outside server: status line, header
// block and body (sized, chunked or until close, interim responses before the final one). The
// response arrives on a local socket pair. The first byte chooses the way of reading: the
// blocking calls with a deadline over the whole response, or the non-blocking steps of the
// stack's asynchronous client, fed in pieces whose size the byte also sets, with the task
// loop's pooling in between. Properties: a status read is three characters, header lines hold ":"
// and no line break, the body never yields more bytes than arrived, and a sized body that
// completes has exactly its Content-Length. The request before it is a POST of the input as a
// chunked body (or a HEAD), which the peer reads back whole.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "util/http/pu_http_client.h"
#include "util/http/pu_http_header.h"
#include "util/pu_log.h"
#include "util/pu_str_array.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

// The reader takes any three characters as the status (only their first is interpreted).
bool three_characters(const char *status) {
    return strlen(status) == 3;
}

void check_headers(const pu_str_array *headers) {
    for (uint32_t i = 0; i < pu_array_count(&headers->list); ++i) {
        const char *line = pu_str_array_get_pos(headers, i);
        check(line != nullptr && strchr(line, ':') != nullptr && strpbrk(line, "\r\n") == nullptr);
    }
}

// Sends what the peer has not sent yet, up to piece bytes; closes its side at the end.
struct peer {
    int fd;
    const uint8_t *data;
    size_t size;
    size_t sent = 0;
    bool send(size_t piece) {
        if (sent == size) return false;
        size_t n = size - sent < piece ? size - sent : piece;
        ssize_t w;
        do {
            w = ::send(fd, data + sent, n, MSG_NOSIGNAL);
        } while (w < 0 && errno == EINTR);
        check(w > 0);
        sent += static_cast<size_t>(w);
        if (sent == size) shutdown(fd, SHUT_WR);
        return true;
    }
};

// After the head: the body, with what callers check of it.
void read_rest(pu_http_client *client, const pu_str_array *headers, peer *p, size_t piece,
               bool blocking) {
    const uint32_t sized = client->state == PU_HTTP_CLIENT_STATE_BODY_SIZED;
    const char *length_text = pu_http_header_get_value2(headers, "Content-Length");
    uint64_t total = 0;
    uint8_t buffer[173];
    for (size_t guard = 0; guard < p->size + 64; ++guard) {
        uint32_t got = 0;
        pu_bool progress = false;
        bool ok = blocking ? pu_http_client_read_body(client, buffer, sizeof buffer, 1000, &got)
                           : pu_http_client_read_body_nonblock(client, buffer, sizeof buffer, &got,
                                                               &progress);
        if (!ok) return;
        check(got <= sizeof buffer);
        total += got;
        check(total <= p->size);
        if (pu_http_client_is_response_body_eos(client)) {
            if (sized && length_text) check(total == strtoull(length_text, nullptr, 10));
            return;
        }
        if (blocking ? got == 0 : !progress && !p->send(piece)) return;
    }
}

void read_blocking(pu_http_client *client, peer *p) {
    while (p->send(1 << 16)) {
    }
    char status[PU_HTTP_CLIENT_STATUS_SIZE] = {};
    pu_str_array headers;
    pu_str_array_init(&headers);
    // Interim responses come before the final one.
    for (int i = 0; i < 8; ++i) {
        if (!pu_http_client_read_header(client, status, &headers, 1000)) break;
        check(three_characters(status));
        check_headers(&headers);
        if (status[0] != '1') {
            read_rest(client, &headers, p, 0, true);
            break;
        }
    }
    pu_str_array_free(&headers);
}

void read_steps(pu_http_client *client, peer *p, size_t piece) {
    char status[PU_HTTP_CLIENT_STATUS_SIZE] = {};
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_uchar_array scratch;
    pu_uchar_array_init(&scratch);
    bool head = false;  // the status line is read, the header block not yet
    for (size_t guard = 0; guard < p->size + 64; ++guard) {
        p->send(piece);
        // What the task loop does once the socket is readable.
        pu_input_buffer *in = &client->input.base;
        uint32_t before = pu_input_buffer_available(in), after = 0;
        if (!pu_input_buffer_pool(in, &after) && !client->input.timed_out) break;
        if (after == before && p->sent == p->size) break;
        pu_bool done = false;
        bool ok = true, final = false;
        while (ok) {
            if (!head) {
                ok = pu_http_client_read_status_line_nonblock(client, status, &done);
                if (!ok || !done) break;
                check(three_characters(status));
                pu_str_array_truncate(&headers);
                pu_array_truncate(&scratch);
                head = true;
            }
            ok = pu_http_client_read_header_nonblock(client, &headers, &scratch, &done);
            if (!ok || !done) break;
            check_headers(&headers);
            head = false;
            if (status[0] != '1') {
                final = true;
                break;
            }
        }
        if (!ok) break;
        if (final) {
            read_rest(client, &headers, p, piece, false);
            break;
        }
    }
    pu_array_free(&scratch);
    pu_str_array_free(&headers);
}

// Writes a POST with the bytes as a chunked body and reads it on the other end of the pair:
// the head declares the framing (and the close when asked) and the chunks decode to the bytes.
void check_chunked_request(pu_http_client *client, int other, const uint8_t *data, size_t size,
                           bool close) {
    pu_str_array headers;
    pu_str_array_init(&headers);
    check(pu_str_array_cato(&headers, "Transfer-Encoding: chunked"));
    check(pu_http_client_write_header2(client, "POST", 0, close, &headers, 1000));
    // A chunk of length 0 is the last one: only the pieces that hold bytes are chunks.
    const uint32_t half = static_cast<uint32_t>(size / 2);
    check(half == 0 || pu_http_client_write_chunk_body(client, data, half, 1000));
    check(size == half || pu_http_client_write_chunk_body(
                              client, data + half, static_cast<uint32_t>(size) - half, 1000));
    check(pu_http_client_write_chunk_body(client, nullptr, 0, 1000));
    pu_str_array_free(&headers);
    std::string sent;
    char buffer[4096];
    for (;;) {
        ssize_t n = recv(other, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent.append(buffer, static_cast<size_t>(n));
    }
    check(sent.compare(0, 18, "POST /r HTTP/1.1\r\n") == 0);
    const size_t end = sent.find("\r\n\r\n");
    check(end != std::string::npos);
    const std::string head = sent.substr(0, end + 2);
    check(head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos);
    check((head.find("\r\nConnection: close\r\n") != std::string::npos) == close);
    std::string body;
    size_t at = end + 4;
    for (;;) {
        const size_t line_end = sent.find("\r\n", at);
        check(line_end != std::string::npos);
        const size_t length = strtoul(sent.substr(at, line_end - at).c_str(), nullptr, 16);
        at = line_end + 2;
        if (length == 0) break;
        check(at + length + 2 <= sent.size() && sent.compare(at + length, 2, "\r\n") == 0);
        body.append(sent, at, length);
        at += length + 2;
    }
    check(body.size() == size && (size == 0 || memcmp(body.data(), data, size) == 0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 1 << 16) return 0;
    const uint8_t mode = data[0];
    int fds[2];
    check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    check(fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK) == 0);
    pu_http_client client;
    check(pu_http_client_init(&client, 64 + (mode >> 2) * 64, 0));
    check(pu_http_client_set_uri(&client, "http://127.0.0.1:8200/r"));
    check(pu_http_client_set_socket(&client, fds[0]));
    // A HEAD request has an answer without body whatever its framing says; the others are a POST
    // whose body is the input, sent in two chunks, which the peer reads back.
    const bool head = mode & 2;
    if (head) {
        check(pu_http_client_write_header(&client, "HEAD", 0, nullptr, 1000));
    } else {
        check_chunked_request(&client, fds[1], data + 1, size - 1, (mode & 4) != 0);
    }
    peer p{fds[1], data + 1, size - 1};
    if (mode & 1)
        read_blocking(&client, &p);
    else
        read_steps(&client, &p, 1 + (mode >> 2) * 7);
    pu_http_client_free(&client);
    close(fds[1]);
    return 0;
}
