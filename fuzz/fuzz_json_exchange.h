// One HTTP exchange of the JSON services' fuzz programs with a device on loopback: a request on
// a connection of its own, read back as one response. The server closes an answered connection
// in its own time (up to a second for an asynchronous answer) and holds at most a few connections
// per peer meanwhile, so each request comes from another address of loopback.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace fuzz_json {

inline void require(bool condition) {
    if (!condition) abort();
}

inline long declared_length(const std::string &answer, size_t head_end) {
    const std::string head = answer.substr(0, head_end);
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        if (strncasecmp(head.c_str() + at + 2, "Content-Length:", 15) == 0) {
            return strtol(head.c_str() + at + 17, nullptr, 10);
        }
    }
    return -1;
}

// Sends the request to the port and reads the response: up to its declared length (none for a
// 204 or an answer to HEAD), else until the server closes; aborts past the time limit.
inline std::string exchange(uint16_t port, const std::string &request, bool head,
                            std::chrono::seconds limit) {
    static uint32_t peer = 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(fd >= 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2 + peer++ % 250);
    require(bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r;
    do {
        r = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } while (r != 0 && errno == EINTR);
    require(r == 0);
    size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the server may answer and close before it has read everything
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        require(std::chrono::steady_clock::now() < deadline);
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[8192];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
        const size_t head_end = answer.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        const long length = head || answer.compare(0, 13, "HTTP/1.1 204 ") == 0
                                ? 0
                                : declared_length(answer, head_end);
        if (length >= 0 && answer.size() >= head_end + 4 + static_cast<size_t>(length)) break;
    }
    close(fd);
    return answer;
}

struct response {
    int status = 0;
    std::string content_type, allow_origin, vary, body;
    int allow_origin_count = 0;
};

// The answer as one HTTP response; false when it is not one. An answer to HEAD carries no body
// whatever length it declares.
inline bool parse(const std::string &answer, bool head_request, response *out) {
    const size_t head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos || answer.compare(0, 9, "HTTP/1.1 ") != 0 ||
        answer.size() < 13) {
        return false;
    }
    for (size_t i = 9; i < 12; ++i) {
        if (answer[i] < '0' || answer[i] > '9') return false;
    }
    if (answer[12] != ' ' && answer[12] != '\r') return false;
    out->status = atoi(answer.substr(9, 3).c_str());
    std::string_view head(answer.data(), head_end);
    const size_t first = head.find("\r\n");
    size_t at = first == std::string_view::npos ? head.size() + 1 : first + 2;
    long content_length = -1;
    bool chunked = false;
    while (at <= head.size()) {
        size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(at, end - at);
        at = end + 2;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        std::string name(line.substr(0, colon));
        std::string value(line.substr(colon + 1));
        while (!value.empty() && value[0] == ' ') value.erase(0, 1);
        if (name.find_first_of(" \t\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            return false;
        }
        if (strcasecmp(name.c_str(), "Content-Length") == 0) {
            content_length = strtol(value.c_str(), nullptr, 10);
        } else if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
            chunked = strcasecmp(value.c_str(), "chunked") == 0;
        } else if (strcasecmp(name.c_str(), "Content-Type") == 0) {
            out->content_type = value;
        } else if (strcasecmp(name.c_str(), "Access-Control-Allow-Origin") == 0) {
            out->allow_origin = value;
            ++out->allow_origin_count;
        } else if (strcasecmp(name.c_str(), "Vary") == 0) {
            out->vary = value;
        }
    }
    std::string rest = answer.substr(head_end + 4);
    if (head_request) return rest.empty();
    if (chunked) {
        size_t p = 0;
        for (;;) {
            const size_t eol = rest.find("\r\n", p);
            if (eol == std::string::npos) return false;
            const unsigned long n = strtoul(rest.substr(p, eol - p).c_str(), nullptr, 16);
            p = eol + 2;
            if (n == 0) break;
            if (p + n + 2 > rest.size()) return false;
            out->body.append(rest, p, n);
            p += n + 2;
        }
    } else if (content_length >= 0) {
        if (rest.size() != static_cast<size_t>(content_length)) return false;
        out->body = rest;
    } else {
        out->body = rest;
    }
    return true;
}

}  // namespace fuzz_json
