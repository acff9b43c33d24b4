// X_ScheduledRecordingExt and its JSON list in the daemon on a copy of the bundled
// configuration (at most 2 recordings at once), with curl inside network namespaces and the
// sqlite3 tool on the schedule database: booking on an empty store, each refused field, the
// conflict rule with touching ends, the list's searches, sorts and pages, updates, deletes, and
// the JSON list against the SOAP list, from the box and from a peer on the link.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

// The daemon's test support names the program by the test binary's directory: this test runs
// the program built beside the server's tests.
#undef PU_TEST_BINARY_DIR
// Macros expand where they are used, so the new value has to be in place before the include below
// brings in code that names the directory.
#define PU_TEST_BINARY_DIR PU_SERVER_BINARY_DIR
#include "server/tests/mediaserverd_test_daemon.h"

namespace {

using namespace mediaserverd_test;
using pu_testing::netns;
using pu_testing::netns_pair;
using pu_testing::netns_process;

constexpr const char *kType = "urn:schemas-xsrs-org:service:X_ScheduledRecordingExt:1";
constexpr const char *kControl = "/dms/x_scheduled_recording_ext/control";
// A std::string, unlike the two above, so that tests can append a query string with +.
const std::string kJson = "/dms/json/xsrs/record_schedule/get";

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Works on one input character at a time, so the ampersands it writes are not escaped again. The
// text <a>& becomes &lt;a&gt;&amp; in one pass.
std::string escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '&') {
            out += "&amp;";
        } else if (c == '"') {
            out += "&quot;";
        } else {
            out += c;
        }
    }
    return out;
}

// Undoes exactly one level of escaping. &amp; has to come last: &amp;lt; then ends as &lt;,
// whereas replacing it first would let the &lt; pass turn it into a bare <. Each search resumes
// one character after the replacement, so &amp;amp; becomes &amp; and stops there.
std::string unescape(std::string s) {
    for (const auto &[from, to] : {std::pair<std::string, std::string>{"&lt;", "<"},
                                   {"&gt;", ">"},
                                   {"&quot;", "\""},
                                   {"&#13;", "\r"},
                                   {"&amp;", "&"}}) {
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
            s.replace(at, from.size(), to);
        }
    }
    return s;
}

// Finds the first <name> without attributes or prefix and returns the text up to its closing tag.
// The 2 counts the angle brackets: for <UpdateID>0</UpdateID> the text starts at 8 + 2 = 10 and is
// "0". A missing or unclosed element gives "", the same as an empty one.
std::string element(const std::string &body, const std::string &name) {
    const size_t at = body.find("<" + name + ">");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 2;
    const size_t end = body.find("</" + name + ">", start);
    return end == std::string::npos ? "" : body.substr(start, end - start);
}

// One item's parts; fields left empty are written as given in extra.
struct booking {
    std::string start = "2030-01-01T20:00:00";
    std::string duration = "3600";
    // This field, matching and extra hold finished XML that elements() inserts as it stands, while
    // start, duration and id are plain values that it wraps. The defaults make a booking the
    // daemon accepts, so a test changes only what it is about.
    std::string channel =
        "<scheduledChannelID broadcastingType=\"200\" channelType=\"999\">0x10"
        "</scheduledChannelID>";
    std::string matching = "<desiredMatchingID>m1</desiredMatchingID>";
    std::string extra;
    std::string id;
};

// The id attribute is written even when empty, which is how a new booking goes out, but an empty
// start or duration leaves its element out. The result is plain XML: it needs one escape() before
// it can travel as text inside a SOAP argument.
std::string elements(const booking &b) {
    std::string item = "<item id=\"" + b.id + "\">";
    if (!b.start.empty())
        item += "<scheduledStartDateTime>" + b.start + "</scheduledStartDateTime>";
    if (!b.duration.empty()) item += "<scheduledDuration>" + b.duration + "</scheduledDuration>";
    item += b.channel + b.matching + b.extra + "</item>";
    return "<xsrs xmlns=\"urn:schemas-xsrs-org:metadata-1-0/x_srs/\">" + item + "</xsrs>";
}

booking at(const std::string &from, const std::string &seconds) {
    booking b;
    b.start = "2030-01-01T" + from + ":00";
    b.duration = seconds;
    return b;
}

