// The synchronous HTTP client.
//
// The blocking forms are the non-blocking steps with a wait on the client's poll set between
// them, so a pu_http_client_cancel from another thread ends any of them. A wait that fails
// without a time-out and without an error pending on the socket was ended by a cancellation
// (the wait consumed it), which is told apart from a refused connection by the socket's error.
// Addresses that are the box itself are found by comparing with loopback and with the
// addresses of every interface, listed when a redirect is to be checked.
#include "util/http/pu_http_client.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <string_view>

#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_http_private.h"
#include "util/net/pu_netif.h"
#include "util/pu_alloc.h"
#include "util/pu_str.h"
#include "util/pu_time.h"

namespace {

// Acquire pairs with the release in store_canceled, as pu_http_client_cancel may set the flag from
// another thread.
uint8_t load_canceled(const pu_http_client *c) {
    return __atomic_load_n(&c->canceled, __ATOMIC_ACQUIRE);
}
void store_canceled(pu_http_client *c, uint8_t v) {
    __atomic_store_n(&c->canceled, v, __ATOMIC_RELEASE);
}

// A flag left from an earlier cancellation would make the next failure look cancelled, so each
// operation begins by clearing it. The poll set is not touched here.
void start_op(pu_http_client *c) {
    c->last_error = 0;
    store_canceled(c, 0);
}

// The socket's pending error, or 0.
int socket_error(pu_socket s) {
    // Reading SO_ERROR also clears it, so a caller has to keep the result; asking again would give
    // 0. A socket that cannot be asked counts as one without an error.
    int err = 0;
    socklen_t len = sizeof err;
    if (s < 0 || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return 0;
    return err;
}

// pu_socket_get_last_error takes no argument, so err is put into errno for it to translate. A zero
// code becomes PU_SOCKET_ERROR_OTHER because 0 in last_error means no error.
uint32_t error_from_errno(int err) {
    errno = err;
    uint32_t code = static_cast<uint32_t>(pu_socket_get_last_error());
    return code ? code : uint32_t{PU_SOCKET_ERROR_OTHER};
}

uint32_t current_socket_error() {
    uint32_t code = static_cast<uint32_t>(pu_socket_get_last_error());
    return code ? code : uint32_t{PU_SOCKET_ERROR_OTHER};
}

// Cancellation is looked at before the time-out, and the time-out before the socket's error, so
// the more specific cause wins. The constant false lets callers end with return fail_read(c).
pu_bool fail_read(pu_http_client *c) {
    if (load_canceled(c) || c->input.canceled) {
        c->last_error = PU_HTTP_CLIENT_ERROR_CANCELED;
    } else if (c->input.timed_out) {
        c->last_error = PU_HTTP_CLIENT_ERROR_READ_TIMED_OUT;
    } else {
        c->last_error = current_socket_error();
    }
    return false;
}

pu_bool fail_write(pu_http_client *c) {
    if (load_canceled(c) || c->output.canceled) {
        c->last_error = PU_HTTP_CLIENT_ERROR_CANCELED;
    } else if (c->output.timed_out) {
        c->last_error = PU_HTTP_CLIENT_ERROR_WRITE_TIMED_OUT;
    } else {
        c->last_error = current_socket_error();
    }
    return false;
}

// A failed wait of a blocking read: time-out, cancellation or a socket error. expired: the
// deadline had passed before the wait.
pu_bool fail_wait(pu_http_client *c, bool expired) {
    // The error is fetched once, up front, because fetching it clears it. Without the flag, a wait
    // that ended early with err 0 counts as cancelled, a passed deadline or poll time-out with err
    // 0 as READ_TIMED_OUT, and another err is translated.
    int err = socket_error(c->socket);
    if (load_canceled(c) || (!expired && !pu_poll_is_timed_out(&c->poll) && err == 0)) {
        c->last_error = PU_HTTP_CLIENT_ERROR_CANCELED;
    } else if (err == 0) {
        c->last_error = PU_HTTP_CLIENT_ERROR_READ_TIMED_OUT;
    } else {
        c->last_error = error_from_errno(err);
    }
    return false;
}

// Monotonic deadline of a time-out; 0 (no limit) for a negative one.
uint64_t deadline_of(int32_t timeout) {
    // At 10000 ms a time-out of 500 gives 10500, and the deadline counts as passed from 10500 on.
    // A time-out of 0 gives the present moment, which deadline_passed already takes as passed.
    if (timeout < 0) return 0;
    uint64_t now;
    pu_time_monotonic_msec(&now);
    return now + static_cast<uint64_t>(timeout);
}

bool deadline_passed(uint64_t deadline) {
    if (deadline == 0) return false;
    uint64_t now;
    pu_time_monotonic_msec(&now);
    return now >= deadline;
}

// The socket is handed to both buffers here, so this has to run again whenever c->socket changes.
// The time-out holds for both directions until a call sets its own.
void setup_buffers(pu_http_client *c, int32_t timeout) {
    pu_socket_input_buffer_init(&c->input, c->input_memory, c->input_size, c->socket, &c->poll,
                                timeout);
    pu_socket_output_buffer_init(&c->output, c->output_memory, c->output_size, c->socket, &c->poll,
                                 timeout);
}

void close_socket(pu_http_client *c) {
    if (c->socket != PU_SOCKET_INVALID) {
        // The poll set gives up the socket while it is still open: once closed, its number can be
        // reused by another descriptor of the process.
        pu_poll_remove(&c->poll, c->socket);
        pu_socket_close(c->socket);
        c->socket = PU_SOCKET_INVALID;
    }
    setup_buffers(c, 0);
}

bool is_loopback_or_any(const pu_ip *ip) {
    int family = 0;
    uint8_t a[16];
    uint32_t len = 0;
    pu_ip_get2(ip, &family, a, &len, nullptr);
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const uint8_t *v4 = nullptr;
    if (family == PU_IP_FAMILY_IPV4 && len == 4) v4 = a;
    if (family == PU_IP_FAMILY_IPV6 && len == 16 && memcmp(a, kMapped, 12) == 0) v4 = a + 12;
    if (v4) return v4[0] == 127 || (v4[0] | v4[1] | v4[2] | v4[3]) == 0;
    if (family != PU_IP_FAMILY_IPV6 || len != 16) return false;
    static const uint8_t kZero[15] = {};
    // Fifteen zero bytes followed by 0 or 1 are :: and ::1.
    return memcmp(a, kZero, 15) == 0 && (a[15] == 0 || a[15] == 1);
}

// The address is the box itself: loopback, an any-address or an address of an interface.
bool is_local(const pu_ip *ip, const pu_netif_array *own) {
    if (is_loopback_or_any(ip)) return true;
    uint32_t n = pu_array_count(own);
    for (uint32_t i = 0; i < n; ++i) {
        const auto *r = static_cast<const pu_netif *>(pu_array_get_pos(own, i));
        if (pu_ip_addr_equal(&r->addr, ip)) return true;
    }
    return false;
}

// Host and port resolve to at least one address, and every one of them is the box itself.
bool resolves_to_local_only(const char *host, const char *port_text) {
    uint16_t port = PU_HTTP_CLIENT_DEFAULT_PORT;
    // The scan has to use up the whole text: for "80x" it stops after 2 of 3 characters and the
    // answer is false. An empty port keeps the default.
    if (port_text && *port_text && pu_str_scan_uint16(port_text, &port) != pu_str_len(port_text))
        return false;
    pu_ip_array ips;
    pu_ip_array_init(&ips);
    pu_netif_array own;
    pu_netif_array_init(&own);
    bool all_local = false;
    if (pu_ip_by_name(&ips, host, port) && pu_array_count(&ips) > 0) {
        pu_netif_get_list3(nullptr, nullptr, &own);
        // Starts true and falls with the first address elsewhere. A name with both kinds of
        // address therefore gives false; a connect with refuse_local set then passes over the
        // box's own ones.
        all_local = true;
        for (uint32_t i = 0; i < pu_array_count(&ips) && all_local; ++i)
            all_local = is_local(static_cast<const pu_ip *>(pu_array_get_pos(&ips, i)), &own);
    }
    pu_array_free(&own);
    pu_array_free(&ips);
    return all_local;
}

// The connected request goes to the box itself (through a proxy: its URI names the box).
bool request_goes_to_box(const pu_http_client *c) {
    // With a proxy the connected address is the proxy's and says nothing about the target, so the
    // URI's host is resolved instead.
    if (c->proxy_host)
        return resolves_to_local_only(pu_uri_get_host(&c->uri), pu_uri_get_port(&c->uri));
    const auto *ip = static_cast<const pu_ip *>(pu_array_get_pos(&c->ips, c->ip_index));
    if (ip == nullptr) return false;
    pu_netif_array own;
    pu_netif_array_init(&own);
    pu_netif_get_list3(nullptr, nullptr, &own);
    bool local = is_local(ip, &own);
    pu_array_free(&own);
    return local;
}

// The host as written in a request: in brackets when it holds ":".
void cat_host(pu_uchar_array *out, const pu_uri *uri) {
    // A colon in a host means an IPv6 literal, whose own colons would run into the port: ::1 with
    // port 8080 is written [::1]:8080. An absent port stays absent.
    const char *host = pu_uri_get_host(uri);
    bool bracket = pu_str_contain(host, ':');
    if (bracket) pu_uchar_array_cato(out, '[');
    pu_uchar_array_cats(out, host);
    if (bracket) pu_uchar_array_cato(out, ']');
    const char *port = pu_uri_get_port(uri);
    if (*port) {
        pu_uchar_array_cato(out, ':');
        pu_uchar_array_cats(out, port);
    }
}

// A line break inside a header line would end it early and start another one in the request.
bool has_crlf(const char *s) {
    return strpbrk(s, "\r\n") != nullptr;
}

// The request head into head (appended); false with the last error set when the method or a
// line cannot be written.
bool format_head(pu_http_client *c, const char *method, uint64_t content_length, bool close,
                 const pu_str_array *headers, pu_uchar_array *head) {
    // The checks on the method and the lines come before the first append, so a request refused by
    // them leaves head and head_request as they were.
    const char *path = pu_uri_get_path(&c->uri);
    if (path == nullptr || c->version > 1 || method == nullptr || *method == '\0' ||
        strpbrk(method, " \t\r\n") != nullptr) {
        c->last_error = PU_SOCKET_ERROR_OTHER;
        return false;
    }
    uint32_t n = headers ? pu_array_count(&headers->list) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        const char *line = pu_str_array_get_pos(headers, i);
        if (line == nullptr || has_crlf(line)) {
            c->last_error = PU_SOCKET_ERROR_OTHER;
            return false;
        }
    }
    // Kept for pu_http_client_read_header_nonblock: a response to HEAD has no body even when its
    // headers give a length.
    c->head_request = pu_str_diff(method, pu_http_method_head()) == 0;
    pu_uchar_array_cats(head, method);
    pu_uchar_array_cato(head, ' ');
    // A proxy needs the absolute form with protocol and host to know where to go; a server asked
    // directly gets path and query alone.
    if (c->proxy_host) {
        pu_uchar_array_cats(head, pu_uri_get_protocol(&c->uri));
        pu_uchar_array_cats(head, "://");
        cat_host(head, &c->uri);
    }
    pu_uchar_array_cats(head, path);
    const char *query = pu_uri_get_query(&c->uri);
    if (*query) {
        pu_uchar_array_cato(head, '?');
        pu_uchar_array_cats(head, query);
    }
    pu_uchar_array_cats(head, c->version == PU_HTTP_CLIENT_VERSION_1_0
                                  ? " " PU_HTTP_VERSION_1_0 "\r\n"
                                  : " " PU_HTTP_VERSION_1_1 "\r\n");
    // The empty array stands in for null headers. pu_http_header_find answers with the line count
    // when a name is absent, so comparing with n works here too, n being 0.
    const pu_str_array empty = {};
    const pu_str_array *h = headers ? headers : &empty;
    uint32_t host_line = pu_http_header_find(h, pu_http_header_host());
    // HTTP/1.1 requires Host. A caller's own Host line is moved to the front and replaces the one
    // made from the URI.
    if (c->version == PU_HTTP_CLIENT_VERSION_1_1) {
        if (host_line < n) {
            pu_uchar_array_cats(head, pu_str_array_get_pos(h, host_line));
        } else {
            pu_uchar_array_cats(head, pu_http_header_host());
            pu_uchar_array_cats(head, pu_http_header_colon_sp());
            cat_host(head, &c->uri);
        }
        pu_uchar_array_cats(head, "\r\n");
    }
    // A caller's Content-Length or Transfer-Encoding line already describes the body, and a second
    // length could contradict it. Without either the length is written even when it is 0. digits
    // has room for the 20 digits of the largest uint64_t and the terminator.
    if (pu_http_header_find(h, pu_http_header_content_length()) == n &&
        pu_http_header_find(h, pu_http_header_transfer_encoding()) == n) {
        char digits[24];
        digits[pu_str_fmt_uint64(digits, content_length)] = '\0';
        pu_uchar_array_cats(head, pu_http_header_content_length());
        pu_uchar_array_cats(head, pu_http_header_colon_sp());
        pu_uchar_array_cats(head, digits);
        pu_uchar_array_cats(head, "\r\n");
    }
    if (close && pu_http_header_find(h, pu_http_header_connection()) == n) {
        pu_uchar_array_cats(head, pu_http_header_connection());
        pu_uchar_array_cats(head, pu_http_header_colon_sp());
        pu_uchar_array_cats(head, PU_HTTP_CONNECTION_CLOSE "\r\n");
    }
    for (uint32_t i = 0; i < n; ++i) {
        const char *line = pu_str_array_get_pos(h, i);
        // Host lines are passed over: for HTTP/1.1 one has been written above, and an HTTP/1.0
        // request goes without.
        if (pu_http_header_name_equal(line, pu_http_header_host())) continue;
        pu_uchar_array_cats(head, line);
        pu_uchar_array_cats(head, "\r\n");
    }
    pu_uchar_array_cats(head, "\r\n");
    // The appends above go unchecked; a failure among them is picked up here from the array's
    // failed mark.
    if (head->failed) {
        c->last_error = PU_SOCKET_ERROR_NO_RESOURCES;
        return false;
    }
    return true;
}

pu_bool write_head(pu_http_client *c, const char *method, uint64_t content_length, bool close,
                   const pu_str_array *headers, int32_t timeout) {
    start_op(c);
    if (c->socket == PU_SOCKET_INVALID) {
        c->last_error = PU_SOCKET_ERROR_OTHER;
        return false;
    }
    pu_uchar_array head;
    pu_uchar_array_init(&head);
    if (!format_head(c, method, content_length, close, headers, &head)) {
        pu_array_free(&head);
        return false;
    }
    // The head is flushed at once, so it is out of the buffer before a body is written or a
    // response awaited.
    c->output.write_timeout = timeout;
    bool ok = pu_output_buffer_write(&c->output.base, head.data, head.used) &&
              pu_output_buffer_flush(&c->output.base);
    pu_array_free(&head);
    return ok ? true : fail_write(c);
}

pu_bool write_bytes(pu_http_client *c, const void *data, uint32_t length) {
    // Buffered bytes are flushed before data goes straight to the socket; otherwise a chunk's size
    // line still in the buffer would arrive after its data.
    if (c->direct_write)
        return pu_output_buffer_flush(&c->output.base) &&
               pu_socket_output_buffer_write_op(data, length, &c->output);
    return pu_output_buffer_write(&c->output.base, data, length);
}

// Reads a body piece in the sized and until-close states. *nothing_yet is set when no input has
// arrived on a non-blocking connection.
pu_bool read_plain(pu_http_client *c, void *buffer, uint32_t want, uint32_t *got,
                   bool *nothing_yet) {
    uint32_t n = 0;
    if (!pu_input_buffer_read(&c->input.base, buffer, want, &n)) {
        // A read time-out of 0 marks a non-blocking connection, where timing out just means no
        // data yet. nothing_yet tells this from the end of input, which also gives true with got
        // 0.
        if (c->input.read_timeout == 0 && c->input.timed_out) {
            *nothing_yet = true;
            return true;
        }
        return false;
    }
    *got = n;
    return true;
}

}  // namespace

