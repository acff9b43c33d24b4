// Fuzzes the stack's asynchronous HTTP client on what a device answers: one stack without task
// thread sends a request to a peer on loopback that this program plays, and the peer answers
// every connection the request makes (the M-POST resend makes a second one) with the input's
// bytes, in pieces whose size the first byte sets, then closes. The second byte's low bit
// chooses a GET or a SOAP POST, the next two the form of the request call. Every "location" in
// the input, in any case, is spoilt, so that no redirect is followed: its target would come
// from the input and could lie beyond loopback. With the fourth bit set the peer keeps its
// connections open and the request times out after 20 ms. The fuzzer drives the task loop turn by
// turn. Properties: the callback is told exactly once, within a bounded time, with a known result;
// a complete response has a three-digit status and a body within the stack's bound; no more than
// two connections are made. Signals (libFuzzer's timer among them) may interrupt any socket
// call, so every call here is retried on EINTR.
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
#include <vector>

#include "upnp/pupnp.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_http_client.h"
#include "util/http/pu_http.h"
#include "util/pu_log.h"
#include "util/pu_str_array.h"

namespace {

constexpr uint32_t kMaxBody = 1024;
constexpr int kMaxConnections = 2;
constexpr size_t kMaxInput = 4096;
constexpr auto kRequestTime = std::chrono::seconds(5);

void check(bool condition) {
    if (!condition) abort();
}

pupnp g_handle;
int g_listener = -1;
uint16_t g_port = 0;

struct outcome {
    int told = 0;
    int32_t result = -1;
} g_outcome;

void on_response(const pupnp_http_client_response_info *info, void *argument) {
    check(argument == &g_outcome);
    ++g_outcome.told;
    g_outcome.result = info->result;
    switch (info->result) {
        case PUPNP_HTTP_CLIENT_RESULT_OK:
            check(info->status != nullptr && strlen(info->status) == 3 &&
                  info->headers != nullptr && info->body_length <= kMaxBody);
            check(info->body_length == 0 || info->body != nullptr);
            break;
        case PUPNP_HTTP_CLIENT_RESULT_FAILED:
        case PUPNP_HTTP_CLIENT_RESULT_CONNECT_FAILED:
        case PUPNP_HTTP_CLIENT_RESULT_CONNECT_TIMED_OUT:
        case PUPNP_HTTP_CLIENT_RESULT_READ_TIMED_OUT:
        case PUPNP_HTTP_CLIENT_RESULT_WRITE_TIMED_OUT:
        case PUPNP_HTTP_CLIENT_RESULT_CANCELED:
            break;
        default:
            check(false);
    }
}

bool setup() {
    g_listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(g_listener, 16) != 0 ||
        getsockname(g_listener, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        return false;
    g_port = ntohs(a.sin_port);
    pupnp_http_install();
    return pupnp_init(&g_handle, 0, 0) &&
           pupnp_set_http_listen_address(&g_handle, "127.0.0.1", nullptr) &&
           pupnp_http_set_max_body_size(&g_handle, kMaxBody) && pupnp_start_nothread(&g_handle);
}

void turn() {
    pupnp_taskmgr_process(pupnp_get_taskmgr(&g_handle), 0);
}

// Reads whatever the client sent so far and drops it.
void drain(int fd) {
    char buffer[4096];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

// Answers one connection with the response in pieces (the caller closes it), turning the loop
// between them so that the client reads them as they come.
void answer(int fd, const uint8_t *data, size_t size, size_t piece) {
    size_t at = 0;
    while (at < size) {
        drain(fd);
        size_t n = size - at < piece ? size - at : piece;
        ssize_t sent = send(fd, data + at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;  // the client has gone or its buffer is full
        at += static_cast<size_t>(sent);
        turn();
        if (g_outcome.told != 0) break;
    }
    drain(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    if (!setup()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > kMaxInput) return 0;
    const size_t piece = 1 + data[0] % 64 * 16;
    const bool soap = (data[1] & 1) != 0;
    // A peer that keeps the connection open after its answer leaves the request to time out.
    const bool hold = (data[1] & 8) != 0;
    const int32_t timeout = hold ? 20 : 3000;
    std::string response(reinterpret_cast<const char *>(data) + 2, size - 2);
    for (size_t i = 0; i + 8 <= response.size(); ++i) {
        if (strncasecmp(response.data() + i, "location", 8) == 0) response[i] = 'x';
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(g_port) + "/control";
    static const char kBody[] = "<s:Envelope/>";
    g_outcome = {};
    int32_t id = 0;
    pu_str_array headers;
    pu_str_array_init(&headers);
    if (soap) {
        check(pu_str_array_cato(&headers, "CONTENT-TYPE: text/xml; charset=\"utf-8\"") &&
              pu_str_array_cato(&headers, "SOAPACTION: \"urn:schemas-upnp-org:service:Fuzz:1#A\""));
    }
    // The stack's request forms, with and without the proxy argument; one resend as M-POST at
    // most, and no redirect can be followed (see the top of this file).
    const char *body = soap ? kBody : nullptr;
    const uint32_t length = soap ? sizeof kBody - 1 : 0;
    const char *method = soap ? pu_http_method_post() : pu_http_method_get();
    bool issued = false;
    switch (data[1] >> 1 & 3) {
        case 0:
            issued = pupnp_http_request(&g_handle, method, url.c_str(), &headers, body, length,
                                        timeout, on_response, &g_outcome, &id);
            break;
        case 1:
            issued = soap ? pupnp_http_soap(&g_handle, url.c_str(), &headers, body, length, timeout,
                                            on_response, &g_outcome, &id)
                          : pupnp_http_get(&g_handle, url.c_str(), &headers, timeout, on_response,
                                           &g_outcome, &id);
            break;
        case 2:
            issued = soap ? pupnp_http_soap2(&g_handle, url.c_str(), nullptr, 0, &headers, body,
                                             length, timeout, on_response, &g_outcome, &id)
                          : pupnp_http_get2(&g_handle, url.c_str(), nullptr, 0, &headers, timeout,
                                            on_response, &g_outcome, &id);
            break;
        default:
            issued = pupnp_http_request2(&g_handle, method, url.c_str(), nullptr, 0, &headers, body,
                                         length, timeout, on_response, &g_outcome, &id);
    }
    pu_str_array_free(&headers);
    check(issued && id != 0);
    int connections = 0;
    std::vector<int> held;
    const auto deadline = std::chrono::steady_clock::now() + kRequestTime;
    while (g_outcome.told == 0) {
        check(std::chrono::steady_clock::now() < deadline);
        turn();
        int fd = accept4(g_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            check(++connections <= kMaxConnections);
            answer(fd, reinterpret_cast<const uint8_t *>(response.data()), response.size(), piece);
            if (hold)
                held.push_back(fd);
            else
                close(fd);
        } else {
            check(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                  errno == ECONNABORTED);
            pollfd p = {g_listener, POLLIN, 0};
            poll(&p, 1, 1);
        }
    }
    for (int fd : held) close(fd);
    // Told once: the request's task is gone, and more turns tell nothing more.
    for (int i = 0; i < 4; ++i) turn();
    check(g_outcome.told == 1);
    return 0;
}
