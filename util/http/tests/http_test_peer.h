// Helpers shared by the HTTP connection tests: loopback TCP connections made with plain BSD
// calls (so that the peer side does not depend on the code under test) and Python scripts run
// as scripted peers in the background.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testing/pu_test_support.h"

namespace http_test {

// A listening IPv4 socket on 127.0.0.1 and an ephemeral port.
struct listener {
    listener() {
        signal(SIGPIPE, SIG_IGN);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~listener() {
        if (fd >= 0) close(fd);
    }
    // The next connection, waiting at most timeout_ms; -1 when none came.
    int accept_one(int timeout_ms = 10000) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return -1;
        return accept(fd, nullptr, nullptr);
    }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    int fd = -1;
    uint16_t port = 0;
};

// A blocking client socket connected to 127.0.0.1:port; -1 on failure.
inline int connect_to(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool send_text(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Everything until the peer closes or timeout_ms passes without data.
inline std::string read_all(int fd, int timeout_ms = 5000) {
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// A Python script run in the background with its working directory in a scratch directory.
// The script prints one line first (typically its port), which started() returns. The
// destructor ends it.
class python_peer {
public:
    python_peer(const std::string &script, const std::string &args = "") {
        pu_testing::write_file(dir_.file("peer.py"), script);
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            if (chdir(dir_.path().c_str()) != 0) _exit(127);
            std::string cmd = "exec python3 -u peer.py " + args;
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
        // The first line, waiting at most 10 s.
        char c;
        pollfd p{out_, POLLIN, 0};
        while (::poll(&p, 1, 10000) == 1 && read(out_, &c, 1) == 1 && c != '\n') first_ += c;
    }
    ~python_peer() {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) close(out_);
    }
    python_peer(const python_peer &) = delete;
    python_peer &operator=(const python_peer &) = delete;
    const std::string &started() const { return first_; }
    std::string file(const std::string &name) const { return dir_.file(name); }

private:
    pu_testing::scratch_dir dir_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string first_;
};

}  // namespace http_test