// send_size has three readings: above 0 it is the buffer size, -1 sends body data past the buffer,
// and other values give the default size. With -1 a buffer of default size is still made, for
// heads and chunk framing.
pu_bool pu_http_client_init(pu_http_client *client, uint32_t receive_size, int32_t send_size) {
    memset(client, 0, sizeof *client);
    pu_uri_init(&client->uri);
    pu_ip_array_init(&client->ips);
    pu_uchar_array_init(&client->line);
    client->socket = PU_SOCKET_INVALID;
    client->version = PU_HTTP_CLIENT_VERSION_1_1;
    client->input_size = receive_size ? receive_size : PU_HTTP_CLIENT_DEFAULT_RECEIVE_SIZE;
    client->output_size =
        send_size > 0 ? static_cast<uint32_t>(send_size) : PU_HTTP_CLIENT_DEFAULT_SEND_SIZE;
    client->direct_write = send_size == -1;
    client->input_memory = static_cast<uint8_t *>(pu_alloc(client->input_size));
    client->output_memory = static_cast<uint8_t *>(pu_alloc(client->output_size));
    client->socket_buffer_size = PU_HTTP_CLIENT_DEFAULT_SOCKET_BUFFER_SIZE;
    client->state = PU_HTTP_CLIENT_STATE_NOT_CONNECTED;
    client->max_redirects = PU_HTTP_CLIENT_DEFAULT_REDIRECTS;
    // pu_poll_create runs only when both allocations worked, so on this path there is no poll set
    // to free.
    if (client->input_memory == nullptr || client->output_memory == nullptr ||
        !pu_poll_create(&client->poll)) {
        pu_alloc_free(client->input_memory);
        pu_alloc_free(client->output_memory);
        client->input_memory = client->output_memory = nullptr;
        return false;
    }
    setup_buffers(client, 0);
    return true;
}

