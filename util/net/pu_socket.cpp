// Sockets over the BSD calls. Every receiving and sending call rewrites EAGAIN into
// EINPROGRESS before it returns, so callers read one code (WOULD_BLOCK) for "try again
// later" whatever the call was. The handler registry is created once per process, under a
// lock so that threads racing for the first socket cannot create it twice.
#include "util/net/pu_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <mutex>

#include "util/net/pu_netif.h"
#include "util/pu_mutex.h"

namespace {

// Handler and argument together identify a registration, so one function may be registered several
// times with different arguments.
struct handler_entry {
    pu_socket_event_handler handler;
    void *argument;
};

// Two locks share the work: g_registry_create_lock guards creation and release, while lock guards
// the handlers array and exists only while initialised is true.
struct registry {
    bool initialised = false;
    bool cleanup_registered = false;
    pu_mutex lock;
    pu_array handlers;  // handler_entry, in registration order
};

registry g_registry;
std::mutex g_registry_create_lock;

// Runs at process exit. It leaves cleanup_registered set, so that a registry created again later
// does not register this function a second time.
void registry_release() {
    std::lock_guard<std::mutex> guard(g_registry_create_lock);
    if (!g_registry.initialised) return;
    pu_array_free(&g_registry.handlers);
    pu_mutex_free(&g_registry.lock);
    g_registry.initialised = false;
}

// Remembers the scope of IPv6 peers and gives it to link-local destinations without one.
void builtin_handler(pu_socket, int event, pu_ip *ip, void *) {
    if (ip == nullptr) return;
    if (event == PU_SOCKET_EVENT_CONNECT) {
        // A link-local address is ambiguous without its interface. If fe80::1 was seen earlier
        // with scope 2, a connect to fe80::1 with scope 0 is given scope 2; if the cache does not
        // know it, the scope stays 0.
        if (pu_ip_is_link_local6(ip) && pu_ip_get_scope_id(ip) == 0) {
            pu_ip cached;
            if (pu_ip_cache_get(&cached, ip)) pu_ip_set_scope_id(ip, pu_ip_get_scope_id(&cached));
        }
    } else if (event == PU_SOCKET_EVENT_ACCEPT || event == PU_SOCKET_EVENT_RECV_FROM) {
        pu_ip_cache_add(ip);
    }
}

// Any other family gives length 0, which makes the system call fail instead of reading an address
// of unknown layout.
socklen_t sockaddr_length(const pu_ip *ip) {
    switch (ip->addr.ss_family) {
        case AF_INET:
            return sizeof(sockaddr_in);
        case AF_INET6:
            return sizeof(sockaddr_in6);
        default:
            return 0;
    }
}

const sockaddr *as_sockaddr(const pu_ip *ip) {
    return reinterpret_cast<const sockaddr *>(&ip->addr);
}

// Without this, an empty receive queue would leave EAGAIN, which pu_socket_get_last_error maps to
// NO_RESOURCES, and callers would give up instead of waiting with pu_poll.
void rewrite_would_block() {
    if (errno == EAGAIN || errno == EWOULDBLOCK) errno = EINPROGRESS;
}

// From the moment the descriptor is stored it belongs to the caller, who closes it even when a
// later step here fails.
bool open_socket(pu_socket *out, const pu_ip *ip, int type, int protocol) {
    *out = ::socket(ip->addr.ss_family, type, protocol);
    if (*out < 0) {
        *out = PU_SOCKET_INVALID;
        return false;
    }
    if (!pu_socket_ndelay_on(*out)) return false;
    // Keeps IPv4 traffic off the IPv6 socket, so that an IPv4 and an IPv6 socket can be bound to
    // the same port side by side. It has to come before bind, as Linux refuses the change on a
    // bound socket.
    if (ip->addr.ss_family == AF_INET6 && !pu_socket_set_ipv6_only(*out, 1)) return false;
    return true;
}

// A refused request of 1000000 is tried next as 968750. From 1024 the next value is 992, which
// ends the loop, so smaller sizes are never asked for. The size granted is not reported back.
void try_reserve(pu_socket socket, int option, uint32_t size) {
    while (size > 1023) {
        // The option takes an int, so larger requests are capped instead of turning negative.
        int value = static_cast<int>(size > INT32_MAX ? INT32_MAX : size);
        if (setsockopt(socket, SOL_SOCKET, option, &value, sizeof(value)) == 0) return;
        size -= size / 32;
    }
}

bool socket_name(pu_socket socket, pu_ip *ip, bool peer) {
    pu_ip_init(ip);
    socklen_t len = sizeof(ip->addr);
    sockaddr *sa = reinterpret_cast<sockaddr *>(&ip->addr);
    int rc = peer ? getpeername(socket, sa, &len) : getsockname(socket, sa, &len);
    // The kernel stores the full length of the address even when it had to cut it off, so a length
    // above the buffer size means an incomplete address.
    if (rc != 0 || len > sizeof(ip->addr)) return false;
    ip->addrlen = len;
    return true;
}

bool set_int_option(pu_socket socket, int level, int option, int value) {
    return setsockopt(socket, level, option, &value, sizeof(value)) == 0;
}

}  // namespace

