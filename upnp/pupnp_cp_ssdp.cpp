// The control point's side of SSDP (see pupnp_cp_ssdp.h): search sockets, M-SEARCH requests,
// the receive step for search answers and the dispatch of announcements.
//
// A search socket is closed by handing its socket task back to the loop for removal; the
// receive handler closes the descriptor when it is told, so a descriptor is never closed while
// the loop still watches it, and a socket whose task was never registered is closed at once.
#include "upnp/pupnp_cp_ssdp.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <string_view>

#include "upnp/pupnp.h"
#include "upnp/pupnp_cp_private.h"
#include "upnp/pupnp_ssdp_private.h"
#include "upnp/pupnp_taskmgr.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_random.h"
#include "util/pu_str.h"
#include "util/pu_stream.h"

namespace {

// Opens the UDP search sockets, multicasts M-SEARCH requests, reads the unicast answers and passes
// checked messages to registered handlers. Answers come from the network loop through
// receive_handler, which parses each datagram and calls the response handlers; announcements come
// from the SSDP part through the kOps table and go to the alive or byebye handlers. The sockets,
// their task ids and the pre-search hook are shared between threads under the SSDP part's mutex.
// Searching must be enabled and the stack running before a search can be sent, as sockets are
// opened by the later of those two steps. The stack-level functions at the end look up the control
// point and forward to the forms that take it.
constexpr const char *kTag = "pupnp_ssdp_cp";
constexpr const char *kInvalid = "invalid ssdp packet received";

using pupnp_cp::fn_cast;
using pupnp_cp::fn_ptr;
using pupnp_cp::lock;

// The flags start at 0, so if the call writes nothing the result names no IP version and no socket
// is opened for either family.
uint32_t ip_version(pupnp_ssdp_cp *cp) {
    uint32_t flags = 0;
    pupnp_get_ip_version(cp->state->handle, &flags);
    return flags;
}

bool running(pupnp_ssdp_cp *cp) {
    return pupnp_is_running(cp->state->handle);
}

pupnp_nettaskmgr *nettaskmgr(pupnp_ssdp_cp *cp) {
    return pupnp_taskmgr_get_nettaskmgr(&cp->state->taskmgr);
}

int family_of(const pu_ip *ip) {
    int family = PU_IP_FAMILY_OTHER;
    pu_ip_get2(ip, &family, nullptr, nullptr, nullptr);
    return family;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Null counts as having no line break, which lets pupnp_ssdp_cp_search pass null entries of the
// extra header list on to build_request, where they are skipped.
bool has_line_break(const char *text) {
    return text != nullptr && (strchr(text, '\r') != nullptr || strchr(text, '\n') != nullptr);
}

// --- Search sockets ---------------------------------------------------------------------------

bool any_open(const pupnp_ssdp_cp *cp) {
    return cp->socket4 != PU_SOCKET_INVALID || cp->socket6 != PU_SOCKET_INVALID;
}

// Hands one socket back to the loop, or closes it at once when it has no task; the caller
// holds the SSDP part's mutex. When the loop refuses the removal (it is stopping), its final
// reset tells the receive handler, which closes the socket.
void release_socket(pupnp_ssdp_cp *cp, pu_socket *socket, int32_t *task_id) {
    // The fields are cleared before the removal is requested. When receive_handler is told of the
    // removal it then finds no match and just closes the descriptor, even if a new socket has been
    // stored in the field in the meantime.
    pu_socket s = *socket;
    int32_t id = *task_id;
    *socket = PU_SOCKET_INVALID;
    *task_id = 0;
    if (s == PU_SOCKET_INVALID) return;
    if (id == 0) {
        pu_socket_close(s);
        return;
    }
    pupnp_nettaskmgr_remove_net_task(nettaskmgr(cp), id);
}

void close_sockets_locked(pupnp_ssdp_cp *cp) {
    release_socket(cp, &cp->socket4, &cp->task_id4);
    release_socket(cp, &cp->socket6, &cp->task_id6);
}

}  // namespace

bool pupnp_cp::parse_search_response(const char *text, uint32_t length, pu_str_array *headers,
                                     pu_uchar_array *scratch) {
    // The length test comes first because text[0] may not be read in an empty datagram. A NUL
    // inside is refused because the text is later handed on as a C string, which would end there
    // and hide the rest.
    if (length == 0 || is_space(text[0]) || memchr(text, '\0', length) != nullptr) return false;
    uint32_t end = 0;
    while (end + 1 < length && !(text[end] == '\r' && text[end + 1] == '\n')) ++end;
    // The loop stops either at the first CR LF or one byte before the end, and the second case
    // means there is no complete first line. For "HTTP/1.1 200 OK" followed by CR LF, end is 15
    // and the headers start at offset 17.
    if (end + 1 >= length) return false;
    std::string_view line(text, end);
    std::string_view tokens[2];
    size_t count = 0;
    size_t i = 0;
    // Collects the first two words, separated by any run of blanks or tabs. In "HTTP/1.1 200 OK"
    // the words are taken from offsets 0 to 8 and 9 to 12; then count is 2 and the loop ends, so
    // the reason phrase is neither needed nor checked.
    while (i < line.size() && count < 2) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i - start > PUPNP_SSDP_TOKEN_MAX) return false;
        tokens[count++] = line.substr(start, i - start);
    }
    if (count != 2 || tokens[0].substr(0, 5) != "HTTP/") return false;
    std::string_view status = tokens[1];
    // The status must be exactly three characters, a 2 and two digits: "200" and "204" pass, while
    // "301", "20" and "2000" are refused.
    if (status.size() != 3 || status[0] != '2' || status[1] < '0' || status[1] > '9' ||
        status[2] < '0' || status[2] > '9') {
        return false;
    }
    pu_str_input_buffer in;
    pu_str_input_buffer_init2(&in, text + end + 2, length - end - 2);
    // From here on headers may hold parsed lines even when the result is false, so a caller may
    // use them only after true.
    if (!pu_http_header_read_str(headers, &in, scratch)) return false;
    uint32_t max_age = 0;
    // The max-age is read only to prove that CACHE-CONTROL carries a usable one; the number is
    // dropped, and a handler that needs it reads it again from the headers.
    return pu_http_header_get_max_age(
               pu_http_header_get_value2(headers, pu_http_header_cache_control()), &max_age) &&
           pu_http_header_get_value2(headers, pu_http_header_location()) != nullptr &&
           pu_http_header_get_value2(headers, pu_http_header_server()) != nullptr &&
           pu_http_header_get_value2(headers, pu_http_header_st()) != nullptr &&
           pu_http_header_get_value2(headers, pu_http_header_usn()) != nullptr;
}

