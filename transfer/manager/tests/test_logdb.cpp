// The transfer log on a real SQLite file, read back with the sqlite3 tool: the exact stored
// CSV, the newest 64 of 70 entries, two entries of one millisecond, the listing's skip rules
// and clearing.
#include <gtest/gtest.h>

#include <string>

#include "av/pav_didl_format.h"
#include "testing/pu_test_support.h"
#include "transfer/manager/logdb.h"

namespace {

// Checks the log from two sides: entries added through logdb are read with the sqlite3 tool, and
// rows written by the tool are read back through logdb. Each test gets a new database in its own
// scratch directory, created from a backup template that has to exist before the log is opened.
// The listing array is shared by the whole fixture and refilled by each listing, so references
// into it last only until the next one.
class LogdbTest : public ::testing::Test {
protected:
    void SetUp() override {
        int status = -1;
        // logdb_open is given no backup path below and so looks for path followed by ".bak"; the
        // schema is loaded into that file first.
        pu_testing::run_command("sqlite3 " + pu_testing::shell_quote(path + ".bak") + " < " +
                                    pu_testing::shell_quote(std::string(PU_TEST_SOURCE_DIR) +
                                                            "/../../../cdsrdb/kv/prdb_data.sql"),
                                &status);
        ASSERT_EQ(status, 0);
        ASSERT_TRUE(logdb_open(&db, path.c_str(), nullptr));
        transfer_log_record_array_init(&list);
    }
    void TearDown() override {
        transfer_log_record_array_free(&list);
        logdb_close(db);
    }
    std::string sql(const std::string &q) {
        int status = -1;
        std::string out = pu_testing::sqlite_tool(path, q, true, &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    // Uses the same formatter as the log, so the expected keys follow the machine's time zone just
    // as the stored ones do.
    static std::string key_of(uint64_t msec) {
        char b[PAV_DIDL_DATE_NORMALIZE_SIZE + 8];
        const int64_t m = static_cast<int64_t>(msec);
        return std::string(b, pav_didl_date_fmt_msec(b, &m));
    }
    // The casts are needed because the record's fields are plain char pointers; logdb_add only
    // reads them. The record must not go to transfer_log_record_free, as its strings are literals
    // or belong to the caller.
    bool add(uint64_t time, const char *title, const char *storage = nullptr, bool rated = false,
             uint32_t rating = 0, uint32_t direction = 0) {
        transfer_log_record r;
        transfer_log_record_init(&r);
        r.time = time;
        r.title = const_cast<char *>(title);
        r.server = const_cast<char *>("Recorder");
        r.storage = const_cast<char *>(storage);
        r.status = const_cast<char *>("0");
        r.has_rating = rated;
        r.rating = rating;
        r.direction = direction;
        return logdb_add(db, &r);
    }
    const transfer_log_record &at(uint32_t i) {
        return *static_cast<transfer_log_record *>(pu_array_get_pos(&list, i));
    }

    // dir stays before path, whose initialiser uses it.
    pu_testing::scratch_dir dir;
    std::string path = dir.file("logdb.db");
    logdb *db = nullptr;
    pu_array list;
};

constexpr uint64_t kT0 = 1767225600000ull;  // 2026-01-01 00:00:00 UTC

TEST_F(LogdbTest, StoresExactCsvFields) {
    // A comma and a backslash inside a field each get a backslash in front. The last case has a
    // rating of 0 that applies, which must be stored as AGE:0 and not dropped.
    struct {
        const char *title;
        const char *storage;
        bool rated;
        uint32_t rating;
        uint32_t direction;
        const char *stored;
    } const cases[] = {
        {"News", nullptr, false, 0, 0, "TIT:News,SER:Recorder,STA:0"},
        {"a,b\\c", "HDD", true, 12, 3, "TIT:a\\,b\\\\c,SER:Recorder,STO:HDD,STA:0,AGE:12,TRA:3"},
        {"Film", nullptr, true, 0, 2, "TIT:Film,SER:Recorder,STA:0,AGE:0,TRA:2"},
    };
    uint64_t t = kT0;
    for (const auto &c : cases) {
        // The step comes before the add, so the second case lies at kT0 + 2000, the time checked
        // further down.
        t += 1000;
        ASSERT_TRUE(add(t, c.title, c.storage, c.rated, c.rating, c.direction));
        // The cast makes the tool compare and print text even when the value is held as a blob.
        EXPECT_EQ(sql("SELECT CAST(value AS TEXT) FROM data WHERE key = '" + key_of(t) + "'"),
                  c.stored);
    }
    ASSERT_TRUE(logdb_get_list(db, &list));
    ASSERT_EQ(pu_array_count(&list), 3u);
    EXPECT_STREQ(at(1).title, "a,b\\c");
    EXPECT_STREQ(at(1).storage, "HDD");
    EXPECT_TRUE(at(1).has_rating);
    EXPECT_EQ(at(1).rating, 12u);
    EXPECT_EQ(at(1).direction, 3u);
    EXPECT_EQ(at(1).time, kT0 + 2000);
    // A field that was not stored comes back as NULL, false or 0, the state
    // transfer_log_record_init gives.
    EXPECT_EQ(at(0).storage, nullptr);
    EXPECT_FALSE(at(0).has_rating);
    EXPECT_EQ(at(0).direction, 0u);
}

TEST_F(LogdbTest, KeepsTheNewest64) {
    // Trimming sets in with the 65th add and drops one entry each time, six in all, so t0 to t5
    // are gone and t6 is the oldest.
    for (uint32_t i = 0; i < 70; ++i)
        ASSERT_TRUE(add(kT0 + i * 1000ull, ("t" + std::to_string(i)).c_str()));
    EXPECT_EQ(sql("SELECT count(*) FROM data"), "64");
    // Keys compare as text in time order, so this finds any survivor older than t6.
    EXPECT_EQ(sql("SELECT count(*) FROM data WHERE key < '" + key_of(kT0 + 6000) + "'"), "0");
    ASSERT_TRUE(logdb_get_list(db, &list));
    ASSERT_EQ(pu_array_count(&list), 64u);
    EXPECT_STREQ(at(0).title, "t6");
    EXPECT_STREQ(at(63).title, "t69");
}

TEST_F(LogdbTest, TrimsWhatTheFileAlreadyHeld) {
    // A file with more than 64 entries (written by an older log or by hand) is cut back to 64.
    std::string q = "BEGIN;";
    // The tool writes these rows past logdb, so nothing is trimmed until the add below: 81 entries
    // then, of which 17 are removed in one go.
    for (int i = 0; i < 80; ++i)
        q += "INSERT INTO data(key, value) VALUES('" + key_of(kT0 + i * 1000ull) +
             "', CAST('TIT:x,SER:y,STA:0' AS BLOB));";
    q += "COMMIT;";
    int status = -1;
    pu_testing::sqlite_tool(path, q, false, &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(add(kT0 + 100000, "last"));
    EXPECT_EQ(sql("SELECT count(*) FROM data"), "64");
}

TEST_F(LogdbTest, SameMillisecondKeepsBoth) {
    ASSERT_TRUE(add(kT0, "first"));
    // kT0 is taken, so this entry is stored one millisecond later, which also keeps the two in the
    // order they were added.
    ASSERT_TRUE(add(kT0, "second"));
    EXPECT_EQ(sql("SELECT count(*) FROM data"), "2");
    ASSERT_TRUE(logdb_get_list(db, &list));
    ASSERT_EQ(pu_array_count(&list), 2u);
    EXPECT_STREQ(at(0).title, "first");
    EXPECT_STREQ(at(1).title, "second");
    EXPECT_EQ(at(1).time, kT0 + 1);
}

TEST_F(LogdbTest, ListingSkipsMalformedEntries) {
    // The first row is listed although its direction and rating are unusable and one prefix is
    // unknown. The second has no server and the third no time as its key, so both are skipped. In
    // the fourth the later title wins.
    struct {
        std::string key;
        const char *value;
    } const rows[] = {
        {key_of(kT0), "TIT:ok,SER:s,STA:1,XYZ:ignored,TRA:x,AGE:-1"},
        {key_of(kT0 + 1), "TIT:no server,STA:1"},
        {"not-a-time", "TIT:t,SER:s,STA:1"},
        {key_of(kT0 + 2), "TIT:old,TIT:new,SER:s,STA:2"},
    };
    std::string q = "BEGIN;";
    for (const auto &r : rows)
        q += "INSERT INTO data(key, value) VALUES('" + r.key + "', CAST('" + r.value +
             "' AS BLOB));";
    q += "COMMIT;";
    int status = -1;
    pu_testing::sqlite_tool(path, q, false, &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(logdb_get_list(db, &list));
    // Two of the four rows remain, in key order, so the fourth row stands at index 1.
    ASSERT_EQ(pu_array_count(&list), 2u);
    EXPECT_STREQ(at(0).title, "ok");
    EXPECT_EQ(at(0).direction, 0u);
    EXPECT_FALSE(at(0).has_rating);
    EXPECT_STREQ(at(1).title, "new");
}

TEST_F(LogdbTest, ClearEmptiesTheLog) {
    // Clearing a log that holds nothing counts as success.
    EXPECT_TRUE(logdb_clear(db));
    ASSERT_TRUE(add(kT0, "a"));
    ASSERT_TRUE(add(kT0 + 5, "b"));
    EXPECT_TRUE(logdb_clear(db));
    EXPECT_EQ(sql("SELECT count(*) FROM data"), "0");
    ASSERT_TRUE(logdb_get_list(db, &list));
    EXPECT_EQ(pu_array_count(&list), 0u);
}

}  // namespace
