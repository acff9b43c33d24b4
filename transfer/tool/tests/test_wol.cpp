// Wake-on-LAN: the magic packet's bytes, the MACs that can be woken, the packets a listener
// beside the box receives (two per broadcast address of each IPv4 interface, none to loopback or
// the limited broadcast), and the waits for a woken server: a join ends every wait for its UDN,
// a server joined just before the wait is seen, the ninth wait fails at once, a server not in
// didb is not woken, a wait without a join ends false and a cancelled one at once. Everything
// that sends runs in a child process inside a namespace of the test's own.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "transfer/remote/didb.h"
#include "transfer/tool/transfer_tool.h"
#include "transfer/tool/wol.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_cp_dvcmgr.h"
#include "upnp/tests/pupnp_cp_test_support.h"
#include "util/net/pu_netif.h"

namespace {

using pupnp_cp_test::json_lines;
using pupnp_cp_test::wait_until;

const uint8_t kMac[6] = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const std::string kMacHex = "021a2b3c4d5e";

TEST(WolPacket, SixFfThenTheMacSixteenTimes) {
    uint8_t packet[WOL_PACKET_SIZE];
    memset(packet, 0, sizeof packet);
    wol_make_magic_packet(kMac, packet);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xFF) << i;
    for (int r = 0; r < 16; ++r) {
        EXPECT_EQ(memcmp(packet + 6 + r * 6, kMac, 6), 0) << "repeat " << r;
    }
}

TEST(WolPacket, OnlyTheMacOfOneDeviceCanBeWoken) {
    const struct {
        uint8_t mac[6];
        bool wakeable;
    } cases[] = {
        {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, true},
        {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, true},  // locally administered
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, false},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
        {{0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB}, false},  // IPv4 multicast
        {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, false},  // IPv6 multicast
    };
    for (const auto &c : cases) {
        char text[PU_NETIF_MAC_TEXT_LENGTH + 1] = {};
        pu_netif_mac_fmt(text, c.mac);
        EXPECT_EQ(!!wol_mac_is_wakeable(c.mac), c.wakeable) << text;
        // A MAC that cannot be woken fails before anything is sent (no socket, no namespace
        // needed).
        if (!c.wakeable) {
            EXPECT_FALSE(wol_send_magic_packet(c.mac)) << text;
        }
    }
}

TEST(WolPacket, TheWaitIsFiveMinutesUnlessShortened) {
    EXPECT_EQ(TRANSFER_TOOL_WAKE_WAIT_MS, 300000u);
    EXPECT_EQ(transfer_tool_get_wake_wait_ms(), TRANSFER_TOOL_WAKE_WAIT_MS);
    transfer_tool_set_wake_wait_ms(50);
    EXPECT_EQ(transfer_tool_get_wake_wait_ms(), 50u);
    transfer_tool_set_wake_wait_ms(TRANSFER_TOOL_WAKE_WAIT_MS);
}

// The box in a with two IPv4 interfaces (10.77.1.1/24 on pu0, 10.77.2.1/24 on pu1), both
// leading to b; a listener in b and one in a itself.
class WolNet : public ::testing::Test {
protected:
    void SetUp() override {
        PU_REQUIRE_NETNS();
        if (!pu_testing::netns_test_runs_here()) return;
        net_ = std::make_unique<pu_testing::netns_pair>();
        ASSERT_TRUE(net_->ok()) << net_->error();
        int status = -1;
        net_->a.run("ip link add pu1 type veth peer name pu1 netns " + net_->b.name() +
                        " && ip addr add 10.77.2.1/24 dev pu1 && ip link set pu1 up",
                    &status);
        ASSERT_EQ(status, 0);
        net_->b.run("ip addr add 10.77.2.2/24 dev pu1 && ip link set pu1 up", &status);
        ASSERT_EQ(status, 0);
    }
    std::unique_ptr<pu_testing::netns_process> listen(const pu_testing::netns &ns) {
        auto p = std::make_unique<pu_testing::netns_process>(
            ns,
            "exec /usr/bin/python3 -u " + std::string(PU_TEST_SOURCE_DIR) + "/wol_listener.py 30");
        EXPECT_TRUE(
            wait_until([&] { return p->output().find("\"ready\"") != std::string::npos; }, 10))
            << p->output();
        return p;
    }
    static std::vector<rapidjson::Document> packets(const pu_testing::netns_process &p) {
        std::vector<rapidjson::Document> out;
        for (auto &l : json_lines(p.output())) {
            if (l.HasMember("len")) out.push_back(std::move(l));
        }
        return out;
    }
    std::unique_ptr<pu_testing::netns_pair> net_;
};

