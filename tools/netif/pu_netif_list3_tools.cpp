// The command-line tools' pu_netif_get_list3: the IPv4 interfaces of the configuration query
// (loopback always, others up with broadcast or point-to-point capability), then one more
// entry for every IPv6 address of an interface already listed; interfaces with IPv6 alone are
// not listed. Linked into the tools in place of the daemon's getifaddrs listing.
#include "tools/netif/pu_netif_list3_tools.h"

#include <errno.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string.h>

#include "util/pu_log.h"

namespace {

constexpr const char *kTag = "pu_netif";

// The first listed record of the interface, or NULL.
const pu_netif *listed(const pu_netif_array *list, uint32_t count, const char *name) {
    for (uint32_t i = 0; i < count; ++i) {
        const pu_netif *r = static_cast<const pu_netif *>(pu_array_get_pos(list, i));
        if (strncmp(r->name, name, sizeof r->name) == 0) return r;
    }
    return nullptr;
}

void copy_ipv6(pu_ip *ip, const sockaddr *sa) {
    pu_ip_init(ip);
    if (sa == nullptr || sa->sa_family != AF_INET6) return;
    memcpy(&ip->addr, sa, sizeof(sockaddr_in6));
    ip->addrlen = sizeof(sockaddr_in6);
}

}  // namespace

pu_bool pu_netif_get_list3_add_ipv6(pu_netif_array *list) {
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) {
        pu_log_wv(kTag, "!!! getifaddrs (errno=0x%x)", static_cast<unsigned>(errno));
        return false;
    }
    const uint32_t ipv4 = pu_array_count(list);
    bool ok = true;
    for (const ifaddrs *a = all; a != nullptr && ok; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6) continue;
        const pu_netif *base = listed(list, ipv4, a->ifa_name);
        if (base == nullptr) continue;
        pu_netif record = *base;
        copy_ipv6(&record.addr, a->ifa_addr);
        copy_ipv6(&record.netmask, a->ifa_netmask);
        ok = pu_array_catn(list, &record, 1);
    }
    freeifaddrs(all);
    if (!ok) pu_array_truncate(list);
    return ok;
}

pu_bool pu_netif_get_list3(pu_netif_list_filter filter, void *argument, pu_netif_array *list) {
    return pu_netif_get_list_ifconf(nullptr, nullptr, list) && pu_netif_get_list3_add_ipv6(list) &&
           pu_netif_filter_from_last(filter, argument, list);
}