void pu_http_client_free(pu_http_client *client) {
    // Disconnecting comes first because it removes the socket from the poll set and resets the
    // set, which must still exist.
    pu_http_client_disconnect(client);
    pu_poll_free(&client->poll);
    pu_uri_free(&client->uri);
    pu_array_free(&client->ips);
    pu_array_free(&client->line);
    pu_alloc_free(client->proxy_host);
    pu_alloc_free(client->input_memory);
    pu_alloc_free(client->output_memory);
    client->proxy_host = nullptr;
    client->input_memory = client->output_memory = nullptr;
}

// Accepts only http with a host. A refused text also costs the former URI, since the new one is
// parsed over it and then reset.
pu_bool pu_http_client_set_uri(pu_http_client *client, const char *text) {
    if (pu_uri_parse(&client->uri, text) &&
        pu_str_case_diff(pu_uri_get_protocol(&client->uri), "http") == 0 &&
        *pu_uri_get_host(&client->uri) != '\0')
        return true;
    pu_uri_reset(&client->uri);
    return false;
}

pu_uri *pu_http_client_get_uri(pu_http_client *client) {
    return &client->uri;
}

// Stored unchecked; format_head refuses a value above 1 when a request is written.
void pu_http_client_set_http_version(pu_http_client *client, uint32_t version) {
    client->version = version;
}

