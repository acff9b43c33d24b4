// The ContentDirectory's read and write actions as an independent control point on another
// host sees them: GUPnP in a second network namespace finds the server through SSDP, browses
// with GUPnP-AV reading the DIDL-Lite, and is held to what the network may do (vendor actions
// refused, objects created and destroyed only by the box, updates of unrestricted objects).
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <memory>
#include <string>
#include <vector>

#include "server/cds/pmsd_cds_stub.h"
#include "server/tests/cds_soap_device.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"

namespace {

// Gives the interpreter that can load both typelibs. An empty string means none was found, so the
// test asserts on it before building a command from it.
const std::string &python() {
    return pu_testing::gi_python("GUPnP 1.6 GUPnPAV 1.0");
}

// Quotes a string for JSON by putting a backslash before each quote and backslash, so a"b becomes
// "a\"b". Other characters are copied as they are, so the text must hold no control characters
// such as a newline, which JSON forbids inside a string.
std::string json_text(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// One SOAP call for the control point script. The in arguments are a vector of pairs and not a
// map, so they stay in the order written; out names the arguments to read back from the answer.
struct call_spec {
    std::string name;
    std::vector<std::pair<std::string, std::string>> in;
    std::vector<std::string> out;
};

// Writes the calls as one JSON object. DestroyObject on u1 becomes {"name": "DestroyObject", "in":
// [["ObjectID", "u1"]], "out": []} inside the calls array. A comma goes before each element but
// the first, so an empty list gives a plain [].
std::string plan_of(const std::vector<call_spec> &calls) {
    std::string plan = "{\"calls\": [";
    for (size_t i = 0; i < calls.size(); ++i) {
        if (i > 0) plan += ",";
        plan += "{\"name\": " + json_text(calls[i].name) + ", \"in\": [";
        for (size_t j = 0; j < calls[i].in.size(); ++j) {
            if (j > 0) plan += ",";
            plan += "[" + json_text(calls[i].in[j].first) + ", " +
                    json_text(calls[i].in[j].second) + "]";
        }
        plan += "], \"out\": [";
        for (size_t j = 0; j < calls[i].out.size(); ++j) {
            if (j > 0) plan += ",";
            plan += json_text(calls[i].out[j]);
        }
        plan += "]}";
    }
    return plan + "]}";
}

// A RequestedCount of 0 asks for all objects from StartingIndex on, so one call brings the whole
// container.
call_spec browse(const std::string &id, const char *flag) {
    return {"Browse",
            {{"ObjectID", id},
             {"BrowseFlag", flag},
             {"Filter", "*"},
             {"StartingIndex", "0"},
             {"RequestedCount", "0"},
             {"SortCriteria", ""}},
            {"Result", "NumberReturned", "TotalMatches", "UpdateID"}};
}

// The id is empty because the server is the one to assign it in CreateObject. The res element
// carries a vendor attribute naming a local file, which a client on the network must not get
// stored.
const char *kItem =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
    "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">"
    "<item id=\"\" parentID=\"open\" restricted=\"0\"><dc:title>new</dc:title>"
    "<upnp:class>object.item.audioItem.musicTrack</upnp:class>"
    "<res protocolInfo=\"http-get:*:audio/mpeg:*\" pemra:file=\"/etc/passwd\">"
    "http://10.77.1.2/x.mp3</res></item></DIDL-Lite>";

TEST(CdsGupnpNetns, ControlPointOnAnotherHostBrowsesAndIsHeldToTheNetworksRights) {
    PU_REQUIRE_NETNS();
    ASSERT_FALSE(python().empty()) << "GUPnP for Python is missing: install python3-gi, "
                                      "gir1.2-gupnp-1.6 and gir1.2-gupnp-av-1.0 "
                                      "(scripts/install-deps)";
    pu_testing::netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    // Set before the stub starts: the media server runs the stub's actions on action threads.
    pmsd_cds_stub_set_async_mode(true);
    // Declared outside the lambda so that the device outlives the thread that builds it. A socket
    // belongs to the network namespace of the thread that opens it, so the device has to be
    // constructed inside namespace a to be reachable at that side's address.
    std::unique_ptr<pu_cds_soap_test::device> dev;
    ASSERT_TRUE(net.a.in_thread([&] {
        dev = std::make_unique<pu_cds_soap_test::device>(true, pmsd_cds_stub, "", net.link.ip4_a,
                                                         true);
    }));
    ASSERT_TRUE(dev && dev->ok());
    // Containers come before the items that name them as parent. C is restricted and "open" is
    // not, which lets the same request be tried against both; the escaped ampersand in t1 shows
    // whether text survives the DIDL-Lite inside the SOAP answer.
    ASSERT_TRUE(dev->write(
        {"<container id=\"C\" parentID=\"0\" restricted=\"1\"><dc:title>C</dc:title>"
         "<upnp:class>object.container</upnp:class></container>",
         "<container id=\"open\" parentID=\"0\" restricted=\"0\"><dc:title>open</dc:title>"
         "<upnp:class>object.container</upnp:class></container>",
         "<item id=\"t1\" parentID=\"C\" restricted=\"1\"><dc:title>one &amp; two</dc:title>"
         "<upnp:class>object.item.audioItem.musicTrack</upnp:class></item>",
         "<item id=\"u1\" parentID=\"open\" restricted=\"0\"><dc:title>up</dc:title>"
         "<upnp:class>object.item.audioItem.musicTrack</upnp:class></item>"}));

    // The checks below find each answer by its position here, so a call inserted in the middle
    // shifts their indexes. Order matters too: the update (4) precedes the browse that reads it
    // back (5), the destroy (6) comes after that, and the last browse (8) sees what all the others
    // left behind.
    const std::vector<call_spec> calls = {
        browse("C", "BrowseDirectChildren"),
        {"X_ShareFolder", {{"Path", "/mnt/media"}}, {}},
        {"CreateObject", {{"ContainerID", "open"}, {"Elements", kItem}}, {"ObjectID", "Result"}},
        {"CreateObject", {{"ContainerID", "C"}, {"Elements", kItem}}, {"ObjectID", "Result"}},
        {"UpdateObject",
         {{"ObjectID", "u1"},
          {"CurrentTagValue", "<dc:title>up</dc:title>"},
          {"NewTagValue", "<dc:title>down</dc:title>"}},
         {}},
        browse("u1", "BrowseMetadata"),
        {"DestroyObject", {{"ObjectID", "u1"}}, {}},
        {"CreateReference", {{"ContainerID", "open"}, {"ObjectID", "t1"}}, {"NewID"}},
        browse("open", "BrowseDirectChildren"),
    };
    pu_testing::scratch_dir dir;
    pu_testing::write_file(dir.file("plan.json"), plan_of(calls));
    int status = -1;
    // Runs on the other host's side of the link. The timeout command ends a hung script after 60
    // seconds with a non-zero status, and status starts at -1, so a run that sets no status fails
    // the check as well.
    const std::string out =
        net.b.run("timeout 60 " + python() + " " PU_TEST_FIXTURE_DIR "/gupnp_cds_cp.py pu0 30 " +
                      dir.file("plan.json"),
                  &status);
    ASSERT_EQ(status, 0) << out;
    rapidjson::Document d;
    // The whole output is parsed as one document, so the script must print its JSON and nothing
    // else.
    ASSERT_FALSE(d.Parse(out.c_str()).HasParseError()) << out;
    ASSERT_FALSE(d.HasMember("error")) << out;
    EXPECT_STREQ(d["udn"].GetString(), pu_cds_soap_test::kUdn);
    const auto &r = d["calls"];
    // Checked before indexing, since rapidjson asserts on an array index out of range.
    ASSERT_EQ(r.Size(), calls.size()) << out;
    // A null error in an answer means the call succeeded and is mapped to 0; otherwise this is the
    // UPnP error code.
    auto error = [&](size_t i) { return r[i]["error"].IsNull() ? 0 : r[i]["error"].GetInt(); };

    // The browse, read back by GUPnP-AV.
    ASSERT_EQ(error(0), 0) << out;
    EXPECT_STREQ(r[0]["out"]["NumberReturned"].GetString(), "1");
    ASSERT_EQ(r[0]["didl"].Size(), 1u) << out;
    EXPECT_STREQ(r[0]["didl"][0]["id"].GetString(), "t1");
    EXPECT_STREQ(r[0]["didl"][0]["parent"].GetString(), "C");
    EXPECT_STREQ(r[0]["didl"][0]["title"].GetString(), "one & two");
    EXPECT_STREQ(r[0]["didl"][0]["class"].GetString(), "object.item.audioItem.musicTrack");
    EXPECT_TRUE(r[0]["didl"][0]["restricted"].GetBool());

    // What the network may not do, with the code each refusal carries.
    EXPECT_EQ(error(1), 401) << "X_ShareFolder from another host " << out;
    // Both CreateObject calls send the same item, so the container alone makes the difference: 720
    // (cannot process the request) for the open one, 713 (restricted parent) for C. The 401
    // answers mean invalid action, as if the server did not have it.
    EXPECT_EQ(error(2), 720) << "CreateObject in an open container " << out;
    EXPECT_EQ(error(3), 713) << "CreateObject in a restricted container " << out;
    EXPECT_EQ(error(6), 720) << "DestroyObject " << out;
    EXPECT_EQ(error(7), 401) << "CreateReference " << out;

    // An unrestricted object may be retitled from the network, and the change is seen.
    EXPECT_EQ(error(4), 0) << out;
    ASSERT_EQ(error(5), 0) << out;
    ASSERT_EQ(r[5]["didl"].Size(), 1u) << out;
    EXPECT_STREQ(r[5]["didl"][0]["title"].GetString(), "down");

    // Nothing the refused calls sent was stored: the open container holds only u1.
    ASSERT_EQ(error(8), 0) << out;
    // A single child proves three refusals at once: no item was created, u1 outlived the
    // DestroyObject, and no reference to t1 was added.
    ASSERT_EQ(r[8]["didl"].Size(), 1u) << out;
    EXPECT_STREQ(r[8]["didl"][0]["id"].GetString(), "u1");

    // Destroyed on a thread in namespace a, as it was built. Left to the end of the scope, the
    // destructor would run on the test's own thread.
    net.a.in_thread([&] { dev.reset(); });
}

}  // namespace
