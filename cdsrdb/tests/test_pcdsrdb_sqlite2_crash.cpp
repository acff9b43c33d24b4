// A content database of the current back end whose writer is killed: a child process writes
// transactions of 1, 500 and 5000 objects through the object writes and reports each id after
// its commit; the parent kills it with SIGKILL at varying moments (while objects are written,
// right after a commit has started, at once), starts the database again and checks that the
// file is intact, that every reported object is there and that the transaction cut off in its
// commit is there whole or not at all. Salvage and the rotation of damaged copies are tested
// on files damaged on purpose.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "cdsrdb/pcdsrdb_sqlite2_private.h"
#include "cdsrdb/tests/pcdsrdb_kill_test.h"
#include "cdsrdb/tests/pcdsrdb_sqlite2_object_test_support.h"
#include "cdsrdb/tests/pcdsrdb_test_support.h"

namespace {

using pcdsrdb_object_testing::simple_object;
using pcdsrdb_testing::log_capture;
using pcdsrdb_testing::make_template;
using pcdsrdb_testing::sqlite_tool;
using pu_testing::file_exists;

constexpr uint32_t transaction_sizes[] = {1, 500, 5000};

// The child: writes transactions for ever (until killed), reporting as the kill support
// expects.
[[noreturn]] void write_until_killed(const std::string &path, int round, int out) {
    pcdsrdb *db = pcdsrdb_sqlite2_create(path.c_str());
    pcdsrdb_connection *c = db && pcdsrdb_start(db) ? pcdsrdb_create_connection(db) : nullptr;
    if (!c) _exit(3);
    pcdsrdb_kill_test::reporter report(out);
    uint64_t next = 0;
    for (uint32_t t = 0;; ++t) {
        uint32_t size = transaction_sizes[t % 3];
        if (!pcdsrdb_begin(db, c)) _exit(4);
        report.line("B " + std::to_string(size));
        std::vector<std::string> ids;
        for (uint32_t i = 0; i < size; ++i) {
            std::string id = "r" + std::to_string(round) + "-" + std::to_string(++next);
            std::string text =
                simple_object("item", id, "0", "Track " + id, "object.item.audioItem.musicTrack");
            if (!pcdsrdb_create_object(db, c, text.data(), text.size())) _exit(5);
            ids.push_back(id);
        }
        report.line("C " + std::to_string(size) + " " + ids.front() + " " + ids.back());
        if (!pcdsrdb_commit(db, c)) _exit(6);
        for (const auto &id : ids) report.line(id);
    }
}

std::set<std::string> stored_ids(const std::string &path) {
    std::set<std::string> ids;
    std::string all = sqlite_tool(path, "SELECT object_id FROM object_cache");
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        ids.insert(all.substr(start, end - start));
        start = end + 1;
    }
    return ids;
}

TEST(CrashTest, EveryCommittedObjectSurvivesAKilledWriter) {
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("cds.db");
    make_template(path + ".bak");
    {
        pcdsrdb *db = pcdsrdb_sqlite2_create(path.c_str());
        ASSERT_TRUE(pcdsrdb_start(db));
        pcdsrdb_free(db);
    }
    // Moments of the kill: at the start of a transaction of the given size, or a delay after
    // its commit began; in-flight commits of each size come up.
    const std::vector<pcdsrdb_kill_test::moment> moments = {
        {"C", 5000, 0}, {"C", 500, 0}, {"C", 1, 0},   {"B", 5000, 30},
        {"C", 5000, 2}, {"C", 500, 1}, {"B", 500, 5}, {"C", 5000, 0},
    };
    std::set<std::string> reported;
    int in_flight_checked = 0;
    for (size_t round = 0; round < moments.size(); ++round) {
        pcdsrdb_kill_test::outcome got = pcdsrdb_kill_test::run_and_kill(
            [&](int out) { write_until_killed(path, static_cast<int>(round), out); },
            moments[round]);
        ASSERT_TRUE(got.killed) << "round " << round << ": " << got.failure;
        reported.insert(got.committed.begin(), got.committed.end());

        // The next start finds the recovery file, checks the file and keeps it.
        log_capture log;
        pcdsrdb *db = pcdsrdb_sqlite2_create(path.c_str());
        ASSERT_TRUE(pcdsrdb_start(db)) << log.all();
        pcdsrdb_free(db);
        EXPECT_FALSE(log.contains("replaced by the template")) << log.all();
        EXPECT_FALSE(file_exists(path + ".damaged")) << "round " << round;
        EXPECT_EQ(sqlite_tool(path, "PRAGMA integrity_check"), "ok");

        std::set<std::string> stored = stored_ids(path);
        for (const auto &id : reported) ASSERT_TRUE(stored.count(id)) << id << " round " << round;
        if (!got.in_flight_first.empty()) {
            // A commit cut off: all of its objects or none.
            bool first = stored.count(got.in_flight_first) > 0;
            bool last = stored.count(got.in_flight_last) > 0;
            EXPECT_EQ(first, last) << "round " << round;
            ++in_flight_checked;
        }
    }
    EXPECT_GT(in_flight_checked, 0);
}