uint32_t pu_http_client_get_http_version(const pu_http_client *client) {
    return client->version;
}

// For pu_http_client_request a count of 2 allows three requests in all, and the repeat as M-POST
// uses up one of the count; with 0 a redirect is handed to the caller.
void pu_http_client_set_max_following_redirects(pu_http_client *client, uint32_t count) {
    client->max_redirects = count;
}

// The copy is made before the old host is freed, so a failed copy keeps the former proxy, and host
// may be the client's own string. A null host turns the proxy off.
pu_bool pu_http_client_set_proxy(pu_http_client *client, const char *host, uint16_t port) {
    char *copy = nullptr;
    if (host != nullptr && !pu_str_clone(host, &copy)) return false;
    pu_alloc_free(client->proxy_host);
    client->proxy_host = copy;
    client->proxy_port = host ? port : 0;
    return true;
}

// The string belongs to the client and lasts until the next pu_http_client_set_proxy or
// pu_http_client_free; null without a proxy.
const char *pu_http_client_get_proxy_host(const pu_http_client *client) {
    return client->proxy_host;
}

uint16_t pu_http_client_get_proxy_port(const pu_http_client *client) {
    return client->proxy_port;
}
pu_socket pu_http_client_get_socket(const pu_http_client *client) {
    return client->socket;
}
pu_poll *pu_http_client_get_poll(pu_http_client *client) {
    return &client->poll;
}

void pu_http_client_set_socket_buffer_size(pu_http_client *client, uint32_t bytes) {
    client->socket_buffer_size = bytes;
}

// 0 lifts the restriction. Otherwise connecting tries only addresses within the IPv6 networks of
// this interface.
void pu_http_client_set_scope_id(pu_http_client *client, uint32_t interface_index) {
    client->scope_id = interface_index;
}

void pu_http_client_set_ip_version(pu_http_client *client, uint32_t filter) {
    client->ip_version = filter;
}

uint32_t pu_http_client_get_last_error(const pu_http_client *client) {
    return client->last_error;
}

// Two signals work together: pu_poll_cancel ends the wait, and the flag tells the failing
// operation why it ended.
pu_bool pu_http_client_cancel(pu_http_client *client) {
    // The flag goes first, so that the thread woken by the pipe already sees it.
    store_canceled(client, 1);
    if (pu_poll_cancel(&client->poll)) return true;
    // The poll set was not signalled, so the flag is taken back; left set, it could turn a plain
    // failure into a cancellation.
    store_canceled(client, 0);
    return false;
}