namespace {

// One answer datagram on a search socket (task thread).
void receive_response(pupnp_ssdp_cp *cp, pu_socket socket) {
    pupnp_shared_memory *memory = &cp->state->shared_memory;
    uint8_t *buffer = pupnp_shared_memory_get_shared_memory(memory);
    uint32_t size = pupnp_shared_memory_get_shared_memory_size(memory);
    pu_ip sender;
    pu_ip_init(&sender);
    uint32_t length = 0;
    if (!pupnp_ssdp_receive_packet(socket, buffer, size, &sender, &length)) return;
    // A datagram that fills the whole buffer is refused for two reasons: it may have been cut off
    // at the buffer's end, and there would be no room for the NUL written at buffer[length]. With
    // a buffer of 1000 bytes, 999 is the longest length accepted.
    if (length >= size) {
        pupnp_ssdp_log_refused(cp->part, kTag, kInvalid, nullptr, 0);
        return;
    }
    buffer[length] = '\0';
    const char *text = reinterpret_cast<const char *>(buffer);
    pu_str_array *headers = pupnp_shared_memory_get_shared_memory_str_array(memory);
    pu_uchar_array *scratch = pupnp_shared_memory_get_shared_memory_uchar_array(memory);
    if (!pupnp_cp::parse_search_response(text, length, headers, scratch)) {
        pupnp_ssdp_log_refused(cp->part, kTag, kInvalid, text, length);
        return;
    }
    pupnp_ssdp_message message;
    pu_ip_copy(&message.sender, &sender);
    message.headers = headers;
    message.text = text;
    const pu_ptr_array *pairs = &cp->response_handlers;
    // Handlers run on the task thread in the order they were added, and this function takes no
    // mutex around the calls.
    for (uint32_t i = 0; i < pupnp_cp::pair_count(pairs); ++i) {
        auto handler = fn_cast<pupnp_ssdp_cp_response_handler>(pupnp_cp::pair_function(pairs, i));
        handler(&message, pupnp_cp::pair_argument(pairs, i));
    }
}

pu_bool receive_handler(pu_net_task *task) {
    auto *cp = static_cast<pupnp_ssdp_cp *>(task->argument);
    // The loop has let go of the socket, so this is the point where the descriptor may be closed.
    // It is reached both after release_socket asked for the removal and when the loop drops the
    // task on its own.
    if (task->kind == PU_NET_TASK_REMOVE) {
        {
            lock guard(&cp->part->mutex);
            // A field is cleared only if it still holds this descriptor. After release_socket it
            // is already invalid, or it belongs to a newer socket whose task id must stay. The
            // clearing comes before the close because the system may give a closed descriptor's
            // number to another socket at once.
            if (cp->socket4 == task->socket) {
                cp->socket4 = PU_SOCKET_INVALID;
                cp->task_id4 = 0;
            }
            if (cp->socket6 == task->socket) {
                cp->socket6 = PU_SOCKET_INVALID;
                cp->task_id6 = 0;
            }
        }
        pu_socket_close(task->socket);
        return true;
    }
    if ((task->status & PU_POLL_STATUS_ERROR) != 0) {
        // A pending socket error would keep the socket ready for ever; reading it clears it.
        int error = 0;
        socklen_t size = sizeof(error);
        getsockopt(task->socket, SOL_SOCKET, SO_ERROR, &error, &size);
    }
    // An error and readable data can be reported together, so the data is still read after the
    // error has been cleared. The return value stays true whether or not the datagram was
    // accepted, since a bad packet is no reason to give up the socket.
    if ((task->status & PU_POLL_STATUS_READABLE) != 0) receive_response(cp, task->socket);
    return true;
}

// A UDP socket of the family bound with address reuse to the any-address and the port; the
// port actually bound goes to *bound.
bool bind_socket(int family, uint16_t port, pu_socket *out, uint16_t *bound) {
    pu_ip any;
    pu_ip_init(&any);
    bool v6 = family == PU_IP_FAMILY_IPV6;
    if (!pu_ip_set2(&any, family, v6 ? pu_ip_addr_any6() : pu_ip_addr_any4(), port)) return false;
    pu_socket s = PU_SOCKET_INVALID;
    pu_ip local;
    pu_ip_init(&local);
    // The local address is asked for after the bind because a requested port of 0 lets the system
    // choose one, and the caller needs the real number. The outputs are written only on success,
    // so a failure leaves the caller's socket field as it was.
    if (!pu_socket_udp(&s, &any) || !pu_socket_bind_reuse(s, &any) || !pu_socket_local(s, &local)) {
        pu_socket_close(s);
        return false;
    }
    uint16_t p = 0;
    pu_ip_get2(&local, nullptr, nullptr, nullptr, &p);
    *out = s;
    *bound = p;
    return true;
}

// Refuses the SSDP port itself and the privileged range: 1024 and 1900 fail, 1025 passes. A port
// of 0 fails as well.
bool acceptable_port(uint16_t port) {
    return port != PUPNP_SSDP_PORT && port > PUPNP_SSDP_PRIVILEGED_PORT_MAX;
}

// Binds the sockets of the versions in use to one port; false closes what was opened. *port
// comes back as the port bound.
bool bind_sockets(pupnp_ssdp_cp *cp, uint32_t flags, uint16_t *port) {
    // Both families share the variable p, so they end up on the same port. If the request is 0 and
    // the system gives IPv4 port 50000, p becomes 50000 and IPv6 is bound to 50000 too. On failure
    // *port keeps the requested value, which the retry loop uses as its next starting point.
    uint16_t p = *port;
    if ((flags & PUPNP_IP_VERSION_V4) != 0 &&
        !bind_socket(PU_IP_FAMILY_IPV4, p, &cp->socket4, &p)) {
        return false;
    }
    if ((flags & PUPNP_IP_VERSION_V6) != 0 &&
        !bind_socket(PU_IP_FAMILY_IPV6, p, &cp->socket6, &p)) {
        pu_socket_close(cp->socket4);
        cp->socket4 = PU_SOCKET_INVALID;
        return false;
    }
    *port = p;
    return true;
}

// For sockets the loop does not know yet. Once a task is registered, the socket has to go through
// release_socket instead, or the loop would go on watching a closed descriptor.
void close_unregistered(pupnp_ssdp_cp *cp) {
    pu_socket_close(cp->socket4);
    pu_socket_close(cp->socket6);
    cp->socket4 = cp->socket6 = PU_SOCKET_INVALID;
}

// Opens the search sockets; the caller holds the SSDP part's mutex.
bool open_sockets_locked(pupnp_ssdp_cp *cp) {
    uint32_t flags = ip_version(cp);
    // The port is 0 only as long as neither the SSDP part nor an earlier open has fixed one. A
    // port found by the loop below is stored in cp->port and not reset on stop, so a later open
    // asks for the same port again and takes the single-try branch.
    if (cp->port == 0) cp->port = cp->part->port;
    uint16_t port = cp->port;
    if (port != 0) {
        // A configured port outside the recommended range is still used; it only causes a warning.
        // The strict check applies to ports found by the loop below.
        if (!acceptable_port(port)) {
            pu_log_wv(kTag,
                      "port(%u) is less than or equal to 1024, or equal to 1900. That isn't "
                      "strongly recommended.",
                      port);
        }
        if (!bind_sockets(cp, flags, &port)) return false;
    } else {
        bool bound = false;
        // The first attempt asks for port 0, so the system chooses. If the bind fails, or the port
        // obtained is not acceptable, the next attempt asks for a specific port derived from the
        // last one by next_search_port.
        for (uint32_t attempt = 1; attempt <= PUPNP_SSDP_CP_PORT_ATTEMPTS; ++attempt) {
            uint16_t got = port;
            if (bind_sockets(cp, flags, &got)) {
                if (acceptable_port(got)) {
                    port = got;
                    bound = true;
                    break;
                }
                // The sockets must be closed before the next attempt, because bind_sockets
                // overwrites the fields and the old descriptors would be lost.
                close_unregistered(cp);
            }
            port = pupnp_cp::next_search_port(got, pu_random_get());
            pu_log_wv(kTag, "reassigning ssdp port(%u/%u): %u", attempt,
                      PUPNP_SSDP_CP_PORT_ATTEMPTS, port);
        }
        if (!bound) {
            pu_log_e(kTag, "failed to get ssdp port");
            return false;
        }
    }
    cp->port = port;
    pu_log_dv(kTag, "ssdp port: %u", port);
    // The TTL and hop limit are set before any task is registered, so a failure here can still
    // close the descriptors directly.
    bool ok = (cp->socket4 == PU_SOCKET_INVALID ||
               pu_mcast_set_ttl(cp->socket4, PU_IP_FAMILY_IPV4, PUPNP_SSDP_MULTICAST_TTL)) &&
              (cp->socket6 == PU_SOCKET_INVALID ||
               pu_mcast_set_ttl(cp->socket6, PU_IP_FAMILY_IPV6, PUPNP_SSDP_MULTICAST_HOP_LIMIT));
    if (!ok) {
        close_unregistered(cp);
        return false;
    }
    struct {
        pu_socket socket;
        int32_t *id;
    } const sockets[] = {{cp->socket4, &cp->task_id4}, {cp->socket6, &cp->task_id6}};
    for (const auto &s : sockets) {
        if (s.socket == PU_SOCKET_INVALID) continue;
        if (!pupnp_nettaskmgr_register_net_task(nettaskmgr(cp), PU_NET_TASK_READ, 0, s.socket,
                                                receive_handler, cp, false, s.id)) {
            *s.id = 0;
            // With the id at 0, release_socket closes the socket whose registration failed at
            // once, while one registered before it goes back through the loop. If IPv4 was
            // registered and IPv6 fails, IPv4 is removed as a task and IPv6 is closed directly.
            close_sockets_locked(cp);
            return false;
        }
    }
    return true;
}

// --- Searching --------------------------------------------------------------------------------

bool is_search_header(const char *line) {
    return pu_http_header_name_equal(line, pu_http_header_host()) ||
           pu_http_header_name_equal(line, pu_http_header_man()) ||
           pu_http_header_name_equal(line, pu_http_header_mx()) ||
           pu_http_header_name_equal(line, pu_http_header_st());
}

bool add_header(pu_uchar_array *out, const char *name, const char *value) {
    return pu_uchar_array_cats(out, name) && pu_uchar_array_cats(out, pu_http_header_colon_sp()) &&
           pu_uchar_array_cats(out, value) && pu_uchar_array_cats(out, pu_str_crlf());
}

// Appends to out, so the caller empties it first. With mx 3 the result is the M-SEARCH request
// line, HOST, MAN, "MX: 3" and ST, then the extra lines and an empty line that ends the header
// section. The first append that fails stops the rest and gives false.
bool build_request(pu_uchar_array *out, const char *host, const pu_str_array *extra,
                   const char *target, uint32_t mx) {
    char number[16];
    // The formatter returns the number of digits written, which is where the NUL goes. The largest
    // uint32_t has 10 digits, so 16 bytes are enough.
    number[pu_str_fmt_uint32(number, mx)] = '\0';
    bool ok = pu_uchar_array_cats(out, pu_http_method_m_search()) &&
              pu_uchar_array_cats(out, " * " PU_HTTP_VERSION_1_1) &&
              pu_uchar_array_cats(out, pu_str_crlf()) &&
              add_header(out, pu_http_header_host(), host) &&
              add_header(out, pu_http_header_man(), PUPNP_SSDP_MAN_DISCOVER) &&
              add_header(out, pu_http_header_mx(), number) &&
              add_header(out, pu_http_header_st(), target);
    uint32_t n = extra == nullptr ? 0 : pu_array_count(&extra->list);
    for (uint32_t i = 0; ok && i < n; ++i) {
        const char *line = pu_str_array_get_pos(extra, i);
        // Extra lines that repeat HOST, MAN, MX or ST are dropped without an error, so the request
        // carries each of them once, with the value set here.
        if (line == nullptr || is_search_header(line)) continue;
        ok = pu_uchar_array_cats(out, line) && pu_uchar_array_cats(out, pu_str_crlf());
    }
    return ok && pu_uchar_array_cats(out, pu_str_crlf());
}

// Sends the request on every usable interface of one family; the caller holds the SSDP part's
// mutex.
bool send_family(pupnp_ssdp_cp *cp, bool v6, const pu_netif_array *list,
                 const pu_uchar_array *request) {
    int family = v6 ? PU_IP_FAMILY_IPV6 : PU_IP_FAMILY_IPV4;
    pu_socket socket = v6 ? cp->socket6 : cp->socket4;
    // A version that is in use but has no open socket makes the search fail. This is what a caller
    // sees when searching is not enabled or the stack has not been started.
    if (socket == PU_SOCKET_INVALID) return false;
    uint32_t n = pu_array_count(list);
    bool non_loopback = false;
    // Loopback is used only when the family has no other interface. With lo and eth0 listed, only
    // eth0 is searched; with lo alone, lo is. The second loop skips a record when its loopback
    // state equals non_loopback, so the first loop has to see the whole list beforehand.
    for (uint32_t i = 0; i < n; ++i) {
        const auto *record = static_cast<const pu_netif *>(pu_array_get_pos(list, i));
        if (family_of(&record->addr) == family && !record->loopback) non_loopback = true;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const auto *record = static_cast<const pu_netif *>(pu_array_get_pos(list, i));
        if (family_of(&record->addr) != family) continue;
        if ((record->loopback != 0) == non_loopback) continue;
        if (cp->pre_search_hook != nullptr) {
            pu_bool skip = false;
            // The hook runs with the SSDP part's mutex held. Setting skip leaves out this one
            // interface, while returning false ends the whole search as failed, although requests
            // already sent on earlier interfaces are not taken back.
            if (!cp->pre_search_hook(cp->state, record, &skip, cp->pre_search_hook_argument)) {
                return false;
            }
            if (skip) continue;
        }
        pu_ip ifaddr;
        pu_ip_copy(&ifaddr, &record->addr);
        pu_ip destination;
        pu_ip_init(&destination);
        if (!pu_ip_set2(&destination, family, v6 ? pu_ssdp_ip_addr6() : pu_ssdp_ip_addr4(),
                        PUPNP_SSDP_PORT)) {
            return false;
        }
        // Link-local IPv6 addresses can exist on several links at once, so the scope id has to
        // name the interface. It is set on copies because the interface list is read-only here.
        if (v6 && (!pu_ip_set_scope_id(&ifaddr, record->index) ||
                   !pu_ip_set_scope_id(&destination, record->index))) {
            return false;
        }
        char host[PU_IP_HOST_SIZE] = "";
        pu_ip_get(&record->addr, nullptr, host, nullptr);
        // A failure on one interface is logged and the next one is tried. The function can
        // therefore return true although nothing was sent, for instance when the list has no
        // address of this family.
        if (!pu_mcast_set_if(socket, &ifaddr)) {
            pu_log_wv(kTag, "cannot send the search on %s", host);
            continue;
        }
        // UDP does not guarantee delivery, so the same datagram is sent several times. A copy that
        // fails does not stop the next one.
        for (int copy = 0; copy < PUPNP_SSDP_CP_SEARCH_COPIES; ++copy) {
            size_t sent = 0;
            if (!pu_socket_send_to(socket, request->data, request->used, &destination, &sent)) {
                pu_log_wv(kTag, "sending the search on %s failed: %s", host, strerror(errno));
            }
        }
        pu_log_dv(kTag, "%s: %s", "search", host);
    }
    return true;
}

// --- Announcements ----------------------------------------------------------------------------

bool has(const pupnp_ssdp_message *message, const char *name) {
    return pu_http_header_get_value2(message->headers, name) != nullptr;
}

bool valid_host(pupnp_ssdp_cp *cp, const pupnp_ssdp_message *message) {
    return pupnp_ssdp_validate_host(
        cp->part, pu_http_header_get_value2(message->headers, pu_http_header_host()), nullptr,
        nullptr);
}

// As for search answers, the max-age must be readable but its value is not used here.
bool valid_alive(pupnp_ssdp_cp *cp, const pupnp_ssdp_message *message) {
    uint32_t max_age = 0;
    return valid_host(cp, message) &&
           pu_http_header_get_max_age(
               pu_http_header_get_value2(message->headers, pu_http_header_cache_control()),
               &max_age) &&
           has(message, pu_http_header_location()) && has(message, pu_http_header_nt()) &&
           has(message, pu_http_header_server()) && has(message, pu_http_header_usn());
}

// A byebye needs only a valid HOST, NT and USN; unlike an alive it is accepted without
// CACHE-CONTROL, LOCATION or SERVER.
bool valid_byebye(pupnp_ssdp_cp *cp, const pupnp_ssdp_message *message) {
    return valid_host(cp, message) && has(message, pu_http_header_nt()) &&
           has(message, pu_http_header_usn());
}

void log_invalid(pupnp_ssdp_cp *cp, const pupnp_ssdp_message *message) {
    pupnp_ssdp_log_refused(cp->part, kTag, kInvalid, message->text,
                           message->text == nullptr ? 0 : pu_str_len(message->text));
}

// --- The table of the SSDP part ---------------------------------------------------------------

pu_bool ops_init(pupnp_ssdp *part) {
    auto *cp = static_cast<pupnp_ssdp_cp *>(pu_alloc_zero(sizeof(pupnp_ssdp_cp)));
    if (cp == nullptr) return false;
    if (!pupnp_ssdp_cp_init(cp, part)) {
        pu_alloc_free(cp);
        return false;
    }
    // The pointer is stored only after init has succeeded, so part->cp is either null or a fully
    // initialised control point. The other table functions rely on that and treat null as nothing
    // to do.
    part->cp = cp;
    return true;
}

void ops_free(pupnp_ssdp *part) {
    if (part->cp == nullptr) return;
    pupnp_ssdp_cp_free(part->cp);
    pu_alloc_free(part->cp);
    part->cp = nullptr;
}

// Having no control point counts as success, so it does not keep the stack from starting.
pu_bool ops_start(pupnp_ssdp *part) {
    return part->cp == nullptr || pupnp_ssdp_cp_start(part->cp);
}

void ops_stop(pupnp_ssdp *part) {
    if (part->cp != nullptr) pupnp_ssdp_cp_stop(part->cp);
}

void ops_notify(pupnp_ssdp *part, const pupnp_ssdp_message *message) {
    if (part->cp != nullptr) pupnp_ssdp_cp_notify_handler(part->cp, message);
}

// The entries are positional and must keep the order of the fields in pupnp_ssdp_cp_ops. The table
// is static, so the address handed over by pupnp_ssdp_cp_install stays valid for the life of the
// program.
const pupnp_ssdp_cp_ops kOps = {ops_init, ops_free, ops_start, ops_stop, ops_notify};

}  // namespace

