// The DTCP bridge over the DRM stand-in: the key-exchange port listens once the monitor has
// brought the engine up (on "::" in IPv6 mode), a second bridge is refused, injected failures
// of creation and start-up leave nothing behind and a stop wakes the retry wait at once, and
// the interface handler expires the keys only when no usable interface is left (inside a
// network namespace of its own).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/drm/pdrm.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "transport/dtcp/dtcpbridge.h"
#include "upnp/pupnp.h"

using pemra::dmsp::dtcp::dtcpbridge;

namespace {

using clock_type = std::chrono::steady_clock;

template <typename F>
bool wait_for(F f, int msec) {
    auto end = clock_type::now() + std::chrono::milliseconds(msec);
    while (clock_type::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// Local addresses of listening TCP sockets on the port, as ss prints them.
std::string listening(uint16_t port) {
    return pu_testing::run_command("ss -ltnH 'sport = :" + std::to_string(port) +
                                   "' | awk '{print $4}'");
}

uint16_t listen_port() {
    uint16_t port = 0;
    pdtcp_source_get_port(dtcpbridge::get_listen_handle(), &port);
    return port;
}

// The argument the bridge registered its interface handler with, or NULL.
void *registered_handler_argument(pupnp *upnp) {
    pupnp_netif_monitor *m = &pupnp_get_impl(upnp)->netif_monitor;
    for (uint32_t i = 0; i + 1 < pu_array_count(&m->handlers); i += 2) {
        if (pu_ptr_array_get_pos(&m->handlers, i) ==
            reinterpret_cast<void *>(&dtcpbridge::netif_change_handler)) {
            return pu_ptr_array_get_pos(&m->handlers, i + 1);
        }
    }
    return nullptr;
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class DtcpBridge : public ::testing::Test {
protected:
    void SetUp() override {
        pdrm_standin_reset();
        ASSERT_TRUE(pupnp_init(&upnp, 0, 0));
    }
    void TearDown() override {
        dtcpbridge::stop();
        dtcpbridge::destroy();
        dtcpbridge::set_retry_interval(60000);
        pdrm_standin_reset();
        pupnp_free(&upnp);
    }
    void configure() {
        dtcpbridge::set_upnp(&upnp);
        dtcpbridge::set_private_data_home_path(home.path().c_str());
        dtcpbridge::set_ake_port(0);
    }
    pupnp upnp{};
    pu_testing::scratch_dir home;
};

TEST_F(DtcpBridge, ListensOnceStartedAndClosesAtStop) {
    ASSERT_TRUE(dtcpbridge::create());
    EXPECT_FALSE(dtcpbridge::create());
    EXPECT_NE(dtcpbridge::get_handle(), nullptr);
    configure();
    ASSERT_TRUE(dtcpbridge::start());
    EXPECT_TRUE(dtcpbridge::start());  // already running: no second monitor
    ASSERT_TRUE(wait_for([] { return dtcpbridge::is_started(); }, 5000));
    uint16_t port = listen_port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(listening(port), "0.0.0.0:" + std::to_string(port) + "\n");
    EXPECT_NE(registered_handler_argument(&upnp), nullptr);

    dtcpbridge::stop();
    EXPECT_FALSE(dtcpbridge::is_started());
    EXPECT_EQ(listening(port), "");
    // The stack keeps no handler of a bridge that may go away.
    EXPECT_EQ(registered_handler_argument(&upnp), nullptr);

    // Started anew after a stop.
    ASSERT_TRUE(dtcpbridge::start());
    ASSERT_TRUE(wait_for([] { return dtcpbridge::is_started(); }, 5000));
    EXPECT_NE(listen_port(), 0);
}

TEST_F(DtcpBridge, ListensOnTheIpv6AnyAddressInIpv6Mode) {
    ASSERT_TRUE(pupnp_set_ip_version(&upnp, PUPNP_IP_VERSION_V6));
    ASSERT_TRUE(dtcpbridge::create());
    configure();
    ASSERT_TRUE(dtcpbridge::start());
    ASSERT_TRUE(wait_for([] { return dtcpbridge::is_started(); }, 5000));
    uint16_t port = listen_port();
    // ss prints the IPv6 any address of a socket that also takes IPv4 as "*".
    std::string seen = listening(port);
    EXPECT_TRUE(seen == "[::]:" + std::to_string(port) + "\n" ||
                seen == "*:" + std::to_string(port) + "\n")
        << seen;
}

TEST_F(DtcpBridge, CreationFailuresLeaveNoBridge) {
    for (const char *call : {"pdtcp_create_dtcp", "pdtcp_set_source_connection_timeout"}) {
        SCOPED_TRACE(call);
        pu_testing::log_capture log;
        pdrm_standin_fail(call, 0x1a5, 1);
        EXPECT_FALSE(dtcpbridge::create());
        EXPECT_FALSE(dtcpbridge::start());
        EXPECT_EQ(dtcpbridge::get_handle(), nullptr);
        EXPECT_TRUE(log.contains("ret=1a5.")) << log.all();
        ASSERT_TRUE(dtcpbridge::create());
        dtcpbridge::destroy();
    }
}

TEST_F(DtcpBridge, FailedStartUpRetriesAndStopWakesTheWait) {
    ASSERT_TRUE(dtcpbridge::create());
    configure();
    for (const char *call :
         {"pdtcp_set_additional_param", "pdtcp_startup", "pdtcp_source_listen_ake"}) {
        SCOPED_TRACE(call);
        pu_testing::log_capture log;
        pdrm_standin_fail(call, 0x2ff, 1000);
        ASSERT_TRUE(dtcpbridge::start());
        ASSERT_TRUE(wait_for([&] { return log.contains("!!! start"); }, 5000));
        EXPECT_TRUE(log.contains("ret=2ff.")) << log.all();
        EXPECT_FALSE(dtcpbridge::is_started());
        EXPECT_EQ(dtcpbridge::get_listen_handle(), nullptr);
        // The monitor now waits a minute; stop must not.
        auto before = clock_type::now();
        dtcpbridge::stop();
        EXPECT_LT(clock_type::now() - before, std::chrono::seconds(30));
        EXPECT_FALSE(log.contains("--- stop"));  // nothing was up to shut down
        pdrm_standin_reset();
    }
    // With a short retry the engine comes up once the failures are used up.
    dtcpbridge::set_retry_interval(20);
    pdrm_standin_fail("pdtcp_startup", 0x2ff, 3);
    ASSERT_TRUE(dtcpbridge::start());
    ASSERT_TRUE(wait_for([] { return dtcpbridge::is_started(); }, 5000));
}

TEST_F(DtcpBridge, FailedHandlerRegistrationLeavesItNotStarted) {
    pupnp none{};  // a stack that was never made refuses the handler
    ASSERT_TRUE(dtcpbridge::create());
    configure();
    dtcpbridge::set_upnp(&none);
    pu_testing::log_capture log;
    ASSERT_TRUE(dtcpbridge::start());
    ASSERT_TRUE(wait_for([&] { return log.contains("!!! start"); }, 5000));
    EXPECT_FALSE(dtcpbridge::is_started());
    dtcpbridge::stop();
}

// Inside a namespace of its own the interface list is known: loopback alone expires the keys
// once, another link up keeps them.
TEST(DtcpBridgeNetns, ExpiresKeysOnlyWithoutAUsableInterface) {
    PU_REQUIRE_NETNS();
    pu_testing::netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    pu_testing::scratch_dir home;
    auto check = [&](bool other_link) -> std::string {
        pupnp upnp{};
        if (!pupnp_init(&upnp, 0, 0)) return "no stack";
        std::string result;
        {
            pu_testing::log_capture log;
            dtcpbridge::create();
            dtcpbridge::set_upnp(&upnp);
            dtcpbridge::set_private_data_home_path(home.path().c_str());
            dtcpbridge::set_ake_port(0);
            dtcpbridge::start();
            if (!wait_for([] { return dtcpbridge::is_started(); }, 5000)) result = "not started";
            pupnp_netif_check(&pupnp_get_impl(&upnp)->netif_monitor.netif);
            void *argument = registered_handler_argument(&upnp);
            if (result.empty() && argument == nullptr) result = "no handler";
            if (result.empty()) {
                dtcpbridge::netif_change_handler(argument);
                size_t expiries = count_of(log.all(), "expire kx");
                if (expiries != (other_link ? 0u : 1u)) {
                    result = "expiries " + std::to_string(expiries) + "\n" + log.all();
                }
                if (other_link && !log.contains("Usable network interface exists.")) {
                    result = "no usable interface seen\n" + log.all();
                }
            }
            dtcpbridge::stop();
            dtcpbridge::destroy();
        }
        pupnp_free(&upnp);
        return result;
    };
    EXPECT_EQ(ns.in_child([&] { return check(false); }), "");
    int status = -1;
    ns.run(
        "ip link add pu_v0 type veth peer name pu_v1 && ip addr add 10.77.9.1/24 dev pu_v0 && "
        "ip link set pu_v0 up && ip link set pu_v1 up",
        &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(ns.in_child([&] { return check(true); }), "");
}

}  // namespace