// Starts a connection to one address and returns before it is established. Called again while
// still CONNECTING, it gives up that attempt and goes on to the next address; in another state it
// resolves the host afresh. With three addresses and ip_index 0 a second call goes on at 1.
pu_bool pu_http_client_connect_nonblock(pu_http_client *client) {
    pu_http_client *c = client;
    uint32_t previous = c->state;
    start_op(c);
    close_socket(c);
    c->state = PU_HTTP_CLIENT_STATE_NOT_CONNECTED;
    uint32_t next = c->ip_index + 1;
    if (previous != PU_HTTP_CLIENT_STATE_CONNECTING) {
        const char *host = c->proxy_host;
        uint16_t port = c->proxy_port;
        if (host == nullptr) {
            host = pu_uri_get_host(&c->uri);
            const char *port_text = pu_uri_get_port(&c->uri);
            port = PU_HTTP_CLIENT_DEFAULT_PORT;
            if (host == nullptr || *host == '\0' ||
                (*port_text && pu_str_scan_uint16(port_text, &port) != pu_str_len(port_text))) {
                c->last_error = PU_SOCKET_ERROR_OTHER;
                c->state = PU_HTTP_CLIENT_STATE_FAILED;
                return false;
            }
        }
        if (!pu_ip_by_name(&c->ips, host, port)) {
            c->last_error = PU_SOCKET_ERROR_OTHER;
            c->state = PU_HTTP_CLIENT_STATE_FAILED;
            return false;
        }
        // Kept across the calls that walk the address list, whereas start_op clears last_error on
        // each of them.
        c->connect_error = 0;
        next = 0;
    }
    pu_netif_array scope;
    pu_netif_array_init(&scope);
    pu_netif_array own;
    pu_netif_array_init(&own);
    bool ok = true;
    if (c->scope_id != 0) {
        ok = pu_netif_get_list3(nullptr, nullptr, &scope);
        // Runs from the end so that removing an entry does not move those still to be looked at.
        // What stays are the IPv6 entries of the chosen interface; with none left no address could
        // match and the attempt fails.
        for (uint32_t i = pu_array_count(&scope); ok && i-- > 0;) {
            const auto *r = static_cast<const pu_netif *>(pu_array_get_pos(&scope, i));
            int family = 0;
            pu_ip_get2(&r->addr, &family, nullptr, nullptr, nullptr);
            if (r->index != c->scope_id || family != PU_IP_FAMILY_IPV6) pu_array_remove(&scope, i);
        }
        ok = ok && pu_array_count(&scope) > 0;
    }
    // remote_only is the caller's lasting setting, while refuse_local is set by
    // pu_http_client_request for a single chain of redirects.
    const bool refuse_local = c->refuse_local || c->remote_only;
    // Without the box's own addresses nothing could be told apart: no address is tried.
    if (ok && refuse_local) ok = pu_netif_get_list3(nullptr, nullptr, &own);
    uint32_t count = pu_array_count(&c->ips);
    for (uint32_t i = next; ok && i < count; ++i) {
        // Works on a copy, since a scope id set below must not change the resolved list.
        pu_ip ip;
        pu_ip_copy(&ip, static_cast<const pu_ip *>(pu_array_get_pos(&c->ips, i)));
        int family = 0;
        pu_ip_get2(&ip, &family, nullptr, nullptr, nullptr);
        if (c->ip_version != PU_HTTP_CLIENT_IP_ANY &&
            static_cast<uint32_t>(family) != c->ip_version)
            continue;
        if (refuse_local && is_local(&ip, &own)) continue;
        if (c->scope_id != 0) {
            bool inside = false;
            for (uint32_t k = 0; k < pu_array_count(&scope) && !inside; ++k)
                inside = pu_netif_network_addr_include(
                    static_cast<const pu_netif *>(pu_array_get_pos(&scope, k)), &ip);
            if (!inside) continue;
            // The link-local range exists on every interface, so such an address needs a scope id
            // to say which one is meant. An address that names another interface is passed over;
            // one without gets c->scope_id.
            if (pu_ip_is_link_local6(&ip)) {
                uint32_t own_scope = pu_ip_get_scope_id(&ip);
                if (own_scope != 0 && own_scope != c->scope_id) continue;
                pu_ip_set_scope_id(&ip, c->scope_id);
            }
        }
        pu_socket s = PU_SOCKET_INVALID;
        if (!pu_socket_tcp(&s, &ip)) {
            // Read before pu_socket_close, which could replace the error.
            c->connect_error = current_socket_error();
            pu_socket_close(s);
            continue;
        }
        if (c->socket_buffer_size) pu_socket_try_reserve_in(s, c->socket_buffer_size);
        // WOULD_BLOCK is the normal answer of a connect in progress; its outcome shows once the
        // wait for writing ends.
        if (pu_socket_connect(s, &ip) ||
            pu_socket_get_last_error() == PU_SOCKET_ERROR_WOULD_BLOCK) {
            c->socket = s;
            // The next call resumes after this index, and request_goes_to_box judges the address
            // at it.
            c->ip_index = i;
            c->state = PU_HTTP_CLIENT_STATE_CONNECTING;
            setup_buffers(c, 0);
            pu_array_free(&scope);
            pu_array_free(&own);
            return true;
        }
        c->connect_error = current_socket_error();
        pu_socket_close(s);
    }
    pu_array_free(&scope);
    pu_array_free(&own);
    // The list is used up. last_error takes the latest error met on the way, or OTHER when each
    // address was filtered out; FAILED makes the next call resolve again.
    c->ip_index = count;
    c->last_error = c->connect_error ? c->connect_error : uint32_t{PU_SOCKET_ERROR_OTHER};
    c->state = PU_HTTP_CLIENT_STATE_FAILED;
    return false;
}

// Only records the result: the caller must already have seen the connect succeed.
pu_bool pu_http_client_connect_nonblock_completed(pu_http_client *client) {
    setup_buffers(client, 0);
    client->state = PU_HTTP_CLIENT_STATE_CONNECTED;
    return true;
}

pu_bool pu_http_client_connect(pu_http_client *client, int32_t timeout) {
    pu_http_client *c = client;
    // An attempt left CONNECTING from earlier would otherwise be continued with its old address
    // list.
    c->state = PU_HTTP_CLIENT_STATE_NOT_CONNECTED;
    // One deadline spans the whole address list, so more addresses do not add waiting time.
    uint64_t deadline = deadline_of(timeout);
    for (;;) {
        // On later rounds the state is still CONNECTING, so each round moves on to a further
        // address; false comes back when the list is used up.
        if (!pu_http_client_connect_nonblock(c)) return false;
        // Past the deadline each remaining address is started and given up at once.
        bool ok = !deadline_passed(deadline) && !pu_poll_is_canceled(&c->poll) &&
                  pu_poll_wait_write_abs(&c->poll, c->socket, deadline);
        if (ok) return pu_http_client_connect_nonblock_completed(c);
        int err = socket_error(c->socket);
        bool timed_out = deadline_passed(deadline) || pu_poll_is_timed_out(&c->poll);
        // The poll set is asked as well as the flag, because each round's start_op clears the flag
        // and a cancellation that came between rounds would be lost with it.
        if (load_canceled(c) || pu_poll_is_canceled(&c->poll) || (!timed_out && err == 0)) {
            pu_http_client_disconnect(c);
            c->last_error = PU_HTTP_CLIENT_ERROR_CANCELED;
            return false;
        }
        // Remembered in case no further address works: refused by the first and timed out on the
        // second ends as timed out.
        c->connect_error = err ? error_from_errno(err) : uint32_t{PU_SOCKET_ERROR_TIMED_OUT};
    }
}

// The client takes over the socket, which must be connected already, and closes it on disconnect.
pu_bool pu_http_client_set_socket(pu_http_client *client, pu_socket socket) {
    close_socket(client);
    client->socket = socket;
    return pu_http_client_connect_nonblock_completed(client);
}

// Resets the poll set as well, so that the next connect does not start with the outcome of an
// earlier wait. Works without an open socket too.
pu_bool pu_http_client_disconnect(pu_http_client *client) {
    close_socket(client);
    pu_poll_reset(&client->poll);
    client->state = PU_HTTP_CLIENT_STATE_NOT_CONNECTED;
    return true;
}

pu_bool pu_http_client_write_header(pu_http_client *client, const char *method,
                                    uint64_t content_length, const pu_str_array *headers,
                                    int32_t write_timeout) {
    return write_head(client, method, content_length, false, headers, write_timeout);
}

// With close set a Connection line is added, unless headers already has one.
pu_bool pu_http_client_write_header2(pu_http_client *client, const char *method,
                                     uint64_t content_length, pu_bool close,
                                     const pu_str_array *headers, int32_t write_timeout) {
    return write_head(client, method, content_length, close, headers, write_timeout);
}

