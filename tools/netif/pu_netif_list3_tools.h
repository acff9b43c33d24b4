// The command-line tools' variant of pu_netif_get_list3 (see util/net/pu_netif.h).
#pragma once

#include "util/net/pu_netif.h"

// Appends, for every IPv6 address of an interface that the list already holds, a copy of its
// first record with that address and netmask; on failure the list is emptied.
pu_bool pu_netif_get_list3_add_ipv6(pu_netif_array *list);
