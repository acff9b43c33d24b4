// The automatic downloader's database on files made from the schema script and checked with
// the sqlite3 tool: the identifier counter, the version check with its one restore, the
// item-list query and the synced_item state update.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/ads_rdb.h"
#include "automation/tests/ads_test_db.h"
#include "testing/pu_test_support.h"

namespace {

using namespace pemra::dmsp::ads;
using ads_testing::sql;

// Gives each test a new database file in its own scratch folder. The tests edit the file with
// sql() before they open it, so that the open sees the prepared state. path_ is made from dir_ and
// must follow it.
class AdsRdb : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ads_testing::make_database(path_)); }
    pu_testing::scratch_dir dir_;
    std::string path_ = dir_.file("ads.db");
};

TEST_F(AdsRdb, OneCounterHandsOutEveryIdentifier) {
    // The counter is stored as decimal text in a BLOB, so the tests cast in both directions.
    sql(path_, "UPDATE system_info SET value = CAST('41' AS BLOB) WHERE key = 'next_id'");
    auto db = rdb::database::open(path_);
    ASSERT_TRUE(db);
    auto c = db->open_connection();
    // Both identifiers are taken in one write transaction: the second call must see the step made
    // by the first, and the commit keeps both.
    ASSERT_TRUE(c->begin_write());
    uint32_t a = 0, b = 0;
    ASSERT_TRUE(rdb::next_id(*c, &a));
    ASSERT_TRUE(rdb::next_id(*c, &b));
    ASSERT_TRUE(c->commit());
    // The stored value is the next free identifier: 41 is handed out as it is, then 42, and 43
    // stays for the next caller.
    EXPECT_EQ(a, 41u);
    EXPECT_EQ(b, 42u);
    EXPECT_EQ(sql(path_, "SELECT CAST(value AS TEXT) FROM system_info WHERE key = 'next_id'"),
              "43");
}

TEST_F(AdsRdb, AMissingOrUnreadableCounterFailsTheAllocation) {
    // A missing row, a leading letter, 2 to the power of 32, which is one more than the type
    // holds, and a trailing space. The text must be a number in full and fit; otherwise no
    // identifier is given.
    const char *breaks[] = {
        "DELETE FROM system_info WHERE key = 'next_id'",
        "UPDATE system_info SET value = CAST('x1' AS BLOB) WHERE key = 'next_id'",
        "UPDATE system_info SET value = CAST('4294967296' AS BLOB) WHERE key = 'next_id'",
        "UPDATE system_info SET value = CAST('12 ' AS BLOB) WHERE key = 'next_id'",
    };
    for (const char *b : breaks) {
        SCOPED_TRACE(b);
        // Each case gets a new database, because the damage of one would otherwise still be there
        // in the next.
        ASSERT_TRUE(ads_testing::make_database(path_ + "x"));
        std::string p = path_ + "x";
        sql(p, b);
        auto db = rdb::database::open(p);
        // The open succeeds in spite of the bad counter; the fault shows only when an identifier
        // is asked for.
        ASSERT_TRUE(db);
        auto c = db->open_connection();
        ASSERT_TRUE(c->begin_write());
        uint32_t id = 0;
        EXPECT_FALSE(rdb::next_id(*c, &id));
        c->rollback();
        // The asterisk stands outside the quotes, so the shell expands it and files beside the
        // database that share its name, such as the backup, go too.
        pu_testing::run_command("rm -f " + pu_testing::shell_quote(p) + "*");
    }
}

// Follows the open through its repair: the version differs, the file is set aside as ".damaged",
// and the backup takes its place.
TEST_F(AdsRdb, AnotherVersionIsReplacedByTheBackupAndKeptAside) {
    // The extra filter row marks the old file. Afterwards it must be absent from the database in
    // use and present in the one set aside.
    sql(path_,
        "UPDATE system_info SET value = CAST('2.0' AS BLOB) WHERE key = 'db_version'; "
        "INSERT INTO filter (id, name, comb) VALUES (7, 'old', 1)");
    auto db = rdb::database::open(path_);
    ASSERT_TRUE(db);
    EXPECT_EQ(sql(path_, "SELECT count(*) FROM filter"), "0") << "the old rows are gone";
    EXPECT_EQ(sql(path_, "SELECT CAST(value AS TEXT) FROM system_info WHERE key = 'db_version'"),
              "3.0");
    ASSERT_TRUE(pu_testing::file_exists(path_ + ".damaged"));
    EXPECT_EQ(sql(path_ + ".damaged", "SELECT name FROM filter"), "old");
}