// Appends the head to out and sends nothing, so no connection is needed. It still notes whether
// the method is HEAD, so that a response read later by this client gets the right framing.
pu_bool pu_http_client_format_header(pu_http_client *client, const char *method,
                                     uint64_t content_length, pu_bool close,
                                     const pu_str_array *headers, pu_uchar_array *out) {
    start_op(client);
    return format_head(client, method, content_length, close, headers, out);
}

// The pieces sent have to add up to the length given in the head; nothing here counts them.
pu_bool pu_http_client_write_body(pu_http_client *client, const void *data, uint32_t length,
                                  int32_t write_timeout) {
    start_op(client);
    client->output.write_timeout = write_timeout;
    if (!write_bytes(client, data, length) || !pu_output_buffer_flush(&client->output.base))
        return fail_write(client);
    return true;
}

// Writes one chunk: size in hexadecimal, CRLF, data, CRLF; 16 bytes go out under the size 10. A
// length of 0 writes the zero size and an empty line, which ends the body, so an empty piece must
// not be passed before the end.
pu_bool pu_http_client_write_chunk_body(pu_http_client *client, const void *data, uint32_t length,
                                        int32_t write_timeout) {
    start_op(client);
    client->output.write_timeout = write_timeout;
    char head[16];
    size_t n = pu_str_fmt_xint32(head, length);
    head[n++] = '\r';
    head[n++] = '\n';
    bool ok = pu_output_buffer_write(&client->output.base, head, static_cast<uint32_t>(n)) &&
              (length == 0 || write_bytes(client, data, length)) &&
              pu_output_buffer_write(&client->output.base, "\r\n", 2) &&
              pu_output_buffer_flush(&client->output.base);
    return ok ? true : fail_write(client);
}

pu_bool pu_http_client_read_status_line_nonblock(pu_http_client *client, char *status,
                                                 pu_bool *done) {
    *done = false;
    pu_input_buffer *in = &client->input.base;
    uint32_t available, length;
    for (;;) {
        pu_http_find_line_socket(in, &available, &length);
        // No line end was found among the buffered bytes. While the buffer has room more input may
        // bring it; in a full buffer it cannot, and the line is refused.
        if (length == available) {
            if (available < pu_input_buffer_length(in)) return true;
            client->last_error = PU_SOCKET_ERROR_OTHER;
            return false;
        }
        if (length > 0) break;
        // An empty line before the status line is passed over with its two bytes, and the search
        // starts again.
        pu_input_buffer_skip(in, 2);
    }
    // This view and the tokens cut from it point into the input buffer, so the line is skipped
    // only after the code has been copied out.
    std::string_view line(reinterpret_cast<const char *>(pu_http_input_data(in)), length);
    auto token = [&line](std::string_view *t) {
        size_t start = line.find_first_not_of(" \t");
        if (start == line.npos) return false;
        size_t end = line.find_first_of(" \t", start);
        *t = line.substr(start, end == line.npos ? line.npos : end - start);
        line.remove_prefix(end == line.npos ? line.size() : end);
        return true;
    };
    std::string_view version, code;
    // For "HTTP/1.1 200 OK" the tokens are a version of 8 characters, within the limit of 11, and
    // "200"; the reason phrase is not looked at. A zero byte in the code would cut the copied
    // string short.
    bool ok = line[0] != ' ' && line[0] != '\t' && token(&version) && version.size() <= 11 &&
              token(&code) && code.size() == 3 && code.find('\0') == code.npos;
    if (!ok) {
        client->last_error = PU_SOCKET_ERROR_OTHER;
        return false;
    }
    memcpy(status, code.data(), 3);
    status[3] = '\0';
    memcpy(client->status, status, PU_HTTP_CLIENT_STATUS_SIZE);
    pu_input_buffer_skip(in, static_cast<uint64_t>(length) + 2);
    *done = true;
    return true;
}

// Has to follow a finished status line, as it uses client->status. Once the header block is
// complete it picks the state, and by that how pu_http_client_read_body_nonblock finds the end of
// the body.
pu_bool pu_http_client_read_header_nonblock(pu_http_client *client, pu_str_array *headers,
                                            pu_uchar_array *scratch, pu_bool *done) {
    pu_http_client *c = client;
    if (!pu_http_header_read_socket(headers, &c->input.base, scratch, done)) {
        c->last_error = PU_SOCKET_ERROR_OTHER;
        return false;
    }
    if (!*done) return true;
    uint64_t length = 0;
    int framing = pu_http_body_framing(headers, &length);
    // Without valid framing the end of the body cannot be found, so done is taken back although
    // the header block was read.
    if (framing == PU_HTTP_FRAMING_INVALID) {
        *done = false;
        c->state = PU_HTTP_CLIENT_STATE_FAILED;
        c->last_error = PU_SOCKET_ERROR_OTHER;
        return false;
    }
    // These responses end with their header block, whatever it says about a body.
    bool bodiless = c->head_request || c->status[0] == '1' ||
                    pu_str_diff(c->status, pu_http_status_no_content()) == 0 ||
                    pu_str_diff(c->status, pu_http_status_not_modified()) == 0;
    if (bodiless) {
        c->state = PU_HTTP_CLIENT_STATE_BODY_COMPLETE;
    } else if (framing == PU_HTTP_FRAMING_CHUNKED) {
        c->state = PU_HTTP_CLIENT_STATE_BODY_CHUNKED;
        pu_http_chunk_init(&c->chunk);
    } else if (framing == PU_HTTP_FRAMING_SIZED) {
        c->remaining = length;
        // A length of 0 is complete at once; in the sized state a read would wait for bytes that
        // do not come.
        c->state = length ? PU_HTTP_CLIENT_STATE_BODY_SIZED : PU_HTTP_CLIENT_STATE_BODY_COMPLETE;
    } else {
        c->state = PU_HTTP_CLIENT_STATE_BODY_UNTIL_CLOSE;
    }
    return true;
}

