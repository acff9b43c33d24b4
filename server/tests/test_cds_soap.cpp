// Browse, Search, the capability actions and the ConnectionManager over the stack's real SOAP
// and GENA on loopback: requests by curl from the box's own address and from another loopback
// address (a client on the network), results read back with the AV codecs and by GUPnP-AV,
// events received by a scripted subscriber.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "av/pav_cds_action.h"
#include "av/pav_cms_action.h"
#include "server/tests/cds_soap_device.h"
#include "testing/pu_test_support.h"
#include "upnp/tests/pupnp_gena_test_device.h"
#include "upnp/tests/pupnp_http_test_client.h"

namespace {

using pu_cds_soap_test::device;

// The source address of a client on the network: any loopback address but 127.0.0.1 reaches
// the server without being the box's own.
constexpr const char *kNetworkSource = "127.0.0.2";

// Builds a SOAP request by hand for the ConnectionManager tests; the ContentDirectory tests use
// the AV codec instead. The arguments go in unescaped, so callers pass finished XML elements. The
// service type becomes the namespace of the action element.
std::string envelope(const char *type, const char *action, const std::string &arguments) {
    return std::string(
               "<?xml version=\"1.0\"?><s:Envelope "
               "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:") +
           action + " xmlns:u=\"" + type + "\">" + arguments + "</u:" + action +
           "></s:Body></s:Envelope>";
}

// gtest makes a new fixture object for each test, so every test starts with a device of its own
// and sees no content or subscription from another.
class CdsSoap : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests may take a working
    // device for granted.
    void SetUp() override { ASSERT_TRUE(dev.ok()); }

    // Sends one SOAP request with curl. A null source leaves the choice of address to the system,
    // so the request counts as coming from the box itself; kNetworkSource makes it a client on the
    // network. Extra headers go into the command line as given, so callers quote them for the
    // shell.
    pupnp_test::http_answer post(const char *path, const char *type, const char *action,
                                 const std::string &body, const char *source = nullptr,
                                 const std::string &headers = "") {
        // The body travels through a file because its quotes would clash with those of the command
        // line. The file is overwritten by each call, so requests must follow one another and not
        // run side by side.
        const std::string file = dev.dir().file("request.xml");
        pu_testing::write_file(file, body);
        // UPnP wants the SOAPACTION value as type#action inside double quotes. Binary mode matters
        // too: curl's plain data option would strip line breaks from the file.
        std::string args =
            "-X POST -H 'Content-Type: text/xml; charset=\"utf-8\"' -H 'SOAPACTION: \"" +
            std::string(type) + "#" + action + "\"' --data-binary @'" + file + "' " + headers;
        // Binds curl to this source address, which is what the server judges the client by.
        if (source != nullptr) args += std::string(" --interface ") + source;
        return pupnp_test::curl(dev.dir(), args + " '" + dev.url(path) + "'");
    }
    // What a client sees of one Browse: result and the counts are filled from a good answer, code
    // from a fault. The fields that do not apply stay empty or 0.
    struct browsed {
        int status = 0;
        std::string body, result, code;
        uint32_t returned = 0, total = 0, update = 0;
    };
    // Builds the request with the AV codec, posts it and reads the answer with the same codec, so
    // the tests work on decoded DIDL-Lite and not on escaped XML.
    browsed browse(const std::string &id, const std::string &flag, uint32_t start, uint32_t count,
                   const std::string &sort = "", const char *source = nullptr,
                   const std::string &headers = "") {
        pu_uchar_array body;
        pu_uchar_array_init(&body);
        pav_cds_make_browse(&body, 1, id.c_str(), flag.c_str(), "*", start, count, sort.c_str());
        const pupnp_test::http_answer a =
            post("/dev/cds/control", pu_cds_soap_test::kCdsType, "Browse",
                 std::string(static_cast<const char *>(body.data), body.used), source, headers);
        pu_array_free(&body);
        browsed out;
        out.status = a.status;
        out.body = a.body;
        pu_param args;
        pu_str_array_init(&args);
        const char *result = nullptr;
        if (pav_cds_parse_browse_response(a.body.data(), a.body.size(), &args, &result,
                                          &out.returned, &out.total, &out.update)) {
            // Copied into a string of its own, so it remains valid after args is freed below.
            out.result = result;
        }
        const size_t at = a.body.find("<errorCode>");
        // The tag is 11 characters long and UPnP codes here have three digits, so "<errorCode>402"
        // gives "402". A successful answer has no such tag and leaves code empty.
        if (at != std::string::npos) out.code = a.body.substr(at + 11, 3);
        pu_str_array_free(&args);
        return out;
    }
    // Writes one container and n items below it in a single call, the container first because the
    // items name it as parent. Numbering starts at 1000 so that the ids have equal width and sort
    // as text in number order: fill("C", 3) gives C-1000 to C-1002. The address and port in double
    // brackets are placeholders which the server replaces when it answers.
    void fill(const std::string &id, int n) {
        std::vector<std::string> objects = {
            "<container id=\"" + id + "\" parentID=\"0\" restricted=\"1\"><dc:title>" + id +
            "</dc:title><upnp:class>object.container</upnp:class></container>"};
        for (int i = 0; i < n; ++i) {
            const std::string name = id + "-" + std::to_string(1000 + i);
            objects.push_back(
                "<item id=\"" + name + "\" parentID=\"" + id + "\" restricted=\"1\"><dc:title>" +
                name +
                " &amp; co</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class>"
                "<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3\" size=\"1000\" "
                "pemra:file=\"/mnt/media/" +
                name + ".mp3\" pemra:transporter=\"file\">http://[[IP]]:[[PORT]]/" + name +
                "_0.mp3</res></item>");
        }
        // A fatal failure in a helper ends only the helper, not the test that called it; it is
        // still recorded against that test.
        ASSERT_TRUE(dev.write(objects));
    }

