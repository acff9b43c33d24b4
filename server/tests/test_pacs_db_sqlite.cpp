// The access-control device table: restore from the backup, transactions, the update counter
// and its wrap, and the device lists.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "server/services/pacs_db_sqlite.h"
#include "testing/pu_test_support.h"

namespace {

// Writes a database file of the shape the box ships, with the given props row and entries.
void make_db(const std::string &path, int default_permission, uint32_t update_id,
             const std::vector<std::string> &inserts = {}) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The statements are gathered into one string and run in order. The path must not hold these
    // tables yet: CREATE TABLE without IF NOT EXISTS fails on a second call for the same file.
    std::string sql =
        "CREATE TABLE entry (mac TEXT PRIMARY KEY, friendly_name TEXT, dvcdsc_url TEXT, "
        "permission INTEGER);"
        "CREATE TABLE props (default_permission INTEGER, update_id INTEGER);"
        "INSERT INTO props VALUES (" +
        std::to_string(default_permission) + ", " + std::to_string(update_id) + ");";
    for (const std::string &insert : inserts) sql += insert + ";";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// Copies the array into a vector so that gtest can compare and print it. Each position must hold a
// string, since std::string cannot be built from a null pointer.
std::vector<std::string> strings(const pu_str_array &a) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < pu_array_count(&a.list); ++i)
        out.emplace_back(pu_str_array_get_pos(&a, i));
    return out;
}

// A test calls open() or opens db_ itself, and TearDown frees whatever db_ still points to. path_
// is initialised from dir_, so dir_ has to stay declared before it.
class PacsDbSqlite : public ::testing::Test {
protected:
    void open(uint32_t update_id = 7, int default_permission = PACS_PERMISSION_DENY,
              const std::vector<std::string> &inserts = {}) {
        make_db(path_, default_permission, update_id, inserts);
        // No backup path is given. OpenRestoresFromTheBackup shows that the database path with
        // .bak appended is tried in that case.
        db_ = pacs_db_sqlite_open(path_.c_str(), nullptr);
        ASSERT_NE(db_, nullptr);
    }
    void TearDown() override {
        if (db_ != nullptr) db_->ops.free(db_);
        pu_str_array_free(&macs_);
    }
    uint32_t update_id() {
        uint32_t id = 0;
        EXPECT_TRUE(db_->ops.get_update_id(db_, &id));
        return id;
    }
    int permission(const char *mac) {
        // A MAC without an entry reads as success with 0, so -1 keeps an unwritten result apart
        // from it.
        int p = -1;
        EXPECT_TRUE(db_->ops.get_permission(db_, mac, &p));
        return p;
    }
    void set_macs(const std::vector<const char *> &macs) {
        // Emptied first, so that one test can load several lists one after the other.
        pu_str_array_truncate(&macs_);
        for (const char *mac : macs) pu_str_array_cato(&macs_, mac);
    }

    pu_testing::scratch_dir dir_;
    std::string path_ = dir_.file("acs.db");
    pacs_db_sqlite *db_ = nullptr;
    // Initialised with the fixture, because TearDown frees the array even in tests that do not use
    // it.
    pu_str_array macs_ = [] {
        pu_str_array a;
        pu_str_array_init(&a);
        return a;
    }();
};

TEST_F(PacsDbSqlite, SetPermissionInsertsUpdatesAndLeavesEqualAlone) {
    open();
    // Neither 0 nor 1, so the check below shows that the call wrote the flag.
    uint8_t changed = 9;
    EXPECT_TRUE(db_->ops.set_permission(db_, "00:11:22:33:44:55", PACS_PERMISSION_ALLOW, &changed));
    EXPECT_EQ(changed, 1);
    // open() starts the counter at 7, and one real change makes it 8.
    EXPECT_EQ(update_id(), 8u);
    EXPECT_EQ(permission("00:11:22:33:44:55"), PACS_PERMISSION_ALLOW);
    // The same permission again: success, nothing changed, the counter stays.
    EXPECT_TRUE(db_->ops.set_permission(db_, "00:11:22:33:44:55", PACS_PERMISSION_ALLOW, &changed));
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(update_id(), 8u);
    EXPECT_TRUE(db_->ops.set_permission(db_, "00:11:22:33:44:55", PACS_PERMISSION_DENY, &changed));
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(update_id(), 9u);
    EXPECT_EQ(permission("00:11:22:33:44:55"), PACS_PERMISSION_DENY);
    // A MAC that was never entered reads as 0, not as the default permission, which is
    // PACS_PERMISSION_DENY here.
    EXPECT_EQ(permission("00:11:22:33:44:66"), 0);
}