// Runs one daemon per test on its own copy of the configuration. start() has to come before the
// other helpers that reach the daemon, because call() dereferences ns_. The test body owns the
// namespace, so it also calls stop() before that local goes out of scope.
class XsrsDaemon : public ::testing::Test {
protected:
    answer call(const std::string &action, const std::string &arguments,
                const std::string &host = "127.0.0.1") {
        return soap(*ns_, url(host, kServerPort, kControl), kType, action, arguments);
    }
    answer create(const booking &b) {
        return call("X_CreateRecordSchedule", "<Elements>" + escape(elements(b)) + "</Elements>");
    }
    answer update(const booking &b) {
        return call("X_UpdateRecordSchedule", "<Elements>" + escape(elements(b)) + "</Elements>");
    }
    // Only the search is escaped, as its criteria hold quotes; filter and sort go in raw. A count
    // of 0 returns the list without a limit, and start counts from 0, so start 1 with count 1
    // gives the second schedule.
    answer list(const std::string &search, const std::string &filter = "*",
                const std::string &sort = "", int start = 0, int count = 0) {
        return call("X_GetRecordScheduleList",
                    "<SearchCriteria>" + escape(search) + "</SearchCriteria><Filter>" + filter +
                        "</Filter><StartingIndex>" + std::to_string(start) +
                        "</StartingIndex><RequestedCount>" + std::to_string(count) +
                        "</RequestedCount><SortCriteria>" + sort + "</SortCriteria>");
    }
    // The ids of a list answer's Result, in order.
    static std::vector<std::string> ids(const answer &a) {
        const std::string result = unescape(element(a.body, "Result"));
        std::vector<std::string> out;
        // The Result travels escaped inside the answer, so it is unescaped before the search. The
        // 10 is the length of <item id=" and the id runs from there to the next quote.
        for (size_t p = result.find("<item id=\""); p != std::string::npos;
             p = result.find("<item id=\"", p + 1)) {
            out.push_back(result.substr(p + 10, result.find('"', p + 10) - p - 10));
        }
        return out;
    }
    // Reads or changes the daemon's own database file while it runs, so a test can see what was
    // stored and not only what was answered. The comparisons rely on output without a final
    // newline and with | between columns.
    std::string sql(const std::string &query) {
        int status = -1;
        std::string out =
            pu_testing::sqlite_tool(conf_.file("var/xsrs_schedule.db"), query, false, &status);
        EXPECT_EQ(status, 0) << query;
        return out;
    }

    // Returns void because the ASSERT macros need that. Tests that change the configuration edit
    // conf_ before this call, since the process is launched on it here. The wait for the
    // description keeps the first request from racing the daemon's startup.
    void start(netns &ns) {
        ns_ = &ns;
        ASSERT_TRUE(conf_.ok());
        ASSERT_TRUE(conf_.share_nothing());
        daemon_ = std::make_unique<netns_process>(ns, command(conf_));
        ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", daemon_.get())) << daemon_->output();
    }
    // The daemon's status at its stop, while its namespace still exists.
    int stop() {
        // Without a running daemon the status is -1, so a second stop() does not pass for a clean
        // exit. The output is read before reset() destroys the process object that holds it.
        const int status = daemon_ != nullptr ? daemon_->stop() : -1;
        if (status != 0 && daemon_ != nullptr) ADD_FAILURE() << daemon_->output();
        daemon_.reset();
        return status;
    }

    // Members are destroyed in reverse order, so daemon_ goes before the configuration copy it
    // runs on.
    conf_copy conf_;
    // Borrowed from the test body, not owned.
    netns *ns_ = nullptr;
    std::unique_ptr<netns_process> daemon_;
};

