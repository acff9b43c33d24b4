// Interoperability of the ContentDirectory codecs with a GUPnP service: GUPnP reads the
// arguments of a Browse request made here exactly as given, and the Browse response GUPnP
// writes parses here. The peer runs on the loopback interface of a namespace of its own.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>

#include "av/pav_cds_action.h"
#include "av/tests/pav_action_test_util.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"

namespace {

// The peer and its SCPD belong to the stack's tests.
const std::string k_upnp_tests = PU_TEST_SOURCE_DIR "/../../upnp/tests";
const std::string k_script = k_upnp_tests + "/pupnp_scpd_gupnp_peer.py";
const std::string k_scpd = k_upnp_tests + "/fixtures/scpd_content_directory.xml";

const std::string &python() {
    return pu_testing::gi_python("GUPnP 1.6");
}

TEST(PavCdsActionGupnp, BrowseRequestAndResponse) {
    PU_REQUIRE_NETNS();
    ASSERT_FALSE(python().empty()) << "GUPnP for Python is missing: install python3-gi and "
                                      "gir1.2-gupnp-1.6 (scripts/install-deps)";
    pu_testing::netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    pu_testing::scratch_dir dir;

    const std::string object_id = "a&b <c> \"d\" 'e'\r\nf \xe6\x97\xa5";
    pav_testing::byte_buffer buffer;
    ASSERT_NE(pav_cds_make_browse(buffer.get(), 1, object_id.c_str(), "BrowseDirectChildren", "*",
                                  4294967295u, 0, "+dc:title,-dc:date"),
              nullptr);
    ASSERT_TRUE(pu_testing::write_file(dir.file("request.xml"), buffer.str()));
    const std::string didl =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">\r\n"
        "<item id=\"1\" parentID=\"0\" restricted=\"1\"><dc:title xmlns:dc=\"http://purl.org/dc/"
        "elements/1.1/\">A &amp; B</dc:title></item>\r\n</DIDL-Lite>";
    ASSERT_TRUE(pu_testing::write_file(dir.file("result.txt"), didl));

    int status = -1;
    std::string log =
        ns.run("timeout 60 " + python() + " " + k_script + " " + dir.path() + " " + k_scpd + " " +
                   dir.file("request.xml") + " " + dir.file("result.txt") + " 2>&1",
               &status);
    ASSERT_EQ(status, 0) << log;

    rapidjson::Document args;
    const std::string json = pu_testing::read_file(dir.file("browse_args.json"));
    ASSERT_FALSE(args.Parse(json.c_str()).HasParseError()) << json;
    EXPECT_EQ(std::string(args["ObjectID"].GetString()), object_id);  // the CR included
    EXPECT_STREQ(args["BrowseFlag"].GetString(), "BrowseDirectChildren");
    EXPECT_STREQ(args["Filter"].GetString(), "*");
    EXPECT_STREQ(args["StartingIndex"].GetString(), "4294967295");
    EXPECT_STREQ(args["RequestedCount"].GetString(), "0");
    EXPECT_STREQ(args["SortCriteria"].GetString(), "+dc:title,-dc:date");

    EXPECT_EQ(pu_testing::read_file(dir.file("browse_response_status")), "200");
    const std::string response = pu_testing::read_file(dir.file("browse_response.xml"));
    pav_testing::param_list arguments;
    const char *result = nullptr;
    uint32_t returned = 0, total = 0, update_id = 0;
    ASSERT_TRUE(pav_cds_parse_browse_response(response.data(), response.size(), arguments.get(),
                                              &result, &returned, &total, &update_id))
        << response;
    // GUPnP writes carriage returns as they are, and XML reading turns CR LF into LF.
    std::string expected = didl;
    for (size_t p; (p = expected.find("\r\n")) != std::string::npos;) expected.erase(p, 1);
    EXPECT_EQ(std::string(result), expected);
    EXPECT_EQ(returned, 1u);
    EXPECT_EQ(total, 4294967295u);
    EXPECT_EQ(update_id, 7u);
}

}  // namespace
