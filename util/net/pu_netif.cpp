// Interface listing and the ARP table. Two listings exist: getifaddrs for IPv4 and IPv6
// (behind pu_netif_get_list3, whose variant the build chooses: pu_netif_list3.cpp for the
// daemon, the tools' own file for the command-line tools), and the SIOCGIFCONF query for IPv4
// (pu_netif_get_list and _list2).
// The configuration query is sized from struct ifreq itself (40 bytes on x86_64, 32 on the
// 32-bit box) and its buffer grows until the kernel's answer fits, so that a box with many
// addresses is listed whole. Flags, hardware addresses and netmasks are read through one
// process-wide IPv4 datagram socket, created once on first use (under a lock, since the
// stack's monitor and a UUID creation may ask at the same time) and closed at exit.
#include "util/net/pu_netif.h"

#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <mutex>

#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_stream.h"

namespace {

constexpr const char *k_tag = "pu_netif";

// The installed filter and its argument, set and read as a pair under their own lock.
std::mutex g_filter_lock;
pu_netif_list_filter g_filter = nullptr;
void *g_filter_arg = nullptr;

// Guards the socket number and the flag below. It is held only while they are read or changed, not
// during the ioctl calls made on the socket.
std::mutex g_query_lock;
int g_query_socket = -1;
// Survives a failed socket() call, so that the retry on the next use does not register the exit
// handler a second time.
bool g_query_cleanup_registered = false;

// Setting the number back to -1 makes a later query_socket open a new socket instead of handing
// out the closed descriptor.
void pu_netif_close_socket() {
    std::lock_guard<std::mutex> guard(g_query_lock);
    if (g_query_socket >= 0) close(g_query_socket);
    g_query_socket = -1;
}

// The shared query socket, or -1 when it cannot be created (tried again next time).
int query_socket() {
    // The lock spans both the test and the creation. Otherwise two first callers could each open a
    // socket and one of them would be lost.
    std::lock_guard<std::mutex> guard(g_query_lock);
    if (g_query_socket >= 0) return g_query_socket;
    // The handler is registered before the socket exists, so no socket is opened without its close
    // at exit being arranged. If atexit fails, the flag stays false and the next call tries again.
    if (!g_query_cleanup_registered) {
        if (atexit(pu_netif_close_socket) != 0) return -1;
        g_query_cleanup_registered = true;
    }
    g_query_socket = socket(AF_INET, SOCK_DGRAM, 0);
    return g_query_socket;
}

// Clearing the request first also supplies the terminating NUL: at most IFNAMSIZ - 1 characters
// are copied, so a longer name is cut and the last byte stays zero.
void set_name(ifreq *req, const char *name) {
    memset(req, 0, sizeof(*req));
    memcpy(req->ifr_name, name, strnlen(name, IFNAMSIZ - 1));
}

// ifr_flags is a signed short. Going through unsigned short keeps a set top bit from spreading
// into the upper half: 0x8043 stays 0x8043 instead of becoming 0xffff8043.
bool read_flags(int s, const char *name, unsigned *flags) {
    ifreq req;
    set_name(&req, name);
    if (ioctl(s, SIOCGIFFLAGS, &req) != 0) return false;
    *flags = static_cast<unsigned short>(req.ifr_flags);
    return true;
}

bool read_mac(int s, const char *name, uint8_t mac[6]) {
    ifreq req;
    set_name(&req, name);
    if (ioctl(s, SIOCGIFHWADDR, &req) != 0) return false;
    memcpy(mac, req.ifr_hwaddr.sa_data, 6);
    return true;
}

// Steps shared by both listings: name, index, MAC and the usable and loopback flags.
// False when the interface is not one that is listed.
bool start_record(int s, pu_netif *record, const char *name, unsigned flags) {
    // The zeroed record is what later steps rely on: it terminates the name, gives loopback its
    // zero MAC and leaves the netmask zero when none is copied in.
    memset(record, 0, sizeof(*record));
    memcpy(record->name, name, strnlen(name, PU_NETIF_NAME_SIZE - 1));
    record->index = if_nametoindex(name);
    // Loopback is decided before the tests below, so it is accepted without being up and without a
    // hardware address being asked for.
    if (flags & IFF_LOOPBACK) {
        record->usable = 1;
        record->loopback = 1;
        return true;
    }
    // IFF_UP is required together with at least one of the other two: up and point-to-point
    // passes, broadcast capable but down does not.
    if (!(flags & IFF_UP) || !(flags & (IFF_BROADCAST | IFF_POINTOPOINT))) return false;
    if (!read_mac(s, name, record->mac)) return false;
    record->usable = 1;
    return true;
}

// Copies an IPv4 or IPv6 socket address of which available bytes can be read.
void copy_sockaddr(pu_ip *ip, const sockaddr *sa, size_t available) {
    // Initialised first, so that another family, or an address longer than the readable bytes,
    // leaves ip in its initial state rather than half filled.
    pu_ip_init(ip);
    size_t length = sa->sa_family == AF_INET    ? sizeof(sockaddr_in)
                    : sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                : 0;
    // The bound matters for addresses held in an ifreq: its sockaddr has 16 bytes, enough for a
    // sockaddr_in, while copying a 28-byte sockaddr_in6 would read past it.
    if (length == 0 || length > available) return;
    memcpy(&ip->addr, sa, length);
    ip->addrlen = static_cast<uint32_t>(length);
}

// SIOCGIFCONF into a buffer that grows until the answer leaves room for one more entry
// (the kernel silently cuts a listing that does not fit).
bool query_ifconf(int s, pu_array *buffer) {
    // With 40-byte entries the first buffer has 640 bytes. An answer of 15 entries (600 + 40 <=
    // 640) is accepted; one of 16 fills the buffer, which cannot be told from a cut listing, so
    // the query is repeated with 1280.
    uint32_t size = 16 * sizeof(ifreq);
    for (int attempt = 0; attempt < 16; ++attempt) {
        pu_array_truncate(buffer);
        void *data = pu_array_allocate(buffer, size);
        if (data == nullptr) return false;
        ifconf conf;
        memset(&conf, 0, sizeof(conf));
        conf.ifc_len = static_cast<int>(size);
        conf.ifc_buf = static_cast<char *>(data);
        if (ioctl(s, SIOCGIFCONF, &conf) != 0) return false;
        if (conf.ifc_len >= 0 && static_cast<uint32_t>(conf.ifc_len) + sizeof(ifreq) <= size) {
            // The kernel wrote straight into the array's storage, so the length has to be set by
            // hand. The caller's element size of 1 makes it a count of bytes.
            buffer->used = static_cast<uint32_t>(conf.ifc_len);
            return true;
        }
        size *= 2;
    }
    return false;
}

}  // namespace

