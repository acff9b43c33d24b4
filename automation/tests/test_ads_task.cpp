// Synchronisation runs of download tasks against a scripted recorder in a network namespace:
// the paged Browse, which items become reservations and which are only remembered, the
// failures and their error codes, and the timed start of reservations.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <string>

#include "automation/ads_task.h"
#include "automation/tests/ads_test_db.h"
#include "automation/tests/ads_test_recorder.h"
#include "util/pu_time.h"

namespace {

using namespace pemra::dmsp::ads;
using ads_testing::sql;

// 250 items listed newest first: every 5th is no video, every 7th has no copy or move flag,
// every 11th is still being recorded (bit 26); the others may be copied or moved.
std::string items_json(int n, int changed = -1) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
        const char *cls = i % 5 == 0 ? "object.item.audioItem" : "object.item.videoItem";
        // The order of the tests settles the overlaps: item 77 is a multiple of 7 and of 11 and
        // counts as still being recorded. The remaining items alternate between bit 13 for even
        // numbers and bit 12 for odd ones.
        const char *flags = i % 11 == 0  ? "04012000"
                            : i % 7 == 0 ? "00010000"
                            : i % 2 == 0 ? "00012000"
                                         : "00011000";
        // Each item is a minute older than the one before: item 0 is at 23:59, item 61 at 22:58
        // and item 249 at 19:50. The hour would turn negative from item 1440 on, so n has to stay
        // at or below that.
        int minute = 59 - (i % 60), hour = 23 - (i / 60);
        // Moves the item to 00:30, a date that no other item of a 250-item list has.
        if (i == changed) minute = 30, hour = 0;
        char date[32];
        snprintf(date, sizeof date, "2026-01-01T%02d:%02d:00", hour, minute);
        // Puts a comma before each item but the first, as JSON allows none at the end.
        out += std::string(i ? "," : "") + "{\"id\":\"o" + std::to_string(i) + "\",\"date\":\"" +
               date + "\",\"class\":\"" + cls + "\",\"flags\":\"" + flags + "\"}";
    }
    return out + "]";
}

// Repeats the rules of items_json as one condition, so the two have to be changed together. Item 0
// is a multiple of everything and is not eligible.
bool eligible(int i) {
    return i % 5 != 0 && i % 11 != 0 && i % 7 != 0;
}

class AdsTaskNetns : public ::testing::Test {
protected:
    void SetUp() override {
        PU_REQUIRE_NETNS();
        // Leaves before anything is built when the test does not run in this process; the pointers
        // below then stay null. The test bodies therefore begin with PU_NETNS_OWN_PROCESS, before
        // they touch them.
        if (!pu_testing::netns_test_runs_here()) return;
        net_ = std::make_unique<pu_testing::netns_pair>();
        ASSERT_TRUE(net_->ok()) << net_->error();
        db_path_ = dir_.file("ads.db");
        ASSERT_TRUE(ads_testing::make_database(db_path_));
        // Source 1 carries the UDN of the scripted recorder and task 7 reads its container c1. The
        // tests use the task id 7 directly. Time columns not given here and the stored update id
        // are what the runs are expected to change.
        sql(db_path_,
            std::string("INSERT INTO source VALUES (1, '") + ads_testing::kRecorderUdn +
                "', 'rec', 'recorder', 0); INSERT INTO task (id, src_id, src_container, "
                "dst_container, src_container_title, dst_container_path, sd_first, res_type, "
                "timed_res_start_time) VALUES (7, 1, 'c1', 'd', 't', '/p', 0, 1, 0); UPDATE "
                "system_info SET value = CAST('100' AS BLOB) WHERE key = 'next_id';");
        db_ = rdb::database::open(db_path_);
        ASSERT_TRUE(db_);
        const std::string s = ads_testing::settings();
        types_ = sourcetypemgr::read_memory(s.data(), s.size(), "s.xml");
        ASSERT_TRUE(types_);
        rec_ = std::make_unique<ads_testing::recorder>(net_->b, net_->link.ip4_b);
        // Cuts the waits between retries to a hundredth, otherwise the failure cases with ten
        // attempts would take long. The setting is static and outlives the fixture, so TearDown
        // puts 100 back.
        task::set_retry_wait_percent(1);
    }
    void TearDown() override { task::set_retry_wait_percent(100); }