uint16_t pupnp_cp::next_search_port(uint16_t port, uint32_t random) {
    constexpr uint32_t span = PUPNP_SSDP_CP_PORT_MAX - PUPNP_SSDP_CP_PORT_MIN + 1;
    // The sum is made in 32 bits so that it cannot wrap: 65535 plus a step of 1 is 65536, which is
    // above the maximum and gets folded, where 16 bits would give 0.
    uint32_t next = static_cast<uint32_t>(port) + (random & PUPNP_SSDP_CP_PORT_STEP_MASK);
    if (next < PUPNP_SSDP_CP_PORT_MIN || next > PUPNP_SSDP_CP_PORT_MAX) {
        // The remainder is at most span - 1, so the result lies between the minimum and the
        // maximum, both included. This also covers a port of 0, left over when the first attempt
        // could not bind, if the step alone stays below the minimum.
        next = PUPNP_SSDP_CP_PORT_MIN + next % span;
    }
    if (next == PUPNP_SSDP_PORT) ++next;
    return static_cast<uint16_t>(next);
}

void pupnp_ssdp_cp_install(void) {
    pupnp_ssdp_set_cp_ops(&kOps);
}

pu_bool pupnp_ssdp_cp_init(pupnp_ssdp_cp *cp, pupnp_ssdp *part) {
    if (cp == nullptr || part == nullptr) return false;
    pu_byte_zero(cp, sizeof(*cp));
    cp->state = part->state;
    cp->part = part;
    cp->port = part->port;
    // Zeroing is not enough for the sockets, because 0 is a valid descriptor. For the task ids 0
    // is right, as it means that no task is registered.
    cp->socket4 = PU_SOCKET_INVALID;
    cp->socket6 = PU_SOCKET_INVALID;
    pu_ptr_array_init(&cp->alive_handlers);
    pu_ptr_array_init(&cp->byebye_handlers);
    pu_ptr_array_init(&cp->response_handlers);
    return true;
}

