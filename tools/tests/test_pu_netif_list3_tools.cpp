// The tools' interface listing in a network namespace of its own, against what `ip -o addr`
// was told: loopback always; an interface that is up with its addresses (more than ten of them,
// which a fixed configuration buffer would cut); one that is down left out; IPv6 addresses only
// beside an IPv4 entry of the same interface; a filter that skips everything.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <map>
#include <set>
#include <string>

#include "testing/pu_netns.h"
#include "tools/netif/pu_netif_list3_tools.h"

namespace {

// Builds pairs of virtual interfaces in a fresh network namespace, runs the listing inside it and
// compares the addresses found for each interface. The listing comes back as a single string, one
// "name address" line per record, which the test splits into a multimap. This helper supplies the
// address text, empty for a family other than IPv4 and IPv6. The links are brought up only after
// all addresses and settings are in place.
std::string address_of(const pu_ip &ip) {
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr *sa = reinterpret_cast<const sockaddr *>(&ip.addr);
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof text);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, text,
                  sizeof text);
    return text;
}

// The skip flag and the return value are separate: entries are dropped through the flag, while
// true reports that the filter itself worked.
pu_bool skip_all(const pu_netif *, pu_bool *skip, void *) {
    *skip = true;
    return true;
}

TEST(ToolsNetifListing, ListsWhatIsUpAndIpv6OnlyBesideIpv4) {
    PU_REQUIRE_NETNS();
    pu_testing::netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    // Mode 1 of addr_gen_mode stops the kernel from adding link-local IPv6 addresses, which would
    // upset the exact comparisons, so it is set before the links go up. nodad makes the IPv6
    // addresses usable without duplicate detection. down0 gets an address but is never brought up.
    std::string setup =
        "ip link set lo up && ip link add up0 type veth peer name up1 && "
        "ip link add down0 type veth peer name down1 && ip link add six0 type veth peer name six1 "
        "&& for i in up0 up1 down0 down1 six0 six1; do sysctl -qw "
        "net.ipv6.conf.$i.addr_gen_mode=1; done && ip addr add 10.91.0.99/24 dev down0 && "
        "ip addr add 10.92.0.1/24 dev up1 && ip -6 addr add fd92::1/64 dev up1 nodad && "
        "ip -6 addr add fd92::2/64 dev up1 nodad && ip -6 addr add fd93::1/64 dev six0 nodad";
    for (int i = 1; i <= 12; ++i)
        setup += " && ip addr add 10.91.0." + std::to_string(i) + "/24 dev up0";
    setup +=
        " && ip link set up0 up && ip link set up1 up && ip link set six0 up && "
        "ip link set six1 up";
    int status = -1;
    const std::string out = ns.run(setup + " 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "cannot build the interfaces: " << out;

    std::multimap<std::string, std::string> seen;
    std::string result = ns.in_child([&seen]() -> std::string {
        pu_netif_array list;
        pu_netif_array_init(&list);
        // Problems inside the namespace are returned as plain text; lacking the LIST line, they
        // fail the prefix check below and appear in its message.
        if (!pu_netif_get_list3(nullptr, nullptr, &list)) return "listing failed";
        std::string text;
        for (uint32_t i = 0; i < pu_array_count(&list); ++i) {
            const pu_netif *r = static_cast<const pu_netif *>(pu_array_get_pos(&list, i));
            text += std::string(r->name) + " " + address_of(r->addr) + "\n";
        }
        pu_netif_array filtered;
        pu_netif_array_init(&filtered);
        // An empty result must come with success, which tells a filter that dropped everything
        // from a listing that failed.
        const bool skipped =
            pu_netif_get_list3(skip_all, nullptr, &filtered) && pu_array_count(&filtered) == 0;
        pu_array_free(&filtered);
        pu_array_free(&list);
        if (!skipped) return "a filter skipping everything left entries or failed";
        return "LIST\n" + text;
    });
    ASSERT_EQ(result.rfind("LIST\n", 0), 0u) << result;
    // Starts at 5, just behind "LIST\n". For "up1 fd92::1" the space is at 3, so the key is up1
    // and the value fd92::1.
    for (size_t at = 5; at < result.size();) {
        const size_t end = result.find('\n', at);
        const std::string line = result.substr(at, end - at);
        const size_t space = line.find(' ');
        seen.emplace(line.substr(0, space), line.substr(space + 1));
        at = end + 1;
    }
    auto addresses = [&seen](const std::string &name) {
        std::set<std::string> s;
        auto range = seen.equal_range(name);
        for (auto it = range.first; it != range.second; ++it) s.insert(it->second);
        return s;
    };
    EXPECT_EQ(addresses("lo").count("127.0.0.1"), 1u);
    std::set<std::string> twelve;
    for (int i = 1; i <= 12; ++i) twelve.insert("10.91.0." + std::to_string(i));
    EXPECT_EQ(addresses("up0"), twelve);
    // The set comparison on the next line would hide duplicates, so the number of records is
    // checked as well.
    EXPECT_EQ(seen.count("up1"), 3u);
    EXPECT_EQ(addresses("up1"), (std::set<std::string>{"10.92.0.1", "fd92::1", "fd92::2"}));
    EXPECT_EQ(seen.count("down0"), 0u) << "a link that is down";
    // six0 is up, but has no IPv4 record from which an IPv6 entry could be copied.
    EXPECT_EQ(seen.count("six0"), 0u) << "an interface with IPv6 alone";
}

}  // namespace
