// What the fuzz programs that talk to a running stack's HTTP server on loopback share: the
// sending of one input on a new connection, whose sending side is then shut, with the reading of
// everything the server answers until it closes; and the reading of that answer as a sequence
// of whole HTTP responses, which fails the run on anything else. Signals (libFuzzer's timer
// among them) may interrupt any socket call, so every call is retried on EINTR.
#pragma once

#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fuzz_http {

inline void check(bool condition) {
    if (!condition) abort();
}

// Sends the input to 127.0.0.1:port, shuts the sending side and reads until the server closes;
// what came back. The server's own bounds (10 s for a request, 5 s of stalled output, 2 s of
// lingering) end every connection well within the 20 s allowed here.
inline std::string exchange(uint16_t port, const std::string &input) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } while (rc != 0 && errno == EINTR);
    check(rc == 0);
    std::string output;
    size_t sent = 0;
    bool shut = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        check(std::chrono::steady_clock::now() < deadline);
        if (!shut && sent == input.size()) {
            shutdown(fd, SHUT_WR);
            shut = true;
        }
        pollfd p = {fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
        if (poll(&p, 1, 100) <= 0) continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[16384];
            const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                output.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) break;
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            break;  // reset: the server closed with input unread
        }
        if (!shut && (p.revents & POLLOUT)) {
            const ssize_t n =
                send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                shut = true;  // the server has stopped reading; take what it answered
            }
        }
    }
    close(fd);
    return output;
}

// The statuses the stack's server and its services may answer with.
inline const std::set<int> &statuses() {
    static const std::set<int> all = {100, 200, 201, 206, 301, 303, 304, 400, 403, 404, 405, 406,
                                      411, 412, 413, 415, 416, 417, 431, 500, 501, 503, 505};
    return all;
}

struct response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;       // decoded from its chunks
    bool has_body = false;  // false for an answer to HEAD

    // The value of the header (names compare without case); NULL when absent.
    const std::string *header(const char *name) const {
        for (const auto &h : headers) {
            if (strcasecmp(h.first.c_str(), name) == 0) return &h.second;
        }
        return nullptr;
    }
};

// Reads the output as whole responses: a status line with an allowed status, header lines,
// and a body of its Content-Length, of whole chunks, or up to the close of a connection that
// says so; a 304 has none. heads tells that the input may hold HEAD requests, whose answers name
// a body they do not send. Interim 100 answers are left out.
inline std::vector<response> read_responses(const std::string &out, bool heads) {
    std::vector<response> all;
    size_t at = 0;
    while (at < out.size()) {
        check(out.compare(at, 9, "HTTP/1.1 ") == 0 || out.compare(at, 9, "HTTP/1.0 ") == 0);
        const size_t end = out.find("\r\n\r\n", at);
        check(end != std::string::npos);
        const std::string head = out.substr(at, end + 2 - at);
        check(head.size() > 13 && isdigit(static_cast<unsigned char>(head[9])) &&
              isdigit(static_cast<unsigned char>(head[10])) &&
              isdigit(static_cast<unsigned char>(head[11])) && head[12] == ' ');
        response r;
        r.status = atoi(head.substr(9, 3).c_str());
        check(statuses().count(r.status) == 1);
        size_t line = head.find("\r\n") + 2;
        while (line < head.size()) {
            const size_t stop = head.find("\r\n", line);
            const std::string field = head.substr(line, stop - line);
            line = stop + 2;
            const size_t colon = field.find(':');
            check(colon != std::string::npos && colon > 0);
            std::string value = field.substr(colon + 1);
            while (!value.empty() && value[0] == ' ') value.erase(0, 1);
            r.headers.emplace_back(field.substr(0, colon), value);
        }
        at = end + 4;
        if (r.status == 100) continue;
        const std::string *length = r.header("Content-Length");
        const std::string *coding = r.header("Transfer-Encoding");
        const std::string *connection = r.header("Connection");
        const bool chunked = coding != nullptr && strcasecmp(coding->c_str(), "chunked") == 0;
        if (length != nullptr) {
            check(!length->empty() && length->find_first_not_of("0123456789") == std::string::npos);
        }
        // A 304 never has a body; an answer to HEAD names one it does not send.
        if (r.status == 304 || (heads && (at == out.size() || out.compare(at, 5, "HTTP/") == 0))) {
            all.push_back(r);
            continue;
        }
        r.has_body = true;
        if (chunked) {
            for (;;) {
                const size_t eol = out.find("\r\n", at);
                check(eol != std::string::npos);
                const unsigned long size = strtoul(out.substr(at, eol - at).c_str(), nullptr, 16);
                at = eol + 2;
                check(size <= out.size() - at && out.compare(at + size, 2, "\r\n") == 0);
                r.body.append(out, at, size);
                at += size + 2;
                if (size == 0) break;
            }
        } else if (length != nullptr) {
            const size_t n = strtoul(length->c_str(), nullptr, 10);
            check(n <= out.size() - at);
            r.body = out.substr(at, n);
            at += n;
        } else {
            // A body without length or coding runs to the end of a connection that closes.
            check(connection != nullptr && strcasecmp(connection->c_str(), "close") == 0);
            r.body = out.substr(at);
            at = out.size();
        }
        all.push_back(r);
    }
    return all;
}

}  // namespace fuzz_http
