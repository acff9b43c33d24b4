// Tests of the schedule store on a database made from the committed schema; Python's sqlite3
// module (control/tests/xsrs_oracle.py) reads what the store wrote, and the store's statement
// trace (debug log) shows which statements a list ran.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "control/kvtable.h"
#include "control/tests/xsrs_test_db.h"
#include "control/xsrs_store.h"
#include "testing/pu_test_log.h"
#include "util/pu_str.h"

namespace {

// Drives the schedule store through its public calls and checks the outcome from outside, with
// Python or SQL on the same database file. Each test starts with a new database in a scratch
// directory and an opened store. Work on schedules follows one path: connect, begin a transaction,
// run the calls, commit or roll back, then free the connection. Two persistent counters run
// through the tests, a sequence number that supplies new ids and an update id that rises with each
// change; the oracle prints them in that order. The list helper also captures the debug log, so a
// test can tell which statements were run.
std::string oracle(const std::string &db, const std::string &args) {
    int status = -1;
    std::string out = pu_testing::run_command(
        "python3 " PU_TEST_SOURCE_DIR "/xsrs_oracle.py " + pu_testing::shell_quote(db) + " " + args,
        &status);
    EXPECT_EQ(status, 0) << args;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class XsrsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = xsrs_test::make_database(dir, "schedule.db");
        store = xsrs_store_create(path.c_str());
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(xsrs_store_open(store));
        xsrs_schedule_array_init(&list);
    }
    void TearDown() override {
        xsrs_schedule_array_free_object(&list);
        // Release undoes the open and leaves the store object usable, as the reopening test shows;
        // the free then disposes of the object itself.
        xsrs_store_release(store);
        xsrs_store_free(store);
    }

    // Creates one schedule per start time (hours after a fixed base), in its own transaction.
    std::vector<std::string> create(const std::vector<int64_t> &hours,
                                    const char *creator = nullptr) {
        std::vector<std::string> ids;
        for (int64_t h : hours) {
            xsrs_connection *c = xsrs_store_connect(store);
            EXPECT_TRUE(c != nullptr && xsrs_connection_begin_write(c));
            uint64_t seq = 0;
            // Drawn inside the write transaction, so the new id and the row using it are committed
            // together and parallel writers do not receive the same number.
            EXPECT_TRUE(xsrs_connection_next_sequence_number(c, &seq));
            const std::string id = std::to_string(seq);
            xsrs_schedule s;
            xsrs_schedule_init(&s);
            xsrs_schedule_set_string(&s.id, id.c_str());
            xsrs_schedule_set_string(&s.title, ("title " + id).c_str());
            // With the default null creator the column stays NULL in the row.
            xsrs_schedule_set_string(&s.reservation_creator_id, creator);
            // Hour 1 gives 1427922000. Only the numeric time is set here, so the text form of the
            // start stays NULL in the database.
            s.start_time = 1427918400 + h * 3600;
            s.has_start_time = true;
            s.duration = 1800;
            s.has_duration = true;
            s.end_time = s.start_time + 1800;
            // Depends on the hour value, not on the position in the list: for {3, 1, 0, 4, 2} it
            // is the fourth schedule that has no end.
            s.has_end_time = h != 4;  // the fifth has no end time
            s.priority_flag = true;
            s.has_priority_flag = true;
            // Also raises the update id by one, so after n calls both counters have advanced by n.
            EXPECT_TRUE(xsrs_connection_create_schedule(c, &s));
            EXPECT_TRUE(xsrs_connection_commit(c));
            xsrs_schedule_free(&s);
            xsrs_connection_free(c);
            ids.push_back(id);
        }
        return ids;
    }