// Nearly every call in this module comes through here first, so the usual path is just the lock
// and one test. The creation lock is released on return, before a caller takes the registry's own
// lock.
pu_bool pu_socket_init(void) {
    std::lock_guard<std::mutex> guard(g_registry_create_lock);
    if (g_registry.initialised) return true;
    if (!pu_mutex_create(&g_registry.lock)) return false;
    pu_array_init(&g_registry.handlers, sizeof(handler_entry));
    // Registered before any other handler, so later ones see a connect's destination with the
    // scope id already filled in.
    handler_entry builtin = {builtin_handler, nullptr};
    // A failure undoes the array and the lock and leaves initialised false, so the next call
    // starts afresh.
    if (!pu_array_catn(&g_registry.handlers, &builtin, 1) ||
        (!g_registry.cleanup_registered && atexit(registry_release) != 0)) {
        pu_array_free(&g_registry.handlers);
        pu_mutex_free(&g_registry.lock);
        return false;
    }
    g_registry.cleanup_registered = true;
    g_registry.initialised = true;
    return true;
}

pu_bool pu_socket_add_event_handler(pu_socket_event_handler handler, void *argument) {
    if (!pu_socket_init()) return false;
    pu_mutex_guard guard(&g_registry.lock);
    handler_entry entry = {handler, argument};
    // pu_array_find gives the count when there is no such entry, the same convention as in the
    // delete below.
    if (pu_array_find(&g_registry.handlers, &entry) < pu_array_count(&g_registry.handlers))
        return true;
    return pu_array_catn(&g_registry.handlers, &entry, 1);
}

// Removing a pair that was never registered also succeeds; false means only that the registry
// could not be created.
pu_bool pu_socket_del_event_handler(pu_socket_event_handler handler, void *argument) {
    if (!pu_socket_init()) return false;
    pu_mutex_guard guard(&g_registry.lock);
    handler_entry entry = {handler, argument};
    uint32_t at = pu_array_find(&g_registry.handlers, &entry);
    if (at < pu_array_count(&g_registry.handlers)) pu_array_remove(&g_registry.handlers, at);
    return true;
}

// All handlers get the same ip object, so a change made by one is seen by the next and by the
// caller. The count is read again on each round, so a handler added during the walk is called for
// this event as well. Adding from inside a handler relies on the lock letting its holder take it
// again.
pu_bool pu_socket_notify_event(pu_socket socket, int event, pu_ip *ip) {
    if (!pu_socket_init()) return false;
    pu_mutex_guard guard(&g_registry.lock);
    // Indexed, not by pointer: a handler may add handlers and so move the storage.
    for (uint32_t i = 0; i < pu_array_count(&g_registry.handlers); ++i) {
        handler_entry entry =
            *static_cast<const handler_entry *>(pu_array_get_pos(&g_registry.handlers, i));
        entry.handler(socket, event, ip, entry.argument);
    }
    return true;
}

pu_bool pu_socket_tcp(pu_socket *socket, const pu_ip *ip) {
    *socket = PU_SOCKET_INVALID;
    if (!pu_socket_init()) return false;
    return open_socket(socket, ip, SOCK_STREAM, IPPROTO_TCP);
}