pu_bool pu_http_client_read_header(pu_http_client *client, char *status, pu_str_array *headers,
                                   int32_t read_timeout) {
    pu_http_client *c = client;
    start_op(c);
    // Leftovers of an earlier response would otherwise mix with this one, as
    // pu_http_client_request reads several into the same array.
    pu_array_truncate(&c->line);
    pu_str_array_truncate(headers);
    c->input.read_timeout = read_timeout;
    uint64_t deadline = deadline_of(read_timeout);
    pu_bool line_done = false, header_done = false;
    // Parsing goes before waiting because the buffer can already hold the head, such as a final
    // response right behind a 100; waiting first could then run into the time-out. line_done stays
    // set over the rounds, so the status line is read once.
    for (;;) {
        if (!line_done && !pu_http_client_read_status_line_nonblock(c, status, &line_done))
            return false;
        if (line_done) {
            if (!pu_http_client_read_header_nonblock(c, headers, &c->line, &header_done))
                return false;
            if (header_done) return true;
        }
        if (deadline_passed(deadline)) return fail_wait(c, true);
        if (!pu_poll_wait_read_abs(&c->poll, c->socket, deadline)) return fail_wait(c, false);
        uint32_t before = pu_input_buffer_available(&c->input.base), after = 0;
        if (!pu_input_buffer_pool(&c->input.base, &after)) return fail_read(c);
        if (after == before) {
            c->last_error = PU_SOCKET_ERROR_OTHER;  // the server closed inside the head
            return false;
        }
    }
}

// True has three meanings: progress with got above 0 delivered data, progress with got 0 means the
// body is complete, and no progress means to call again after more input, or that length was 0. A
// time-out counts as no input yet only while input.read_timeout is 0, as setup_buffers is told to
// set it on connecting.
pu_bool pu_http_client_read_body_nonblock(pu_http_client *client, void *buffer, uint32_t length,
                                          uint32_t *got, pu_bool *progress) {
    pu_http_client *c = client;
    start_op(c);
    *got = 0;
    *progress = false;
    bool nothing_yet = false;
    switch (c->state) {
        case PU_HTTP_CLIENT_STATE_BODY_COMPLETE:
            *progress = true;
            return true;
        case PU_HTTP_CLIENT_STATE_BODY_SIZED: {
            // A read of length 0 would give got 0, which below is taken for a close by the server.
            if (length == 0) return true;
            // Capped at the remaining bytes so that a following response stays unread: with 10
            // remaining and room for 4096, 10 are asked for.
            uint32_t want = c->remaining < length ? static_cast<uint32_t>(c->remaining) : length;
            if (!read_plain(c, buffer, want, got, &nothing_yet)) {
                c->state = PU_HTTP_CLIENT_STATE_FAILED;
                return fail_read(c);
            }
            if (nothing_yet) return true;
            if (*got == 0) {
                c->state = PU_HTTP_CLIENT_STATE_FAILED;  // the server closed inside the body
                c->last_error = PU_SOCKET_ERROR_OTHER;
                return false;
            }
            c->remaining -= *got;
            if (c->remaining == 0) c->state = PU_HTTP_CLIENT_STATE_BODY_COMPLETE;
            *progress = true;
            return true;
        }
        case PU_HTTP_CLIENT_STATE_BODY_UNTIL_CLOSE:
            if (length == 0) return true;
            if (!read_plain(c, buffer, length, got, &nothing_yet)) {
                c->state = PU_HTTP_CLIENT_STATE_FAILED;
                return fail_read(c);
            }
            if (nothing_yet) return true;
            // Here the close is the regular end of the body, unlike in the sized state.
            if (*got == 0) c->state = PU_HTTP_CLIENT_STATE_BODY_COMPLETE;
            *progress = true;
            return true;
        case PU_HTTP_CLIENT_STATE_BODY_CHUNKED: {
            pu_input_buffer *in = &c->input.base;
            // The buffer is filled here and not in pu_http_chunk_read, which would treat a fill
            // without input as a failure and stay failed. This way a non-blocking caller can just
            // try again.
            if (pu_input_buffer_available(in) == 0) {
                uint32_t n = 0;
                if (!pu_input_buffer_pool(in, &n) || n == 0) {
                    if (n == 0 && c->input.read_timeout == 0 && c->input.timed_out) return true;
                    c->state = PU_HTTP_CLIENT_STATE_FAILED;
                    // No bytes, no time-out and no cancellation: the server closed before the last
                    // chunk.
                    if (n == 0 && !c->input.timed_out && !c->input.canceled) {
                        c->last_error = PU_SOCKET_ERROR_OTHER;
                        return false;
                    }
                    return fail_read(c);
                }
            }
            if (!pu_http_chunk_read(&c->chunk, in, buffer, length, got, progress)) {
                c->state = PU_HTTP_CLIENT_STATE_FAILED;
                c->last_error = PU_SOCKET_ERROR_OTHER;
                return false;
            }
            // The chunk reader keeps its own state; its end is carried over so that the client's
            // state answers for each kind of framing.
            if (c->chunk.state == PU_HTTP_CHUNK_COMPLETE)
                c->state = PU_HTTP_CLIENT_STATE_BODY_COMPLETE;
            return true;
        }
        default:
            c->last_error = PU_SOCKET_ERROR_OTHER;
            return false;
    }
}

pu_bool pu_http_client_read_body(pu_http_client *client, void *buffer, uint32_t length,
                                 int32_t read_timeout, uint32_t *got) {
    pu_http_client *c = client;
    *got = 0;
    c->input.read_timeout = read_timeout;
    // Spans the whole call, not each wait, so framing that trickles in cannot extend it.
    uint64_t deadline = deadline_of(read_timeout);
    for (;;) {
        bool waiting_state = c->state == PU_HTTP_CLIENT_STATE_BODY_SIZED ||
                             c->state == PU_HTTP_CLIENT_STATE_BODY_UNTIL_CLOSE ||
                             c->state == PU_HTTP_CLIENT_STATE_BODY_CHUNKED;
        // Waits only with an empty buffer: body bytes that came along with the head are already
        // here, and the socket might not become readable again.
        if (waiting_state && pu_input_buffer_available(&c->input.base) == 0) {
            start_op(c);
            if (deadline_passed(deadline)) return fail_wait(c, true);
            if (!pu_poll_wait_read_abs(&c->poll, c->socket, deadline)) return fail_wait(c, false);
        }
        pu_bool progress = false;
        if (!pu_http_client_read_body_nonblock(c, buffer, length, got, &progress)) return false;
        // A round that used up only chunk framing delivers nothing and goes on. True with got 0
        // therefore means the end of the body, or a length of 0.
        if (*got > 0 || c->state == PU_HTTP_CLIENT_STATE_BODY_COMPLETE || length == 0) return true;
    }
}

