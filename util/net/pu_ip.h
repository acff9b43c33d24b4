// pu_ip: the system's one representation of a socket address (IPv4 or IPv6 with its scope
// id, in the platform's sockaddr layout), parsing and formatting of numeric host texts,
// comparison, arrays of addresses, the process-wide cache of IPv6 link-local scope ids, and
// the fixed SSDP multicast addresses.
//
// Family codes of the getters: 1 IPv4, 2 IPv6, 0 anything else. Only numeric hosts are
// parsed by pu_ip_set; pu_ip_by_name is the one function that asks the resolver for names.
#pragma once

#include <sys/socket.h>

#include "util/pu_array.h"

#define PU_IP_FAMILY_OTHER 0
#define PU_IP_FAMILY_IPV4 1
#define PU_IP_FAMILY_IPV6 2

// Bytes of a host text from pu_ip_get, NUL included.
#define PU_IP_HOST_SIZE 46
// Bytes of the buffer of pu_hostname_get.
#define PU_HOSTNAME_SIZE 256

// A plain value: copy it with pu_ip_copy; it owns nothing.
typedef struct pu_ip {
    struct sockaddr_storage addr;  // 128 bytes: sockaddr_in or sockaddr_in6
    uint32_t addrlen;              // 16 for IPv4, 28 for IPv6, 0 when unset
} pu_ip;

// Elements are whole pu_ip records.
typedef pu_array pu_ip_array;

void pu_ip_init(pu_ip *ip);
// Numeric host text (IPv4, IPv6, IPv6 in brackets, "%scope" allowed) or NULL for the
// any-address, and a port. A name that is not numeric fails; ip is unchanged on failure.
pu_bool pu_ip_set(pu_ip *ip, const char *host, uint16_t port);
// From raw bytes (4 for IPv4, 16 for IPv6) or NULL (then only family and port are written).
pu_bool pu_ip_set2(pu_ip *ip, int family, const uint8_t *addr, uint16_t port);
pu_bool pu_ip_set3(pu_ip *ip, int family, const uint8_t *addr, uint16_t port, uint32_t scope_id);
// Stores the scope id when ip is IPv6; always true.
pu_bool pu_ip_set_scope_id(pu_ip *ip, uint32_t scope_id);
// Scope id of an IPv6 address; 0 for any other.
uint32_t pu_ip_get_scope_id(const pu_ip *ip);
// Numeric host text without any "%scope" suffix (PU_IP_HOST_SIZE bytes) and port; every
// out-parameter may be NULL.
pu_bool pu_ip_get(const pu_ip *ip, int *family, char *host, uint16_t *port);
// Raw address bytes (buffer of 16), their count, and the port in host order; every
// out-parameter may be NULL. Always true; for other families only the family is written.
pu_bool pu_ip_get2(const pu_ip *ip, int *family, uint8_t *addr, uint32_t *addrlen, uint16_t *port);
pu_bool pu_ip_get3(const pu_ip *ip, int *family, uint8_t *addr, uint32_t *addrlen, uint16_t *port,
                   uint32_t *scope_id);

pu_bool pu_ip_family_equal(const pu_ip *a, const pu_ip *b);
// Family, port and address; for IPv6 also the scope id (not the flow information).
pu_bool pu_ip_equal(const pu_ip *a, const pu_ip *b);
// Family and address only.
pu_bool pu_ip_addr_equal(const pu_ip *a, const pu_ip *b);
pu_bool pu_ip_is_any(const pu_ip *ip);
// Exactly 127.0.0.1 or ::1; other 127.x addresses are not loopback here.
pu_bool pu_ip_is_loopback(const pu_ip *ip);
// IPv6 in fe80::/10.
pu_bool pu_ip_is_link_local6(const pu_ip *ip);
void pu_ip_copy(pu_ip *dst, const pu_ip *src);
// Resolves host (names too; NULL gives the any-addresses) into array, in the resolver's
// order. An empty answer is success with an empty array.
pu_bool pu_ip_by_name(pu_ip_array *array, const char *host, uint16_t port);

const char *pu_ip_str_any4(void);       // "0.0.0.0"
const char *pu_ip_str_loopback4(void);  // "127.0.0.1"
const char *pu_ip_str_any6(void);       // "::"
const char *pu_ip_str_loopback6(void);  // "::1"
const uint8_t *pu_ip_addr_any4(void);   // 4 bytes
const uint8_t *pu_ip_addr_loopback4(void);
const uint8_t *pu_ip_addr_any6(void);  // 16 bytes
const uint8_t *pu_ip_addr_loopback6(void);

void pu_ip_array_init(pu_ip_array *array);
// Order by raw address bytes only (shorter first on equal prefixes); a pu_array_comparator.
int pu_ip_array_comparator_default(const void *a, const void *b, void *context);
// Index of the first element equal under the default comparator; the count when none.
uint32_t pu_ip_array_find(const pu_ip_array *array, const pu_ip *ip);
pu_ip *pu_ip_array_get_end(const pu_ip_array *array);

// Scope ids of IPv6 peers as first seen (other families are ignored). The cache is bounded:
// once full, the entry added longest ago is forgotten.
pu_bool pu_ip_cache_add(const pu_ip *ip);
// Copies the cached record of ip's address (with its scope id) to out; false when absent.
pu_bool pu_ip_cache_get(pu_ip *out, const pu_ip *ip);

// Host name into a buffer of PU_HOSTNAME_SIZE bytes.
pu_bool pu_hostname_get(char *buf);

const uint8_t *pu_ssdp_ip_addr4(void);   // 239.255.255.250
const uint8_t *pu_ssdp_ip_addr6(void);   // FF02::C
const char *pu_ssdp_ip_str4(void);       // "239.255.255.250"
const char *pu_ssdp_ip_port_str4(void);  // "239.255.255.250:1900"
const char *pu_ssdp_ip_str6(void);       // "[FF02::C]"
const char *pu_ssdp_ip_port_str6(void);  // "[FF02::C]:1900"
uint16_t pu_ssdp_port(void);             // 1900