pu_bool pu_socket_udp(pu_socket *socket, const pu_ip *ip) {
    *socket = PU_SOCKET_INVALID;
    if (!pu_socket_init()) return false;
    return open_socket(socket, ip, SOCK_DGRAM, IPPROTO_UDP);
}

pu_bool pu_socket_close(pu_socket socket) {
    if (socket == PU_SOCKET_INVALID) return true;
    // Must come before the close: afterwards another thread may be given the same number, and its
    // choice would be dropped instead.
    pu_mcast_forget_chosen(socket);
    // Not repeated on EINTR, because Linux has released the descriptor by then and a second close
    // could hit a new one.
    return ::close(socket) == 0;
}

// On a non-blocking TCP socket the usual outcome is false with EINPROGRESS, which already reads as
// WOULD_BLOCK; the caller then waits until the socket is writable. An EAGAIN from connect is not
// rewritten and reads as NO_RESOURCES.
pu_bool pu_socket_connect(pu_socket socket, const pu_ip *ip) {
    if (!pu_socket_init()) return false;
    // The handlers may complete the destination (a scope id), so they get a copy.
    pu_ip destination;
    pu_ip_copy(&destination, ip);
    pu_socket_notify_event(socket, PU_SOCKET_EVENT_CONNECT, &destination);
    return ::connect(socket, as_sockaddr(&destination), sockaddr_length(&destination)) == 0;
}

pu_bool pu_socket_bind(pu_socket socket, const pu_ip *ip) {
    if (!pu_socket_init()) return false;
    return ::bind(socket, as_sockaddr(ip), sockaddr_length(ip)) == 0;
}

pu_bool pu_socket_bind_reuse(pu_socket socket, const pu_ip *ip) {
    if (!pu_socket_init()) return false;
    // Both options act at bind time, so they have to be set before it. SO_REUSEPORT lets sockets
    // share an address only if each of them has set it.
    set_int_option(socket, SOL_SOCKET, SO_REUSEADDR, 1);
    set_int_option(socket, SOL_SOCKET, SO_REUSEPORT, 1);
    return pu_socket_bind(socket, ip);
}

pu_bool pu_socket_listen(pu_socket socket, int backlog) {
    return ::listen(socket, backlog) == 0;
}

// Once a connection was taken, *accepted is stored before the remaining checks, so after a failure
// the caller can still close it. When accept itself fails, *accepted is not written; callers set
// it to PU_SOCKET_INVALID beforehand to tell the two apart.
pu_bool pu_socket_accept(pu_socket socket, pu_socket *accepted, pu_ip *peer) {
    if (!pu_socket_init()) return false;
    pu_ip from;
    pu_ip_init(&from);
    socklen_t len = sizeof(from.addr);
    int fd;
    do {
        fd = ::accept(socket, reinterpret_cast<sockaddr *>(&from.addr), &len);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        rewrite_would_block();
        return false;
    }
    *accepted = fd;
    // The kernel's length must stay below the buffer size; otherwise the address may be cut off
    // and is not passed on.
    if (len >= sizeof(from.addr)) {
        errno = EINVAL;
        return false;
    }
    from.addrlen = len;
    pu_ip_copy(peer, &from);
    pu_socket_notify_event(fd, PU_SOCKET_EVENT_ACCEPT, peer);
    // Linux does not hand O_NONBLOCK down from the listening socket, so it is set on each accepted
    // one.
    return pu_socket_ndelay_on(fd);
}