TEST_F(XsrsDaemon, BooksChecksConflictsListsUpdatesAndCancels) {
    PU_REQUIRE_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    start(ns);

    // Each field of step 6.3 broken once, and Elements that is not one item.
    struct refused {
        const char *what;
        booking b;
        const char *code;
    };
    std::vector<refused> refusals;
    // Starts from a booking that is valid as a whole and applies one edit, so each refusal can
    // only come from the field named beside it. The same booking unedited is accepted as the first
    // one below.
    auto with = [](auto edit) {
        booking b = at("20:00", "3600");
        edit(b);
        return b;
    };
    refusals.push_back({"an id", with([](booking &b) { b.id = "5"; }), "802"});
    refusals.push_back({"no start", with([](booking &b) { b.start.clear(); }), "802"});
    refusals.push_back({"no duration", with([](booking &b) { b.duration.clear(); }), "802"});
    refusals.push_back({"duration 0", with([](booking &b) { b.duration = "0"; }), "802"});
    refusals.push_back({"condition 2", with([](booking &b) {
                            b.extra = "<scheduledConditionID>2</scheduledConditionID>";
                        }),
                        "802"});
    refusals.push_back({"no channel", with([](booking &b) { b.channel.clear(); }), "802"});
    refusals.push_back({"broadcasting type 100", with([](booking &b) {
                            b.channel =
                                "<scheduledChannelID broadcastingType=\"100\" "
                                "channelType=\"999\">1</scheduledChannelID>";
                        }),
                        "802"});
    refusals.push_back({"no channel type", with([](booking &b) {
                            b.channel =
                                "<scheduledChannelID broadcastingType=\"200\">1"
                                "</scheduledChannelID>";
                        }),
                        "802"});
    refusals.push_back({"no matching id", with([](booking &b) { b.matching.clear(); }), "802"});
    refusals.push_back({"quality 200", with([](booking &b) {
                            b.extra = "<desiredQualityMode>200</desiredQualityMode>";
                        }),
                        "802"});
    // Only a new booking is refused for this value: the update further down sets the same flag to
    // 1 and succeeds.
    refusals.push_back({"priority 1",
                        with([](booking &b) { b.extra = "<priorityFlag>1</priorityFlag>"; }),
                        "802"});
    for (const refused &r : refusals) {
        EXPECT_EQ(error_code(create(r.b)), r.code) << r.what;
    }
    // Once the SOAP layer is decoded the argument is an unclosed <xsrs, so this is a parse failure
    // with its own code, not a bad field. The count after it shows that none of the refusals left
    // a row behind.
    EXPECT_EQ(error_code(call("X_CreateRecordSchedule", "<Elements>&lt;xsrs</Elements>")), "801");
    EXPECT_EQ(sql("SELECT count(*) FROM schedule;"), "0");

    // The first booking on the empty store.
    answer a = create(at("20:00", "3600"));
    ASSERT_EQ(a.status, 200) << a.body << daemon_->output();
    EXPECT_EQ(element(a.body, "RecordScheduleID"), "1");
    EXPECT_EQ(element(a.body, "UpdateID"), "0");
    const std::string result = unescape(element(a.body, "Result"));
    EXPECT_TRUE(has(result, "id=\"1\"")) << result;
    EXPECT_TRUE(has(result, "mediaRemainAlertID>")) << result;
    // The stored creator is 2220, yet the searches below find these schedules under 2000 and are
    // refused for 2220. The times are stored as numbers, so their difference is the duration in
    // seconds.
    EXPECT_EQ(sql("SELECT reservation_creator_id, end_time - start_time FROM schedule;"),
              "2220|3600");
    // The default upload device's destination was filled in.
    EXPECT_NE(sql("SELECT ifnull(record_destination_id, '') FROM schedule WHERE id = '1';"), "");

    // 20:30-21:30 fits beside it; 20:45-21:15 would make three at once; 21:30-22:00 touches.
    EXPECT_EQ(element(create(at("20:30", "3600")).body, "RecordScheduleID"), "2");
    // This one would run 20:45-21:15. Schedule 1 lasts until 21:00 and schedule 2 until 21:30, so
    // from 20:45 to 21:00 there would be three. The refusal uses up no id: the next booking gets
    // 3.
    EXPECT_EQ(error_code(create(at("20:45", "1800"))), "830");
    EXPECT_EQ(element(create(at("21:30", "1800")).body, "RecordScheduleID"), "3");

    // The conflict list of 22:00-23:00 holds the schedule that ends at 22:00.
    booking window = at("22:00", "3600");
    a = call("X_GetConflictList", "<Elements>" + escape(elements(window)) + "</Elements>");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(ids(a), std::vector<std::string>{"3"});

    // Searches, sorts and the list's errors.
    EXPECT_EQ(ids(list("")), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(ids(list("*", "*", "-scheduledStartDateTime")),
              (std::vector<std::string>{"3", "2", "1"}));
    // The value has to be quoted and has to be 2000; the bare number and the other creator id are
    // both refused below with 801.
    EXPECT_EQ(ids(list("reservationCreatorID = \"2000\"")),
              (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(ids(list("@id = \"2\"")), std::vector<std::string>{"2"});
    // An id that matches nothing is an error, not an empty list.
    EXPECT_EQ(error_code(list("@id = \"99\"")), "804");
    EXPECT_EQ(error_code(list("reservationCreatorID = \"2220\"")), "801");
    EXPECT_EQ(error_code(list("reservationCreatorID = 2000")), "801");
    EXPECT_EQ(error_code(list("title = \"x\"")), "801");
    EXPECT_EQ(error_code(list("*", "title")), "802");
    EXPECT_EQ(error_code(list("*", "*", "+title")), "809");
    // In ascending order the schedules are 1, 2 and 3, so index 1 with one item is schedule 2.
    // NumberReturned counts the page and TotalMatches the whole list, which is why the latter is
    // compared with the table's row count.
    a = list("*", "*", "+scheduledStartDateTime", 1, 1);
    EXPECT_EQ(ids(a), std::vector<std::string>{"2"});
    EXPECT_EQ(element(a.body, "NumberReturned"), "1");
    EXPECT_EQ(element(a.body, "TotalMatches"), sql("SELECT count(*) FROM schedule;"));
    // The list never shows the seven columns it leaves out.
    EXPECT_FALSE(has(unescape(element(list("").body, "Result")), "priorityFlag"));

    // An update without duration changes only the priority; one that grows schedule 1 into
    // 20:30-21:30 and 21:30-22:00 is still at most two at once; into 22:00 it meets nobody more.
    booking priority;
    // Clearing start and duration keeps both elements out of the XML, so the stored times must
    // survive. The expected row is the old pair of times with "|1" for the new flag.
    priority.id = "1";
    priority.start.clear();
    priority.duration.clear();
    priority.extra = "<priorityFlag>1</priorityFlag>";
    const std::string before = sql("SELECT start_time, end_time FROM schedule WHERE id = '1';");
    a = update(priority);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(sql("SELECT start_time, end_time, priority_flag FROM schedule WHERE id = '1';"),
              before + "|1");
    // Still without a start, so the stored 20:00 counts and the end moves to 22:00. It overlaps
    // schedule 2 until 21:30 and schedule 3 from then on, never both at one moment.
    priority.duration = "7200";
    EXPECT_EQ(update(priority).status, 200);
    EXPECT_EQ(sql("SELECT end_time - start_time FROM schedule WHERE id = '1';"), "7200");
    // Moving schedule 2's end past 21:30 puts three at once at 21:30-22:00.
    booking grow;
    // No start is sent, so the stored 20:30 counts, and 5400 s later is 22:00. Schedule 1 also
    // runs to 22:00 since the update above, which is what makes three; without that step only two
    // would meet.
    grow.id = "2";
    grow.start.clear();
    grow.duration = "5400";
    grow.extra = "<priorityFlag>0</priorityFlag>";
    EXPECT_EQ(error_code(update(grow)), "830");
    // An update with an empty id is refused as a bad field, while a well-formed id that names no
    // schedule gets a code of its own.
    grow.id = "";
    EXPECT_EQ(error_code(update(grow)), "802");
    grow.id = "77";
    EXPECT_EQ(error_code(update(grow)), "501");

    // Deletes: an empty id is refused, an unknown one succeeds.
    EXPECT_EQ(error_code(call("X_DeleteRecordSchedule", "<RecordScheduleID></RecordScheduleID>")),
              "402");
    EXPECT_EQ(call("X_DeleteRecordSchedule", "<RecordScheduleID>99</RecordScheduleID>").status,
              200);
    EXPECT_EQ(call("X_DeleteRecordSchedule", "<RecordScheduleID>3</RecordScheduleID>").status, 200);
    EXPECT_EQ(sql("SELECT group_concat(id) FROM schedule;"), "1,2");
    EXPECT_EQ(stop(), 0);
}

// The JSON members of one schedule list, as RapidJSON reads them.
std::vector<std::string> json_ids(const std::string &body) {
    std::vector<std::string> out;
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(body.c_str(), body.size());
    // A body that is not a usable list gives one made-up id, so a comparison with real ids fails
    // and shows why; an empty vector would look like an empty list. The parse flag also makes
    // RapidJSON reject text that is not valid in its encoding.
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("results")) return {"unparsable"};
    for (const auto &item : d["results"].GetArray()) out.push_back(item["id"].GetString());
    return out;
}

TEST_F(XsrsDaemon, TheJsonListIsTheSoapListAndOpenToTheLink) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    // The daemon runs in net.a, and net.b is the peer on the link.
    netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    start(net.a);
    const std::string box = net.link.ip4_a;

    answer a = request(net.a, url("127.0.0.1", kServerPort, kJson));
    ASSERT_EQ(a.status, 200) << a.body << daemon_->output();
    // Compared as exact text, so the spacing counts too, including the blank before the empty
    // array.
    EXPECT_EQ(a.body, "{\"totalMatches\":0,\"numberReturned\":0,\"updateId\":0,\"results\": []}");

    booking titled = at("20:00", "1800");
    // Quotes, a backslash, a tab and a newline are legal in XML text but need escapes in a JSON
    // string, so a parsed title equal to this one shows that they were written. The last three
    // bytes come back as [HV].
    titled.extra =
        "<title>say \"hi\" \\ a\tb\nc \xee\x83\xb8</title>"
        "<desiredQualityMode>100</desiredQualityMode>";
    ASSERT_EQ(create(titled).status, 200);
    ASSERT_EQ(create(at("21:00", "1800")).status, 200);
    // A schedule stored without destination nor quality still lists, with "" there.
    sql("UPDATE schedule SET record_destination_id = NULL, desired_quality_mode = NULL "
        "WHERE id = '2';");

    a = request(net.a, url("127.0.0.1", kServerPort, kJson));
    ASSERT_EQ(a.status, 200) << a.body;
    // The same schedules in the same order over both interfaces; the fields are then read from a
    // second parse, as json_ids keeps only the ids.
    EXPECT_EQ(json_ids(a.body), ids(list("*")));
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(a.body.c_str(), a.body.size());
    ASSERT_FALSE(d.HasParseError()) << a.body;
    EXPECT_EQ(d["totalMatches"].GetUint(), 2u);
    const auto &first = d["results"][0];
    EXPECT_STREQ(first["title"].GetString(), "say \"hi\" \\ a\tb\nc [HV]");
    EXPECT_STREQ(first["desiredQualityMode"].GetString(), "100");
    EXPECT_STREQ(first["scheduledChannelId"].GetString(), "0x10");
    const auto &second = d["results"][1];
    // A missing title leaves its member out, while a missing destination or quality is present as
    // "". The two are checked differently because HasMember would be true for the latter.
    EXPECT_FALSE(second.HasMember("title"));
    EXPECT_STREQ(second["recordDestinationId"].GetString(), "");
    EXPECT_STREQ(second["desiredQualityMode"].GetString(), "");

    // Pages, and parameters that are not numbers.
    a = request(net.a, url("127.0.0.1", kServerPort, kJson + "?startingIndex=1&requestedCount=1"));
    EXPECT_EQ(json_ids(a.body), std::vector<std::string>{"2"});
    EXPECT_EQ(request(net.a, url("127.0.0.1", kServerPort, kJson + "?startingIndex=abc")).status,
              400);
    EXPECT_EQ(request(net.a, url("127.0.0.1", kServerPort, kJson + "?requestedCount=-1")).status,
              400);
    // A query without a known parameter is ignored and gives the full list, unlike a known
    // parameter with a bad value, which gets 400.
    a = request(net.a, url("127.0.0.1", kServerPort, kJson + "?garbage"));
    EXPECT_EQ(json_ids(a.body), (std::vector<std::string>{"1", "2"}));

    // A peer on the link reads the list and books over SOAP; a foreign Origin gets no ACAO.
    a = request(net.b, url(box, kServerPort, kJson), "-i -H 'Origin: http://evil.example'");
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(has(a.body, "\"totalMatches\":2")) << a.body;
    EXPECT_FALSE(has(a.body, "Access-Control-Allow-Origin")) << a.body;
    a = soap(net.b, url(box, kServerPort, kControl), kType, "X_CreateRecordSchedule",
             "<Elements>" + escape(elements(at("22:00", "600"))) + "</Elements>");
    EXPECT_EQ(element(a.body, "RecordScheduleID"), "3") << a.body;
    EXPECT_EQ(sql("SELECT count(*) FROM schedule;"), "3");
    EXPECT_EQ(stop(), 0);
}

// The first container id of a Browse answer (escaped as it travels), or "".
std::string first_container_id(const std::string &body) {
    // Searches the answer without unescaping it, so the quote that ends the id is &quot; as well.
    // The 23 is the length of the escaped opening, counted with its entities.
    const size_t at = body.find("&lt;container id=&quot;");
    if (at == std::string::npos) return "";
    return body.substr(at + 23, body.find("&quot;", at + 23) - at - 23);
}

TEST_F(XsrsDaemon, AnUploadForAScheduleEndsItAndThoseBeforeIt) {
    PU_REQUIRE_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    // The edit puts the new element in front of the one it searches for and writes that one back,
    // so nothing is lost. It has to precede start().
    ASSERT_TRUE(conf_.edit("dms/description.xml", "<dlna:X_DLNADOC>",
                           "<dlna:X_DLNACAP>audio-upload,av-upload</dlna:X_DLNACAP>"
                           "<dlna:X_DLNADOC>"));
    start(ns);
    pu_testing::scratch_dir dir;
    const std::string folder = dir.file("rec") + "/";
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    const std::string cds_url = url("127.0.0.1", kServerPort, kCdsControl);
    ASSERT_EQ(soap(ns, cds_url, kCdsType, "X_ShareFolder", "<Path>" + folder + "</Path>").status,
              200);
    std::string container;
    // The folder may not be listed yet when X_ShareFolder answers, so the browse is repeated every
    // 100 ms until a container shows up or the tries run out.
    for (int i = 0; i < wait_tries() && container.empty(); ++i) {
        container = first_container_id(browse_children(ns, "127.0.0.1", "FS-Folder").body);
        if (container.empty()) usleep(100 * 1000);
    }
    ASSERT_FALSE(container.empty()) << daemon_->output();

    // A short MP3 to upload; the media server takes only what its populators read.
    const std::string mp3 = dir.file("tone.mp3");
    int made = -1;
    // Two seconds at 128 kbit/s are about 128000 * 2 / 8 = 32000 bytes, far less than the length
    // that the cut upload below announces.
    pu_testing::run_command(
        "ffmpeg -v error -f lavfi -i sine=frequency=440:duration=2 -ac 1 "
        "-ar 44100 -b:a 128k -bitexact -y " +
            pu_testing::shell_quote(mp3) + " 2>&1",
        &made);
    ASSERT_EQ(made, 0) << "ffmpeg cannot make the MP3";

    // 1 ended before 2 and 3 start; 2 and 3 overlap, and are the reservations uploaded below.
    ASSERT_EQ(create(at("18:00", "600")).status, 200);
    ASSERT_EQ(create(at("20:00", "600")).status, 200);
    ASSERT_EQ(create(at("20:05", "600")).status, 200);
    // Runs both halves of an upload: CreateObject with the reservation id in the item, then a POST
    // to the importUri it returns. The result is the POST's HTTP status as text, or the SOAP
    // answer behind "CreateObject: " when there is no URI, so a failed comparison shows which half
    // went wrong. The 11 skips importUri=" to reach the address.
    auto upload = [&](const std::string &reservation, const std::string &curl_extra) {
        const std::string didl =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns:xsrs=\"urn:schemas-xsrs-org:metadata-1-0/x_srs/\"><item id=\"\" parentID=\"" +
            container + "\" restricted=\"0\"><dc:title>rec" + reservation +
            "</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class>"
            "<xsrs:reservationID>" +
            reservation +
            "</xsrs:reservationID><res protocolInfo=\""
            "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3\"/></item></DIDL-Lite>";
        const answer made = soap(ns, cds_url, kCdsType, "CreateObject",
                                 "<ContainerID>" + container + "</ContainerID><Elements>" +
                                     escape(didl) + "</Elements>");
        const std::string body = unescape(made.body);
        const size_t at = body.find("importUri=\"");
        if (made.status != 200 || at == std::string::npos) return "CreateObject: " + made.body;
        const std::string uri = body.substr(at + 11, body.find('"', at + 11) - at - 11);
        const std::string data = curl_extra.empty() ? mp3 : dir.file("data");
        if (!curl_extra.empty()) pu_testing::write_file(data, pu_testing::read_file(mp3));
        const answer posted = request(ns, uri,
                                      "-X POST -H 'Content-Type: audio/mpeg' --data-binary @" +
                                          pu_testing::shell_quote(data) + " " + curl_extra);
        return std::to_string(posted.status);
    };
    // A POST that promises more than it sends fails and keeps its schedule; the one that ended
    // before its start is gone as soon as the upload began.
    const std::string cut = upload("2", "-H 'Content-Length: 400000' --max-time 3");
    EXPECT_NE(cut, "201") << cut;
    EXPECT_EQ(sql("SELECT group_concat(id) FROM schedule;"), "2,3") << daemon_->output();
    // The completed upload ends its own schedule only: 2 still records at 3's start.
    EXPECT_EQ(upload("3", ""), "201") << daemon_->output();
    EXPECT_EQ(sql("SELECT group_concat(id) FROM schedule;"), "2") << daemon_->output();
    EXPECT_EQ(stop(), 0);
}

// printf '%s' adds no newline, which would change the digest. The first 32 characters are the hex
// digits; md5sum prints a file name after them.
std::string md5sum(const std::string &text) {
    return pu_testing::run_command("printf '%s' " + pu_testing::shell_quote(text) + " | md5sum")
        .substr(0, 32);
}

// A tmpfs of 8 MiB on a scratch directory for the test's life.
class tmpfs {
public:
    tmpfs() { ok_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=8m,mode=0755") == 0; }
    // Runs before dir_ is destroyed, so the mount is gone when the scratch directory goes.
    // MNT_DETACH detaches it even if something still uses it, and a mount that failed is left
    // alone.
    ~tmpfs() {
        if (ok_) umount2(dir_.path().c_str(), MNT_DETACH);
    }
    // A copy would unmount the same directory a second time.
    tmpfs(const tmpfs &) = delete;
    tmpfs &operator=(const tmpfs &) = delete;
    bool ok() const { return ok_; }
    std::string path() const { return dir_.path(); }

private:
    pu_testing::scratch_dir dir_;
    bool ok_ = false;
};

// 1 MB a second against an 8 MiB destination with an alert below 5 MB: 3 s of schedules leave
// exactly 5 (room), 4 s leave 4 (running out).
TEST_F(XsrsDaemon, MediaRemainComparesTheRoomLeftWithTheCapacity) {
    PU_REQUIRE_NETNS();
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    tmpfs disk;
    ASSERT_TRUE(disk.ok()) << "cannot mount a tmpfs";
    const std::string storage =
        "<pemra:X_param><pemra:X_name>hdrl_storage-DISK</pemra:X_name>"
        "<pemra:X_value>root:" +
        disk.path() + ",upload_dir:rec</pemra:X_value></pemra:X_param>";
    const std::string first = "<pemra:X_param><pemra:X_name>sync_dir_list_path</pemra:X_name>";
    // The new parameter goes in front of an existing one, whose opening is written back after it.
    ASSERT_TRUE(conf_.edit("dms/description.xml", first, storage + first));
    // This edit and the next give the test its round numbers: a recording then takes 1 MB a
    // second, and the alert starts below 5 MB. The old values are part of the searched text, so
    // both edits depend on them standing in the bundled file.
    ASSERT_TRUE(conf_.edit("dms/description.xml",
                           "supposed_recording_bitrate</pemra:X_name><pemra:X_value>16384",
                           "supposed_recording_bitrate</pemra:X_name><pemra:X_value>8192"));
    ASSERT_TRUE(conf_.edit("dms/description.xml",
                           "media_remain_alert_capacity</pemra:X_name><pemra:X_value>1024",
                           "media_remain_alert_capacity</pemra:X_name><pemra:X_value>5"));
    start(ns);
    // The destination is present once its root is shared.
    ASSERT_EQ(soap(ns, url("127.0.0.1", kServerPort, kCdsControl), kCdsType, "X_ShareFolder",
                   "<Path>" + disk.path() + "/</Path>")
                  .status,
              200);
    // The destination's id is the digest of the storage name, the root and the upload folder
    // joined by a slash. A change to the parameter above has to be repeated here.
    const std::string id = md5sum("DISK" + disk.path() + "/rec");
    // Books on the test's destination and returns the one character after mediaRemainAlertID>, a
    // tag end 19 characters long. If the tag is missing the whole Result comes back, so the failed
    // comparison shows it.
    auto remain = [&](const std::string &from, const std::string &seconds) {
        booking b = at(from, seconds);
        b.extra = "<recordDestinationID>" + id + "</recordDestinationID>";
        const std::string result = unescape(element(create(b).body, "Result"));
        const size_t at = result.find("mediaRemainAlertID>");
        return at == std::string::npos ? result : result.substr(at + 19, 1);
    };
    std::string value;
    for (int i = 0; i < wait_tries(); ++i) {
        // The first booking whose destination is present tells; earlier ones are deleted.
        value = remain("20:00", "3");
        if (value == "0") break;
        // An attempt that did not answer 0 is still stored, and its 3 s would count against the
        // next one: 8 - 6 leaves 2, below the alert. Adding 0 compares the ids as numbers, since
        // as text 9 would be greater than 10.
        call("X_DeleteRecordSchedule", "<RecordScheduleID>" +
                                           sql("SELECT max(id + 0) FROM schedule;") +
                                           "</RecordScheduleID>");
        usleep(100 * 1000);
    }
    EXPECT_EQ(value, "0") << daemon_->output();
    // The 3 s booking is still there, so this single second brings the total to 4 and leaves 8 - 4
    // = 4, below 5. On its own it would leave 7.
    EXPECT_EQ(remain("21:00", "1"), "1");
    // A booking whose default destination (the server's upload folder, none here) is unknown.
    EXPECT_TRUE(
        has(unescape(element(create(at("22:00", "1")).body, "Result")), "mediaRemainAlertID>1<"));
    EXPECT_EQ(stop(), 0);
}

// A GUPnP control point on the link finds the service through SSDP and its SCPD, books a
// schedule and lists it like any TV.
TEST_F(XsrsDaemon, GupnpBooksAndListsFromTheLink) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    const std::string python = pu_testing::gi_python("GUPnP 1.6");
    ASSERT_FALSE(python.empty()) << "GUPnP for Python is missing: install python3-gi and "
                                    "gir1.2-gupnp-1.6 (scripts/install-deps)";
    netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    start(net.a);
    // The control point's script reads its work from this JSON: a list of calls, each with a name,
    // its arguments as name and value pairs, and the names of the results to fetch.
    rapidjson::Document plan(rapidjson::kObjectType);
    auto &al = plan.GetAllocator();
    // An array of two strings. Passing the allocator with the text makes RapidJSON copy it, which
    // is needed because value is often a temporary.
    auto pair = [&](const char *name, const std::string &value) {
        rapidjson::Value v(rapidjson::kArrayType);
        v.PushBack(rapidjson::Value(name, al), al);
        v.PushBack(rapidjson::Value(value.c_str(), al), al);
        return v;
    };
    rapidjson::Value calls(rapidjson::kArrayType);
    rapidjson::Value create_call(rapidjson::kObjectType), list_call(rapidjson::kObjectType);
    rapidjson::Value in(rapidjson::kArrayType), out(rapidjson::kArrayType);
    // Unlike create(), this passes the XML without escape(): the control point builds the SOAP
    // message itself, and a second level would reach the daemon as text.
    in.PushBack(pair("Elements", elements(at("20:00", "600"))), al);
    for (const char *n : {"RecordScheduleID", "Result", "UpdateID"})
        out.PushBack(rapidjson::Value(n, al), al);
    create_call.AddMember("name", "X_CreateRecordSchedule", al);
    create_call.AddMember("in", in, al);
    create_call.AddMember("out", out, al);
    // PushBack and AddMember move their value and leave the source null, so in and out are empty
    // by now and the second call needs its own arrays.
    rapidjson::Value in2(rapidjson::kArrayType), out2(rapidjson::kArrayType);
    in2.PushBack(pair("SearchCriteria", "reservationCreatorID = \"2000\""), al);
    in2.PushBack(pair("Filter", "*"), al);
    in2.PushBack(pair("StartingIndex", "0"), al);
    in2.PushBack(pair("RequestedCount", "0"), al);
    in2.PushBack(pair("SortCriteria", ""), al);
    for (const char *n : {"Result", "NumberReturned", "TotalMatches", "UpdateID"}) {
        out2.PushBack(rapidjson::Value(n, al), al);
    }
    list_call.AddMember("name", "X_GetRecordScheduleList", al);
    list_call.AddMember("in", in2, al);
    list_call.AddMember("out", out2, al);
    calls.PushBack(create_call, al);
    calls.PushBack(list_call, al);
    plan.AddMember("calls", calls, al);
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    plan.Accept(writer);
    pu_testing::scratch_dir dir;
    ASSERT_TRUE(pu_testing::write_file(dir.file("plan.json"), text.GetString()));

    int status = -1;
    const std::string answer =
        net.b.run("timeout 60 " + python + " " PU_TEST_FIXTURE_DIR "/gupnp_xsrs_cp.py pu0 30 " +
                      dir.file("plan.json"),
                  &status);
    ASSERT_EQ(status, 0) << answer;
    rapidjson::Document d;
    ASSERT_FALSE(d.Parse(answer.c_str()).HasParseError()) << answer;
    ASSERT_FALSE(d.HasMember("error")) << answer << daemon_->output();
    // As many as the different actions that the tests in this file call.
    ASSERT_EQ(d["actions"].Size(), 5u) << answer;
    const auto &r = d["calls"];
    ASSERT_EQ(r.Size(), 2u) << answer;
    // A null error marks a call that succeeded, so it is checked before the results are read.
    // These are strings even where they are numbers, and Result has already lost its SOAP
    // escaping, so the item tag is searched for as plain XML.
    ASSERT_TRUE(r[0]["error"].IsNull()) << answer;
    EXPECT_STREQ(r[0]["out"]["RecordScheduleID"].GetString(), "1");
    EXPECT_STREQ(r[0]["out"]["UpdateID"].GetString(), "0");
    ASSERT_TRUE(r[1]["error"].IsNull()) << answer;
    EXPECT_STREQ(r[1]["out"]["TotalMatches"].GetString(), "1");
    EXPECT_TRUE(has(r[1]["out"]["Result"].GetString(), "<item id=\"1\">")) << answer;
    EXPECT_EQ(stop(), 0);
}

}  // namespace