// Sets the element size that appending and indexing depend on. The listing functions only truncate
// the list, so it must be initialised before it is first passed to them.
void pu_netif_array_init(pu_netif_array *list) {
    pu_array_init(list, sizeof(pu_netif));
}
void pu_arp_array_init(pu_arp_array *list) {
    pu_array_init(list, sizeof(pu_arp_entry));
}

// No filter is applied here. On failure the list may already hold records, so the result has to be
// checked before the list is used.
pu_bool pu_netif_get_list_ifaddrs(pu_netif_array *list) {
    pu_array_truncate(list);
    int s = query_socket();
    if (s < 0) return false;
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) {
        pu_log_wv(k_tag, "cannot read the network interfaces: %s", strerror(errno));
        return false;
    }
    bool ok = true;
    for (const ifaddrs *a = all; a != nullptr && ok; a = a->ifa_next) {
        // getifaddrs reports an interface without an address with a null pointer, so this test
        // must come before the family is read.
        if (a->ifa_addr == nullptr) continue;
        if (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6) continue;
        pu_netif record;
        if (!start_record(s, &record, a->ifa_name, a->ifa_flags)) continue;
        copy_sockaddr(&record.addr, a->ifa_addr, sizeof(sockaddr_in6));
        if (a->ifa_netmask != nullptr)
            copy_sockaddr(&record.netmask, a->ifa_netmask, sizeof(sockaddr_in6));
        // A failed append ends the loop through ok rather than by returning, so that freeifaddrs
        // still runs.
        ok = pu_array_catn(list, &record, 1);
    }
    freeifaddrs(all);
    return ok;
}