// Frees what the control point holds but not the structure itself, which ops_free releases
// afterwards. The SSDP part must still exist, since its mutex is taken here.
void pupnp_ssdp_cp_free(pupnp_ssdp_cp *cp) {
    if (cp == nullptr) return;
    {
        lock guard(&cp->part->mutex);
        // The stack is stopped: any task was told its removal, so what is left was never
        // registered.
        close_unregistered(cp);
        cp->task_id4 = cp->task_id6 = 0;
    }
    pu_array_free(&cp->alive_handlers);
    pu_array_free(&cp->byebye_handlers);
    pu_array_free(&cp->response_handlers);
}

// One function may be registered several times with different arguments and is then called once
// for each. A null handler gives false.
pu_bool pupnp_ssdp_cp_set_alive_handler(pupnp_ssdp_cp *cp, pupnp_ssdp_cp_alive_handler handler,
                                        void *argument) {
    return cp != nullptr && pupnp_cp::pair_add(&cp->alive_handlers, fn_ptr(handler), argument);
}

pu_bool pupnp_ssdp_cp_set_byebye_handler(pupnp_ssdp_cp *cp, pupnp_ssdp_cp_byebye_handler handler,
                                         void *argument) {
    return cp != nullptr && pupnp_cp::pair_add(&cp->byebye_handlers, fn_ptr(handler), argument);
}

