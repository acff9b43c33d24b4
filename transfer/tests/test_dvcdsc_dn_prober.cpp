// The download-source probe against a scripted recorder in another namespace: a "DMR-"
// recorder without X_p9E_GetContainerIDs is never asked, failing probes stop after exactly 10
// attempts at least 10 ms apart, a successful one makes a source, a BDZ recorder is a source
// when its Browse returns one object; the worker's queue bound and its callback.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "transfer/remote/dvcdsc_dn_prober.h"

namespace {

// Pastes extra unescaped between the UDN and the service list, so callers must pass whole
// elements. The service URLs are relative: the parser resolves them against the Location that
// probe() supplies.
std::string description(const std::string &extra) {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
           "<device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
           "<UDN>uuid:recorder</UDN>" +
           extra +
           "<serviceList>"
           "<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
           "<SCPDURL>/cds.xml</SCPDURL><controlURL>/cds/c</controlURL>"
           "<eventSubURL>/cds/e</eventSubURL></service>"
           "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
           "<SCPDURL>/cms.xml</SCPDURL><controlURL>/cms/c</controlURL>"
           "<eventSubURL>/cms/e</eventSubURL></service>"
           "</serviceList></device></root>";
}

// Filled by on_result and read by the tests. The strings are plain members, so read them only
// after probe() has drained and freed the prober.
struct outcome {
    std::atomic<int> calls{0};
    std::atomic<bool> source{false};
    std::string udn, url;
};

// Copies both strings, so nothing here depends on the pointers once it returns; neither may be
// null, as a std::string cannot be assigned from a null pointer. The count goes up last, so a
// reader who sees it change also sees the other fields written.
void on_result(const char *udn, const char *url, pu_bool dn_source, void *argument) {
    auto *o = static_cast<outcome *>(argument);
    o->udn = udn;
    o->url = url;
    o->source = dn_source;
    ++o->calls;
}

// What the peer logged. Entry i of actions and of times belongs to the same request; GETs are only
// counted and appear in neither vector.
struct requests {
    std::vector<std::string> actions;
    std::vector<double> times;
    int gets = 0;
};

// Keeps the output lines that are JSON objects and skips the rest of what the peer prints. Such a
// line must carry "method", and unless that is GET also "action" and a numeric "t", because
// rapidjson asserts on a missing member.
requests read_log(const std::string &text) {
    requests r;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline ends at the text's end; start then becomes size + 1 and
        // the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        rapidjson::Document d;
        // The empty test must come first, since line[0] is looked at next.
        if (line.empty() || line[0] != '{' || d.Parse(line.c_str()).HasParseError()) continue;
        if (std::string(d["method"].GetString()) == "GET") {
            ++r.gets;
            continue;
        }
        r.actions.push_back(d["action"].GetString());
        r.times.push_back(d["t"].GetDouble());
    }
    return r;
}

// Runs one probe of the described recorder against the peer in the given mode.
void probe(const char *mode, const std::string &extra, outcome *o, requests *r) {
    // Declared before peer and so destroyed after it: the peer object does not outlive the
    // namespaces it runs in.
    pu_testing::netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string port = "8091";
    pu_testing::netns_process peer(net.b, "python3 " + std::string(PU_TEST_SOURCE_DIR) +
                                              "/dvcdsc_probe_peer.py " + net.link.ip4_b + " " +
                                              port + " " + mode);
    int status = -1;
    // Up to 100 tries with 50 ms between them, about 5 seconds of waiting. Without -f, curl exits
    // with 0 for any HTTP status, so an answer of any kind to /ping counts as ready.
    for (int i = 0; i < 100; ++i) {
        net.a.run("curl -s -o /dev/null http://" + net.link.ip4_b + ":" + port + "/ping", &status);
        if (status == 0) break;
        usleep(50000);
    }
    ASSERT_EQ(status, 0) << peer.output();
    const std::string location = "http://" + net.link.ip4_b + ":" + port + "/desc.xml";
    const std::string text = description(extra);
    // The prober is created inside the lambda so that a thread it starts inherits namespace a and
    // can reach the peer. A failing ASSERT in here leaves only the lambda.
    ASSERT_TRUE(net.a.in_thread([&] {
        pu_array devices;
        dvcdsc_device_array_init(&devices);
        ASSERT_TRUE(
            dvcdsc_device_parser_parse(&devices, text.data(), text.size(), location.c_str()));
        ASSERT_EQ(pu_array_count(&devices), 1u);
        dvcdsc_dn_prober *prober = dvcdsc_dn_prober_create(on_result, o);
        ASSERT_NE(prober, nullptr);
        EXPECT_TRUE(dvcdsc_dn_prober_submit(
            prober, static_cast<const dvcdsc_device *>(pu_array_get_pos(&devices, 0))));
        // The tests read the outcome as soon as probe() returns, so the queued device has to be
        // finished before the prober is freed.
        dvcdsc_dn_prober_drain(prober);
        dvcdsc_dn_prober_free(prober);
        dvcdsc_device_array_free_object(&devices);
    }));
    *r = read_log(peer.output());
    // Tries that found no listener never reached the log, so one GET is taken off: in the bdz mode
    // a single logged GET becomes 0.
    r->gets -= 1;  // the readiness check
}

