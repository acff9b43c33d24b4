// A scripted HTTP peer on loopback for the reservation tests: one thread accepts connections on
// 127.0.0.1 and answers each request with the text its handler returns (a whole response; an
// empty text closes the connection without an answer). Requests are read up to the end of their
// Content-Length body; the server stops with its destructor.
#pragma once

#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "av/pav_cds_action.h"
#include "util/pu_array.h"

namespace ads_testing {

// Plays the HTTP server that a test's client code talks to. The constructor opens the listening
// socket and starts a thread, which takes connections one at a time, reads one request from each,
// records it, and sends back what the test's handler returns. The test reads the recorded requests
// and their count from its own thread, while the static helpers build response texts for handlers
// to return.
struct http_request {
    std::string head, body;
};

class fake_http {
public:
    using handler = std::function<std::string(const http_request &)>;

    // address: a numeric IPv4 address to listen on (loopback unless a namespace test names
    // its own).
    explicit fake_http(handler h, const std::string &address = "127.0.0.1")
        : handler_(std::move(h)), address_(address) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, so the kernel picks a free one and getsockname reads it back. On
        // failure port_ remains 0 and no thread starts.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~fake_http() {
        // The order matters: the thread polls fd_, so it has to be joined before the descriptor is
        // closed. An idle thread sees the flag within one 50 ms poll; a running handler is waited
        // for.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    fake_http(const fake_http &) = delete;
    fake_http &operator=(const fake_http &) = delete;

    int port() const { return port_; }
    std::string base() const { return "http://" + address_ + ":" + std::to_string(port_) + "/"; }
    int count() const { return count_.load(); }
    std::vector<http_request> requests() const {
        std::lock_guard<std::mutex> g(mutex_);
        return requests_;
    }

    static std::string reply(int status, const std::string &body,
                             const std::string &type = "text/xml; charset=\"utf-8\"") {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    }
    // A SOAP fault with a UPnP error code, answered with the status.
    static std::string fault(int status, const std::string &code) {
        return reply(status,
                     "<?xml version=\"1.0\"?><s:Envelope "
                     "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                     "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
                     "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError"
                     "</faultstring><detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
                     "<errorCode>" +
                         code +
                         "</errorCode><errorDescription>x</errorDescription></UPnPError></detail>"
                         "</s:Fault></s:Body></s:Envelope>");
    }
    // A Browse answer carrying the DIDL-Lite text.
    static std::string browse(const std::string &didl, uint32_t returned = 1) {
        pu_uchar_buffer b;
        const char *body =
            pav_cds_make_browse_response(b.get(), 1, didl.c_str(), returned, returned, 1);
        return reply(200, body != nullptr ? body : "");
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            serve(c);
            close(c);
        }
    }
    void serve(int c) {
        std::string in;
        size_t head_end = std::string::npos;
        size_t want = 0;
        // Each round waits up to 50 ms, so a silent client holds the thread for about 100 seconds
        // at most. If the head has arrived by then, the request is still answered with as much
        // body as came.
        for (int rounds = 0; rounds < 2000 && !stop_; ++rounds) {
            // The 4 is the blank line's "\r\n\r\n". With a head of 120 bytes and a Content-Length
            // of 30, reading stops once 154 bytes are in.
            if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t n = recv(c, buf, sizeof buf, 0);
            // A peer that closes before its request is complete is neither recorded nor answered.
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
            // The search covers all the bytes so far, so a blank line split between two reads is
            // still found.
            if (head_end == std::string::npos &&
                (head_end = in.find("\r\n\r\n")) != std::string::npos) {
                std::string lower = in.substr(0, head_end);
                for (char &ch : lower)
                    ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
                // Header names may come in any case, hence the lowered copy. 15 is the length of
                // the searched name with its colon; without the header, want stays 0.
                size_t at = lower.find("content-length:");
                if (at != std::string::npos) want = strtoul(lower.c_str() + at + 15, nullptr, 10);
            }
        }
        if (head_end == std::string::npos) return;
        http_request r{in.substr(0, head_end), in.substr(head_end + 4)};
        {
            std::lock_guard<std::mutex> g(mutex_);
            requests_.push_back(r);
        }
        // Counted after the request is stored and before the handler runs, so a test that sees
        // count() reach n finds at least n entries in requests().
        ++count_;
        // Runs on the server thread with mutex_ released, so a handler may itself call requests().
        std::string out = handler_(r);
        size_t sent = 0;
        while (sent < out.size()) {
            // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a peer that
            // has gone into an error return instead of a SIGPIPE that would end the test process.
            ssize_t n = send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    }

    handler handler_;
    std::string address_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    mutable std::mutex mutex_;
    std::vector<http_request> requests_;
    std::thread thread_;
};

}  // namespace ads_testing