pu_bool pu_netif_filter_from_last(pu_netif_list_filter filter, void *argument,
                                  pu_netif_array *list) {
    if (filter == nullptr) return true;
    // Walking from the end keeps removal simple: taking out entry i leaves the lower positions,
    // which are still to be visited, untouched. With three records the filter sees 2, 1, 0 even if
    // 1 is removed. Entries removed before an abort stay removed.
    for (uint32_t i = pu_array_count(list); i-- > 0;) {
        const pu_netif *record = static_cast<const pu_netif *>(pu_array_get_pos(list, i));
        pu_bool skip = false;
        if (!filter(record, &skip, argument)) return false;
        if (skip && !pu_array_remove(list, i)) return false;
    }
    return true;
}

// The kernel's answer gives only names and addresses; flags, MAC and netmask are then asked for by
// name. An interface for which one of these queries fails, for instance because it has just gone,
// is left out without failing the listing.
pu_bool pu_netif_get_list_ifconf(pu_netif_list_filter filter, void *argument,
                                 pu_netif_array *list) {
    pu_array_truncate(list);
    int s = query_socket();
    if (s < 0) return false;
    pu_array buffer;
    pu_array_init(&buffer, 1);
    if (!query_ifconf(s, &buffer)) {
        pu_array_free(&buffer);
        return false;
    }
    bool ok = true;
    uint32_t count = pu_array_bytes(&buffer) / sizeof(ifreq);
    for (uint32_t i = 0; i < count && ok; ++i) {
        ifreq entry;
        // The buffer is an array of bytes, so each entry is copied into a real ifreq before its
        // fields are read.
        memcpy(&entry, static_cast<const uint8_t *>(buffer.data) + i * sizeof(ifreq),
               sizeof(entry));
        if (entry.ifr_addr.sa_family != AF_INET) continue;
        char name[IFNAMSIZ];
        memcpy(name, entry.ifr_name, IFNAMSIZ);
        // Forces a terminator, since the name is used as a C string from here on.
        name[IFNAMSIZ - 1] = '\0';
        unsigned flags;
        if (!read_flags(s, name, &flags)) continue;
        pu_netif record;
        if (!start_record(s, &record, name, flags)) continue;
        copy_sockaddr(&record.addr, &entry.ifr_addr, sizeof(entry.ifr_addr));
        ifreq mask;
        set_name(&mask, name);
        if (ioctl(s, SIOCGIFNETMASK, &mask) != 0) continue;
        copy_sockaddr(&record.netmask, &mask.ifr_netmask, sizeof(mask.ifr_netmask));
        // The filter runs once the netmask is in place, so it sees the complete record, and in the
        // kernel's order, unlike pu_netif_filter_from_last. An abort leaves through the end of the
        // function so that the buffer is freed; records appended earlier remain in the list.
        if (filter != nullptr) {
            pu_bool skip = false;
            if (!filter(&record, &skip, argument)) {
                ok = false;
                break;
            }
            if (skip) continue;
        }
        ok = pu_array_catn(list, &record, 1);
    }
    pu_array_free(&buffer);
    return ok;
}