pu_bool pu_http_client_is_response_body_eos(const pu_http_client *client) {
    return client->state == PU_HTTP_CLIENT_STATE_BODY_COMPLETE;
}

// Takes effect at the next connect, which then passes over addresses of the box itself.
void pu_http_client_set_remote_only(pu_http_client *client, pu_bool remote_only) {
    client->remote_only = remote_only ? 1 : 0;
}

pu_bool pu_http_client_is_address_on_box(const pu_ip *ip) {
    pu_netif_array own;
    pu_netif_array_init(&own);
    // An interface list that cannot be read counts every address as the box's.
    bool local = ip == nullptr || !pu_netif_get_list3(nullptr, nullptr, &own) || is_local(ip, &own);
    pu_array_free(&own);
    return local;
}

pu_bool pu_http_client_is_request_to_box(const pu_http_client *client) {
    return request_goes_to_box(client);
}

// A location without a host gives false, and so does a host with at least one address elsewhere.
// The name is resolved here, which can block.
pu_bool pu_http_client_is_location_on_box(const char *location) {
    pu_uri next;
    pu_uri_init(&next);
    bool on_box = location != nullptr && pu_uri_parse(&next, location) && *pu_uri_get_host(&next) &&
                  resolves_to_local_only(pu_uri_get_host(&next), pu_uri_get_port(&next));
    pu_uri_free(&next);
    return on_box;
}

// Sends the request, again for each redirect followed, until a response is one for the caller. On
// success the connection stays open with the body unread, for pu_http_client_read_body.
pu_bool pu_http_client_request(pu_http_client *client, const char *method,
                               const pu_str_array *headers, const char *body, char *status,
                               pu_str_array *response_headers, int32_t connect_timeout,
                               int32_t write_timeout, int32_t read_timeout) {
    pu_http_client *c = client;
    start_op(c);
    if (method == nullptr || pu_str_len(method) > PU_HTTP_CLIENT_METHOD_MAX) {
        c->last_error = PU_SOCKET_ERROR_OTHER;
        return false;
    }
    char current[PU_HTTP_CLIENT_METHOD_MAX + 1];
    pu_str_copy(current, method);
    uint32_t body_length = body ? static_cast<uint32_t>(pu_str_len(body)) : 0;
    // The request's own lines: the M-POST and 303 rewrites change them, never the caller's.
    pu_str_array lines;
    pu_str_array_init(&lines);
    pu_uchar_array location;
    pu_uchar_array_init(&location);
    bool ok = headers == nullptr || pu_str_array_copy(&lines, headers);
    bool original_local = false;
    c->refuse_local = 0;
    for (uint32_t sent = 0; ok;) {
        ok = pu_http_client_connect(c, connect_timeout);
        if (!ok) break;
        // Asked once, for the address first connected: a request that began on the box may be
        // redirected to the box, one that began elsewhere may not.
        if (sent == 0) original_local = request_goes_to_box(c);
        ok = write_head(c, current, body_length, false, &lines, write_timeout) &&
             (body_length == 0 || pu_http_client_write_body(c, body, body_length, write_timeout));
        if (!ok) break;
        ++sent;
        // Interim responses (1xx) come before the final one and are dropped.
        do {
            ok = pu_http_client_read_header(c, status, response_headers, read_timeout);
        } while (ok && status[0] == '1');
        // 304 begins with 3 but is no redirect; it goes to the caller as the answer.
        if (!ok || pu_str_diff(status, pu_http_status_not_modified()) == 0) break;
        bool soap_post =
            pu_str_diff(current, pu_http_method_post()) == 0 &&
            pu_http_header_find(&lines, pu_http_header_soapaction()) < pu_array_count(&lines.list);
        if (pu_str_diff(status, pu_http_status_method_not_allowed()) == 0 && soap_post &&
            sent <= c->max_redirects) {
            // A SOAP POST refused with 405 is repeated as M-POST with the MAN line added. If the
            // line cannot be added, ok stays true and the caller gets the 405.
            if (!pu_http_header_set_soap_man(&lines)) break;
            pu_str_copy(current, pu_http_method_m_post());
            pu_http_client_disconnect(c);
            continue;
        }
        if (!pu_http_status_is_redirection(status) || sent > c->max_redirects) break;
        const char *target = pu_http_header_get_value2(response_headers, pu_http_header_location());
        // The value is copied out, since reading the next response empties response_headers.
        ok = target != nullptr && pu_uchar_array_copys0(&location, target);
        if (!ok) break;
        pu_uri next;
        pu_uri_init(&next);
        bool to_box = !original_local && pu_uri_parse(&next, pu_uchar_array_str(&location)) &&
                      *pu_uri_get_host(&next) &&
                      resolves_to_local_only(pu_uri_get_host(&next), pu_uri_get_port(&next));
        pu_uri_free(&next);
        if (to_box) break;  // the redirect is answered to the caller, not followed
        // A redirect to another protocol than http fails here and ends the request with an error.
        ok = pu_http_client_set_uri(c, pu_uchar_array_str(&location));
        if (!ok) break;
        // The name is resolved again when connecting and may then give other addresses, so the
        // connect itself has to refuse the box's addresses too.
        c->refuse_local = !original_local;
        // 303 asks for the result by GET, so the body and the lines that describe it go. Other
        // redirections repeat the method and body unchanged.
        if (pu_str_diff(status, pu_http_status_see_other()) == 0) {
            pu_str_copy(current, pu_http_method_get());
            body_length = 0;
            pu_http_header_remove(&lines, pu_http_header_content_length());
            pu_http_header_remove(&lines, pu_http_header_transfer_encoding());
            pu_http_header_remove(&lines, pu_http_header_content_type());
        }
        pu_http_client_disconnect(c);
    }
    // Later connects of this client must not inherit the rule of this chain of redirects.
    c->refuse_local = 0;
    // Some exits above, such as a missing Location, set no code of their own.
    if (!ok && c->last_error == 0) c->last_error = PU_SOCKET_ERROR_OTHER;
    pu_str_array_free(&lines);
    pu_array_free(&location);
    return ok;
}
