// Interfaces, the ARP table and multicast. Everything that lists interfaces, joins groups or
// sends runs inside network namespaces made by the test; the listings are compared with what
// iproute2 reports there. Listing runs in forked children that joined the namespace, since
// the interface queries use one process-wide socket that belongs to the namespace it was
// made in (this program therefore never lists interfaces outside a namespace).
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/pu_emulation.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "util/net/pu_netif.h"

namespace {

// Compares what the library reports about interfaces, neighbours and multicast with what
// independent tools see in the same network namespaces. describe and expected_from_ip reduce both
// sides to identical sorted lines, so a plain string comparison decides. Work inside a namespace
// runs in a child process that hands back one string: data behind an equals sign, or a message
// naming the step that failed. Tests with no data to return use the empty string for success.
// Where one side sends and the other receives, a ready signal makes sure the receiver has joined
// first.
std::string mac_text(const uint8_t mac[6]) {
    char buf[PU_NETIF_MAC_TEXT_LENGTH];
    return std::string(buf, pu_netif_mac_fmt(buf, mac));
}

int prefix_length(const pu_ip *mask) {
    uint8_t bytes[16];
    uint32_t length = 0;
    pu_ip_get2(mask, nullptr, bytes, &length, nullptr);
    int bits = 0;
    for (uint32_t i = 0; i < length; ++i) bits += __builtin_popcount(bytes[i]);
    return bits;
}

// "name family address/prefix mac" per record, sorted.
std::string describe(const pu_netif_array *list) {
    std::vector<std::string> lines;
    for (uint32_t i = 0; i < pu_array_count(list); ++i) {
        const pu_netif *n = static_cast<const pu_netif *>(pu_array_get_pos(list, i));
        int family = 0;
        char host[PU_IP_HOST_SIZE];
        // This text matches no expected listing, so the comparison in the caller fails and shows
        // the reason.
        if (!pu_ip_get(&n->addr, &family, host, nullptr)) return "unformattable address";
        lines.push_back(std::string(n->name) +
                        (family == PU_IP_FAMILY_IPV4 ? " inet " : " inet6 ") + host + "/" +
                        std::to_string(prefix_length(&n->netmask)) + " " + mac_text(n->mac));
    }
    // The library and the ip tool may list addresses in different orders, so both sides are sorted
    // before they are compared.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string &l : lines) out += l + "\n";
    return out;
}

// The same from `ip -j addr` of the namespace: loopback, and interfaces that are up and
// broadcast or point-to-point capable.
std::string expected_from_ip(const pu_testing::netns &ns, const char *family = "inet inet6") {
    // The script must print exactly the line format of describe, so a change to one needs the same
    // change in the other. Loopback gets a MAC of zeros, and the families to keep come in as
    // arguments.
    const char *script =
        "import json,sys\n"
        "lines=[]\n"
        "for l in json.load(sys.stdin):\n"
        "  f=l['flags']\n"
        "  lo='LOOPBACK' in f\n"
        "  if not lo and not ('UP' in f and ('BROADCAST' in f or 'POINTOPOINT' in f)): continue\n"
        "  mac='00:00:00:00:00:00' if lo else l.get('address','')\n"
        "  for a in l.get('addr_info',[]):\n"
        "    if a['family'] in sys.argv[1:]:\n"
        "      lines.append('%s %s %s/%d "
        "%s'%(l['ifname'],a['family'],a['local'],a['prefixlen'],mac))\n"
        "for x in sorted(lines): print(x)\n";
    pu_testing::scratch_dir dir;
    pu_testing::write_file(dir.file("reduce.py"), script);
    // The family text is left unquoted so that the shell splits "inet inet6" into two arguments.
    // Passing "inet" alone limits the result to IPv4.
    return pu_testing::run_command("ip -n " + ns.name() + " -j addr | python3 " +
                                   dir.file("reduce.py") + " " + family);
}

// An interface has one record per address, so name and family are both needed; with several
// addresses of a family the first is returned. The pointer refers to the array's own storage and
// is valid only while the array is neither changed nor freed.
const pu_netif *find_record(const pu_netif_array *list, const char *name, int family) {
    for (uint32_t i = 0; i < pu_array_count(list); ++i) {
        const pu_netif *n = static_cast<const pu_netif *>(pu_array_get_pos(list, i));
        int f = 0;
        pu_ip_get2(&n->addr, &f, nullptr, nullptr, nullptr);
        if (f == family && std::string(n->name) == name) return n;
    }
    return nullptr;
}

TEST(PuNetif, MacTextForms) {
    const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    EXPECT_EQ(mac_text(mac), "00:1a:2b:3c:4d:5e");
    // With no buffer the function just returns the text length: six pairs of digits and five
    // colons make 17.
    EXPECT_EQ(pu_netif_mac_fmt(nullptr, mac), 17u);
    const struct {
        const char *text;
        // How many characters of the text were read, or 0 if it is not an address.
        // "0:1A:2b:3C:4d:5E" gives 16 because its first group has one digit, and the row ending in
        // " rest" gives 17 because reading stops at the space. In "123:4:5:6:7:8" the first group
        // keeps its low eight bits, 0x23.
        size_t consumed;
        uint8_t mac[6];
    } cases[] = {
        {"0:1A:2b:3C:4d:5E", 16, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"ff:FF:00:01:02:03 rest", 17, {0xff, 0xff, 0, 1, 2, 3}},
        {"123:4:5:6:7:8", 13, {0x23, 4, 5, 6, 7, 8}},
        {"00:11:22:33:44", 0, {0}},
        {"00:11:22:33:44:", 0, {0}},
        {"00::22:33:44:55", 0, {0}},
        {"00-11-22-33-44-55", 0, {0}},
        {"g0:11:22:33:44:55", 0, {0}},
        {"", 0, {0}},
    };
    for (const auto &c : cases) {
        // No expected address contains a 9, so a byte the scan failed to write is noticed.
        uint8_t out[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_EQ(pu_netif_mac_scan(c.text, out), c.consumed) << c.text;
        // After a failed scan the content of out is left open, so callers should look at the
        // return value first.
        if (c.consumed != 0) {
            EXPECT_EQ(0, memcmp(out, c.mac, 6)) << c.text;
        }
    }
}

pu_netif record_of(const char *addr, const char *mask, uint32_t index) {
    pu_netif n;
    // Zeroing leaves name, MAC and flags empty, and with a null mask it leaves the netmask without
    // an address.
    memset(&n, 0, sizeof(n));
    EXPECT_TRUE(pu_ip_set(&n.addr, addr, 0));
    if (mask != nullptr) {
        EXPECT_TRUE(pu_ip_set(&n.netmask, mask, 0));
    }
    n.index = index;
    return n;
}

TEST(PuNetif, NetworkInclusion) {
    pu_netif v4 = record_of("192.168.1.5", "255.255.255.0", 2);
    // The mask covers the first 64 bits, so fe80::99 is on this network and fe81::99 is not. The
    // index 2 is compared with the scope of the address: 2 fits, 3 does not, and 0 fits because it
    // names no interface.
    pu_netif v6 = record_of("fe80::1", "ffff:ffff:ffff:ffff::", 2);
    pu_netif open;
    memset(&open, 0, sizeof(open));
    // The address is parsed first to give the record its family; clearing the length afterwards
    // leaves that family in place.
    ASSERT_TRUE(pu_ip_set(&open.addr, "0.0.0.0", 0));
    open.addr.addrlen = 0;  // no address: the whole family is included
    const struct {
        const pu_netif *record;
        const char *ip;
        uint32_t scope;
        bool included;
    } cases[] = {
        {&v4, "192.168.1.20", 0, true}, {&v4, "192.168.2.20", 0, false},
        {&v4, "fe80::1", 0, false},     {&v6, "fe80::99", 0, true},
        {&v6, "fe80::99", 2, true},     {&v6, "fe80::99", 3, false},
        {&v6, "fe81::99", 0, false},    {&v6, "192.168.1.20", 0, false},
        {&open, "8.8.8.8", 0, true},
    };
    for (const auto &c : cases) {
        pu_ip ip;
        pu_ip_init(&ip);
        ASSERT_TRUE(pu_ip_set(&ip, c.ip, 0));
        pu_ip_set_scope_id(&ip, c.scope);
        EXPECT_EQ(pu_netif_network_addr_include(c.record, &ip), c.included)
            << c.ip << " " << c.scope;
    }
}

TEST(PuNetif, ArrayHelpersAndFilterRegistration) {
    pu_netif_array list;
    pu_netif_array_init(&list);
    EXPECT_EQ(pu_netif_array_get_end(&list), nullptr);
    pu_netif a = record_of("10.0.0.1", "255.0.0.0", 1);
    pu_netif b = record_of("fe80::5", nullptr, 1);
    // The scope is set so that the search for "fe80::5" below shows that the text matches without
    // naming one.
    pu_ip_set_scope_id(&b.addr, 1);
    ASSERT_TRUE(pu_array_catn(&list, &a, 1));
    ASSERT_TRUE(pu_array_catn(&list, &b, 1));
    EXPECT_EQ(pu_netif_array_find_ip(&list, "10.0.0.1"), 0u);
    EXPECT_EQ(pu_netif_array_find_ip(&list, "fe80::5"), 1u);
    // A missing address gives the element count, 2 here, which is one past the last valid index.
    EXPECT_EQ(pu_netif_array_find_ip(&list, "10.0.0.2"), 2u);
    EXPECT_EQ(pu_netif_array_get_end(&list)->addr.addrlen, 28u);
    pu_array_free(&list);

    // The lambda captures nothing, so it converts to the plain function pointer that the
    // registration takes. State has to travel through the separate argument.
    auto filter = [](const pu_netif *, pu_bool *, void *) -> pu_bool { return true; };
    int arg = 0;
    pu_netif_set_netif_list_filter(filter, &arg);
    EXPECT_EQ(pu_netif_get_netif_list_filter(), static_cast<pu_netif_list_filter>(filter));
    EXPECT_EQ(pu_netif_get_netif_list_filter_arg(), &arg);
    // The registration belongs to the whole process, not to a list, and forked children would
    // inherit it. Removing it clears both the function and its argument.
    pu_netif_remove_netif_list_filter();
    EXPECT_EQ(pu_netif_get_netif_list_filter(), nullptr);
    EXPECT_EQ(pu_netif_get_netif_list_filter_arg(), nullptr);
}

TEST(PuNetifNs, ListingMatchesIproute2) {
    PU_REQUIRE_NETNS();
    pu_testing::netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    // A second link inside a that stays down must not be listed, even with an address.
    int status = -1;
    // A new link starts down, and this command does not bring it up. The address is added so that
    // the link state is the sole reason for leaving v0 out.
    net.a.run("ip link add v0 type veth peer name v1 && ip addr add 10.78.0.1/24 dev v0", &status);
    ASSERT_EQ(status, 0);
    std::string expected = expected_from_ip(net.a);
    // The expected text is checked before it is used. Otherwise a failing ip command and an empty
    // listing could agree with each other and pass.
    ASSERT_NE(expected.find("pu0 inet 10.77.1.1/24"), std::string::npos) << expected;
    ASSERT_NE(expected.find("pu0 inet6 fe80::"), std::string::npos) << expected;
    ASSERT_EQ(expected.find("v0"), std::string::npos);

    std::string got = net.a.in_child([] {
        pu_netif_array list;
        pu_netif_array_init(&list);
        if (!pu_netif_get_list3(nullptr, nullptr, &list)) return std::string("listing failed");
        // One interface, two families: same name, index and MAC.
        const pu_netif *v4 = find_record(&list, "pu0", PU_IP_FAMILY_IPV4);
        const pu_netif *v6 = find_record(&list, "pu0", PU_IP_FAMILY_IPV6);
        const pu_netif *lo = find_record(&list, "lo", PU_IP_FAMILY_IPV4);
        if (v4 == nullptr || v6 == nullptr || lo == nullptr) return std::string("records missing");
        // Index 0 is not a valid interface, so it is ruled out as well; two records that both
        // lacked an index would otherwise agree.
        if (v4->index != v6->index || memcmp(v4->mac, v6->mac, 6) != 0 || v4->index == 0)
            return std::string("families disagree");
        if (!v4->usable || v4->loopback || !lo->usable || !lo->loopback)
            return std::string("flags wrong");
        // The equals sign tells a real listing, even an empty one, from the failure messages
        // returned above.
        std::string out = "=" + describe(&list);
        pu_array_free(&list);
        return out;
    });
    EXPECT_EQ(got, "=" + expected);
}

TEST(PuNetifNs, FilterRunsFromTheLastRecordAndCanAbort) {
    PU_REQUIRE_NETNS();
    pu_testing::netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    std::string got = net.a.in_child([] {
        pu_netif_array list;
        pu_netif_array_init(&list);
        if (!pu_netif_get_list3(nullptr, nullptr, &list)) return std::string("listing failed");
        // The unfiltered count is the measure for the filtered run, where the filter must be
        // called once for each of these records.
        uint32_t all = pu_array_count(&list);
        std::vector<std::string> order;
        // The filter has two separate answers: skip decides about one record, and the return value
        // decides whether the listing goes on. An address length of 28 marks an IPv6 record. The
        // vector comes in through the argument because a filter cannot capture.
        auto skip_v6 = [](const pu_netif *n, pu_bool *skip, void *arg) -> pu_bool {
            static_cast<std::vector<std::string> *>(arg)->push_back(n->name);
            *skip = n->addr.addrlen == 28;
            return true;
        };
        if (!pu_netif_get_list3(skip_v6, &order, &list)) return std::string("filtered failed");
        if (order.size() != all) return std::string("filter not called for every record");
        // The array still held IPv6 records from the first listing, so finding none here also
        // shows that a new listing replaces the old content.
        for (uint32_t i = 0; i < pu_array_count(&list); ++i)
            if (static_cast<const pu_netif *>(pu_array_get_pos(&list, i))->addr.addrlen != 16)
                return std::string("skipped record kept");
        // Returning false makes the whole call fail, which is different from skipping a record.
        auto abort = [](const pu_netif *, pu_bool *, void *) -> pu_bool { return false; };
        if (pu_netif_get_list3(abort, nullptr, &list)) return std::string("abort ignored");
        // The same filter is tried on the second way of listing, which must stop in the same
        // manner.
        if (pu_netif_get_list2(abort, nullptr, &list)) return std::string("abort ignored (ifconf)");
        auto none = [](const pu_netif *, pu_bool *skip, void *) -> pu_bool {
            *skip = true;
            return true;
        };
        // Leaving out all records is a success with nothing in the list, so callers must not take
        // an empty list for an error.
        if (!pu_netif_get_list3(none, nullptr, &list) || pu_array_count(&list) != 0)
            return std::string("skipping all should give an empty list");
        pu_array_free(&list);
        return std::string();
    });
    EXPECT_EQ(got, "");
}

TEST(PuNetifNs, ConfigurationQueryListsManyAddresses) {
    PU_REQUIRE_NETNS();
    pu_testing::netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    // More addresses than a small fixed buffer holds: every one must be listed.
    std::string cmd;
    for (int i = 10; i < 50; ++i)
        cmd += "ip addr add 10.77.1." + std::to_string(i) + "/24 dev pu0 && ";
    int status = -1;
    net.a.run(cmd + "true", &status);
    ASSERT_EQ(status, 0);
    // This way of listing covers IPv4, so the expectation leaves out the IPv6 addresses that pu0
    // also has.
    std::string expected_all = expected_from_ip(net.a, "inet");
    std::string got = net.a.in_child([] {
        pu_netif_array list;
        pu_netif_array_init(&list);
        if (!pu_netif_get_list(&list)) return std::string("listing failed");
        std::string out = "=" + describe(&list);
        pu_array_free(&list);
        return out;
    });
    EXPECT_EQ(got, "=" + expected_all);
    EXPECT_EQ(std::count(expected_all.begin(), expected_all.end(), '\n'), 42);
}

TEST(PuNetifNs, ArpTableMatchesStaticNeighbours) {
    PU_REQUIRE_NETNS();
    pu_testing::netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    // Before any traffic the table has only its title line.
    std::string empty = net.a.in_child([] {
        pu_arp_array list;
        pu_arp_array_init(&list);
        // The count is returned with an equals sign so that an empty table, "=0", cannot be
        // mistaken for a failed read.
        bool ok = pu_arp_get_list(&list);
        std::string out = ok ? "=" + std::to_string(pu_array_count(&list)) : "failed";
        pu_array_free(&list);
        return out;
    });
    EXPECT_EQ(empty, "=0");

    int status = -1;
    // Permanent entries are complete without any traffic and do not expire, so the table stays the
    // same while both sides read it.
    net.a.run(
        "ip neigh add 10.77.1.50 lladdr 02:00:00:00:00:50 dev pu0 nud permanent && "
        "ip neigh add 10.77.1.51 lladdr 02:ab:cd:ef:01:51 dev pu0 nud permanent && "
        "ip neigh add 10.77.1.52 lladdr 0a:00:00:00:00:52 dev pu0 nud permanent",
        &status);
    ASSERT_EQ(status, 0);
    std::string expected = pu_testing::run_command(
        "ip -n " + net.a.name() + " -4 neigh show nud permanent | awk '{print $1, $5}' | sort");
    std::string got = net.a.in_child([] {
        pu_arp_array list;
        pu_arp_array_init(&list);
        if (!pu_arp_get_list(&list)) return std::string("reading the table failed");
        std::vector<std::string> lines;
        for (uint32_t i = 0; i < pu_array_count(&list); ++i) {
            const pu_arp_entry *e = static_cast<const pu_arp_entry *>(pu_array_get_pos(&list, i));
            char host[PU_IP_HOST_SIZE];
            pu_ip_get(&e->addr, nullptr, host, nullptr);
            lines.push_back(std::string(host) + " " + mac_text(e->mac));
        }
        // A search that finds nothing returns the count, so the present address must give
        // something else and the absent one exactly that.
        if (pu_arp_array_find_ip(&list, "10.77.1.51") == pu_array_count(&list))
            return std::string("10.77.1.51 not found");
        if (pu_arp_array_find_ip(&list, "10.77.1.99") != pu_array_count(&list))
            return std::string("found an absent entry");
        std::sort(lines.begin(), lines.end());
        std::string out = "=";
        for (const std::string &l : lines) out += l + "\n";
        pu_array_free(&list);
        return out;
    });
    EXPECT_EQ(got, "=" + expected);
}

// Receives one datagram of the group on the record of pu0 in the calling namespace, after
// creating ready_file; returns "=text from sender" or a message.
std::string receive_group(const char *group_text, int family, const std::string &ready_file) {
    pu_netif_array list;
    pu_netif_array_init(&list);
    if (!pu_netif_get_list3(nullptr, nullptr, &list)) return "listing failed";
    // The record lives inside list, so list must not be freed until the group has been left with
    // it.
    const pu_netif *record = find_record(&list, "pu0", family);
    if (record == nullptr) return "no pu0 record";
    pu_ip group;
    pu_ip_init(&group);
    if (!pu_ip_set(&group, group_text, 1900)) return "bad group";
    pu_socket s;
    if (!pu_mcast_open(&s, &group, record)) return "open failed";
    // The file is written once the socket is open and has joined the group. From then on the
    // kernel queues datagrams for it, so the sender may start even if this process has not reached
    // poll yet.
    pu_testing::write_file(ready_file, "ready");
    pollfd p = {s, POLLIN, 0};
    // The limit of ten seconds turns a lost datagram into a message instead of a test that hangs.
    if (poll(&p, 1, 10000) != 1) return "nothing received";
    char buf[64];
    size_t n = 0;
    pu_ip from;
    if (!pu_socket_recv_from(s, buf, sizeof(buf), &from, &n)) return "receive failed";
    char host[PU_IP_HOST_SIZE];
    pu_ip_get(&from, nullptr, host, nullptr);
    // Leaving needs the same group and record as joining, and comes before the close because it
    // works on the open socket.
    pu_mcast_leave(s, &group, record);
    pu_mcast_close(s);
    pu_array_free(&list);
    return "=" + std::string(buf, n) + " from " + host;
}

// Opens a socket for the group on pu0, waits for the receiver and sends. The result is empty on
// success and otherwise names the failed step. The outgoing interface is written to if_text as
// address, percent sign and scope before the first datagram goes out.
std::string send_group(const char *group_text, int family, const std::string &ready_file,
                       std::string *if_text, bool per_datagram) {
    pu_netif_array list;
    pu_netif_array_init(&list);
    if (!pu_netif_get_list3(nullptr, nullptr, &list)) return "listing failed";
    const pu_netif *record = find_record(&list, "pu0", family);
    if (record == nullptr) return "no pu0 record";
    pu_ip group;
    pu_ip_init(&group);
    if (!pu_ip_set(&group, group_text, 1900)) return "bad group";
    pu_socket s;
    if (!pu_mcast_open(&s, &group, record)) return "open failed";
    if (per_datagram && !pu_mcast_set_if_per_datagram(s, record)) return "per datagram failed";
    // One hop is enough, since the two namespaces share a link, and it keeps the datagrams from
    // being routed further.
    if (!pu_mcast_set_ttl(s, family, 1)) return "ttl failed";
    pu_ip out;
    if (!pu_mcast_get_if(s, &out)) return "get_if failed";
    char host[PU_IP_HOST_SIZE];
    pu_ip_get(&out, nullptr, host, nullptr);
    *if_text = std::string(host) + "%" + std::to_string(pu_ip_get_scope_id(&out));
    // Waits up to 500 times 10 ms, about five seconds, for the receiver's file to have content.
    // After that it sends anyway, and a receiver that is still missing shows up as nothing
    // received.
    for (int i = 0; i < 500 && pu_testing::read_file(ready_file).empty(); ++i) usleep(10000);
    // UDP gives no promise of delivery, so five copies are sent 50 ms apart. The receiver is done
    // after the first one that arrives.
    for (int i = 0; i < 5; ++i) {
        size_t sent = 0;
        std::string text = std::string("hello-") + (family == PU_IP_FAMILY_IPV4 ? "4" : "6");
        if (!pu_socket_send_to(s, text.data(), text.size(), &group, &sent)) return "send failed";
        usleep(50000);
    }
    pu_mcast_close(s);
    pu_array_free(&list);
    return "";
}

TEST(PuNetifNs, MulticastDatagramBetweenTwoNamespaces) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    pu_testing::netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    // Per datagram: the interface named in each datagram's control message, as where the
    // option is refused (the IPv6 link-local group cannot be sent to without an interface).
    const struct {
        const char *group;
        int family;
        const char *sender;
        bool per_datagram;
    } cases[] = {{"239.255.255.250", PU_IP_FAMILY_IPV4, "10.77.1.1", false},
                 {"[FF02::C]", PU_IP_FAMILY_IPV6, "fe80::", false},
                 {"239.255.255.250", PU_IP_FAMILY_IPV4, "10.77.1.1", true},
                 {"[FF02::C]", PU_IP_FAMILY_IPV6, "fe80::", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.group) + (c.per_datagram ? " per datagram" : ""));
        // Each case gets its own directory; a ready file left from the case before would let the
        // sender start before the new receiver has joined.
        pu_testing::scratch_dir dir;
        std::string ready = dir.file("ready");
        std::string received;
        // in_child returns once its child has finished, so the receiver runs on a thread of its
        // own while the sender runs here. The string it fills may be read only after the join
        // below.
        std::thread receiver([&] {
            received = net.b.in_child([&] { return receive_group(c.group, c.family, ready); });
        });
        std::string out_if = net.a.in_child([&] {
            std::string if_text;
            std::string r = send_group(c.group, c.family, ready, &if_text, c.per_datagram);
            return r.empty() ? "=" + if_text : r;
        });
        receiver.join();
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. On failure the string holds the receiver's message.
        ASSERT_EQ(received.rfind("=hello-", 0), 0u) << received;
        EXPECT_EQ(received.substr(1, 7), c.family == PU_IP_FAMILY_IPV4 ? "hello-4" : "hello-6");
        // For IPv6 only the start of the address is compared, because the rest of a link-local
        // address is not fixed by the test.
        EXPECT_NE(received.find(std::string(" from ") + c.sender), std::string::npos) << received;
        if (c.family == PU_IP_FAMILY_IPV4) {
            EXPECT_EQ(out_if, "=10.77.1.1%0");
        } else {
            // For IPv6 the outgoing interface is set by index, not by address, so the address part
            // reads "::" and the index stands in the scope. For IPv4 it is the other way round:
            // the address is there and the scope is 0.
            EXPECT_EQ(out_if.rfind("=::%", 0), 0u) << out_if;
            EXPECT_NE(out_if, "=::%0") << "the IPv6 socket sends on pu0's index";
        }
    }
}

