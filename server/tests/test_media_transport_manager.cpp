// The media transport manager: the session rules one by one (thumbnails, recent plays, time
// seek and byte ranges, when a finished or interrupted session counts), the play-count write
// on a real database, and whole transfers through a test transporter on loopback, where the
// scheduled task counts finished sessions and the writer raises pemra:playCount.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/services/media_transport_manager_private.h"
#include "server/tests/mtm_device.h"
#include "util/pu_time.h"

namespace {

using pu_mtm_test::device;

// ---- rules ----

struct res {
    // Has to begin with a slash, because it is appended directly to the port.
    std::string path;
    std::string attributes;
};

// Builds a document with the single item "v". The extra text goes in as child elements before the
// resources, and nothing is escaped, so callers must pass well-formed pieces.
std::string object(const char *cls, const std::vector<res> &resources,
                   const std::string &extra = "") {
    std::string text = std::string(pu_categorizer_test::didl_start()) +
                       "<item id=\"v\" parentID=\"0\" restricted=\"1\"><dc:title>v</dc:title>"
                       "<upnp:class>" +
                       cls + "</upnp:class>" + extra;
    for (const res &r : resources) {
        text += "<res " + r.attributes + ">http://127.0.0.1:8200" + r.path + "</res>";
    }
    return text + "</item></DIDL-Lite>";
}

// The class changes the outcome of the same request: "npt=0-" gives a video a least playing time
// of 6900 s, and an audio item none.
constexpr const char *kVideo = "object.item.videoItem.movie";
constexpr const char *kAudio = "object.item.audioItem.musicTrack";
// Two hours at 1 MB/s.
const std::string kTwoHours =
    "protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC\" duration=\"2:00:00.000\" "
    "size=\"7200000000\"";

// The first five fields describe a request and its resource, the last three the expected plan. A
// skippable session is not a candidate for a play count. A least playing time of 0 means that a
// session cut short does not count.
struct plan_case {
    const char *name;
    const char *cls;
    std::string attributes;
    const char *query;
    std::vector<std::pair<const char *, const char *>> headers;
    bool skippable;
    uint32_t duration_sec;
    uint32_t min_play_sec;
};

// In the rows with a least playing time, it runs from the start position to 300 s before the end
// of the content, not of the requested range. For 7200 s, a start at 0 gives 6900 and one at 3600
// gives 3300. "npt=0-7000" also gives 6900, although its duration is 7000, and "npt=6000-7200"
// gives 6900 - 6000 = 900.
TEST(MtmRules, SessionPlans) {
    // Byte ranges become seconds through size and duration: 7200000000 bytes in 7200 s are 1000000
    // per second, so byte 3600000000 is second 3600. Without a size a video range is skippable,
    // even if a bitrate is given. A seek that cannot be read is treated as no seek. For audio only
    // the start matters: 0 is a play, anything later is skippable. Skippable rows keep the full
    // duration.
    const std::vector<plan_case> cases = {
        {"plain get", kVideo, kTwoHours, "", {}, false, 7200, 0},
        {"thumbnail query", kVideo, kTwoHours, "thumbnail=1", {}, true, 7200, 0},
        {"other query", kVideo, kTwoHours, "x=1", {}, false, 7200, 0},
        {"time seek to 0 without end",
         kVideo,
         kTwoHours,
         "",
         {{"TimeSeekRange.dlna.org", "npt=0-"}},
         false,
         7200,
         6900},
        {"time seek 10 s before the end",
         kVideo,
         kTwoHours,
         "",
         {{"TimeSeekRange.dlna.org", "npt=7190-"}},
         true,
         7200,
         0},
        {"time seek to the middle",
         kVideo,
         kTwoHours,
         "",
         {{"TimeSeekRange.dlna.org", "npt=3600-"}},
         false,
         3600,
         3300},
        {"time seek past the end",
         kVideo,
         kTwoHours,
         "",
         {{"TimeSeekRange.dlna.org", "npt=7200-"}},
         true,
         7200,
         0},
        {"end past the duration",
         kVideo,
         kTwoHours,
         "",
         {{"TimeSeekRange.dlna.org", "npt=0-9000"}},
         false,
         7200,
         6900},
        {"end far before the end",
         kVideo,
         kTwoHours,
         "",
         {{"TimeSeekRange.dlna.org", "npt=0-3600"}},
         true,
         7200,
         0},
        {"end near the end",
         kVideo,
         kTwoHours,
         "",
         {{"TimeSeekRange.dlna.org", "npt=0-7000"}},
         false,
         7000,
         6900},
        {"end at the end",
         kVideo,
         kTwoHours,
         "",
         {{"TimeSeekRange.dlna.org", "npt=6000-7200"}},
         false,
         1200,
         900},
        {"start after end",
         kVideo,
         kTwoHours,
         "",
         {{"TimeSeekRange.dlna.org", "npt=100-50"}},
         true,
         7200,
         0},
        {"unreadable time seek",
         kVideo,
         kTwoHours,
         "",
         {{"TimeSeekRange.dlna.org", "npt=soon"}},
         false,
         7200,
         0},
        {"time seek on audio",
         kAudio,
         kTwoHours,
         "",
         {{"TimeSeekRange.dlna.org", "npt=10-"}},
         true,
         7200,
         0},
        {"time seek to 0 on audio",
         kAudio,
         kTwoHours,
         "",
         {{"TimeSeekRange.dlna.org", "npt=0-"}},
         false,
         7200,
         0},
        {"whole byte range", kVideo, kTwoHours, "", {{"Range", "bytes=0-"}}, false, 7200, 6900},
        {"suffix range", kVideo, kTwoHours, "", {{"Range", "bytes=-1000"}}, true, 7200, 0},
        {"last 1000 bytes", kVideo, kTwoHours, "", {{"Range", "bytes=7199999000-"}}, true, 7200, 0},
        {"second half", kVideo, kTwoHours, "", {{"Range", "bytes=3600000000-"}}, false, 3600, 3300},
        {"range not reaching the end",
         kVideo,
         kTwoHours,
         "",
         {{"Range", "bytes=0-3599999999"}},
         true,
         7200,
         0},
        {"unreadable range", kVideo, kTwoHours, "", {{"Range", "pages=1"}}, false, 7200, 0},
        {"range from 0 on audio", kAudio, kTwoHours, "", {{"Range", "bytes=0-99"}}, false, 7200, 0},
        {"range from 100 on audio",
         kAudio,
         kTwoHours,
         "",
         {{"Range", "bytes=100-"}},
         true,
         7200,
         0},
        {"range without size",
         kVideo,
         "duration=\"2:00:00\"",
         "",
         {{"Range", "bytes=0-"}},
         true,
         7200,
         0},
        // 8 MB/s: a window of 600 s is 4.8 GB, more than 32 bits hold.
        {"fast stream",
         kVideo,
         "duration=\"2:00:00\" size=\"57600000000\"",
         "",
         {{"Range", "bytes=0-"}},
         false,
         7200,
         6900},
        {"bitrate attribute without size",
         kVideo,
         "duration=\"0:20:00\" bitrate=\"1000\"",
         "",
         {{"Range", "bytes=0-"}},
         true,
         1200,
         0},
    };
    // The request gives only a path while the resource holds a full URL, so each row also relies
    // on the two being matched by path.
    for (const plan_case &c : cases) {
        // Names the failing row, since the checks below are the same source lines for all of them.
        SCOPED_TRACE(c.name);
        pu_str_array headers;
        pu_str_array_init(&headers);
        for (const auto &h : c.headers) pu_http_header_set_str(&headers, h.first, h.second, false);
        mtm_session_plan plan;
        const std::string didl = object(c.cls, {{"/MediaServer/v.mpg", c.attributes}});
        ASSERT_TRUE(mtm_plan_session("/MediaServer/v.mpg", c.query, &headers, didl.c_str(),
                                     pu_time_sec(nullptr), &plan));
        EXPECT_EQ(plan.object_id, "v");
        EXPECT_EQ(plan.skippable, c.skippable);
        EXPECT_EQ(plan.duration_sec, c.duration_sec);
        EXPECT_EQ(plan.min_play_sec, c.min_play_sec);
        pu_str_array_free(&headers);
    }
}

TEST(MtmRules, ResourcesAndRecentPlays) {
    // A fixed time lets the 300 s limit below be tested to the second.
    const int64_t now = 1700000000;
    // One plan serves all the calls, so each successful call must set its fields afresh: skippable
    // goes from true to false, and the duration returns to 0 for the unknown path.
    mtm_session_plan plan;
    // The thumbnail resource of an object is never a play; the main resource is.
    const std::string two = object(
        kVideo, {{"/MediaServer/v.mpg", kTwoHours},
                 {"/MediaServer/v_tn.jpg",
                  "protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_CI=1\""}});
    // The headers may be null, which stands for a request without a range or a seek.
    ASSERT_TRUE(mtm_plan_session("/MediaServer/v_tn.jpg", "", nullptr, two.c_str(), now, &plan));
    EXPECT_TRUE(plan.skippable);
    EXPECT_EQ(plan.duration_sec, 0u);
    ASSERT_TRUE(mtm_plan_session("/MediaServer/v.mpg", "", nullptr, two.c_str(), now, &plan));
    EXPECT_FALSE(plan.skippable);
    // No resource of the request's path: nothing is known of the content.
    ASSERT_TRUE(mtm_plan_session("/MediaServer/other", "", nullptr, two.c_str(), now, &plan));
    EXPECT_FALSE(plan.skippable);
    EXPECT_EQ(plan.duration_sec, 0u);

    // The limit is inclusive: a play 300 s ago is still recent, one 301 s ago is not. A stored
    // time of 0 does not count as recent.
    struct {
        int64_t last;
        bool skippable;
    } recent[] = {{now - 100, true}, {now - 300, true}, {now - 301, false}, {0, false}};
    for (const auto &r : recent) {
        const std::string didl =
            object(kVideo, {{"/MediaServer/v.mpg", kTwoHours}},
                   "<pemra:lastPlayTime>" + std::to_string(r.last) + "</pemra:lastPlayTime>");
        ASSERT_TRUE(mtm_plan_session("/MediaServer/v.mpg", "", nullptr, didl.c_str(), now, &plan));
        EXPECT_EQ(plan.skippable, r.skippable) << r.last;
    }

    // Not exactly one object with an id: no session at all.
    const std::string none = std::string(pu_categorizer_test::didl_start()) + "</DIDL-Lite>";
    // The three inputs are a document without an object, broken XML and no document; each gives
    // false, not an empty plan.
    EXPECT_FALSE(mtm_plan_session("/x", "", nullptr, none.c_str(), now, &plan));
    EXPECT_FALSE(mtm_plan_session("/x", "", nullptr, "<DIDL-Lite", now, &plan));
    EXPECT_FALSE(mtm_plan_session("/x", "", nullptr, nullptr, now, &plan));
}

// A finished session with a duration has to pass two limits, both strict: now must be later than
// start + duration - 10 and later than finish + 10. An interrupted one must be later than start +
// its least playing time.
TEST(MtmRules, WhenSessionsCount) {
    playback_session s{};
    s.start_time = 1000;
    // Not finished: never.
    s.duration_sec = 0;
    EXPECT_FALSE(mtm_finished_session_counts(&s, 5000));
    // Without a duration a finished session counts at the first run.
    s.finished = 1;
    s.finish_time = 1001;
    // The current time equals the finish time here, so the wait of 10 s after the finish does not
    // apply without a duration.
    EXPECT_TRUE(mtm_finished_session_counts(&s, 1001));
    // A 60-minute video that the client fetched in 100 s.
    s.duration_sec = 3600;
    s.finish_time = 1100;
    // 1000 + 3600 - 10 = 4590 is the last second that is too early. The finish at 1100 is long
    // past, so the duration decides.
    EXPECT_FALSE(mtm_finished_session_counts(&s, 1000 + 3590));
    EXPECT_TRUE(mtm_finished_session_counts(&s, 1000 + 3591));
    // One that ended just now.
    s.finish_time = 1000 + 3600;
    // The duration alone would allow this from 4591 on, but the finish at 4600 moves the limit to
    // 4610.
    EXPECT_FALSE(mtm_finished_session_counts(&s, 1000 + 3610));
    EXPECT_TRUE(mtm_finished_session_counts(&s, 1000 + 3611));

    playback_session cut{};
    cut.start_time = 1000;
    // Without a least playing time no amount of waiting makes an interrupted session count.
    EXPECT_FALSE(mtm_interrupted_session_counts(&cut, 999999));
    cut.min_play_sec = 100;
    EXPECT_FALSE(mtm_interrupted_session_counts(&cut, 1100));
    EXPECT_TRUE(mtm_interrupted_session_counts(&cut, 1101));
}

// The move header matters only for GET: a POST is an upload with or without it. Other methods, or
// none, have no kind, and null headers are accepted.
TEST(MtmRules, TransferKinds) {
    pu_str_array move;
    pu_str_array_init(&move);
    pu_http_header_set_str(&move, "BLKMove.dtcp.com", "1", false);
    EXPECT_EQ(mtm_transfer_kind("GET", nullptr), PMTM_KIND_STREAMING);
    EXPECT_EQ(mtm_transfer_kind("GET", &move), PMTM_KIND_DTCP_MOVE);
    EXPECT_EQ(mtm_transfer_kind("POST", nullptr), PMTM_KIND_UPLOAD);
    EXPECT_EQ(mtm_transfer_kind("POST", &move), PMTM_KIND_UPLOAD);
    EXPECT_EQ(mtm_transfer_kind("HEAD", nullptr), PMTM_KIND_NONE);
    EXPECT_EQ(mtm_transfer_kind(nullptr, nullptr), PMTM_KIND_NONE);
    pu_str_array_free(&move);
}

// ---- the manager on a device ----

std::string item(const std::string &id, const char *cls, const std::string &attributes,
                 const std::string &tn = "") {
    // Any non-empty last argument adds the thumbnail resource; its text is not used. The paths
    // built here, the id with "_0.dat" or "_tn.jpg", are the ones the tests request.
    std::string text = "<item id=\"" + id + "\" parentID=\"0\" restricted=\"1\"><dc:title>" + id +
                       "</dc:title><upnp:class>" + cls + "</upnp:class><res " + attributes +
                       " pemra:transporter=\"test\">http://[[IP]]:[[PORT]]/MediaServer/" + id +
                       "_0.dat</res>";
    if (!tn.empty()) {
        text +=
            "<res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN\" "
            "pemra:transporter=\"test\">http://[[IP]]:[[PORT]]/MediaServer/" +
            id + "_tn.jpg</res>";
    }
    return text + "</item>";
}

// There is no duration, so a finished transfer of a song can count at the next run of the task.
// Tests that expect a quick count depend on this.
const char *const kSong = "protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3\" size=\"1000\"";

// GoogleTest creates a new fixture for each test, so counts, log and sessions do not carry over
// from one test to another.
class MtmDevice : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dev.ok());
        ASSERT_TRUE(
            dev.write({item("a", kAudio, kSong, "tn"),
                       item("b", kAudio, std::string(kSong) + " pemra:file=\"/mnt/media/b.mp3\""),
                       item("v", kVideo, kTwoHours)}));
    }

    // The object as the box itself reads it (with its files).
    std::string metadata(const std::string &id) {
        // Uses its own connection and a read transaction that ends in a rollback, as there is
        // nothing to keep. Any failure gives an empty string, which property() turns into "" and
        // play_count() into -1.
        pcdsrdb *db = dev.db();
        pcdsrdb_connection *c = pcdsrdb_create_connection(db);
        // Makes the file attributes part of the text. forget_last_play() writes this text back,
        // and one test looks for the attribute after a play count write.
        if (c != nullptr) pcdsrdb_set_file_res_visible(db, c, true);
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        std::string text;
        if (c != nullptr && pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ)) {
            if (pcdsrdb_browse_metadata(db, c, nullptr, nullptr, id.c_str(), "*", nullptr, &out,
                                        nullptr)) {
                text.assign(static_cast<const char *>(out.data), out.used);
                while (!text.empty() && text.back() == '\0') text.pop_back();
            }
            pcdsrdb_rollback(db, c);
        }
        pu_array_free(&out);
        if (c != nullptr) pcdsrdb_free_connection(db, c);
        return text;
    }
    // Finds the first element of that name that has no attributes and returns its raw text. A
    // missing element and an empty one both give "".
    std::string property(const std::string &id, const std::string &name) {
        const std::string text = metadata(id);
        std::smatch m;
        if (!std::regex_search(text, m, std::regex("<" + name + ">([^<]*)</" + name + ">"))) {
            return "";
        }
        return m[1];
    }
    // -1 means that the element is absent, so a check for 0 also proves that the object was read.
    int play_count(const std::string &id) {
        const std::string v = property(id, "pemra:playCount");
        return v.empty() ? -1 : std::stoi(v);
    }
    // Makes the object's last play long ago, so that the next play is not a recent one.
    void forget_last_play(const std::string &id) {
        std::string text = std::regex_replace(
            metadata(id), std::regex("<pemra:lastPlayTime>[^<]*</pemra:lastPlayTime>"),
            "<pemra:lastPlayTime>1000</pemra:lastPlayTime>");
        // The replacement changes nothing if the object has no last play time, so the element has
        // to exist before this is called.
        pcdsrdb *db = dev.db();
        pcdsrdb_connection *c = pcdsrdb_create_connection(db);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE));
        EXPECT_TRUE(pcdsrdb_update_object(db, c, text.data(), text.size()));
        EXPECT_TRUE(pcdsrdb_commit(db, c));
        pcdsrdb_free_connection(db, c);
    }
    // Fetches the path, runs the task and waits until the writer has decided on one more play
    // count (or, with expect_decision false, lets the task run and checks nothing was queued).
    void play(const std::string &path, const std::string &arguments = "",
              bool expect_decision = true) {
        // Taken before the fetch, so that a decision made quickly after the task is not missed.
        // The wait ends after 600 steps of 25 ms, about 15 s, and the check after the loop then
        // fails.
        const size_t before = decisions();
        const pupnp_test::http_answer answer = dev.get(path, arguments);
        ASSERT_EQ(answer.status, 200) << path;
        ASSERT_TRUE(dev.run_task());
        // There is no log line to wait for in this case; the caller checks the log and the counts
        // itself.
        if (!expect_decision) return;
        for (int i = 0; i < 600 && decisions() == before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_GT(decisions(), before) << path;
    }
    // Counts both outcomes, so that play() also stops waiting when the writer declines to count.
    size_t decisions() {
        return log.count("PlayCount updated") + log.count("PlayCount not updated");
    }
    // Waits until the text has been logged more often than the given number, so 0 waits for the
    // first time. Running out of time is not reported; the caller's next check has to show it.
    void wait_for(const std::string &text, size_t at_least) {
        for (int i = 0; i < 600 && log.count(text) <= at_least; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }

    // Declared before the device, so it is constructed first and destroyed last and can capture
    // what the device logs while starting and stopping.
    pupnp_test::log_capture log;
    device dev;
};

// Two separate rules are at work. A recent play is dropped when the session is planned and never
// reaches the writer; a repeat of the object counted last reaches the writer and is declined
// there.
TEST_F(MtmDevice, SameObjectTwiceInARowCountsOnce) {
    EXPECT_EQ(play_count("a"), 0);
    play("/MediaServer/a_0.dat");
    EXPECT_EQ(play_count("a"), 1);
    EXPECT_NE(property("a", "pemra:lastPlayTime"), "0");
    EXPECT_TRUE(log.contains("Session finished with success. [a]"));

    // Within 300 s of its last play the object is not even a candidate.
    play("/MediaServer/a_0.dat", "", false);
    EXPECT_TRUE(log.contains("Session not added a (recently updated)"));
    EXPECT_TRUE(log.contains("Session finished (skippable) [a]"));
    EXPECT_EQ(play_count("a"), 1);

    // Later, but still the object counted last: once only.
    forget_last_play("a");
    // Waits for a decision as usual, because a declined count is logged as well.
    play("/MediaServer/a_0.dat");
    EXPECT_TRUE(log.contains("PlayCount not updated: a (same object id is requested in a row)"));
    EXPECT_EQ(play_count("a"), 1);

    // Another object in between makes the next play of the first count.
    play("/MediaServer/b_0.dat");
    EXPECT_EQ(play_count("b"), 1);
    // Without this the recent-play rule would drop the session, and the play below would wait in
    // vain for a decision.
    forget_last_play("a");
    play("/MediaServer/a_0.dat");
    EXPECT_EQ(play_count("a"), 2);
}

// Each request breaks a different rule. None of them leads to a decision by the writer, so every
// play() is told not to wait.
TEST_F(MtmDevice, ThumbnailsSeeksAndCutsNeverCount) {
    play("/MediaServer/a_0.dat?thumbnail=1", "", false);
    EXPECT_TRUE(log.contains("Session not added a (requested uri is thumbnail)"));
    play("/MediaServer/a_tn.jpg", "", false);
    EXPECT_TRUE(log.contains("Session not added a (requested res is TN)"));
    play("/MediaServer/v_0.dat", "-H 'TimeSeekRange.dlna.org: npt=7190-'", false);
    EXPECT_TRUE(log.contains("Session not added v (seek request)"));
    play("/MediaServer/v_0.dat", "-H 'Range: bytes=-1000'", false);
    // A transfer cut short whose session has no least playing time.
    play("/MediaServer/b_0.dat", "-H 'X-Test-Abort: 1'", false);
    EXPECT_TRUE(log.contains("Session finished with error. [b]"));
    EXPECT_EQ(log.count("PlayCount updated"), 0u);
    EXPECT_EQ(play_count("a"), 0);
    EXPECT_EQ(play_count("b"), 0);
    EXPECT_EQ(play_count("v"), 0);
    // Starts at 99 so that the 0 has to come from the call. The list must be empty, as neither
    // skippable nor cut sessions may stay behind.
    uint32_t count = 99;
    ASSERT_TRUE(session_manager_get_count(&dev.manager()->sessions, &count));
    EXPECT_EQ(count, 0u);
}

TEST_F(MtmDevice, TaskThreadNeverWaitsForTheDatabase) {
    // Another writer holds the database while a play is counted.
    pcdsrdb *db = dev.db();
    pcdsrdb_connection *other = pcdsrdb_create_connection(db);
    ASSERT_NE(other, nullptr);
    // The open write transaction keeps the play count write from going through until the commit
    // below.
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, other, PCDSRDB_WRITE));
    ASSERT_EQ(dev.get("/MediaServer/a_0.dat").status, 200);
    // The task counts the play and runs again; the device keeps serving meanwhile.
    ASSERT_TRUE(dev.run_task());
    ASSERT_TRUE(dev.run_task());
    // A transfer is served while the write is still waiting, so reading the content does not
    // depend on the writer either.
    EXPECT_EQ(dev.get("/MediaServer/b_0.dat").status, 200);
    EXPECT_EQ(log.count("PlayCount updated"), 0u);
    // Once the other writer is done, the waiting write goes through.
    ASSERT_TRUE(pcdsrdb_commit(db, other));
    pcdsrdb_free_connection(db, other);
    wait_for("PlayCount updated: a", 0);
    // The count was delayed by the other transaction, not lost.
    EXPECT_EQ(play_count("a"), 1);
}

