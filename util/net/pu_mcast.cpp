// Multicast sockets: one UDP socket per interface, bound to the group's port on the
// wildcard address with address and port reuse, so that several sockets (one per
// interface, and other programs on the box) can share the SSDP port. The socket joins the
// group on its interface and sends on that interface; an IPv6 socket is tied to the
// interface by its index, since a global IPv6 address carries no scope id.
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>

#include "util/net/pu_netif.h"
#include "util/pu_log.h"

namespace {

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

}  // namespace

pu_bool pu_mcast_join(pu_socket socket, const pu_ip *group, const pu_netif *record) {
    return membership(socket, group, record, true);
}

pu_bool pu_mcast_leave(pu_socket socket, const pu_ip *group, const pu_netif *record) {
    return membership(socket, group, record, false);
}

pu_bool pu_mcast_set_if(pu_socket socket, const pu_ip *ip) {
    int family = family_of(ip);
    if (family == PU_IP_FAMILY_IPV4) {
        in_addr addr = *v4_addr(ip);
        return setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof(addr)) == 0;
    }
    if (family == PU_IP_FAMILY_IPV6) {
        unsigned int index = pu_ip_get_scope_id(ip);
        return setsockopt(socket, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index)) == 0;
    }
    return false;
}

pu_bool pu_mcast_get_if(pu_socket socket, pu_ip *ip) {
    pu_ip local;
    if (!pu_socket_local(socket, &local)) return false;
    int family = family_of(&local);
    pu_ip_init(ip);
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
        unsigned char value = static_cast<unsigned char>(ttl);
        return setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof(value)) == 0;
    }
    if (family == PU_IP_FAMILY_IPV6)
        return setsockopt(socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof(ttl)) == 0;
    return false;
}

pu_bool pu_mcast_open(pu_socket *socket, const pu_ip *group, const pu_netif *record) {
    *socket = PU_SOCKET_INVALID;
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
    pu_bool joined = pu_mcast_join(s, group, record);
    pu_log_dv(k_tag, "join: %u", static_cast<unsigned>(joined));
    pu_ip outgoing;
    pu_ip_copy(&outgoing, &record->addr);
    if (family == PU_IP_FAMILY_IPV6) pu_ip_set_scope_id(&outgoing, record->index);
    pu_mcast_set_if(s, &outgoing);
    *socket = s;
    return true;
}

pu_bool pu_mcast_open_multiple(pu_socket_array *sockets, const pu_ip *group, pu_netif_array *list) {
    uint32_t opened = 0;
    bool ok = true;
    for (uint32_t i = pu_array_count(list); i-- > 0 && ok;) {
        const pu_netif *record = static_cast<const pu_netif *>(pu_array_get_pos(list, i));
        pu_socket s = PU_SOCKET_INVALID;
        if (pu_ip_family_equal(&record->addr, group) && pu_mcast_open(&s, group, record)) {
            ok = pu_array_insertn(sockets, &s, 1, 0);
            if (ok) {
                ++opened;
            } else {
                pu_socket_close(s);
            }
        } else {
            ok = pu_array_remove(list, i);
        }
    }
    if (!ok) {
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
    for (uint32_t i = 0; i < count; ++i)
        ok = pu_socket_close(pu_socket_array_get_pos(sockets, i)) && ok;
    pu_array_truncate(sockets);
    return ok;
}