TEST_F(PacsDbSqlite, UpdateIdWrapsToOne) {
    // 4294967295 is the largest uint32_t. Plain addition would give 0, but the expected next value
    // is 1, so 0 is skipped.
    open(4294967295u);
    uint8_t changed = 0;
    EXPECT_TRUE(db_->ops.set_device(db_, "00:11:22:33:44:55", "TV", "http://10.0.0.2/d.xml",
                                    PACS_PERMISSION_ALLOW, &changed));
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(update_id(), 1u);
}

TEST_F(PacsDbSqlite, SetDeviceKeepsNameAndUrlWhenPermissionIsTheSame) {
    open();
    uint8_t changed = 0;
    ASSERT_TRUE(db_->ops.set_device(db_, "aa:00:00:00:00:01", "First", "http://a/1",
                                    PACS_PERMISSION_ALLOW, &changed));
    // The permission decides whether anything is written: with ALLOW again, the new name and URL
    // are dropped and the call still succeeds.
    EXPECT_TRUE(db_->ops.set_device(db_, "aa:00:00:00:00:01", "Second", "http://a/2",
                                    PACS_PERMISSION_ALLOW, &changed));
    EXPECT_EQ(changed, 0);
    pu_str_array names, urls;
    pu_str_array_init(&names);
    pu_str_array_init(&urls);
    ASSERT_TRUE(db_->ops.sqlite_get_device_list(db_, PACS_PERMISSION_ALLOW, &macs_, &names, &urls));
    EXPECT_EQ(strings(names), std::vector<std::string>{"First"});
    // Another permission rewrites name and URL; names are data, quotes and all.
    EXPECT_TRUE(db_->ops.set_device(db_, "aa:00:00:00:00:01", "x'); DROP TABLE entry;--", nullptr,
                                    PACS_PERMISSION_DENY, &changed));
    EXPECT_EQ(changed, 1);
    // The same arrays are passed a second time without being emptied. One name is expected, not
    // two, so the call replaces their contents.
    ASSERT_TRUE(db_->ops.sqlite_get_device_list(db_, PACS_PERMISSION_DENY, &macs_, &names, &urls));
    EXPECT_EQ(strings(names), std::vector<std::string>{"x'); DROP TABLE entry;--"});
    EXPECT_EQ(strings(urls), std::vector<std::string>{""});
    pu_str_array_free(&names);
    pu_str_array_free(&urls);
}

TEST_F(PacsDbSqlite, ListsComeInMacOrderWithEmptyStringsForNull) {
    // The rows go in as cc, aa, bb, and the allowed ones (permission 1) must come out as aa, cc.
    // Position i in the three arrays belongs to one device, so a NULL column has to yield an empty
    // string instead of being left out.
    open(7, PACS_PERMISSION_DENY,
         {"INSERT INTO entry VALUES ('cc:00:00:00:00:03', NULL, NULL, 1)",
          "INSERT INTO entry VALUES ('aa:00:00:00:00:01', 'A', 'http://a', 1)",
          "INSERT INTO entry VALUES ('bb:00:00:00:00:02', 'B', NULL, 2)"});
    pu_str_array names, urls;
    pu_str_array_init(&names);
    pu_str_array_init(&urls);
    ASSERT_TRUE(db_->ops.sqlite_get_device_list(db_, PACS_PERMISSION_ALLOW, &macs_, &names, &urls));
    EXPECT_EQ(strings(macs_), (std::vector<std::string>{"aa:00:00:00:00:01", "cc:00:00:00:00:03"}));
    EXPECT_EQ(strings(names), (std::vector<std::string>{"A", ""}));
    EXPECT_EQ(strings(urls), (std::vector<std::string>{"http://a", ""}));
    ASSERT_TRUE(db_->ops.get_list(db_, PACS_PERMISSION_DENY, &macs_));
    EXPECT_EQ(strings(macs_), std::vector<std::string>{"bb:00:00:00:00:02"});
    pu_str_array_free(&names);
    pu_str_array_free(&urls);
}

TEST_F(PacsDbSqlite, ListOperationsRaiseTheCounterOnce) {
    open(7, PACS_PERMISSION_DENY,
         {"INSERT INTO entry VALUES ('aa:00:00:00:00:01', NULL, NULL, 1)"});
    uint8_t changed = 0;
    // Two new MACs and one that is already allowed: the whole call counts as one change, 7 to 8.
    set_macs({"aa:00:00:00:00:02", "aa:00:00:00:00:03", "aa:00:00:00:00:01"});
    EXPECT_TRUE(db_->ops.set_permissions(db_, &macs_, PACS_PERMISSION_ALLOW, &changed));
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(update_id(), 8u);
    // One known and one unknown MAC: the known one goes, the counter rises by exactly 1.
    set_macs({"aa:00:00:00:00:02", "ff:ff:ff:ff:ff:ff"});
    EXPECT_TRUE(db_->ops.remove_entries(db_, &macs_, &changed));
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(update_id(), 9u);
    EXPECT_EQ(permission("aa:00:00:00:00:02"), 0);
    // Removing an unknown MAC succeeds without a change, so the counter stays at 9 and the next
    // removal makes it 10.
    EXPECT_TRUE(db_->ops.remove(db_, "ff:ff:ff:ff:ff:ff", &changed));
    EXPECT_EQ(changed, 0);
    EXPECT_TRUE(db_->ops.remove(db_, "aa:00:00:00:00:03", &changed));
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(update_id(), 10u);
}

