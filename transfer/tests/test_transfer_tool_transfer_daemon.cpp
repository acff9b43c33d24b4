// The TransferTool's transfer, reservation and log paths in the daemon, from a peer on the link
// with curl, with a scripted recorder that joins: scheduled downloads reserved, listed, moved and
// removed, a departed server's reservation kept, the web policy of the changing paths, and the
// log read and cleared.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "av/pav_didl_format.h"
#include "transfer/manager/transfer_task.h"
#include "transfer/tool/move_reservation_manager.h"

#undef PU_TEST_BINARY_DIR
// Set ahead of the include, because text in the header that names the macro expands with the value
// in force at that point; after the include it would be too late.
#define PU_TEST_BINARY_DIR PU_SERVER_BINARY_DIR
#include "server/tests/mediaserverd_test_daemon.h"

namespace {

// The whole body of a list without results, CRLF line ends included. The log list and the transfer
// status share it, and the tests compare it byte for byte, also to tell when a first log entry has
// appeared.
const std::string kEmpty = "{\r\n\"results\": [\r\n]\r\n}\r\n";

// Turns epoch seconds into the date text the daemon uses. The formatter works on milliseconds,
// hence the factor of 1000, and its return value is taken as the text's length. Callers that send
// a start_time keep the first 19 characters, the length of 2001-01-01T00:00:00.
std::string local(int64_t sec) {
    char b[PAV_DIDL_DATE_LENGTH + 1] = {};
    const int64_t m = sec * 1000;
    return std::string(b, pav_didl_date_fmt_msec(b, &m));
}

using namespace mediaserverd_test;
using pu_testing::netns;
using pu_testing::netns_pair;
using pu_testing::netns_process;

const std::string kBase = "/dms/transfer_tool";
// The peer announces itself under this UDN and the requests and the due reservation name it as
// their source, so they must stay the same string.
const std::string kRecorder = "uuid:0b0c0000-0000-4000-8000-00000000b001";

// Ends each field with CRLF, the last one too. An empty field still yields a line of its own,
// which keeps the later fields of a reservation at their positions.
std::string lines(const std::vector<std::string> &l) {
    std::string out;
    for (const auto &x : l) out += x + "\r\n";
    return out;
}

// The TransferTool the bundled configuration declares, with a PIN code and band limit of the
// test's own, a log of one entry and a list of one reservation for a server that is not there.
bool add_transfer_tool(const conf_copy &conf, int64_t away_start) {
    const auto q = pu_testing::shell_quote;
    // Starts as a failure, so setup is refused unless the command reports an exit status of 0.
    int status = -1;
    pu_testing::run_command(
        "cp " + q(conf.file("var/transfer_log.db.bak")) + " " +
            q(conf.file("var/transfer_log.db")) + " && sqlite3 " +
            q(conf.file("var/transfer_log.db")) +
            " \"INSERT INTO data VALUES ('2030-01-02T03:04:05.123', "
            "'TIT:News,SER:Recorder,STA:1,TRA:3');\" && mkdir -p " +
            q(conf.file("var/transfer")),
        &status);
    // A stored reservation is a run of lines whose meaning lies in their order: id, object, kind,
    // title, start, end, server UDN, server name and so on. Empty strings hold their places and
    // must not be dropped. This one lasts 600 seconds.
    const std::string away =
        lines({"away-1", "g1", MOVE_RESERVATION_INTERNAL_SCHEDULE, "Away", local(away_start),
               local(away_start + 600), "uuid:gone", "Gone", "", "", "02:00:00:00:00:01", "0", "",
               MOVE_RESERVATION_MARKER, "1", "1"});
    // The checks run left to right and stop at the first failure: ResList is written last, into
    // the folder the command above has made. The NUL in the PIN file is appended as a string of
    // its own, since a literal would be cut off at it.
    return status == 0 &&
           pu_testing::write_file(conf.file("var/pin_code.bak"),
                                  std::string("2468,0") + std::string(1, '\0')) &&
           pu_testing::write_file(conf.file("settings/dn_band_limit.conf"), "3000000\n") &&
           pu_testing::write_file(conf.file("var/transfer/ResList"), away);
}

// Escapes the quote and the backslash only, so a"b becomes "a\"b". The text passed in must hold no
// control characters such as line breaks, which JSON does not allow raw inside a string.
std::string json_quote(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Runs the daemon in namespace a on a seeded log and reservation list, and sends the requests from
// namespace b. The recorder is not part of the setup: a test that needs it calls join_recorder,
// and one that restarts the daemon does so after the restart. Results are checked through the HTTP
// answers, the daemon's output and the list file on disk.
class TransferPaths : public ::testing::Test {
protected:
    // The log and the list are in place before the daemon starts. A fatal failure here makes gtest
    // skip the test body, so the tests can use daemon without checking it.
    void SetUp() override {
        PU_REQUIRE_NETNS();
        PU_REQUIRE_MULTICAST_IF();
        ASSERT_TRUE(net.ok()) << net.error();
        ASSERT_TRUE(conf.ok());
        ASSERT_TRUE(conf.share_nothing());
        ASSERT_TRUE(add_transfer_tool(conf, away_start));
        daemon = std::make_unique<netns_process>(net.a, command(conf, "PU_LOG_LEVEL=4"));
        ASSERT_TRUE(wait_for_description(net.a, "127.0.0.1", daemon.get())) << daemon->output();
    }
    std::string tt(const std::string &path) {
        return url(net.link.ip4_a, kServerPort, kBase + path);
    }
    // Both argument strings go into the command as they are, so the caller quotes whatever
    // contains spaces, as the Origin headers do.
    answer post(const std::string &path, const std::string &args, const std::string &extra = "") {
        return request(net.b, tt(path), "-X POST " + args + " " + extra);
    }
    // Starts the scripted recorder with one item to browse and returns once the daemon has logged
    // its arrival. The daemon must be running already, as its output is what gets polled.
    void join_recorder() {
        // The single item the recorder offers. Its id o1, title Match and duration of 0:30:00 come
        // back in the expectations: the duration is the 1800 seconds in a reservation's end time.
        const std::string didl =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"o1\" "
            "parentID=\"0\" restricted=\"1\"><dc:title>Match</dc:title>"
            "<upnp:class>object.item.videoItem</upnp:class><res protocolInfo=\"http-get:*:"
            "application/x-dtcp1;dtcp1host=" +
            net.link.ip4_b +
            ";dtcp1port=8098;CONTENTFORMAT=video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=DTCP_MPEG_TS_JP_T;"
            "DLNA.ORG_FLAGS=01112000000000000000000000000000\" duration=\"0:30:00\">http://" +
            net.link.ip4_b + ":8097/o1</res></item></DIDL-Lite>";
        const std::string config = conf.file("peer.json");
        ASSERT_TRUE(pu_testing::write_file(
            config,
            "{\"address\": \"" + net.link.ip4_b + "\", \"port\": 8097, \"udn\": \"" + kRecorder +
                "\", \"friendly_name\": \"Recorder\", \"browse_didl\": " + json_quote(didl) + "}"));
        // With -u Python does not buffer its output, so the peer's log can be read while it is
        // still running.
        peer = std::make_unique<netns_process>(net.b, "/usr/bin/python3 -u " +
                                                          std::string(PU_TEST_SOURCE_DIR) +
                                                          "/remote_server_peer.py " + config);
        bool joined = false;
        // Waits at most 200 times 100 ms, about 20 seconds, and does not sleep again once the line
        // has been seen.
        for (int i = 0; i < 200 && !joined; ++i) {
            joined = daemon->output().find("JOIN: Recorder") != std::string::npos;
            if (!joined) usleep(100000);
        }
        ASSERT_TRUE(joined) << daemon->output() << peer->output();
    }
    // Reads the list file itself rather than asking the daemon, so a change counts only when it
    // has reached the disk. Text that does not parse fails the test, but the entries gathered so
    // far are still returned.
    std::vector<move_reservation> stored() {
        const std::string text = pu_testing::read_file(conf.file("var/transfer/ResList"));
        std::vector<move_reservation> out;
        EXPECT_TRUE(move_reservation_list_parse(text.data(), text.size(), &out));
        return out;
    }
    // Three days (259200 seconds) ahead: too far off to come due during a test, and later than the
    // starts the tests give the recorder's item, so this reservation sorts behind them.
    const int64_t away_start = static_cast<int64_t>(time(nullptr)) + 3 * 86400;
    netns_pair net;
    conf_copy conf;
    std::unique_ptr<netns_process> daemon;
    std::unique_ptr<netns_process> peer;
};

// Takes one reservation through its life: refused requests first, then made, listed, moved and
// removed, and last a download without a start time. The seeded away-1 entry stays in the list
// throughout, which is why the counts go 1, 2, 1.
TEST_F(TransferPaths, ScheduledDownloadsAreReservedListedMovedAndRemoved) {
    join_recorder();
    // A full hour between 29 and 30 hours ahead. Even when moved by a day it starts at most 54
    // hours from now, before the away reservation at 72 hours, so it stays at index 0.
    const int64_t start = (static_cast<int64_t>(time(nullptr)) / 3600 + 30) * 3600;
    const std::string ids = "-d src_udn=" + kRecorder + " -d src_ids=o1";
    struct {
        const char *what;
        std::string args;
        int status;
    } const refused[] = {
        {"no src_ids", "-d src_udn=" + kRecorder, 400},
        {"an unreadable start", ids + " -d start_time=soon", 400},
        {"a start in the past", ids + " -d start_time=2001-01-01T00:00:00", 472},
        {"a server that is not there",
         "-d src_udn=uuid:gone -d src_ids=o1 -d start_time=" + local(start).substr(0, 19), 500},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(post("/api/dn_transfer", c.args).status, c.status) << c.what;
    }
    // Only the seeded reservation is there, so none of the refused requests has stored anything.
    ASSERT_EQ(stored().size(), 1u);
    ASSERT_EQ(
        post("/api/dn_transfer", ids + " -d res_criteria=lowest -d shutdown=1 -d start_time=" +
                                     local(start).substr(0, 19))
            .status,
        200)
        << daemon->output();
    auto list = stored();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].object_id, "o1");
    EXPECT_EQ(list[0].start, start);
    // The item's 30 minutes give 1800 seconds and the daemon adds 180 more, which makes the 1980
    // seconds expected in the listing below.
    EXPECT_EQ(list[0].end, start + 1800 + 180);
    EXPECT_TRUE(list[0].download);
    EXPECT_TRUE(list[0].power_off);
    EXPECT_EQ(list[0].res_criteria, static_cast<uint32_t>(TRANSFER_RES_CRITERIA_LOWEST));
    EXPECT_EQ(list[0].title, "Match");
    // The same object again.
    EXPECT_EQ(post("/api/dn_transfer", ids + " -d start_time=" + local(start + 86400).substr(0, 19))
                  .status,
              478);
    // The list as the automatic downloader reads it.
    const answer a = request(net.b, tt("/api/reservation_list"));
    ASSERT_EQ(a.status, 200);
    rapidjson::Document doc;
    doc.Parse(a.body.c_str(), a.body.size());
    ASSERT_FALSE(doc.HasParseError()) << a.body;
    ASSERT_EQ(doc["results"].Size(), 2u);
    const auto &first = doc["results"][0];
    EXPECT_EQ(std::string(first["type"].GetString()), "download");
    EXPECT_TRUE(first["serverAlive"].GetBool());
    EXPECT_EQ(std::string(first["startTime"].GetString()), local(start));
    EXPECT_EQ(std::string(first["endTime"].GetString()), local(start + 1980));
    // No server with the UDN uuid:gone has joined, unlike the recorder of the first entry.
    EXPECT_FALSE(doc["results"][1]["serverAlive"].GetBool());
    // A copy, because list is assigned anew further down while the id is needed until the removal.
    const std::string id = list[0].id;
    // The policy of the changing paths: nothing is changed.
    EXPECT_EQ(request(net.b, tt("/api/remove_reservation?id=" + id)).status, 405);
    EXPECT_EQ(
        post("/api/remove_reservation", "-d id=" + id, "-H 'Origin: http://evil.example'").status,
        403);
    EXPECT_EQ(post("/api/remove_reservation", "-d id=nothing").status, 400);
    // The departed server is woken (nothing can wake it here) and stays away.
    EXPECT_EQ(post("/api/remove_reservation", "-d id=away-1").status, 500);
    EXPECT_EQ(post("/api/update_reservation",
                   "-d id=away-1 -d start_time=" + local(away_start + 86400).substr(0, 19))
                  .status,
              500);
    // Both reservations have survived the refusals by method, by Origin, by unknown id and by
    // absent server.
    EXPECT_EQ(stored().size(), 2u);
    // Moving: into the past, onto the other one, then a day later.
    EXPECT_EQ(post("/api/update_reservation", "-d id=" + id + " -d start_time=2001-01-01").status,
              472);
    // Starting 60 seconds before the away reservation, the 1980-second download would run 1920
    // seconds past that one's start, so the two overlap.
    EXPECT_EQ(post("/api/update_reservation",
                   "-d id=" + id + " -d start_time=" + local(away_start - 60).substr(0, 19))
                  .status,
              470);
    ASSERT_EQ(post("/api/update_reservation",
                   "-d id=" + id + " -d start_time=" + local(start + 86400).substr(0, 19))
                  .status,
              200);
    list = stored();
    ASSERT_EQ(list.size(), 2u);
    // A move keeps the id, so the same one serves for the removal.
    EXPECT_EQ(list[0].id, id);
    EXPECT_EQ(list[0].start, start + 86400);
    // The timer is armed for the moved one, in local calendar time.
    const time_t moved = static_cast<time_t>(start + 86400);
    struct tm tm {};
    localtime_r(&moved, &tm);
    char armed[64];
    // The numbers carry no leading zeros, as in 2030/1/2 3:0:0. The line for the first start time
    // cannot match by mistake, since the moved one lies a day later.
    snprintf(armed, sizeof armed, "Next Move Schedule [%d/%d/%d %d:%d:%d]", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    EXPECT_NE(daemon->output().find(armed), std::string::npos) << armed;
    ASSERT_EQ(post("/api/remove_reservation", "-d id=" + id).status, 200);
    list = stored();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "away-1");
    // Without a start time the download runs at once (and fails here: the box has no download
    // folder); the status list shows its task.
    ASSERT_EQ(post("/api/dn_transfer", ids).status, 200) << daemon->output();
    std::string status_body;
    bool ended = false;
    // Allows about 30 seconds. The search text leaves the status value open after error, so a
    // longer status that begins with that word ends the wait too.
    for (int i = 0; i < 300 && !ended; ++i) {
        status_body = request(net.b, tt("/api/transfer_status")).body;
        ended = status_body.find("\"status\": \"error") != std::string::npos;
        if (!ended) usleep(100000);
    }
    ASSERT_TRUE(ended) << status_body;
    rapidjson::Document status_doc;
    status_doc.Parse(status_body.c_str(), status_body.size());
    ASSERT_FALSE(status_doc.HasParseError()) << status_body;
    ASSERT_EQ(status_doc["results"].Size(), 1u);
    const auto &task = status_doc["results"][0];
    EXPECT_EQ(std::string(task["id"].GetString()), "o1");
    EXPECT_EQ(std::string(task["title"].GetString()), "Match");
    EXPECT_EQ(std::string(task["src_type"].GetString()), "network");
    EXPECT_EQ(std::string(task["dst_type"].GetString()), "local");
    // Only the type is checked, as the amount moved before the failure is not fixed.
    EXPECT_TRUE(task["transferred"].IsUint64());
    EXPECT_EQ(daemon->stop(), 0) << daemon->output();
}

