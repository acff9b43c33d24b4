// Multicast sockets: one UDP socket per interface, bound to the group's port on the
// wildcard address with address and port reuse, so that several sockets (one per
// interface, and other programs on the box) can share the SSDP port. The socket joins the
// group on its interface and sends on that interface; an IPv6 socket is tied to the
// interface by its index, since a global IPv6 address carries no scope id.
//
// Where the kernel interface refuses the outgoing-interface options (ENOPROTOOPT: qemu's
// user-mode emulator of the box's architecture has no IP_MULTICAST_IF), the socket's interface
// is remembered instead and each multicast datagram names it in an IP_PKTINFO or
// IPV6_PKTINFO control message, which chooses the same interface and source address. Where the
// options work, as on the box, nothing changes.
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

#include "util/net/pu_netif.h"
#include "util/pu_log.h"

namespace {

// Opens multicast sockets for a list of interfaces and controls which interface their datagrams
// leave by. pu_mcast_open_multiple calls pu_mcast_open for each matching record, which binds,
// joins and then calls choose_interface. That either sets the kernel option or stores an entry in
// g_chosen, which pu_mcast_send_chosen later turns into a control message and pu_mcast_get_if
// reports. The table is shared by all threads under g_chosen_lock. Entries are keyed by socket
// number, which the system reuses, so an entry must be forgotten when its socket goes away.
constexpr const char *k_tag = "pu_mcast";

const in_addr *v4_addr(const pu_ip *ip) {
    return &reinterpret_cast<const sockaddr_in *>(&ip->addr)->sin_addr;
}

const in6_addr *v6_addr(const pu_ip *ip) {
    return &reinterpret_cast<const sockaddr_in6 *>(&ip->addr)->sin6_addr;
}

int family_of(const pu_ip *ip) {
    int family = PU_IP_FAMILY_OTHER;
    pu_ip_get2(ip, &family, nullptr, nullptr, nullptr);
    return family;
}

// IPv4 names the interface by its address and IPv6 by its index, so only an IPv4 group needs a
// record whose address has the same family.
bool membership(pu_socket socket, const pu_ip *group, const pu_netif *record, bool join) {
    int family = family_of(group);
    if (family == PU_IP_FAMILY_IPV4) {
        if (family_of(&record->addr) != PU_IP_FAMILY_IPV4) return false;
        ip_mreq req;
        memset(&req, 0, sizeof(req));
        req.imr_multiaddr = *v4_addr(group);
        req.imr_interface = *v4_addr(&record->addr);
        return setsockopt(socket, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &req,
                          sizeof(req)) == 0;
    }
    if (family == PU_IP_FAMILY_IPV6) {
        ipv6_mreq req;
        memset(&req, 0, sizeof(req));
        req.ipv6mr_multiaddr = *v6_addr(group);
        req.ipv6mr_interface = record->index;
        return setsockopt(socket, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &req,
                          sizeof(req)) == 0;
    }
    return false;
}

// The sockets whose interface goes with each datagram. A fixed table (two families on a few
// interfaces), so that nothing is freed at exit while a thread may still send.
struct chosen_interface {
    // The key; a socket has at most one entry.
    pu_socket socket;
    int family;
    // 0 for an IPv4 socket set through pu_mcast_set_if, where the address alone names the
    // interface.
    unsigned int index;
    // Source address for IPv4 datagrams; the any-address in an IPv6 entry.
    in_addr v4;
};
constexpr size_t k_chosen_limit = 64;
std::mutex g_chosen_lock;
chosen_interface g_chosen[k_chosen_limit];
size_t g_chosen_used = 0;  // entries [0, used) are valid (g_chosen_lock)
// Copy of g_chosen_used that can be read without the lock, so that senders pay only one atomic
// load while the table is empty.
std::atomic<size_t> g_chosen_count{0};

// The caller holds g_chosen_lock. k_chosen_limit means not found, which no valid index can equal.
size_t find_chosen(pu_socket socket) {
    for (size_t i = 0; i < g_chosen_used; ++i) {
        if (g_chosen[i].socket == socket) return i;
    }
    return k_chosen_limit;
}

void forget_chosen(pu_socket socket) {
    if (g_chosen_count.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> guard(g_chosen_lock);
    const size_t i = find_chosen(socket);
    if (i == k_chosen_limit) return;
    // The last entry fills the gap: removing entry 0 of 3 moves entry 2 to 0 and leaves 2 in use.
    // Order does not matter, because lookups scan the whole used part.
    g_chosen[i] = g_chosen[--g_chosen_used];
    g_chosen_count.store(g_chosen_used, std::memory_order_release);
}

bool remember_chosen(pu_socket socket, int family, unsigned int index, const in_addr *v4) {
    std::lock_guard<std::mutex> guard(g_chosen_lock);
    size_t i = find_chosen(socket);
    // A socket already in the table is overwritten in place, so changing its interface works even
    // when all 64 entries are taken.
    if (i == k_chosen_limit) {
        if (g_chosen_used == k_chosen_limit) {
            pu_log_wv(k_tag, "socket %d: no room to remember its multicast interface %u",
                      static_cast<int>(socket), index);
            return false;
        }
        i = g_chosen_used++;
    }
    g_chosen[i].socket = socket;
    g_chosen[i].family = family;
    g_chosen[i].index = index;
    g_chosen[i].v4.s_addr = v4 != nullptr ? v4->s_addr : htonl(INADDR_ANY);
    g_chosen_count.store(g_chosen_used, std::memory_order_release);
    return true;
}

// The option first; only when the kernel interface does not know it, the per-datagram choice.
bool choose_interface(pu_socket socket, const pu_ip *ip, unsigned int index) {
    const int family = family_of(ip);
    int result = -1;
    if (family == PU_IP_FAMILY_IPV4) {
        in_addr addr = *v4_addr(ip);
        result = setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof(addr));
        // Only this error leads to the table. Any other, such as an address that belongs to no
        // interface, is a real failure and gives false.
        if (result != 0 && errno == ENOPROTOOPT) {
            return remember_chosen(socket, family, index, &addr);
        }
    } else if (family == PU_IP_FAMILY_IPV6) {
        result = setsockopt(socket, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index));
        if (result != 0 && errno == ENOPROTOOPT) {
            return remember_chosen(socket, family, index, nullptr);
        }
    } else {
        return false;
    }
    // Once the option holds, an older entry has to go, or pu_mcast_send_chosen would keep naming
    // the previous interface.
    if (result == 0) forget_chosen(socket);
    return result == 0;
}

}  // namespace