TEST_F(PacsDbSqlite, FailedListRollsBackEverything) {
    open();
    uint8_t changed = 0;
    // A NULL string inside the list fails on its turn, after the first MAC was written.
    set_macs({"aa:00:00:00:00:01"});
    pu_str_array_cat0(&macs_);
    EXPECT_FALSE(db_->ops.set_permissions(db_, &macs_, PACS_PERMISSION_ALLOW, &changed));
    // The flag, the entry and the counter are all checked, because each would show a first write
    // that outlived the failure.
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(permission("aa:00:00:00:00:01"), 0);
    EXPECT_EQ(update_id(), 7u);
}

TEST_F(PacsDbSqlite, DefaultPermissionAndClearLeaveTheCounter) {
    open(7, PACS_PERMISSION_DENY,
         {"INSERT INTO entry VALUES ('aa:00:00:00:00:01', NULL, NULL, 1)"});
    int p = 0;
    EXPECT_TRUE(db_->ops.get_default_permission(db_, &p));
    EXPECT_EQ(p, PACS_PERMISSION_DENY);
    EXPECT_TRUE(db_->ops.set_default_permission(db_, PACS_PERMISSION_ALLOW));
    EXPECT_TRUE(db_->ops.get_default_permission(db_, &p));
    EXPECT_EQ(p, PACS_PERMISSION_ALLOW);
    EXPECT_TRUE(db_->ops.clear(db_));
    EXPECT_EQ(permission("aa:00:00:00:00:01"), 0);
    EXPECT_EQ(update_id(), 7u);
}

TEST_F(PacsDbSqlite, OpenRestoresFromTheBackup) {
    const std::string backup = path_ + ".bak";
    make_db(backup, PACS_PERMISSION_ALLOW, 42,
            {"INSERT INTO entry VALUES ('aa:00:00:00:00:01', NULL, NULL, 2)"});
    struct {
        const char *name;
        std::string content;  // "-" for a missing file
    } cases[] = {{"missing", "-"}, {"zero length", ""}, {"damaged", std::string(8192, 'x')}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous round left a restored database here, which would otherwise be opened as it
        // is.
        std::remove(path_.c_str());
        if (c.content != "-") {
            ASSERT_TRUE(pu_testing::write_file(path_, c.content));
        }
        db_ = pacs_db_sqlite_open(path_.c_str(), nullptr);
        ASSERT_NE(db_, nullptr);
        EXPECT_EQ(update_id(), 42u);
        // The backup's default is allow and its entry holds 2, so reading deny proves that the row
        // came along with props.
        EXPECT_EQ(permission("aa:00:00:00:00:01"), PACS_PERMISSION_DENY);
        db_->ops.free(db_);
        // Cleared so that TearDown does not free the handle a second time.
        db_ = nullptr;
    }
    // A sound file is kept as it is.
    make_db(dir_.file("own.db"), PACS_PERMISSION_DENY, 5);
    db_ = pacs_db_sqlite_open(dir_.file("own.db").c_str(), backup.c_str());
    ASSERT_NE(db_, nullptr);
    EXPECT_EQ(update_id(), 5u);
}

TEST_F(PacsDbSqlite, OpenFailsWithoutBackup) {
    // Neither the database nor a file under the default backup name exists yet.
    EXPECT_EQ(pacs_db_sqlite_open(path_.c_str(), nullptr), nullptr);
    ASSERT_TRUE(pu_testing::write_file(path_, ""));
    EXPECT_EQ(pacs_db_sqlite_open(path_.c_str(), dir_.file("none.bak").c_str()), nullptr);
}

TEST_F(PacsDbSqlite, BusyRetriesAreBounded) {
    open();
    pacs_db_sqlite_set_retry(db_, 1, 3);
    // Another connection holds a write lock: a write gives up after the bounded tries.
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    uint8_t changed = 0;
    EXPECT_FALSE(
        db_->ops.set_permission(db_, "aa:00:00:00:00:01", PACS_PERMISSION_ALLOW, &changed));
    EXPECT_EQ(changed, 0);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // The same handle must work again once the lock is gone.
    EXPECT_TRUE(db_->ops.set_permission(db_, "aa:00:00:00:00:01", PACS_PERMISSION_ALLOW, &changed));
    EXPECT_EQ(changed, 1);
}

}  // namespace