// The backup is tried once. If its version is wrong as well, the open gives up instead of
// restoring again.
TEST_F(AdsRdb, ABackupOfAnotherVersionFailsTheOpen) {
    const char *set = "UPDATE system_info SET value = CAST('2.0' AS BLOB) WHERE key = 'db_version'";
    sql(path_, set);
    // The same change on both files, so the restore brings back a database that fails the same
    // check.
    sql(path_ + ".bak", set);
    EXPECT_FALSE(rdb::database::open(path_));
    // A version that can't be read counts like a wrong one.
    sql(path_ + ".bak", "DELETE FROM system_info WHERE key = 'db_version'");
    EXPECT_FALSE(rdb::database::open(path_)) << "a backup without a version";
}

// Pins the exact text, since the order of the question marks decides which value is bound to which
// of them.
TEST_F(AdsRdb, TheItemListTexts) {
    const std::string head =
        "SELECT id, task_id, object_id, title, dc_date, duration_msec, state, error_code, "
        "res_start_time, res_end_time, next_res_start_time, n_retry, last_state_changed_time, "
        "sync_start_time_in_registration FROM reservation WHERE  ( ";
    // The bracket closed here keeps the ORed tasks together; without it, AND would bind tighter
    // and the limits would apply to the last task only.
    const std::string tail =
        " )  AND ? <= state AND state <= ? AND next_res_start_time <= ? AND duration_msec <= ? "
        "ORDER BY dc_date ";
    // With no tasks the condition is the constant 1, which lets every row through and needs no
    // binding. The second argument chooses between DESC and ASC.
    EXPECT_EQ(rdb::item_list_sql(0, true), head + " 1 " + tail + "DESC LIMIT ? OFFSET ?");
    EXPECT_EQ(rdb::item_list_sql(2, false),
              head + "task_id = ? OR task_id = ?" + tail + "ASC LIMIT ? OFFSET ?");
}

TEST_F(AdsRdb, TheItemListBindsTheTasksFirst) {
    // Row 13 stands out by its duration, row 14 by a next start of 50, and row 12 gets state 4
    // below, so each limit in the cases drops a known row.
    sql(path_,
        "INSERT INTO reservation (id, task_id, object_id, title, dc_date, duration_msec, "
        "next_res_start_time, last_state_changed_time, sync_start_time_in_registration) VALUES "
        "(10, 3, 'a', 'a', 100, 1000, 0, 0, 0), (11, 4, 'b', 'b', 200, 1000, 0, 0, 0), "
        "(12, 5, 'c', 'c', 300, 1000, 0, 0, 0), (13, 5, 'd', 'd', 400, 999999, 0, 0, 0), "
        "(14, 3, 'e', 'e', 500, 1000, 50, 0, 0)");
    sql(path_, "UPDATE reservation SET state = 4 WHERE id = 12");
    auto db = rdb::database::open(path_);
    ASSERT_TRUE(db);
    auto c = db->open_connection();
    ASSERT_TRUE(c->begin_read());
    struct list_case {
        const char *what;
        // Filled in order: tasks, lowest and highest state, latest next start, longest duration,
        // descending or not, limit, offset. Members left out keep their defaults, which list the
        // newest first.
        rdb::item_list_query q;
        std::vector<uint32_t> ids;
    };
    // In "due by 10", state 1 drops row 12 and the next start of 50 drops row 14, which leaves 13
    // and 10. With limit 2 and offset 1, the descending list 14, 13, 12, 11, 10 gives 13 and 12.
    std::vector<list_case> cases = {
        {"tasks 3 and 5, all states", {{3, 5}, 0, 8}, {14, 13, 12, 10}},
        {"every task, ascending",
         {{}, 0, 8, 0xffffffffu, 0xffffffffu, false},
         {10, 11, 12, 13, 14}},
        {"waiting only", {{3, 5}, 1, 1}, {14, 13, 10}},
        {"due by 10", {{3, 5}, 1, 1, 10}, {13, 10}},
        {"at most 1000 ms", {{5}, 0, 8, 0xffffffffu, 1000}, {12}},
        {"limit and offset", {{}, 0, 8, 0xffffffffu, 0xffffffffu, true, 2, 1}, {13, 12}},
    };
    for (const list_case &lc : cases) {
        SCOPED_TRACE(lc.what);
        std::vector<rdb::reservation> rows;
        // A value bound in the wrong place would mix task numbers with states or limits and change
        // the rows found.
        ASSERT_TRUE(rdb::list_reservations(*c, lc.q, &rows));
        std::vector<uint32_t> ids;
        for (auto &r : rows) ids.push_back(r.id);
        EXPECT_EQ(ids, lc.ids);
    }
    rdb::item_list_query many;
    // One task more than allowed makes the call fail; the list is not cut short. The number is
    // repeated, as only the length counts here.
    many.task_ids.assign(rdb::max_item_list_tasks + 1, 3);
    std::vector<rdb::reservation> rows;
    EXPECT_FALSE(rdb::list_reservations(*c, many, &rows));
    // Exactly the maximum is still accepted.
    many.task_ids.resize(rdb::max_item_list_tasks);
    EXPECT_TRUE(rdb::list_reservations(*c, many, &rows));
    c->rollback();
}

