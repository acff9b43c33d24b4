// The reservation manager: its retry table, periods and time window, the choice of the item,
// the trimming of finished items and the manual mode, on a database of the committed schema
// and a clock the test sets.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "automation/ads_reservationmgr.h"
#include "automation/tests/ads_test_db.h"
#include "automation/tests/ads_test_recorder.h"
#include "testing/pu_test_support.h"

using namespace pemra::dmsp::ads;

namespace {

constexpr int64_t kNow = 1800000000;
// Atomic because the manual mode test runs the manager's own thread, which can read the clock
// while the test thread owns it. SetUp puts it back to kNow for each test.
std::atomic<int64_t> g_now{kNow};
int64_t test_clock() {
    return g_now.load();
}

std::atomic<double> g_load{0.0};
std::atomic<bool> g_load_ok{true};
// The load is written even when the call reports failure, so a test can pair a low value with a
// failed reading and check that the reading is not used.
pu_bool test_load(void *, double *out) {
    *out = g_load.load();
    return g_load_ok.load();
}

// Hands out its periods even when ok is false. That lets the polling test show that the manager
// drops what a failing holder appended, and calls counts how often it was asked.
class fake_holder : public ireservationholder {
public:
    bool get_reservations(std::vector<reserved_period> *out) override {
        ++calls;
        out->insert(out->end(), periods.begin(), periods.end());
        return ok;
    }
    std::vector<reserved_period> periods;
    bool ok = true;
    int calls = 0;
};

}  // namespace

TEST(ReservationRetry, TableRows) {
    struct retry_case {
        uint32_t error, n_retry, state, delay;  // delay 0: no new retry time
    };
    // The delay grows from 60 to 300, 1800 and 3600 seconds and then stays there. For 0, 501 and
    // 507 the item is given up with state 8 at 20 retries, for 400 and 504 at 1000. The codes from
    // 401 to 509 that are listed with n_retry 0 and state 8 get no retry at all, and unknown codes
    // give state 0.
    const retry_case cases[] = {
        {0, 0, 1, 60},       {0, 1, 1, 300},    {0, 2, 1, 1800},     {0, 3, 1, 3600},
        {0, 19, 1, 3600},    {0, 20, 8, 0},     {403, 5, 1, 3600},   {501, 19, 1, 3600},
        {501, 20, 8, 0},     {506, 0, 1, 60},   {507, 20, 8, 0},     {400, 0, 1, 60},
        {400, 999, 1, 3600}, {400, 1000, 8, 0}, {504, 999, 1, 3600}, {504, 1000, 8, 0},
        {401, 0, 8, 0},      {402, 0, 8, 0},    {500, 0, 8, 0},      {502, 0, 8, 0},
        {503, 0, 8, 0},      {505, 0, 8, 0},    {508, 0, 8, 0},      {509, 0, 8, 0},
        {1, 0, 0, 0},        {404, 0, 0, 0},    {510, 0, 0, 0},      {0xffffffffu, 0, 0, 0},
    };
    const uint32_t now = 1000000;
    for (const auto &c : cases) {
        retry_decision d = decide_retry(c.error, c.n_retry, now);
        EXPECT_EQ(d.state, c.state) << c.error << " at " << c.n_retry;
        // Without a retry the next start must be 0, not now. With one it is absolute: a delay of
        // 60 gives 1000060.
        EXPECT_EQ(d.next_start, c.delay == 0 ? 0 : now + c.delay) << c.error << " at " << c.n_retry;
    }
}

TEST(ReservationPeriods, HolderPeriodsAreWidenedOnce) {
    // Each start is moved 300 seconds earlier before the checks, so {1000, 2000} becomes {700,
    // 2000} and its repeat is dropped. {1000, 700} becomes {700, 700} and stays, since a period
    // may end where it starts, while {400, 99} becomes {100, 99} and is dropped.
    std::vector<reserved_period> list{{100, 200}};
    add_reserved_periods(
        &list, {{1000, 2000}, {1000, 2000}, {400, 200}, {1000, 699}, {1000, 700}, {400, 99}});
    // {400, 200} widens to {100, 200}, already listed; {1000, 699} ends before 700.
    EXPECT_EQ(list, (std::vector<reserved_period>{{100, 200}, {700, 2000}, {700, 700}}));
    // The earliest 32-bit time widens without wrapping.
    list.clear();
    // The widened start is -2147483948, which does not fit in 32 bits, so the subtraction has to
    // be done in 64.
    add_reserved_periods(&list, {{INT32_MIN, INT32_MIN}});
    EXPECT_EQ(list, (std::vector<reserved_period>{{INT64_C(-2147483648) - 300, INT32_MIN}}));
}

