// Socket addresses. pu_ip keeps the platform's sockaddr bytes so that it can be handed to
// the socket calls as it is; every accessor switches on the stored family. The IPv6 scope
// cache lets a link-local peer that reached us once (TCP accept or an SSDP datagram) be
// connected to later from a URL, which carries no interface; it is bounded so that a
// sender of spoofed link-local sources cannot grow it without limit.
#include "util/net/pu_ip.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "util/pu_log.h"
#include "util/pu_mutex.h"

namespace {

// Moves addresses between text, raw bytes and sockaddr storage, and remembers IPv6 peers for later
// lookups. Text goes through resolve and take_addrinfo, while raw bytes are written straight into
// the storage through the v4 and v6 casts. Comparisons of the address alone read it back through
// raw_addr, whose byte count also tells the family. The cache is built by cache_get under one
// mutex and then used under its own lock; its two arrays must change together. The pu_ip_set2
// family writes only some fields, so a fresh record needs pu_ip_init first.
constexpr const char *k_tag = "pu_ip_os";

constexpr uint8_t k_any4[4] = {0, 0, 0, 0};
constexpr uint8_t k_loopback4[4] = {127, 0, 0, 1};
constexpr uint8_t k_any6[16] = {0};
constexpr uint8_t k_loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t k_ssdp4[4] = {0xEF, 0xFF, 0xFF, 0xFA};
constexpr uint8_t k_ssdp6[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0C};

// Most IPv6 peers the cache remembers at once.
constexpr uint32_t k_cache_limit = 256;

// Maps the platform's AF_ values to the codes the getters return. A record cleared by pu_ip_init
// has family 0 (AF_UNSPEC) and therefore counts as PU_IP_FAMILY_OTHER.
int family_code(const pu_ip *ip) {
    switch (ip->addr.ss_family) {
        case AF_INET:
            return PU_IP_FAMILY_IPV4;
        case AF_INET6:
            return PU_IP_FAMILY_IPV6;
        default:
            return PU_IP_FAMILY_OTHER;
    }
}

// These casts do not check the family: a reader tests it first, and pu_ip_set2 uses them to write
// it. Ports and IPv4 addresses seen through them are in network byte order.
const sockaddr_in *v4(const pu_ip *ip) {
    return reinterpret_cast<const sockaddr_in *>(&ip->addr);
}
const sockaddr_in6 *v6(const pu_ip *ip) {
    return reinterpret_cast<const sockaddr_in6 *>(&ip->addr);
}
sockaddr_in *v4(pu_ip *ip) {
    return reinterpret_cast<sockaddr_in *>(&ip->addr);
}
sockaddr_in6 *v6(pu_ip *ip) {
    return reinterpret_cast<sockaddr_in6 *>(&ip->addr);
}

// Raw address bytes and their count (0 for other families).
uint32_t raw_addr(const pu_ip *ip, const uint8_t **bytes) {
    // The returned pointer leads into ip itself, so it is good only while ip exists and keeps its
    // contents.
    switch (family_code(ip)) {
        case PU_IP_FAMILY_IPV4:
            *bytes = reinterpret_cast<const uint8_t *>(&v4(ip)->sin_addr);
            return 4;
        case PU_IP_FAMILY_IPV6:
            *bytes = v6(ip)->sin6_addr.s6_addr;
            return 16;
        default:
            *bytes = nullptr;
            return 0;
    }
}

// Ports and scope ids play no part here, and an address of another family matches nothing.
bool addr_is(const pu_ip *ip, const uint8_t *v4bytes, const uint8_t *v6bytes) {
    const uint8_t *bytes;
    uint32_t n = raw_addr(ip, &bytes);
    if (n == 4) return memcmp(bytes, v4bytes, 4) == 0;
    if (n == 16) return memcmp(bytes, v6bytes, 16) == 0;
    return false;
}

// Copies one resolver result into ip; false when it does not fit the storage.
bool take_addrinfo(pu_ip *ip, const addrinfo *ai) {
    if (ai->ai_addrlen > sizeof(ip->addr)) {
        pu_log_e(k_tag, "pu_ip_set: addrlen is too big.");
        return false;
    }
    // Clearing first leaves no stale bytes behind a short address: an IPv4 result fills 16 of the
    // 128 bytes and the other 112 stay zero.
    pu_ip_init(ip);
    memcpy(&ip->addr, ai->ai_addr, ai->ai_addrlen);
    ip->addrlen = static_cast<uint32_t>(ai->ai_addrlen);
    return true;
}

// Shared by the numeric and the name lookup, which differ only in flags. On 0 the caller owns the
// result list and must release it with freeaddrinfo.
int resolve(const char *host, uint16_t port, int flags, addrinfo **result) {
    // The longest port text, "65535", takes six bytes with its NUL.
    char service[8];
    snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // Either family may come back. Fixing the type and protocol to TCP keeps the resolver from
    // listing each address once per socket type; the addresses serve for UDP just as well.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // Without AI_PASSIVE a null host would give the loopback address instead of the any-address.
    hints.ai_flags = flags | (host == nullptr ? AI_PASSIVE : 0);
    return getaddrinfo(host, service, &hints, result);
}

// Both arrays hold the same IPv6 records, at most k_cache_limit of them, and are touched under
// lock. Sorted order makes the lookup a search by address, while insertion order tells which
// record to drop next.
struct ip_cache {
    pu_mutex lock;
    pu_ip_array sorted;  // by pu_ip_array_comparator_default
    pu_ip_array order;   // the same records in the order they were added
};

// The creation mutex guards this pointer only; the contents have their own lock inside the struct.
ip_cache *g_cache = nullptr;
std::mutex g_cache_create_lock;

// Runs at exit. The arrays and the lock go before the memory that contains them, and a null
// pointer means there is nothing to release.
void cache_release() {
    std::lock_guard<std::mutex> guard(g_cache_create_lock);
    if (g_cache == nullptr) return;
    pu_array_free(&g_cache->sorted);
    pu_array_free(&g_cache->order);
    pu_mutex_free(&g_cache->lock);
    pu_alloc_free(g_cache);
    g_cache = nullptr;
}

// The cache, created on first use (once, also when several threads ask at the same time).
ip_cache *cache_get() {
    std::lock_guard<std::mutex> guard(g_cache_create_lock);
    if (g_cache != nullptr) return g_cache;
    // Kept apart from g_cache so that a failed allocation after registration does not register the
    // handler again on the next call.
    static bool cleanup_registered = false;
    if (!cleanup_registered) {
        if (atexit(cache_release) != 0) return nullptr;
        cleanup_registered = true;
    }
    ip_cache *c = static_cast<ip_cache *>(pu_alloc_zero(sizeof(ip_cache)));
    if (c == nullptr) return nullptr;
    if (!pu_mutex_create(&c->lock)) {
        pu_alloc_free(c);
        return nullptr;
    }
    pu_ip_array_init(&c->sorted);
    pu_ip_array_init(&c->order);
    // Set last, so that any failed step above leaves the pointer null and the next call tries
    // again.
    g_cache = c;
    return c;
}

}  // namespace