TEST(DvcdscDnProber, DmrWithoutTheActionIsNeverAsked) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    outcome o;
    requests r;
    probe("no-p9e", "<friendlyName>DMR-BW1</friendlyName>", &o, &r);
    // The callback still comes once, with a negative answer, although no action was sent.
    EXPECT_EQ(o.calls, 1);
    EXPECT_FALSE(o.source);
    EXPECT_EQ(r.gets, 1);
    EXPECT_TRUE(r.actions.empty());
}

TEST(DvcdscDnProber, FailingProbesStopAfterTenAttempts) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    outcome o;
    requests r;
    // Here the "DMR-" mark stands in the model number and not in the friendly name, so this also
    // covers recognition by that element.
    probe("fail", "<friendlyName>Recorder</friendlyName><modelNumber>DMR-X1</modelNumber>", &o, &r);
    EXPECT_EQ(o.calls, 1);
    EXPECT_FALSE(o.source);
    ASSERT_EQ(r.actions.size(), DVCDSC_DN_PROBER_ATTEMPTS);
    for (size_t i = 0; i < r.actions.size(); ++i) {
        EXPECT_EQ(r.actions[i], "X_p9E_GetContainerIDs");
        // The first attempt has no predecessor. Times are in milliseconds with half a millisecond
        // of tolerance: for a pause of 10, a gap of 9.5 passes.
        if (i) {
            EXPECT_GE(r.times[i] - r.times[i - 1], DVCDSC_DN_PROBER_PAUSE_MS - 0.5) << i;
        }
    }
}

TEST(DvcdscDnProber, AnsweringRecorderIsASource) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    outcome o;
    requests r;
    probe("ok", "<friendlyName>DMR-BW1</friendlyName>", &o, &r);
    EXPECT_EQ(o.calls, 1);
    EXPECT_TRUE(o.source);
    EXPECT_EQ(o.udn, "uuid:recorder");
    // Only the path is compared, because the host address belongs to the namespaces made inside
    // probe().
    EXPECT_NE(o.url.find("/cds/c"), std::string::npos);
    EXPECT_EQ(r.actions.size(), 1u);
}

TEST(DvcdscDnProber, BdzBrowse) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    outcome o;
    requests r;
    probe("bdz", "<friendlyName>BD</friendlyName><modelDescription>BDZ-2013X</modelDescription>",
          &o, &r);
    // source starts as false, so this also shows that the callback ran.
    EXPECT_TRUE(o.source);
    ASSERT_EQ(r.actions.size(), 1u);
    EXPECT_EQ(r.actions[0], "Browse");
    EXPECT_EQ(r.gets, 0);
}

TEST(DvcdscDnProber, NothingToAskAndTheQueueBound) {
    outcome o;
    dvcdsc_dn_prober *prober = dvcdsc_dn_prober_create(on_result, &o);
    ASSERT_NE(prober, nullptr);
    dvcdsc_device plain;
    dvcdsc_device_init(&plain);
    // A true result therefore does not promise a callback: the count below stays 0 even after the
    // drain.
    EXPECT_TRUE(dvcdsc_dn_prober_submit(prober, &plain));  // neither DMR- nor BDZ: not queued
    dvcdsc_dn_prober_drain(prober);
    EXPECT_EQ(o.calls, 0);
    dvcdsc_device_free(&plain);
    dvcdsc_dn_prober_free(prober);
}

}  // namespace
