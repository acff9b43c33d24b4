// The description parser against a real peer: a GUPnP root device serves the committed
// descriptions in one namespace and a GUPnP control point in another reports the URLs it
// resolved; the parser, given the same text and Location, must find the same ones.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <string>

#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "transfer/remote/dvcdsc_device.h"

namespace {

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The service of that type that GUPnP resolved onto the Location's host (GUPnP lists the
// services of a device in reverse order, and keeps the one on another host the parser drops).
const rapidjson::Value *service_of(const rapidjson::Value &devices, const char *udn,
                                   const char *type, const std::string &host) {
    const rapidjson::Value *found = nullptr;
    for (const auto &d : devices.GetArray()) {
        if (std::string(d["udn"].GetString()) != udn) continue;
        for (const auto &s : d["services"].GetArray())
            if (std::string(s["type"].GetString()) == type &&
                std::string(s["scpd"].GetString()).rfind("http://" + host + ":", 0) == 0)
                found = &s;
    }
    return found;
}

void compare(const char *fixture) {
    const std::string python = pu_testing::gi_python("GUPnP 1.6");
    if (python.empty()) GTEST_SKIP() << "no Python with GUPnP 1.6";
    pu_testing::netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    pu_testing::scratch_dir dir;
    const std::string text =
        replace_all(pu_testing::read_file(std::string(PU_TEST_FIXTURE_DIR) + "/dvcdsc/" + fixture),
                    "192.168.1.10", net.link.ip4_a);
    ASSERT_TRUE(pu_testing::write_file(dir.file("desc.xml"), text));
    const std::string script = python + " " + PU_TEST_SOURCE_DIR + "/dvcdsc_gupnp_peer.py";
    pu_testing::netns_process device(net.a, script + " device pu0 " + dir.file("desc.xml") + " 40");
    int status = -1;
    const std::string out = net.b.run("timeout 60 " + script + " cp pu0 30", &status);
    ASSERT_EQ(status, 0) << out << device.output();
    rapidjson::Document d;
    ASSERT_FALSE(d.Parse(out.c_str()).HasParseError()) << out;
    ASSERT_FALSE(d.HasMember("error")) << out << device.output();
    const std::string location = d["location"].GetString();

    pu_array devices;
    dvcdsc_device_array_init(&devices);
    ASSERT_TRUE(dvcdsc_device_parser_parse(&devices, text.data(), text.size(), location.c_str()));
    ASSERT_EQ(pu_array_count(&devices), 1u);
    const auto *r = static_cast<const dvcdsc_device *>(pu_array_get_pos(&devices, 0));
    const struct {
        const dvcdsc_service *s;
        const char *type;
    } services[] = {
        {&r->cds, "urn:schemas-upnp-org:service:ContentDirectory:1"},
        {&r->cms, "urn:schemas-upnp-org:service:ConnectionManager:1"},
    };
    for (const auto &s : services) {
        const rapidjson::Value *g = service_of(d["devices"], r->udn, s.type, net.link.ip4_a);
        ASSERT_NE(g, nullptr) << s.type << " " << out;
        EXPECT_STREQ(s.s->scpd_url, (*g)["scpd"].GetString()) << out;
        EXPECT_STREQ(s.s->control_url, (*g)["control"].GetString()) << out;
        EXPECT_STREQ(s.s->event_sub_url, (*g)["event"].GetString()) << out;
    }
    dvcdsc_device_array_free_object(&devices);
}

TEST(DvcdscGupnp, UrlBaseAfterServiceList) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    compare("urlbase.xml");
}

TEST(DvcdscGupnp, EmbeddedMediaServer) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    compare("embedded.xml");
}

}  // namespace
