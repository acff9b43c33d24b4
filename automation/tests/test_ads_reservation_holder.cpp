// The reservation holders against scripted TransferTool and scheduled-recording peers on
// loopback, and their two body readers on their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/ads_reservation_holder.h"
#include "automation/tests/ads_test_http.h"
#include "server/recorder/pxsrs_action.h"

using namespace pemra::dmsp::ads;
using ads_testing::fake_http;

namespace {

// 2027-01-01T00:00:00Z and one hour later.
constexpr int64_t kT0 = 1798761600;
constexpr int64_t kT1 = kT0 + 3600;

std::string json_reply(const std::string &body) {
    return fake_http::reply(200, body, "application/json");
}

// Both parser tables in this file share this row type. The periods of a row are compared only when
// ok is true, so rows that expect a refusal leave them empty.
struct list_case {
    const char *name;
    std::string body;
    bool ok;
    std::vector<reserved_period> periods;
};

}  // namespace

TEST(ReservationList, BodiesGiveTheirPeriods) {
    // A well-formed element that gives {kT0, kT1}. The skip rows place it after the bad element,
    // so they pass only if the parser drops the bad one and still reads on to this one.
    const std::string a =
        "{\"startTime\":\"2027-01-01T00:00:00Z\",\"endTime\":\"2027-01-01T01:00:00Z\"}";
    const list_case cases[] = {
        {"empty results", "{\"results\":[]}", true, {}},
        {"one", "{\"results\":[" + a + "]}", true, {{kT0, kT1}}},
        {"other members ignored",
         "{\"x\":1,\"results\":[{\"id\":3,\"startTime\":\"2027-01-01T00:00:00Z\","
         "\"endTime\":\"2027-01-01T01:00:00Z\",\"kind\":\"move\"}]}",
         true,
         {{kT0, kT1}}},
        {"no endTime skipped",
         "{\"results\":[{\"startTime\":\"2027-01-01T00:00:00Z\"}," + a + "]}",
         true,
         {{kT0, kT1}}},
        {"number instead of string skipped",
         "{\"results\":[{\"startTime\":1798761600,\"endTime\":\"2027-01-01T01:00:00Z\"}," + a +
             "]}",
         true,
         {{kT0, kT1}}},
        {"unreadable time skipped",
         "{\"results\":[{\"startTime\":\"soon\",\"endTime\":\"later\"}," + a + "]}",
         true,
         {{kT0, kT1}}},
        {"non-object element skipped",
         "{\"results\":[1,\"x\",[]," + a + ",null]}",
         true,
         {{kT0, kT1}}},
        {"local time with milliseconds",
         "{\"results\":[{\"startTime\":\"2027-01-01T09:00:00.000+09:00\","
         "\"endTime\":\"2027-01-01T10:00:00.000+09:00\"}]}",
         true,
         {{kT0, kT1}}},
        {"not JSON", "<html/>", false, {}},
        {"cut off", "{\"results\":[" + a, false, {}},
        {"root is an array", "[{\"results\":[]}]", false, {}},
        {"root is a string", "\"results\"", false, {}},
        {"no results", "{\"result\":[]}", false, {}},
        {"results not an array", "{\"results\":{}}", false, {}},
    };
    for (const auto &c : cases) {
        // A fresh list for each row, because the parser's output is compared as a whole. What a
        // refused body leaves in the list is not checked here; TransferToolFailures checks that
        // through the holder.
        std::vector<reserved_period> got;
        EXPECT_EQ(parse_reservation_list(c.body.data(), c.body.size(), &got), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(got, c.periods) << c.name;
        }
    }
}

TEST(ReservationList, TransferToolHolderAsksItsList) {
    fake_http peer([](const ads_testing::http_request &r) {
        // rfind with position 0 is a prefix test on the request line. A wrong path gets a 404,
        // which makes get_reservations fail, so the test also pins how the path is joined to
        // base_url.
        if (r.head.rfind("GET /tt/api/reservation_list HTTP/1.1", 0) != 0)
            return fake_http::reply(404, "");
        return json_reply(
            "{\"results\":[{\"startTime\":\"2027-01-01T00:00:00Z\",\"endTime\":"
            "\"2027-01-01T01:00:00Z\"}]}");
    });
    ASSERT_GT(peer.port(), 0);
    transfertool holder;
    // The extra "tt/" shows that the holder keeps a path in base_url: the request must become
    // /tt/api/reservation_list, not /api/reservation_list.
    holder.base_url = peer.base() + "tt/";
    // Both flags are set by hand in place of a search for the tool; without them no request is
    // sent, as FlagsDecideWhetherTheToolIsAsked shows.
    holder.searched = holder.found = true;
    std::vector<reserved_period> got{{1, 2}};
    ASSERT_TRUE(holder.get_reservations(&got));
    // Appended after what the list held.
    EXPECT_EQ(got, (std::vector<reserved_period>{{1, 2}, {kT0, kT1}}));
}

