// The two ability probes of source types against a Python recorder in a network namespace:
// one request, then the cache; a probe that failed on the network is asked again; URLs on
// other hosts or on loopback are never asked.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <unistd.h>

#include <string>

#include "automation/ads_sourcetype.h"
#include "av/pav_cds_action.h"
#include "server/recorder/phdrl_cds_action.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "util/pu_time.h"

namespace {

using namespace pemra::dmsp::ads;

// Makes a device description with one ContentDirectory service. Both arguments go into the XML
// without escaping, so they must not hold characters such as & or <. They may be paths or full
// URLs.
std::string description(const std::string &scpd, const std::string &control) {
    return "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><friendlyName>r</friendlyName>"
           "<serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1"
           "</serviceType><SCPDURL>" +
           scpd + "</SCPDURL><controlURL>" + control +
           "</controlURL></service></serviceList></device></root>";
}

// Counts the places where the text occurs, moving on by one character after each hit. The probes
// are judged by this count over the server's request log.
int count(const std::string &log, const std::string &what) {
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
}

// Tries to connect from inside the namespace up to 100 times with 50 ms between tries, so a server
// that never starts ends in false after a bounded time.
bool wait_for_port(const pu_testing::netns &ns, const std::string &addr) {
    for (int i = 0; i < 100; ++i) {
        // Starts as a failure, so a command that could not set its status is not taken for an open
        // port.
        int status = -1;
        ns.run("python3 -c 'import socket; socket.create_connection((\"" + addr +
                   "\", 8080), 1)' 2>/dev/null",
               &status);
        if (status == 0) return true;
        usleep(50000);
    }
    return false;
}

TEST(AdsProbe, ProbesAskOnceThenTheCacheAndOnlyTheSendersAddress) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    pu_testing::netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    pu_testing::scratch_dir dir;
    // The service description must list X_p9E_GetContainerIDs next to Browse, as the first probe
    // reads it before it sends its own request.
    ASSERT_TRUE(pu_testing::write_file(
        dir.file("scpd.xml"),
        "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><actionList><action><name>Browse</name>"
        "</action><action><name>X_p9E_GetContainerIDs</name></action></actionList></scpd>"));
    pu_uchar_array soap;
    pu_uchar_array_init(&soap);
    // The reply is built with the library's own function, so the fixture follows the format that
    // the probe parses.
    ASSERT_TRUE(dmspu_cds_make_x_p9e_get_container_ids_response(&soap, 1, "10,11"));
    // Written by position and count, which does not depend on a terminating zero in the array.
    ASSERT_TRUE(pu_testing::write_file(
        dir.file("control.soap"),
        std::string(static_cast<const char *>(pu_array_get_pos(&soap, 0)), pu_array_count(&soap))));
    pu_array_free(&soap);

    const std::string settings =
        "<ads xmlns=\"urn:schemas-harlok-com:ads-1-0\"><sources><source type=\"diga\"><format>"
        "<exportableDiga/></format></source></sources></ads>";
    auto m = sourcetypemgr::read_memory(settings.data(), settings.size(), "s.xml");
    ASSERT_TRUE(m);
    const std::string host = net.link.ip4_b;
    pu_ip sender;
    pu_ip_init(&sender);
    // The sender is the host that also serves the description, the one combination in this test
    // for which the probes may send requests.
    ASSERT_TRUE(pu_ip_set(&sender, host.c_str(), 0));

    // Runs one identification from side a, so that requests cross the link to the server on side
    // b, and returns the type found, or an empty string for none.
    auto identify = [&](const std::string &desc, const std::string &location, const pu_ip *from) {
        // A value that identify never gives as an answer here, so an untouched result can't pass
        // for "no type found".
        std::string id = "unset";
        net.a.in_thread([&] {
            xmlDoc *doc =
                xmlReadMemory(desc.data(), static_cast<int>(desc.size()), "d", nullptr, 0);
            device_probe_target t;
            // The first child of the root is the device element only because description() puts no
            // white space between the two tags; otherwise it would be a text node.
            t.device = xmlDocGetRootElement(doc)->children;
            t.location = location.c_str();
            t.sender = from;
            m->identify(&id, t);
            // Freed after identify, since the target points into this document.
            xmlFreeDoc(doc);
        });
        return id;
    };
    const std::string base = "http://" + host + ":8080/";
    const std::string own = description("/scpd.xml", "/control");

    // Nothing listens yet: a network failure, not cached.
    EXPECT_EQ(identify(own, base + "desc.xml", &sender), "");