// A reservation that comes due while the daemon runs: its peer is searched for, its transfer is
// handed over (a download batch needs the object once more from the recorder), the reservation
// leaves the list and the log gets the outcome.
TEST_F(TransferPaths, ADueReservationIsHandedToATransferAndLeavesTheList) {
    // The daemon from SetUp is stopped before its log and list are replaced; the new one then
    // starts from these files. Copying the .bak over the log takes out the seeded entry, so any
    // entry seen later comes from this run.
    ASSERT_EQ(daemon->stop(), 0) << daemon->output();
    ASSERT_TRUE(
        pu_testing::write_file(conf.file("var/transfer_log.db"),
                               pu_testing::read_file(conf.file("var/transfer_log.db.bak"))));
    // Eight seconds leave time to restart the daemon and let the recorder join, so that the
    // reservation comes due with the daemon running.
    const int64_t due = static_cast<int64_t>(time(nullptr)) + 8;
    // Replaces the whole file, away-1 included, which is why the list can be expected to end up
    // empty.
    ASSERT_TRUE(pu_testing::write_file(
        conf.file("var/transfer/ResList"),
        lines({"due-1", "o1", MOVE_RESERVATION_INTERNAL_SCHEDULE, "Due", local(due),
               local(due + 600), kRecorder, "Recorder", "", "", "02:00:00:00:00:01", "0", "",
               MOVE_RESERVATION_MARKER, "1", "1"})));
    daemon = std::make_unique<netns_process>(net.a, command(conf, "PU_LOG_LEVEL=4"));
    ASSERT_TRUE(wait_for_description(net.a, "127.0.0.1", daemon.get())) << daemon->output();
    join_recorder();
    bool logged = false;
    // Polls for up to about a minute, which covers the wait until the due time, the search for the
    // peer and the transfer. Which outcome gets logged is left open here.
    for (int i = 0; i < 600 && !logged; ++i) {
        logged = request(net.b, tt("/api/log_list")).body != kEmpty;
        if (!logged) usleep(100000);
    }
    ASSERT_TRUE(logged) << daemon->output();
    EXPECT_TRUE(stored().empty());
    // The peer's own log shows that the object was asked for again.
    EXPECT_NE(peer->output().find("\"action\": \"Browse\""), std::string::npos) << peer->output();
    EXPECT_NE(daemon->output().find("+++ transfer_tool_start_transfer_dn: src_udn=" + kRecorder),
              std::string::npos);
    EXPECT_EQ(daemon->stop(), 0) << daemon->output();
}

