// The stack's HTTP server under connection exhaustion, between hosts on one link (network
// namespaces): the server runs in a child whose descriptor limit is 1024, one host opens 1000
// idle connections, and an ordinary request from another host must still be answered within a
// second. A program of its own for the same reason as the link test: the interface listing
// keeps one query socket per process, made in the namespace of its first use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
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

// Opens the connections one after the other, says "ready" and keeps them until it is stopped.
constexpr const char *kFlooder =
    "import socket, sys, time\n"
    "host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])\n"
    "held = []\n"
    "for i in range(n):\n"
    "    s = socket.socket()\n"
    "    s.settimeout(3)\n"
    "    try:\n"
    "        s.connect((host, port))\n"
    "    except OSError:\n"
    "        pass\n"
    "    held.append(s)\n"
    "print('ready', flush=True)\n"
    "time.sleep(60)\n";

TEST(HttpServerLimits, IdleConnectionsOfOneHostLeaveRoomForAnother) {
    PU_REQUIRE_NETNS();
    pu_testing::netns_lan lan(3, 8);
    ASSERT_TRUE(lan.ok()) << lan.error();
    pu_testing::scratch_dir dir;
    const std::string flooder = dir.file("flood.py");
    ASSERT_TRUE(pu_testing::write_file(flooder, kFlooder));
    const std::string ip4 = lan.ip4(0);
    pu_testing::netns &attacker = lan.host(1);
    pu_testing::netns &client = lan.host(2);
    std::string result = lan.host(0).in_child(
        [&]() -> std::string {
            signal(SIGPIPE, SIG_IGN);
            // The soft limit of a small box; the hard one stays, so the peers' shells can
            // raise theirs again.
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 1024;
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit";
            pupnp_http_install();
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
            std::string failed =
                start_stack(&handle, dir, ip4.c_str(), "::1", PUPNP_IP_VERSION_V4, &port);
            if (!failed.empty()) return "stack: " + failed;
            std::string message;
            {
                pu_testing::netns_process flood(attacker, "ulimit -n $(ulimit -Hn); python3 '" +
                                                              flooder + "' " + ip4 + " " +
                                                              std::to_string(port) + " 1000");
                bool ready = false;
                for (int i = 0; i < 300 && !ready; ++i) {
                    ready = flood.output().find("ready") != std::string::npos;
                    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                if (!ready) message += "the flood did not finish; ";
                std::string answer = client.run(
                    "curl -s --max-time 5 -o /dev/null -w '%{http_code} %{time_total}' "
                    "'http://" +
                    ip4 + ":" + std::to_string(port) + "/doc/x'");
                double seconds = answer.size() > 4 ? std::stod(answer.substr(4)) : 99;
                if (answer.rfind("200 ", 0) != 0 || seconds >= 1.0)
                    message += "ordinary request: " + answer + "; ";
            }
            pupnp_stop(&handle);
            pupnp_free(&handle);
            g_seen = nullptr;
            return message;
        },
        90000);
    EXPECT_EQ(result, "");
}

}  // namespace
