// A key/value store whose writer is killed: a child process writes transactions of 1, 500 and
// 5000 keys and reports each key after its commit; the parent kills it with SIGKILL at varying
// moments, opens the store again and checks that the file is intact, that every reported key
// is there and that a transaction cut off in its commit is there whole or not at all. A
// damaged file keeps its readable keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "cdsrdb/kv/prdb.h"
#include "cdsrdb/kv/tests/prdb_test_support.h"
#include "cdsrdb/tests/pcdsrdb_kill_test.h"

namespace {

using prdb_testing::log_capture;
using prdb_testing::make_template;
using prdb_testing::sqlite_tool;

// The writer goes through these in turn, so one cycle stores 5501 keys.
constexpr uint32_t transaction_sizes[] = {1, 500, 5000};

// Runs in the child and never returns. It leaves through _exit, which skips the exit handlers
// inherited from the parent, and each failing step has its own exit code.
[[noreturn]] void write_until_killed(const std::string &path, int round, int out) {
    prdb *store = prdb_sqlite_create(path.c_str());
    if (!store) _exit(3);
    pcdsrdb_kill_test::reporter report(out);
    // Counts on across transactions, while the round number keeps the rounds apart, so no key is
    // written twice: the first key of round 2 is "r2/1".
    uint64_t next = 0;
    const std::string value(200, 'v');
    for (uint32_t t = 0;; ++t) {
        uint32_t size = transaction_sizes[t % 3];
        if (!prdb_begin(store)) _exit(4);
        report.line("B " + std::to_string(size));
        std::vector<std::string> keys;
        for (uint32_t i = 0; i < size; ++i) {
            std::string key = "r" + std::to_string(round) + "/" + std::to_string(++next);
            if (!prdb_set_string(store, key.c_str(), value.c_str())) _exit(5);
            keys.push_back(key);
        }
        // The order of the reports carries the test. This line names the first and last key before
        // the commit starts, and the keys themselves are reported only after it has succeeded. A
        // reported key is thus a committed one, while a kill in between leaves the outcome open.
        report.line("C " + std::to_string(size) + " " + keys.front() + " " + keys.back());
        if (!prdb_commit(store)) _exit(6);
        for (const auto &key : keys) report.line(key);
    }
}

// Splits the tool's output at line feeds. The last line has none, so the end of the text closes
// it; empty output gives an empty set.
std::set<std::string> stored_keys(const std::string &path) {
    std::set<std::string> keys;
    std::string all = sqlite_tool(path, "SELECT key FROM data");
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        keys.insert(all.substr(start, end - start));
        start = end + 1;
    }
    return keys;
}

TEST(StoreCrashTest, EveryCommittedKeySurvivesAKilledWriter) {
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("cache.db");
    make_template(path + ".bak");
    const std::vector<pcdsrdb_kill_test::moment> moments = {
        {"C", 5000, 0}, {"C", 500, 0}, {"C", 1, 0},   {"B", 5000, 10},
        {"C", 5000, 1}, {"C", 500, 1}, {"B", 500, 2}, {"C", 5000, 0},
    };
    // Grows over all rounds, which share one file, so keys from early rounds must survive the
    // later kills as well.
    std::set<std::string> reported;
    int in_flight_checked = 0;
    for (size_t round = 0; round < moments.size(); ++round) {
        pcdsrdb_kill_test::outcome got = pcdsrdb_kill_test::run_and_kill(
            [&](int out) { write_until_killed(path, static_cast<int>(round), out); },
            moments[round]);
        ASSERT_TRUE(got.killed) << "round " << round << ": " << got.failure;
        reported.insert(got.committed.begin(), got.committed.end());

        log_capture log;
        // The store opens the file before the tool reads it, so whatever the killed writer left is
        // handled by the store's own opening.
        prdb *store = prdb_sqlite_create(path.c_str());
        ASSERT_NE(store, nullptr) << log.all();
        prdb_free(store);
        // A kill must not make the file count as damaged.
        EXPECT_FALSE(pu_testing::file_exists(path + ".damaged")) << "round " << round;
        EXPECT_EQ(sqlite_tool(path, "PRAGMA integrity_check"), "ok");
        std::set<std::string> stored = stored_keys(path);
        for (const auto &key : reported) ASSERT_TRUE(stored.count(key)) << key;
        if (!got.in_flight_first.empty()) {
            // Each count is 0 or 1, so equal counts mean that both ends of the transaction are
            // there or neither is.
            EXPECT_EQ(stored.count(got.in_flight_first), stored.count(got.in_flight_last))
                << "round " << round;
            ++in_flight_checked;
        }
    }
    // Without a single commit cut off, the check above would never have run and the test would
    // prove too little.
    EXPECT_GT(in_flight_checked, 0);
}

TEST(StoreCrashTest, DamagedFileKeepsItsReadableKeys) {
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("cache.db");
    make_template(path + ".bak");
    {
        prdb *store = prdb_sqlite_create(path.c_str());
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(prdb_begin(store));
        const std::string value(300, 'v');
        // The values alone come to 600,000 bytes, enough pages for the damage to hit some and
        // spare others.
        for (int i = 0; i < 2000; ++i)
            ASSERT_TRUE(prdb_set_string(store, ("k" + std::to_string(i)).c_str(), value.c_str()));
        ASSERT_TRUE(prdb_commit(store));
        prdb_free(store);
    }
    ASSERT_TRUE(pcdsrdb_kill_test::overwrite_pages(path, 4096, 0.5, 3));
    // The capture must start before the store is created, because the salvage is logged during
    // creation.
    log_capture log;
    prdb *store = prdb_sqlite_create(path.c_str());
    ASSERT_NE(store, nullptr) << log.all();
    prdb_free(store);
    EXPECT_TRUE(log.contains("salvaged")) << log.all();
    EXPECT_EQ(sqlite_tool(path, "PRAGMA integrity_check"), "ok");
    EXPECT_TRUE(pu_testing::file_exists(path + ".damaged"));
    size_t kept = stored_keys(path).size();
    // The lower bound asks for more than half of the keys; the upper one shows that the damage
    // really cost some.
    EXPECT_GT(kept, 1000u);
    EXPECT_LT(kept, 2000u);
}

}  // namespace