void pu_ip_init(pu_ip *ip) {
    memset(ip, 0, sizeof(*ip));
}

pu_bool pu_ip_set(pu_ip *ip, const char *host, uint16_t port) {
    // "[::1]" and "[::1]:80"-style hosts: use what stands between "[" and the last "]".
    char inner[256];
    const char *lookup = host;
    if (host != nullptr && host[0] == '[') {
        const char *close = strrchr(host, ']');
        size_t index = close != nullptr ? static_cast<size_t>(close - host) : 0;
        // index - 1 is the length of the inner text: "[::1]:80" has its "]" at 4, so the 3 bytes
        // "::1" are copied and ":80" is dropped, the port coming from the argument. "[]" and "[x]"
        // (index 1 and 2) are passed on as they are, since the shortest IPv6 text, "::", already
        // gives 3.
        if (index > 2) {
            // An inner text of 255 bytes still fits with its NUL; 256 is refused.
            if (index - 1 >= sizeof(inner)) return false;
            memcpy(inner, host + 1, index - 1);
            inner[index - 1] = '\0';
            lookup = inner;
        }
    }
    addrinfo *result = nullptr;
    // AI_NUMERICHOST keeps this call from ever asking a name server, so a host name fails at once
    // instead of blocking.
    int rc = resolve(lookup, port, AI_NUMERICHOST | AI_NUMERICSERV, &result);
    if (rc != 0) {
        pu_log_ev(k_tag, "pu_ip_set: %s (addr=%s, port=%d)", gai_strerror(rc),
                  host != nullptr ? host : "", static_cast<int>(port));
        return false;
    }
    // Copied through a scratch record so that ip stays as it was on failure.
    pu_ip parsed;
    // Only the first result is used. For a null host the resolver's order therefore decides
    // whether the IPv4 or the IPv6 any-address is taken.
    bool ok = result != nullptr && take_addrinfo(&parsed, result);
    if (ok) pu_ip_copy(ip, &parsed);
    freeaddrinfo(result);
    return ok;
}