    struct listing {
        bool ok = false;
        std::vector<std::string> ids;
        uint32_t total = 0;
        uint32_t update_id = 0;
        bool counted = false;
    };
    listing list_ids(uint32_t start, uint32_t count, const xsrs_condition *condition = nullptr,
                     bool descending = false, const pu_ptr_array *columns = nullptr) {
        // A new capture for each call, so the count flag below reflects this listing alone and not
        // earlier ones.
        pu_testing::log_capture log;
        listing r;
        pu_array sort;
        xsrs_sort_list_init(&sort);
        // Sort keys, like conditions and column lists, use property names and not database column
        // names.
        const xsrs_sort_key key = {"pemra:startTime", descending};
        pu_array_catn(&sort, &key, 1);
        xsrs_connection *c = xsrs_store_connect(store);
        if (c != nullptr && xsrs_connection_begin(c, PRDB_TRANSACTION_READ)) {
            r.ok = xsrs_connection_list_schedules(c, condition, columns, start, count, &sort, &list,
                                                  &r.total, &r.update_id);
            // The transaction only read, so there is nothing to commit.
            xsrs_connection_rollback(c);
        }
        xsrs_connection_free(c);
        pu_array_free(&sort);
        // The fixture's list is reused between calls, and the exact id comparisons in the tests
        // hold because each listing replaces its contents.
        for (uint32_t i = 0; i < pu_array_count(&list); ++i) {
            // The id can be null when a column list leaves it out.
            const char *id = xsrs_schedule_array_get(&list, i)->id;
            r.ids.push_back(id != nullptr ? id : "<null>");
        }
        r.counted = log.contains("SELECT COUNT(id) FROM schedule");
        return r;
    }

    pu_testing::scratch_dir dir;
    std::string path;
    xsrs_store *store = nullptr;
    pu_array list;
};

TEST_F(XsrsStoreTest, FreshCountersFirstIdAndUpdateId) {
    EXPECT_EQ(oracle(path, "counters"), "0 0");
    // The stored widths matter: the sequence number is an 8-byte value and the update id a 4-byte
    // one, which is why the latter wraps after FFFFFFFF.
    EXPECT_EQ(xsrs_test::sql(path, "SELECT hex(value) FROM reg WHERE key = 'sequence_number'"),
              "0000000000000000");
    EXPECT_EQ(xsrs_test::sql(path, "SELECT hex(value) FROM reg WHERE key = 'update_id'"),
              "00000000");
    const auto ids = create({0});
    EXPECT_EQ(ids, std::vector<std::string>{"1"});
    EXPECT_EQ(oracle(path, "counters"), "1 1");
    // The last two values are start and end, 1800 seconds apart; unset members are stored as NULL,
    // not as 0 or empty text.
    EXPECT_EQ(oracle(path, "row 1"),
              "('1', 'title 1', None, 1800, None, None, None, None, None, None, None, None, None, "
              "None, 1, None, None, None, None, None, None, None, 1427918400, 1427920200)");
    // A second open keeps the counters it finds.
    xsrs_store_release(store);
    ASSERT_TRUE(xsrs_store_open(store));
    EXPECT_EQ(oracle(path, "counters"), "1 1");
}

TEST_F(XsrsStoreTest, UpdateIdAfterItsLargestValueIsOne) {
    // Puts the counter at 4294967295, so the next change has to wrap. The value after it is 1, so
    // 0 is skipped.
    ASSERT_EQ(
        xsrs_test::sql(path, "UPDATE reg SET value = X'FFFFFFFF' WHERE key = 'update_id'", true),
        "");
    xsrs_connection *c = xsrs_store_connect(store);
    ASSERT_TRUE(xsrs_connection_begin_write(c));
    ASSERT_TRUE(xsrs_connection_delete_schedule(c, "99"));  // nothing to delete: still counts
    uint32_t id = 0;
    // Read on the same connection before the commit, so it sees the change made by its own
    // transaction.
    ASSERT_TRUE(xsrs_connection_get_update_id(c, &id));
    EXPECT_EQ(id, 1u);
    ASSERT_TRUE(xsrs_connection_commit(c));
    xsrs_connection_free(c);
    // The sequence number is still 0 because deleting draws no new id.
    EXPECT_EQ(oracle(path, "counters"), "0 1");
}