    // Started only now, because the call before it needs a closed port. The server works on the
    // scratch folder, and the replies for the second probe are added there while it runs.
    pu_testing::netns_process server(
        net.b, "python3 " +
                   pu_testing::shell_quote(std::string(PU_TEST_FIXTURE_DIR) + "/probe_server.py") +
                   " 8080 " + pu_testing::shell_quote(dir.path()));
    // Without the wait the next identification could reach the port too early and fail on the
    // network once more.
    ASSERT_TRUE(wait_for_port(net.b, host)) << server.output();

    // Exactly the arguments of the failed call. Had the failure been cached, the answer would
    // still be empty.
    EXPECT_EQ(identify(own, base + "desc.xml", &sender), "diga") << "asked again after the failure";
    // A full first probe is one GET of the service description and one POST to the control URL.
    EXPECT_EQ(count(server.output(), "REQ GET /scpd.xml"), 1) << server.output();
    EXPECT_EQ(count(server.output(), "REQ POST /control"), 1) << server.output();
    EXPECT_EQ(identify(own, base + "desc.xml", &sender), "diga");
    EXPECT_EQ(count(server.output(), "REQ GET /scpd.xml"), 1) << "the second answer is cached";

    // Another host in the description, a sender that is not the description's host, and
    // loopback are never asked.
    EXPECT_EQ(identify(description("http://10.77.1.1:8080/scpd.xml", "/control"), base + "d2.xml",
                       &sender),
              "");
    pu_ip other;
    pu_ip_init(&other);
    // Side a's own address: valid and reachable, but not the host in the description's location.
    ASSERT_TRUE(pu_ip_set(&other, net.link.ip4_a.c_str(), 0));
    EXPECT_EQ(identify(own, base + "d3.xml", &other), "");
    pu_ip loopback;
    pu_ip_init(&loopback);
    ASSERT_TRUE(pu_ip_set(&loopback, "127.0.0.1", 0));
    // Sender and location agree in this case, so it is the loopback address itself that is
    // refused.
    EXPECT_EQ(identify(own, "http://127.0.0.1:8080/d4.xml", &loopback), "");
    // Without a sender there is nothing to compare the location with, and no request is made.
    EXPECT_EQ(identify(own, base + "d5.xml", nullptr), "");
    // Still the GET and the POST of the first probe, so none of the refused cases reached the
    // server.
    EXPECT_EQ(count(server.output(), "REQ "), 2) << server.output();

    // The other recorder's probe: a Browse of "AllVideoTakes" that returns one object.
    for (uint32_t n : {1u, 0u}) {
        pu_uchar_array body;
        pu_uchar_array_init(&body);
        // Both replies carry the same empty DIDL-Lite and differ only in the returned and total
        // counts, so the probe's answer must come from the numbers.
        ASSERT_NE(pav_cds_make_browse_response(&body, 1, "<DIDL-Lite/>", n, n, 1), nullptr);
        ASSERT_TRUE(pu_testing::write_file(
            dir.file(n == 1 ? "bdz1.soap" : "bdz0.soap"),
            std::string(static_cast<const char *>(pu_array_get_pos(&body, 0)),
                        pu_array_count(&body))));
        pu_array_free(&body);
    }
    const std::string bdz_settings =
        "<ads xmlns=\"urn:schemas-harlok-com:ads-1-0\"><sources><source type=\"bdz\"><format>"
        "<exportableBdz/></format></source></sources></ads>";
    // Replaces the manager by one whose only type asks for the second probe.
    m = sourcetypemgr::read_memory(bdz_settings.data(), bdz_settings.size(), "b.xml");
    ASSERT_TRUE(m);
    EXPECT_EQ(identify(description("/scpd.xml", "/bdz1"), base + "b1.xml", &sender), "bdz");
    EXPECT_EQ(identify(description("/scpd.xml", "/bdz0"), base + "b0.xml", &sender), "");
    // Repeats the call before it, so that the count at the end can tell a cached negative answer
    // from a new request.
    EXPECT_EQ(identify(description("/scpd.xml", "/bdz0"), base + "b0.xml", &sender), "");
    EXPECT_EQ(count(server.output(), "REQ POST /bdz1"), 1) << server.output();
    // The server did answer here, with zero objects. Unlike the network failure at the start, that
    // result is kept.
    EXPECT_EQ(count(server.output(), "REQ POST /bdz0"), 1) << "a definite no is cached";
}

}  // namespace