// False means that nothing was sent and *sent is untouched, so the caller sends in the ordinary
// way. This happens for unicast targets, for sockets without an entry and for a target of the
// other family.
pu_bool pu_mcast_send_chosen(pu_socket socket, const void *data, size_t length, const sockaddr *to,
                             socklen_t to_length, ssize_t *sent) {
    if (g_chosen_count.load(std::memory_order_acquire) == 0 || to == nullptr) return false;
    const bool multicast =
        (to->sa_family == AF_INET &&
         IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in *>(to)->sin_addr.s_addr))) ||
        (to->sa_family == AF_INET6 &&
         IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6 *>(to)->sin6_addr));
    if (!multicast) return false;
    chosen_interface chosen;
    {
        std::lock_guard<std::mutex> guard(g_chosen_lock);
        const size_t i = find_chosen(socket);
        if (i == k_chosen_limit) return false;
        // Copied so that the lock is released before sendmsg, which may block; other senders need
        // not wait for it.
        chosen = g_chosen[i];
    }
    // Room for either control message. The cmsghdr member gives the buffer the alignment that the
    // header written into it needs.
    union {
        char v4[CMSG_SPACE(sizeof(in_pktinfo))];
        char v6[CMSG_SPACE(sizeof(in6_pktinfo))];
        cmsghdr align;
    } control;
    memset(&control, 0, sizeof control);
    iovec part;
    part.iov_base = const_cast<void *>(data);
    part.iov_len = length;
    msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_name = const_cast<sockaddr *>(to);
    message.msg_namelen = to_length;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = &control;
    cmsghdr *c = reinterpret_cast<cmsghdr *>(&control);
    if (chosen.family == PU_IP_FAMILY_IPV4) {
        if (to->sa_family != AF_INET) return false;
        in_pktinfo info;
        memset(&info, 0, sizeof info);
        // The index picks the interface and ipi_spec_dst becomes the source address of the
        // datagram.
        info.ipi_ifindex = static_cast<int>(chosen.index);
        info.ipi_spec_dst = chosen.v4;
        // CMSG_SPACE counts the padding after the data, CMSG_LEN does not. With 64-bit Linux sizes
        // the 12 bytes of in_pktinfo give 32 here and 28 in cmsg_len.
        message.msg_controllen = CMSG_SPACE(sizeof info);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        memcpy(CMSG_DATA(c), &info, sizeof info);
    } else {
        if (to->sa_family != AF_INET6) return false;
        in6_pktinfo info;
        memset(&info, 0, sizeof info);
        // ipi6_addr stays zero, which leaves the source address to the kernel.
        info.ipi6_ifindex = chosen.index;
        message.msg_controllen = CMSG_SPACE(sizeof info);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    ssize_t n;
    do {
        n = ::sendmsg(socket, &message, 0);
    } while (n < 0 && errno == EINTR);
    *sent = n;
    // True says only that the datagram was handled here. *sent may still be negative, with errno
    // set by sendmsg.
    return true;
}

