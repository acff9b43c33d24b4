// The scheduled-recording stub as an independent control point sees it: GUPnP in a second
// network namespace finds the server through SSDP, reads the service's SCPD and calls the
// actions with the argument types it declares.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <memory>
#include <string>

#include "control/tests/xsrs_stub_device.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"

namespace {

// Gives the interpreter the support helper picked for the GUPnP 1.6 bindings. An empty string
// means none was found, so the test checks for that before it builds a command line from the
// value.
const std::string &python() {
    return pu_testing::gi_python("GUPnP 1.6");
}

TEST(PxsrsStubGupnp, ControlPointCallsTheActionsFromTheScpd) {
    PU_REQUIRE_NETNS();
    ASSERT_FALSE(python().empty()) << "GUPnP for Python is missing: install python3-gi and "
                                      "gir1.2-gupnp-1.6 (scripts/install-deps)";
    // The device runs in namespace a and the control point in b, so discovery and calls both have
    // to cross the link between them.
    pu_testing::netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    std::unique_ptr<xsrs_stub_test::device> dev;
    // A socket belongs to the network namespace of the thread that opens it, so the device has to
    // be built on a thread inside a.
    ASSERT_TRUE(net.a.in_thread(
        [&] { dev = std::make_unique<xsrs_stub_test::device>(net.link.ip4_a, true); }));
    ASSERT_TRUE(dev && dev->ok());

    pu_testing::scratch_dir dir;
    // Replies are matched to calls by position: r[0] to r[3] below answer these four entries in
    // order. The second is meant to fail with 830 and the third, which leaves out its argument,
    // with 402.
    pu_testing::write_file(dir.file("plan.json"),
                           R"({"calls": [
          {"name": "X_CreateRecordSchedule", "in": [["Elements", "<xsrs/>"]],
           "out": ["RecordScheduleID", "Result", "UpdateID"]},
          {"name": "X_CreateRecordSchedule", "in": [["Elements", "conflict"]], "out": []},
          {"name": "X_DeleteRecordSchedule", "in": [], "out": []},
          {"name": "X_GetRecordScheduleList",
           "in": [["SearchCriteria", ""], ["Filter", "*"], ["StartingIndex", "1"],
                  ["RequestedCount", "2"], ["SortCriteria", ""]],
           "out": ["Result", "NumberReturned", "TotalMatches", "UpdateID"]}
        ]})");
    int status = -1;
    const std::string out =
        net.b.run("timeout 60 " + python() + " " PU_TEST_FIXTURE_DIR "/gupnp_xsrs_cp.py pu0 30 " +
                      dir.file("plan.json"),
                  &status);
    ASSERT_EQ(status, 0) << out;
    rapidjson::Document d;
    ASSERT_FALSE(d.Parse(out.c_str()).HasParseError()) << out;
    ASSERT_FALSE(d.HasMember("error")) << out;
    EXPECT_STREQ(d["udn"].GetString(), xsrs_stub_test::kUdn);
    ASSERT_EQ(d["actions"].Size(), 5u) << out;
    EXPECT_STREQ(d["actions"][0].GetString(), "X_CreateRecordSchedule");
    const auto &r = d["calls"];
    ASSERT_EQ(r.Size(), 4u) << out;
    // Out arguments are read as JSON strings even when they hold numbers, while an error is null
    // on success and an integer otherwise.
    ASSERT_TRUE(r[0]["error"].IsNull()) << out;
    EXPECT_STREQ(r[0]["out"]["RecordScheduleID"].GetString(), "1");
    EXPECT_STREQ(r[0]["out"]["UpdateID"].GetString(), "0");
    EXPECT_NE(std::string(r[0]["out"]["Result"].GetString()).find("<item id=\"1\">"),
              std::string::npos);
    EXPECT_EQ(r[1]["error"].GetInt(), 830) << out;
    EXPECT_STREQ(r[1]["message"].GetString(), "Error");
    EXPECT_EQ(r[2]["error"].GetInt(), 402) << out;
    ASSERT_TRUE(r[3]["error"].IsNull()) << out;
    // Starting at index 1 of 3 schedules leaves 3 - 1 = 2, which is also the count requested.
    EXPECT_STREQ(r[3]["out"]["NumberReturned"].GetString(), "2");
    EXPECT_STREQ(r[3]["out"]["TotalMatches"].GetString(), "3");
    EXPECT_STREQ(r[3]["out"]["UpdateID"].GetString(), "7");

    // Torn down inside namespace a, where it was built, and before net goes out of scope.
    net.a.in_thread([&] { dev.reset(); });
}

}  // namespace