    // Builds a new device for each run, since the task takes it over. The sender is the address of
    // the recorder in namespace b, the same host that the description address names.
    std::unique_ptr<source_device> source() {
        const std::string d = ads_testing::description();
        xmlDoc *doc = xmlReadMemory(d.data(), static_cast<int>(d.size()), "d", nullptr, 0);
        pu_ip sender;
        pu_ip_init(&sender);
        pu_ip_set(&sender, net_->link.ip4_b.c_str(), 0);
        return source_device::build(doc, ads_testing::kRecorderUdn, ads_testing::kServer1,
                                    rec_->base() + "/desc.xml", sender, *types_, false);
    }

    // One run of task 7, released at once; its final state and error code.
    std::pair<uint32_t, uint32_t> run(bool force) {
        // An ASSERT inside the lambda leaves only the lambda. The pair then stays at zeros and is
        // still returned to the test.
        std::pair<uint32_t, uint32_t> out{0, 0};
        // The task has to be started in namespace a, from where the recorder in b can be reached
        // over the link.
        net_->a.in_thread([&] {
            rdb::task row;
            ASSERT_TRUE(rdb::find_task(*db_, 7, &row));
            auto src = source();
            ASSERT_TRUE(src);
            task t(std::move(src), *db_, row, 0, force, nullptr, nullptr);
            // Set before start, so the run does not wait to be released.
            t.go = true;
            ASSERT_TRUE(t.start());
            // Relies on the numbering of the states: a failed run also has to compare as at least
            // state_succeeded, or this would wait for the full 60 seconds.
            ASSERT_TRUE(
                ads_testing::wait_until([&] { return t.state() >= task::state_succeeded; }, 60));
            // Read while the task still exists; it is destroyed at the end of the lambda.
            out = {t.state(), t.error_code()};
        });
        return out;
    }
    // Works on the database file by its path and not through db_. Results come back as text, with
    // columns separated by a bar and rows by a line break, which is the form the expected strings
    // have.
    std::string q(const std::string &text) { return sql(db_path_, text); }

    // Members are destroyed in reverse order: the recorder goes before the namespaces it was
    // started in, and the database before the directory that holds its file.
    pu_testing::scratch_dir dir_;
    std::string db_path_;
    std::unique_ptr<pu_testing::netns_pair> net_;
    std::unique_ptr<rdb::database> db_;
    std::unique_ptr<sourcetypemgr> types_;
    std::unique_ptr<ads_testing::recorder> rec_;
};

