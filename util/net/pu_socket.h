// pu_socket: the thin layer over BSD sockets that every network module uses. Sockets are
// created non-blocking; a would-block condition of the receiving and sending calls is
// reported as a failure whose pu_socket_get_last_error() is PU_SOCKET_ERROR_WOULD_BLOCK,
// and callers wait with pu_poll and try again. A process-wide registry of event handlers is
// told of connects, accepts and received datagrams; its built-in handler keeps the IPv6
// scope cache of pu_ip (see pu_ip_cache_add) and fills in the scope id of a link-local
// destination that comes without one.
#pragma once

#include "util/net/pu_ip.h"

// A plain file descriptor; -1 means no socket.
typedef int pu_socket;
#define PU_SOCKET_INVALID (-1)

// Elements are pu_socket values.
typedef pu_array pu_socket_array;

enum {
    PU_SOCKET_ERROR_NONE = 0,
    PU_SOCKET_ERROR_OTHER = 1,
    PU_SOCKET_ERROR_NO_RESOURCES = 2,         // EAGAIN, ENOMEM, ENFILE, EMFILE, ENOBUFS
    PU_SOCKET_ERROR_CONNECTION_REFUSED = 3,   // ECONNREFUSED
    PU_SOCKET_ERROR_TIMED_OUT = 4,            // ETIMEDOUT
    PU_SOCKET_ERROR_NETWORK_UNREACHABLE = 5,  // ENETUNREACH
    PU_SOCKET_ERROR_ADDRESS_IN_USE = 6,       // EADDRINUSE
    PU_SOCKET_ERROR_WOULD_BLOCK = 7,          // EINPROGRESS
};

enum {
    PU_SOCKET_EVENT_CONNECT = 1,    // before a connect, with the destination (may be changed)
    PU_SOCKET_EVENT_ACCEPT = 2,     // after an accept, with the peer
    PU_SOCKET_EVENT_RECV_FROM = 3,  // after a datagram arrived, with the sender
};

// Called with the registry's lock held: a handler must not wait for a thread that
// registers handlers.
typedef void (*pu_socket_event_handler)(pu_socket socket, int event, pu_ip *ip, void *argument);

struct pu_netif;

// Stream (TCP) / datagram (UDP) socket of ip's family, non-blocking, IPv6-only for IPv6.
// When a step after the creation fails the descriptor is still stored in *socket.
pu_bool pu_socket_tcp(pu_socket *socket, const pu_ip *ip);
pu_bool pu_socket_udp(pu_socket *socket, const pu_ip *ip);
// True for -1 or a successful close.
pu_bool pu_socket_close(pu_socket socket);
// Tells the handlers, then connects. "In progress" is a failure with error WOULD_BLOCK.
pu_bool pu_socket_connect(pu_socket socket, const pu_ip *ip);
pu_bool pu_socket_bind(pu_socket socket, const pu_ip *ip);
// SO_REUSEADDR and SO_REUSEPORT (their results ignored), then bind.
pu_bool pu_socket_bind_reuse(pu_socket socket, const pu_ip *ip);
pu_bool pu_socket_listen(pu_socket socket, int backlog);
// The new socket is made non-blocking; when that fails it is still stored in *accepted.
pu_bool pu_socket_accept(pu_socket socket, pu_socket *accepted, pu_ip *peer);
// True with the byte count (0: the peer closed).
pu_bool pu_socket_recv(pu_socket socket, void *buf, size_t size, size_t *received);
// One datagram; sender is required.
pu_bool pu_socket_recv_from(pu_socket socket, void *buf, size_t size, pu_ip *sender,
                            size_t *received);
// One send; true with the count of bytes taken.
pu_bool pu_socket_send(pu_socket socket, const void *data, size_t length, size_t *sent);
pu_bool pu_socket_send_to(pu_socket socket, const void *data, size_t length, const pu_ip *ip,
                          size_t *sent);
// One kernel file-to-socket transfer of up to count bytes (at most 2^31 - 1) from offset.
// A full socket is true with 0 sent. The end of the file before any byte could be sent
// (count not 0) is a failure, so that a loop over a file shorter than expected ends.
pu_bool pu_socket_send_file(pu_socket socket, int fd, int64_t offset, int64_t count, int64_t *sent);
// Ask for a receive / send buffer of size bytes, lowering the request by a thirty-second
// while it is refused and above 1023 bytes.
void pu_socket_try_reserve_in(pu_socket socket, uint32_t size);
void pu_socket_try_reserve_out(pu_socket socket, uint32_t size);
// how: SHUT_RD, SHUT_WR or SHUT_RDWR.
pu_bool pu_socket_shutdown(pu_socket socket, int how);
pu_bool pu_socket_ndelay_on(pu_socket socket);
pu_bool pu_socket_ndelay_off(pu_socket socket);
pu_bool pu_socket_local(pu_socket socket, pu_ip *ip);
pu_bool pu_socket_remote(pu_socket socket, pu_ip *ip);
pu_bool pu_socket_bcast_on(pu_socket socket);
pu_bool pu_socket_set_ipv6_only(pu_socket socket, int flag);
// The calling thread's last system error as a PU_SOCKET_ERROR_* code.
int pu_socket_get_last_error(void);

// Creates the handler registry once per process; a failure is tried again next time.
pu_bool pu_socket_init(void);
// An identical pair already registered counts as success.
pu_bool pu_socket_add_event_handler(pu_socket_event_handler handler, void *argument);
pu_bool pu_socket_del_event_handler(pu_socket_event_handler handler, void *argument);
// Calls every handler in registration order.
pu_bool pu_socket_notify_event(pu_socket socket, int event, pu_ip *ip);

void pu_socket_array_init(pu_socket_array *array);
// 0 when the index is out of range / the array is empty.
pu_socket pu_socket_array_get_pos(const pu_socket_array *array, uint32_t index);
pu_socket pu_socket_array_get_end(const pu_socket_array *array);
// First socket whose local address equals ip or is its family's any-address; the count
// when none.
uint32_t pu_socket_array_find_ip(const pu_socket_array *array, const pu_ip *ip);
// Whether the sockets still fit the interface list (a pu_array of pu_netif): true when one
// is bound to an any-address; else equally many, each bound to some interface's address.
pu_bool pu_socket_array_match_netif_array(const pu_socket_array *sockets, const pu_array *netifs);
