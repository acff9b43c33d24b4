// The command-line tools' shared HTTP exchange (see tools/control_client.h).
#include "tools/control_client.h"

#include <signal.h>

#include "util/http/pu_uri.h"
#include "util/net/pu_ip.h"

// Restricts an HTTP client to a loopback server and runs one POST on it. tools_set_box_url has to
// succeed before tools_post, which takes the target from the client; tools_post then gathers the
// reply chunk by chunk in the caller's array.
pu_bool tools_set_box_url(pu_http_client *client, const char *url) {
    if (url == nullptr || !pu_http_client_set_uri(client, url)) return false;
    const char *host = pu_uri_get_host(pu_http_client_get_uri(client));
    pu_ip ip;
    pu_ip_init(&ip);
    if (host == nullptr || !pu_ip_set(&ip, host, 0) || !pu_ip_is_loopback(&ip)) return false;
    // A followed redirect could lead to a host that the loopback check never saw.
    pu_http_client_set_max_following_redirects(client, 0);
    return true;
}

pu_bool tools_post(pu_http_client *client, const pu_str_array *headers, const char *body,
                   char *status, pu_uchar_array *reply) {
    pu_str_array response_headers;
    pu_str_array_init(&response_headers);
    bool ok = pu_http_client_request(client, "POST", headers, body, status, &response_headers,
                                     TOOLS_CONNECT_TIMEOUT_MSEC, TOOLS_SEND_TIMEOUT_MSEC,
                                     TOOLS_READ_TIMEOUT_MSEC);
    pu_str_array_free(&response_headers);
    pu_array_truncate(reply);
    while (ok) {
        // Checked before the array grows, so the stored body cannot pass the limit.
        if (reply->used + TOOLS_BODY_READ_SIZE > TOOLS_MAX_REPLY_BYTES) {
            ok = false;
            break;
        }
        uint8_t *room = static_cast<uint8_t *>(
            pu_array_allocate(reply, reply->used + TOOLS_BODY_READ_SIZE + 1));
        if (room == nullptr) {
            ok = false;
            break;
        }
        uint32_t got = 0;
        ok = pu_http_client_read_body(client, room + reply->used, TOOLS_BODY_READ_SIZE,
                                      TOOLS_READ_TIMEOUT_MSEC, &got);
        // A successful read of zero bytes marks the end of the body.
        if (!ok || got == 0) break;
        reply->used += got;
    }
    // Reached after a failure too, so the caller gets a terminated string of whatever arrived,
    // unless this allocation fails.
    if (pu_array_allocate(reply, reply->used + 1) == nullptr) return false;
    static_cast<char *>(reply->data)[reply->used] = '\0';
    return ok;
}

void tools_ignore_sigpipe(void) {
    signal(SIGPIPE, SIG_IGN);
}