pu_bool pu_netif_get_list(pu_netif_array *list) {
    pu_netif_list_filter filter = nullptr;
    void *argument = nullptr;
    {
        // The pair is copied and the lock released before listing, so the filter may itself call
        // the functions that take this lock. A listing under way keeps using its copy, so the
        // argument must stay valid until it ends, even after the filter is replaced.
        std::lock_guard<std::mutex> guard(g_filter_lock);
        filter = g_filter;
        argument = g_filter_arg;
    }
    return pu_netif_get_list_ifconf(filter, argument, list);
}

pu_bool pu_netif_get_list2(pu_netif_list_filter filter, void *argument, pu_netif_array *list) {
    return pu_netif_get_list_ifconf(filter, argument, list);
}

void pu_netif_set_netif_list_filter(pu_netif_list_filter filter, void *argument) {
    std::lock_guard<std::mutex> guard(g_filter_lock);
    g_filter = filter;
    g_filter_arg = argument;
}

void pu_netif_remove_netif_list_filter(void) {
    pu_netif_set_netif_list_filter(nullptr, nullptr);
}

pu_netif_list_filter pu_netif_get_netif_list_filter(void) {
    std::lock_guard<std::mutex> guard(g_filter_lock);
    return g_filter;
}
void *pu_netif_get_netif_list_filter_arg(void) {
    std::lock_guard<std::mutex> guard(g_filter_lock);
    return g_filter_arg;
}

// Compares text, not address bytes: text must be spelled exactly as pu_ip_get writes the address.
// Callers must compare the result with the count before using it as an index.
uint32_t pu_netif_array_find_ip(const pu_netif_array *list, const char *text) {
    uint32_t count = pu_array_count(list);
    for (uint32_t i = 0; i < count; ++i) {
        const pu_netif *record = static_cast<const pu_netif *>(pu_array_get_pos(list, i));
        char host[PU_IP_HOST_SIZE];
        if (pu_ip_get(&record->addr, nullptr, host, nullptr) && strcmp(host, text) == 0) return i;
    }
    return count;
}

pu_netif *pu_netif_array_get_end(const pu_netif_array *list) {
    return static_cast<pu_netif *>(pu_array_get_end(list));
}

pu_bool pu_netif_network_addr_include(const pu_netif *record, const pu_ip *ip) {
    if (!pu_ip_family_equal(&record->addr, ip)) return false;
    int family;
    uint8_t addr[16];
    uint32_t length = 0;
    pu_ip_get2(ip, &family, addr, &length, nullptr);
    // A scope id ties an IPv6 address to one interface, so the same prefix on another interface
    // does not match. Scope 0 names no interface and leaves the decision to the netmask.
    if (family == PU_IP_FAMILY_IPV6) {
        uint32_t scope = pu_ip_get_scope_id(ip);
        if (scope != 0 && scope != record->index) return false;
    }
    // A record without an address has nothing to compare with and accepts the ip.
    if (record->addr.addrlen == 0) return true;
    uint8_t own[16];
    uint8_t mask[16] = {0};
    uint32_t own_length = 0;
    uint32_t mask_length = 0;
    pu_ip_get2(&record->addr, nullptr, own, &own_length, nullptr);
    pu_ip_get2(&record->netmask, nullptr, mask, &mask_length, nullptr);
    // A netmask whose length differs from the address's counts as all zero, so no bit is compared
    // and the ip is accepted.
    if (mask_length != own_length) memset(mask, 0, sizeof(mask));
    for (uint32_t i = 0; i < length && i < own_length; ++i)
        if ((own[i] ^ addr[i]) & mask[i]) return false;
    return true;
}

// Six pairs of digits and five colons make the 17 characters. A caller that needs a C string must
// provide room for the NUL and add it.
size_t pu_netif_mac_fmt(char *buf, const uint8_t mac[6]) {
    if (buf == nullptr) return PU_NETIF_MAC_TEXT_LENGTH;
    static const char digits[] = "0123456789abcdef";
    size_t n = 0;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) buf[n++] = ':';
        buf[n++] = digits[mac[i] >> 4];
        buf[n++] = digits[mac[i] & 15];
    }
    return n;
}