TEST_F(WolNet, EachBroadcastAddressGetsThePacketTwiceAndLoopbackNone) {
    PU_NETNS_OWN_PROCESS();
    auto beside = listen(net_->b);
    auto box = listen(net_->a);
    EXPECT_EQ(net_->a.in_child([] { return wol_send_magic_packet(kMac) ? "" : "send failed"; }),
              "");
    ASSERT_TRUE(wait_until([&] { return packets(*beside).size() >= 4; }, 10)) << beside->output();
    // Anything more would have come with these.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string packet_hex = "ffffffffffff" + [] {
        std::string s;
        for (int i = 0; i < 16; ++i) s += kMacHex;
        return s;
    }();
    std::map<std::string, std::vector<int64_t>> times;  // destination -> arrival times
    for (const auto &p : packets(*beside)) {
        EXPECT_EQ(p["len"].GetInt(), static_cast<int>(WOL_PACKET_SIZE));
        EXPECT_EQ(p["hex"].GetString(), packet_hex);
        times[p["dst"].GetString()].push_back(p["t"].GetInt64());
    }
    ASSERT_EQ(times.size(), 2u) << beside->output();
    for (const char *dst : {"10.77.1.255", "10.77.2.255"}) {
        ASSERT_EQ(times[dst].size(), 2u) << dst << "\n" << beside->output();
        // The second send follows a pause of 100 ms; how late it arrives is the machine's load.
        EXPECT_GE(times[dst][1] - times[dst][0], 70) << dst;
    }
    // The box hears its own broadcasts; nothing went to a loopback or limited broadcast.
    for (const auto &p : packets(*box)) {
        const std::string dst = p["dst"].GetString();
        EXPECT_TRUE(dst == "10.77.1.255" || dst == "10.77.2.255") << dst;
    }
}

// A service state with only what the waits use: its control point on a stack that is not
// started, and didb.
struct WaitBox {
    pu_testing::scratch_dir dir;
    pupnp stack{};
    transfer_tool tool;
    bool ready = false;

    std::string open() {
        int status = -1;
        pu_testing::run_command("sqlite3 " + pu_testing::shell_quote(dir.file("didb.db.bak")) +
                                    " < " +
                                    pu_testing::shell_quote(std::string(PU_TEST_SOURCE_DIR) +
                                                            "/../../../cdsrdb/kv/prdb_data.sql"),
                                &status);
        if (status != 0) return "no didb template";
        pupnp_cp_test::install_parts();
        if (!pupnp_init(&stack, 0, 0)) return "no stack";
        if (!pupnp_cp_dvcmgr_init(&tool.control_point, &stack)) return "no control point";
        ready = true;
        if (!didb_open(&tool.devices, dir.file("didb.db").c_str(), nullptr)) return "no didb";
        return "";
    }
    bool remember(const char *udn, const uint8_t mac[6]) {
        dms_info_record r;
        if (!dms_info_record_init(&r, udn, "recorder", mac, "", false, false)) return false;
        const bool ok = didb_put_device_info(tool.devices, &r);
        dms_info_record_free(&r);
        return ok;
    }
    // Stands in for the control point's join of udn.
    void join(const char *udn) {
        pupnp_cp_dvcmgr_device device{};
        device.udn = const_cast<char *>(udn);
        transfer_tool_on_join(&tool.control_point, &device, nullptr, &tool);
    }
    // The device is in the control point's list as a joined one, without its join handlers.
    bool already_joined(const char *udn) {
        pupnp_cp_dvcmgr_device device{};
        device.udn = const_cast<char *>(udn);
        pupnp_cp_dvcmgr_device copy{};
        if (!pupnp_cp_dvcmgr_device_copy(&copy, &device)) return false;
        pu_mutex_lock(&tool.control_point.mutex);
        const bool ok = pu_array_catn(&tool.control_point.devices, &copy, 1);
        pu_mutex_unlock(&tool.control_point.mutex);
        return ok;
    }
    size_t waits() {
        std::lock_guard<std::recursive_mutex> guard(tool.lock);
        return tool.waits.size();
    }
    ~WaitBox() {
        if (tool.devices != nullptr) didb_close(tool.devices);
        if (ready) pupnp_cp_dvcmgr_free(&tool.control_point);
        pupnp_free(&stack);
    }
};

const char *const kUdn1 = "uuid:0e1a0000-0000-4000-8000-000000000001";
const char *const kUdn2 = "uuid:0e1a0000-0000-4000-8000-000000000002";
const char *const kUdn3 = "uuid:0e1a0000-0000-4000-8000-000000000003";

// Runs body in a child inside a, with the waits shortened to wait_ms.
std::string in_box(const pu_testing::netns &a, uint32_t wait_ms,
                   const std::function<std::string(WaitBox &)> &body) {
    return a.in_child(
        [&] {
            transfer_tool_set_wake_wait_ms(wait_ms);
            WaitBox box;
            std::string why = box.open();
            if (!why.empty()) return why;
            if (!box.remember(kUdn1, kMac) || !box.remember(kUdn2, kMac) ||
                !box.remember(kUdn3, kMac)) {
                return std::string("cannot fill didb");
            }
            return body(box);
        },
        90000);
}