pu_bool pupnp_ssdp_cp_set_response_handler(pupnp_ssdp_cp *cp,
                                           pupnp_ssdp_cp_response_handler handler, void *argument) {
    return cp != nullptr && pupnp_cp::pair_add(&cp->response_handlers, fn_ptr(handler), argument);
}

// Takes the function off for all its arguments, so where several owners share one handler
// function, each should use the form with the argument to remove only its own entry.
pu_bool pupnp_ssdp_cp_remove_alive_handler(pupnp_ssdp_cp *cp, pupnp_ssdp_cp_alive_handler handler) {
    return cp != nullptr && pupnp_cp::pair_remove_all(&cp->alive_handlers, fn_ptr(handler));
}

pu_bool pupnp_ssdp_cp_remove_byebye_handler(pupnp_ssdp_cp *cp,
                                            pupnp_ssdp_cp_byebye_handler handler) {
    return cp != nullptr && pupnp_cp::pair_remove_all(&cp->byebye_handlers, fn_ptr(handler));
}

pu_bool pupnp_ssdp_cp_remove_response_handler(pupnp_ssdp_cp *cp,
                                              pupnp_ssdp_cp_response_handler handler) {
    return cp != nullptr && pupnp_cp::pair_remove_all(&cp->response_handlers, fn_ptr(handler));
}