// A file that fails the integrity check after a cut-off write gives up only its damaged pages.
TEST(CrashTest, DamagedFileIsSalvagedBeforeTheTemplateIsRestored) {
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("cds.db");
    make_template(path + ".bak");
    pcdsrdb *db = pcdsrdb_sqlite2_create(path.c_str());
    ASSERT_TRUE(pcdsrdb_start(db));
    pcdsrdb_connection *c = pcdsrdb_create_connection(db);
    ASSERT_TRUE(pcdsrdb_begin(db, c));
    for (int i = 1; i <= 400; ++i) {
        std::string text = simple_object("item", "s" + std::to_string(i), "0",
                                         "Title " + std::to_string(i), "object.item.imageItem");
        ASSERT_TRUE(pcdsrdb_create_object(db, c, text.data(), text.size()));
    }
    ASSERT_TRUE(pcdsrdb_commit(db, c));
    pcdsrdb_free_connection(db, c);
    pcdsrdb_free(db);

    // Damage two pages among the objects' rows (the small tables' roots come first) and
    // pretend that a write was cut off.
    ASSERT_TRUE(pcdsrdb_kill_test::overwrite_pages(path, 8192, 0.75, 2));
    ASSERT_NE(pu_testing::sqlite_tool(path, "PRAGMA integrity_check", false, nullptr), "ok");
    pu_testing::write_file(path + ".rec", "");
    log_capture log;
    db = pcdsrdb_sqlite2_create(path.c_str());
    ASSERT_TRUE(pcdsrdb_start(db)) << log.all();
    pcdsrdb_free(db);
    EXPECT_TRUE(log.contains("salvaged")) << log.all();
    EXPECT_EQ(sqlite_tool(path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(sqlite_tool(path, "PRAGMA foreign_key_check"), "");
    EXPECT_EQ(sqlite_tool(path, "SELECT value FROM db_version"), "4.2");
    EXPECT_TRUE(file_exists(path + ".damaged"));
    int kept = std::stoi(sqlite_tool(path, "SELECT count(*) FROM object_cache"));
    EXPECT_GT(kept, 100);
    // New objects get numbers past every salvaged one.
    EXPECT_EQ(sqlite_tool(path, "SELECT value >= (SELECT max(oid) FROM object) FROM oid_sequence"),
              "1");
}

TEST(CrashTest, UnreadableFileIsReplacedAndTheLastCopiesAreKept) {
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("cds.db");
    make_template(path + ".bak");
    log_capture log;
    for (int i = 0; i < 4; ++i) {
        pu_testing::write_file(
            path, "not a database, copy " + std::to_string(i) + std::string(9000, 'x'));
        pu_testing::write_file(path + "-wal", "wal of copy " + std::to_string(i));
        pu_testing::write_file(path + ".rec", "");
        pcdsrdb *db = pcdsrdb_sqlite2_create(path.c_str());
        ASSERT_TRUE(pcdsrdb_start(db));
        pcdsrdb_free(db);
        EXPECT_EQ(sqlite_tool(path, "SELECT value FROM db_version"), "4.2");
    }
    EXPECT_TRUE(log.contains("replaced by the template")) << log.all();
    // The newest copy has the plain suffix, the oldest is gone, and no WAL of a damaged file
    // stays beside the fresh one.
    auto head = [&](const std::string &name) { return pu_testing::read_file(name).substr(0, 22); };
    EXPECT_EQ(head(path + ".damaged"), "not a database, copy 3");
    EXPECT_EQ(head(path + ".damaged.1"), "not a database, copy 2");
    EXPECT_EQ(head(path + ".damaged.2"), "not a database, copy 1");
    EXPECT_FALSE(file_exists(path + ".damaged.3"));
    EXPECT_NE(pu_testing::read_file(path + "-wal"), "wal of copy 3");
}

}  // namespace
