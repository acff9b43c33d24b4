// Fuzzes the control point's receipt of NOTIFY requests from the devices it subscribed to:
// the input holds NOTIFY requests separated by NUL bytes, each read from a socket pair by the
// HTTP server's request reader and handed to the control point's NOTIFY handling with the
// control point's own GENA part installed. That part holds three real subscriptions per input:
// two waiting for their initial event and one whose last event had the highest sequence
// number. Properties: a request whose SID names no subscription is refused with 412 and tells
// no one; otherwise the subscription's owner is told once, with the status written (200 only
// when the request was accepted), and the sequence check follows the rules (the initial event
// has SEQ 0, every later one the next number, 0 skipped after 4294967295), which a model of
// each subscription checks event by event.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "upnp/pupnp.h"
#include "upnp/pupnp_cp_gena.h"
#include "upnp/pupnp_cp_private.h"
#include "upnp/pupnp_gena_cp_sub_info.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_http_server.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_http_server.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_stream.h"
#include "util/pu_time.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

constexpr int kSubscriptions = 3;
constexpr const char *kSids[kSubscriptions] = {"uuid:cp-fuzz-0", "uuid:cp-fuzz-1",
                                               "uuid:cp-fuzz-2"};
constexpr const char *kUrls[kSubscriptions] = {"http://127.0.0.1:4004/event/0",
                                               "http://127.0.0.1:4004/event/1",
                                               "http://127.0.0.1:4004/event/2"};
constexpr size_t kMaxRequests = 16;
constexpr size_t kMaxRequestBytes = 2048;

pupnp g_handle;
pupnp_gena_cp *g_gena = nullptr;

// What the sequence check must have made of each subscription so far.
struct model {
    bool first;     // waiting for the initial event
    uint32_t last;  // sequence number of the last event counted
};
model g_model[kSubscriptions];

struct told {
    int count = 0;
    int index = -1;
    int32_t result = -1;
    uint32_t seq = 0;
} g_told;

void on_event(const pupnp_cp_event_info *event, void *argument) {
    const int index = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    check(index >= 0 && index < kSubscriptions);
    check(event->event_url != nullptr && strcmp(event->event_url, kUrls[index]) == 0);
    check(event->headers != nullptr);
    ++g_told.count;
    g_told.index = index;
    g_told.result = event->result;
    g_told.seq = event->seq;
}

// The subscriptions of one input, as a granted SUBSCRIBE leaves them.
void subscribe_all() {
    pupnp_cp::lock guard(&g_gena->mutex);
    check(pupnp_gena_cp_sub_info_array_truncate_object(&g_gena->subscriptions));
    const int32_t now = pu_time_sec(nullptr);
    for (int i = 0; i < kSubscriptions; ++i) {
        pupnp_gena_cp_sub_info record;
        check(pupnp_gena_cp_sub_info_init(&record, kUrls[i], nullptr, nullptr, nullptr, nullptr,
                                          nullptr, on_event,
                                          reinterpret_cast<void *>(static_cast<intptr_t>(i)), now));
        check(pu_str_clone(kSids[i], &record.sid));
        record.timeout = 300;
        record.expiry = now + 300;
        const bool first = i < 2;
        record.state = first ? PUPNP_GENA_CP_SUB_WAITING_FIRST_EVENT : PUPNP_GENA_CP_SUB_SUBSCRIBED;
        record.seq = first ? 0 : UINT32_MAX;
        g_model[i] = {first, record.seq};
        check(pu_array_catn(&g_gena->subscriptions, &record, 1));
    }
}

int index_of(const char *sid) {
    for (int i = 0; i < kSubscriptions; ++i) {
        if (sid != nullptr && strcmp(sid, kSids[i]) == 0) return i;
    }
    return -1;
}

// The status code the connection's peer received, or 0.
int status_received(int fd) {
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 12) return 0;
    std::string_view line(buffer, static_cast<size_t>(n));
    if (line.substr(0, 9) != "HTTP/1.1 ") return 0;
    return atoi(std::string(line.substr(9, 3)).c_str());
}

void receive(std::string_view request) {
    int fds[2];
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0);
    pupnp_http_server *c = pupnp_http_server_create(pupnp_get_impl(&g_handle)->http);
    check(c != nullptr);
    pu_http_server_set_socket(&c->server, fds[0]);  // no IP address on a socket pair
    // The server reads from a non-blocking socket; the header block is read by its reader,
    // what follows it is the body.
    size_t end = request.find("\r\n\r\n");
    std::string_view head =
        request.substr(0, end == std::string_view::npos ? request.size() : end + 4);
    std::string_view body = request.substr(head.size());
    bool sent =
        send(fds[1], head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    uint32_t buffered = 0;
    char uri[512];
    pu_bool done = false;
    bool read = sent && pu_input_buffer_pool(&c->server.input.base, &buffered) &&
                buffered == head.size() &&
                pu_http_server_read_start_line_nonblock(&c->server, uri, sizeof uri, &done) && done;
    done = false;
    read = read && pu_http_server_read_header_nonblock(&c->server, &done) && done;
    // The body is followed by a NUL that is not counted.
    if (read && pu_uchar_array_copyn0(&c->body, body.data(), static_cast<uint32_t>(body.size()))) {
        --c->body.used;
        const char *sid = pu_http_header_get_value2(&c->server.headers, pu_http_header_sid());
        const int index = index_of(sid);
        g_told = {};
        const bool accepted = pupnp_http_server_cp_gena(c);
        const int status = status_received(fds[1]);
        if (index < 0) {
            check(!accepted && g_told.count == 0 && status == 412);
        } else {
            check(g_told.count == 1 && g_told.index == index);
            model &m = g_model[index];
            const int32_t r = g_told.result;
            const bool refused = r == PUPNP_CP_EVENT_FAILED || r == PUPNP_CP_EVENT_MALFORMED;
            check(accepted ? !refused && status == 200
                           : refused && (status == 400 || status == 412));
            // The sequence is checked only for accepted events.
            if (!refused && m.first) {
                check(r == (g_told.seq == 0 ? PUPNP_CP_EVENT_OK : PUPNP_CP_EVENT_FIRST_SEQ));
                if (r == PUPNP_CP_EVENT_OK) m = {false, 0};
            } else if (!refused) {
                uint32_t expected = m.last + 1 == 0 ? 1 : m.last + 1;
                check(r == (g_told.seq == expected ? PUPNP_CP_EVENT_OK : PUPNP_CP_EVENT_MISSED));
                m.last = expected;
            }
        }
    }
    pupnp_http_server_free(c);
    close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    pupnp_http_install();
    pupnp_gena_cp_install();
    check(pupnp_init(&g_handle, 0, 0));
    g_gena = pupnp_gena_cp_get(&g_handle);
    check(g_gena != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    subscribe_all();
    std::string_view input(reinterpret_cast<const char *>(data), size);
    for (size_t n = 0; n < kMaxRequests && !input.empty(); ++n) {
        size_t end = input.find('\0');
        std::string_view request = input.substr(0, end);
        if (request.size() <= kMaxRequestBytes) receive(request);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    }
    return 0;
}