pu_bool pupnp_ssdp_cp_remove_alive_handler2(pupnp_ssdp_cp *cp, pupnp_ssdp_cp_alive_handler handler,
                                            void *argument) {
    return cp != nullptr && pupnp_cp::pair_remove(&cp->alive_handlers, fn_ptr(handler), argument);
}

pu_bool pupnp_ssdp_cp_remove_byebye_handler2(pupnp_ssdp_cp *cp,
                                             pupnp_ssdp_cp_byebye_handler handler, void *argument) {
    return cp != nullptr && pupnp_cp::pair_remove(&cp->byebye_handlers, fn_ptr(handler), argument);
}

pu_bool pupnp_ssdp_cp_remove_response_handler2(pupnp_ssdp_cp *cp,
                                               pupnp_ssdp_cp_response_handler handler,
                                               void *argument) {
    return cp != nullptr &&
           pupnp_cp::pair_remove(&cp->response_handlers, fn_ptr(handler), argument);
}

pu_bool pupnp_ssdp_cp_enable_listener(pupnp_ssdp_cp *cp, pu_bool flag) {
    if (cp == nullptr) return false;
    // The wish is recorded in the SSDP part before the listener is switched, and it stays recorded
    // even if the switch reports failure.
    cp->part->cp_listener = flag ? 1 : 0;
    return pupnp_ssdp_enable_listener(cp->part, flag);
}