    device dev;
};

// Moves on by one character after each match, so overlapping matches would count as well; that
// cannot happen with "<item ". The space in that text keeps it from matching longer element names.
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Returned counts the objects in this answer and total counts all matches, so a page must change
// the first and leave the second at 300.
TEST_F(CdsSoap, BrowsePagesAndErrorsAsClientsSeeThem) {
    fill("C", 300);
    browsed all = browse("C", "BrowseDirectChildren", 0, 300, "", kNetworkSource);
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(all.returned, 300u);
    EXPECT_EQ(all.total, 300u);
    EXPECT_EQ(count_of(all.result, "<item "), 300u);
    // A count of 0 means no limit: starting at 290 of 300 leaves the last 10.
    browsed tail = browse("C", "BrowseDirectChildren", 290, 0, "", kNetworkSource);
    EXPECT_EQ(tail.returned, 10u);
    EXPECT_EQ(tail.total, 300u);
    // One refused request per row, with the UPnP code expected in the fault.
    struct row {
        const char *id, *flag, *sort, *source, *code;
    };
    // The flag is matched with its exact case, so the lower-case spelling is an invalid argument
    // (402). Sort criteria fail with 709 both for a vendor key asked for from the network and for
    // a key without its leading + or -. An unknown object gives 701.
    for (const row &r : std::vector<row>{
             {"C", "browsedirectchildren", "", kNetworkSource, "402"},
             {"C", "BrowseDirectChildren", "+pemra:playCount", kNetworkSource, "709"},
             {"C", "BrowseDirectChildren", "dc:title", kNetworkSource, "709"},
             {"nothing", "BrowseMetadata", "", kNetworkSource, "701"},
         }) {
        browsed b = browse(r.id, r.flag, 0, 0, r.sort, r.source);
        // UPnP reports an action error as HTTP 500 with a SOAP fault, so the status is the same
        // for all rows and the code is what tells them apart.
        EXPECT_EQ(b.status, 500) << r.flag << " " << r.sort;
        EXPECT_EQ(b.code, r.code) << b.body;
    }
    // The box may sort by the vendor keys.
    EXPECT_EQ(browse("C", "BrowseDirectChildren", 0, 5, "+pemra:playCount").status, 200);
    // Search through the same result loop.
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    // Starts at 10 and asks for 200 of the 300 items, so the limit is reached before the list
    // ends: 200 returned, 300 in total.
    pav_cds_make_search(&body, 1, "C", "upnp:class derivedfrom \"object.item\"", "*", 10, 200,
                        "-dc:title");
    const pupnp_test::http_answer a =
        post("/dev/cds/control", pu_cds_soap_test::kCdsType, "Search",
             std::string(static_cast<const char *>(body.data), body.used), kNetworkSource);
    pu_array_free(&body);
    ASSERT_EQ(a.status, 200) << a.body;
    pu_param args;
    pu_str_array_init(&args);
    const char *result = nullptr;
    uint32_t returned = 0, total = 0, update = 0;
    ASSERT_TRUE(pav_cds_parse_search_response(a.body.data(), a.body.size(), &args, &result,
                                              &returned, &total, &update));
    EXPECT_EQ(returned, 200u);
    EXPECT_EQ(total, 300u);
    EXPECT_EQ(count_of(result, "<item "), 200u);
    // Vendor attributes are withheld from the network even though the filter is "*".
    EXPECT_EQ(std::string(result).find("pemra:file"), std::string::npos);
    pu_str_array_free(&args);
}