TEST_F(AdsTaskNetns, PagedRunReservesEligibleItemsOldestFirstAndRemembersTheRest) {
    PU_NETNS_OWN_PROCESS();
    // The recorder gives at most 100 items per answer although 120 are asked for. The next start
    // index must follow the number received: 0, 100, 200. Stepping by 120 would skip items 100 to
    // 119.
    rec_->state("{\"update_id\": 5, \"page\": 100, \"items\": " + items_json(250) + "}");
    auto [state, error] = run(false);
    ASSERT_EQ(state, task::state_succeeded) << error << rec_->output();
    EXPECT_EQ(rec_->count("REQ POST /cds BrowseDirectChildren"), 3) << rec_->output();
    EXPECT_EQ(rec_->count("BrowseDirectChildren 0 120"), 1);
    EXPECT_EQ(rec_->count("BrowseDirectChildren 100 120"), 1);
    EXPECT_EQ(rec_->count("BrowseDirectChildren 200 120"), 1);

    int n_eligible = 0, n_recorded = 0;
    std::string expected;
    // Counts down because the highest index has the oldest date, and the reservations are expected
    // in that order.
    for (int i = 249; i >= 0; --i) {
        if (eligible(i)) {
            ++n_eligible;
            expected += std::string(expected.empty() ? "o" : "\no") + std::to_string(i);
        }
        // The class is decided before the recording flag: item 55 is no video and is remembered
        // although it is still being recorded, while item 11 is left out. Reserved items are
        // remembered too. For 250 items this gives 157 eligible and 232 remembered ones.
        if (i % 11 != 0 || i % 5 == 0) ++n_recorded;
    }
    EXPECT_EQ(q("SELECT object_id FROM reservation WHERE task_id = 7 ORDER BY id;"), expected)
        << "oldest dc:date first";
    // Counts the rows that break a rule, so 0 means that the columns are right in each
    // reservation.
    EXPECT_EQ(q("SELECT count(*) FROM reservation WHERE dc_date IS NULL OR duration_msec != "
                "60000 OR next_res_start_time != 0 OR state != 1;"),
              "0");
    EXPECT_EQ(q("SELECT count(*) FROM synced_item WHERE task_id = 7;"), std::to_string(n_recorded));
    EXPECT_EQ(q("SELECT count(*) FROM synced_item WHERE object_id IN ('o11', 'o22', 'o33');"), "0")
        << "items still being recorded are looked at again";
    // The stored id is the update_id of the recorder's state, which the next unforced run is
    // compared with.
    EXPECT_EQ(q("SELECT synced_container_update_id, first_sync_start_time > 0, "
                "last_synced_time > 0 FROM task WHERE id = 7;"),
              "5|1|1");
    std::string first = q("SELECT first_sync_start_time FROM task WHERE id = 7;");

    // Unchanged container, not forced: error 4, nothing written.
    q("UPDATE task SET last_synced_time = 0 WHERE id = 7;");
    auto again = run(false);
    EXPECT_EQ(again, std::make_pair(uint32_t{task::state_failed}, uint32_t{4}));
    EXPECT_EQ(q("SELECT last_synced_time FROM task WHERE id = 7;"), "0");

    // Forced repeat: nothing new.
    again = run(true);
    EXPECT_EQ(again.first, task::state_succeeded);
    EXPECT_EQ(q("SELECT count(*) FROM reservation;"), std::to_string(n_eligible));
    EXPECT_EQ(q("SELECT count(*) FROM synced_item;"), std::to_string(n_recorded));
    // The start time of the first run is kept, also when a later run succeeds.
    EXPECT_EQ(q("SELECT first_sync_start_time FROM task WHERE id = 7;"), first);

    // A new date of an item makes it new.
    rec_->state("{\"update_id\": 6, \"page\": 100, \"items\": " + items_json(250, 1) + "}");
    q("UPDATE task SET last_synced_time = 0 WHERE id = 7;");
    EXPECT_EQ(run(false).first, task::state_succeeded);
    // The earlier reservation of o1 stays and a second one is added; the total grows by exactly
    // one.
    EXPECT_EQ(q("SELECT count(*) FROM reservation WHERE object_id = 'o1';"), "2");
    EXPECT_EQ(q("SELECT count(*) FROM reservation;"), std::to_string(n_eligible + 1));
}

TEST_F(AdsTaskNetns, EmptyPageBelowTotalEndsTheRunAndABadDateSkipsOnlyItsItem) {
    PU_NETNS_OWN_PROCESS();
    // The list has 250 items, but from index 100 on the recorder sends empty pages. A run that
    // insisted on reaching the total would ask for the same page for ever, so two requests are
    // expected.
    rec_->state(
        "{\"update_id\": 5, \"page\": 100, \"empty_from\": 100, \"bad_date\": \"o1\", "
        "\"items\": " +
        items_json(250) + "}");
    auto [state, error] = run(false);
    ASSERT_EQ(state, task::state_succeeded) << error << rec_->output();
    EXPECT_EQ(rec_->count("REQ POST /cds BrowseDirectChildren"), 2) << rec_->output();
    int expected = 0;
    // Only the first page arrives. It holds 61 eligible items, and the unreadable date of o1 takes
    // one away, which leaves 60.
    for (int i = 0; i < 100; ++i) expected += eligible(i) && i != 1;
    EXPECT_EQ(q("SELECT count(*) FROM reservation;"), std::to_string(expected));
    // The skipped item is not remembered either, so it is not marked as dealt with.
    EXPECT_EQ(q("SELECT count(*) FROM synced_item WHERE object_id = 'o1';"), "0");
    EXPECT_EQ(q("SELECT count(*) FROM reservation WHERE object_id = 'o2';"), "1");

    // Peer texts are bounded: an id above 4 KiB skips its item, a longer title is cut at a
    // character.
    std::string long_title;
    // The letter takes two bytes in UTF-8, so the title has 3000 characters and 6000 bytes.
    for (int i = 0; i < 3000; ++i) long_title += "\u00e9";
    rec_->state("{\"update_id\": 6, \"items\": [{\"id\": \"" + std::string(5000, 'x') +
                "\", \"date\": \"2026-01-01T10:00:00\", \"flags\": \"00012000\"}, {\"id\": "
                "\"t\", \"title\": \"" +
                long_title + "\", \"date\": \"2026-01-01T10:00:00\", \"flags\": \"00012000\"}]}");
    q("UPDATE task SET last_synced_time = 0;");
    EXPECT_EQ(run(false).first, task::state_succeeded) << rec_->output();
    // length counts characters for text and bytes for a blob. The cut at 4096 bytes leaves 2048
    // whole two-byte characters.
    EXPECT_EQ(q("SELECT length(title), length(CAST(title AS BLOB)) FROM reservation WHERE "
                "object_id = 't';"),
              "2048|4096");
    EXPECT_EQ(q("SELECT count(*) FROM synced_item WHERE length(object_id) > 4096;"), "0");
}