// Goes straight to the table, without trying the option as choose_interface does.
pu_bool pu_mcast_set_if_per_datagram(pu_socket socket, const pu_netif *record) {
    const int family = family_of(&record->addr);
    // The option back to the kernel's own choice, so that only the datagrams choose.
    if (family == PU_IP_FAMILY_IPV4) {
        in_addr any;
        any.s_addr = htonl(INADDR_ANY);
        // The result is ignored: a kernel interface that does not know the option has nothing to
        // reset.
        setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &any, sizeof(any));
        return remember_chosen(socket, family, record->index, v4_addr(&record->addr));
    }
    if (family == PU_IP_FAMILY_IPV6) {
        // Index 0 stands for no chosen interface.
        unsigned int none = 0;
        setsockopt(socket, IPPROTO_IPV6, IPV6_MULTICAST_IF, &none, sizeof(none));
        return remember_chosen(socket, family, record->index, nullptr);
    }
    return false;
}

// Lets code outside this file drop the entry of a socket; harmless when there is none.
void pu_mcast_forget_chosen(pu_socket socket) {
    forget_chosen(socket);
}

pu_bool pu_mcast_join(pu_socket socket, const pu_ip *group, const pu_netif *record) {
    return membership(socket, group, record, true);
}

// Takes the same group and record as the join, since they identify the membership to drop.
pu_bool pu_mcast_leave(pu_socket socket, const pu_ip *group, const pu_netif *record) {
    return membership(socket, group, record, false);
}

pu_bool pu_mcast_set_if(pu_socket socket, const pu_ip *ip) {
    const int family = family_of(ip);
    // For IPv6 the interface comes from the scope id alone, so the address must carry one; 0
    // leaves the choice to the kernel.
    const unsigned int index = family == PU_IP_FAMILY_IPV6 ? pu_ip_get_scope_id(ip) : 0;
    return choose_interface(socket, ip, index);
}

pu_bool pu_mcast_get_if(pu_socket socket, pu_ip *ip) {
    pu_ip local;
    if (!pu_socket_local(socket, &local)) return false;
    int family = family_of(&local);
    pu_ip_init(ip);
    // The table is asked before the kernel, because for a socket with an entry the option does not
    // hold the interface in use.
    if (g_chosen_count.load(std::memory_order_acquire) > 0) {
        std::lock_guard<std::mutex> guard(g_chosen_lock);
        const size_t i = find_chosen(socket);
        if (i < k_chosen_limit && g_chosen[i].family == PU_IP_FAMILY_IPV4) {
            return pu_ip_set2(ip, PU_IP_FAMILY_IPV4,
                              reinterpret_cast<const uint8_t *>(&g_chosen[i].v4), 0);
        }
        if (i < k_chosen_limit) {
            // An IPv6 interface is reported as the any-address with the interface index as its
            // scope id.
            return pu_ip_set3(ip, PU_IP_FAMILY_IPV6, pu_ip_addr_any6(), 0, g_chosen[i].index);
        }
    }
    if (family == PU_IP_FAMILY_IPV4) {
        in_addr addr;
        socklen_t len = sizeof(addr);
        if (getsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &addr, &len) != 0) return false;
        return pu_ip_set2(ip, PU_IP_FAMILY_IPV4, reinterpret_cast<const uint8_t *>(&addr), 0);
    }
    if (family == PU_IP_FAMILY_IPV6) {
        unsigned int index = 0;
        socklen_t len = sizeof(index);
        if (getsockopt(socket, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, &len) != 0) return false;
        return pu_ip_set3(ip, PU_IP_FAMILY_IPV6, pu_ip_addr_any6(), 0, index);
    }
    return false;
}

