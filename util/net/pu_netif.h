// Network interfaces, the kernel's ARP table and multicast sockets.
//
// An interface list is a pu_array of pu_netif records, one per interface address (an
// interface with an IPv4 and an IPv6 address gives two records with the same name, index and
// MAC). Only loopback interfaces and interfaces that are up and broadcast or point-to-point
// capable with a readable hardware address are listed. The lists are snapshots; whoever
// needs changes lists again. Multicast sockets belong to the caller.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include "util/net/pu_socket.h"

#define PU_NETIF_NAME_SIZE 16
// Characters of a MAC address text from pu_netif_mac_fmt.
#define PU_NETIF_MAC_TEXT_LENGTH 17

typedef struct pu_netif {
    char name[PU_NETIF_NAME_SIZE];  // NUL-terminated
    uint8_t mac[6];                 // all zero for a loopback interface
    pu_ip addr;
    pu_ip netmask;    // zero when the system gives none
    uint32_t usable;  // set on every listed record
    uint32_t index;   // interface index of the name
    uint32_t loopback;
} pu_netif;

typedef pu_array pu_netif_array;

// Returns false to abort the listing; sets *skip to leave the record out.
typedef pu_bool (*pu_netif_list_filter)(const pu_netif *record, pu_bool *skip, void *argument);

typedef struct pu_arp_entry {
    pu_ip addr;
    uint8_t mac[6];
} pu_arp_entry;

typedef pu_array pu_arp_array;

void pu_netif_array_init(pu_netif_array *list);
void pu_arp_array_init(pu_arp_array *list);

// IPv4 and IPv6 addresses of every interface, then the filter over the records from last to
// first; a filter returning false fails the call. The daemon's build lists them through
// getifaddrs; the command-line tools link their own variant (IPv4 by SIOCGIFCONF, IPv6 only for
// interfaces that have an IPv4 entry).
pu_bool pu_netif_get_list3(pu_netif_list_filter filter, void *argument, pu_netif_array *list);
// Applies filter (when given) from the last entry to the first, removing the entries it skips;
// false when the filter aborts or a removal fails. Shared by the variants of the listing.
pu_bool pu_netif_filter_from_last(pu_netif_list_filter filter, void *argument,
                                  pu_netif_array *list);
// IPv4 addresses through the interface configuration query, with the registered filter.
pu_bool pu_netif_get_list(pu_netif_array *list);
// The same with the given filter (or none).
pu_bool pu_netif_get_list2(pu_netif_list_filter filter, void *argument, pu_netif_array *list);
pu_bool pu_netif_get_list_ifaddrs(pu_netif_array *list);
pu_bool pu_netif_get_list_ifconf(pu_netif_list_filter filter, void *argument, pu_netif_array *list);

// The process-wide filter of pu_netif_get_list. Not locked: register it before the threads
// that list interfaces start.
void pu_netif_set_netif_list_filter(pu_netif_list_filter filter, void *argument);
void pu_netif_remove_netif_list_filter(void);
pu_netif_list_filter pu_netif_get_netif_list_filter(void);
void *pu_netif_get_netif_list_filter_arg(void);

// Index of the first record whose numeric address text equals text; the count when none.
uint32_t pu_netif_array_find_ip(const pu_netif_array *list, const char *text);
pu_netif *pu_netif_array_get_end(const pu_netif_array *list);
// Whether ip lies in the record's network (same family; for IPv6 a scope id of 0 or the
// record's index; equal wherever the netmask has bits set).
pu_bool pu_netif_network_addr_include(const pu_netif *record, const pu_ip *ip);
// "00:1a:2b:3c:4d:5e" without NUL; returns 17. With a NULL buffer only the length.
size_t pu_netif_mac_fmt(char *buf, const uint8_t mac[6]);
// Six ":"-separated groups of hex digits (either case, each at least one digit, the value cut
// to a byte); returns the characters read, 0 when the text has another form.
size_t pu_netif_mac_scan(const char *text, uint8_t mac[6]);

// The IPv4 entries of "/proc/net/arp".
pu_bool pu_arp_get_list(pu_arp_array *list);
uint32_t pu_arp_array_find_ip(const pu_arp_array *list, const char *text);

// A UDP socket bound to the group's port with address reuse that has joined the group on the
// record's interface, with the outgoing multicast interface set to the record's address.
pu_bool pu_mcast_open(pu_socket *socket, const pu_ip *group, const pu_netif *record);
// One socket per record of the group's family; records without a socket are removed from the
// list, so that afterwards socket i belongs to record i.
pu_bool pu_mcast_open_multiple(pu_socket_array *sockets, const pu_ip *group, pu_netif_array *list);
pu_bool pu_mcast_close(pu_socket socket);
pu_bool pu_mcast_close_multiple(pu_socket_array *sockets);
pu_bool pu_mcast_join(pu_socket socket, const pu_ip *group, const pu_netif *record);
pu_bool pu_mcast_leave(pu_socket socket, const pu_ip *group, const pu_netif *record);
// Outgoing interface: IPv4 by ip's address, IPv6 by ip's scope id as interface index.
pu_bool pu_mcast_set_if(pu_socket socket, const pu_ip *ip);
// IPv4: the outgoing interface address with port 0. IPv6: the interface index as scope id of
// the any-address.
pu_bool pu_mcast_get_if(pu_socket socket, pu_ip *ip);
// The record's interface named in each multicast datagram the socket sends rather than set
// with the option: what a socket gets where the option is refused.
pu_bool pu_mcast_set_if_per_datagram(pu_socket socket, const pu_netif *record);
// For the sockets whose outgoing interface could only be remembered (the option refused with
// ENOPROTOOPT): sends a multicast datagram with the interface in a control message and stores
// sendmsg's result in *sent. False, sending nothing, for any other socket or destination.
pu_bool pu_mcast_send_chosen(pu_socket socket, const void *data, size_t length,
                             const struct sockaddr *to, socklen_t to_length, ssize_t *sent);
// Drops what was remembered for the socket; called when any socket closes.
void pu_mcast_forget_chosen(pu_socket socket);
// IPv4: multicast TTL (one byte); IPv6: hop limit. False for other family codes.
pu_bool pu_mcast_set_ttl(pu_socket socket, int family, int ttl);