// The scope id and flow information keep their old values even when an address is given, and
// without an address addrlen does too.
pu_bool pu_ip_set2(pu_ip *ip, int family, const uint8_t *addr, uint16_t port) {
    if (family == PU_IP_FAMILY_IPV6) {
        sockaddr_in6 *s = v6(ip);
        s->sin6_family = AF_INET6;
        s->sin6_port = htons(port);
        if (addr != nullptr) {
            memcpy(s->sin6_addr.s6_addr, addr, 16);
            ip->addrlen = sizeof(sockaddr_in6);
        }
        return true;
    }
    if (family == PU_IP_FAMILY_IPV4) {
        sockaddr_in *s = v4(ip);
        s->sin_family = AF_INET;
        s->sin_port = htons(port);
        if (addr != nullptr) {
            memcpy(&s->sin_addr, addr, 4);
            ip->addrlen = sizeof(sockaddr_in);
        }
        return true;
    }
    pu_log_e(k_tag, "pu_ip_set2: unknown family.");
    return false;
}

pu_bool pu_ip_set3(pu_ip *ip, int family, const uint8_t *addr, uint16_t port, uint32_t scope_id) {
    // The family has to be stored first, because pu_ip_set_scope_id looks at it; for IPv4 the
    // scope id is ignored.
    if (!pu_ip_set2(ip, family, addr, port)) return false;
    return pu_ip_set_scope_id(ip, scope_id);
}

pu_bool pu_ip_set_scope_id(pu_ip *ip, uint32_t scope_id) {
    if (family_code(ip) == PU_IP_FAMILY_IPV6) v6(ip)->sin6_scope_id = scope_id;
    return true;
}

uint32_t pu_ip_get_scope_id(const pu_ip *ip) {
    return family_code(ip) == PU_IP_FAMILY_IPV6 ? v6(ip)->sin6_scope_id : 0;
}

pu_bool pu_ip_get(const pu_ip *ip, int *family, char *host, uint16_t *port) {
    // Written before anything can fail, so the family is known even when the call returns false.
    // Host and port are written only after every check has passed.
    if (family != nullptr) *family = family_code(ip);
    if (host == nullptr && port == nullptr) return true;
    // The lookup may append "%interface" to a link-local address, which can be longer than
    // the caller's buffer; it is formatted into room for any name and cut afterwards.
    char text[NI_MAXHOST];
    char service[NI_MAXSERV];
    // The clamp keeps getnameinfo from reading past the storage. An unset record has length 0,
    // which getnameinfo refuses.
    socklen_t len = ip->addrlen <= sizeof(ip->addr) ? ip->addrlen : sizeof(ip->addr);
    int rc = getnameinfo(reinterpret_cast<const sockaddr *>(&ip->addr), len, text, sizeof(text),
                         service, sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) {
        pu_log_ev(k_tag, "pu_ip_get: %s", gai_strerror(rc));
        return false;
    }
    char *end = nullptr;
    unsigned long value = strtoul(service, &end, 10);
    if (end == service || *end != '\0' || value > 65535) return false;
    // "fe80::1%eth0" becomes "fe80::1"; the scope is available from pu_ip_get_scope_id instead.
    if (family_code(ip) == PU_IP_FAMILY_IPV6) {
        char *percent = strchr(text, '%');
        if (percent != nullptr) *percent = '\0';
    }
    // At most 45 characters pass, which with the NUL is what the caller's buffer holds, so the
    // strcpy below cannot overrun it.
    if (strlen(text) >= PU_IP_HOST_SIZE) return false;
    if (host != nullptr) strcpy(host, text);
    if (port != nullptr) *port = static_cast<uint16_t>(value);
    return true;
}

pu_bool pu_ip_get2(const pu_ip *ip, int *family, uint8_t *addr, uint32_t *addrlen, uint16_t *port) {
    int code = family_code(ip);
    if (family != nullptr) *family = code;
    const uint8_t *bytes;
    uint32_t n = raw_addr(ip, &bytes);
    if (n == 0) return true;
    if (addr != nullptr) memcpy(addr, bytes, n);
    if (addrlen != nullptr) *addrlen = n;
    if (port != nullptr)
        *port = ntohs(code == PU_IP_FAMILY_IPV4 ? v4(ip)->sin_port : v6(ip)->sin6_port);
    return true;
}

