// The peer on loopback that the fuzz programs of the stack's HTTP client play: a listening
// socket on 127.0.0.1, and the serving of one request whose connections are each answered with
// the input's bytes, in pieces, while the program turns the stack's task loop. A Location in an
// answer is kept only when it points back at the peer: any other would send a followed redirect
// wherever the input points, possibly beyond loopback. Signals (libFuzzer's timer among them)
// may interrupt any socket call, so every call here is retried on EINTR.
#pragma once

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace fuzz_peer {

inline void check(bool condition) {
    if (!condition) abort();
}

// Whether a Location value keeps every request on the server of this port on 127.0.0.1 (or on
// a second port there, when not 0): an absolute path, or a URL of that host and port (no user
// part, no other host, no host name).
inline bool stays_here(const std::string &value, uint16_t port, uint16_t other = 0) {
    if (value.find_first_of("@\\") != std::string::npos) return false;
    if (value.size() >= 2 && value[0] == '/' && value[1] != '/') return true;
    for (uint16_t p : {port, other}) {
        if (p == 0) continue;
        const std::string own = "http://127.0.0.1:" + std::to_string(p);
        if (value.compare(0, own.size(), own) != 0) continue;
        if (value.size() == own.size() || value[own.size()] == '/') return true;
    }
    return false;
}

// Spoils every Location header line of the answer that does not stay on the server, and any
// other spelling of the name that a reader could still take for one.
inline void confine_locations(std::string *answer, uint16_t port, uint16_t other = 0) {
    size_t at = 0;
    while (at < answer->size()) {
        size_t end = answer->find('\n', at);
        if (end == std::string::npos) end = answer->size();
        std::string line = answer->substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.erase(0, 1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.pop_back();
            if (strcasecmp(name.c_str(), "location") == 0 && !stays_here(value, port, other)) {
                (*answer)[at] = 'x';
            }
        }
        for (size_t i = at; i + 8 <= end; ++i) {
            if (i != at && strncasecmp(answer->data() + i, "location", 8) == 0) (*answer)[i] = 'x';
        }
        at = end + 1;
    }
}

// Reads whatever the client sent so far and drops it.
inline void drain(int fd) {
    char buffer[4096];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

class loopback_peer {
public:
    // Listens on an unused port of 127.0.0.1.
    bool open() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
            return false;
        }
        port_ = ntohs(a.sin_port);
        return true;
    }
    uint16_t port() const { return port_; }
    // The connections accepted so far.
    int accepted() const { return accepted_; }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Serves one request until told() holds: each connection it makes (at most max_connections)
    // gets the response in pieces of the size, the loop turned between them, and is closed
    // afterwards, or with hold kept open until the owner has been told. Fails the run when the
    // owner is not told within the time.
    void serve(const std::string &response, size_t piece, const std::function<void()> &turn,
               const std::function<bool()> &told, int max_connections, bool hold,
               std::chrono::seconds time) {
        int connections = 0;
        std::vector<int> held;
        const auto deadline = std::chrono::steady_clock::now() + time;
        while (!told()) {
            check(std::chrono::steady_clock::now() < deadline);
            turn();
            int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                ++accepted_;
                check(++connections <= max_connections);
                answer(fd, response, piece, turn, told);
                if (hold) {
                    held.push_back(fd);
                } else {
                    close(fd);
                }
            } else {
                check(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                      errno == ECONNABORTED);
                pollfd p = {listener_, POLLIN, 0};
                poll(&p, 1, 1);
            }
        }
        for (int fd : held) close(fd);
    }

private:
    // Answers one connection with the response in pieces, turning the loop between them so
    // that the client reads them as they come.
    static void answer(int fd, const std::string &response, size_t piece,
                       const std::function<void()> &turn, const std::function<bool()> &told) {
        size_t at = 0;
        while (at < response.size()) {
            drain(fd);
            size_t n = response.size() - at < piece ? response.size() - at : piece;
            ssize_t sent = send(fd, response.data() + at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) break;  // the client has gone or its buffer is full
            at += static_cast<size_t>(sent);
            turn();
            if (told()) break;
        }
        drain(fd);
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    int accepted_ = 0;
};

}  // namespace fuzz_peer