pu_bool pu_mcast_set_ttl(pu_socket socket, int family, int ttl) {
    if (family == PU_IP_FAMILY_IPV4) {
        // The IPv4 option is passed as one byte, so ttl must lie within 0 to 255; the IPv6 option
        // takes a whole int.
        unsigned char value = static_cast<unsigned char>(ttl);
        return setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof(value)) == 0;
    }
    if (family == PU_IP_FAMILY_IPV6)
        return setsockopt(socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof(ttl)) == 0;
    return false;
}

pu_bool pu_mcast_open(pu_socket *socket, const pu_ip *group, const pu_netif *record) {
    *socket = PU_SOCKET_INVALID;
    // Interfaces that are unusable, have no address yet or belong to the other family are refused
    // before a socket is made, and *socket stays invalid.
    if (!record->usable || pu_ip_is_any(&record->addr) || !pu_ip_family_equal(&record->addr, group))
        return false;
    int family;
    uint16_t port = 0;
    pu_ip_get2(group, &family, nullptr, nullptr, &port);
    pu_ip wildcard;
    pu_ip_init(&wildcard);
    const uint8_t *any = family == PU_IP_FAMILY_IPV4 ? pu_ip_addr_any4() : pu_ip_addr_any6();
    if (!pu_ip_set2(&wildcard, family, any, port)) return false;
    pu_socket s;
    if (!pu_socket_udp(&s, &wildcard) || !pu_socket_bind_reuse(s, &wildcard)) {
        pu_socket_close(s);
        return false;
    }
    // A failed join is only logged; the socket is still returned.
    pu_bool joined = pu_mcast_join(s, group, record);
    pu_log_dv(k_tag, "join: %u", static_cast<unsigned>(joined));
    pu_ip outgoing;
    pu_ip_copy(&outgoing, &record->addr);
    if (family == PU_IP_FAMILY_IPV6) pu_ip_set_scope_id(&outgoing, record->index);
    // IPv4 uses the address and IPv6 the index. Failure is again only logged, and the socket then
    // sends by the kernel's default route for multicast.
    if (!choose_interface(s, &outgoing, record->index)) {
        pu_log_wv(k_tag, "socket %d: the outgoing multicast interface %u cannot be chosen",
                  static_cast<int>(s), record->index);
    }
    *socket = s;
    return true;
}

// Records whose socket could not be opened are removed from list, so that with sockets empty at
// the start both arrays end up matching index for index.
pu_bool pu_mcast_open_multiple(pu_socket_array *sockets, const pu_ip *group, pu_netif_array *list) {
    uint32_t opened = 0;
    bool ok = true;
    // Running backwards keeps the indices still to visit valid when record i is removed, and
    // inserting at the front restores the order. With A, B, C where B fails, sockets becomes c,
    // then a, c, and list becomes A, C.
    for (uint32_t i = pu_array_count(list); i-- > 0 && ok;) {
        const pu_netif *record = static_cast<const pu_netif *>(pu_array_get_pos(list, i));
        pu_socket s = PU_SOCKET_INVALID;
        if (pu_ip_family_equal(&record->addr, group) && pu_mcast_open(&s, group, record)) {
            ok = pu_array_insertn(sockets, &s, 1, 0);
            if (ok) {
                ++opened;
            } else {
                // The socket did not get into the array, so the cleanup below would miss it.
                pu_socket_close(s);
            }
        } else {
            ok = pu_array_remove(list, i);
        }
    }
    if (!ok) {
        // Each insertion went to the front, so the first opened entries are exactly the sockets of
        // this call.
        for (uint32_t i = 0; i < opened; ++i) pu_socket_close(pu_socket_array_get_pos(sockets, i));
        pu_array_free(sockets);
    }
    return ok;
}

pu_bool pu_mcast_close(pu_socket socket) {
    return pu_socket_close(socket);
}

pu_bool pu_mcast_close_multiple(pu_socket_array *sockets) {
    bool ok = true;
    uint32_t count = pu_array_count(sockets);
    // The close stands before "&& ok", so an earlier failure does not keep the remaining sockets
    // from being closed.
    for (uint32_t i = 0; i < count; ++i)
        ok = pu_socket_close(pu_socket_array_get_pos(sockets, i)) && ok;
    pu_array_truncate(sockets);
    return ok;
}