pu_bool pu_ip_get3(const pu_ip *ip, int *family, uint8_t *addr, uint32_t *addrlen, uint16_t *port,
                   uint32_t *scope_id) {
    pu_ip_get2(ip, family, addr, addrlen, port);
    // Unlike the other out-parameters, the scope id is written for every family, as 0 when the
    // address is not IPv6.
    if (scope_id != nullptr) *scope_id = pu_ip_get_scope_id(ip);
    return true;
}

pu_bool pu_ip_family_equal(const pu_ip *a, const pu_ip *b) {
    return family_code(a) == family_code(b);
}

// Compares field by field, because a memcmp of the storage would also see padding and the IPv6
// flow information.
pu_bool pu_ip_equal(const pu_ip *a, const pu_ip *b) {
    int family = family_code(a);
    if (family != family_code(b)) return false;
    if (family == PU_IP_FAMILY_IPV4)
        return v4(a)->sin_port == v4(b)->sin_port &&
               v4(a)->sin_addr.s_addr == v4(b)->sin_addr.s_addr;
    if (family == PU_IP_FAMILY_IPV6)
        return v6(a)->sin6_port == v6(b)->sin6_port &&
               memcmp(v6(a)->sin6_addr.s6_addr, v6(b)->sin6_addr.s6_addr, 16) == 0 &&
               v6(a)->sin6_scope_id == v6(b)->sin6_scope_id;
    // Two records of other families count as equal whatever their bytes are; pu_ip_addr_equal does
    // the same through its zero byte count.
    return true;
}

pu_bool pu_ip_addr_equal(const pu_ip *a, const pu_ip *b) {
    if (family_code(a) != family_code(b)) return false;
    const uint8_t *x;
    const uint8_t *y;
    uint32_t n = raw_addr(a, &x);
    raw_addr(b, &y);
    return n == 0 || memcmp(x, y, n) == 0;
}

pu_bool pu_ip_is_any(const pu_ip *ip) {
    return addr_is(ip, k_any4, k_any6);
}
pu_bool pu_ip_is_loopback(const pu_ip *ip) {
    return addr_is(ip, k_loopback4, k_loopback6);
}