pu_bool pupnp_ssdp_cp_enable_search(pupnp_ssdp_cp *cp, pu_bool flag) {
    if (cp == nullptr) return false;
    // The flag is stored before the running test, so enabling a stopped stack succeeds now and
    // pupnp_ssdp_cp_start opens the sockets later. It also stays set when opening fails here, so
    // the next start tries again.
    cp->search_enabled = flag ? 1 : 0;
    if (!running(cp)) return true;
    lock guard(&cp->part->mutex);
    if (!flag) {
        close_sockets_locked(cp);
        return true;
    }
    // Enabling twice keeps the sockets that are already open.
    return any_open(cp) || open_sockets_locked(cp);
}

pu_bool pupnp_ssdp_cp_start(pupnp_ssdp_cp *cp) {
    if (cp == nullptr) return false;
    lock guard(&cp->part->mutex);
    if (!cp->search_enabled || any_open(cp)) return true;
    return open_sockets_locked(cp);
}

void pupnp_ssdp_cp_stop(pupnp_ssdp_cp *cp) {
    if (cp == nullptr) return;
    lock guard(&cp->part->mutex);
    // The search_enabled flag is left alone, so a later start opens the sockets again without a
    // new call to enable searching.
    close_sockets_locked(cp);
}

// An NTS that is neither alive nor byebye, or is absent, is logged as invalid. Handlers are called
// in the order they were added, and the message belongs to the caller.
void pupnp_ssdp_cp_notify_handler(pupnp_ssdp_cp *cp, const pupnp_ssdp_message *message) {
    if (cp == nullptr || message == nullptr || message->headers == nullptr) return;
    const char *nts = pu_http_header_get_value2(message->headers, pu_http_header_nts());
    if (nts != nullptr && pu_str_diff(nts, PUPNP_SSDP_NTS_ALIVE) == 0) {
        const pu_ptr_array *pairs = &cp->alive_handlers;
        // Without handlers the message is dropped before validation, so a malformed announcement
        // is then not logged either.
        if (pupnp_cp::pair_count(pairs) == 0) return;
        if (!valid_alive(cp, message)) {
            log_invalid(cp, message);
            return;
        }
        for (uint32_t i = 0; i < pupnp_cp::pair_count(pairs); ++i) {
            fn_cast<pupnp_ssdp_cp_alive_handler>(pupnp_cp::pair_function(pairs, i))(
                message, pupnp_cp::pair_argument(pairs, i));
        }
        return;
    }
    if (nts != nullptr && pu_str_diff(nts, PUPNP_SSDP_NTS_BYEBYE) == 0) {
        const pu_ptr_array *pairs = &cp->byebye_handlers;
        if (pupnp_cp::pair_count(pairs) == 0) return;
        if (!valid_byebye(cp, message)) {
            log_invalid(cp, message);
            return;
        }
        for (uint32_t i = 0; i < pupnp_cp::pair_count(pairs); ++i) {
            fn_cast<pupnp_ssdp_cp_byebye_handler>(pupnp_cp::pair_function(pairs, i))(
                message, pupnp_cp::pair_argument(pairs, i));
        }
        return;
    }
    log_invalid(cp, message);
}

pu_bool pupnp_ssdp_cp_search(pupnp_ssdp_cp *cp, const pu_str_array *extra, const char *target,
                             uint32_t mx) {
    // A CR or LF in a caller's value would start a new header line, or end the header section
    // early, so the search is refused before anything is sent. The extra lines get the same check
    // below.
    if (cp == nullptr || target == nullptr || has_line_break(target)) return false;
    uint32_t n = extra == nullptr ? 0 : pu_array_count(&extra->list);
    for (uint32_t i = 0; i < n; ++i) {
        if (has_line_break(pu_str_array_get_pos(extra, i))) return false;
    }
    uint32_t flags = ip_version(cp);
    pu_netif_array list;
    // Both arrays are initialised before the first step that can fail, because they are freed at
    // the end on every path from here.
    pu_netif_array_init(&list);
    pu_uchar_array request;
    pu_uchar_array_init(&request);
    bool ok = pupnp_netif_monitor_get_netif_array(&cp->state->netif_monitor, &list) &&
              pu_array_allocate(&request, PUPNP_SSDP_CP_REQUEST_RESERVE) != nullptr;
    if (ok) {
        // The mutex is held while all interfaces are served, so the sockets and the hook cannot
        // change in the middle of a search.
        lock guard(&cp->part->mutex);
        for (bool v6 : {false, true}) {
            // IPv4 goes first, and if it fails IPv6 is not tried. The request is built anew for
            // each family because HOST carries that family's multicast address.
            if (!ok || (flags & (v6 ? PUPNP_IP_VERSION_V6 : PUPNP_IP_VERSION_V4)) == 0) continue;
            pu_array_truncate(&request);
            ok = build_request(&request, v6 ? pu_ssdp_ip_port_str6() : pu_ssdp_ip_port_str4(),
                               extra, target, mx) &&
                 send_family(cp, v6, &list, &request);
        }
    }
    pu_array_free(&list);
    pu_array_free(&request);
    return ok;
}