// Groups are collected in out, so mac is unchanged when the text is refused. What follows the
// sixth group is not examined; a caller that wants the whole text to match compares the returned
// length, as parse_arp_line does.
size_t pu_netif_mac_scan(const char *text, uint8_t mac[6]) {
    uint8_t out[6];
    size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (text[pos] != ':') return 0;
            ++pos;
        }
        unsigned value = 0;
        size_t digits = 0;
        for (;; ++digits, ++pos) {
            char c = text[pos];
            unsigned d;
            if (c >= '0' && c <= '9')
                d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<unsigned>(c - 'A' + 10);
            else
                break;
            // Only the last two digits of a group survive the mask: "1ab" goes 0x01, 0x1a, 0x1ab
            // and ends as 0xab.
            value = (value << 4 | d) & 0xff;
        }
        // An empty group is refused, so "00::1" fails at its second group.
        if (digits == 0) return 0;
        out[i] = static_cast<uint8_t>(value);
    }
    memcpy(mac, out, 6);
    return pos;
}

namespace {

// One line of the ARP table: "IP address  HW type  Flags  HW address  Mask  Device".
bool parse_arp_line(const char *line, pu_arp_entry *entry) {
    memset(entry, 0, sizeof(*entry));
    const char *p = line + pu_str_skip_space(line);
    size_t length = pu_str_skip_word(p);
    char address[PU_IP_HOST_SIZE];
    // Equality is refused too, because the terminator needs the last byte of address.
    if (length == 0 || length >= sizeof(address)) return false;
    memcpy(address, p, length);
    address[length] = '\0';
    if (!pu_ip_set(&entry->addr, address, 0)) return false;
    p += length;
    // Steps over the hardware type and flags columns. They must be present but are not
    // interpreted, so an entry is listed whatever its flags say.
    for (int skip = 0; skip < 2; ++skip) {
        p += pu_str_skip_space(p);
        length = pu_str_skip_word(p);
        if (length == 0) return false;
        p += length;
    }
    p += pu_str_skip_space(p);
    length = pu_str_skip_word(p);
    // The MAC must fill its whole column: 17 characters scanned from a word of 18 fail the line.
    // The mask and device columns are not looked at.
    return length > 0 && pu_netif_mac_scan(p, entry->mac) == length;
}

}  // namespace

pu_bool pu_arp_get_list(pu_arp_array *list) {
    pu_array_truncate(list);
    int fd;
    if (!pu_file_open_read(&fd, "/proc/net/arp")) return false;
    uint8_t memory[256];
    pu_file_input_buffer in;
    pu_file_input_buffer_init(&in, memory, sizeof(memory), fd);
    char line[257];
    // Reads the heading line, which the loop then overwrites unparsed. If even that cannot be
    // read, the call fails.
    bool ok = pu_input_buffer_read_line(&in.input, line, sizeof(line));
    // A failed read or an empty line ends the table normally. A line that does not parse fails the
    // whole call, though the entries before it stay in the list.
    while (ok && pu_input_buffer_read_line(&in.input, line, sizeof(line)) && line[0] != '\0') {
        pu_arp_entry entry;
        ok = parse_arp_line(line, &entry) && pu_array_catn(list, &entry, 1);
    }
    pu_file_close(fd);
    return ok;
}

// Follows the same convention as pu_netif_array_find_ip: an exact text match, and the count when
// there is none.
uint32_t pu_arp_array_find_ip(const pu_arp_array *list, const char *text) {
    uint32_t count = pu_array_count(list);
    for (uint32_t i = 0; i < count; ++i) {
        const pu_arp_entry *e = static_cast<const pu_arp_entry *>(pu_array_get_pos(list, i));
        char host[PU_IP_HOST_SIZE];
        if (pu_ip_get(&e->addr, nullptr, host, nullptr) && strcmp(host, text) == 0) return i;
    }
    return count;
}