pu_bool pu_ip_is_link_local6(const pu_ip *ip) {
    if (family_code(ip) != PU_IP_FAMILY_IPV6) return false;
    const uint8_t *b = v6(ip)->sin6_addr.s6_addr;
    // The prefix is 10 bits long, so only the top two bits of the second byte count: 0xBF masks to
    // 0x80 and matches, 0xC0 does not.
    return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

void pu_ip_copy(pu_ip *dst, const pu_ip *src) {
    // memcpy must not be given overlapping memory, so copying a record onto itself is skipped.
    if (dst != src) memcpy(dst, src, sizeof(*dst));
}

pu_bool pu_ip_by_name(pu_ip_array *array, const char *host, uint16_t port) {
    // The old contents go even when the lookup then fails. The array must have been set up by
    // pu_ip_array_init.
    pu_array_truncate(array);
    addrinfo *result = nullptr;
    int rc = resolve(host, port, AI_NUMERICSERV, &result);
    if (rc != 0) return false;
    bool ok = true;
    for (const addrinfo *ai = result; ai != nullptr && ok; ai = ai->ai_next) {
        pu_ip ip;
        // The first record that does not fit or cannot be appended ends the loop and makes the
        // whole call fail.
        ok = take_addrinfo(&ip, ai) && pu_array_catn(array, &ip, 1);
    }
    freeaddrinfo(result);
    return ok;
}

const char *pu_ip_str_any4(void) {
    return "0.0.0.0";
}
const char *pu_ip_str_loopback4(void) {
    return "127.0.0.1";
}
const char *pu_ip_str_any6(void) {
    return "::";
}
const char *pu_ip_str_loopback6(void) {
    return "::1";
}
const uint8_t *pu_ip_addr_any4(void) {
    return k_any4;
}
const uint8_t *pu_ip_addr_loopback4(void) {
    return k_loopback4;
}
const uint8_t *pu_ip_addr_any6(void) {
    return k_any6;
}
const uint8_t *pu_ip_addr_loopback6(void) {
    return k_loopback6;
}

void pu_ip_array_init(pu_ip_array *array) {
    pu_array_init(array, sizeof(pu_ip));
}

// Port and scope id are left out on purpose: the cache finds a peer by address alone and reads the
// scope id from the hit.
int pu_ip_array_comparator_default(const void *a, const void *b, void *) {
    const uint8_t *x;
    const uint8_t *y;
    uint32_t nx = raw_addr(static_cast<const pu_ip *>(a), &x);
    uint32_t ny = raw_addr(static_cast<const pu_ip *>(b), &y);
    // A record of another family matches nothing, not even itself. A sorted array must therefore
    // hold only IPv4 and IPv6 records.
    if (nx == 0 || ny == 0) return 1;
    int d = memcmp(x, y, nx < ny ? nx : ny);
    if (d != 0) return d;
    return static_cast<int>(nx) - static_cast<int>(ny);
}

uint32_t pu_ip_array_find(const pu_ip_array *array, const pu_ip *ip) {
    return pu_array_find2(array, ip, pu_ip_array_comparator_default, nullptr);
}

pu_ip *pu_ip_array_get_end(const pu_ip_array *array) {
    return static_cast<pu_ip *>(pu_array_get_end(array));
}

pu_bool pu_ip_cache_add(const pu_ip *ip) {
    ip_cache *c = cache_get();
    if (c == nullptr) return false;
    if (family_code(ip) != PU_IP_FAMILY_IPV6) return true;
    pu_mutex_guard guard(&c->lock);
    bool found = false;
    uint32_t pos =
        pu_array_search_position(&c->sorted, ip, pu_ip_array_comparator_default, nullptr, &found);
    // The first record stays, with its scope id and its age; seeing a peer again does not protect
    // it from being dropped.
    if (found) return true;
    if (pu_array_count(&c->order) >= k_cache_limit) {
        const pu_ip *oldest = static_cast<const pu_ip *>(pu_array_get_pos(&c->order, 0));
        uint32_t at =
            pu_array_find_in_sort(&c->sorted, oldest, pu_ip_array_comparator_default, nullptr);
        if (at < pu_array_count(&c->sorted)) {
            pu_array_remove(&c->sorted, at);
            // pos was found before the removal, so it moves down when the gap lies below it: with
            // pos 100 and the oldest at 40, the new record belongs at 99.
            if (at < pos) --pos;
        }
        // Removed only now, because oldest was read from this array and was needed for the search
        // in the sorted one.
        pu_array_remove(&c->order, 0);
    }
    if (!pu_array_catn(&c->order, ip, 1)) {
        // A failed array refuses every later change; start again empty.
        pu_array_free(&c->order);
        pu_array_free(&c->sorted);
        return false;
    }
    // Inserting at pos keeps the array sorted, which the searches depend on. On failure both
    // arrays are emptied, since order already has the record.
    if (!pu_array_insertn(&c->sorted, ip, 1, pos)) {
        pu_array_free(&c->order);
        pu_array_free(&c->sorted);
        return false;
    }
    return true;
}

pu_bool pu_ip_cache_get(pu_ip *out, const pu_ip *ip) {
    ip_cache *c = cache_get();
    if (c == nullptr) return false;
    pu_mutex_guard guard(&c->lock);
    // An IPv4 address finds nothing here, as its length differs from that of the stored IPv6
    // records.
    uint32_t at = pu_array_find_in_sort(&c->sorted, ip, pu_ip_array_comparator_default, nullptr);
    const pu_ip *hit = static_cast<const pu_ip *>(pu_array_get_pos(&c->sorted, at));
    if (hit == nullptr) return false;
    // Copied while the lock is held, since another thread could remove the record afterwards. The
    // whole record is copied, so out gets the port stored with it, not the port of ip.
    pu_ip_copy(out, hit);
    return true;
}

pu_bool pu_hostname_get(char *buf) {
    if (gethostname(buf, PU_HOSTNAME_SIZE) != 0) return false;
    // gethostname need not terminate a name it had to cut.
    buf[PU_HOSTNAME_SIZE - 1] = '\0';
    return true;
}

const uint8_t *pu_ssdp_ip_addr4(void) {
    return k_ssdp4;
}
const uint8_t *pu_ssdp_ip_addr6(void) {
    return k_ssdp6;
}
const char *pu_ssdp_ip_str4(void) {
    return "239.255.255.250";
}
const char *pu_ssdp_ip_port_str4(void) {
    return "239.255.255.250:1900";
}
// Bracketed as in a URL; pu_ip_set takes the brackets off again.
const char *pu_ssdp_ip_str6(void) {
    return "[FF02::C]";
}
const char *pu_ssdp_ip_port_str6(void) {
    return "[FF02::C]:1900";
}
// In host order, as pu_ip_set2 expects it.
uint16_t pu_ssdp_port(void) {
    return 1900;
}
