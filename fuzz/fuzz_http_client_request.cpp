// Fuzzes the synchronous HTTP client's whole exchange (pu_http_client_request and the body
// read after it) against a server on loopback that a thread of this program plays: every
// connection the exchange makes is answered with the next of up to four answers of the input
// (separated by NUL bytes) and closed. The answers may redirect, but only to this server
// (http://127.0.0.1:port/path or an absolute path) or to a port there that refuses connections
// ("http://refused" in an answer); every other Location is spoilt, so that no
// request can leave loopback or ask a resolver. The first byte chooses the request: GET, HEAD
// or a SOAP POST, through the server as a proxy or not, HTTP/1.0 or 1.1, and the redirect limit.
// Properties: the exchange ends within a bounded time and makes no more connections than the
// limit allows; a status returned is three characters and header lines hold ":" and no line
// break; a followed redirect asks for the path it named; a 405 to the SOAP POST is asked again
// as M-POST with the SOAPACTION declared as an extension; a sized body has its Content-Length; an
// answer "CANCEL" makes the server cancel the exchange from its thread, which then fails as
// canceled.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_loopback_peer.h"
#include "util/http/pu_http_client.h"
#include "util/http/pu_http_header.h"
#include "util/pu_log.h"
#include "util/pu_str_array.h"

namespace {

constexpr size_t kMaxInput = 8192;
constexpr size_t kMaxAnswers = 4;
constexpr auto kExchangeTime = std::chrono::seconds(10);

void check(bool condition) {
    if (!condition) abort();
}

int g_listener = -1;
uint16_t g_port = 0;
// A port of 127.0.0.1 that is bound but never listened on: connections to it are refused. An
// answer's "http://refused" stands for it.
int g_refusing = -1;
uint16_t g_refused_port = 0;
// An answer of just this text makes the server cancel the exchange from its thread instead.
const char kCancel[] = "CANCEL";

// What the server saw of one connection.
struct request_seen {
    std::string head;
};

// The server: answers each connection with the next answer, until told to stop.
class server {
public:
    server(const std::vector<std::string> &answers, pu_http_client *client)
        : answers_(answers), client_(client) {
        thread_ = std::thread([this] { run(); });
    }
    ~server() { stop(); }
    // Stops the server; what it saw of each connection, in order.
    const std::vector<request_seen> &stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return seen_;
    }

private:
    void run() {
        size_t next = 0;
        while (!stop_) {
            pollfd p = {g_listener, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) continue;
            int fd = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            request_seen r;
            read_head(fd, &r.head);
            seen_.push_back(r);
            const std::string &answer = next < answers_.size() ? answers_[next] : empty_;
            ++next;
            if (answer == kCancel) {
                cancel(fd);
                close(fd);
                continue;
            }
            send_all(fd, answer);
            shutdown(fd, SHUT_WR);
            // The rest of the request (a body) is read and dropped until the client closes.
            drain(fd);
            close(fd);
        }
    }
    // Cancels the exchange while the client waits for the answer; a cancel that comes between
    // two waits is refused and tried again, until the client has gone.
    void cancel(int fd) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            if (pu_http_client_cancel(client_)) {
                canceled_ = true;
                break;
            }
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 1) > 0) break;
        }
        drain(fd);
    }

public:
    bool canceled() const { return canceled_; }

private:
    void read_head(int fd, std::string *head) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        char buffer[1024];
        while (head->find("\r\n\r\n") == std::string::npos && head->size() < 16384 && !stop_ &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) continue;
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            head->append(buffer, static_cast<size_t>(n));
        }
    }
    static void send_all(int fd, const std::string &text) {
        size_t at = 0;
        while (at < text.size()) {
            ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }
    void drain(int fd) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        char buffer[1024];
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) continue;
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
        }
    }

    const std::vector<std::string> &answers_;
    pu_http_client *client_;
    std::atomic<bool> canceled_{false};
    const std::string empty_;
    std::vector<request_seen> seen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void check_headers(const pu_str_array *headers) {
    for (uint32_t i = 0; i < pu_array_count(&headers->list); ++i) {
        const char *line = pu_str_array_get_pos(headers, i);
        check(line != nullptr && strchr(line, ':') != nullptr && strpbrk(line, "\r\n") == nullptr);
    }
}