TEST_F(AdsTaskNetns, FailuresEndTheRunWithTheirErrorCodes) {
    PU_NETNS_OWN_PROCESS();
    // The container changes between two pages: error 5, nothing stored, the run is stamped.
    rec_->state("{\"update_id\": 5, \"page\": 100, \"change_after_first\": true, \"items\": " +
                items_json(250) + "}");
    auto r = run(false);
    EXPECT_EQ(r, std::make_pair(uint32_t{task::state_failed}, uint32_t{5})) << rec_->output();
    // The sum is 0 only if both tables are empty, so not even the items of the first page were
    // kept.
    EXPECT_EQ(q("SELECT (SELECT count(*) FROM reservation) + (SELECT count(*) FROM synced_item);"),
              "0");
    // The time is stamped, but the update id stays at 0, so the container does not count as
    // synchronised.
    EXPECT_EQ(q("SELECT last_synced_time > 0, synced_container_update_id FROM task;"), "1|0");

    // browses is the number of requests expected in one run. The answers 720 and 501 are tried ten
    // times before error 1. The answer 701, the answer 402 and a dropped connection end the run at
    // the first request, with the errors 3, 1 and 2.
    struct failure {
        const char *state;
        int browses;
        uint32_t error;
    } cases[] = {
        {"{\"fail\": \"720\"}", 10, 1}, {"{\"fail\": \"501\"}", 10, 1},
        {"{\"fail\": \"701\"}", 1, 3},  {"{\"fail\": \"402\"}", 1, 1},
        {"{\"drop\": true}", 1, 2},
    };
    for (const failure &c : cases) {
        rec_->state(c.state);
        q("UPDATE task SET last_synced_time = 0;");
        // The recorder's output goes on growing over the runs, so the requests of one run are
        // found as a difference.
        int before = rec_->count("REQ POST /cds");
        r = run(false);
        EXPECT_EQ(r, std::make_pair(uint32_t{task::state_failed}, c.error)) << c.state;
        EXPECT_EQ(rec_->count("REQ POST /cds") - before, c.browses) << c.state << rec_->output();
    }

    // 720 three times, then answers: the run goes on.
    q("UPDATE task SET last_synced_time = 0;");
    // Three failures stay below the ten attempts seen above, so the fourth request gets the list
    // and the run completes.
    rec_->state("{\"update_id\": 9, \"fail\": \"720\", \"fail_count\": 3, \"items\": " +
                items_json(3) + "}");
    r = run(false);
    EXPECT_EQ(r.first, task::state_succeeded) << rec_->output();
    EXPECT_EQ(q("SELECT synced_container_update_id FROM task;"), "9");
}