// *received is written only on success, so 0 there is the orderly end of a stream and never an
// error.
pu_bool pu_socket_recv(pu_socket socket, void *buf, size_t size, size_t *received) {
    ssize_t n;
    do {
        n = ::recv(socket, buf, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        rewrite_would_block();
        return false;
    }
    *received = static_cast<size_t>(n);
    return true;
}

// Takes exactly one datagram. If it is longer than size, the rest is discarded by the system and
// *received shows only the part that fitted.
pu_bool pu_socket_recv_from(pu_socket socket, void *buf, size_t size, pu_ip *sender,
                            size_t *received) {
    if (!pu_socket_init()) return false;
    pu_ip from;
    pu_ip_init(&from);
    socklen_t len = sizeof(from.addr);
    ssize_t n;
    do {
        n = ::recvfrom(socket, buf, size, 0, reinterpret_cast<sockaddr *>(&from.addr), &len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        rewrite_would_block();
        return false;
    }
    if (len >= sizeof(from.addr)) {
        errno = EINVAL;
        return false;
    }
    from.addrlen = len;
    pu_ip_copy(sender, &from);
    // Runs before the caller sees the datagram, so the sender's scope is already cached when a
    // reply is sent.
    pu_socket_notify_event(socket, PU_SOCKET_EVENT_RECV_FROM, sender);
    *received = static_cast<size_t>(n);
    return true;
}

// A non-blocking stream may take only part of the data: 10000 bytes with room for 4096 is true
// with 4096 sent, and the caller sends the rest from there.
pu_bool pu_socket_send(pu_socket socket, const void *data, size_t length, size_t *sent) {
    ssize_t n;
    do {
        n = ::send(socket, data, length, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        rewrite_would_block();
        return false;
    }
    *sent = static_cast<size_t>(n);
    return true;
}

pu_bool pu_socket_send_to(pu_socket socket, const void *data, size_t length, const pu_ip *ip,
                          size_t *sent) {
    if (!pu_socket_init()) return false;
    ssize_t n;
    // True means that the call has done the send itself and n holds its result; false leaves the
    // datagram to the plain sendto below. Both results go through the same error handling.
    if (!pu_mcast_send_chosen(socket, data, length, as_sockaddr(ip), sockaddr_length(ip), &n)) {
        do {
            n = ::sendto(socket, data, length, 0, as_sockaddr(ip), sockaddr_length(ip));
        } while (n < 0 && errno == EINTR);
    }
    if (n < 0) {
        rewrite_would_block();
        return false;
    }
    *sent = static_cast<size_t>(n);
    return true;
}

// Unlike the other sending calls, a full socket is a success with 0 sent, so a caller's loop has
// to wait for writability on 0. A count of 0 also succeeds with 0.
pu_bool pu_socket_send_file(pu_socket socket, int fd, int64_t offset, int64_t count,
                            int64_t *sent) {
    if (!pu_socket_init()) return false;
    *sent = 0;
    if (offset < 0 || count < 0) {
        errno = EINVAL;
        return false;
    }
    // A count of 3221225472 is cut to 2147483647; the caller continues from the offset plus what
    // was sent.
    size_t n = count >= INT64_C(0x80000000) ? size_t(0x7fffffff) : static_cast<size_t>(count);
    // sendfile64 advances this copy and leaves the file's own position alone, so several transfers
    // can share one descriptor.
    off64_t position = offset;
    ssize_t done;
    do {
        done = ::sendfile64(socket, fd, &position, n);
    } while (done < 0 && errno == EINTR);
    if (done < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS) return true;
        return false;
    }
    if (done == 0 && n > 0) {
        // The file ended before the offset plus the count: a short file, not a full socket.
        errno = ENODATA;
        return false;
    }
    *sent = done;
    return true;
}

void pu_socket_try_reserve_in(pu_socket socket, uint32_t size) {
    try_reserve(socket, SO_RCVBUF, size);
}

void pu_socket_try_reserve_out(pu_socket socket, uint32_t size) {
    try_reserve(socket, SO_SNDBUF, size);
}

pu_bool pu_socket_shutdown(pu_socket socket, int how) {
    if (!pu_socket_init()) return false;
    return ::shutdown(socket, how) == 0;
}

pu_bool pu_socket_ndelay_on(pu_socket socket) {
    if (!pu_socket_init()) return false;
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0) return false;
    // F_SETFL replaces the whole set of status flags, hence the read first and the added bit.
    return fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

pu_bool pu_socket_ndelay_off(pu_socket socket) {
    if (!pu_socket_init()) return false;
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0) return false;
    return fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

pu_bool pu_socket_local(pu_socket socket, pu_ip *ip) {
    if (!pu_socket_init()) return false;
    return socket_name(socket, ip, false);
}

pu_bool pu_socket_remote(pu_socket socket, pu_ip *ip) {
    if (!pu_socket_init()) return false;
    return socket_name(socket, ip, true);
}

pu_bool pu_socket_bcast_on(pu_socket socket) {
    if (!pu_socket_init()) return false;
    return set_int_option(socket, SOL_SOCKET, SO_BROADCAST, 1);
}

pu_bool pu_socket_set_ipv6_only(pu_socket socket, int flag) {
    if (!pu_socket_init()) return false;
    return set_int_option(socket, IPPROTO_IPV6, IPV6_V6ONLY, flag);
}

// Reads errno, so it has to be called before any other call can change it. EAGAIN counts as
// NO_RESOURCES because the receiving and sending calls have already turned their would-block into
// EINPROGRESS.
int pu_socket_get_last_error(void) {
    switch (errno) {
        case 0:
            return PU_SOCKET_ERROR_NONE;
        case EAGAIN:
        case ENOMEM:
        case ENFILE:
        case EMFILE:
        case ENOBUFS:
            return PU_SOCKET_ERROR_NO_RESOURCES;
        case ECONNREFUSED:
            return PU_SOCKET_ERROR_CONNECTION_REFUSED;
        case ETIMEDOUT:
            return PU_SOCKET_ERROR_TIMED_OUT;
        case ENETUNREACH:
            return PU_SOCKET_ERROR_NETWORK_UNREACHABLE;
        case EADDRINUSE:
            return PU_SOCKET_ERROR_ADDRESS_IN_USE;
        case EINPROGRESS:
            return PU_SOCKET_ERROR_WOULD_BLOCK;
        default:
            return PU_SOCKET_ERROR_OTHER;
    }
}

void pu_socket_array_init(pu_socket_array *array) {
    pu_array_init(array, sizeof(pu_socket));
}

pu_socket pu_socket_array_get_pos(const pu_socket_array *array, uint32_t index) {
    const pu_socket *s = static_cast<const pu_socket *>(pu_array_get_pos(array, index));
    // 0 is also a possible descriptor, so a caller that must tell the cases apart compares the
    // index with the count first.
    return s != nullptr ? *s : 0;
}

pu_socket pu_socket_array_get_end(const pu_socket_array *array) {
    const pu_socket *s = static_cast<const pu_socket *>(pu_array_get_end(array));
    return s != nullptr ? *s : 0;
}

uint32_t pu_socket_array_find_ip(const pu_socket_array *array, const pu_ip *ip) {
    uint32_t count = pu_array_count(array);
    for (uint32_t i = 0; i < count; ++i) {
        pu_ip local;
        // A socket whose local address cannot be read is passed over, and the search goes on.
        if (!pu_socket_local(pu_socket_array_get_pos(array, i), &local)) continue;
        if (pu_ip_equal(&local, ip) || pu_ip_is_any(&local)) return i;
    }
    return count;
}

// False tells the caller that the sockets no longer fit the interfaces. Two empty lists fit each
// other.
pu_bool pu_socket_array_match_netif_array(const pu_socket_array *sockets, const pu_array *netifs) {
    uint32_t count = pu_array_count(sockets);
    for (uint32_t i = 0; i < count; ++i) {
        pu_ip local;
        // Stopping here does not decide the result yet; the second pass asks the same socket again
        // and returns false if it still cannot be read.
        if (!pu_socket_local(pu_socket_array_get_pos(sockets, i), &local)) break;
        if (pu_ip_is_any(&local)) return true;
    }
    uint32_t netif_count = pu_array_count(netifs);
    // Catches an added or removed interface, such as two sockets against three interfaces, which
    // the search below could miss.
    if (count != netif_count) return false;
    for (uint32_t i = 0; i < count; ++i) {
        pu_ip local;
        if (!pu_socket_local(pu_socket_array_get_pos(sockets, i), &local)) return false;
        bool found = false;
        for (uint32_t j = 0; j < netif_count && !found; ++j) {
            const pu_netif *n = static_cast<const pu_netif *>(pu_array_get_pos(netifs, j));
            found = pu_ip_addr_equal(&local, &n->addr);
        }
        if (!found) return false;
    }
    return true;
}