// The same object is read twice, once as each kind of client. The network must get a usable
// address for the file but not the attributes that tell where it lies on the box.
TEST_F(CdsSoap, InternalIdsOnlyForTheBox) {
    fill("C", 3);
    browsed network = browse("C-1000", "BrowseMetadata", 0, 0, "", kNetworkSource);
    ASSERT_EQ(network.status, 200) << network.body;
    EXPECT_NE(network.result.find("C-1000_0.mp3"), std::string::npos);
    // The placeholder became the server's address and not the client's, which differs here because
    // the request came from the second loopback address.
    EXPECT_NE(network.result.find("http://127.0.0.1:"), std::string::npos) << network.result;
    EXPECT_EQ(network.result.find("pemra:file"), std::string::npos) << network.result;
    EXPECT_EQ(network.result.find("pemra:transporter"), std::string::npos);
    // No source is given, so this is the box asking, and the local path is part of the answer.
    browsed local = browse("C-1000", "BrowseMetadata", 0, 0);
    ASSERT_EQ(local.status, 200) << local.body;
    EXPECT_NE(local.result.find("pemra:file=\"/mnt/media/C-1000.mp3\""), std::string::npos);
}

TEST_F(CdsSoap, SortCapabilitiesByClient) {
    // Asks for the sort capabilities as the given client and returns them as text, or "(failed)"
    // when the answer does not parse. The text is copied into out before args is freed.
    auto caps = [this](const char *source) {
        pu_uchar_array body;
        pu_uchar_array_init(&body);
        pav_cds_make_get_sort_capabilities(&body, 1);
        const pupnp_test::http_answer a =
            post("/dev/cds/control", pu_cds_soap_test::kCdsType, "GetSortCapabilities",
                 std::string(static_cast<const char *>(body.data), body.used), source);
        pu_array_free(&body);
        pu_param args;
        pu_str_array_init(&args);
        const char *text = nullptr;
        std::string out =
            pav_cds_parse_get_sort_capabilities_response(a.body.data(), a.body.size(), &args, &text)
                ? text
                : "(failed)";
        pu_str_array_free(&args);
        return out;
    };
    // The network's list is compared in full, so a vendor key added to it would fail here. For the
    // box it is enough that a vendor key is present.
    EXPECT_EQ(caps(kNetworkSource), "dc:title,dc:date,upnp:album");
    EXPECT_NE(caps(nullptr).find("pemra:playCount"), std::string::npos);
}