TEST_F(AdsTaskNetns, TheFailurePathStampsOnceTheDatabaseTakesItAndEndsOnStop) {
    PU_NETNS_OWN_PROCESS();
    rec_->state("{\"update_id\": 5, \"page\": 100, \"change_after_first\": true, \"items\": " +
                items_json(250) + "}");
    // Holds the SQLite write lock for the given time: BEGIN IMMEDIATE takes it at once, and the
    // sleep keeps the input of sqlite3 open until COMMIT. The half second after the start gives
    // the process time to get the lock before the caller goes on.
    auto hold = [&](int seconds) {
        // Another writer holds the database; readers go on.
        auto p = std::make_unique<pu_testing::netns_process>(
            net_->a, "(echo 'BEGIN IMMEDIATE;'; sleep " + std::to_string(seconds) +
                         "; echo 'COMMIT;') | sqlite3 " + pu_testing::shell_quote(db_path_));
        usleep(500000);
        return p;
    };
    {
        // Four seconds are far below the 60 that run waits for a final state, so the stamp can be
        // written once the lock is released.
        auto lock = hold(4);
        auto r = run(false);
        EXPECT_EQ(r, std::make_pair(uint32_t{task::state_failed}, uint32_t{5})) << rec_->output();
    }
    EXPECT_EQ(q("SELECT last_synced_time > 0 FROM task;"), "1") << "stamped once it could";

    // Stopped while the write cannot be made: the attempts end.
    q("UPDATE task SET last_synced_time = 0;");
    // The lock lasts longer than the waits below together (20, 1.5 and 15 seconds), so the write
    // cannot succeed by itself before the stop.
    auto lock = hold(60);
    // Declared outside the lambda because the callback writes to it up to the destruction of the
    // task, which happens inside.
    std::atomic<uint32_t> last_state{0};
    uint64_t before = 0, after = 0;
    net_->a.in_thread([&] {
        rdb::task row;
        ASSERT_TRUE(rdb::find_task(*db_, 7, &row));
        // Held by pointer so that the destruction can be triggered and timed as a step of its own.
        auto t = std::make_unique<task>(
            source(), *db_, row, 0, false,
            [](task *self, void *user) {
                *static_cast<std::atomic<uint32_t> *>(user) = self->state();
            },
            &last_state);
        t->go = true;
        ASSERT_TRUE(t->start());
        // The run under the first lock already asked for this page once, so the second request
        // belongs to this run. The changed container is noticed with this page, and the stamping
        // follows.
        ASSERT_TRUE(ads_testing::wait_until(
            [&] { return rec_->count("BrowseDirectChildren 100 120") == 2; }, 20));
        usleep(1500000);
        EXPECT_EQ(last_state.load(), task::state_syncing) << "still trying to stamp the run";
        pu_time_monotonic_msec(&before);
        // Destroying the task is what stops it. The times taken around it show how long the
        // pending attempts hold that up.
        t.reset();
        pu_time_monotonic_msec(&after);
    });
    EXPECT_EQ(last_state.load(), task::state_stopped);
    EXPECT_LT(after - before, 15000u) << "the stop ends the attempts";
    lock.reset();
    // With the lock gone, a 0 shows that the stopped run left no stamp behind.
    EXPECT_EQ(q("SELECT last_synced_time FROM task;"), "0");
}

TEST(AdsTask, TimedStartsAreTodayUnlessPassed) {
    const char *old = getenv("TZ");
    // Copied because setenv may invalidate the text that getenv returned. Afterwards old is only
    // compared with null.
    std::string saved = old != nullptr ? old : "";
    // A fixed zone without daylight saving time makes each day 86400 seconds long, which the
    // expected values for tomorrow rely on.
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    // Gives the local time on 10 June 2026, as tm_mon counts from 0. The -1 leaves it to mktime to
    // find out about daylight saving time.
    auto at = [](int hour, int minute, int second) {
        struct tm tm = {};
        tm.tm_year = 2026 - 1900;
        tm.tm_mon = 5;
        tm.tm_mday = 10;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        tm.tm_isdst = -1;
        return static_cast<uint32_t>(mktime(&tm));
    };
    // 01:30 is the 90 minutes after midnight that are passed to next_timed_start below.
    const uint32_t today = at(1, 30, 0);
    struct {
        int h, m, s;
        uint32_t expected;
    } cases[] = {
        {0, 59, 0, today}, {1, 31, 0, today + 86400},   {1, 30, 0, today},
        {0, 0, 0, today},  {23, 59, 59, today + 86400},
    };
    for (const auto &c : cases)
        EXPECT_EQ(task::next_timed_start(at(c.h, c.m, c.s), 90), c.expected)
            << c.h << ":" << c.m << ":" << c.s;
    // An unset variable and an empty one are not the same, so TZ is removed again if it was not
    // there before. The tzset after it makes the C library take the restored zone.
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