// (StartingIndex, RequestedCount) on five rows: the rows, the total and whether the count
// query ran.
TEST_F(XsrsStoreTest, PagesAndTheirTotals) {
    create({3, 1, 0, 4, 2});  // ids 1..5, by start time: 3 2 5 1 4
    struct row {
        uint32_t start, count;
        std::vector<std::string> ids;
        uint32_t total;
        bool counted;
    };
    // A count of 0 means no limit. When a page has rows and reaches the end, the total follows
    // from the page itself: start 2 with three rows gives 5, and start 4 with one row gives 5. A
    // full page such as {0, 3} may have more rows after it, and an empty page at 7 says nothing
    // about the total, so those cases need the count query.
    const std::vector<row> rows = {
        {2, 0, {"5", "1", "4"}, 5, false},
        {0, 3, {"3", "2", "5"}, 5, true},
        {0, 10, {"3", "2", "5", "1", "4"}, 5, false},
        {4, 10, {"4"}, 5, false},
        {7, 0, {}, 5, true},
        {7, 2, {}, 5, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.start) + "," + std::to_string(r.count));
        const listing l = list_ids(r.start, r.count);
        ASSERT_TRUE(l.ok);
        EXPECT_EQ(l.ids, r.ids);
        EXPECT_EQ(l.total, r.total);
        EXPECT_EQ(l.counted, r.counted);
        // Five creations raised the update id to 5; listing does not change it.
        EXPECT_EQ(l.update_id, 5u);
    }
    // The store's order agrees with SQLite's own.
    std::string expected;
    // Joined with newlines to match the oracle's output of one id per line.
    for (const auto &id : list_ids(0, 0, nullptr, true).ids)
        expected += (expected.empty() ? "" : "\n") + id;
    EXPECT_EQ(expected, oracle(path, "ids 'start_time DESC'"));
}

TEST_F(XsrsStoreTest, ConditionsSelectRowsAndBindTheirValues) {
    create({0, 1, 2, 3, 4}, "2220");
    // The initialisers are, in order, the kind, the operator, two child conditions, the property
    // and a pointer to its value. The schedule at hour 4 has no end time, so id 5 is missing from
    // the result.
    const xsrs_condition has_end = {XSRS_CONDITION_PRESENCE, 0,      nullptr, nullptr,
                                    "pemra:endTime",         nullptr};
    EXPECT_EQ(list_ids(0, 0, &has_end).ids, (std::vector<std::string>{"1", "2", "3", "4"}));

    const int64_t from = 1427918400 + 3600;
    const int64_t to = 1427918400 + 3 * 3600;
    // Values are passed by address and their types follow the property: a 64-bit integer for
    // times, a 32-bit one for the duration and the characters themselves for text. Both bounds are
    // inclusive, so hours 1 to 3 select ids 2, 3 and 4.
    const xsrs_condition ge = {XSRS_CONDITION_COMPARISON, XSRS_GE, nullptr, nullptr,
                               "pemra:startTime",         &from};
    const xsrs_condition le = {XSRS_CONDITION_COMPARISON, XSRS_LE, nullptr, nullptr,
                               "pemra:startTime",         &to};
    // Holds pointers to the two comparisons and copies nothing, so the parts must stay alive until
    // the listing has run.
    const xsrs_condition window = {XSRS_CONDITION_LOGICAL, XSRS_AND, &ge, &le, nullptr, nullptr};
    const xsrs_condition outside = {XSRS_CONDITION_NEGATION, 0, &window, nullptr, nullptr, nullptr};
    EXPECT_EQ(list_ids(0, 0, &window).ids, (std::vector<std::string>{"2", "3", "4"}));
    EXPECT_EQ(list_ids(0, 0, &outside).ids, (std::vector<std::string>{"1", "5"}));
    const uint32_t duration = 1800;
    const xsrs_condition by_duration = {XSRS_CONDITION_COMPARISON, XSRS_EQ,  nullptr, nullptr,
                                        "scheduledDuration",       &duration};
    // The duration matches all five rows and the other branch two of them; each row still appears
    // once.
    const xsrs_condition either = {
        XSRS_CONDITION_LOGICAL, XSRS_OR, &by_duration, &outside, nullptr, nullptr};
    EXPECT_EQ(list_ids(0, 0, &either).ids.size(), 5u);

    // Text values are bound: a quote matches literally and breaks nothing.
    const char *hostile = "'); DROP TABLE schedule; --";
    const xsrs_condition by_id = {
        XSRS_CONDITION_COMPARISON, XSRS_EQ, nullptr, nullptr, "@id", hostile};
    const listing none = list_ids(0, 0, &by_id);
    // The call must succeed with no rows. Were the text pasted into the statement, its quote would
    // cause an error or end the literal early.
    EXPECT_TRUE(none.ok);
    EXPECT_TRUE(none.ids.empty());
    EXPECT_EQ(xsrs_test::sql(path, "SELECT COUNT(*) FROM schedule"), "5");
    const xsrs_condition creator = {XSRS_CONDITION_COMPARISON, XSRS_EQ, nullptr, nullptr,
                                    "reservationCreatorID",    "2220"};
    EXPECT_EQ(list_ids(0, 0, &creator).ids.size(), 5u);
}