// GUPnP-AV reads every Browse result the server writes.
TEST_F(CdsSoap, GupnpAvParsesBrowseResults) {
    const std::string peer = std::string(PU_TEST_SOURCE_DIR) + "/../../av/tests/gupnp_av_peer.py";
    ASSERT_FALSE(pu_testing::gi_python("GUPnPAV 1.0").empty())
        << "GUPnP-AV for Python is missing: install python3-gi and "
           "gir1.2-gupnp-av-1.0 (scripts/install-deps)";
    fill("C", 130);
    // One Browse request with the number of objects the parser must find. An objects value of 0
    // marks the root, whose number of children is not fixed by this test.
    struct row {
        std::string id, flag;
        uint32_t start, count;
        size_t objects;
    };
    // With 130 items, starting at 120 leaves 10. BrowseMetadata describes the object itself, so it
    // gives 1 for an item and for the container, whatever the container holds.
    for (const row &r : std::vector<row>{{"C", "BrowseDirectChildren", 0, 0, 130},
                                         {"C", "BrowseDirectChildren", 120, 0, 10},
                                         {"C-1005", "BrowseMetadata", 0, 0, 1},
                                         {"0", "BrowseDirectChildren", 0, 0, 0},
                                         {"C", "BrowseMetadata", 0, 0, 1}}) {
        SCOPED_TRACE(r.id + " " + r.flag);
        // Both kinds of client are tried because the box's answers carry vendor attributes that
        // the network's lack, and each form must be readable. The cast gives both list elements
        // the same type, without which the loop would not compile.
        for (const char *source : {kNetworkSource, static_cast<const char *>(nullptr)}) {
            browsed b = browse(r.id, r.flag, r.start, r.count, "", source);
            ASSERT_EQ(b.status, 200) << b.body;
            // Stored in a file and fed to the parser on standard input, which spares quoting XML
            // for the shell.
            pu_testing::write_file(dev.dir().file("result.xml"), b.result);
            int status = -1;
            const std::string out = pu_testing::run_command(
                "/usr/bin/python3 '" + peer + "' parse < '" + dev.dir().file("result.xml") + "'",
                &status);
            ASSERT_EQ(status, 0) << out;
            rapidjson::Document d;
            ASSERT_FALSE(d.Parse(out.c_str()).HasParseError()) << out;
            ASSERT_TRUE(d.IsArray());
            if (r.objects == 0) {
                EXPECT_GE(d.Size(), 1u);  // the root's children: C itself
                continue;
            }
            EXPECT_EQ(d.Size(), r.objects);
            if (r.flag == "BrowseDirectChildren") {
                // The title is "C-1000 & co": the id takes positions 0 to 5, so " & co" must start
                // at 6. Finding a bare ampersand there also shows that the escaping was undone
                // exactly once.
                EXPECT_EQ(std::string(d[0]["title"].GetString()).find(" & co"), 6u) << out;
                EXPECT_EQ(b.returned, r.objects);
            }
        }
    }
}