TEST_F(WolNet, AJoinEndsEveryWaitForItsServer) {
    PU_NETNS_OWN_PROCESS();
    auto beside = listen(net_->b);
    const std::string result = in_box(net_->a, 60000, [](WaitBox &box) -> std::string {
        // Two waits for one server and one for another; each join wakes its own.
        std::atomic<int> woken{0};
        std::vector<std::thread> threads;
        for (const char *udn : {kUdn1, kUdn1, kUdn2}) {
            threads.emplace_back([&, udn] { woken += transfer_tool_wake_server(&box.tool, udn); });
        }
        if (!wait_until([&] { return box.waits() == 3; }, 20)) return "the waits did not start";
        box.join(kUdn3);  // another server's join wakes nobody
        box.join(kUdn1);
        if (!wait_until([&] { return box.waits() == 1; }, 20)) return "kUdn1's waits go on";
        box.join(kUdn2);
        for (auto &t : threads) t.join();
        if (woken != 3) return "woken: " + std::to_string(woken.load());
        return "";
    });
    EXPECT_EQ(result, "");
    // Each wait sent its packet to both broadcast addresses, twice.
    EXPECT_TRUE(wait_until([&] { return packets(*beside).size() >= 12; }, 10)) << beside->output();
}

TEST_F(WolNet, AServerJoinedJustBeforeTheWaitEndsItAtOnce) {
    PU_NETNS_OWN_PROCESS();
    const std::string result = in_box(net_->a, 60000, [](WaitBox &box) -> std::string {
        if (!box.already_joined(kUdn1)) return "cannot add the device";
        const auto start = std::chrono::steady_clock::now();
        if (!transfer_tool_wake_server(&box.tool, kUdn1)) return "the wait failed";
        // Well below the minute it would otherwise have waited.
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
            return "the wait ran to its end";
        }
        return box.waits() == 0 ? "" : "the wait stayed registered";
    });
    EXPECT_EQ(result, "");
}

TEST_F(WolNet, CancellingEndsEveryWaitUnwoken) {
    PU_NETNS_OWN_PROCESS();
    const std::string result = in_box(net_->a, 60000, [](WaitBox &box) -> std::string {
        std::atomic<int> woken{0};
        std::atomic<int> ended{0};
        std::vector<std::thread> threads;
        for (const char *udn : {kUdn1, kUdn2}) {
            threads.emplace_back([&, udn] {
                woken += transfer_tool_wake_server(&box.tool, udn);
                ++ended;
            });
        }
        if (!wait_until([&] { return box.waits() == 2; }, 20)) return "the waits did not start";
        const auto start = std::chrono::steady_clock::now();
        transfer_tool_cancel_waits(&box.tool);
        for (auto &t : threads) t.join();
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
            return "the waits ran on";
        }
        if (woken != 0) return "a cancelled wait counts as woken";
        return box.waits() == 0 ? "" : "a wait stayed registered";
    });
    EXPECT_EQ(result, "");
}

TEST_F(WolNet, WithoutAJoinTheShortenedWaitFails) {
    PU_NETNS_OWN_PROCESS();
    const std::string result = in_box(net_->a, 200, [](WaitBox &box) -> std::string {
        if (transfer_tool_wake_server(&box.tool, kUdn1)) return "woken without a join";
        return box.waits() == 0 ? "" : "the wait stayed registered";
    });
    EXPECT_EQ(result, "");
}

TEST_F(WolNet, AServerNotInDidbIsNotWoken) {
    PU_NETNS_OWN_PROCESS();
    auto beside = listen(net_->b);
    const std::string result = in_box(net_->a, 60000, [](WaitBox &box) -> std::string {
        // Failing at once: a wait would take the minute.
        if (transfer_tool_wake_server(&box.tool, "uuid:not-known")) return "woken";
        return box.waits() == 0 ? "" : "a wait was registered";
    });
    EXPECT_EQ(result, "");
    // A packet of another test would have arrived long since.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(packets(*beside).empty()) << beside->output();
}

TEST_F(WolNet, TheNinthWaitFailsAtOnce) {
    PU_NETNS_OWN_PROCESS();
    const std::string result = in_box(net_->a, 60000, [](WaitBox &box) -> std::string {
        std::atomic<int> woken{0};
        std::vector<std::thread> threads;
        for (uint32_t i = 0; i < TRANSFER_TOOL_WAKE_WAITS_MAX; ++i) {
            threads.emplace_back([&] { woken += transfer_tool_wake_server(&box.tool, kUdn1); });
        }
        if (!wait_until([&] { return box.waits() == TRANSFER_TOOL_WAKE_WAITS_MAX; }, 20)) {
            return "the waits did not start";
        }
        const auto start = std::chrono::steady_clock::now();
        const bool ninth = transfer_tool_wake_server(&box.tool, kUdn2);
        const bool at_once = std::chrono::steady_clock::now() - start < std::chrono::seconds(30);
        box.join(kUdn1);
        for (auto &t : threads) t.join();
        if (ninth) return "the ninth wait was woken";
        if (!at_once) return "the ninth waited";
        if (woken != static_cast<int>(TRANSFER_TOOL_WAKE_WAITS_MAX)) return "not every wait ended";
        return "";
    });
    EXPECT_EQ(result, "");
}

}  // namespace
