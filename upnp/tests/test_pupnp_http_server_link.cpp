// The stack's HTTP server between two hosts on a real link (network namespaces): the remote
// MAC of a request comes from the ARP table, the local one from the interface the request came
// in on, and an IPv6 peer, which the ARP table does not hold, is unknown. A program of its own:
// the interface listing keeps one query socket per process, made in the namespace of its first
// use, so nothing may list interfaces before the child that serves inside the namespace.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_http.h"
#include "upnp/tests/pupnp_http_test_device.h"
#include "util/net/pu_netif.h"

namespace {

using namespace pupnp_http_test;

TEST(HttpServerLink, MacAddressesOfBothEnds) {
    PU_REQUIRE_NETNS();
    pu_testing::netns_pair net(7);
    ASSERT_TRUE(net.ok()) << net.error();
    std::string mac_a = net.a.run("cat /sys/class/net/pu0/address");
    std::string mac_b = net.b.run("cat /sys/class/net/pu0/address");
    while (!mac_a.empty() && mac_a.back() == '\n') mac_a.pop_back();
    while (!mac_b.empty() && mac_b.back() == '\n') mac_b.pop_back();
    ASSERT_EQ(mac_b.size(), 17u);
    pu_testing::scratch_dir dir;
    std::string ip4 = net.link.ip4_a, ip6 = net.link.ip6_a, b = net.b.name();
    std::string result = net.a.in_child([&]() -> std::string {
        signal(SIGPIPE, SIG_IGN);
        pupnp_http_install();
        // The link must be listed (up, with its address) before the stack takes its list.
        bool listed = false;
        for (int i = 0; i < 50 && !listed; ++i) {
            pu_netif_array list;
            pu_netif_array_init(&list);
            listed = pu_netif_get_list3(nullptr, nullptr, &list) &&
                     pu_netif_array_find_ip(&list, ip4.c_str()) < pu_array_count(&list);
            pu_array_free(&list);
            if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!listed) return "link not listed";
        observed seen;
        g_seen = &seen;
        pupnp handle{};
        uint16_t port = 0;
        std::string failed = start_stack(&handle, dir, ip4.c_str(), ip6.c_str(),
                                         PUPNP_IP_VERSION_V4 | PUPNP_IP_VERSION_V6, &port);
        if (!failed.empty()) return "stack: " + failed;
        std::string url4 = "http://" + ip4 + ":" + std::to_string(port) + "/doc/x";
        std::string url6 = "http://[" + ip6 + "]:" + std::to_string(port) + "/doc/x";
        std::string message;
        std::string code = pu_testing::run_command("ip netns exec " + b +
                                                   " curl -s --max-time 10 -o /dev/null -w "
                                                   "'%{http_code}' '" +
                                                   url4 + "'");
        {
            std::lock_guard<std::mutex> guard(seen.mutex);
            if (code != "200") message += "IPv4 answer " + code + "; ";
            if (seen.remote_mac != mac_b) message += "remote MAC " + seen.remote_mac + "; ";
            if (seen.local_mac != mac_a) message += "local MAC " + seen.local_mac + "; ";
            if (seen.remote_unknown) message += "remote unknown; ";
        }
        code = pu_testing::run_command(
            "ip netns exec " + b + " curl -s -g --max-time 10 -o /dev/null -w '%{http_code}' '" +
            url6 + "'");
        {
            std::lock_guard<std::mutex> guard(seen.mutex);
            if (code != "200") message += "IPv6 answer " + code + "; ";
            if (!seen.remote_unknown) message += "IPv6 remote " + seen.remote_mac + "; ";
            if (seen.local_mac != mac_a) message += "IPv6 local MAC " + seen.local_mac + "; ";
        }
        pupnp_stop(&handle);
        pupnp_free(&handle);
        g_seen = nullptr;
        return message;
    });
    EXPECT_EQ(result, "");
}

}  // namespace