TEST(ReservationPeriods, TimeTillOtherReservation) {
    struct window_case {
        const char *name;
        std::vector<reserved_period> periods;
        uint64_t left;
    };
    // Both ends of a period are inclusive: one that ends at kNow still leaves 0 seconds, and one
    // that ended a second earlier no longer counts. The last row needs a 64-bit result, since
    // 5000000000 is more than 32 bits can hold.
    const window_case cases[] = {
        {"none", {}, unlimited_time},
        {"begun", {{kNow - 10, kNow + 10}}, 0},
        {"begins now", {{kNow, kNow + 10}}, 0},
        {"ends now", {{kNow - 10, kNow}}, 0},
        {"ahead", {{kNow + 299, kNow + 400}}, 299},
        {"nearest of several", {{kNow + 900, kNow + 1000}, {kNow + 300, kNow + 301}}, 300},
        {"past ones do not count", {{kNow - 100, kNow - 1}}, unlimited_time},
        {"far ahead", {{kNow + 5000000000LL, kNow + 5000000001LL}}, 5000000000ULL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(time_till_other_reservation(c.periods, kNow), c.left) << c.name;
}

// Runs the manager on a real database file, which the tests fill and read through the separate
// sqlite3 tool. The manager is built on references to the database, types and filter, so mgr_ is
// declared last and is destroyed before them.
class ReservationMgr : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.file("ads.db");
        ASSERT_TRUE(ads_testing::make_database(path_));
        // Items in the tests refer to tasks 7 and 8, both on the same source. No task 99 exists,
        // which EndsWithoutExecution relies on.
        q("INSERT INTO source VALUES (1, 'uuid:rec', 'rec', 'recorder', 0);"
          "INSERT INTO task (id, src_id, src_container, dst_container, src_container_title, "
          "dst_container_path, sd_first, res_type, timed_res_start_time) VALUES "
          "(7, 1, 'c1', '', 't', '/p', 0, 1, 0), (8, 1, 'c2', '', 't', '/p', 0, 1, 0);");
        db_ = rdb::database::open(path_);
        ASSERT_TRUE(db_);
        const std::string s = ads_testing::settings();
        types_ = sourcetypemgr::read_memory(s.data(), s.size(), "s.xml");
        ASSERT_TRUE(types_);
        filter_ = std::make_unique<filter_rdb>(*db_, listeners_);
        // The globals outlive a test, so they are reset here; otherwise a clock or load set by one
        // test would carry over into the next.
        g_now = kNow;
        g_load = 0.0;
        g_load_ok = true;
        reservationmgr::set_clock(test_clock);
    }
    void TearDown() override {
        // The manager goes first, so that nothing of it is still running when the test clock is
        // taken away.
        mgr_.reset();
        reservationmgr::set_clock(nullptr);
    }
    // The sqlite3 tool, waiting while the manager's thread holds the file.
    std::string q(const std::string &text) {
        // Starting at -1 makes a command that never reports a status fail the check. The tool's
        // error output is merged into the result to show up in the failure message, and trailing
        // newlines are cut so that callers can compare exact strings.
        int status = -1;
        std::string out = pu_testing::run_command("sqlite3 -batch -cmd '.timeout 10000' " +
                                                      pu_testing::shell_quote(path_) + " " +
                                                      pu_testing::shell_quote(text) + " 2>&1",
                                                  &status);
        EXPECT_EQ(status, 0) << text << ": " << out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // Without a source the lookup returns null, and a picked item ends at once with 400, which
    // lets a test see which item was chosen without any recording. The short wait keeps the
    // manager's thread quick to notice changes.
    void make(reservationmgr::settings s = {}, bool with_source = false) {
        s.wait_ms = 20;
        auto lookup = [with_source](const std::string &) -> std::unique_ptr<source_device> {
            if (!with_source) return nullptr;
            auto d = std::make_unique<source_device>();
            d->type_id = "rec";
            return d;
        };
        mgr_ =
            std::make_unique<reservationmgr>(*db_, lookup, *types_, *filter_, nullptr, nullptr, s);
        // Replaces the machine's real load, which would otherwise decide whether an item is
        // started.
        mgr_->resource_monitor.get_load_average = test_load;
    }
    // The defaults describe a waiting item that is due at once: state 1, no retry time, no retries
    // so far. The object id is derived from the id, so items differ unless a test changes that.
    void add_item(uint32_t id, uint32_t task_id, uint32_t dc_date, uint32_t duration_msec,
                  uint32_t state = 1, uint32_t next = 0, uint32_t n_retry = 0,
                  uint32_t changed = 0) {
        q("INSERT INTO reservation (id, task_id, object_id, title, dc_date, duration_msec, state, "
          "next_res_start_time, n_retry, last_state_changed_time, "
          "sync_start_time_in_registration) VALUES (" +
          std::to_string(id) + ", " + std::to_string(task_id) + ", 'o" + std::to_string(id) +
          "', 't', " + std::to_string(dc_date) + ", " + std::to_string(duration_msec) + ", " +
          std::to_string(state) + ", " + std::to_string(next) + ", " + std::to_string(n_retry) +
          ", " + std::to_string(changed) + ", 0);");
    }
    // state|error_code|n_retry|next_res_start_time of the item.
    std::string row(uint32_t id) {
        return q(
            "SELECT state, error_code, n_retry, next_res_start_time FROM reservation WHERE "
            "id = " +
            std::to_string(id) + ";");
    }
    uint32_t cycle() {
        // One pass on the calling thread, so the rows can be read right after it. The start value
        // 99 shows up as a failure if the pass leaves the count unwritten.
        uint32_t n = 99;
        mgr_->process_reservation(&n);
        return n;
    }

    pu_testing::scratch_dir dir_;
    std::string path_;
    std::unique_ptr<rdb::database> db_;
    std::unique_ptr<sourcetypemgr> types_;
    filter_listener_list listeners_;
    std::unique_ptr<filter_rdb> filter_;
    std::unique_ptr<reservationmgr> mgr_;
};

TEST_F(ReservationMgr, LoadMustBeBelowTheStartThreshold) {
    make();
    add_item(1, 7, 100, 1000);
    struct load_case {
        double load;
        bool ok;
        uint32_t found;
    };
    // Threshold 20: the load is compared with 0.20.
    const load_case cases[] = {
        {0.20, true, 0}, {0.2001, true, 0}, {0.0, false, 0}, {0.1999, true, 1}};
    // One item serves the whole table, because a refused pass leaves it waiting. The row that
    // finds it must stay last: after that the item has a retry time in the future.
    for (const auto &c : cases) {
        g_load = c.load;
        g_load_ok = c.ok;
        EXPECT_EQ(cycle(), c.found) << c.load << " " << c.ok;
    }
}

TEST_F(ReservationMgr, ThePeriodWindowLimitsTheItems) {
    make();
    struct window_case {
        const char *name;
        std::vector<reserved_period> periods;
        uint32_t duration_msec;
        uint32_t found;
    };
    // At least 300 seconds must be free, so even an item of 1 ms is refused at 299. From there the
    // length counts: 300 seconds admit 300000 ms but not 300001. In the last row 5000000 seconds
    // are 5000000000 ms, more than a 32-bit length can hold, so the limit must be capped and not
    // wrap.
    const window_case cases[] = {
        {"begun", {{kNow - 1, kNow + 100}}, 1, 0},
        {"299 s away", {{kNow + 299, kNow + 400}}, 1, 0},
        {"300 s away, 300000 ms", {{kNow + 300, kNow + 400}}, 300000, 1},
        {"300 s away, 300001 ms", {{kNow + 300, kNow + 400}}, 300001, 0},
        {"none: any length", {}, 0xffffffffu, 1},
        {"far ahead: limit capped", {{kNow + 5000000, kNow + 5000001}}, 0xffffffffu, 1},
    };
    uint32_t id = 1;
    for (const auto &c : cases) {
        // A picked item gets a retry time and would not be due for the next row, so each row
        // starts with an empty table and a new item.
        q("DELETE FROM reservation;");
        add_item(id, 7, 100, c.duration_msec);
        mgr_->set_periods(c.periods);
        EXPECT_EQ(cycle(), c.found) << c.name;
        ++id;
    }
}

TEST_F(ReservationMgr, OldestDueItemGoesFirst) {
    make();
    add_item(1, 7, 300, 1000);
    add_item(2, 7, 100, 1000, 1, kNow + 1);  // older, but its retry time has not come
    add_item(3, 7, 200, 1000);
    add_item(4, 7, 50, 1000, 4);  // completed
    // Item 4 is the oldest but completed and item 2 is not due, so item 3 with date 200 goes
    // before item 1 with date 300.
    EXPECT_EQ(cycle(), 1u);
    // Without a source device the picked item ends with 400 and is retried in 60 s.
    EXPECT_EQ(row(3), "1|400|1|" + std::to_string(kNow + 60));
    EXPECT_EQ(row(1), "1|0|0|0");
    EXPECT_EQ(cycle(), 1u);
    EXPECT_EQ(row(1), "1|400|1|" + std::to_string(kNow + 60));
    // Nothing is due at kNow any more: items 1 and 3 now wait until kNow + 60 and item 2 until
    // kNow + 1.
    EXPECT_EQ(cycle(), 0u);
    g_now = kNow + 60;
    EXPECT_EQ(cycle(), 1u);  // item 2 is due now and the oldest
    EXPECT_EQ(row(2), "1|400|1|" + std::to_string(kNow + 120));
}

// Each pass takes one item in date order and ends it before any recording. The retry decision uses
// the count before this attempt, and the row then stores that count plus one.
TEST_F(ReservationMgr, EndsWithoutExecution) {
    make();
    add_item(1, 99, 100, 1000);  // its task is gone
    // With 1000 retries behind it the item has reached the limit for 400, so it ends in state 8
    // with a count of 1001. Item 3 below has 3 and is retried after 3600 seconds.
    add_item(2, 7, 200, 1000, 1, 0, 1000);
    add_item(3, 8, 300, 1000, 1, 0, 3);
    EXPECT_EQ(cycle(), 1u);
    EXPECT_EQ(row(1), "8|502|1|0");
    EXPECT_EQ(cycle(), 1u);
    EXPECT_EQ(row(2), "8|400|1001|0");
    EXPECT_EQ(cycle(), 1u);
    EXPECT_EQ(row(3), "1|400|4|" + std::to_string(kNow + 3600));
}

TEST_F(ReservationMgr, FinishedItemsAreTrimmedOldestFirstWithTies) {
    reservationmgr::settings s;
    s.max_log_count = 2;
    make(s);
    add_item(1, 7, 1, 1, 4, 0, 0, 10);
    add_item(2, 7, 2, 1, 8, 0, 0, 10);
    add_item(3, 7, 3, 1, 4, 0, 0, 20);
    add_item(4, 7, 4, 1, 1, 0, 0, 5);  // waiting: never trimmed
    // Three items are finished, states 4 and 8 alike, so one is too many. Items 1 and 2 share the
    // oldest change time 10 and go together, which leaves one finished item, fewer than the limit.
    const uint32_t max = 2;
    EXPECT_TRUE(mgr_->remove_old_items(&max));
    EXPECT_EQ(q("SELECT id FROM reservation ORDER BY id;"), "3\n4");
    EXPECT_TRUE(mgr_->remove_old_items(&max));
    EXPECT_EQ(q("SELECT id FROM reservation ORDER BY id;"), "3\n4");
    // A limit of 0 removes the remaining finished item but still leaves the waiting one.
    const uint32_t none = 0;
    EXPECT_TRUE(mgr_->remove_old_items(&none));
    EXPECT_EQ(q("SELECT id FROM reservation ORDER BY id;"), "4");
}

TEST_F(ReservationMgr, HoldersAreAskedOnceAMinute) {
    make();
    fake_holder tt, srs;
    tt.periods = {{kNow + 1000, kNow + 2000}};
    // The first period repeats the other holder's and must appear once in the merged list. The
    // second ends before its widened start and is dropped.
    srs.periods = {{kNow + 1000, kNow + 2000}, {kNow + 5000, kNow + 100}};
    mgr_->holders = {&tt, &srs};
    mgr_->poll_holders(kNow);
    EXPECT_EQ(mgr_->periods(), (std::vector<reserved_period>{{kNow + 700, kNow + 2000}}));
    mgr_->poll_holders(kNow + 59);
    EXPECT_EQ(tt.calls, 1);
    tt.ok = false;  // a failing holder adds nothing; the list keeps its periods
    tt.periods = {{kNow + 3000, kNow + 4000}};
    // A full minute has passed since the last poll, so both holders are asked again; at 59 seconds
    // neither was.
    mgr_->poll_holders(kNow + 60);
    EXPECT_EQ(tt.calls, 2);
    EXPECT_EQ(srs.calls, 2);
    EXPECT_EQ(mgr_->periods(), (std::vector<reserved_period>{{kNow + 700, kNow + 2000}}));
    // A period is still kept at its end second and goes one second later, in line with the
    // inclusive end in time_till_other_reservation.
    mgr_->expire_periods(kNow + 2000);
    EXPECT_EQ(mgr_->periods().size(), 1u);
    mgr_->expire_periods(kNow + 2001);
    EXPECT_TRUE(mgr_->periods().empty());
}

TEST_F(ReservationMgr, EndingAnItemChangesOnlyItsTasksSyncedItem) {
    make();
    add_item(1, 7, 100, 1000);
    // The three synced rows share one object id and differ in task or date. Only the row matching
    // the item in both, task 7 with date 100, may follow its state from 1 to 2 and then to 4.
    q("UPDATE reservation SET object_id = 'shared';"
      "INSERT INTO synced_item VALUES (7, 'shared', 100, 1), (8, 'shared', 100, 1), "
      "(7, 'shared', 101, 1);");
    ASSERT_TRUE(rdb::start_reservation(*db_, 1, kNow));
    EXPECT_EQ(q("SELECT task_id, dc_date, state FROM synced_item ORDER BY task_id, dc_date;"),
              "7|100|2\n7|101|1\n8|100|1");
    ASSERT_TRUE(ads_reservationmgr_change_item_state(mgr_.get(), 1, 4, 0));
    EXPECT_EQ(q("SELECT task_id, dc_date, state FROM synced_item ORDER BY task_id, dc_date;"),
              "7|100|4\n7|101|1\n8|100|1");
    EXPECT_EQ(q("SELECT state, error_code, res_start_time, res_end_time FROM reservation;"),
              "4|0|" + std::to_string(kNow) + "|" + std::to_string(kNow));
    // Another state through the web API: written with n_retry 0 and its own code.
    ASSERT_TRUE(ads_reservationmgr_change_item_state(mgr_.get(), 1, 8, 0));
    EXPECT_EQ(row(1), "8|507|0|0");
}

TEST_F(ReservationMgr, ManualModeWaitsForTheWebApi) {
    reservationmgr::settings s;
    s.manual_download = true;
    // A source device is needed here: without one the item would end with 400 before the manager
    // ever waited for the web API.
    make(s, true);
    add_item(1, 7, 100, 1000);
    add_item(2, 7, 200, 1000);
    add_item(3, 8, 300, 1000);
    add_item(4, 7, 400, 1000);
    // From here the manager works on its own thread, so the checks poll the rows until they
    // change. The clock stays at kNow, which keeps an item with a retry time from being picked
    // again before the later ones.
    ASSERT_TRUE(mgr_->start());
    auto state_is = [&](uint32_t id, const std::string &st) {
        return ads_testing::wait_until([&] { return row(id).rfind(st + "|", 0) == 0; }, 20);
    };
    // The row says started a moment before the manager waits on the web API, whose change
    // the test makes only then.
    auto waiting = [&](uint32_t id) {
        return state_is(id, "2") && ads_testing::wait_until([&] { return mgr_->busy(); }, 20);
    };
    ASSERT_TRUE(waiting(1));
    EXPECT_EQ(row(2), "1|0|0|0");  // one at a time
    ASSERT_TRUE(ads_reservationmgr_change_item_state(mgr_.get(), 1, 4, 0));
    ASSERT_TRUE(state_is(1, "4"));
    EXPECT_EQ(row(1), "4|0|0|0");
    ASSERT_TRUE(waiting(2));
    // While the manager waits on the item, a failure reported with 501 goes through the retry
    // table: the item returns to state 1 and is due in 60 seconds instead of staying in state 8.
    ASSERT_TRUE(ads_reservationmgr_change_item_state(mgr_.get(), 2, 8, 501));
    // Waiting for item 3 to start ensures that the manager is done with item 2, so its row can be
    // read in its final form.
    ASSERT_TRUE(state_is(3, "2"));
    EXPECT_EQ(row(2), "1|501|1|" + std::to_string(kNow + 60));
    // Removing the task ends the wait without a web API call: the manager notices it and gives the
    // item up with 502.
    q("DELETE FROM task WHERE id = 8;");
    ASSERT_TRUE(state_is(3, "8"));
    EXPECT_EQ(row(3), "8|502|1|0");
    ASSERT_TRUE(state_is(4, "2"));
    // Stopping during the wait ends item 4 with 506, which allows a retry, so the item is kept for
    // later. The row is read without polling, so stop() must not return before it is written.
    mgr_->stop();
    EXPECT_EQ(row(4), "1|506|1|" + std::to_string(kNow + 60));
    EXPECT_FALSE(mgr_->busy());
}