// Checks the answers of the default connection first, then a table of refusals, and last the old
// state variable query.
TEST_F(CdsSoap, ConnectionManagerAnswers) {
    const char *type = pu_cds_soap_test::kCmsType;
    // Sends each request from the box's own address, so none of the refusals below is due to where
    // the client is.
    auto call = [&](const char *action, const std::string &args, const std::string &headers = "") {
        return post("/dev/cms/control", type, action, envelope(type, action, args), nullptr,
                    headers);
    };
    pupnp_test::http_answer ids = call("GetCurrentConnectionIDs", "");
    ASSERT_EQ(ids.status, 200) << ids.body;
    EXPECT_NE(ids.body.find("<ConnectionIDs>0</ConnectionIDs>"), std::string::npos) << ids.body;
    pupnp_test::http_answer info =
        call("GetCurrentConnectionInfo", "<ConnectionID>0</ConnectionID>");
    ASSERT_EQ(info.status, 200) << info.body;
    // Connection 0 is the only one listed above. It belongs to no rendering or transport instance
    // and has no peer, for which UPnP uses -1.
    for (const char *part : {"<RcsID>-1</RcsID>", "<AVTransportID>-1</AVTransportID>",
                             "<PeerConnectionID>-1</PeerConnectionID>",
                             "<Direction>Output</Direction>", "<Status>Unknown</Status>"}) {
        EXPECT_NE(info.body.find(part), std::string::npos) << part;
    }
    struct row {
        const char *action;
        std::string args, headers;
        int status;
        const char *code;
    };
    // An unknown connection gives 706 and a missing argument 402. The two optional actions are
    // answered 401 although their arguments are complete, since the service does not offer them.
    // In the last three rows a header makes HTTP refuse the request before any action runs, so
    // there is no UPnP code and the null skips that check.
    for (const row &r : std::vector<row>{
             {"GetCurrentConnectionInfo", "<ConnectionID>1</ConnectionID>", "", 500, "706"},
             {"GetCurrentConnectionInfo", "", "", 500, "402"},
             {"PrepareForConnection",
              "<RemoteProtocolInfo>a</RemoteProtocolInfo><PeerConnectionManager>b"
              "</PeerConnectionManager><PeerConnectionID>0</PeerConnectionID><Direction>Input"
              "</Direction>",
              "", 500, "401"},
             {"ConnectionComplete", "<ConnectionID>0</ConnectionID>", "", 500, "401"},
             {"GetCurrentConnectionIDs", "", "-H 'Range: bytes=0-'", 406, nullptr},
             {"GetCurrentConnectionIDs", "", "-H 'If-Match: *'", 412, nullptr},
             {"GetCurrentConnectionIDs", "", "-H 'If-Unmodified-Since: x'", 412, nullptr},
         }) {
        SCOPED_TRACE(std::string(r.action) + " " + r.headers);
        pupnp_test::http_answer a = call(r.action, r.args, r.headers);
        EXPECT_EQ(a.status, r.status) << a.body;
        if (r.code != nullptr) {
            EXPECT_NE(a.body.find(std::string("<errorCode>") + r.code + "</errorCode>"),
                      std::string::npos)
                << a.body;
        }
    }
    // This query belongs to the UPnP control namespace and not to the service, so that type goes
    // into both the envelope and the SOAPACTION header.
    const std::string query = envelope("urn:schemas-upnp-org:control-1-0", "QueryStateVariable",
                                       "<varName>SourceProtocolInfo</varName>");
    pupnp_test::http_answer q =
        post("/dev/cms/control", "urn:schemas-upnp-org:control-1-0", "QueryStateVariable", query);
    EXPECT_EQ(q.status, 500);
    EXPECT_NE(q.body.find("<errorCode>401</errorCode>"), std::string::npos) << q.body;
}

// Follows one value through both ways of seeing it, the action's answer and the events, and counts
// the events to show that setting an unchanged value raises none.
TEST_F(CdsSoap, SourceProtocolInfoFromTheEntityEventedOncePerChange) {
    // Returns the source list as the action reports it. The sink list must be empty, as a server
    // receives no streams; anything else gives "(failed)", which no comparison below expects.
    auto protocol_info = [this] {
        const char *type = pu_cds_soap_test::kCmsType;
        pupnp_test::http_answer a = post("/dev/cms/control", type, "GetProtocolInfo",
                                         envelope(type, "GetProtocolInfo", ""));
        pu_param args;
        pu_str_array_init(&args);
        const char *source = nullptr, *sink = nullptr;
        std::string out = pav_cms_parse_get_protocol_info_response(a.body.data(), a.body.size(),
                                                                   &args, &source, &sink) &&
                                  std::string(sink).empty()
                              ? source
                              : "(failed)";
        pu_str_array_free(&args);
        return out;
    };
    EXPECT_EQ(protocol_info(), "");
    // The subscriber runs in the background and prints the port it listens on first. That number
    // is needed for the callback address, so it has to be read before subscribing.
    pupnp_gena_test::background peer(
        dev.dir(), "/usr/bin/python3 " + pupnp_gena_test::kScripts +
                       "/../../upnp/tests/pupnp_gena_notify_peer.py --lifetime 60");
    const int port = peer.first_number();
    ASSERT_NE(port, 0) << peer.output();
    pupnp_gena_test::answer sub = pupnp_gena_test::curl(
        dev.dir(), "SUBSCRIBE", dev.url("/dev/cms/event"),
        "-H 'CALLBACK: <http://127.0.0.1:" + std::to_string(port) + "/cb>' -H 'NT: upnp:event'");
    ASSERT_EQ(sub.status, 200);
    ASSERT_TRUE(peer.wait_records(1));  // the initial event
    // A created object's protocolInfo reaches the ConnectionManager through the hook.
    pu_str_array values;
    pu_str_array_init(&values);
    pu_str_array_cato(&values, "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_MP_SD");
    ASSERT_TRUE(set_created_protocol_info(&values));
    EXPECT_EQ(protocol_info(), "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_MP_SD");
    // Waiting here makes sure the event for this value has arrived before the value changes again,
    // so that records[1] can be checked for it.
    ASSERT_TRUE(peer.wait_records(2));
    // The same text again raises no event.
    ASSERT_TRUE(pmsd_cms_entity_set_source_protocol_info(
        dev.cms_entity(), "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_MP_SD"));
    // A real change right after the repeated one. Had the repeat raised an event, there would be
    // four records in the end and not three.
    ASSERT_TRUE(pmsd_cms_entity_set_source_protocol_info(dev.cms_entity(), "http-get:*:x/y:*"));
    ASSERT_TRUE(peer.wait_records(3));
    // Leaves time for a surplus event to arrive. Without the pause the exact count below could
    // pass simply because a fourth event was still on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto records = peer.records();
    ASSERT_EQ(records.size(), 3u) << peer.output();
    EXPECT_STREQ(records[0]["variables"]["SourceProtocolInfo"].GetString(), "");
    EXPECT_STREQ(records[0]["variables"]["CurrentConnectionIDs"].GetString(), "0");
    EXPECT_STREQ(records[1]["variables"]["SourceProtocolInfo"].GetString(),
                 "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_MP_SD");
    EXPECT_STREQ(records[2]["variables"]["SourceProtocolInfo"].GetString(), "http-get:*:x/y:*");
    pu_str_array_free(&values);
}