TEST_F(XsrsStoreTest, UnknownPropertiesFailBeforeAnySql) {
    create({0});
    pu_ptr_array columns;
    pu_ptr_array_init(&columns);
    // A known name comes first, so the failure has to come from checking the later entry too.
    pu_ptr_array_cato(&columns, "@id");
    pu_ptr_array_cato(&columns, "pemra:nothing");
    // start_time is a real database column, yet it is refused: conditions accept property names
    // such as pemra:startTime.
    const xsrs_condition bad = {
        XSRS_CONDITION_PRESENCE, 0, nullptr, nullptr, "start_time", nullptr};
    // The first pass has the bad name in the column list, the second has it in the condition.
    for (int variant = 0; variant < 2; ++variant) {
        pu_testing::log_capture log;
        xsrs_connection *c = xsrs_store_connect(store);
        ASSERT_TRUE(xsrs_connection_begin(c, PRDB_TRANSACTION_READ));
        uint32_t total = 0;
        EXPECT_FALSE(xsrs_connection_list_schedules(c, variant == 0 ? nullptr : &bad,
                                                    variant == 0 ? &columns : nullptr, 0, 0,
                                                    nullptr, &list, &total, nullptr));
        xsrs_connection_rollback(c);
        xsrs_connection_free(c);
        // The names have to be resolved before any query text reaches the database, so the
        // captured log must not contain even a partial attempt.
        EXPECT_FALSE(log.contains("SELECT")) << log.all();
    }
    pu_array_free(&columns);
}

