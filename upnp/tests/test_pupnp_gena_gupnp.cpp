// Eventing against GUPnP as the independent subscriber: the stack runs in namespace a, a
// scripted announcer makes it findable there, and a GUPnP control point in namespace b
// subscribes to its ContentDirectory. GUPnP gets the initial event with every evented
// variable, then the changes, two of them made within one rate period arriving as one event
// (the superseded value never shows). curl from namespace b shows that a CALLBACK naming
// another host than the subscriber's is refused, also one on the subscriber's subnet.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "upnp/tests/pupnp_gena_test_device.h"

namespace {

const std::string kPython = "/usr/bin/python3 ";

bool python_has_gupnp() {
    return !pu_testing::gi_python("GUPnP 1.6").empty();
}

std::vector<rapidjson::Document> json_lines(const std::string &text) {
    std::vector<rapidjson::Document> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;
        rapidjson::Document d;
        if (!d.Parse(text.substr(pos, end - pos).c_str()).HasParseError() && d.IsObject())
            out.push_back(std::move(d));
        pos = end + 1;
    }
    return out;
}

// The values GUPnP reported for a variable, in order.
std::vector<std::string> values(const pu_testing::netns_process &peer, const std::string &name) {
    std::vector<std::string> out;
    for (auto &d : json_lines(peer.output())) {
        if (d.HasMember("variable") && name == d["variable"].GetString())
            out.push_back(d["value"].IsString() ? d["value"].GetString() : "(none)");
    }
    return out;
}

bool lost(const pu_testing::netns_process &peer) {
    for (auto &d : json_lines(peer.output()))
        if (d.HasMember("lost")) return true;
    return false;
}