// The status code and Location of an answer as the server wrote it, when it has a status line.
bool answer_head(const std::string &answer, int *status, std::string *location) {
    if (answer.compare(0, 5, "HTTP/") != 0) return false;
    const size_t space = answer.find(' ');
    if (space == std::string::npos || space + 4 > answer.size()) return false;
    *status = atoi(answer.substr(space + 1, 3).c_str());
    const size_t end = answer.find("\r\n\r\n");
    const std::string head = answer.substr(0, end);
    location->clear();
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (strncasecmp(head.c_str() + at, "location:", 9) == 0) {
            size_t e = head.find("\r\n", at);
            *location = head.substr(at + 9, e == std::string::npos ? e : e - at - 9);
            while (!location->empty() && (*location)[0] == ' ') location->erase(0, 1);
        }
    }
    return true;
}

// The path a request line asks for (absolute URIs through a proxy reduced to their path).
std::string requested_path(const std::string &head) {
    const size_t first = head.find(' ');
    if (first == std::string::npos) return "";
    const size_t second = head.find(' ', first + 1);
    std::string target = head.substr(first + 1, second - first - 1);
    if (target.compare(0, 7, "http://") == 0) {
        const size_t slash = target.find('/', 7);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    return target;
}

// A path of plain characters, which a client writes as it is.
bool plain_path(const std::string &path) {
    return !path.empty() && path[0] == '/' &&
           path.find_first_not_of(
               "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/_-") ==
               std::string::npos;
}

// What each connection asked for, given the answer to the one before.
void check_requests(const std::vector<request_seen> &seen, const std::vector<std::string> &answers,
                    bool soap, uint32_t redirects) {
    check(seen.size() <= (redirects + 1) * 2);
    for (size_t i = 0; i + 1 < seen.size() && i < answers.size(); ++i) {
        int status = 0;
        std::string location;
        if (!answer_head(answers[i], &status, &location)) continue;
        const std::string &next = seen[i + 1].head;
        if (status == 405 && soap && seen[i].head.compare(0, 5, "POST ") == 0) {
            check(next.compare(0, 7, "M-POST ") == 0);
            check(next.find("01-SOAPACTION:") != std::string::npos);
        }
        if (status / 100 == 3 && fuzz_peer::stays_here(location, g_port)) {
            std::string path = location;
            const std::string own = "http://127.0.0.1:" + std::to_string(g_port);
            if (path.compare(0, 7, "http://") == 0) {
                if (path.compare(0, own.size(), own) != 0 ||
                    (path.size() > own.size() && path[own.size()] != '/'))
                    continue;
                path = path.size() == own.size() ? "/" : path.substr(own.size());
            }
            if (plain_path(path)) check(requested_path(next) == path);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    signal(SIGPIPE, SIG_IGN);
    g_listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(g_listener, 16) != 0 ||
        getsockname(g_listener, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        abort();
    g_port = ntohs(a.sin_port);
    g_refusing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sin_port = 0;
    length = sizeof a;
    if (g_refusing < 0 || bind(g_refusing, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(g_refusing, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        abort();
    g_refused_port = ntohs(a.sin_port);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > kMaxInput) return 0;
    const uint8_t mode = data[0];
    std::vector<std::string> answers;
    std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    while (answers.size() < kMaxAnswers) {
        const size_t nul = rest.find('\0');
        answers.push_back(rest.substr(0, nul));
        std::string &answer = answers.back();
        const std::string refused = "http://127.0.0.1:" + std::to_string(g_refused_port);
        for (size_t at; (at = answer.find("http://refused")) != std::string::npos;)
            answer.replace(at, 14, refused);
        fuzz_peer::confine_locations(&answer, g_port, g_refused_port);
        if (nul == std::string::npos) break;
        rest.erase(0, nul + 1);
    }
    const int kind = mode % 3;  // GET, HEAD, SOAP POST
    const bool proxied = (mode & 4) != 0;
    const uint32_t version = (mode & 8) ? PU_HTTP_CLIENT_VERSION_1_0 : PU_HTTP_CLIENT_VERSION_1_1;
    const uint32_t redirects = mode >> 4 & 3;

    pu_http_client client;
    check(pu_http_client_init(&client, (mode & 64) ? 256 : 0, (mode & 128) ? -1 : 0));
    const std::string url = "http://127.0.0.1:" + std::to_string(g_port) + "/r";
    check(pu_http_client_set_uri(&client, url.c_str()));
    check(pu_http_client_get_uri(&client) != nullptr && pu_http_client_get_poll(&client));
    pu_http_client_set_http_version(&client, version);
    check(pu_http_client_get_http_version(&client) == version);
    pu_http_client_set_max_following_redirects(&client, redirects);
    pu_http_client_set_socket_buffer_size(&client, 16384);
    pu_http_client_set_ip_version(&client, PU_HTTP_CLIENT_IP_V4);
    if (proxied) {
        check(pu_http_client_set_proxy(&client, "127.0.0.1", g_port));
        check(strcmp(pu_http_client_get_proxy_host(&client), "127.0.0.1") == 0 &&
              pu_http_client_get_proxy_port(&client) == g_port);
    }
    pu_str_array headers;
    pu_str_array_init(&headers);
    static const char kBody[] = "<s:Envelope/>";
    if (kind == 2) {
        check(pu_str_array_cato(&headers, "CONTENT-TYPE: text/xml; charset=\"utf-8\"") &&
              pu_str_array_cato(&headers, "SOAPACTION: \"urn:schemas-upnp-org:service:Fuzz:1#A\""));
    }
    const char *method = kind == 0 ? "GET" : kind == 1 ? "HEAD" : "POST";
    char status[PU_HTTP_CLIENT_STATUS_SIZE] = {};
    pu_str_array response;
    pu_str_array_init(&response);
    {
        server peer(answers, &client);
        const auto start = std::chrono::steady_clock::now();
        const bool ok =
            pu_http_client_request(&client, method, &headers, kind == 2 ? kBody : nullptr, status,
                                   &response, 1000, 1000, 1000);
        if (ok) {
            check(strlen(status) == 3);
            check_headers(&response);
            const char *length_text = pu_http_header_get_value2(&response, "Content-Length");
            const bool sized = client.state == PU_HTTP_CLIENT_STATE_BODY_SIZED;
            uint64_t total = 0;
            uint8_t buffer[509];
            for (int i = 0; i < 64 && !pu_http_client_is_response_body_eos(&client); ++i) {
                uint32_t got = 0;
                if (!pu_http_client_read_body(&client, buffer, sizeof buffer, 1000, &got) ||
                    got == 0)
                    break;
                total += got;
            }
            if (sized && length_text != nullptr && pu_http_client_is_response_body_eos(&client))
                check(total == strtoull(length_text, nullptr, 10));
        } else {
            check(pu_http_client_get_last_error(&client) != 0);
        }
        // A cancel that was taken ends the exchange as canceled.
        if (peer.canceled()) {
            check(!ok && pu_http_client_get_last_error(&client) == PU_HTTP_CLIENT_ERROR_CANCELED);
        }
        check(std::chrono::steady_clock::now() - start < kExchangeTime);
        pu_http_client_disconnect(&client);
        pu_http_client_free(&client);
        check_requests(peer.stop(), answers, kind == 2, redirects);
    }
    pu_str_array_free(&response);
    pu_str_array_free(&headers);
    return 0;
}