TEST(PuNetifNs, OpenMultipleKeepsRecordsAndSocketsInStep) {
    PU_REQUIRE_NETNS();
    pu_testing::netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    std::string got = net.a.in_child([] {
        pu_netif_array all;
        pu_netif_array_init(&all);
        if (!pu_netif_get_list3(nullptr, nullptr, &all)) return std::string("listing failed");
        const pu_netif *v4 = find_record(&all, "pu0", PU_IP_FAMILY_IPV4);
        const pu_netif *v6 = find_record(&all, "pu0", PU_IP_FAMILY_IPV6);
        if (v4 == nullptr || v6 == nullptr) return std::string("records missing");
        pu_netif_array list;
        pu_netif_array_init(&list);
        // An IPv6 record cannot be used with the IPv4 group. It is put first and renamed so that
        // the test can see which record was dropped.
        pu_netif v6only = *v6;
        strcpy(v6only.name, "other");
        pu_array_catn(&list, &v6only, 1);
        pu_array_catn(&list, v4, 1);
        pu_ip group;
        pu_ip_init(&group);
        pu_ip_set(&group, "239.255.255.250", 1900);
        pu_socket_array sockets;
        pu_socket_array_init(&sockets);
        if (!pu_mcast_open_multiple(&sockets, &group, &list)) return std::string("open failed");
        // Socket i must belong to record i, so a record that could not be opened has to leave the
        // list too. Here one socket and one record remain out of two.
        if (pu_array_count(&sockets) != 1 || pu_array_count(&list) != 1)
            return std::string("counts ") + std::to_string(pu_array_count(&sockets)) + "/" +
                   std::to_string(pu_array_count(&list));
        const pu_netif *kept = static_cast<const pu_netif *>(pu_array_get_pos(&list, 0));
        // The counts alone would also fit if the wrong record had been removed; the name shows
        // that the usable one moved up to position 0.
        if (std::string(kept->name) != "pu0") return std::string("wrong record kept");
        pu_ip local;
        uint16_t port = 0;
        if (!pu_socket_local(pu_socket_array_get_pos(&sockets, 0), &local))
            return std::string("local");
        pu_ip_get2(&local, nullptr, nullptr, nullptr, &port);
        // The socket takes the group's port but is bound to the wildcard, not to the interface
        // address or the group.
        if (port != 1900 || !pu_ip_is_any(&local)) return std::string("socket not on *:1900");
        // Sockets bound to the wildcard fit any interface list.
        if (!pu_socket_array_match_netif_array(&sockets, &all)) return std::string("no match");
        // An unusable record or one on the any-address is refused.
        pu_netif unusable = *v4;
        // Each refusal below starts from a copy of the working record and changes one thing, so
        // the refusal can be put down to that change.
        unusable.usable = 0;
        pu_socket s;
        if (pu_mcast_open(&s, &group, &unusable)) return std::string("unusable record opened");
        pu_netif any = *v4;
        pu_ip_set(&any.addr, "0.0.0.0", 0);
        if (pu_mcast_open(&s, &group, &any)) return std::string("any-address record opened");
        // Here the record itself is valid, but it is IPv6 and the group is IPv4.
        if (pu_mcast_open(&s, &group, v6)) return std::string("family mismatch opened");
        // Closing also empties the array, so no closed descriptors are left in it for later use.
        if (!pu_mcast_close_multiple(&sockets) || pu_array_count(&sockets) != 0)
            return std::string("close failed");
        pu_array_free(&sockets);
        pu_array_free(&list);
        pu_array_free(&all);
        return std::string();
    });
    EXPECT_EQ(got, "");
}