// A due reservation whose server does not come back: the transfer does not start, the log says
// so under the reservation's title and server, and the reservation is gone.
TEST_F(TransferPaths, ADueReservationThatCannotStartIsLogged) {
    ASSERT_EQ(daemon->stop(), 0) << daemon->output();
    ASSERT_TRUE(
        pu_testing::write_file(conf.file("var/transfer_log.db"),
                               pu_testing::read_file(conf.file("var/transfer_log.db.bak"))));
    // Shorter than in the test above, as no recorder has to join first.
    const int64_t due = static_cast<int64_t>(time(nullptr)) + 4;
    // The tenth field, empty in the other lists, is HDD here and must come back as the storage of
    // the log entry.
    ASSERT_TRUE(pu_testing::write_file(
        conf.file("var/transfer/ResList"),
        lines({"gone-1", "g1", MOVE_RESERVATION_INTERNAL_SCHEDULE, "Away", local(due),
               local(due + 600), "uuid:gone", "Gone", "", "HDD", "02:00:00:00:00:01", "0", "",
               MOVE_RESERVATION_MARKER, "0", "1"})));
    daemon = std::make_unique<netns_process>(net.a, command(conf, "PU_LOG_LEVEL=4"));
    ASSERT_TRUE(wait_for_description(net.a, "127.0.0.1", daemon.get())) << daemon->output();
    std::string body;
    // An empty body, as before the first request, counts as no entry yet and keeps the loop going.
    for (int i = 0; i < 600 && (body.empty() || body == kEmpty); ++i) {
        body = request(net.b, tt("/api/log_list")).body;
        if (body == kEmpty) usleep(100000);
    }
    // Key order and line ends are part of the match. Title, server and storage are those of the
    // reservation.
    EXPECT_NE(body.find("\"title\": \"Away\",\r\n\"server\": \"Gone\",\r\n\"storage\": "
                        "\"HDD\",\r\n\"status\": \"2\",\r\n\"direction\": 2\r\n"),
              std::string::npos)
        << body;
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(daemon->stop(), 0) << daemon->output();
}

