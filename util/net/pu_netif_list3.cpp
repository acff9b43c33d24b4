// The daemon's pu_netif_get_list3: every IPv4 and IPv6 address through getifaddrs. It is a
// file of its own so that a program can link another variant in its place (the command-line
// tools list IPv4 by SIOCGIFCONF and add IPv6 only for the interfaces listed).
#include "util/net/pu_netif.h"

pu_bool pu_netif_get_list3(pu_netif_list_filter filter, void *argument, pu_netif_array *list) {
    if (!pu_netif_get_list_ifaddrs(list)) return false;
    return pu_netif_filter_from_last(filter, argument, list);
}