// The test sets neither state, error code nor retry count; the values read back for them show what
// a new row starts with.
TEST_F(AdsRdb, ANewReservationTakesTheTableDefaults) {
    auto db = rdb::database::open(path_);
    ASSERT_TRUE(db);
    auto c = db->open_connection();
    ASSERT_TRUE(c->begin_write());
    rdb::reservation r;
    ASSERT_TRUE(rdb::next_id(*c, &r.id));
    r.task_id = 2;
    // The apostrophe would break a statement put together from text, so it shows that the value is
    // bound.
    r.object_id = "o'1";
    r.title = "t";
    r.dc_date = 5;
    r.duration_msec = 6;
    r.last_state_changed_time = 7;
    r.sync_start_time_in_registration = 8;
    r.next_res_start_time = 9;
    ASSERT_TRUE(rdb::insert_reservation(*c, r));
    ASSERT_TRUE(c->commit());
    // State 1 and the zeros were not set above, while the 9 at the end is the next start given by
    // the test.
    EXPECT_EQ(sql(path_,
                  "SELECT id, task_id, object_id, state, error_code, res_start_time, "
                  "res_end_time, n_retry, next_res_start_time FROM reservation"),
              "1|2|o'1|1|0|0|0|0|9");
    ASSERT_TRUE(c->begin_read());
    bool found = false;
    rdb::reservation back;
    // An item is found by task, object and date together.
    ASSERT_TRUE(rdb::find_reservation_by_item(*c, 2, "o'1", 5, &found, &back));
    EXPECT_TRUE(found);
    EXPECT_EQ(back.sync_start_time_in_registration, 8u);
    // With another date the call still succeeds and reports found as false: a missing row is not
    // an error.
    ASSERT_TRUE(rdb::find_reservation_by_item(*c, 2, "o'1", 6, &found, &back));
    EXPECT_FALSE(found);
    c->rollback();
}

TEST_F(AdsRdb, TheSyncedItemUpdateTouchesOnlyTheReservationsOwnRow) {
    // The second and third rows each differ from the reservation in one part of the key, the task
    // or the date, so an update that ignored that part would show.
    sql(path_,
        "INSERT INTO synced_item (task_id, object_id, dc_date, state) VALUES "
        "(1, 'x', 100, 1), (2, 'x', 100, 1), (1, 'x', 200, 1)");
    auto db = rdb::database::open(path_);
    ASSERT_TRUE(db);
    auto c = db->open_connection();
    ASSERT_TRUE(c->begin_write());
    rdb::reservation r;
    r.task_id = 1;
    r.object_id = "x";
    r.dc_date = 100;
    ASSERT_TRUE(rdb::update_synced_item_state(*c, r, rdb::state_completed));
    ASSERT_TRUE(c->commit());
    // Ordered by rowid, the order of insertion, so only the first line may have changed to 4.
    EXPECT_EQ(sql(path_, "SELECT task_id, dc_date, state FROM synced_item ORDER BY rowid"),
              "1|100|4\n2|100|1\n1|200|1");
}

// Guards the speed of the queries by asking SQLite how it would run them, for no task, one task
// and several, in both directions.
TEST_F(AdsRdb, TheItemQueriesUseTheIndexes) {
    for (uint32_t tasks : {0u, 1u, 3u}) {
        for (bool desc : {false, true}) {
            std::string plan = sql(path_, "EXPLAIN QUERY PLAN " + rdb::item_list_sql(tasks, desc));
            SCOPED_TRACE(plan);
            // "SCAN" in the plan would mean that SQLite reads the whole table; "SEARCH ... USING
            // INDEX" means that it enters through an index.
            EXPECT_EQ(plan.find("SCAN reservation"), std::string::npos);
            EXPECT_NE(plan.find("SEARCH reservation USING INDEX"), std::string::npos);
        }
    }
    // The same three columns by which a reservation is looked up for an item.
    std::string plan = sql(path_,
                           "EXPLAIN QUERY PLAN SELECT * FROM reservation WHERE task_id = 1 "
                           "AND object_id = 'a' AND dc_date = 2");
    EXPECT_NE(plan.find("SEARCH"), std::string::npos) << plan;
}

}  // namespace