// Reads the seeded log, tries the refused ways of clearing it, clears it, and then checks the
// transfer paths with nothing running. The seeded reservation matters at the end, where it is the
// scheduled move ahead.
TEST_F(TransferPaths, TheLogIsListedAndClearedAndTheStatusListIsEmpty) {
    // The seeded row as the daemon presents it: TIT, SER and STA become strings, while TRA:3
    // becomes the bare number 3. The row has no storage, and the answer then has no such key.
    const std::string golden =
        "{\r\n\"results\": [\r\n{\r\n\"date\": \"2030-01-02T03:04:05.123\","
        "\r\n\"title\": \"News\",\r\n\"server\": \"Recorder\",\r\n"
        "\"status\": \"1\",\r\n\"direction\": 3\r\n}\r\n]\r\n}\r\n";
    answer a = request(net.b, tt("/api/log_list"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, golden);
    // Parameters may be absent, but what is given must parse.
    EXPECT_EQ(request(net.b, tt("/api/log_list?pin_code=2468")).body, golden);
    EXPECT_EQ(request(net.b, tt("/api/log_list?junk")).status, 400);
    EXPECT_EQ(request(net.b, tt("/api/clear_log_list")).status, 405);
    EXPECT_EQ(post("/api/clear_log_list", "", "-H 'Origin: http://evil.example'").status, 403);
    // Read again to show that neither the GET nor the foreign Origin has cleared anything.
    EXPECT_EQ(request(net.b, tt("/api/log_list")).body, golden);
    EXPECT_EQ(post("/api/clear_log_list", "").status, 200);
    EXPECT_EQ(request(net.b, tt("/api/log_list")).body, kEmpty);
    // Clearing a log that is already empty succeeds as well.
    EXPECT_EQ(post("/api/clear_log_list", "").status, 200);
    a = request(net.b, tt("/api/transfer_status"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, kEmpty);
    // Cancelling with no transfer in the list is accepted too.
    EXPECT_EQ(post("/api/cancel_transfer", "").status, 200);
    EXPECT_EQ(request(net.b, tt("/api/transfer")).status, 405);
    // Source ids alone are not enough: the calls that get further down to the schedule check also
    // name a destination, dst_udn here and dst_id for copy and move.
    EXPECT_EQ(post("/api/transfer", "-d src_ids=1").status, 400);
    EXPECT_EQ(post("/api/copy", "-d src_ids=1").status, 400);
    // With a scheduled move ahead, items that cannot be read do not fit before it.
    EXPECT_EQ(post("/api/copy", "-d src_ids=nothing -d dst_id=0").status, 474);
    EXPECT_EQ(post("/api/move", "-d src_ids=nothing -d dst_id=0").status, 474);
    EXPECT_EQ(post("/api/transfer", "-d src_ids=nothing -d dst_udn=uuid:gone").status, 474);
    EXPECT_EQ(daemon->stop(), 0) << daemon->output();
}

}  // namespace
