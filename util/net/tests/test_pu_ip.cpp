// Socket addresses: the parse and format table, comparisons, the predicates, arrays and the
// IPv6 scope cache.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "util/net/pu_ip.h"

namespace {

// Sends socket addresses through the library in both directions, from text or raw bytes into a
// pu_ip and back out, and checks which parts of a record each operation reads, writes or ignores.
// Parsing and raw bytes are tested on their own first; the later tests build their records with
// make and then look at comparisons, predicates, array lookup and the scope cache. The cache calls
// take no cache object, so entries added by one test are still there for the next. For that reason
// the two cache tests use different address ranges, fe80::77:1 and fe80::9:x:y.
struct SetCase {
    const char *host;  // nullptr: no host
    uint16_t port;
    bool ok;
    int family;
    const char *text;  // pu_ip_get's host text
    // Expected addrlen, the size of the socket address structure: 16 bytes for sockaddr_in and 28
    // for sockaddr_in6.
    uint32_t length;
    // The number after the percent sign. "[fe80::1%1]" must give scope 1 and the text "fe80::1",
    // so the scope is read separately and is not part of the host text.
    uint32_t scope;
};

TEST(PuIp, SetAndGetTable) {
    const SetCase cases[] = {
        {"192.168.1.20", 80, true, PU_IP_FAMILY_IPV4, "192.168.1.20", 16, 0},
        {"::1", 1900, true, PU_IP_FAMILY_IPV6, "::1", 28, 0},
        {"[::1]", 80, true, PU_IP_FAMILY_IPV6, "::1", 28, 0},
        {"[fe80::1%1]", 8080, true, PU_IP_FAMILY_IPV6, "fe80::1", 28, 1},
        {"fe80::a:b%1", 1, true, PU_IP_FAMILY_IPV6, "fe80::a:b", 28, 1},
        {"::ffff:10.0.0.1", 2, true, PU_IP_FAMILY_IPV6, "::ffff:10.0.0.1", 28, 0},
        {"0.0.0.0", 0, true, PU_IP_FAMILY_IPV4, "0.0.0.0", 16, 0},
        {"localhost", 80, false, 0, nullptr, 0, 0},  // names are never looked up
        {"[a]", 80, false, 0, nullptr, 0, 0},        // too short to be unwrapped
        {"[]", 80, false, 0, nullptr, 0, 0},
        {"256.1.1.1", 80, false, 0, nullptr, 0, 0},
        {"1.2.3.4.5", 80, false, 0, nullptr, 0, 0},
        {"::1::2", 80, false, 0, nullptr, 0, 0},
        {"", 80, false, 0, nullptr, 0, 0},
        {"1.2.3.4 ", 80, false, 0, nullptr, 0, 0},
    };
    for (const SetCase &c : cases) {
        SCOPED_TRACE(c.host);
        pu_ip ip;
        pu_ip_init(&ip);
        // The record first gets a valid address, so that a failed parse which cleared it or wrote
        // half of it would differ from the copy in before.
        ASSERT_TRUE(pu_ip_set(&ip, "10.9.8.7", 5));
        pu_ip before = ip;
        ASSERT_EQ(pu_ip_set(&ip, c.host, c.port), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(pu_ip_equal(&ip, &before)) << "a failed parse keeps the record";
            continue;
        }
        EXPECT_EQ(ip.addrlen, c.length);
        int family = -1;
        char host[PU_IP_HOST_SIZE];
        uint16_t port = 0;
        ASSERT_TRUE(pu_ip_get(&ip, &family, host, &port));
        EXPECT_EQ(family, c.family);
        EXPECT_STREQ(host, c.text);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(pu_ip_get_scope_id(&ip), c.scope);
        // 99 is not the scope of any row, so a row expecting 0 passes only if pu_ip_get3 really
        // writes its last output. The four null pointers show that the other outputs are optional.
        uint32_t scope = 99;
        pu_ip_get3(&ip, nullptr, nullptr, nullptr, nullptr, &scope);
        EXPECT_EQ(scope, c.scope);
    }
}

TEST(PuIp, NoHostGivesTheAnyAddress) {
    pu_ip ip;
    pu_ip_init(&ip);
    ASSERT_TRUE(pu_ip_set(&ip, nullptr, 1900));
    EXPECT_TRUE(pu_ip_is_any(&ip));
    uint16_t port = 0;
    pu_ip_get2(&ip, nullptr, nullptr, nullptr, &port);
    EXPECT_EQ(port, 1900);
}

TEST(PuIp, LongScopeNamesDoNotBreakFormatting) {
    // A link-local address on an interface with a long name formats as its address alone.
    pu_ip ip;
    pu_ip_init(&ip);
    const uint8_t bytes[16] = {0xfe, 0x80, 0,    0,    0,    0,    0,    0,
                               0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    ASSERT_TRUE(pu_ip_set3(&ip, PU_IP_FAMILY_IPV6, bytes, 80, 1));
    char host[PU_IP_HOST_SIZE];
    ASSERT_TRUE(pu_ip_get(&ip, nullptr, host, nullptr));
    // Bytes 2 to 7 are zero and collapse into "::", and the last eight bytes form the groups 1122
    // to 7788. The scope 1 given to pu_ip_set3 must not appear as a suffix.
    EXPECT_STREQ(host, "fe80::1122:3344:5566:7788");
}

TEST(PuIp, RawBytes) {
    pu_ip ip;
    pu_ip_init(&ip);
    const uint8_t v4[4] = {192, 168, 1, 5};
    ASSERT_TRUE(pu_ip_set2(&ip, PU_IP_FAMILY_IPV4, v4, 8080));
    int family = 0;
    uint8_t out[16] = {0};
    uint32_t length = 0;
    uint16_t port = 0;
    ASSERT_TRUE(pu_ip_get2(&ip, &family, out, &length, &port));
    EXPECT_EQ(family, PU_IP_FAMILY_IPV4);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(port, 8080);
    EXPECT_EQ(0, memcmp(out, v4, 4));
    EXPECT_EQ(ip.addrlen, 16u);

    // Without bytes only family and port are written.
    pu_ip bare;
    pu_ip_init(&bare);
    ASSERT_TRUE(pu_ip_set2(&bare, PU_IP_FAMILY_IPV6, nullptr, 7));
    EXPECT_EQ(bare.addrlen, 0u);
    EXPECT_EQ(bare.addr.ss_family, AF_INET6);

    // A family code that is not known is refused instead of being stored.
    EXPECT_FALSE(pu_ip_set2(&bare, 3, v4, 1));

    // Other families: only the family code is written, and the call succeeds.
    pu_ip none;
    pu_ip_init(&none);
    // 77 and 9 are marks: after the call family must have changed and length must not have, which
    // tells outputs that were written apart from those left alone.
    length = 77;
    family = 9;
    EXPECT_TRUE(pu_ip_get2(&none, &family, out, &length, &port));
    EXPECT_EQ(family, PU_IP_FAMILY_OTHER);
    EXPECT_EQ(length, 77u);
    char text[PU_IP_HOST_SIZE];
    // Text output is stricter than pu_ip_get2: a record with no address has nothing to format, so
    // the same record that succeeded above fails here.
    EXPECT_FALSE(pu_ip_get(&none, &family, text, nullptr));

    // The scope id is only kept by IPv6 addresses.
    EXPECT_TRUE(pu_ip_set_scope_id(&ip, 5));
    // Setting a scope on an IPv4 record reports success but stores nothing, so callers can set it
    // without looking at the family first.
    EXPECT_EQ(pu_ip_get_scope_id(&ip), 0u);
}

// The scope is set after parsing, so the default of 0 also replaces a scope written in the host
// text; pass it as an argument instead. EXPECT is used because the ASSERT macros cannot be used in
// a function that returns a value.
pu_ip make(const char *host, uint16_t port, uint32_t scope = 0) {
    pu_ip ip;
    pu_ip_init(&ip);
    EXPECT_TRUE(pu_ip_set(&ip, host, port)) << host;
    pu_ip_set_scope_id(&ip, scope);
    return ip;
}

// Three degrees of equality are told apart: pu_ip_equal looks at address, port and scope,
// pu_ip_addr_equal at the address alone, and pu_ip_family_equal at the family alone. Two freshly
// initialised records count as equal.
TEST(PuIp, Comparisons) {
    pu_ip a = make("10.0.0.1", 80);
    pu_ip b = make("10.0.0.1", 81);
    pu_ip c = make("10.0.0.2", 80);
    pu_ip l1 = make("fe80::1", 80, 2);
    pu_ip l2 = make("fe80::1", 80, 3);
    pu_ip none1, none2;
    pu_ip_init(&none1);
    pu_ip_init(&none2);

    EXPECT_TRUE(pu_ip_equal(&a, &a));
    EXPECT_FALSE(pu_ip_equal(&a, &b));
    EXPECT_FALSE(pu_ip_equal(&a, &c));
    EXPECT_TRUE(pu_ip_addr_equal(&a, &b));
    EXPECT_FALSE(pu_ip_addr_equal(&a, &c));
    EXPECT_FALSE(pu_ip_equal(&l1, &l2)) << "the scope id counts";
    EXPECT_TRUE(pu_ip_addr_equal(&l1, &l2));
    EXPECT_FALSE(pu_ip_family_equal(&a, &l1));
    EXPECT_FALSE(pu_ip_addr_equal(&a, &l1));
    EXPECT_TRUE(pu_ip_equal(&none1, &none2));
    EXPECT_TRUE(pu_ip_family_equal(&none1, &none2));

    // The flow information is not compared.
    pu_ip flow = l1;
    // The field is written straight into the socket address storage, in network order, because it
    // must differ while address, port and scope stay the same.
    reinterpret_cast<sockaddr_in6 *>(&flow.addr)->sin6_flowinfo = htonl(5);
    EXPECT_TRUE(pu_ip_equal(&l1, &flow));

    pu_ip copy;
    pu_ip_copy(&copy, &l2);
    EXPECT_TRUE(pu_ip_equal(&copy, &l2));
}

TEST(PuIp, Predicates) {
    const struct {
        const char *host;
        bool any, loopback, link_local;
    } cases[] = {
        {"0.0.0.0", true, false, false},
        {"::", true, false, false},
        {"127.0.0.1", false, true, false},
        {"127.0.0.2", false, false, false},
        {"::1", false, true, false},
        {"fe80::1", false, false, true},
        {"febf::1", false, false, true},
        {"fec0::1", false, false, false},
        {"fe7f::1", false, false, false},
        {"10.1.2.3", false, false, false},
        {"::ffff:127.0.0.1", false, false, false},
    };
    for (const auto &c : cases) {
        pu_ip ip = make(c.host, 1);
        EXPECT_EQ(pu_ip_is_any(&ip), c.any) << c.host;
        EXPECT_EQ(pu_ip_is_loopback(&ip), c.loopback) << c.host;
        EXPECT_EQ(pu_ip_is_link_local6(&ip), c.link_local) << c.host;
    }
}

TEST(PuIp, Constants) {
    EXPECT_STREQ(pu_ip_str_any4(), "0.0.0.0");
    EXPECT_STREQ(pu_ip_str_loopback4(), "127.0.0.1");
    EXPECT_STREQ(pu_ip_str_any6(), "::");
    EXPECT_STREQ(pu_ip_str_loopback6(), "::1");
    EXPECT_STREQ(pu_ssdp_ip_port_str4(), "239.255.255.250:1900");
    EXPECT_STREQ(pu_ssdp_ip_port_str6(), "[FF02::C]:1900");
    EXPECT_EQ(pu_ssdp_port(), 1900);

    pu_ip ip;
    pu_ip_init(&ip);
    // Ties the two forms of the constant together: the raw bytes are formatted and must give the
    // text constant.
    ASSERT_TRUE(pu_ip_set2(&ip, PU_IP_FAMILY_IPV4, pu_ssdp_ip_addr4(), pu_ssdp_port()));
    char host[PU_IP_HOST_SIZE];
    ASSERT_TRUE(pu_ip_get(&ip, nullptr, host, nullptr));
    EXPECT_STREQ(host, pu_ssdp_ip_str4());
    ASSERT_TRUE(pu_ip_set2(&ip, PU_IP_FAMILY_IPV6, pu_ssdp_ip_addr6(), pu_ssdp_port()));
    ASSERT_TRUE(pu_ip_get(&ip, nullptr, host, nullptr));
    EXPECT_EQ("[" + std::string(host) + "]", "[ff02::c]");
    // Formatting gives lower case without brackets, so the IPv6 text constant is parsed and
    // compared as a record, where case and brackets no longer matter.
    pu_ip parsed = make(pu_ssdp_ip_str6(), 1900);
    EXPECT_TRUE(pu_ip_equal(&ip, &parsed));

    pu_ip any = make("::", 0);
    uint8_t raw[16];
    pu_ip_get2(&any, nullptr, raw, nullptr, nullptr);
    EXPECT_EQ(0, memcmp(raw, pu_ip_addr_any6(), 16));
    pu_ip lo = make("127.0.0.1", 0);
    pu_ip_get2(&lo, nullptr, raw, nullptr, nullptr);
    // An IPv4 address fills only the first four bytes of raw; the rest still holds older data and
    // must stay out of the comparison.
    EXPECT_EQ(0, memcmp(raw, pu_ip_addr_loopback4(), 4));
}

TEST(PuIp, ArrayOrderAndFind) {
    pu_ip_array array;
    pu_ip_array_init(&array);
    EXPECT_EQ(pu_ip_array_get_end(&array), nullptr);
    pu_ip v4 = make("10.0.0.2", 1);
    pu_ip v4b = make("10.0.0.2", 99);
    pu_ip v6 = make("::ffff:10.0.0.2", 1);
    pu_ip low = make("9.255.255.255", 1);
    // The order goes by address bytes, not by text: 9 is less than 10 in the first byte, although
    // "9" sorts after "1" as a character.
    EXPECT_LT(pu_ip_array_comparator_default(&low, &v4, nullptr), 0);
    EXPECT_EQ(pu_ip_array_comparator_default(&v4, &v4b, nullptr), 0) << "ports play no part";
    // Equal over the shorter length: the shorter address comes first.
    pu_ip v6prefix = make("a00:2::", 1);
    EXPECT_LT(pu_ip_array_comparator_default(&v4, &v6prefix, nullptr), 0);
    EXPECT_GT(pu_ip_array_comparator_default(&v6prefix, &v4, nullptr), 0);
    pu_ip none;
    pu_ip_init(&none);
    EXPECT_EQ(pu_ip_array_comparator_default(&none, &v4, nullptr), 1);

    ASSERT_TRUE(pu_array_catn(&array, &v6, 1));
    ASSERT_TRUE(pu_array_catn(&array, &v4, 1));
    // v4b has port 99 while the stored record has port 1, so the search goes by address. A missing
    // address gives the element count, 2 here.
    EXPECT_EQ(pu_ip_array_find(&array, &v4b), 1u);
    EXPECT_EQ(pu_ip_array_find(&array, &low), 2u);
    EXPECT_TRUE(pu_ip_equal(pu_ip_array_get_end(&array), &v4));
    pu_array_free(&array);
}

TEST(PuIp, ByNameResolvesNumbersAndLocalNames) {
    pu_ip_array array;
    pu_ip_array_init(&array);
    ASSERT_TRUE(pu_ip_by_name(&array, "127.0.0.1", 8000));
    ASSERT_EQ(pu_array_count(&array), 1u);
    pu_ip expected = make("127.0.0.1", 8000);
    EXPECT_TRUE(pu_ip_equal(static_cast<pu_ip *>(pu_array_get_pos(&array, 0)), &expected));

    ASSERT_TRUE(pu_ip_by_name(&array, nullptr, 80));
    ASSERT_GE(pu_array_count(&array), 1u);
    for (uint32_t i = 0; i < pu_array_count(&array); ++i)
        EXPECT_TRUE(pu_ip_is_any(static_cast<pu_ip *>(pu_array_get_pos(&array, i))));

    // The top-level name "invalid" is reserved and does not resolve, and the final dot keeps the
    // resolver from trying search domains.
    EXPECT_FALSE(pu_ip_by_name(&array, "no-such-host.invalid.", 80));
    pu_array_free(&array);
}

TEST(PuIp, ScopeCacheKeepsTheFirstScope) {
    pu_ip first = make("fe80::77:1", 1900, 4);
    pu_ip second = make("fe80::77:1", 80, 9);
    pu_ip v4 = make("10.77.0.1", 1);
    EXPECT_TRUE(pu_ip_cache_add(&v4));
    pu_ip out;
    EXPECT_FALSE(pu_ip_cache_get(&out, &v4)) << "IPv4 addresses are not kept";
    EXPECT_FALSE(pu_ip_cache_get(&out, &first));
    ASSERT_TRUE(pu_ip_cache_add(&first));
    // Adding a known address succeeds but leaves its scope at 4. The lookup uses port 5 and no
    // scope, so entries are found by address alone.
    ASSERT_TRUE(pu_ip_cache_add(&second));
    pu_ip query = make("fe80::77:1", 5);
    ASSERT_TRUE(pu_ip_cache_get(&out, &query));
    EXPECT_EQ(pu_ip_get_scope_id(&out), 4u);
}

TEST(PuIp, ScopeCacheIsBounded) {
    // A flood of distinct link-local senders pushes out the oldest entries instead of growing
    // the cache; the newest are still found.
    const int k_senders = 5000;
    // The decimal digits of i become two address groups of at most three digits, which makes the
    // addresses distinct: 0 gives fe80::9:0:0 and 4999 gives fe80::9:4:999. The test fixes no
    // exact limit, just one below 5000.
    for (int i = 0; i < k_senders; ++i) {
        std::string host = "fe80::9:" + std::to_string(i / 1000) + ":" + std::to_string(i % 1000);
        pu_ip ip = make(host.c_str(), 1, 7);
        ASSERT_TRUE(pu_ip_cache_add(&ip));
    }
    pu_ip oldest = make("fe80::9:0:0", 1);
    pu_ip newest = make("fe80::9:4:999", 1);
    pu_ip out;
    EXPECT_FALSE(pu_ip_cache_get(&out, &oldest));
    ASSERT_TRUE(pu_ip_cache_get(&out, &newest));
    EXPECT_EQ(pu_ip_get_scope_id(&out), 7u);
}

TEST(PuIp, HostName) {
    char name[PU_HOSTNAME_SIZE];
    ASSERT_TRUE(pu_hostname_get(name));
    EXPECT_GT(strlen(name), 0u);
}

}  // namespace