// The receivers are plain Python programs that join the group through the system's own calls. A
// mistake shared by the library's sending and receiving sides could not hide here, as it might
// when it talks to itself.
TEST(PuNetifNs, MulticastReachesIndependentReceiversOnALan) {
    PU_REQUIRE_NETNS();
    pu_testing::netns_lan lan(3, 3);
    ASSERT_TRUE(lan.ok()) << lan.error();
    pu_testing::scratch_dir dir;
    // The script prints "ready" after it has joined the group, not before, and flushes so that the
    // test sees it at once. If no datagram arrives within ten seconds, recvfrom raises an
    // exception and the exit status is not 0.
    pu_testing::write_file(dir.file("receive.py"),
                           "import socket,struct,sys\n"
                           "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                           "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                           "s.bind(('',1900))\n"
                           "m=struct.pack('4s4s',socket.inet_aton('239.255.255.250'),"
                           "socket.inet_aton(sys.argv[1]))\n"
                           "s.setsockopt(socket.IPPROTO_IP,socket.IP_ADD_MEMBERSHIP,m)\n"
                           "s.settimeout(10)\n"
                           "print('ready',flush=True)\n"
                           "d,a=s.recvfrom(100)\n"
                           "print(d.decode(),a[0],flush=True)\n");
    std::vector<std::unique_ptr<pu_testing::netns_process>> receivers;
    for (int i = 1; i < 3; ++i) {
        receivers.push_back(std::make_unique<pu_testing::netns_process>(
            lan.host(i), "python3 " + dir.file("receive.py") + " " + lan.ip4(i)));
        ASSERT_TRUE(receivers.back()->started());
    }
    // Both receivers must be ready before anything is sent, since a multicast datagram is not kept
    // for those who join later. The wait is about five seconds for each.
    for (auto &r : receivers) {
        for (int i = 0; i < 500 && r->output().find("ready") == std::string::npos; ++i)
            usleep(10000);
        ASSERT_NE(r->output().find("ready"), std::string::npos) << r->output();
    }
    std::string sent = lan.host(0).in_child([] {
        pu_netif_array list;
        pu_netif_array_init(&list);
        if (!pu_netif_get_list3(nullptr, nullptr, &list)) return std::string("listing failed");
        const pu_netif *record = find_record(&list, "pu0", PU_IP_FAMILY_IPV4);
        if (record == nullptr) return std::string("no pu0 record");
        pu_ip group;
        pu_ip_init(&group);
        pu_ip_set(&group, pu_ssdp_ip_str4(), pu_ssdp_port());
        pu_socket s;
        if (!pu_mcast_open(&s, &group, record)) return std::string("open failed");
        // Sends three copies in case one is lost; a receiver exits after its first. The 9 below is
        // the length of "hello-lan" without the terminating zero.
        for (int i = 0; i < 3; ++i) {
            size_t n = 0;
            if (!pu_socket_send_to(s, "hello-lan", 9, &group, &n))
                return std::string("send failed");
            usleep(20000);
        }
        pu_mcast_close(s);
        pu_array_free(&list);
        return std::string();
    });
    EXPECT_EQ(sent, "");
    for (auto &r : receivers) {
        // Exit status 0 means the script got past its receive call. The line it printed must also
        // name host 0's address, which shows that the datagram left from the interface that was
        // chosen.
        EXPECT_EQ(r->wait(10000), 0) << r->output();
        EXPECT_NE(r->output().find("hello-lan " + lan.ip4(0)), std::string::npos) << r->output();
    }
}

}  // namespace