// The session has a duration of 7200 s, so it can count only after about two hours; until then it
// has to stay in the list, which the count of 1 shows.
TEST_F(MtmDevice, LongVideoWaitsForItsDuration) {
    // A complete fetch of a two-hour video is finished but cannot count before two hours.
    const pupnp_test::http_answer answer = dev.get("/MediaServer/v_0.dat");
    ASSERT_EQ(answer.status, 200);
    ASSERT_TRUE(dev.run_task());
    uint32_t count = 0;
    ASSERT_TRUE(session_manager_get_count(&dev.manager()->sessions, &count));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(play_count("v"), 0);
}

TEST_F(MtmDevice, SynchronisationWaitsForTwoQuietMinutes) {
    play("/MediaServer/a_0.dat");
    ASSERT_EQ(play_count("a"), 1);
    // play() returns on a log line, which does not promise that the flag is set yet, so it is
    // polled for up to about 15 s.
    for (int i = 0; i < 600 && dev.need_sync() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(dev.need_sync(), 1);
    // The list has just become empty: no request yet.
    ASSERT_TRUE(dev.run_task());
    EXPECT_EQ(dev.sync().requests.load(), 0);
    EXPECT_EQ(dev.need_sync(), 1);
    // Two minutes later.
    media_transport_manager *m = dev.manager();
    // The list is shared with the manager's own threads, so its fields are changed only under its
    // lock.
    ASSERT_TRUE(pu_mutex_lock(&m->sessions.lock));
    // Moving the time back by 121 s passes the limit of two minutes without waiting for it.
    m->sessions.empty_since -= 121;
    pu_mutex_unlock(&m->sessions.lock);
    ASSERT_TRUE(dev.run_task());
    EXPECT_EQ(dev.sync().requests.load(), 1);
    // The request clears the flag. The list is still empty and quiet at the next run, so the
    // cleared flag is what prevents a second request.
    EXPECT_EQ(dev.need_sync(), 0);
    // Nothing new was counted: no further request.
    ASSERT_TRUE(dev.run_task());
    EXPECT_EQ(dev.sync().requests.load(), 1);
}

TEST_F(MtmDevice, InterruptedPlayCountsAfterItsLeastTime) {
    // A session of the video whose least playing time passed before its transfer broke off.
    media_transport_manager *m = dev.manager();
    // The last arguments are a duration of 3600 s, not skippable, and a least playing time of 5 s.
    // The id, the address and the 1 after it agree with the event sent below, which has to find
    // this session.
    ASSERT_TRUE(session_manager_add(&m->sessions, "v", "127.0.0.1", 1, 3600, false, 5));
    ASSERT_TRUE(pu_mutex_lock(&m->sessions.lock));
    // Moving the start back by 10 s passes the least time of 5 s at once. Position 0 is this
    // session, as the list held no other.
    static_cast<playback_session *>(pu_array_get_pos(&m->sessions.sessions, 0))->start_time -= 10;
    pu_mutex_unlock(&m->sessions.lock);
    const std::string didl = metadata("v");
    pupnp_dvc_service_http_request request{};
    request.method = "GET";
    ASSERT_TRUE(pu_ip_set(&request.remote, "127.0.0.1", 1));
    pmsd_transport_end_event end = {"test", nullptr, &request, didl.c_str(), "200", 1, 0, nullptr};
    // The test does not run the task: the end of the transfer is enough for an interrupted session
    // to be counted.
    pmsd_mt_http_fire_post_transport_event(dev.handle(), PMSD_MT_HTTP_SERVICE_ID, &end);
    wait_for("PlayCount updated: v", 0);
    EXPECT_EQ(play_count("v"), 1);
    uint32_t count = 99;
    ASSERT_TRUE(session_manager_get_count(&m->sessions, &count));
    // The session is removed once it has been handed on, so the task cannot count it again.
    EXPECT_EQ(count, 0u);
}

// Calls the write directly. The return value tells whether the write worked, and updated whether
// the count rose, so a declined repeat returns true with updated false.
TEST_F(MtmDevice, PlayCountWriteInOneTransaction) {
    media_transport_manager *m = dev.manager();
    bool updated = false;
    // A failed write leaves no transaction behind: the next one succeeds.
    EXPECT_FALSE(mtm_update_play_count(m, "missing", &updated));
    EXPECT_FALSE(updated);
    // Read before the write, so that the stored time can be compared without knowing the exact
    // second.
    const int32_t before = pu_time_sec(nullptr);
    ASSERT_TRUE(mtm_update_play_count(m, "b", &updated));
    EXPECT_TRUE(updated);
    EXPECT_EQ(play_count("b"), 1);
    EXPECT_GE(std::stoll(property("b", "pemra:lastPlayTime")), before);
    // The rewrite keeps what only the box sees.
    EXPECT_NE(metadata("b").find("pemra:file=\"/mnt/media/b.mp3\""), std::string::npos);
    // The object counted last is still "b", so this call succeeds but leaves the count at 1. "a"
    // then counts because its id differs.
    ASSERT_TRUE(mtm_update_play_count(m, "b", &updated));
    EXPECT_FALSE(updated);
    EXPECT_EQ(play_count("b"), 1);
    ASSERT_TRUE(mtm_update_play_count(m, "a", &updated));
    EXPECT_EQ(play_count("a"), 1);
}

TEST_F(MtmDevice, TransfersReachTheStatusCounters) {
    media_transport_manager *m = dev.manager();
    ASSERT_NE(m->notifier, nullptr);
    // Asks for the status over HTTP, as a client would. The body goes through a file, so its
    // quotes need no escaping on the command line.
    auto status = [&] {
        pu_uchar_array body;
        pu_uchar_array_init(&body);
        EXPECT_TRUE(pmtm_make_get_status(&body, 1));
        pupnp_test::write(dev.dir(), "req.xml",
                          std::string(static_cast<const char *>(body.data), body.used));
        pu_array_free(&body);
        const pupnp_test::http_answer a = pupnp_test::curl(
            dev.dir(), "-X POST -H 'Content-Type: text/xml' -H 'SOAPACTION: \"" +
                           std::string(pmtm_urn(1)) + "#GetStatus\"' --data-binary @'" +
                           dev.dir().file("req.xml") + "' '" + dev.url(pu_mtm_test::kMtmControl) +
                           "'");
        pu_param params;
        pu_str_array_init(&params);
        // Starts at -1 so that a reply that could not be parsed is not taken for the status 0.
        int16_t value = -1;
        EXPECT_TRUE(pmtm_parse_get_status_response(a.body.data(), a.body.size(), &params, &value))
            << a.body;
        pu_str_array_free(&params);
        return value;
    };
    // Events without a readable object still reach the counters.
    pu_str_array move;
    pu_str_array_init(&move);
    pu_http_header_set_str(&move, "BLKMove.dtcp.com", "1", false);
    // The three requests stand for streaming, an upload and a move. The last one points at the
    // header list, which therefore must outlive its events.
    pupnp_dvc_service_http_request get{}, post{}, dtcp{};
    get.method = "GET";
    post.method = "POST";
    dtcp.method = "GET";
    dtcp.headers = &move;
    for (auto *r : {&get, &post, &dtcp}) {
        pmsd_transport_event e = {"test", nullptr, r, "", nullptr};
        pmsd_mt_http_fire_pre_transport_event(dev.handle(), PMSD_MT_HTTP_SERVICE_ID, &e);
    }
    // Each kind in progress sets its own bit, and all three give 7. Ending the upload leaves 5, so
    // its bit is 2 and the other two share 1 and 4.
    EXPECT_EQ(status(), 7);
    pmsd_transport_end_event end = {"test", nullptr, &post, "", "200", 0, 0, nullptr};
    pmsd_mt_http_fire_post_transport_event(dev.handle(), PMSD_MT_HTTP_SERVICE_ID, &end);
    EXPECT_EQ(status(), 5);
    // The end event is reused with another request, because the request decides which counter goes
    // down.
    for (auto *r : {&get, &dtcp}) {
        end.request = r;
        pmsd_mt_http_fire_post_transport_event(dev.handle(), PMSD_MT_HTTP_SERVICE_ID, &end);
    }
    EXPECT_EQ(status(), 0);
    // A played file counts up while it runs and down after it.
    play("/MediaServer/a_0.dat");
    EXPECT_EQ(status(), 0);
    pu_str_array_free(&move);

    // Stopped, the manager hears nothing; started again it keeps its notifier.
    media_transport_manager_stop(m);
    pmsd_transport_event e = {"test", nullptr, &get, "", nullptr};
    pmsd_mt_http_fire_pre_transport_event(dev.handle(), PMSD_MT_HTTP_SERVICE_ID, &e);
    // Had the stopped manager heard the event, a transfer would show as running and the status
    // would not be 0.
    EXPECT_EQ(status(), 0);
    ASSERT_TRUE(media_transport_manager_start(m));
    EXPECT_NE(m->notifier, nullptr);
}

// The service is optional: the device must still come up when the manager finds nothing to notify.
TEST(MtmWithoutService, StartsWithoutNotifier) {
    device dev(false);
    ASSERT_TRUE(dev.ok());
    EXPECT_EQ(dev.manager()->notifier, nullptr);
}

// The handle is initialised but no service is added to it, so there is nothing to attach a
// listener to. Both calls must report false.
TEST(MtmListeners, RefusedWithoutTheService) {
    pupnp handle{};
    ASSERT_TRUE(pupnp_init(&handle, 0, 0));
    // A lambda without captures converts to the plain function pointer that both calls take.
    auto listener = [](void *) {};
    EXPECT_FALSE(pmsd_mt_http_add_pre_transport_event_listener(&handle, PMSD_MT_HTTP_SERVICE_ID,
                                                               listener, nullptr));
    EXPECT_FALSE(pmsd_mt_http_add_post_transport_event_listener(&handle, PMSD_MT_HTTP_SERVICE_ID,
                                                                listener, nullptr));
    pupnp_free(&handle);
}

}  // namespace