TEST(ReservationList, TransferToolFailures) {
    struct failure_case {
        const char *name;
        std::string reply;
    };
    // The two status rows carry a body that would parse as an empty list, so the status alone must
    // make them fail. The oversized row is valid JSON too: its padding already fills
    // max_reply_bytes, and the text around it pushes the body over the limit.
    const failure_case cases[] = {
        {"status 404", fake_http::reply(404, "{\"results\":[]}")},
        {"status 500", fake_http::reply(500, "{\"results\":[]}")},
        {"not JSON", json_reply("results")},
        {"no answer", ""},
        {"body over 4 MiB",
         json_reply("{\"results\":[],\"pad\":\"" + std::string(max_reply_bytes, 'x') + "\"}")},
    };
    for (const auto &c : cases) {
        // The handler captures the row by reference, which holds because the peer is destroyed at
        // the end of each pass, before the table goes away.
        fake_http peer([&](const ads_testing::http_request &) { return c.reply; });
        transfertool holder;
        holder.base_url = peer.base();
        holder.searched = holder.found = true;
        std::vector<reserved_period> got;
        EXPECT_FALSE(holder.get_reservations(&got)) << c.name;
        EXPECT_TRUE(got.empty()) << c.name;
    }
}

TEST(ReservationList, ExactlyFourMiBIsRead) {
    const std::string head = "{\"results\":[],\"pad\":\"";
    // The 2 stands for the closing quote and brace. The head has 21 characters, so a limit of
    // 4194304 leaves room for 4194281 of padding, and 21 + 4194281 + 2 lands exactly on the limit.
    const std::string body = head + std::string(max_reply_bytes - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(body.size(), max_reply_bytes);
    fake_http peer([&](const ads_testing::http_request &) { return json_reply(body); });
    // The client's get is used because it hands back the body itself, so a reply cut short would
    // be noticed. Through get_reservations the result would be just an empty list.
    pemra::dmsp::util::transfertool client;
    client.base_url = peer.base();
    client.searched = client.found = true;
    std::string out;
    ASSERT_TRUE(client.get("x", &out));
    EXPECT_EQ(out, body);
}

TEST(ReservationList, FlagsDecideWhetherTheToolIsAsked) {
    fake_http peer(
        [](const ads_testing::http_request &) { return json_reply("{\"results\":[]}"); });
    transfertool holder;
    holder.base_url = peer.base();
    std::vector<reserved_period> got;
    // Not found: nothing to contribute, not an error, and no request.
    EXPECT_TRUE(holder.get_reservations(&got));
    holder.found = true;  // found but never searched: the client refuses
    EXPECT_FALSE(holder.get_reservations(&got));
    // Covers both calls above: neither the holder that was not found nor the refused one reached
    // the peer.
    EXPECT_EQ(peer.count(), 0);
    std::string out;
    // The plain get refuses as well while searched is false. The final count of 1 proves that this
    // call sent nothing either.
    EXPECT_FALSE(holder.get("api/reservation_list", &out));
    holder.searched = true;
    EXPECT_TRUE(holder.get_reservations(&got));
    EXPECT_EQ(peer.count(), 1);
}

namespace {

// An empty argument leaves its element out altogether, which is how the rows for a missing start
// or duration are made.
std::string schedule(const std::string &start, const std::string &duration) {
    std::string s = "<item>";
    if (!start.empty())
        s += "<x_srs:scheduledStartDateTime>" + start + "</x_srs:scheduledStartDateTime>";
    if (!duration.empty())
        s += "<x_srs:scheduledDuration>" + duration + "</x_srs:scheduledDuration>";
    return s + "</item>";
}

// The root binds the x_srs prefix that the items from schedule() use, so they are well-formed only
// inside it. The XML declaration is 21 characters long, and the document type row below cuts it
// off with substr(21); change the two together.
std::string schedules(const std::string &inner) {
    return "<?xml version=\"1.0\"?><srs xmlns=\"urn:schemas-upnp-org:metadata-1-0/srs/\" "
           "xmlns:x_srs=\"urn:schema-xsrs-org:metadata-1-0/x_srs/\">" +
           inner + "</srs>";
}

}  // namespace

TEST(RecordScheduleList, ResultsGiveTheirPeriods) {
    const std::string good = schedule("2027-01-01T00:00:00Z", "3600");
    // As in the JSON table, a good item follows each bad one to show that reading goes on. The
    // largest duration is 2^32 - 1 seconds, so the end must be added in 64 bits: 1798761600 +
    // 4294967295 = 6093728895. The last two rows are refused as documents, one for its unclosed
    // root and one for its document type.
    const list_case cases[] = {
        {"none", schedules(""), true, {}},
        {"one hour", schedules(good), true, {{kT0, kT1}}},
        {"no start skipped", schedules(schedule("", "3600") + good), true, {{kT0, kT1}}},
        {"no duration skipped",
         schedules(schedule("2027-01-01T00:00:00Z", "") + good),
         true,
         {{kT0, kT1}}},
        {"duration not a digit skipped",
         schedules(schedule("2027-01-01T00:00:00Z", "P1H") + good),
         true,
         {{kT0, kT1}}},
        {"unreadable start skipped",
         schedules(schedule("tomorrow", "60") + good),
         true,
         {{kT0, kT1}}},
        {"largest duration does not wrap",
         schedules(schedule("2027-01-01T00:00:00Z", "4294967295")),
         true,
         {{kT0, kT0 + 4294967295LL}}},
        {"text between schedules", schedules("text" + good + "<!-- c -->"), true, {{kT0, kT1}}},
        {"not XML", "<srs>", false, {}},
        {"document type refused",
         "<?xml version=\"1.0\"?><!DOCTYPE srs [<!ENTITY e \"x\">]>" + schedules(good).substr(21),
         false,
         {}},
    };
    for (const auto &c : cases) {
        std::vector<reserved_period> got;
        EXPECT_EQ(parse_record_schedule_list(c.body.data(), c.body.size(), &got), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(got, c.periods) << c.name;
        }
    }
}

TEST(RecordScheduleList, HolderCallsTheOwnService) {
    const std::string result = schedules(schedule("2027-01-01T00:00:00Z", "3600"));
    fake_http peer([&](const ads_testing::http_request &r) {
        // Any other action gets a fault, so the holder succeeds only if it sends this one.
        if (r.body.find("X_GetRecordScheduleList") == std::string::npos)
            return fake_http::fault(500, "401");
        pu_uchar_buffer b;
        // EXPECT and not ASSERT, because a fatal assertion returns void and this lambda has to
        // return the reply. The schedule document goes in as a string argument, so the holder has
        // to take it out of the SOAP response before parsing it.
        EXPECT_TRUE(
            pxsrs_make_x_get_record_schedule_list_response(b.get(), result.c_str(), 1, 1, 1));
        return fake_http::reply(200, b.str());
    });
    xsrs holder;
    holder.control_url = peer.base() + "xsrs/control";
    std::vector<reserved_period> got;
    EXPECT_TRUE(holder.get_reservations(&got));  // not found: nothing, no call
    EXPECT_EQ(peer.count(), 0);
    holder.searched = holder.found = true;
    ASSERT_TRUE(holder.get_reservations(&got));
    EXPECT_EQ(got, (std::vector<reserved_period>{{kT0, kT1}}));
    // Fatal, because the next check indexes the first request. The count also shows that one call
    // was enough to get the list.
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_NE(peer.requests()[0].body.find("<SearchCriteria>*</SearchCriteria>"),
              std::string::npos);
}

TEST(RecordScheduleList, HolderFailures) {
    // Three ways for the call to fail: a SOAP fault, no reply text, and a 200 status whose body is
    // not SOAP. In each the holder must report failure and leave the list empty.
    const std::string cases[] = {fake_http::fault(500, "501"), "",
                                 fake_http::reply(200, "not soap")};
    for (const auto &reply : cases) {
        fake_http peer([&](const ads_testing::http_request &) { return reply; });
        xsrs holder;
        holder.control_url = peer.base() + "control";
        holder.searched = holder.found = true;
        std::vector<reserved_period> got;
        EXPECT_FALSE(holder.get_reservations(&got)) << reply;
        EXPECT_TRUE(got.empty());
    }
}