// Subscribes while the container does not exist yet, so the first record holds the state before
// the change and the second what the change caused.
TEST_F(CdsSoap, ContentChangesRaiseSystemUpdateIdEvents) {
    pupnp_gena_test::background peer(
        dev.dir(), "/usr/bin/python3 " + pupnp_gena_test::kScripts +
                       "/../../upnp/tests/pupnp_gena_notify_peer.py --lifetime 60");
    const int port = peer.first_number();
    ASSERT_NE(port, 0) << peer.output();
    pupnp_gena_test::answer sub = pupnp_gena_test::curl(
        dev.dir(), "SUBSCRIBE", dev.url("/dev/cds/event"),
        "-H 'CALLBACK: <http://127.0.0.1:" + std::to_string(port) + "/cb>' -H 'NT: upnp:event'");
    ASSERT_EQ(sub.status, 200);
    ASSERT_TRUE(peer.wait_records(1));
    // Kept to compare with later. The test asks for a different number and not a certain one, so
    // it does not depend on how many updates a write counts as.
    const std::string first = peer.records()[0]["variables"]["SystemUpdateID"].GetString();
    fill("C", 2);
    ASSERT_TRUE(peer.wait_records(2)) << peer.output();
    const auto records = peer.records();
    const auto &vars = records[1]["variables"];
    EXPECT_NE(std::string(vars["SystemUpdateID"].GetString()), first);
    // The current back end names the changed containers ("id,updateID" pairs, C among them)
    // and gives no change events.
    ASSERT_TRUE(vars.HasMember("ContainerUpdateIDs"));
    const std::string pairs = vars["ContainerUpdateIDs"].GetString();
    // A comma is added at both ends so that the id matches as a whole entry, also in first place:
    // "C,5" becomes ",C,5," and contains ",C,", while an id such as XC would not match.
    EXPECT_NE(("," + pairs + ",").find(",C,"), std::string::npos) << pairs;
    EXPECT_FALSE(vars.HasMember("LastChange"));
}

// A plain test and not one of the fixture's, because the fixture's device comes with a
// ConnectionManager. The log capture is created first, as the message is written while the device
// is being constructed.
TEST(CdsSoapDevice, StartsWithoutAConnectionManager) {
    pupnp_test::log_capture log;
    device dev(false);
    EXPECT_TRUE(dev.ok());
    EXPECT_TRUE(log.contains("cms service is not found in device(uuid:")) << log.all();
}

}  // namespace