// Waits (bounded) until the last value of the variable is the one given.
bool wait_value(const pu_testing::netns_process &peer, const std::string &name,
                const std::string &value, int seconds = 20) {
    for (int i = 0; i < seconds * 20; ++i) {
        std::vector<std::string> v = values(peer, name);
        if (!v.empty() && v.back() == value) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The device's subscriptions, for failure messages.
std::string subscriptions(pupnp_gena_test::device &dev) {
    pupnp_dvc_evtmgr *m = dev.evtmgr(pupnp_gena_test::kCdsId);
    std::string out = "subscriptions:";
    pu_mutex_lock(&m->mutex);
    for (uint32_t i = 0; i < pu_array_count(&m->subscriptions); ++i) {
        auto *s = static_cast<pupnp_dvc_evtmgr_sub_info *>(pu_array_get_pos(&m->subscriptions, i));
        out += std::string(" ") + s->sid + " seq " + std::to_string(s->seq) + " failures " +
               std::to_string(s->failures);
    }
    pu_mutex_unlock(&m->mutex);
    return out;
}

TEST(GenaGupnp, SubscriberGetsTheInitialEventAndCoalescedChanges) {
    PU_REQUIRE_NETNS();
    ASSERT_TRUE(python_has_gupnp()) << "GUPnP for Python is missing: install python3-gi and "
                                       "gir1.2-gupnp-1.6 (scripts/install-deps)";
    pu_testing::netns_pair net(43);
    ASSERT_TRUE(net.ok()) << net.error();
    pupnp_gena_test::device dev(nullptr);
    ASSERT_TRUE(dev.ok());
    ASSERT_TRUE(dev.set("SystemUpdateID", "1"));
    ASSERT_TRUE(dev.set("ContainerUpdateIDs", "start"));
    bool started = false;
    ASSERT_TRUE(net.a.in_thread([&] { started = dev.start(); }));
    ASSERT_TRUE(started);
    const std::string stack = "http://" + net.link.ip4_a + ":" + std::to_string(dev.port());

    pu_testing::netns_process announcer(net.a, kPython + pupnp_gena_test::kScripts +
                                                   "/pupnp_gena_announcer.py --address " +
                                                   net.link.ip4_a + " --port 8081 --event-url " +
                                                   stack + pupnp_gena_test::kCdsEvent + " --udn " +
                                                   pupnp_gena_test::kUdn + " --lifetime 60");
    pu_testing::netns_process subscriber(net.b, "G_MESSAGES_DEBUG=all " + kPython +
                                                    pupnp_gena_test::kScripts +
                                                    "/pupnp_gena_gupnp_subscriber.py pu0 50");
    ASSERT_TRUE(announcer.started());
    ASSERT_TRUE(subscriber.started());

    ASSERT_TRUE(wait_value(subscriber, "SystemUpdateID", "1", 30))
        << subscriber.output() << announcer.output() << subscriptions(dev);
    ASSERT_TRUE(wait_value(subscriber, "ContainerUpdateIDs", "start"))
        << subscriber.output() << subscriptions(dev);
    // The subscription names the subscriber's own address.
    {
        pupnp_dvc_evtmgr *m = dev.evtmgr(pupnp_gena_test::kCdsId);
        pu_mutex_lock(&m->mutex);
        ASSERT_EQ(pu_array_count(&m->subscriptions), 1u);
        auto *s = static_cast<pupnp_dvc_evtmgr_sub_info *>(pu_array_get_pos(&m->subscriptions, 0));
        std::string url = pu_str_array_get_pos(&s->callback_urls, 0);
        pu_mutex_unlock(&m->mutex);
        EXPECT_EQ(url.rfind("http://" + net.link.ip4_b + ":", 0), 0u) << url;
    }

    ASSERT_TRUE(dev.set("SystemUpdateID", "2"));
    ASSERT_TRUE(wait_value(subscriber, "SystemUpdateID", "2"))
        << subscriber.output() << subscriptions(dev);
    ASSERT_TRUE(dev.set("SystemUpdateID", "3"));
    ASSERT_TRUE(dev.set("ContainerUpdateIDs", "c,1"));
    ASSERT_TRUE(dev.set("SystemUpdateID", "4"));
    ASSERT_TRUE(wait_value(subscriber, "SystemUpdateID", "4"))
        << subscriber.output() << subscriptions(dev);
    ASSERT_TRUE(wait_value(subscriber, "ContainerUpdateIDs", "c,1"))
        << subscriber.output() << subscriptions(dev);
    EXPECT_EQ(values(subscriber, "SystemUpdateID"), (std::vector<std::string>{"1", "2", "4"}));
    EXPECT_EQ(values(subscriber, "ContainerUpdateIDs"), (std::vector<std::string>{"start", "c,1"}));
    EXPECT_FALSE(lost(subscriber)) << subscriber.output() << subscriptions(dev);

    // From the other host: a CALLBACK at a third party is refused, also one on the subnet the
    // request came in on.
    const std::string in_b = "ip netns exec " + net.b.name() + " ";
    pupnp_gena_test::answer other = pupnp_gena_test::curl(
        dev.dir(), "SUBSCRIBE", stack + pupnp_gena_test::kCdsEvent,
        pupnp_gena_test::callback_header("<http://" + net.link.ip4_a + ":9/cb>") +
            " -H 'NT: upnp:event'",
        in_b);
    EXPECT_EQ(other.status, 412) << other.headers;
    pupnp_gena_test::answer outside = pupnp_gena_test::curl(
        dev.dir(), "SUBSCRIBE", stack + pupnp_gena_test::kCdsEvent,
        pupnp_gena_test::callback_header("<http://192.0.2.1:9/cb>") + " -H 'NT: upnp:event'", in_b);
    EXPECT_EQ(outside.status, 412) << outside.headers;
    pupnp_gena_test::answer subnet = pupnp_gena_test::curl(
        dev.dir(), "SUBSCRIBE", stack + pupnp_gena_test::kCdsEvent,
        pupnp_gena_test::callback_header("<http://10.77.43.9:9/cb>") + " -H 'NT: upnp:event'",
        in_b);
    EXPECT_EQ(subnet.status, 412) << subnet.headers;
}

}  // namespace