TEST_F(XsrsStoreTest, GetReplaceAndColumnLists) {
    create({0, 1});
    xsrs_connection *c = xsrs_store_connect(store);
    ASSERT_TRUE(xsrs_connection_begin_write(c));
    xsrs_schedule s;
    // A null column list reads the whole record. The call fills s itself, so it needs no
    // initialisation beforehand, but the strings it receives must be freed.
    ASSERT_TRUE(xsrs_connection_get_schedule(c, "2", nullptr, &s));
    EXPECT_STREQ(s.title, "title 2");
    EXPECT_TRUE(s.has_end_time);
    s.duration = 4294967295u;  // an unsigned value above the signed range survives
    // Clearing the presence member stores NULL, as the SQL check below confirms, not a flag value
    // of 0.
    s.has_priority_flag = false;
    ASSERT_TRUE(xsrs_connection_replace_schedule(c, &s));
    xsrs_schedule_free(&s);
    // An unknown id is reported as false; nothing is freed afterwards, and s is simply filled
    // again by the next call.
    EXPECT_FALSE(xsrs_connection_get_schedule(c, "3", nullptr, &s));

    pu_ptr_array columns;
    pu_ptr_array_init(&columns);
    pu_ptr_array_cato(&columns, "scheduledDuration");
    pu_ptr_array_cato(&columns, "@id");
    // Runs in the same transaction as the replace, so it sees the new duration before the commit.
    // Members not in the list come back absent: a null title and has_start_time false.
    ASSERT_TRUE(xsrs_connection_get_schedule(c, "2", &columns, &s));
    EXPECT_STREQ(s.id, "2");
    EXPECT_EQ(s.title, nullptr);
    EXPECT_TRUE(s.has_duration);
    EXPECT_EQ(s.duration, 4294967295u);
    EXPECT_FALSE(s.has_start_time);
    xsrs_schedule_free(&s);
    ASSERT_TRUE(xsrs_connection_commit(c));
    xsrs_connection_free(c);
    pu_array_free(&columns);
    EXPECT_EQ(
        xsrs_test::sql(path, "SELECT duration, priority_flag IS NULL FROM schedule WHERE id = '2'"),
        "4294967295|1");
    // Two creations drew two sequence numbers; the replace adds a third step to the update id
    // alone.
    EXPECT_EQ(oracle(path, "counters"), "2 3");
}

TEST_F(XsrsStoreTest, BackupParameterAndDamagedFile) {
    EXPECT_FALSE(xsrs_store_set_parameter(store, "db_path", "x"));
    xsrs_store *other = xsrs_store_create(dir.file("other.db").c_str());
    ASSERT_NE(other, nullptr);
    // Set before the open, because it is the open that finds the damaged file and needs the
    // backup.
    ASSERT_TRUE(xsrs_store_set_parameter(other, "backup_filename", (path + ".bak").c_str()));
    pu_testing::write_file(dir.file("other.db"), "damaged, not a database");
    EXPECT_TRUE(xsrs_store_open(other));
    // The damaged file was replaced by a usable database whose counters start from zero.
    EXPECT_EQ(oracle(dir.file("other.db"), "counters"), "0 0");
    xsrs_store_release(other);
    xsrs_store_free(other);

    xsrs_store *missing = xsrs_store_create(dir.file("missing.db").c_str());
    EXPECT_FALSE(xsrs_store_open(missing));  // no template beside it
    // The open failed, so there is nothing to release and only the object is freed.
    xsrs_store_free(missing);
}

// Writers (as the upload hooks) and readers that ask for the update id (as the actions) on
// their own threads share the reg accessor; every call still sees a whole value.
TEST_F(XsrsStoreTest, CountersStayWholeAcrossThreads) {
    // Atomic because the writer threads and the reader thread all add to it.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                if (create({i}).size() != 1) ++failures;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 30; ++i) {
            xsrs_connection *c = xsrs_store_connect(store);
            uint32_t update = 0;
            uint32_t total = 0;
            // The list argument is null here: the call can supply the total and the update id
            // without returning rows.
            if (c == nullptr || !xsrs_connection_begin(c, PRDB_TRANSACTION_READ) ||
                !xsrs_connection_list_schedules(c, nullptr, nullptr, 0, 0, nullptr, nullptr, &total,
                                                &update) ||
                update != total) {
                ++failures;
            }
            xsrs_connection_rollback(c);
            xsrs_connection_free(c);
        }
    });
    // The threads use this function's variables by reference, so they must finish before the
    // results are read and the function returns.
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Three writers with ten creations each: no step of either counter was lost, and the next
    // check shows that no id was given out twice.
    EXPECT_EQ(oracle(path, "counters"), "30 30");
    EXPECT_EQ(xsrs_test::sql(path, "SELECT COUNT(DISTINCT id) FROM schedule"), "30");
}

}  // namespace