void pupnp_ssdp_cp_set_pre_search_hook(pupnp_ssdp_cp *cp, pupnp_ssdp_cp_pre_search_hook hook,
                                       void *argument) {
    if (cp == nullptr) return;
    // Searches read the pair under the same mutex.
    lock guard(&cp->part->mutex);
    // Because a search holds the mutex throughout, once this returns no search on another thread
    // is still using the old hook or argument. A null hook switches the filtering off.
    cp->pre_search_hook = hook;
    cp->pre_search_hook_argument = argument;
}

pupnp_ssdp_cp *pupnp_ssdp_cp_get(pupnp *handle) {
    pupnp_ssdp *part = pupnp_ssdp_get(handle);
    return part == nullptr ? nullptr : part->cp;
}

// In this and the following stack-level functions a stack without a control point yields null from
// pupnp_ssdp_cp_get, which the called function turns into false.
pu_bool pupnp_set_ssdp_alive_handler(pupnp *handle, pupnp_ssdp_cp_alive_handler handler,
                                     void *argument) {
    return pupnp_ssdp_cp_set_alive_handler(pupnp_ssdp_cp_get(handle), handler, argument);
}

pu_bool pupnp_set_ssdp_byebye_handler(pupnp *handle, pupnp_ssdp_cp_byebye_handler handler,
                                      void *argument) {
    return pupnp_ssdp_cp_set_byebye_handler(pupnp_ssdp_cp_get(handle), handler, argument);
}

pu_bool pupnp_set_ssdp_response_handler(pupnp *handle, pupnp_ssdp_cp_response_handler handler,
                                        void *argument) {
    return pupnp_ssdp_cp_set_response_handler(pupnp_ssdp_cp_get(handle), handler, argument);
}

pu_bool pupnp_remove_ssdp_alive_handler(pupnp *handle, pupnp_ssdp_cp_alive_handler handler) {
    return pupnp_ssdp_cp_remove_alive_handler(pupnp_ssdp_cp_get(handle), handler);
}

pu_bool pupnp_remove_ssdp_alive_handler2(pupnp *handle, pupnp_ssdp_cp_alive_handler handler,
                                         void *argument) {
    return pupnp_ssdp_cp_remove_alive_handler2(pupnp_ssdp_cp_get(handle), handler, argument);
}

pu_bool pupnp_remove_ssdp_byebye_handler(pupnp *handle, pupnp_ssdp_cp_byebye_handler handler) {
    return pupnp_ssdp_cp_remove_byebye_handler(pupnp_ssdp_cp_get(handle), handler);
}

pu_bool pupnp_remove_ssdp_byebye_handler2(pupnp *handle, pupnp_ssdp_cp_byebye_handler handler,
                                          void *argument) {
    return pupnp_ssdp_cp_remove_byebye_handler2(pupnp_ssdp_cp_get(handle), handler, argument);
}

pu_bool pupnp_remove_ssdp_response_handler(pupnp *handle, pupnp_ssdp_cp_response_handler handler) {
    return pupnp_ssdp_cp_remove_response_handler(pupnp_ssdp_cp_get(handle), handler);
}

pu_bool pupnp_remove_ssdp_response_handler2(pupnp *handle, pupnp_ssdp_cp_response_handler handler,
                                            void *argument) {
    return pupnp_ssdp_cp_remove_response_handler2(pupnp_ssdp_cp_get(handle), handler, argument);
}

pu_bool pupnp_enable_ssdp_listener(pupnp *handle, pu_bool flag) {
    return pupnp_ssdp_cp_enable_listener(pupnp_ssdp_cp_get(handle), flag);
}

pu_bool pupnp_enable_ssdp_search(pupnp *handle, pu_bool flag) {
    return pupnp_ssdp_cp_enable_search(pupnp_ssdp_cp_get(handle), flag);
}

pu_bool pupnp_ssdp_search(pupnp *handle, const pu_str_array *extra, const char *target,
                          uint32_t mx) {
    return pupnp_ssdp_cp_search(pupnp_ssdp_cp_get(handle), extra, target, mx);
}

pu_bool pupnp_set_ssdp_pre_search_hook(pupnp *handle, pupnp_ssdp_cp_pre_search_hook hook,
                                       void *argument) {
    pupnp_ssdp_cp *cp = pupnp_ssdp_cp_get(handle);
    // Tested here because the function below returns nothing and could not report a missing
    // control point.
    if (cp == nullptr) return false;
    pupnp_ssdp_cp_set_pre_search_hook(cp, hook, argument);
    return true;
}

const char *pupnp_ssdp_all(void) {
    return PUPNP_SSDP_CP_SEARCH_ALL;
}
